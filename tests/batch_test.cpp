// SPDX-License-Identifier: MIT
// rastconv's batch mode end to end: a small tree of every kind of file, a
// list of inputs, a batch interrupted and run again, and the exit statuses.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "batch/batch.h"
#include "encode/formats.h"
#include "fixtures.h"
#include "rastconv/pixel_hash.h"

namespace {

void put(const std::string& path, const bytes& content)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                std::streamsize(content.size()));
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file below dir, relative to it.
void list_files(const std::string& dir, const std::string& prefix, std::vector<std::string>* found)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            list_files(dir + "/" + name, prefix + name + "/", found);
        else
            found->push_back(prefix + name);
    }
    closedir(d);
}

// What rastinfo --json says of a file, as the batch's record holds it: the
// same, but for the tool that said it.
// The report's record of each file, by file name.
std::map<std::string, std::string> records(const std::string& report)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(slurp(report));
    for (std::string line; std::getline(lines, line);) {
        const size_t file = line.find("\"file\":\"") + 8;
        found[line.substr(file, line.find('"', file) - file)] = line;
    }
    return found;
}

// The string or bare value of the first `key` from `from` on in a record.
std::string field(const std::string& record, const std::string& key, size_t from = 0)
{
    size_t at = record.find("\"" + key + "\":", from);
    if (at == std::string::npos) return "(none)";
    at += key.size() + 3;
    if (record[at] == '"') return record.substr(at + 1, record.find('"', at + 1) - at - 1);
    return record.substr(at, record.find_first_of(",}", at) - at);
}

// The outcome the report gives each file, by file name.
std::map<std::string, std::string> outcomes(const std::string& report)
{
    std::map<std::string, std::string> found;
    for (const auto& [file, record] : records(report)) found[file] = field(record, "outcome");
    return found;
}

// Runs argv with a file size limit of `file_bytes` (as ulimit -f sets it),
// standard error captured, standard output discarded.
run_result run_with_file_limit(const std::vector<std::string>& argv, uint64_t file_bytes,
                               const std::string& scratch)
{
    const std::string err = scratch + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(e, 2);
        const rlimit limit{file_bytes, file_bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = slurp(err);
    return r;
}

bytes grey_image(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    raster_fixture f{.width = width, .height = height, .depth = 8};
    // Rows are stored in whole 16-bit words; a careful writer zeroes the
    // filler byte of an odd width, and anything else there reads as mended.
    const size_t linebytes = size_t((width + 1) / 2 * 2);
    f.data.resize(linebytes * size_t(height));
    for (size_t i = 0; i < f.data.size(); ++i)
        f.data[i] = i % linebytes < size_t(width) ? uint8_t(random()) : 0;
    return make_raster(f);
}

}  // namespace

TEST(Batch, EveryKindOfFileHasOneRecordAndTheRightOutput)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/sub").c_str(), 0755), 0);
    const struct {
        const char* name;
        bytes content;
        const char* outcome;
        const char* verdict;  // what rastinfo says of it, in the record
        const char* output;   // under out, or nullptr
    } files[] = {
        {"valid.ras", grey_image(31, 7, 1), "converted", "valid", "valid.pgm"},
        {"sub/colour.ras",
         make_raster({.width = 3, .depth = 24, .type = 3, .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}}),
         "converted", "valid", "sub/colour.ppm"},
        {"mended.ras", make_raster({.width = 4, .height = 2, .type = 2, .data = {0x80, 0x02, 0x09}}),
         "mended", "mended", "mended.pgm"},
        {"padded.ras", make_raster({.width = 3, .height = 1, .data = {1, 2, 3, 0xee}}), "mended",
         "mended", "padded.pgm"},
        // Three pixels, then five filler bits of which the last is set.
        {"bits.ras", make_raster({.width = 3, .height = 1, .depth = 1, .data = {0xe1, 0x00}}),
         "mended", "mended", "bits.pbm"},
        {"damaged.ras", make_raster({.width = 40, .height = 40, .data = {1, 2, 3}}), "refused",
         "invalid", nullptr},
        {"claims-24-GiB.ras", make_raster({.width = 160000, .height = 160000}), "refused",
         "invalid", nullptr},
        {"terabyte-of-zeros.ras",
         make_raster({.width = 1 << 20, .height = 1 << 20, .type = 2, .data = {0x80, 0xff, 0}}),
         "refused", "mended", nullptr},
        {"notes.txt", from_string("not a picture\n"), "refused", "not-rasterfile", nullptr},
        {"caf\xe9.ras", grey_image(2, 2, 2), "converted", "valid", "caf\xe9.pgm"},
    };
    for (const auto& f : files) put(in + "/" + f.name, f.content);
    ASSERT_EQ(symlink("nowhere", (in + "/gone.ras").c_str()), 0);

    const std::vector<std::string> argv = {RASTCONV_PATH, "-q", "-r", "-d", out, "--report", report,
                                           in};
    const run_result first = run_program(argv);
    EXPECT_EQ(first.status, 3) << first.err;  // the link that leads nowhere cannot be read
    EXPECT_EQ(first.out, "");

    std::map<std::string, std::string> got = outcomes(report);
    const std::map<std::string, std::string> record = records(report);
    EXPECT_EQ(got.size(), std::size(files) + 1);
    EXPECT_EQ(got[in + "/gone.ras"], "failed");
    for (const auto& f : files) {
        // The report keeps a name that is not UTF-8 as \udcXX escapes.
        const auto escaped = [](std::string name) {
            if (const size_t e9 = name.find('\xe9'); e9 != std::string::npos)
                name.replace(e9, 1, "\\udce9");
            return name;
        };
        const std::string name = escaped(in + "/" + f.name);
        SCOPED_TRACE(name);
        EXPECT_EQ(got[name], f.outcome);
        const std::string& line = record.at(name);
        const size_t info = line.find("\"info\":{");
        ASSERT_NE(info, std::string::npos) << line;
        EXPECT_EQ(field(line, "file", info), name);
        EXPECT_EQ(field(line, "verdict", info), f.verdict);
        // The record holds what rastinfo says of the file, to the byte.
        const run_result said = run_program({RASTINFO_PATH, "--json", in + "/" + f.name});
        EXPECT_EQ(line.substr(info + 7, line.size() - info - 8) + "\n", said.out);
        EXPECT_EQ(field(line, "output", 0), f.output ? escaped(out + "/" + f.output) : "null");
        if (!f.output) continue;
        const run_result single = run_program({RASTCONV_PATH, "-q", in + "/" + f.name});
        EXPECT_EQ(slurp(out + "/" + f.output), single.out);
    }
    std::vector<std::string> outputs;
    list_files(out, "", &outputs);
    EXPECT_EQ(outputs.size(), 6u) << "one output for each file converted, nothing else";
    EXPECT_EQ(field(record.at(in + "/terabyte-of-zeros.ras"), "over_max_pixels"), "true");

    // Again: what is there is skipped, the rest refused again; the records
    // of files skipped still say what rastinfo says, filler included.
    const run_result second = run_program(argv);
    EXPECT_EQ(second.status, 3);
    got = outcomes(report);
    EXPECT_EQ(got[in + "/valid.ras"], "skipped");
    EXPECT_EQ(got[in + "/damaged.ras"], "refused");
    for (const char* name : {"/padded.ras", "/bits.ras", "/valid.ras"}) {
        SCOPED_TRACE(name);
        const std::string line = records(report).at(in + name);
        EXPECT_EQ(field(line, "outcome"), "skipped");
        const size_t info = line.find("\"info\":{");
        ASSERT_NE(info, std::string::npos) << line;
        const run_result said = run_program({RASTINFO_PATH, "--json", in + name});
        EXPECT_EQ(line.substr(info + 7, line.size() - info - 8) + "\n", said.out);
    }

    // PNG and TIFF outputs read the rows as PNM does, filler and all.
    for (const char* format : {"png", "tiff"}) {
        SCOPED_TRACE(format);
        const std::string dir = root + "/" + format;
        const run_result other = run_program(
            {RASTCONV_PATH, "-q", "-f", format, "-d", dir, "--report", report, in + "/padded.ras",
             in + "/bits.ras", in + "/valid.ras"});
        EXPECT_EQ(other.status, 0) << other.err;
        got = outcomes(report);
        EXPECT_EQ(got[in + "/padded.ras"], "mended");
        EXPECT_EQ(got[in + "/bits.ras"], "mended");
        EXPECT_EQ(got[in + "/valid.ras"], "converted");
    }
}

TEST(Batch, ListsOfInputsAndUsageErrors)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    put(root + "/a.ras", grey_image(5, 5, 3));
    put(root + "/b c.ras", grey_image(6, 4, 4));
    const std::string list = root + "/list";
    put(list, from_string(root + "/a.ras" + std::string(1, '\0') + root + "/b c.ras" +
                          std::string(1, '\0')));
    const run_result listed =
        run_program({RASTCONV_PATH, "-q", "-d", root + "/out", "--files-from", list});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(slurp(root + "/out/b c.pgm"),
              run_program({RASTCONV_PATH, "-q", root + "/b c.ras"}).out);

    const run_result from_stdin = run_program(
        {RASTCONV_PATH, "-q", "-d", root + "/out2", "--files-from", "-"},
        from_string(root + "/a.ras\n" + root + "/b c.ras\n"));
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(slurp(root + "/out2/a.pgm"), slurp(root + "/out/a.pgm"));

    const struct {
        const char* name;
        std::vector<std::string> argv;
    } usage[] = {
        {"a directory without -r", {RASTCONV_PATH, "-d", root + "/out3", root}},
        {"-r without -d", {RASTCONV_PATH, "-r", root}},
        {"-o with several inputs", {RASTCONV_PATH, "-o", "x.pgm", "-d", root, root + "/a.ras"}},
        {"-j 0", {RASTCONV_PATH, "-j", "0", "-d", root + "/out3", root + "/a.ras"}},
        {"-j +2", {RASTCONV_PATH, "-j", "+2", "-d", root + "/out3", root + "/a.ras"}},
        {"--max-pixels -5", {RASTCONV_PATH, "--max-pixels=-5", "-d", root + "/out3", root + "/a.ras"}},
        {"--max-pixels past 2^64",
         {RASTCONV_PATH, "--max-pixels=18446744073709551616", "-d", root + "/out3", root + "/a.ras"}},
        {"--shard 0/3", {RASTCONV_PATH, "--shard", "0/3", "-d", root + "/out3", root + "/a.ras"}},
        {"--shard 4/3", {RASTCONV_PATH, "--shard", "4/3", "-d", root + "/out3", root + "/a.ras"}},
        {"--shard 1/0", {RASTCONV_PATH, "--shard", "1/0", "-d", root + "/out3", root + "/a.ras"}},
        {"--shard 1/", {RASTCONV_PATH, "--shard=1/", "-d", root + "/out3", root + "/a.ras"}},
        {"--shard -1/3", {RASTCONV_PATH, "--shard=-1/3", "-d", root + "/out3", root + "/a.ras"}},
        {"--shard 1/+3", {RASTCONV_PATH, "--shard=1/+3", "-d", root + "/out3", root + "/a.ras"}},
        {"--shard without -d", {RASTCONV_PATH, "--shard", "1/2", root + "/a.ras"}},
        // The format's options, checked before the batch starts.
        {"-z without PNG", {RASTCONV_PATH, "-z", "5", "-d", root + "/out3", root + "/a.ras"}},
        {"-z 12", {RASTCONV_PATH, "-f", "png", "-z", "12", "-d", root + "/out3", root + "/a.ras"}},
        {"--tiff-compression=foo",
         {RASTCONV_PATH, "-f", "tiff", "--tiff-compression=foo", "-d", root + "/out3", root + "/a.ras"}},
        {"-p -f png", {RASTCONV_PATH, "-p", "-f", "png", "-d", root + "/out3", root + "/a.ras"}},
        {"-f gif", {RASTCONV_PATH, "-f", "gif", "-r", root}},
        {"an unknown option", {RASTCONV_PATH, "--colour", "-d", root + "/out3", root + "/a.ras"}},
        {"an unknown option before -d", {RASTCONV_PATH, "-x", "--dir=" + root + "/out3", root + "/a.ras"}},
        {"an unknown option grouped with -r", {RASTCONV_PATH, "-qrx", "--files-from", list}},
        {"-d without a value", {RASTCONV_PATH, root + "/a.ras", "-d"}},
        {"--files-from without a value", {RASTCONV_PATH, "--files-from"}},
    };
    for (const auto& u : usage) {
        SCOPED_TRACE(u.name);
        const run_result r = run_program(u.argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
    }
    // The converter of one file keeps status 1 for the same mistakes.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {RASTCONV_PATH, "-z", "5", root + "/a.ras"},
             {RASTCONV_PATH, "--colour", root + "/a.ras"},
             {RASTCONV_PATH, "-o", "-d", "-x"}}) {
        const run_result r = run_program(argv);
        EXPECT_EQ(r.status, 1) << argv[1];
    }
    struct stat st;
    EXPECT_NE(stat((root + "/out3").c_str(), &st), 0) << "nothing is made for a usage error";
}

// Three machines running the same command with --shard 1/3, 2/3 and 3/3
// convert every file exactly once between them, and a share holds the same
// files wherever the tree is mounted.
TEST(Batch, ShardsSplitATreeWithoutOverlap)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/a/b").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        const std::string name = (i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b/") + std::to_string(i) + ".ras";
        put(in + "/" + name, grey_image(3 + i, 2, uint32_t(i)));
        names.push_back(name);
    }
    std::map<std::string, int> records;  // by path relative to the tree
    for (int k = 1; k <= 3; ++k) {
        const std::string report = root + "/report" + std::to_string(k);
        const run_result r = run_program({RASTCONV_PATH, "-q", "-r", "-d", out, "--report", report,
                                          "--shard", std::to_string(k) + "/3", in});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto got = outcomes(report);
        EXPECT_GT(got.size(), 0u) << "shard " << k << " had nothing to do";
        for (const auto& [file, outcome] : got) {
            EXPECT_EQ(outcome, "converted") << file;
            ++records[file.substr(in.size() + 1)];
        }
    }
    EXPECT_EQ(records.size(), names.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(records[name], 1);
        EXPECT_EQ(slurp(out + "/" + name.substr(0, name.size() - 4) + ".pgm"),
                  run_program({RASTCONV_PATH, "-q", in + "/" + name}).out);
    }

    // The same tree under another name: shard 2 takes the same files.
    const std::string moved = root + "/elsewhere";
    ASSERT_EQ(rename(in.c_str(), moved.c_str()), 0);
    const std::string report = root + "/moved";
    ASSERT_EQ(run_program({RASTCONV_PATH, "-q", "-r", "-d", root + "/out2", "--report", report,
                           "--shard=2/3", moved + "/"}).status, 0);
    std::map<std::string, std::string> before, after;
    for (const auto& [file, outcome] : outcomes(root + "/report2")) before[file.substr(in.size() + 1)] = outcome;
    for (const auto& [file, outcome] : outcomes(report)) after[file.substr(moved.size() + 1)] = outcome;
    EXPECT_EQ(after, before);
}

// A worker killed from outside while it converts: its input is reported as
// failed (worth trying again), its temporary file removed, and a new worker
// converts the rest. The files sit in a directory whose name holds a
// newline and what once read as a line naming a temporary file.
TEST(Batch, AWorkerKilledIsReplaced)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string top = root + "/in", out = root + "/out", report = root + "/report.json";
    const std::string in = top + "/x\nT ..";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    constexpr int FILES = 8;
    for (int i = 0; i < FILES; ++i)
        put(in + "/" + std::to_string(i) + ".ras", grey_image(3000, 3000, uint32_t(i)));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(RASTCONV_PATH, RASTCONV_PATH, "-q", "-j", "1", "-r", "-d", out.c_str(), "--report",
              report.c_str(), top.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Once the first input is done, the one worker is on the second.
    for (int tries = 0; tries < 4000 && outcomes(report).empty(); ++tries) usleep(500);
    const std::string children =
        slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    const pid_t worker = pid_t(std::atoi(children.c_str()));
    ASSERT_GT(worker, 0) << "no worker found";
    kill(worker, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));

    // The report escapes the newline.
    std::map<std::string, std::string> got;
    for (const auto& [file, outcome] : outcomes(report)) {
        std::string name = file;
        if (const size_t n = name.find("\\n"); n != std::string::npos) name.replace(n, 2, "\n");
        got[name] = outcome;
    }
    EXPECT_EQ(got.size(), size_t(FILES));
    int failed = 0;
    for (const auto& [file, outcome] : got) {
        if (outcome == "failed") {
            ++failed;
            EXPECT_NE(slurp(report).find("ended by signal 9"), std::string::npos);
        } else {
            EXPECT_EQ(outcome, "converted") << file;
        }
    }
    // Killed between two inputs, it fails none; in the middle of one, one.
    EXPECT_LE(failed, 1);
    EXPECT_EQ(WEXITSTATUS(status), failed ? 3 : 0);
    std::vector<std::string> outputs;
    list_files(out, "", &outputs);
    EXPECT_EQ(outputs.size(), size_t(FILES - failed));
    for (const std::string& name : outputs)
        EXPECT_NE(name.substr(name.rfind('/') + 1)[0], '.') << "temporary file " << name;
    for (int i = 0; i < FILES; ++i) EXPECT_EQ(access((in + "/" + std::to_string(i) + ".ras").c_str(), R_OK), 0);
}

// A batch stopped by SIGINT halfway leaves no temporary file and no part
// of an output; run again, it finishes every output.
TEST(Batch, AnInterruptedBatchFinishesWhenRunAgain)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    constexpr int FILES = 120;
    for (int i = 0; i < FILES; ++i)
        put(in + "/" + std::to_string(i) + ".ras", grey_image(400, 400, uint32_t(i)));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(RASTCONV_PATH, RASTCONV_PATH, "-q", "-j", "2", "-r", "-d", out.c_str(), "--report",
              report.c_str(), in.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    // Early on: a couple of records written, most files still to do.
    for (int tries = 0; tries < 2000 && outcomes(report).size() < 2; ++tries) usleep(500);
    kill(-pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // Stopped, the batch says so with the status worth retrying on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;

    std::vector<std::string> outputs;
    list_files(out, "", &outputs);
    EXPECT_LT(outputs.size(), size_t(FILES)) << "the batch was meant to be stopped halfway";
    for (const std::string& name : outputs) EXPECT_NE(name[0], '.') << "temporary file " << name;

    const run_result again = run_program({RASTCONV_PATH, "-q", "-r", "-d", out, in});
    EXPECT_EQ(again.status, 0) << again.err;
    outputs.clear();
    list_files(out, "", &outputs);
    EXPECT_EQ(outputs.size(), size_t(FILES));
    for (int i = 0; i < FILES; ++i) {
        SCOPED_TRACE(i);
        const std::string name = std::to_string(i);
        EXPECT_EQ(slurp(out + "/" + name + ".pgm"),
                  run_program({RASTCONV_PATH, "-q", in + "/" + name + ".ras"}).out);
    }
}

// Hostile names reach the report whole and the terminal escaped; a name
// that once read as the end of a worker's lines converts like any other.
TEST(Batch, HostileNamesAreKeptWholeAndShownEscaped)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const std::string screen = "\x1b[2J\x1b]0;owned\x07.ras";
    put(in + "/" + screen, make_raster({.width = 40, .height = 40, .data = {1, 2, 3}}));
    put(in + "/a\nE\nO 0 .ras", grey_image(5, 3, 7));
    const run_result r = run_program({RASTCONV_PATH, "-r", "-d", out, "--report", report, in});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\\x1b[2J\\x1b]0;owned\\x07.ras"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(out + "/a\nE\nO 0 .pgm"), run_program({RASTCONV_PATH, in + "/a\nE\nO 0 .ras"}).out);
    const std::map<std::string, std::string> got = outcomes(report);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(in + "/a\\nE\\nO 0 .ras"), "converted");
    EXPECT_EQ(got.at(in + "/\\u001b[2J\\u001b]0;owned\\u0007.ras"), "refused");
}

// A report that cannot be written, or outgrows the file size limit, and an
// output that outgrows it: failed, status 3, said; the batch is not ended
// by the limit's signal.
TEST(Batch, WritesThatFailAreFailures)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    put(in + "/big.ras", grey_image(1000, 1000, 1));
    for (int i = 0; i < 40; ++i) put(in + "/" + std::to_string(i) + ".ras", grey_image(3, 3, uint32_t(i)));

    const run_result full = run_program({RASTCONV_PATH, "-q", "-d", root + "/out1", "--report",
                                         "/dev/full", in + "/0.ras"});
    EXPECT_EQ(full.status, 3);
    EXPECT_NE(full.err.find("error writing the report '/dev/full'"), std::string::npos) << full.err;

    const run_result big = run_with_file_limit(
        {RASTCONV_PATH, "-q", "-d", root + "/out2", "--report", report, in + "/big.ras"}, 256 << 10,
        root);
    EXPECT_EQ(big.status, 3) << big.err;
    EXPECT_EQ(outcomes(report)[in + "/big.ras"], "failed");
    std::vector<std::string> left;
    list_files(root + "/out2", "", &left);
    EXPECT_TRUE(left.empty()) << left[0];

    // The plain form's header and rows say why, as the raw rows do.
    const run_result plain = run_with_file_limit(
        {RASTCONV_PATH, "-q", "-p", "-d", root + "/out4", "--report", report, in + "/big.ras"},
        256 << 10, root);
    EXPECT_EQ(plain.status, 3) << plain.err;
    EXPECT_EQ(field(records(report).at(in + "/big.ras"), "message"),
              "error writing '" + root + "/out4/big.pgm': File too large");

    const run_result long_report = run_with_file_limit(
        {RASTCONV_PATH, "-q", "-r", "-d", root + "/out3", "--report", report, in}, 8 << 10, root);
    EXPECT_EQ(long_report.status, 3) << long_report.err;
    EXPECT_NE(long_report.err.find("error writing the report"), std::string::npos) << long_report.err;
}

// in/a.ras would be written as out/a.pgm, the directory in/a.pgm/b.ras
// needs: a clash, found before converting, the same on every run.
TEST(Batch, AnOutputNamedLikeAnotherOutputsDirectoryClashes)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/a.pgm").c_str(), 0755), 0);
    put(in + "/a.ras", grey_image(4, 4, 1));
    put(in + "/a.pgm/b.ras", grey_image(4, 4, 2));
    for (const char* b_outcome : {"converted", "skipped"}) {
        SCOPED_TRACE(b_outcome);
        const run_result r = run_program({RASTCONV_PATH, "-q", "-r", "-d", out, "--report", report, in});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::map<std::string, std::string> record = records(report);
        EXPECT_EQ(field(record.at(in + "/a.ras"), "outcome"), "refused");
        EXPECT_EQ(field(record.at(in + "/a.ras"), "message"), "another input has the same output name");
        EXPECT_EQ(field(record.at(in + "/a.pgm/b.ras"), "outcome"), b_outcome);
    }
}

// Every entry of a tree gets a record: a named pipe is refused there as it
// is when named.
TEST(Batch, ANamedPipeInATreeIsRefused)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((in + "/pipe.ras").c_str(), 0644), 0);
    put(in + "/a.ras", grey_image(4, 4, 1));
    const run_result r =
        run_program({RASTCONV_PATH, "-q", "-r", "-d", root + "/out", "--report", report, in});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::map<std::string, std::string> record = records(report);
    ASSERT_EQ(record.count(in + "/pipe.ras"), 1u);
    EXPECT_EQ(field(record.at(in + "/pipe.ras"), "outcome"), "refused");
    EXPECT_EQ(field(record.at(in + "/pipe.ras"), "message"), "'" + in + "/pipe.ras' is not a regular file");
}

// A few dozen bytes may describe billions of pixels: past 2^28 a batch
// refuses them at once, unless --max-pixels allows more.
TEST(Batch, TheDefaultPixelLimitStopsHugeImages)
{
    const scratch_dir scratch;
    const std::string root = scratch.path, report = root + "/report.json";
    // 131072 x 131072 x 24 bits of zeros: 48 GiB from 38 bytes.
    put(root + "/huge.ras", make_raster({.width = 131072, .height = 131072, .depth = 24, .type = 2,
                                         .data = {0x80, 0xff, 0, 0, 0, 0}}));
    // 16400 x 16384 bits: just past the limit, 33 MB of output.
    put(root + "/past.ras", make_raster({.width = 16400, .height = 16384, .depth = 1, .type = 2,
                                         .data = {0x80, 0xff, 0}}));
    const run_result r = run_program({RASTCONV_PATH, "-q", "-d", root + "/out", "--report", report,
                                      root + "/huge.ras", root + "/past.ras"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::map<std::string, std::string> record = records(report);
    for (const char* name : {"/huge.ras", "/past.ras"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(field(record.at(root + name), "outcome"), "refused");
        EXPECT_NE(field(record.at(root + name), "message").find("more than the limit of 268435456"),
                  std::string::npos);
    }
    const run_result raised = run_program({RASTCONV_PATH, "-q", "--max-pixels=300000000", "-d",
                                           root + "/out", "--report", report, root + "/past.ras"});
    EXPECT_EQ(raised.status, 0) << raised.err;
    EXPECT_EQ(outcomes(report)[root + "/past.ras"], "mended");  // its data ends early
}

// An output directory and a report inside the tree are not read back as
// inputs on the next run; a report or an output that is an input named is
// refused before anything is written.
TEST(Batch, OutputsAndTheReportAreNeverInputs)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = in + "/out", report = in + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    put(in + "/a.ras", grey_image(4, 4, 1));
    for (const char* outcome : {"converted", "skipped"}) {
        SCOPED_TRACE(outcome);
        const run_result r = run_program({RASTCONV_PATH, "-q", "-r", "-d", out, "--report", report, in});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::map<std::string, std::string> got = outcomes(report);
        EXPECT_EQ(got, (std::map<std::string, std::string>{{in + "/a.ras", outcome}}));
    }

    const std::string photo = root + "/photo.ras";
    const bytes image = grey_image(4, 4, 2);
    put(photo, image);
    const struct {
        const char* name;
        std::vector<std::string> argv;
    } refused[] = {
        {"the report is the input", {RASTCONV_PATH, "-d", root + "/new", "--report", photo, photo}},
        {"the report is listed", {RASTCONV_PATH, "-d", root + "/new", "--report", photo,
                                  "--files-from", "-"}},
        {"the output is the input", {RASTCONV_PATH, "--force", "-d", out, out + "/a.pgm"}},
    };
    const std::string converted = slurp(out + "/a.pgm");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const run_result r = run_program(c.argv, from_string(photo + "\n"));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(slurp(photo), std::string(image.begin(), image.end()));
        EXPECT_EQ(slurp(out + "/a.pgm"), converted);
        EXPECT_NE(access((root + "/new").c_str(), F_OK), 0);
    }
}

// The review page's directory inside the tree is not read back either: its
// page and thumbnails would be refused as not rasterfiles on the next run.
// Named as the tree itself, it is refused before anything is written.
TEST(Batch, TheReviewPageIsNeverAnInput)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", review = in + "/review", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    put(in + "/a.ras", grey_image(4, 4, 1));
    for (const char* outcome : {"converted", "skipped"}) {
        SCOPED_TRACE(outcome);
        const run_result r = run_program({RASTCONV_PATH, "-q", "-r", "-d", root + "/out",
                                          "--report", report, "--review", review, in});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(outcomes(report), (std::map<std::string, std::string>{{in + "/a.ras", outcome}}));
        EXPECT_EQ(access((review + "/index.html").c_str(), F_OK), 0);
    }

    const run_result r = run_program(
        {RASTCONV_PATH, "-q", "-r", "-d", root + "/new", "--review", review, review});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is the review directory"), std::string::npos) << r.err;
    EXPECT_NE(access((root + "/new").c_str(), F_OK), 0);
}

// A batch killed as a whole (SIGKILL to its process group, as a scheduler
// ends a job) cannot remove its temporary file: the next run does.
TEST(Batch, TheNextRunRemovesATemporaryFileLeftByAKill)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    // 256 MB of output from a few bytes.
    put(in + "/zeros.ras", make_raster({.width = 16000, .height = 16000, .type = 2,
                                        .data = {0x80, 0xff, 0}}));
    put(out + "-unrelated", bytes{});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(RASTCONV_PATH, RASTCONV_PATH, "-q", "-r", "-d", out.c_str(), in.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    std::vector<std::string> found;
    for (int tries = 0; tries < 20000 && found.empty(); ++tries) {
        list_files(out, "", &found);
        if (found.empty()) usleep(200);
    }
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    found.clear();
    list_files(out, "", &found);
    ASSERT_EQ(found.size(), 1u);
    if (found[0] == "zeros.pgm") GTEST_SKIP() << "the conversion finished before the kill";
    ASSERT_EQ(found[0].rfind(".zeros.pgm.", 0), 0u) << found[0];
    // Someone else's hidden file of the same shape for another name stays.
    put(out + "/.other.pgm.ABCDEF", bytes{});

    // Refused this time, the input still owns its output's name.
    const run_result again =
        run_program({RASTCONV_PATH, "-q", "-r", "--max-pixels=1000", "-d", out, in});
    EXPECT_EQ(again.status, 1) << again.err;
    found.clear();
    list_files(out, "", &found);
    EXPECT_EQ(found, std::vector<std::string>{".other.pgm.ABCDEF"});
}

namespace {

// The samples after the header of rastconv's raw PNM output ("P4\nW H\n",
// or "P5"/"P6" with "255\n" after).
std::string pnm_samples(const std::string& pnm)
{
    size_t at = 0;
    for (int lines = pnm.compare(0, 2, "P4") == 0 ? 2 : 3; lines > 0; --lines)
        at = pnm.find('\n', at) + 1;
    return pnm.substr(at);
}

std::string hex(const uint8_t (&digest)[32])
{
    std::string text;
    for (const uint8_t b : digest) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    return text;
}

std::string sha256_of(const std::string& bytes, const std::string& scratch)
{
    const std::string path = scratch + "/sha256-input";
    put(path, from_string(bytes));
    return batch_sha256_of_file(path.c_str());
}

bytes rgb_map()
{
    bytes map(768);
    for (int i = 0; i < 256; ++i) {
        map[size_t(i)] = uint8_t(i);
        map[size_t(256 + i)] = uint8_t(255 - i);
        map[size_t(512 + i)] = uint8_t(i * 7);
    }
    return map;
}

}  // namespace

// Sun's own naming gave one picture a file per depth: count.im8 beside
// count.im24 would both be count.pgm-like names; they keep their whole
// names, the same in every shard, and a name that stays alike from two
// roots is still refused.
TEST(Batch, NamesThatOnlyLookAlikeKeepTheirWholeNames)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", other = root + "/other";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    put(in + "/count.im8", grey_image(5, 3, 1));
    put(in + "/count.im24", make_raster({.width = 2, .depth = 24, .data = {1, 2, 3, 4, 5, 6}}));
    put(in + "/count.ras", grey_image(4, 2, 2));
    put(in + "/alone.ras", grey_image(3, 3, 3));
    put(other + "/count.im8", grey_image(6, 2, 4));
    const std::vector<std::string> expected = {"alone.pgm", "count.im24.ppm", "count.im8.pgm",
                                               "count.ras.pgm"};
    // One batch, and two shards, name the outputs alike.
    const run_result whole = run_program({RASTCONV_PATH, "-q", "-r", "-d", root + "/out", in});
    EXPECT_EQ(whole.status, 0) << whole.err;
    for (int k = 1; k <= 2; ++k) {
        const run_result r = run_program({RASTCONV_PATH, "-q", "-r", "-d", root + "/shards",
                                          "--shard", std::to_string(k) + "/2", in});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const char* dir : {"/out", "/shards"}) {
        std::vector<std::string> found;
        list_files(root + dir, "", &found);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << dir;
    }
    EXPECT_EQ(slurp(root + "/out/count.im8.pgm"), run_program({RASTCONV_PATH, "-q", in + "/count.im8"}).out);

    // --keep-extension names every output so.
    const run_result kept =
        run_program({RASTCONV_PATH, "-q", "--keep-extension", "-r", "-d", root + "/kept", in});
    EXPECT_EQ(kept.status, 0) << kept.err;
    std::vector<std::string> found;
    list_files(root + "/kept", "", &found);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"alone.ras.pgm", "count.im24.ppm", "count.im8.pgm",
                                               "count.ras.pgm"}));

    // The same whole name from two roots: the second is refused.
    const std::string report = root + "/report.json";
    const run_result two = run_program({RASTCONV_PATH, "-q", "-d", root + "/two", "--report", report,
                                        in + "/count.im8", other + "/count.im8", in + "/count.ras"});
    EXPECT_EQ(two.status, 1) << two.err;
    const std::map<std::string, std::string> got = outcomes(report);
    EXPECT_EQ(got.at(in + "/count.im8"), "converted");
    EXPECT_EQ(got.at(other + "/count.im8"), "refused");
    EXPECT_EQ(got.at(in + "/count.ras"), "converted");
    EXPECT_EQ(access((root + "/two/count.ras.pgm").c_str(), F_OK), 0);
}

// A strip of rasterfiles back to back: --all-images converts each into
// its own output with its own record, --image N picks one for the filter.
TEST(Batch, EveryImageOfAStrip)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out", report = root + "/report.json";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const bytes first = grey_image(5, 3, 1);
    const bytes second = make_raster({.width = 2, .depth = 24, .type = 3, .data = {1, 2, 3, 4, 5, 6}});
    const bytes third = make_raster({.width = 9, .height = 2, .depth = 1, .data = {0xa5, 0x80, 0x3c, 0}});
    put(in + "/strip.ras", first + second + third);
    // An input named like the strip's second output takes its whole name.
    put(in + "/strip-2.ras", grey_image(3, 3, 2));
    const run_result r = run_program({RASTCONV_PATH, "-q", "--all-images", "-r", "-d", out,
                                      "--report", report, in});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> found;
    list_files(out, "", &found);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"strip-2.ras.pgm", "strip.ras-2.ppm",
                                               "strip.ras-3.pbm", "strip.ras.pgm"}));
    const struct {
        const char* output;
        const bytes& image;
        int number;
    } images[] = {{"strip.ras.pgm", first, 1}, {"strip.ras-2.ppm", second, 2}, {"strip.ras-3.pbm", third, 3}};
    std::map<std::string, int> numbers;  // the image each record of the strip names
    std::istringstream lines(slurp(report));
    for (std::string line; std::getline(lines, line);)
        if (field(line, "file") == in + "/strip.ras")
            numbers[field(line, "output")] = std::atoi(field(line, "image").c_str());
    for (const auto& image : images) {
        SCOPED_TRACE(image.output);
        const std::string alone = root + "/alone.ras";
        put(alone, image.image);
        EXPECT_EQ(slurp(out + "/" + image.output), run_program({RASTCONV_PATH, "-q", alone}).out);
        EXPECT_EQ(numbers[out + "/" + image.output], image.number);
        const run_result picked = run_program(
            {RASTCONV_PATH, "-q", "--image", std::to_string(image.number), in + "/strip.ras"});
        EXPECT_EQ(picked.status, 0) << picked.err;
        EXPECT_EQ(picked.out, slurp(out + "/" + image.output));
    }
    EXPECT_EQ(numbers.size(), 3u);

    const struct {
        const char* name;
        std::vector<std::string> argv;
        int status;
        const char* said;
    } errors[] = {
        {"past the last", {RASTCONV_PATH, "--image", "4", in + "/strip.ras"}, 1,
         "rastconv: there is no image 4: the input holds 3\n"},
        {"image 0", {RASTCONV_PATH, "--image", "0", in + "/strip.ras"}, 1,
         "rastconv: --image takes the number of an image, 1 for the first\n"},
        {"--image in a batch", {RASTCONV_PATH, "--image", "2", "-d", out, in + "/strip.ras"}, 2,
         "rastconv: --image picks one image: use --all-images in a batch\n"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.name);
        const run_result bad = run_program(e.argv);
        EXPECT_EQ(bad.status, e.status);
        EXPECT_EQ(bad.err, e.said);
        EXPECT_EQ(bad.out, "");
    }
}

// With --checksum every record gives the SHA-256 of the input's pixels as
// rastconv's PNM samples, and of the output's read back through its own
// library: the same for PNM, PNG and TIFF of every kind of image; one
// flipped sample makes the output not lossless and the batch exit 1.
TEST(Batch, ChecksumsProveTheOutputsHoldTheInputsPixels)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const bytes grey_map = [] {
        bytes m(768);
        for (size_t i = 0; i < 768; ++i) m[i] = uint8_t(i % 256);
        return m;
    }();
    const struct {
        const char* name;
        bytes content;
    } cases[] = {
        {"bits", make_raster({.width = 9, .height = 3, .depth = 1, .data = {0xa5, 0x80, 0x3c, 0, 0xff, 0x00}})},
        {"bits-grey-map", make_raster({.width = 3, .height = 2, .depth = 1, .maptype = 1,
                                       .map = {10, 200, 10, 200, 10, 200}, .data = {0xa0, 0, 0x40, 0}})},
        {"bits-colour-map", make_raster({.width = 3, .height = 2, .depth = 1, .maptype = 1,
                                         .map = {255, 0, 0, 9, 0, 200}, .data = {0xa0, 0, 0x40, 0}})},
        {"grey", grey_image(7, 5, 9)},
        {"grey-map", make_raster({.width = 3, .height = 2, .maptype = 1, .map = grey_map,
                                  .data = {1, 2, 3, 0, 250, 128, 7, 0}})},
        {"colour-map", make_raster({.width = 3, .height = 2, .maptype = 1, .map = rgb_map(),
                                    .data = {1, 2, 3, 0, 250, 128, 7, 0}})},
        {"short-map", make_raster({.width = 3, .height = 1, .maptype = 1,
                                   .map = {1, 2, 3, 4, 5, 6}, .data = {0, 1, 200, 0}})},
        {"bgr", make_raster({.width = 3, .depth = 24, .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}})},
        {"rgb", make_raster({.width = 3, .depth = 24, .type = 3, .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}})},
        {"xbgr", make_raster({.width = 2, .depth = 32, .data = {9, 1, 2, 3, 9, 4, 5, 6}})},
        {"encoded", make_raster({.width = 5, .height = 2, .type = 2, .data = {0x80, 0x09, 0x42}})},
    };
    std::map<std::string, std::string> expected;  // the samples' SHA-256, by input
    for (const auto& c : cases) {
        const std::string path = in + "/" + c.name + ".ras";
        put(path, c.content);
        const run_result pnm = run_program({RASTCONV_PATH, "-q", path});
        ASSERT_EQ(pnm.status, 0) << c.name << pnm.err;
        expected[path] = sha256_of(pnm_samples(pnm.out), root);
    }
    for (const char* format : {"pnm", "png", "tiff"}) {
        for (const bool flip : {false, true}) {
            SCOPED_TRACE(std::string(format) + (flip ? ", a sample flipped" : ""));
            const std::string out = root + "/" + format + (flip ? "-flipped" : "");
            const std::string report = out + ".json";
            std::vector<std::string> argv = {RASTCONV_PATH, "-q", "--checksum", "-f", format, "-r",
                                             "-d", out, "--report", report, in};
            if (flip) argv.insert(argv.begin(), {"/usr/bin/env", "RASTCONV_TEST_FLIP_OUTPUT_SAMPLE=1"});
            const run_result r = run_program(argv);
            EXPECT_EQ(r.status, flip ? 1 : 0) << r.err;
            const std::map<std::string, std::string> got = records(report);
            ASSERT_EQ(got.size(), std::size(cases));
            for (const auto& [file, line] : got) {
                SCOPED_TRACE(file);
                EXPECT_EQ(field(line, "pixels_sha256"), expected[file]);
                EXPECT_EQ(field(line, "lossless"), flip ? "false" : "true");
                if (flip)
                    EXPECT_NE(field(line, "output_pixels_sha256"), expected[file]);
                else
                    EXPECT_EQ(field(line, "output_pixels_sha256"), expected[file]);
            }
        }
    }
}

// A TIFF read back is hashed from its samples as stored where they are
// a common kind, through libtiff's RGBA otherwise (rows stored bottom
// first, planes apart): the hash is the PNM form's in every case, the
// padding of bilevel rows and the sense of grey ignored.
TEST(Batch, TiffOutputsAreHashedInThePnmForm)
{
    const scratch_dir scratch;
    const std::string path = scratch.path + "/out.tif";
    std::vector<uint16_t> map16(3 * 16), grey16(3 * 16), map8(3 * 256);
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) {
            map16[c * 16 + i] = uint16_t((i * 16 + c * 5) * 257);
            grey16[c * 16 + i] = uint16_t(i * 17 * 257);
        }
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) map8[c * 256 + i] = uint16_t((i + c) & 255);
    const struct {
        const char* name;
        uint16_t photometric, bits, samples, planar, orientation;
        uint32_t width;
        std::vector<bytes> rows;  // each plane's rows in turn, as stored
        const std::vector<uint16_t>* map;
        int pnm_format;
        bytes pnm;  // the samples of its PNM, rows top first
    } cases[] = {
        {"bilevel, 1 is white", PHOTOMETRIC_MINISBLACK, 1, 1, 1, ORIENTATION_TOPLEFT, 9,
         {{0x5a, 0x7f}, {0xff, 0x00}}, nullptr, PBM_FORMAT, {0xa5, 0x80, 0x00, 0x80}},
        {"bilevel, 1 is black", PHOTOMETRIC_MINISWHITE, 1, 1, 1, ORIENTATION_TOPLEFT, 9,
         {{0xa5, 0x81}, {0x00, 0x7f}}, nullptr, PBM_FORMAT, {0xa5, 0x80, 0x00, 0x00}},
        {"bilevel as grey", PHOTOMETRIC_MINISWHITE, 1, 1, 1, ORIENTATION_TOPLEFT, 3,
         {{0xa0}, {0x40}}, nullptr, PGM_FORMAT, {0, 255, 0, 255, 0, 255}},
        {"grey, 0 is white", PHOTOMETRIC_MINISWHITE, 8, 1, 1, ORIENTATION_TOPLEFT, 3,
         {{0, 1, 255}, {128, 7, 9}}, nullptr, PGM_FORMAT, {255, 254, 0, 127, 248, 246}},
        {"grey, bottom first", PHOTOMETRIC_MINISBLACK, 8, 1, 1, ORIENTATION_BOTLEFT, 3,
         {{128, 7, 9}, {0, 1, 255}}, nullptr, PGM_FORMAT, {0, 1, 255, 128, 7, 9}},
        {"palette of 4 bits", PHOTOMETRIC_PALETTE, 4, 1, 1, ORIENTATION_TOPLEFT, 3,
         {{0x1f, 0x20}, {0x00, 0x50}}, &map16, PPM_FORMAT,
         {16, 21, 26, 240, 245, 250, 32, 37, 42, 0, 5, 10, 0, 5, 10, 80, 85, 90}},
        {"palette of 8-bit entries", PHOTOMETRIC_PALETTE, 8, 1, 1, ORIENTATION_TOPLEFT, 2,
         {{0, 200}, {3, 4}}, &map8, PPM_FORMAT,
         {0, 1, 2, 200, 201, 202, 3, 4, 5, 4, 5, 6}},
        {"grey palette", PHOTOMETRIC_PALETTE, 4, 1, 1, ORIENTATION_TOPLEFT, 2,
         {{0x01}, {0x23}}, &grey16, PGM_FORMAT, {0, 17, 34, 51}},
        {"rgb", PHOTOMETRIC_RGB, 8, 3, 1, ORIENTATION_TOPLEFT, 2,
         {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, nullptr, PPM_FORMAT,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"rgb as grey", PHOTOMETRIC_RGB, 8, 3, 1, ORIENTATION_TOPLEFT, 2,
         {{1, 1, 1, 4, 4, 4}, {7, 7, 7, 0, 0, 0}}, nullptr, PGM_FORMAT, {1, 4, 7, 0}},
        {"rgb in planes", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_SEPARATE, ORIENTATION_TOPLEFT, 2,
         {{1, 4}, {7, 10}, {2, 5}, {8, 11}, {3, 6}, {9, 12}}, nullptr, PPM_FORMAT,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t planes = c.planar == PLANARCONFIG_SEPARATE ? c.samples : 1;
        const uint32_t height = uint32_t(c.rows.size() / planes);
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        if (c.map) {
            const size_t entries = c.map->size() / 3;
            TIFFSetField(tif, TIFFTAG_COLORMAP, c.map->data(), c.map->data() + entries,
                         c.map->data() + 2 * entries);
        }
        for (size_t i = 0; i < c.rows.size(); ++i) {
            bytes row = c.rows[i];
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), uint32_t(i % height), uint16_t(i / height)),
                      1);
        }
        TIFFClose(tif);

        uint8_t digest[32], file_digest[32];
        bool same = false;
        char message[300] = "";
        ASSERT_EQ(rastconv_output_pixels(nullptr, path.c_str(), RASTCONV_FORMAT_TIFF,
                                         {c.pnm_format, c.width, height}, digest, file_digest,
                                         &same, message, sizeof message),
                  0)
            << message;
        EXPECT_TRUE(same);
        EXPECT_EQ(hex(digest), sha256_of(std::string(c.pnm.begin(), c.pnm.end()), scratch.path));
    }
}

// An output is read back from the disk, once, for both its digests: one
// damaged there after it was written no longer gives its input's pixels
// (PNG's checks refuse it outright), and its file digest is the damaged
// file's, not that of the bytes written. A small TIFF is read whole, a
// large one as libtiff asks.
TEST(Batch, OutputsAreReadBackFromTheDisk)
{
    const scratch_dir scratch;
    const std::string in = scratch.path + "/in.ras";
    const struct {
        const char* name;
        int format;
    } formats[] = {{"pnm", RASTCONV_FORMAT_PNM}, {"png", RASTCONV_FORMAT_PNG},
                   {"tiff", RASTCONV_FORMAT_TIFF}};
    for (const uint32_t width : {16u, 512u}) {
        const uint32_t height = width / 2 + 2;
        bytes samples(size_t(width) * height);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(0x40 + i % 97);
        put(in, make_raster({.width = int32_t(width), .height = int32_t(height), .data = samples}));
        const std::string row(samples.begin(), samples.begin() + width);
        for (const auto& c : formats) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " wide");
            const std::string out = scratch.path + "/out." + c.name;
            const run_result made = run_program({RASTCONV_PATH, "-q", "-f", c.name, "-o", out, in});
            ASSERT_EQ(made.status, 0) << made.err;
            const rastconv_pixel_shape shape{PGM_FORMAT, width, height};
            uint8_t pixels[32], file[32];
            bool same = false;
            char message[300] = "";
            ASSERT_EQ(rastconv_output_pixels(nullptr, out.c_str(), c.format, shape, pixels, file,
                                             &same, message, sizeof message),
                      0)
                << message;
            EXPECT_TRUE(same);
            EXPECT_EQ(hex(file), batch_sha256_of_file(out.c_str()));
            const std::string intact = hex(pixels);
            EXPECT_EQ(intact, sha256_of(std::string(samples.begin(), samples.end()), scratch.path));

            // A sample where it stands in the file, or a byte of the PNG's
            // compressed data, flipped.
            std::string damaged = slurp(out);
            const size_t at = damaged.find(row);
            damaged[at != std::string::npos ? at + 5 : damaged.size() / 2] ^= 0x10;
            put(out, from_string(damaged));
            const int status = rastconv_output_pixels(nullptr, out.c_str(), c.format, shape,
                                                      pixels, file, &same, message, sizeof message);
            if (c.format == RASTCONV_FORMAT_PNG) {
                EXPECT_EQ(status, -1);
                EXPECT_NE(std::string(message).find("cannot read the PNG output"),
                          std::string::npos)
                    << message;
                continue;
            }
            ASSERT_EQ(status, 0) << message;
            EXPECT_TRUE(same);
            EXPECT_NE(hex(pixels), intact);
            EXPECT_EQ(hex(file), batch_sha256_of_file(out.c_str()));
        }
    }
}

// The reports of a sharded batch, checked against its inputs: a record
// removed and a shard never run are found, with the shards to run again
// in the form a job array's --array takes.
TEST(Batch, AuditReportsFindsWhatIsMissing)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", out = root + "/out";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    for (int i = 0; i < 24; ++i) put(in + "/" + std::to_string(i) + ".ras", grey_image(3, 2, uint32_t(i)));
    put(in + "/caf\xe9.ras", grey_image(2, 2, 99));
    std::string all;
    for (int k = 1; k <= 4; ++k) {
        const std::string report = root + "/report-" + std::to_string(k) + ".json";
        const run_result r = run_program({RASTCONV_PATH, "-q", "-r", "-d", out, "--report", report,
                                          "--shard", std::to_string(k) + "/4", in});
        ASSERT_EQ(r.status, 0) << r.err;
        all += slurp(report);
    }
    const std::vector<std::string> audit = {RASTCONV_PATH, "-q", "-r", "-d", out, "--audit-reports",
                                            "4", "--report", "-", in};
    const run_result complete = run_program(audit, from_string(all));
    EXPECT_EQ(complete.status, 0) << complete.err;
    EXPECT_EQ(complete.out, "");
    EXPECT_EQ(complete.err, "");

    // Shard 3's report lost, a record of shard 1 removed, another of
    // shard 2 written twice.
    std::string damaged;
    std::string removed, doubled;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        const std::string file = field(line, "file");
        const uint32_t shard = batch_shard_of(file.substr(in.size() + 1).c_str(), 4);
        if (shard == 3) continue;
        if (shard == 1 && removed.empty()) {
            removed = file;
            continue;
        }
        damaged += line + "\n";
        if (shard == 2 && doubled.empty()) {
            doubled = file;
            damaged += line + "\n";
        }
    }
    ASSERT_FALSE(removed.empty());
    ASSERT_FALSE(doubled.empty());
    const run_result incomplete = run_program(audit, from_string(damaged));
    EXPECT_EQ(incomplete.status, 1) << incomplete.err;
    EXPECT_EQ(incomplete.out, "1-3\n");
    EXPECT_NE(incomplete.err.find(removed + ": no record"), std::string::npos) << incomplete.err;
    EXPECT_NE(incomplete.err.find(doubled + ": more than one record"), std::string::npos);

    // Reports read from files; one that cannot be read is status 3.
    const std::string joined = root + "/joined.json";
    put(joined, from_string(all));
    std::vector<std::string> from_file = audit;
    from_file[8] = joined;
    EXPECT_EQ(run_program(from_file).status, 0);
    from_file[8] = root + "/no-such-report";
    EXPECT_EQ(run_program(from_file).status, 3);
}

// A report named *.csv is CSV: one header, every row as many fields (a
// record the batch writes for itself too), names kept recoverable, and
// the audit reads it back.
TEST(Batch, ReportsEndingInCsvAreCsv)
{
    const scratch_dir scratch;
    const std::string root = scratch.path;
    const std::string in = root + "/in", report = root + "/report.csv";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/a.pgm").c_str(), 0755), 0);
    put(in + "/caf\xe9, \"bar\".ras", grey_image(3, 2, 1));
    put(in + "/a.ras", grey_image(3, 2, 2));  // refused: its output is a.pgm/'s directory
    put(in + "/a.pgm/b.ras", grey_image(3, 2, 3));
    put(in + "/notes.txt", from_string("not a picture\n"));
    const run_result r = run_program({RASTCONV_PATH, "-q", "--checksum", "-r", "-d", root + "/out",
                                      "--report", report, in});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string text = slurp(report);
    std::vector<std::vector<std::string>> rows;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "every row ends with CRLF";
        rows.push_back(batch_csv_fields(text.substr(at, end - at)));
        at = end + 2;
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][0], "file");
    EXPECT_EQ(rows[0][2], "outcome");
    EXPECT_NE(std::find(rows[0].begin(), rows[0].end(), "info_verdict"), rows[0].end());
    std::map<std::string, std::string> outcome;
    for (const auto& row : rows) {
        EXPECT_EQ(row.size(), rows[0].size()) << row[0];
        outcome[row[0]] = row[2];
    }
    EXPECT_EQ(outcome[in + "/caf\\udce9, \\\"bar\\\".ras"], "converted");  // as JSON escapes it
    EXPECT_EQ(outcome[in + "/a.ras"], "refused");
    EXPECT_EQ(outcome[in + "/notes.txt"], "refused");
    const run_result audit = run_program({RASTCONV_PATH, "-q", "-r", "-d", root + "/out",
                                          "--audit-reports", "1", "--report", report, in});
    EXPECT_EQ(audit.status, 0) << audit.err;
}
