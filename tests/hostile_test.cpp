// SPDX-License-Identifier: MIT
// Hostile input through the built tools. Each rasterfile must end with its
// message and status 1 (or, where the outcome is ours to choose, with the
// result shown), within a second of CPU time, in an address space no larger
// than the stored rows its header describes plus a fixed allowance; PNM
// input to rastwrite likewise, within the allowance alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fixtures.h"

namespace {

// The converter's own needs beside the image: code, stdio and the output
// buffer, the decoding chunk, the first block of a colormap table.
constexpr uint64_t ALLOWANCE_BYTES = 32 << 20;

// A second of work. AddressSanitizer poisons the shadow of every block it
// hands out, an eighth of its size, so a large honest allocation costs it
// far more than the program's own work.
#ifdef RASTCONV_TEST_ASAN
constexpr int CPU_SECONDS = 5;
#else
constexpr int CPU_SECONDS = 1;
#endif

std::string message(const std::string& text) { return "rastconv: " + text + "\n"; }

const std::string NO_MAP = message("unable to skip colormap data");
const std::string NO_IMAGE = message("unable to read in the image from the rasterfile");

bytes repeat(uint8_t value, size_t count) { return bytes(count, value); }

// Header words by position, for with_word.
constexpr size_t LENGTH_WORD = 4;
constexpr size_t MAPLENGTH_WORD = 7;

// The file with one header word replaced: make_raster reads INT32_MIN in a
// size field as "the size of the content".
bytes with_word(bytes file, size_t word, int32_t value)
{
    bytes encoded;
    put_word(encoded, value);
    std::copy(encoded.begin(), encoded.end(), file.begin() + long(4 * word));
    return file;
}

struct hostile_case {
    const char* name;
    bytes file;
    std::string err;        // all of standard error
    uint64_t image_bytes;   // stored bytes the header describes, if it gets that far
    int status = 1;
    std::string out = {};   // all of standard output
    bool pipe = false;      // standard input is a pipe, not a file
};

// Short sections, byte-encoded data that overruns, falls short or ends inside
// an escape, and ordinary short colormaps have their rows in
// raster_read_test.cpp and rastconv_test.cpp; these are the extremes.
std::vector<hostile_case> hostile_cases()
{
    const bytes pixel = {7, 0};
    return {
        // Sizes at and past the signed 32-bit limits.
        {"width INT32_MIN", make_raster({.width = INT32_MIN}),
         message("invalid cols: -2147483648"), 0},
        {"height INT32_MIN", make_raster({.height = INT32_MIN}),
         message("invalid rows: -2147483648"), 0},
        {"depth INT32_MAX", make_raster({.depth = INT32_MAX}),
         message("invalid depth: 2147483647.  Can only handle depth 1, 8, 24, or 32."), 0},
        {"depth INT32_MIN", make_raster({.depth = INT32_MIN}),
         message("invalid depth: -2147483648.  Can only handle depth 1, 8, 24, or 32."), 0},
        {"depth 0", make_raster({.depth = 0}),
         message("invalid depth: 0.  Can only handle depth 1, 8, 24, or 32."), 0},
        {"depth-1 row of INT32_MAX pixels, no data", make_raster({.width = INT32_MAX, .depth = 1}),
         NO_IMAGE, 0},
        {"depth-8 row of INT32_MAX pixels", make_raster({.width = INT32_MAX, .depth = 8}),
         message("unable to read in the image from the rasterfile: "
                 "2147483647 x 1 pixels at depth 8 is too large"),
         0},
        {"depth-32 row one pixel past 2^31 bytes", make_raster({.width = 536870912, .depth = 32}),
         message("unable to read in the image from the rasterfile: "
                 "536870912 x 1 pixels at depth 32 is too large"),
         0},
        {"depth-32 row just under 2^31 bytes, no data",
         make_raster({.width = 536870911, .depth = 32}), NO_IMAGE, 0},
        {"INT32_MAX x INT32_MAX",
         make_raster({.width = INT32_MAX, .height = INT32_MAX, .depth = 1}),
         message("unable to read in the image from the rasterfile: "
                 "2147483647 x 2147483647 pixels at depth 1 is too large"),
         0},
        {"INT32_MAX rows of 2 bytes, no data",
         make_raster({.width = 1, .height = INT32_MAX, .depth = 8}), NO_IMAGE, 0},
        {"24 GiB claimed, no data",
         make_raster({.width = 160000, .height = 160000, .depth = 8}), NO_IMAGE, 0},
        {"24 GiB claimed, 2 bytes through a pipe",
         make_raster({.width = 160000, .height = 160000, .depth = 8, .data = pixel}), NO_IMAGE, 0,
         1, "", true},
        {"24 GiB byte-encoded, length INT32_MAX, 2 bytes through a pipe",
         make_raster({.width = 160000, .height = 160000, .depth = 8, .length = INT32_MAX,
                      .type = 2, .data = pixel}),
         NO_IMAGE, 0, 1, "", true},

        // Lengths at the limits. Colormap tables grow as their bytes arrive,
        // so a claim alone obtains nothing; the first file once asked for
        // three 420 MB tables.
        {"equal-RGB map claims 1.2 GB, none there",
         make_raster({.width = 9, .height = 3, .depth = 1, .maptype = 1,
                      .maplength = 0x4b7095ba}),
         NO_MAP, 0},
        {"raw map claims INT32_MAX bytes, 3 there",
         make_raster({.maptype = 2, .maplength = INT32_MAX, .map = {1, 2, 3}}), NO_MAP, 0},
        {"equal-RGB maplength INT32_MIN",
         with_word(make_raster({.maptype = 1, .data = pixel}), MAPLENGTH_WORD, INT32_MIN), NO_MAP,
         0},
        {"byte-encoded length INT32_MIN",
         with_word(make_raster({.type = 2, .data = pixel}), LENGTH_WORD, INT32_MIN), NO_IMAGE, 2},
        {"byte-encoded length INT32_MAX, 2 bytes there, short of the image",
         make_raster({.width = 3, .length = INT32_MAX, .type = 2, .data = pixel}), NO_IMAGE, 0},

        // Colormaps shorter than the indexes used: missing entries are 0.
        {"raw map of 1 entry at depth 24",
         make_raster({.width = 2, .depth = 24, .maptype = 2, .map = {5},
                      .data = {0, 0, 0, 0x10, 0x20, 0x30, 0, 0}}),
         message("writing PPM file"), 8, 0,
         std::string("P6\n2 1\n255\n\x05\x05\x05\0\0\0", 17)},
        {"equal-RGB maplength 2: empty tables",
         make_raster({.maptype = 1, .map = {1, 2}, .data = pixel}), message("writing PGM file"), 2,
         0, std::string("P5\n1 1\n255\n\0", 12)},

        // Negative codes.
        {"type INT32_MIN", make_raster({.type = INT32_MIN, .data = pixel}),
         message("unknown rasterfile type"), 2},
        {"map type -1", make_raster({.maptype = -1, .map = {1, 2, 3}, .data = pixel}),
         message("unknown colormap type"), 0},
    };
}

TEST(Hostile, EveryFileEndsWithItsMessageInBoundedTimeAndMemory)
{
    for (const hostile_case& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        run_options limits;
        limits.memory_bytes = c.image_bytes + ALLOWANCE_BYTES;
        limits.cpu_seconds = CPU_SECONDS;
        limits.stdin_pipe = c.pipe;
        const run_result r = run_program({RASTCONV_PATH}, c.file, limits);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

// Files of a few bytes, or a few MiB, that describe huge rows or a huge
// colormap are valid and convert whole, in the same few MiB whatever the
// size: rows are decoded, packed and printed a piece at a time, and of a
// colormap only what can be used is kept.
TEST(Hostile, HugeRowsAndColormapsConvertInBoundedMemory)
{
    bytes wide_grey = make_raster({.width = 4000000, .depth = 8});
    wide_grey.resize(wide_grey.size() + 4000000, 0x41);
    bytes huge_map = make_raster({.width = 2, .height = 2, .depth = 8, .maptype = 2,
                                  .maplength = 40 << 20, .data = {}});
    huge_map.resize(huge_map.size() + (40 << 20), 0x22);
    huge_map.insert(huge_map.end(), {0, 1, 2, 3});
    bytes map_3 = {};
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 256; ++i) map_3.push_back(uint8_t(i * (t + 1)));
    struct {
        const char* name;
        bytes file;
        bool plain;
        const char* writing;
    } const cases[] = {
        {"byte-encoded depth-1 row of INT32_MAX pixels, length 0",
         make_raster({.width = INT32_MAX, .depth = 1, .type = 2}), false, "PBM"},
        {"byte-encoded depth-8 row of 10^8 pixels from 3 bytes",
         make_raster({.width = 100000000, .depth = 8, .type = 2, .data = {0x80, 0xff, 0x07}}),
         false, "PGM"},
        {"plain: byte-encoded colour-mapped row of 2 * 10^6 pixels",
         make_raster({.width = 2000000, .depth = 8, .type = 2, .maptype = 1, .map = map_3,
                      .data = {0x80, 0xff, 0x07}}),
         true, "PPM"},
        {"plain: a stored row of 4 * 10^6 grey pixels", wide_grey, true, "PGM"},
        {"a raw colormap of 40 MiB before a 2 x 2 image", huge_map, false, "PGM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options limits;
        limits.memory_bytes = ALLOWANCE_BYTES;
        limits.cpu_seconds = 20;
        limits.stdout_path = "/dev/null";
        std::vector<std::string> argv = {RASTCONV_PATH};
        if (c.plain) argv.push_back("-p");
        argv.push_back(write_temp_file("huge.ras", c.file));
        const run_result r = run_program(argv, {}, limits);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, message(std::string("writing ") + c.writing + " file"));
    }
}

// Hostile PNM headers through rastwrite, from a file or a pipe: the
// reader's memory grows with the samples that really arrive, so a header
// that promises gigabytes ends as a short read (not out of memory) within
// the fixed allowance.
TEST(Hostile, RastwriteHeadersPromisingMoreThanTheyHold)
{
    const std::string SHORT = "rastwrite: unable to read the PNM image: premature end of image data\n";
    struct {
        const char* name;
        std::string file;
        std::string err;
    } const cases[] = {
        {"raw PGM of 1.6 G samples, 2 there", std::string("P5 40000 40000 255\n\x01\x02"), SHORT},
        {"raw PBM of 1.6 G pixels, 1 byte there", std::string("P4 40000 40000\n\x01"), SHORT},
        {"plain PBM of 1.6 G pixels, 2 there", "P1 40000 40000 0 1", SHORT},
        {"plain PPM of 400 M pixels, 1 there", "P3 20000 20000 255 1 2 3", SHORT},
        {"raw PBM row of INT32_MAX pixels", std::string("P4 2147483647 1\n\x01"), SHORT},
        {"raw PGM too large for a rasterfile", "P5 50000 50000 255\n",
         "rastwrite: a 50000 x 50000 image is too large for a depth-8 rasterfile\n"},
    };
    for (const auto& c : cases) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (pipe ? ", from a pipe" : ""));
            run_options limits;
            limits.memory_bytes = ALLOWANCE_BYTES;
            limits.cpu_seconds = CPU_SECONDS;
            limits.stdin_pipe = pipe;
            const run_result r = run_program({RASTWRITE_PATH}, from_string(c.file), limits);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
        }
    }
}

// Output that cannot be written, and input that cannot be read.
TEST(Hostile, OutputFaultsEndWithAMessageAndFailure)
{
    const bytes small = make_raster({.width = 3, .depth = 24, .data = repeat(0x55, 10)});
    // Byte-encoded data of length 0 stands for an all-zero image: 2 MB of
    // output, more than one buffer's worth, from a 32-byte file.
    const bytes large = make_raster({.width = 2000, .height = 1000, .depth = 8, .type = 2});
    struct {
        const char* name;
        const bytes& file;
        run_options options;
        const char* writing;
        const char* reason;
    } const cases[] = {
        {"full device, small image", small, {.stdout_path = "/dev/full"}, "PPM",
         "No space left on device"},
        {"full device, large image", large, {.stdout_path = "/dev/full"}, "PGM",
         "No space left on device"},
        {"closed pipe, SIGPIPE ignored", small,
         {.stdout_closed_pipe = true, .ignore_sigpipe = true}, "PPM", "Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_program({RASTCONV_PATH}, c.file, c.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message(std::string("writing ") + c.writing + " file") +
                             message(std::string("error writing standard output: ") + c.reason));
    }

    const run_result w = run_program({RASTWRITE_PATH, "-q"}, from_string("P5 1 1 255\n\x07"),
                                     {.stdout_closed_pipe = true, .ignore_sigpipe = true});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.err, "rastwrite: error writing standard output: Broken pipe\n");

    // With SIGPIPE at its default the signal ends the program; what matters
    // is that it never reports success.
    const run_result r = run_program({RASTCONV_PATH}, small, {.stdout_closed_pipe = true});
    EXPECT_TRUE(r.status == 128 + SIGPIPE || r.status == 1) << r.status;
}

TEST(Hostile, DirectoryArgumentIsNamed)
{
    const std::string file = write_temp_file("dir-probe.ras", {});
    const std::string dir = file.substr(0, file.rfind('/'));
    const run_result d = run_program({RASTCONV_PATH, dir});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, message("cannot open '" + dir + "': Is a directory"));
}

// The exit status and standard error of rastconv run on `file` as the user
// `nobody`, or status -1 when that cannot be arranged. Root reads a file
// whatever its mode says, so root's test drops to a user whom the mode
// stops; that user must also be able to run the program.
struct unprivileged_run {
    int status;
    std::string err;
    std::string why_not;  // when status is -1
};

unprivileged_run run_as_nobody(const std::string& file)
{
    const passwd* const nobody = getpwnam("nobody");
    if (!nobody) return {-1, "", "there is no user nobody"};
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return {-1, "", "no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        // 126: the privileges could not be dropped; 127: the program could not run.
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0 || setuid(0) == 0)
            _exit(126);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(126);
        close(err_pipe[0]);
        execl(RASTCONV_PATH, RASTCONV_PATH, file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err_pipe[1]);
    std::string err;
    char chunk[512];
    for (ssize_t n; (n = read(err_pipe[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        err.append(chunk, size_t(n));
    }
    close(err_pipe[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return {-1, "", "the program did not end normally"};
    if (WEXITSTATUS(status) == 126) return {-1, "", "privileges could not be dropped"};
    if (WEXITSTATUS(status) == 127) return {-1, "", "nobody cannot run " RASTCONV_PATH};
    return {WEXITSTATUS(status), err, ""};
}

TEST(Hostile, UnreadableFileIsNamed)
{
    // A directory everyone can search, holding a file nobody may read: the
    // refusal is the file's, not its directory's.
    std::string dir = (std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR")
                                                                          : "/tmp");
    dir += "/rastconv-unreadable-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/unreadable.ras";
    {
        const bytes raster = make_raster({.data = {7, 0}});
        FILE* const out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::fwrite(raster.data(), 1, raster.size(), out), raster.size());
        ASSERT_EQ(std::fclose(out), 0);
    }
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    int status = 0;
    std::string err;
    if (geteuid() == 0) {
        const unprivileged_run u = run_as_nobody(file);
        status = u.status;
        err = u.err;
        if (u.status == -1) {
            unlink(file.c_str());
            rmdir(dir.c_str());
            GTEST_SKIP() << "running as root, and " << u.why_not;
        }
    } else {
        const run_result u = run_program({RASTCONV_PATH, file});
        status = u.status;
        err = u.err;
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, message("cannot open '" + file + "': Permission denied"));
}

}  // namespace
