// SPDX-License-Identifier: MIT
// compare: times the tools against cat on the inputs make_inputs wrote.
//
//   compare RASTCONV DIR [RUNS [OLDER]]
//
// Each case is first converted once and its output checked against the
// expected size and checksum; a wrong output is reported and not timed.
// Then, after one warm-up run of each, cat, the case's floor and the tool
// (and OLDER, another build of rastconv to compare with) take turns RUNS
// times, run the way the case's mode says (bench.h), writing into a fresh
// file in DIR, and the medians are compared: the tool's as a ratio to
// cat's and to the floor's, and against the case's target. cat and
// copy_floor copy the larger of the input and the expected output;
// png_floor and tiff_floor write the same PNG or TIFF from memory, and
// their output must be the expected one too. Tools other than rastconv
// (floors included) are taken from RASTCONV's directory (or OLDER's).
// Peak resident memory is the largest maximum resident set size
// the kernel reported for the tool's runs; reading a regular file, it must
// stay within 16 MiB. A last row times rastinfo over every rasterfile
// input against cat of the same files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bench.h"

extern char** environ;

namespace {

constexpr double MEMORY_LIMIT_MIB = 16.0;

struct run_stats {
    double seconds;
    long max_rss_kib;  // of the first program of the command
    int status;
};

// A program with its arguments, run the way `mode` says on `input`.
struct command {
    std::vector<std::string> argv;
    std::string mode;
    std::string input;
};

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions)
{
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// Runs the command with its output into out_path and standard error on
// /dev/null. The old output is removed before the clock starts: freeing
// its pages is not part of either program's work.
run_stats run(const command& c, const std::string& out_path)
{
    unlink(out_path.c_str());
    std::vector<std::string> argv = c.argv;
    if (c.mode != "stdin") argv.push_back(c.input);
    int ends[2] = {-1, -1};
    if (c.mode == "pipe" && pipe(ends) != 0) return {0, 0, 127};

    posix_spawn_file_actions_t first, second;
    posix_spawn_file_actions_init(&first);
    posix_spawn_file_actions_init(&second);
    posix_spawn_file_actions_addopen(&first, 0, c.mode == "stdin" ? c.input.c_str() : "/dev/null",
                                     O_RDONLY, 0);
    if (c.mode == "pipe") {
        posix_spawn_file_actions_adddup2(&first, ends[1], 1);
        posix_spawn_file_actions_addclose(&first, ends[0]);
        posix_spawn_file_actions_addclose(&first, ends[1]);
        posix_spawn_file_actions_adddup2(&second, ends[0], 0);
        posix_spawn_file_actions_addclose(&second, ends[0]);
        posix_spawn_file_actions_addclose(&second, ends[1]);
        posix_spawn_file_actions_addopen(&second, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        posix_spawn_file_actions_addopen(&first, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&first, 2, "/dev/null", O_WRONLY, 0);

    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    run_stats r = {0, 0, 127};
    const pid_t pid = spawn(argv, &first);
    const pid_t reader = c.mode == "pipe" ? spawn({"cat"}, &second) : -1;
    if (c.mode == "pipe") {
        close(ends[0]);
        close(ends[1]);
    }
    if (pid > 0) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.max_rss_kib = usage.ru_maxrss;
    }
    if (reader > 0) {
        int status = 0;
        waitpid(reader, &status, 0);
        if (r.status == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) r.status = 126;
    } else if (c.mode == "pipe") {
        r.status = 127;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&first);
    posix_spawn_file_actions_destroy(&second);
    r.seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
    return r;
}

bool hash_file(const std::string& path, bench_hash* h)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> chunk(1 << 20);
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0)
        bench_hash_add(h, chunk.data(), n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mib(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// Rewrites the file at path as a fresh copy of itself, written a megabyte
// at a time. How fast a file is read depends on the state of its pages in
// the page cache, not only on its size: a file left alone for a minute
// has some of its pages put out by the kernel's memory reclaim (a pageout
// scheme of DAMON on the virtual machines this runs on) and read back in
// smaller pieces, and on such a 72 MB input cat takes 1.3 to 1.6 times as
// long as on a fresh copy. A case that cats its output (one larger than
// its input) would then time cat on a fresh file against the tool on an
// aged one. So every input is made fresh before its case, as each output
// is: the tool and cat read files in the same state.
bool refresh(const std::string& path)
{
    const std::string fresh = path + ".fresh";
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<uint8_t> chunk(size_t(1) << 20);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n; ok && (n = read(in, chunk.data(), chunk.size())) != 0;)
        ok = n > 0 && write(out, chunk.data(), size_t(n)) == n;
    if (in >= 0) close(in);
    if (out >= 0) ok = close(out) == 0 && ok;
    ok = ok && std::rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(fresh.c_str());
    return ok;
}

// Runs the case's conversion into out and checks the result.
bool converts_right(const command& conv, const bench_case& c, const std::string& out)
{
    const run_stats check = run(conv, out);
    bench_hash h;
    if (check.status == 0 && hash_file(out, &h) && h.bytes == c.output_bytes &&
        h.value == c.output_hash)
        return true;
    std::printf("| %s | %s: output differs from the expected (status %d, %llu bytes) |\n",
                c.name.c_str(), conv.argv[0].c_str(), check.status, (unsigned long long)h.bytes);
    std::fflush(stdout);
    return false;
}

// The case's program: the build given for rastconv, a tool beside it else.
std::string program_path(const std::string& build, const std::string& program)
{
    if (program == "rastconv") return build;
    const size_t slash = build.rfind('/');
    return (slash == std::string::npos ? std::string() : build.substr(0, slash + 1)) + program;
}

// Runs argv with standard input, output and error on /dev/null, and times it.
run_stats run_quiet(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    run_stats r = {0, 0, 127};
    if (const pid_t pid = spawn(argv, &actions); pid > 0) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.max_rss_kib = usage.ru_maxrss;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    r.seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
    return r;
}

// rastinfo over every rasterfile the cases convert, in one run, against
// cat of the same files, both into /dev/null: reading each file once, it
// should cost little more than reading it. First its JSON records must
// call every file valid. With -c the SHA-256 is timed too, with no target.
bool time_rastinfo(const std::string& build, const std::string& dir,
                   const std::vector<bench_case>& cases, int runs, bool older)
{
    constexpr double TARGET = 1.2;
    std::vector<std::string> files;
    uint64_t file_bytes = 0, stored_bytes = 0;
    for (const bench_case& c : cases) {
        const std::string input = dir + "/" + c.input;
        if (c.program != "rastconv" ||
            std::find(files.begin(), files.end(), input) != files.end())
            continue;
        files.push_back(input);
        struct stat st;
        file_bytes += stat(input.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
        stored_bytes += c.stored_bytes;
    }
    if (files.empty()) return true;
    for (const std::string& file : files)
        if (!refresh(file)) {
            std::printf("| rastinfo | cannot rewrite %s |\n", file.c_str());
            return false;
        }
    const std::string rastinfo = program_path(build, "rastinfo");

    // Right first: one valid record per file.
    const std::string records = dir + "/rastinfo.jsonl";
    std::vector<std::string> check = {"sh", "-c", "\"$0\" --json \"$@\" > \"" + records + "\"",
                                      rastinfo};
    check.insert(check.end(), files.begin(), files.end());
    const run_stats checked = run_quiet(check);
    size_t valid = 0;
    if (FILE* f = std::fopen(records.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f))
            valid += std::strstr(line, "\"verdict\":\"valid\"") != nullptr;
        std::fclose(f);
    }
    std::remove(records.c_str());
    if (checked.status != 0 || valid != files.size()) {
        std::printf("| rastinfo | %s: %zu of %zu files valid (status %d) |\n", rastinfo.c_str(),
                    valid, files.size(), checked.status);
        return false;
    }

    std::vector<std::string> cat = {"cat"};
    cat.insert(cat.end(), files.begin(), files.end());
    for (const bool checksum : {false, true}) {
        std::vector<std::string> info = {rastinfo};
        if (checksum) info.push_back("-c");
        info.insert(info.end(), files.begin(), files.end());
        std::vector<double> cat_s, info_s;
        long rss = 0;
        run_quiet(cat);
        run_quiet(info);
        // Both stay within the page cache: a few more runs steady the medians.
        const int n = std::max(runs, 11);
        for (int i = 0; i < n; ++i) {
            // Taking turns, each starting every other round.
            for (int k = 0; k < 2; ++k) {
                const bool info_turn = (i + k) % 2 == 1;
                const run_stats r = run_quiet(info_turn ? info : cat);
                (info_turn ? info_s : cat_s).push_back(r.seconds);
                if (info_turn) rss = std::max(rss, r.max_rss_kib);
            }
        }
        const double cat_med = median(cat_s), info_med = median(info_s);
        const double ratio = info_med / cat_med;
        const double rss_mib = double(rss) / 1024.0;
        std::string verdict = checksum || ratio <= TARGET ? "" : "slow";
        if (rss_mib > MEMORY_LIMIT_MIB) verdict += verdict.empty() ? "memory" : ", memory";
        std::printf("| rastinfo%s, %zu files | file | %.1f | %.1f | - | %.2f | - | - | %.2f "
                    "| %.2f | - | %s %s| %.0f | %.1f | %s |\n",
                    checksum ? " -c" : "", files.size(), mib(file_bytes), mib(stored_bytes),
                    cat_med * 1e3, info_med * 1e3, ratio, checksum ? "-" : "1.20 cat",
                    older ? "| - | - | - " : "", double(file_bytes) / 1e6 / info_med, rss_mib,
                    verdict.empty() ? "ok" : verdict.c_str());
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: compare RASTCONV DIR [RUNS [OLDER]]\n");
        return 2;
    }
    std::vector<std::string> builds = {argv[1]};
    if (argc == 5) builds.push_back(argv[4]);
    const std::string dir = argv[2];
    const int runs = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 7;
    std::vector<bench_case> cases;
    if (!bench_read_manifest(dir + "/" + BENCH_MANIFEST, &cases)) {
        std::fprintf(stderr, "compare: no cases in %s/%s; run make_inputs first\n", dir.c_str(),
                     BENCH_MANIFEST);
        return 2;
    }

    const bool older = builds.size() > 1;
    std::printf("| case | run as | file MiB | stored MiB | output MiB | cat ms | floor | floor ms "
                "| tool ms | x cat | x floor | target |%s output MB/s | peak RSS MiB | |\n",
                older ? " older ms | older x cat | older x floor |" : "");
    std::printf("|---|---|--:|--:|--:|--:|---|--:|--:|--:|--:|---|%s--:|--:|---|\n",
                older ? "--:|--:|--:|" : "");
    std::fflush(stdout);
    const std::string timing_out = dir + "/timing.out";
    bool all_right = true;
    // Each case's ratio to cat, for the targets set against another case.
    std::vector<std::pair<std::string, double>> ratios;
    for (const bench_case& c : cases) {
        const std::string out = dir + "/" + c.name + ".out";
        const std::string input = dir + "/" + c.input;
        struct stat st;
        const uint64_t file_bytes = stat(input.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
        const bool own_input = c.baseline_input != "-";
        if (!refresh(input) || (own_input && !refresh(dir + "/" + c.baseline_input))) {
            std::printf("| %s | cannot rewrite the input |\n", c.name.c_str());
            all_right = false;
            continue;
        }
        // The commands taking turns: cat, the floor, then each build.
        std::vector<command> commands = {{{"cat"}, c.mode, ""}};
        bool right = true;
        std::vector<command> convs;
        for (const std::string& build : builds) {
            command conv = {{program_path(build, c.program)}, c.mode, input};
            if (c.options != "-") conv.argv.push_back(c.options);
            // Right first, fast second.
            right = right && converts_right(conv, c, out);
            convs.push_back(conv);
        }
        if (!right) {
            all_right = false;
            continue;
        }
        const bool cat_output = c.output_bytes > file_bytes;
        commands[0].input = cat_output ? out : input;
        // A floor of its own input must make the expected output too
        // (png_floor, libpng alone, the same pixels in bytes of its own
        // where rastconv deflates in pieces, so it need only succeed);
        // copy_floor copies cat's file.
        command floor = {{program_path(builds[0], c.baseline)}, c.mode,
                         own_input ? dir + "/" + c.baseline_input : commands[0].input};
        const std::string floor_name =
            c.baseline.compare(0, 6, "bench_") == 0 ? c.baseline.substr(6) : c.baseline;
        const bool exact_floor = own_input && floor_name != "png_floor";
        // A floor that copies cat's file may be copying the tool's output:
        // its own goes elsewhere, or it would read a file emptied for it.
        if (exact_floor ? !converts_right(floor, c, out) : run(floor, timing_out).status != 0) {
            if (!exact_floor)
                std::printf("| %s | %s failed |\n", c.name.c_str(), floor.argv[0].c_str());
            all_right = false;
            continue;
        }
        commands.push_back(floor);
        commands.insert(commands.end(), convs.begin(), convs.end());

        // Start-up dominates tiny inputs, so they get many more runs.
        const int n = c.output_bytes < (1 << 20) ? std::max(runs * 10, 51) : runs;
        std::vector<std::vector<double>> seconds(commands.size());
        long rss = 0;
        for (const command& cmd : commands) run(cmd, timing_out);
        for (int i = 0; i < n; ++i) {
            // Each run starts with the next command, so none always follows another.
            for (size_t k = 0; k < commands.size(); ++k) {
                const size_t which = (size_t(i) + k) % commands.size();
                const run_stats r = run(commands[which], timing_out);
                seconds[which].push_back(r.seconds);
                if (which == 2) rss = std::max(rss, r.max_rss_kib);
            }
        }
        const double cat_med = median(seconds[0]), floor_med = median(seconds[1]);
        const double conv_med = median(seconds[2]);
        const double ratio = conv_med / cat_med, floor_ratio = conv_med / floor_med;
        ratios.emplace_back(c.name, ratio);
        // The ratio the target bounds: to cat, to the floor, or to another
        // case's ratio to cat.
        double bounded = c.target_base == "floor" ? floor_ratio : ratio;
        char target[64] = "-";
        if (c.target > 0 && (c.target_base == "cat" || c.target_base == "floor")) {
            std::snprintf(target, sizeof target, "%.2f %s", c.target, c.target_base.c_str());
        } else if (c.target > 0) {
            const auto other = std::find_if(ratios.begin(), ratios.end(),
                                            [&](const auto& r) { return r.first == c.target_base; });
            if (other != ratios.end()) {
                bounded = ratio / other->second;
                std::snprintf(target, sizeof target, "%.2f of %s's (%.2f)", c.target,
                              c.target_base.c_str(), bounded);
            }
        }
        const double rss_mib = double(rss) / 1024.0;
        const bool fast = c.target == 0 || std::strcmp(target, "-") == 0 || bounded <= c.target;
        const bool small = rss_mib <= MEMORY_LIMIT_MIB;
        std::string verdict = fast ? "" : "slow";
        if (!small) verdict += verdict.empty() ? "memory" : ", memory";
        std::printf("| %s | %s | %.1f | %.1f | %.1f | %.2f | %s | %.2f | %.2f | %.2f | %.2f | %s ",
                    c.name.c_str(), c.mode.c_str(), mib(file_bytes), mib(c.stored_bytes),
                    mib(c.output_bytes), cat_med * 1e3, floor_name.c_str(), floor_med * 1e3,
                    conv_med * 1e3, ratio, floor_ratio, target);
        if (older) {
            const double older_med = median(seconds[3]);
            std::printf("| %.2f | %.2f | %.2f ", older_med * 1e3, older_med / cat_med,
                        older_med / floor_med);
        }
        std::printf("| %.0f | %.1f | %s |\n", double(c.output_bytes) / 1e6 / conv_med, rss_mib,
                    verdict.empty() ? "ok" : verdict.c_str());
        std::fflush(stdout);
        std::remove(out.c_str());
    }
    std::remove(timing_out.c_str());
    if (!time_rastinfo(builds[0], dir, cases, runs, older)) all_right = false;
    return all_right ? 0 : 1;
}
