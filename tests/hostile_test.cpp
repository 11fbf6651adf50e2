// Hostile rasterfiles through the built converter. Each must end with its
// message and status 1 (or, where the outcome is ours to choose, with the
// result shown), within a second of CPU time, in an address space no larger
// than the stored rows its header describes plus a fixed allowance.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>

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

const std::string NO_HEADER = message("unable to read in rasterfile header");
const std::string NO_MAP = message("unable to skip colormap data");
const std::string NO_IMAGE = message("unable to read in the image from the rasterfile");

bytes cut(const bytes& file, size_t keep) { return bytes(file.begin(), file.begin() + keep); }

bytes repeat(size_t count, uint8_t value) { return bytes(count, value); }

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
};

// A depth-8 image of width 65544 whose byte-encoded data puts an escape across
// the boundary of the decoder's 64 KiB read chunk: 65535 literal bytes, then
// a run of nine 0x42 that starts on the chunk's last byte.
hostile_case chunk_boundary_case()
{
    const bytes literals = repeat(65535, 0x01);
    const bytes file = make_raster({.width = 65544, .depth = 8, .type = 2,
                                    .data = literals + bytes{0x80, 0x08, 0x42}});
    const std::string pixels = std::string(65535, '\x01') + std::string(9, '\x42');
    return {"escape across the decoder's read chunk", file, message("writing PGM file"), 65544,
            0, "P5\n65544 1\n255\n" + pixels};
}

std::vector<hostile_case> hostile_cases()
{
    const bytes one_pixel = make_raster({.data = {7, 0}});
    const bytes map6 = make_raster({.width = 2, .maptype = 1, .map = {1, 2, 3, 4, 5, 6},
                                    .data = {0, 1}});
    const bytes plain3x2 = make_raster({.width = 3, .height = 2, .data = repeat(8, 9)});
    return {
        // Sizes at and past the signed 32-bit limits.
        {"width INT32_MIN", make_raster({.width = INT32_MIN}), message("invalid cols: -2147483648"), 0},
        {"width -1", make_raster({.width = -1}), message("invalid cols: -1"), 0},
        {"height INT32_MIN", make_raster({.height = INT32_MIN}),
         message("invalid rows: -2147483648"), 0},
        {"depth INT32_MAX", make_raster({.depth = INT32_MAX}),
         message("invalid depth: 2147483647.  Can only handle depth 1, 8, 24, or 32."), 0},
        {"depth INT32_MIN", make_raster({.depth = INT32_MIN}),
         message("invalid depth: -2147483648.  Can only handle depth 1, 8, 24, or 32."), 0},
        {"depth 0", make_raster({.depth = 0}),
         message("invalid depth: 0.  Can only handle depth 1, 8, 24, or 32."), 0},
        {"depth-1 row of INT32_MAX pixels, no data", make_raster({.width = INT32_MAX, .depth = 1}),
         NO_IMAGE, 268435456},
        {"depth-8 row of INT32_MAX pixels",
         make_raster({.width = INT32_MAX, .depth = 8}),
         message("unable to read in the image from the rasterfile: "
                 "2147483647 x 1 pixels at depth 8 is too large"),
         0},
        {"depth-32 row one pixel past 2^31 bytes",
         make_raster({.width = 536870912, .depth = 32}),
         message("unable to read in the image from the rasterfile: "
                 "536870912 x 1 pixels at depth 32 is too large"),
         0},
        {"depth-32 row just under 2^31 bytes, no data",
         make_raster({.width = 536870911, .depth = 32}), NO_IMAGE, 2147483644},
        {"INT32_MAX x INT32_MAX", make_raster({.width = INT32_MAX, .height = INT32_MAX, .depth = 1}),
         message("unable to read in the image from the rasterfile: "
                 "2147483647 x 2147483647 pixels at depth 1 is too large"),
         0},
        {"INT32_MAX rows of 2 bytes, no data",
         make_raster({.width = 1, .height = INT32_MAX, .depth = 8}), NO_IMAGE, 4294967294},
        // The pixel row is twelve bytes a pixel: byte-encoded data that
        // leaves the whole row zero still needs it, and under the limit it
        // cannot be had.
        {"byte-encoded depth-1 row of INT32_MAX pixels",
         make_raster({.width = INT32_MAX, .depth = 1, .type = 2}),
         message("out of memory allocating a row of 2147483647 items"), 268435456, 1,
         "P4\n2147483647 1\n"},

        // Negative lengths.
        // Colormap tables grow as their bytes arrive, so a claim alone
        // obtains nothing; this file once asked for three 420 MB tables.
        {"equal-RGB map claims 1.2 GB, none there",
         make_raster({.width = 9, .height = 3, .depth = 1, .maptype = 1,
                      .maplength = 0x4b7095ba}),
         NO_MAP, 0},
        {"raw map claims INT32_MAX bytes, 3 there",
         make_raster({.maptype = 2, .maplength = INT32_MAX, .map = {1, 2, 3}}), NO_MAP, 0},
        {"equal-RGB maplength -3", make_raster({.maptype = 1, .maplength = -3, .data = {7, 0}}),
         NO_MAP, 2},
        {"equal-RGB maplength INT32_MIN",
         with_word(make_raster({.maptype = 1, .data = {7, 0}}), MAPLENGTH_WORD, INT32_MIN),
         NO_MAP, 2},
        {"raw maplength -2", make_raster({.maptype = 2, .maplength = -2, .data = {7, 0}}), NO_MAP,
         2},
        {"no map, maplength -5: nothing skipped",
         make_raster({.maptype = 0, .maplength = -5, .data = {7, 0}}), message("writing PGM file"),
         2, 0, "P5\n1 1\n255\n\x07"},
        {"byte-encoded length -2", make_raster({.length = -2, .type = 2, .data = {7, 0}}),
         NO_IMAGE, 2},
        {"byte-encoded length INT32_MIN",
         with_word(make_raster({.type = 2, .data = {7, 0}}), LENGTH_WORD, INT32_MIN), NO_IMAGE,
         2},
        {"byte-encoded length INT32_MAX, 2 bytes there",
         make_raster({.length = INT32_MAX, .type = 2, .data = {7, 0}}), NO_IMAGE, 2},
        {"standard type ignores a negative length",
         make_raster({.length = -2, .data = {7, 0}}), message("writing PGM file"), 2, 0,
         "P5\n1 1\n255\n\x07"},

        // Byte-encoded data that does not fit the image.
        {"run past the image is dropped",
         make_raster({.width = 2, .type = 2, .data = {0x80, 0xff, 0x07, 0x41}}),
         message("writing PGM file"), 2, 0, "P5\n2 1\n255\n\x07\x07"},
        {"short data: the rest is zero",
         make_raster({.width = 3, .height = 2, .type = 2, .data = {1, 2}}),
         message("writing PGM file"), 8, 0, std::string("P5\n3 2\n255\n\x01\x02\0\0\0\0", 17)},
        {"data ends on an escape",
         make_raster({.width = 3, .type = 2, .data = {0x41, 0x80}}), message("writing PGM file"),
         4, 0, std::string("P5\n3 1\n255\nA\0\0", 14)},
        {"data ends inside a run",
         make_raster({.width = 3, .type = 2, .data = {0x41, 0x80, 0x05}}),
         message("writing PGM file"), 4, 0, std::string("P5\n3 1\n255\nA\0\0", 14)},
        {"length shorter than the data: the rest is not image",
         make_raster({.width = 2, .length = 1, .type = 2, .data = {0x41, 0x42}}),
         message("writing PGM file"), 2, 0, std::string("P5\n2 1\n255\nA\0", 13)},
        chunk_boundary_case(),

        // Colormaps shorter than the indexes used: missing entries are 0.
        {"equal-RGB map of 2 entries, index 5",
         make_raster({.width = 3, .maptype = 1, .map = {10, 20, 30, 40, 50, 60},
                      .data = {0, 1, 5, 0}}),
         message("writing PPM file"), 4, 0,
         std::string("P6\n3 1\n255\n\x0a\x1e\x32\x14\x28\x3c\0\0\0", 20)},
        {"raw map of 2 entries, index 200",
         make_raster({.width = 3, .maptype = 2, .map = {9, 8}, .data = {0, 1, 200, 0}}),
         message("writing PGM file"), 4, 0, std::string("P5\n3 1\n255\n\x09\x08\0", 14)},
        {"raw map of 1 entry at depth 24",
         make_raster({.width = 2, .depth = 24, .maptype = 2, .map = {5},
                      .data = {0, 0, 0, 0x10, 0x20, 0x30, 0, 0}}),
         message("writing PPM file"), 8, 0, std::string("P6\n2 1\n255\n\x05\x05\x05\0\0\0", 17)},
        {"equal-RGB maplength 2: empty tables",
         make_raster({.maptype = 1, .map = {1, 2}, .data = {7, 0}}), message("writing PGM file"),
         2, 0, std::string("P5\n1 1\n255\n\0", 12)},

        // Unknown codes.
        {"type INT32_MIN", make_raster({.type = INT32_MIN, .data = {7, 0}}),
         message("unknown rasterfile type"), 2},
        {"map type -1", make_raster({.maptype = -1, .map = {1, 2, 3}, .data = {7, 0}}),
         message("unknown colormap type"), 0},

        // A file that ends inside each section.
        {"empty file", {}, NO_HEADER, 0},
        {"ends inside the magic number", cut(one_pixel, 2), NO_HEADER, 0},
        {"ends inside the header", cut(one_pixel, 17), NO_HEADER, 0},
        {"ends before the colormap", cut(map6, 32), NO_MAP, 0},
        {"ends inside the colormap", cut(map6, 36), NO_MAP, 0},
        {"ends inside a skipped colormap",
         make_raster({.maptype = 0, .maplength = 5, .map = {1, 2}}), NO_MAP, 0},
        {"ends inside the image", cut(plain3x2, 37), NO_IMAGE, 8},
        {"ends inside byte-encoded data",
         cut(make_raster({.width = 4, .type = 2, .data = {1, 2, 3, 4}}), 34), NO_IMAGE, 4},
    };
}

TEST(Hostile, EveryFileEndsWithItsMessageInBoundedTimeAndMemory)
{
    for (const hostile_case& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        run_options limits;
        limits.memory_bytes = c.image_bytes + ALLOWANCE_BYTES;
        limits.cpu_seconds = CPU_SECONDS;
        const run_result r = run_program({RASTCONV_PATH}, c.file, limits);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

// Output that cannot be written, and input that cannot be read.
TEST(Hostile, OutputFaultsEndWithAMessageAndFailure)
{
    const bytes small = make_raster({.width = 3, .depth = 24, .data = repeat(10, 0x55)});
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

    // With SIGPIPE at its default the signal ends the program; what matters
    // is that it never reports success.
    const run_result r = run_program({RASTCONV_PATH}, small, {.stdout_closed_pipe = true});
    EXPECT_TRUE(r.status == 128 + SIGPIPE || r.status == 1) << r.status;
}

TEST(Hostile, UnusableInputArgumentsAreNamed)
{
    const std::string file = write_temp_file("dir-probe.ras", {});
    const std::string dir = file.substr(0, file.rfind('/'));
    const run_result d = run_program({RASTCONV_PATH, dir});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, message("cannot open '" + dir + "': Is a directory"));

    const run_result missing = run_program({RASTCONV_PATH, dir + "/missing.ras"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              message("cannot open '" + dir + "/missing.ras': No such file or directory"));
}

TEST(Hostile, UnreadableFileIsNamed)
{
    // Root reads a file whatever its mode says.
    if (geteuid() == 0) GTEST_SKIP() << "running as root: file modes do not stop reading";
    const std::string file = write_temp_file("unreadable.ras", make_raster({.data = {7, 0}}));
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    const run_result u = run_program({RASTCONV_PATH, file});
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.err, message("cannot open '" + file + "': Permission denied"));
}

}  // namespace
