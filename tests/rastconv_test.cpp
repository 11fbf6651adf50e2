// SPDX-License-Identifier: MIT
// rastconv end to end: the built program on rasterfiles made in code.

#include <gtest/gtest.h>

#include <numeric>

#include "fixtures.h"
#include "same_pixels.h"

namespace {

// Turns a byte vector into a string byte for byte, so expected outputs holding bytes above 127 can
// be written as brace lists of ints and compared with run_result's text.
std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// An equal-RGB colormap of 256 entries per table, each table given as a
// function of the index.
template <typename R, typename G, typename B>
bytes map256(R red, G green, B blue)
{
    // Lays out 768 bytes: all 256 red entries, then all green, then all blue. Each value is cut to
    // 8 bits, so with swapped, entry 0x30 of the red table is 255 - 48 = 207.
    bytes m;
    for (int i = 0; i < 256; ++i) m.push_back(uint8_t(red(i)));
    for (int i = 0; i < 256; ++i) m.push_back(uint8_t(green(i)));
    for (int i = 0; i < 256; ++i) m.push_back(uint8_t(blue(i)));
    return m;
}

// The standard error of a run that converts without -q; expect_conversion treats any expected
// error text that contains "writing" as a successful conversion.
const std::string PBM = "rastconv: writing PBM file\n";
const std::string PGM = "rastconv: writing PGM file\n";
const std::string PPM = "rastconv: writing PPM file\n";

// One case: the rasterfile made from file must give exactly out on standard output and err on
// standard error.
struct conversion {
    const char* name;
    raster_fixture file;
    std::string out;  // expected standard output
    std::string err;  // expected standard error
};

// Also as PNG and TIFF: the same pixels, or the same refusal with nothing
// written.
void expect_conversion(const conversion& c)
{
    // The case name labels every failure below, including those from the PNG and TIFF runs.
    SCOPED_TRACE(c.name);
    const bytes file = make_raster(c.file);
    const run_result r = run_program({RASTCONV_PATH}, file);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    // Refusal is decided from the expected message alone: any err without "writing" counts as a
    // refusal, and a refusal must exit with status 1.
    const bool refused = c.err.find("writing") == std::string::npos;
    EXPECT_EQ(r.status, refused ? 1 : 0);
    // A converted image goes on to the pixel comparison with -q, so only pixels and not the PNM
    // message are matched there.
    if (!refused) return expect_same_pixels(c.out, {RASTCONV_PATH, "-q"}, file);
    // A refused file must be refused the same way whatever the output format: the identical
    // message, nothing on standard output, and status 1.
    for (const char* format : {"png", "tiff"}) {
        SCOPED_TRACE(format);
        const run_result image = run_program({RASTCONV_PATH, "-f", format}, file);
        EXPECT_EQ(image.err, c.err);
        EXPECT_EQ(image.out, "");
        EXPECT_EQ(image.status, 1);
    }
}

}  // namespace

TEST(Rastconv, ConvertsEachDepthAndColormap)
{
    // Red is inverted, green halved and blue kept. For the depth-24 case stored as 10 20 30 (blue,
    // green, red), red 0x30 becomes 255 - 0x30, green 0x20 becomes 0x10, and blue 0x10 stays 0x10.
    const bytes swapped = map256([](int i) { return 255 - i; }, [](int i) { return i / 2; },
                                 [](int i) { return i; });
    // Rows are stored padded to an even byte count and the pad never reaches the output. Width 17
    // at depth 1 stores 2 * ((17 + 15) / 16) = 4 bytes per row but writes 3, so ff 00 80 7f
    // becomes ff 00 80. Width 3 at depth 8 stores 4 bytes per row, dropping each 0xee.
    const conversion cases[] = {
        {"depth 1 without colormap is PBM, 0 bits white",
         {.width = 3, .depth = 1, .data = {0xa0, 0x00}},
         "P4\n3 1\n\xa0", PBM},
        {"depth 1 rows walk bytes and skip padding",
         {.width = 17, .height = 2, .depth = 1, .data = {0xff, 0x00, 0x80, 0x7f, 0x0f, 0xf0, 0x00, 0xff}},
         str({'P', '4', '\n', '1', '7', ' ', '2', '\n', 0xff, 0x00, 0x80, 0x0f, 0xf0, 0x00}), PBM},
        {"depth 1 with a grey map is PGM",
         {.width = 3, .depth = 1, .maptype = 1, .map = {0, 255, 0, 255, 0, 255}, .data = {0xa0, 0}},
         str({'P', '5', '\n', '3', ' ', '1', '\n', '2', '5', '5', '\n', 255, 0, 255}), PGM},
        {"depth 1 with a colour map is PPM",
         {.width = 2, .depth = 1, .maptype = 1, .map = {255, 0, 0, 0, 0, 255}, .data = {0x40, 0}},
         str({'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 255, 0, 0, 0, 0, 255}), PPM},
        {"depth 8 without colormap is PGM of the stored bytes",
         {.width = 3, .height = 2, .data = {0, 0x7f, 0xff, 0xee, 1, 2, 3, 0xee}},
         str({'P', '5', '\n', '3', ' ', '2', '\n', '2', '5', '5', '\n', 0, 0x7f, 0xff, 1, 2, 3}), PGM},
        {"depth 8 with a raw map looks up the single table",
         {.width = 2, .maptype = 2, .map = {10, 20, 30}, .data = {2, 0}},
         str({'P', '5', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 30, 10}), PGM},
        {"depth 8, raw map shorter than the index gives 0",
         {.width = 2, .maptype = 2, .map = {10, 20, 30}, .data = {3, 0xff}},
         str({'P', '5', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 0, 0}), PGM},
        {"depth 8 with equal tables is PGM",
         {.width = 2, .maptype = 1, .map = {5, 6, 5, 6, 5, 6}, .data = {1, 0}},
         str({'P', '5', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 6, 5}), PGM},
        {"depth 8 with differing tables is PPM",
         {.width = 2, .maptype = 1, .map = {5, 6, 5, 7, 5, 6}, .data = {1, 0}},
         str({'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 6, 7, 6, 5, 5, 5}), PPM},
        {"depth 8, equal-RGB map shorter than the index gives 0",
         {.width = 2, .maptype = 1, .map = {5, 6, 5, 7, 5, 6}, .data = {1, 2}},
         str({'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 6, 7, 6, 0, 0, 0}), PPM},
        {"depth 8 with map type 7 and no map is PGM",
         {.width = 2, .maptype = 7, .data = {9, 8}},
         str({'P', '5', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 9, 8}), PGM},
        {"depth 8 with map type 1 and no map is PGM",
         {.width = 2, .maptype = 1, .data = {9, 8}},
         str({'P', '5', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 9, 8}), PGM},
        {"depth 8 with map type 0 and a map section uses the bytes",
         {.width = 2, .maptype = 0, .map = {1, 2, 3, 4, 5, 6}, .data = {9, 8}},
         str({'P', '5', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 9, 8}), PGM},
        {"depth 24 standard is blue, green, red",
         {.depth = 24, .data = {0x10, 0x20, 0x30, 0}},
         "P6\n1 1\n255\n\x30\x20\x10", PPM},
        {"depth 24 RGB type is red, green, blue",
         {.depth = 24, .type = 3, .data = {0x10, 0x20, 0x30, 0}},
         "P6\n1 1\n255\n\x10\x20\x30", PPM},
        {"depth 32 skips the first byte",
         {.width = 2, .depth = 32, .data = {0x99, 0x10, 0x20, 0x30, 0x99, 1, 2, 3}},
         "P6\n2 1\n255\n\x30\x20\x10\x03\x02\x01", PPM},
        {"depth 32 RGB type",
         {.depth = 32, .type = 3, .data = {0x99, 0x10, 0x20, 0x30}},
         "P6\n1 1\n255\n\x10\x20\x30", PPM},
        {"byte-encoded depth 24 is blue, green, red",
         {.width = 2, .depth = 24, .type = 2, .data = {0x80, 0x02, 0x10, 0x30, 0x30, 0x30}},
         "P6\n2 1\n255\n\x10\x10\x10\x30\x30\x30", PPM},
        {"byte-encoded runs cross rows",
         {.width = 3, .height = 2, .type = 2, .data = {0x41, 0x80, 0x04, 0x42, 0x43}},
         "P5\n3 2\n255\nABBBBC", PGM},
        {"depth 24 maps each channel through its own table",
         {.depth = 24, .maptype = 1, .map = swapped, .data = {0x10, 0x20, 0x30, 0}},
         str({'P', '6', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 255 - 0x30, 0x10, 0x10}), PPM},
        {"depth 32 RGB type maps each channel through its own table",
         {.depth = 32, .type = 3, .maptype = 1, .map = swapped, .data = {0x99, 0x10, 0x20, 0x30}},
         str({'P', '6', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 255 - 0x10, 0x10, 0x30}), PPM},
        {"depth 24 with a raw map and no section uses the bytes",
         {.depth = 24, .maptype = 2, .data = {1, 2, 3, 0}},
         "P6\n1 1\n255\n\x03\x02\x01", PPM},
        {"depth 24 with a raw map looks up the single table",
         {.depth = 24, .maptype = 2, .map = {9, 8, 7, 6}, .data = {1, 2, 3, 0}},
         "P6\n1 1\n255\n\x06\x07\x08", PPM},
        {"depth 24 with map type 0 and 768 bytes uses the bytes",
         {.depth = 24, .maptype = 0, .map = swapped, .data = {1, 2, 3, 0}},
         "P6\n1 1\n255\n\x03\x02\x01", PPM},
    };
    // Each case is checked as PNM, and then either as PNG and TIFF pixels or as the same refusal
    // in those formats.
    for (const conversion& c : cases) expect_conversion(c);
}

TEST(Rastconv, ReportsEachError)
{
    // Several cases pin the order of the checks: width comes before height, the colormap is
    // skipped before the depth is judged, and the type is judged only after the header checks
    // pass. A case that breaks two rules shows which message comes first.
    const conversion cases[] = {
        {"width 0", {.width = 0}, "", "rastconv: invalid cols: 0\n"},
        {"negative height", {.width = 5, .height = -1}, "", "rastconv: invalid rows: -1\n"},
        {"width is checked before height", {.width = -3, .height = 0}, "", "rastconv: invalid cols: -3\n"},
        {"colormap section cut short", {.maptype = 1, .maplength = 6, .map = {1, 2, 3}}, "",
         "rastconv: unable to skip colormap data\n"},
        {"the colormap is read before the depth is examined",
         {.depth = 16, .maptype = 0, .maplength = 10, .map = {1, 2}}, "",
         "rastconv: unable to skip colormap data\n"},
        {"unknown map type", {.maptype = 3, .map = {1, 2, 3}}, "", "rastconv: unknown colormap type\n"},
        {"depth 1 with a raw map", {.depth = 1, .maptype = 2, .map = {0, 1, 2, 3, 4, 5}}, "",
         "rastconv: this depth-1 rasterfile has a non-standard colormap - type 2 length 6\n"},
        {"depth 1 with map type 5 and no map", {.depth = 1, .maptype = 5}, "",
         "rastconv: this depth-1 rasterfile has a non-standard colormap - type 5 length 0\n"},
        {"depth 1 with a 9-byte map", {.depth = 1, .maptype = 1, .map = bytes(9, 0)}, "",
         "rastconv: this depth-1 rasterfile has a non-standard colormap - type 1 length 9\n"},
        {"depth 1 with map type 0 and a section",
         {.depth = 1, .maptype = 0, .map = bytes(6, 0)}, "",
         "rastconv: this depth-1 rasterfile has a non-standard colormap - type 0 length 6\n"},
        {"depth 24 with a short equal-RGB map", {.depth = 24, .maptype = 1, .map = bytes(765, 0)}, "",
         "rastconv: this depth-24 rasterfile has a non-standard colormap - type 1 length 765\n"},
        {"depth 24 with map type 1 and no map", {.depth = 24, .maptype = 1}, "",
         "rastconv: this depth-24 rasterfile has a non-standard colormap - type 1 length 0\n"},
        {"depth 32 with map type 1 and no map", {.depth = 32, .maptype = 1}, "",
         "rastconv: this depth-32 rasterfile has a non-standard colormap - type 1 length 0\n"},
        {"depth 16", {.depth = 16, .data = {1, 2}}, "",
         "rastconv: invalid depth: 16.  Can only handle depth 1, 8, 24, or 32.\n"},
        {"a tiff image passes the header checks first", {.type = 4, .data = {1, 2}}, "",
         "rastconv: tiff rasterfile type is not supported\n"},
        {"unknown rasterfile type", {.type = 7, .data = {1, 2}}, "", "rastconv: unknown rasterfile type\n"},
        {"image data cut short", {.width = 4, .height = 2, .data = {1, 2, 3, 4, 5, 6, 7}}, "",
         "rastconv: unable to read in the image from the rasterfile\n"},
        {"byte-encoded data cut short", {.width = 4, .length = 9, .type = 2, .data = {1, 2}}, "",
         "rastconv: unable to read in the image from the rasterfile\n"},
        {"byte-encoded length negative", {.width = 4, .length = -1, .type = 2}, "",
         "rastconv: unable to read in the image from the rasterfile\n"},
        {"a row too long for the format", {.width = 0x7fffffff, .depth = 32}, "",
         "rastconv: unable to read in the image from the rasterfile: "
         "2147483647 x 1 pixels at depth 32 is too large\n"},
        {"wrong magic number", {.magic = 0x12345678}, "", "rastconv: unable to read in rasterfile header\n"},
    };
    for (const conversion& c : cases) expect_conversion(c);

    // With no input at all the header cannot be read, so this is the first error rastconv can
    // report.
    const run_result empty = run_program({RASTCONV_PATH}, {});
    EXPECT_EQ(empty.err, "rastconv: unable to read in rasterfile header\n");
    EXPECT_EQ(empty.status, 1);
}

TEST(Rastconv, ReadsANamedFileOrStandardInput)
{
    // A 2 x 1 image whose stored row 7 9 has no pad. The expected output is a PGM of those two
    // bytes.
    const bytes file = make_raster({.width = 2, .data = {7, 9}});
    const std::string path = write_temp_file("two.ras", file);
    const std::string expected = "P5\n2 1\n255\n\x07\x09";

    // Standard input holds something that is not a rasterfile, so success proves the named file
    // was read and standard input was ignored.
    const run_result named = run_program({RASTCONV_PATH, path}, from_string("not a rasterfile"));
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, expected);

    // With no path, the same rasterfile given on standard input must give the same bytes.
    const run_result piped = run_program({RASTCONV_PATH}, file);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, expected);
}

TEST(Rastconv, ArgumentErrors)
{
    // A valid file on disk, so the only fault in each case comes from the argument list.
    const std::string path = write_temp_file("one.ras", make_raster({}));
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {"two files", {path, path}, "usage: rastconv [rastfile]\n"},
        {"the first of two is opened first", {"/nonexistent/a.ras", path},
         "rastconv: cannot open '/nonexistent/a.ras': No such file or directory\n"},
        {"missing file", {"/nonexistent/a.ras"},
         "rastconv: cannot open '/nonexistent/a.ras': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {RASTCONV_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Standard input also carries a rasterfile (with one trailing byte), so none of these
        // failures can come from what is read there.
        const run_result r = run_program(argv, make_raster({}) + bytes{0});
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // Every argument error writes nothing to standard output and exits with 1.
        EXPECT_EQ(r.status, 1);
    }
}

// Image editors store the decoded size in a byte-encoded file's length, so
// the file ends before `length` bytes. Complete data is an image; data that
// stops short of the image is refused before anything is written.
TEST(Rastconv, ByteEncodedLengthHoldingTheDecodedSize)
{
    // 40 x 3 at depth 1: rows of 6 bytes, the last a pad. 13 encoded bytes
    // expand to the 18 stored bytes: five ff, seven 00 (pad and a blank
    // row), then f0 0f 80 01 aa and its pad.
    const bytes encoded = {0x80, 0x04, 0xff, 0x80, 0x06, 0x00, 0xf0,
                           0x0f, 0x80, 0x00, 0x01, 0xaa, 0x00};
    // At 40 x 3 and depth 1 each row stores 2 * ((40 + 15) / 16) = 6 bytes, so length 18 is the
    // decoded size. The 13 encoded bytes are the whole file data, fewer than length. The 0x80 0x00
    // pair gives a single literal 0x80.
    const bytes whole = make_raster({.width = 40, .height = 3, .depth = 1, .length = 18,
                                     .type = 2, .data = encoded});
    // The same 13 encoded bytes under a 4-row header: they expand to 18 stored bytes where 24 are
    // needed, so the image is short a whole row.
    const bytes short_of_image = make_raster({.width = 40, .height = 4, .depth = 1, .length = 24,
                                              .type = 2, .data = encoded});
    // Five bytes per row, since 40 pixels fill five bytes, with each row's pad byte dropped: five
    // ff, then a blank row of five 00, then f0 0f 80 01 aa.
    const std::string pbm = str({'P', '4', '\n', '4', '0', ' ', '3', '\n', 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0, 0, 0, 0, 0, 0xf0, 0x0f, 0x80, 0x01, 0xaa});
    struct {
        const char* name;
        const bytes& file;
        std::string out, err;
    } const cases[] = {
        {"data fills the image", whole, pbm, PBM},
        {"data stops short of the image", short_of_image, "",
         "rastconv: unable to read in the image from the rasterfile\n"},
    };
    // Both files are tried from each of the three sources, because a named file, redirected
    // standard input and a pipe may take different read paths.
    for (const auto& c : cases) {
        const std::string path = write_temp_file("decoded-length.ras", c.file);
        const struct {
            const char* name;
            std::vector<std::string> argv;
            run_options options;
        } sources[] = {
            {"named file", {RASTCONV_PATH, path}, {}},
            {"standard input from a file", {RASTCONV_PATH}, {}},
            {"standard input from a pipe", {RASTCONV_PATH}, {.stdin_pipe = true}},
        };
        for (const auto& s : sources) {
            SCOPED_TRACE(std::string(c.name) + ", " + s.name);
            const run_result r = run_program(s.argv, c.file, s.options);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, c.out);
            // Any case that expects output must succeed; the refused case must exit with 1 and
            // write nothing.
            EXPECT_EQ(r.status, c.out.empty() ? 1 : 0);
            // The pixel comparison reuses this source's arguments and options, so PNG and TIFF are
            // checked through the same input path.
            if (!c.out.empty()) expect_same_pixels(c.out, s.argv, c.file, s.options);
        }
    }
}
