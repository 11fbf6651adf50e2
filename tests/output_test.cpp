// SPDX-License-Identifier: MIT
// -o FILE in both programs, and the support layer's output underneath: the
// whole file or none, never a temporary file left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "support/output.h"

namespace fs = std::filesystem;

namespace {

// The names in a directory, sorted: a temporary file left behind shows here.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    chmod(path.c_str(), mode);
}

mode_t mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Replaces "FILE" in the arguments by the output's path.
std::vector<std::string> command(const char* program, std::vector<std::string> args,
                                 const std::string& file)
{
    for (std::string& a : args) {
        for (size_t at; (at = a.find("FILE")) != std::string::npos;) a.replace(at, 4, file);
    }
    args.insert(args.begin(), program);
    return args;
}

const bytes OLD = from_string("the old file\n");

// 9 x 5 at depth 24, each pixel different: a conversion that moves bytes.
bytes colour_raster()
{
    raster_fixture f{.width = 9, .height = 5, .depth = 24};
    for (int i = 0; i < 5 * 28; ++i) f.data.push_back(uint8_t(i * 37 + 11));
    return make_raster(f);
}

// 17 x 6 grey samples in runs, so that -t encoded has runs to encode.
bytes grey_pnm()
{
    bytes out = from_string("P5\n17 6\n255\n");
    for (int i = 0; i < 17 * 6; ++i) out.push_back(uint8_t(i / 7 * 40));
    return out;
}

// Grey images large enough to pass a 512-byte file size limit many times.
bytes large_raster()
{
    raster_fixture f{.width = 64, .height = 64, .depth = 8};
    for (int i = 0; i < 64 * 64; ++i) f.data.push_back(uint8_t(i));
    return make_raster(f);
}

bytes large_pnm()
{
    bytes out = from_string("P5\n64 64\n255\n");
    for (int i = 0; i < 64 * 64; ++i) out.push_back(uint8_t(i * 7));
    return out;
}

}  // namespace

TEST(Output, WritesTheWholeFileWithTheModeOfARedirect)
{
    const struct {
        const char* name;
        const char* program;
        std::vector<std::string> args;       // "FILE" is the output
        std::vector<std::string> reference;  // the same conversion into '> file'
        bytes input;
        mode_t umask;
        mode_t existing;  // the mode of a file already there, or 0 for none
        bool link;        // FILE is a symbolic link to a file already there
        mode_t mode;      // the mode FILE must have
        bool in_place;    // FILE holds the input beforehand
    } cases[] = {
        {"rastconv, umask 022", RASTCONV_PATH, {"-o", "FILE"}, {}, colour_raster(), 022, 0,
         false, 0644},
        {"rastconv, umask 077", RASTCONV_PATH, {"-q", "--output=FILE"}, {}, colour_raster(), 077,
         0, false, 0600},
        {"rastconv, plain", RASTCONV_PATH, {"-p", "--out", "FILE"}, {"-p"}, colour_raster(), 022,
         0, false, 0644},
        {"rastconv --sync", RASTCONV_PATH, {"--sync", "-oFILE"}, {}, colour_raster(), 022, 0,
         false, 0644},
        {"an existing file keeps its mode", RASTCONV_PATH, {"-o", "FILE"}, {}, colour_raster(),
         022, 0640, false, 0640},
        {"a link is replaced by the file", RASTCONV_PATH, {"-o", "FILE"}, {}, colour_raster(), 022,
         0600, true, 0644},
        {"the input file itself", RASTCONV_PATH, {"-o", "FILE", "FILE"}, {}, colour_raster(), 022,
         0, false, 0644, true},
        {"rastwrite, umask 022", RASTWRITE_PATH, {"-o", "FILE"}, {}, grey_pnm(), 022, 0, false,
         0644},
        {"rastwrite, umask 077, --sync", RASTWRITE_PATH, {"--sync", "-o", "FILE"}, {}, grey_pnm(),
         077, 0, false, 0600},
        // The length word is written back into the temporary file, as into '> file'.
        {"rastwrite -t encoded", RASTWRITE_PATH, {"-t", "encoded", "-o", "FILE"},
         {"-t", "encoded"}, grey_pnm(), 022, 0644, false, 0644},
        {"rastwrite -c -t encoded", RASTWRITE_PATH, {"-ct", "encoded", "-o", "FILE"},
         {"-ct", "encoded"}, grey_pnm(), 022, 0, false, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        const std::string file = dir / "out";
        std::vector<std::string> before = {"out"};
        if (c.existing) write_file(c.link ? dir / "old" : file, OLD, c.existing);
        if (c.link) {
            ASSERT_EQ(symlink("old", file.c_str()), 0);
            before = {"old", "out"};
        }
        if (c.in_place) write_file(file, c.input);
        const std::string reference_path = dir.path + ".reference";
        run_options to_file;
        to_file.stdout_path = reference_path.c_str();
        const run_result reference =
            run_program(command(c.program, c.reference, ""), c.input, to_file);
        ASSERT_EQ(reference.status, 0) << reference.err;

        const mode_t mask = umask(c.umask);
        const run_result r = run_program(command(c.program, c.args, file), c.input);
        umask(mask);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(file), read_file(reference_path));
        EXPECT_EQ(mode_of(file), S_IFREG | c.mode);
        EXPECT_EQ(names_in(dir.path), before);
        if (c.link) {
            EXPECT_EQ(read_file(dir / "old"), OLD);
        }
        std::remove(reference_path.c_str());
    }
}

TEST(Output, DashIsStandardOutput)
{
    const struct {
        const char* program;
        bytes input;
    } programs[] = {{RASTCONV_PATH, colour_raster()}, {RASTWRITE_PATH, grey_pnm()}};
    for (const auto& p : programs) {
        SCOPED_TRACE(p.program);
        const run_result plain = run_program({p.program}, p.input);
        const run_result dash = run_program({p.program, "-o", "-"}, p.input);
        EXPECT_EQ(dash.status, 0);
        EXPECT_EQ(dash.err, plain.err);
        EXPECT_EQ(dash.out, plain.out);
        EXPECT_FALSE(dash.out.empty());
    }
}

// Whatever stops the conversion, FILE is as it was (or still absent), and
// no temporary file is left beside it.
TEST(Output, AFailureLeavesTheFileAsItWas)
{
    raster_fixture cut{.width = 9, .height = 5, .depth = 24, .length = 5 * 28};
    cut.data.assign(5 * 28 - 1, 7);
    const struct {
        const char* name;
        const char* program;
        std::vector<std::string> args;  // "FILE" is the output
        bytes input;
        bool existing;                  // FILE holds OLD before the run
        std::string err;                // "FILE" is the output, "DIR" the scratch directory
    } cases[] = {
        {"a refused rasterfile", RASTCONV_PATH, {"-o", "FILE"}, from_string("P6 not a raster"),
         true, "rastconv: unable to read in rasterfile header\n"},
        {"a refused rasterfile, no file before", RASTCONV_PATH, {"-o", "FILE"},
         from_string("P6 not a raster"), false,
         "rastconv: unable to read in rasterfile header\n"},
        {"image data cut short", RASTCONV_PATH, {"-q", "-o", "FILE"}, make_raster(cut), true,
         "rastconv: unable to read in the image from the rasterfile\n"},
        {"an input that cannot be opened", RASTCONV_PATH, {"-o", "FILE", "DIR/none.ras"}, {}, true,
         "rastconv: cannot open 'DIR/none.ras': No such file or directory\n"},
        {"a refused PNM image", RASTWRITE_PATH, {"-o", "FILE"}, from_string("P5\n2 2\n0\n"), true,
         "rastwrite: unable to read the PNM image: maxval 0 is out of range (1 to 65535)\n"},
        {"too many colours for a colormap", RASTWRITE_PATH, {"-c", "-o", "FILE"},
         from_string("P6\n300 1\n255\n") + [] {
             bytes b;
             for (int i = 0; i < 300; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(i >> 8), 0});
             return b;
         }(),
         true, "rastwrite: the image has more than 256 colours, too many for a colormap\n"},
        {"a directory", RASTCONV_PATH, {"-o", "DIR"}, colour_raster(), true,
         "rastconv: cannot replace 'DIR': Is a directory\n"},
        {"a directory that does not exist", RASTWRITE_PATH, {"-o", "DIR/none/out"}, grey_pnm(),
         true, "rastwrite: cannot create a temporary file in 'DIR/none': "
               "No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        const std::string file = dir / "out";
        if (c.existing) write_file(file, OLD);
        const auto with_paths = [&](std::string s) {
            for (size_t at; (at = s.find("FILE")) != std::string::npos;) s.replace(at, 4, file);
            for (size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir.path);
            return s;
        };
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(with_paths(a));
        const run_result r = run_program(command(c.program, args, file), c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, with_paths(c.err));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(names_in(dir.path), c.existing ? std::vector<std::string>{"out"}
                                                 : std::vector<std::string>{});
        if (c.existing) {
            EXPECT_EQ(read_file(file), OLD);
        }
    }
}

// Permissions as a redirect meets them. Root may write anything, so as
// root the programs run as nobody.
TEST(Output, PermissionsRefuseAsARedirectWould)
{
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv";
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    const struct {
        const char* name;
        mode_t dir_mode;
        mode_t file_mode;
        std::string err;  // "FILE" is the output, "DIR" its directory
    } cases[] = {
        {"a directory that may not be written", 0555, 0666,
         "rastconv: cannot create a temporary file in 'DIR': Permission denied\n"},
        {"a file that may not be written", 0777, 0444,
         "rastconv: cannot replace 'FILE': Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        const std::string file = dir / "out";
        write_file(file, OLD, c.file_mode);
        ASSERT_EQ(chmod(dir.path.c_str(), c.dir_mode), 0);
        std::vector<std::string> args = as_user;
        for (const std::string& a : command(RASTCONV_PATH, {"-q", "-o", "FILE"}, file))
            args.push_back(a);
        const run_result r = run_program(args, colour_raster());
        chmod(dir.path.c_str(), 0700);
        std::string err = c.err;
        for (size_t at; (at = err.find("FILE")) != std::string::npos;) err.replace(at, 4, file);
        for (size_t at; (at = err.find("DIR")) != std::string::npos;) err.replace(at, 3, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out"});
        EXPECT_EQ(read_file(file), OLD);
    }
}

// A file size limit fails a write part of the way through the image: with
// SIGXFSZ ignored the write returns an error, otherwise the signal ends the
// program. Neither leaves a part behind.
TEST(Output, AWriteThatFailsHalfWayLeavesNothing)
{
    const struct {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        bytes input;
        bool ignore_xfsz;
        int status;
        std::string err;  // "FILE" is the output
    } cases[] = {
        {"rastconv", RASTCONV_PATH, {"-q", "-o", "FILE"}, large_raster(), true, 1,
         "rastconv: error writing 'FILE': File too large\n"},
        {"rastconv, plain", RASTCONV_PATH, {"-qp", "-o", "FILE"}, large_raster(), true, 1,
         "rastconv: error writing 'FILE': File too large\n"},
        {"rastwrite -t encoded", RASTWRITE_PATH, {"-q", "-t", "encoded", "-o", "FILE"},
         large_pnm(), true, 1, "rastwrite: unable to write the rasterfile: File too large\n"},
        {"rastconv, ended by SIGXFSZ", RASTCONV_PATH, {"-q", "-o", "FILE"}, large_raster(), false,
         128 + SIGXFSZ, ""},
        {"rastwrite, ended by SIGXFSZ", RASTWRITE_PATH, {"-q", "-o", "FILE"}, large_pnm(), false,
         128 + SIGXFSZ, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        const std::string file = dir / "out";
        write_file(file, OLD);
        // 512 bytes at most per file; the shell leaves a trapped-empty signal ignored.
        std::vector<std::string> args = {
            "/bin/sh", "-c",
            std::string("ulimit -f 1; ") + (c.ignore_xfsz ? "trap '' XFSZ; " : "") +
                "exec \"$@\"",
            "sh"};
        for (const std::string& a : command(c.program, c.args, file)) args.push_back(a);
        const run_result r = run_program(args, c.input);
        EXPECT_EQ(r.status, c.status);
        std::string err = c.err;
        for (size_t at; (at = err.find("FILE")) != std::string::npos;) err.replace(at, 4, file);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out"});
        EXPECT_EQ(read_file(file), OLD);
    }
}

// -o on a device writes into it, as '>' does: replacing /dev/null with a
// regular file is what a process allowed to would do otherwise.
TEST(Output, DevicesAreWrittenNotReplaced)
{
    const run_result null = run_program({RASTCONV_PATH, "-q", "-o", "/dev/null"}, colour_raster());
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

    const run_result full = run_program({RASTWRITE_PATH, "-q", "-o", "/dev/full"}, grey_pnm());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "rastwrite: error writing '/dev/full': No space left on device\n");
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/full")));
}

// A name that stands for an open descriptor (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is that descriptor: written on from where it stands, as
// '-' writes standard output, never a link of the system's renamed over.
// Standard output and error are files here, as a shell's '>' makes them.
TEST(Output, ADescriptorsNameIsWrittenThrough)
{
    const scratch_dir dir;
    const std::string extra = dir / "extra";
    const struct {
        const char* name;
        const char* program;
        std::vector<std::string> args;  // "FILE" is the output; the reference drops -o FILE
        const char* target;             // "N" stands for the extra descriptor
        bytes input;
        int where;                      // 1, 2: the run's standard output or error; 3: extra
        bool append;                    // the extra descriptor appends to OLD
    } cases[] = {
        {"rastconv /dev/stdout", RASTCONV_PATH, {"-o", "FILE"}, "/dev/stdout", colour_raster(), 1},
        {"rastconv -f tiff", RASTCONV_PATH, {"-f", "tiff", "-o", "FILE"}, "/dev/stdout",
         colour_raster(), 1},
        {"rastconv -f png", RASTCONV_PATH, {"-f", "png", "-o", "FILE"}, "/proc/self/fd/1",
         colour_raster(), 1},
        {"rastconv /dev/stderr", RASTCONV_PATH, {"-q", "-o", "FILE"}, "/dev/stderr",
         colour_raster(), 2},
        {"rastconv /dev/fd/N", RASTCONV_PATH, {"-o", "FILE"}, "/dev/fd/N", colour_raster(), 3},
        {"rastconv, appending", RASTCONV_PATH, {"-o", "FILE"}, "/dev/fd/N", colour_raster(), 3,
         true},
        {"rastwrite /dev/stdout", RASTWRITE_PATH, {"-o", "FILE"}, "/dev/stdout", grey_pnm(), 1},
        {"rastwrite -t encoded", RASTWRITE_PATH, {"-t", "encoded", "-o", "FILE"}, "/dev/fd/N",
         grey_pnm(), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reference_args;
        for (const std::string& a : c.args)
            if (a != "-o" && a != "FILE") reference_args.push_back(a);
        const run_result reference = run_program(command(c.program, reference_args, ""), c.input);
        ASSERT_EQ(reference.status, 0) << reference.err;

        // Left open across the fork, so that the program has it too.
        write_file(extra, c.append ? OLD : bytes{});
        const int fd = open(extra.c_str(), O_WRONLY | (c.append ? O_APPEND : 0));
        ASSERT_GE(fd, 3);
        std::string target = c.target;
        if (const size_t n = target.find('N'); n != std::string::npos)
            target.replace(n, 1, std::to_string(fd));
        const run_result r = run_program(command(c.program, c.args, target), c.input);
        close(fd);
        EXPECT_EQ(r.status, 0) << r.err;
        bytes expected = c.append ? OLD : bytes{};
        expected.insert(expected.end(), reference.out.begin(), reference.out.end());
        const std::string got = c.where == 1 ? r.out : c.where == 2 ? r.err : "";
        if (c.where == 3)
            EXPECT_EQ(read_file(extra), expected);
        else
            EXPECT_EQ(bytes(got.begin(), got.end()), expected);
        EXPECT_TRUE(S_ISLNK(mode_of("/dev/stdout")));
        EXPECT_TRUE(S_ISLNK(mode_of("/dev/fd")));
    }

    // A descriptor not open, or open only for reading, is refused; nothing
    // is made in its place.
    const run_result closed = run_program({RASTCONV_PATH, "-o", "/dev/fd/987"}, colour_raster());
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "rastconv: cannot replace '/dev/fd/987': Bad file descriptor\n");
    const run_result reading = run_program({RASTCONV_PATH, "-o", "/dev/stdin"}, colour_raster());
    EXPECT_EQ(reading.status, 1);
    EXPECT_EQ(reading.err, "rastconv: cannot replace '/dev/stdin': Bad file descriptor\n");
}

namespace {

// Starts a program whose standard input is a pipe held here, so that it
// waits for input with its output open; standard output and error go to
// /dev/null. Returns the pid, and the pipe's write end in *feed.
pid_t start_waiting(const std::vector<std::string>& argv, bool ignore_sighup, int* feed)
{
    int in[2];
    if (pipe(in) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        close(in[0]);
        close(in[1]);
        signal(SIGHUP, ignore_sighup ? SIG_IGN : SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    *feed = in[1];
    return pid;
}

void feed_bytes(int fd, const bytes& b)
{
    for (size_t done = 0; done < b.size();) {
        const ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Waits until the directory holds `count` names, for at most five seconds.
bool wait_for_names(const std::string& dir, size_t count)
{
    for (int i = 0; i < 500; ++i) {
        if (names_in(dir).size() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// A signal while the output is open: the program has made its temporary
// file and waits for the rest of its input from a pipe.
TEST(Output, ASignalLeavesNoTemporaryFile)
{
    const bytes raster = colour_raster();
    const bytes pnm = grey_pnm();
    const struct {
        const char* name;
        const char* program;
        const bytes& input;
        int signal;
        bool ignored;  // SIGHUP ignored by the parent, as under nohup
    } cases[] = {
        {"rastconv, SIGTERM", RASTCONV_PATH, raster, SIGTERM, false},
        {"rastconv, SIGINT", RASTCONV_PATH, raster, SIGINT, false},
        {"rastconv, SIGHUP", RASTCONV_PATH, raster, SIGHUP, false},
        {"rastconv, SIGPIPE", RASTCONV_PATH, raster, SIGPIPE, false},
        {"rastwrite, SIGTERM", RASTWRITE_PATH, pnm, SIGTERM, false},
        {"rastwrite, SIGINT", RASTWRITE_PATH, pnm, SIGINT, false},
        {"rastconv, SIGHUP under nohup finishes", RASTCONV_PATH, raster, SIGHUP, true},
    };
    // A program that ended early must fail the case, not end the test by a
    // write into its pipe.
    const auto previous_sigpipe = signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        const std::string file = dir / "out";
        write_file(file, OLD);
        int feed = -1;
        const pid_t pid = start_waiting(command(c.program, {"-o", "FILE"}, file), c.ignored, &feed);
        ASSERT_GT(pid, 0);
        // Half the input: the header is read, the rest is awaited.
        feed_bytes(feed, bytes(c.input.begin(), c.input.begin() + c.input.size() / 2));
        const bool temporary_appeared = wait_for_names(dir.path, 2);
        kill(pid, c.signal);
        if (c.ignored) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            feed_bytes(feed, bytes(c.input.begin() + c.input.size() / 2, c.input.end()));
        }
        close(feed);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(temporary_appeared);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out"});
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_NE(read_file(file), OLD);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            EXPECT_EQ(read_file(file), OLD);
        }
    }
    signal(SIGPIPE, previous_sigpipe);
}

// The module as a library user drives it: one output at a time, and
// abandoning or committing leaves the directory as promised.
TEST(Output, OpenCommitAndAbandon)
{
    const scratch_dir dir;
    const std::string file = dir / "out";
    write_file(file, OLD);

    pm_output first;
    ASSERT_EQ(pm_output_open(&first, file.c_str()), PM_OUTPUT_OK);
    ASSERT_EQ(first.kind, PM_OUTPUT_TEMPORARY);
    EXPECT_EQ(names_in(dir.path).size(), 2u);
    pm_output second;
    EXPECT_EQ(pm_output_open(&second, (dir / "other").c_str()), PM_OUTPUT_ERR_CREATE);
    EXPECT_EQ(second.error, EBUSY);
    std::fputs("new", first.f);
    pm_output_abandon(&first);
    pm_output_abandon(&first);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out"});
    EXPECT_EQ(read_file(file), OLD);

    ASSERT_EQ(pm_output_open(&second, file.c_str()), PM_OUTPUT_OK);
    std::fputs("new", second.f);
    EXPECT_EQ(pm_output_commit(&second, true), PM_OUTPUT_OK);
    pm_output_abandon(&second);  // after a commit: nothing to do
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out"});
    EXPECT_EQ(read_file(file), from_string("new"));
}

// A watcher told each temporary name before its file is made knows every
// file the output may leave, whenever the process is ended.
TEST(Output, TheTemporaryNameIsAnnouncedBeforeTheFileIsMade)
{
    const scratch_dir dir;
    const std::string file = dir / "out";
    struct seen {
        std::vector<std::string> names;
        bool existed = false;
    } told;
    const auto announce = [](const char* temp, void* context) {
        auto* t = static_cast<seen*>(context);
        t->names.push_back(temp);
        struct stat st;
        t->existed = t->existed || lstat(temp, &st) == 0;
    };
    pm_output out;
    ASSERT_EQ(pm_output_open_announcing(&out, file.c_str(), announce, &told), PM_OUTPUT_OK);
    ASSERT_EQ(told.names.size(), 1u);
    EXPECT_FALSE(told.existed);
    EXPECT_EQ(told.names.back(), std::string(out.temp));
    std::fputs("new", out.f);
    EXPECT_EQ(pm_output_commit(&out, false), PM_OUTPUT_OK);
    EXPECT_EQ(read_file(file), from_string("new"));
}
