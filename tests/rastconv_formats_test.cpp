// SPDX-License-Identifier: MIT
// rastconv's PNG and TIFF output: how the format is chosen, the form each
// image gets, the options, where a TIFF can be written, and the faults.
// That the pixels equal the PNM output's is checked on every conversion
// table (same_pixels.h); here too, for the images made for these tests.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoded_image.h"
#include "fixtures.h"
#include "encode/formats.h"
#include "same_pixels.h"

namespace {

// Turns bytes into a std::string so that two byte sequences can be compared and printed as text.
std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// One colormap entry.
struct rgb {
    uint8_t r, g, b;
};

// An equal-RGB colormap section holding these entries.
bytes map_of(const std::vector<rgb>& entries)
{
    // Stored planar: all reds, then all greens, then all blues. Entries {1,2,3} and {4,5,6} give
    // 1, 4, 2, 5, 3, 6.
    bytes m;
    for (const rgb& e : entries) m.push_back(e.r);
    for (const rgb& e : entries) m.push_back(e.g);
    for (const rgb& e : entries) m.push_back(e.b);
    return m;
}

// n colour entries, none of them black.
std::vector<rgb> colours(int n)
{
    std::vector<rgb> v;
    // Entry i is (i + 1, 2i + 1, 255 − i). The green value is odd even after wrapping to 8 bits,
    // so no entry is black for any n, including the 300 of one case.
    for (int i = 0; i < n; ++i) v.push_back({uint8_t(i + 1), uint8_t(2 * i + 1), uint8_t(255 - i)});
    return v;
}

// Stored bytes of a depth-8 image of width 7 (rows padded to 8 bytes).
bytes indexes(const std::vector<uint8_t>& row1, const std::vector<uint8_t>& row2)
{
    // Callers pass exactly seven indexes a row; one zero byte after each row brings it to the 8
    // stored bytes.
    bytes b(row1.begin(), row1.end());
    b.push_back(0);
    b.insert(b.end(), row2.begin(), row2.end());
    b.push_back(0);
    return b;
}

// The exact stderr line rastconv writes: the program name, the text, then a newline.
std::string message(const std::string& text) { return "rastconv: " + text + "\n"; }

}  // namespace

// The extension after the last dot of the final path component decides, in any case. PNM
// extensions and no extension at all give PNM; any other extension, even an empty one, gives
// UNKNOWN.
TEST(RastconvFormats, FormatFromTheOutputName)
{
    const struct {
        const char* path;
        int format;
    } cases[] = {
        {"out.png", RASTCONV_FORMAT_PNG},
        {"OUT.PNG", RASTCONV_FORMAT_PNG},
        {"scan.tif", RASTCONV_FORMAT_TIFF},
        {"scan.Tiff", RASTCONV_FORMAT_TIFF},
        {"a.pbm", RASTCONV_FORMAT_PNM},
        {"a.pgm", RASTCONV_FORMAT_PNM},
        {"a.ppm", RASTCONV_FORMAT_PNM},
        {"a.pnm", RASTCONV_FORMAT_PNM},
        {"no-extension", RASTCONV_FORMAT_PNM},
        {"archive.tar.png", RASTCONV_FORMAT_PNG},
        {"dir.png/image", RASTCONV_FORMAT_PNM},
        {"dir/.png", RASTCONV_FORMAT_PNM},  // a hidden file, no extension
        {"photo.jpg", RASTCONV_FORMAT_UNKNOWN},
        {"photo.", RASTCONV_FORMAT_UNKNOWN},
        {"photo.pngx", RASTCONV_FORMAT_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rastconv_format_from_name(c.path), c.format);
    }
}

// word comes from -f and path is the output name. -f takes precedence over the name, which may
// then be anything; with neither, the output is PNM.
TEST(RastconvFormats, ChoosesTheFormat)
{
    const struct {
        const char* name;
        const char* word;
        const char* path;
        int format;
        const char* message;
    } cases[] = {
        {"nothing chosen", nullptr, nullptr, RASTCONV_FORMAT_PNM, ""},
        {"by -f", "tiff", nullptr, RASTCONV_FORMAT_TIFF, ""},
        {"-f in capitals", "PNG", nullptr, RASTCONV_FORMAT_PNG, ""},
        {"by the name", nullptr, "x.png", RASTCONV_FORMAT_PNG, ""},
        {"-f wins over the name", "pnm", "x.png", RASTCONV_FORMAT_PNM, ""},
        {"-f makes any name do", "png", "x.jpg", RASTCONV_FORMAT_PNG, ""},
        {"unknown word", "jpeg", "x.png", RASTCONV_FORMAT_UNKNOWN,
         "unknown output format 'jpeg': use png, tiff or pnm"},
        {"unknown extension", nullptr, "dir/x.jpg", RASTCONV_FORMAT_UNKNOWN,
         "unknown output format '.jpg': use -f png, tiff or pnm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled on every call and "" on success, since each case compares it; 128 bytes hold the
        // longest expected text.
        char message[128];
        EXPECT_EQ(rastconv_choose_format(c.word, c.path, message, sizeof message), c.format);
        // The text shows the source: a bad -f word lists "png, tiff or pnm", while a bad extension
        // quotes '.jpg' and points to -f.
        EXPECT_STREQ(message, c.message);
    }
}

// The form of each kind of image in each format, and its pixels.
TEST(RastconvFormats, EachImageGetsItsForm)
{
    const rgb black{0, 0, 0};
    std::vector<rgb> five = colours(5);
    // Entry 1 is made black, so the map already has the colour that indexes past it show.
    five[1] = black;
    const struct {
        const char* name;
        raster_fixture file;
        const char* png;   // the form decode_png reports, and the message's words for it
        const char* png_words;
        // The form decode_tiff reports, and the words rastconv's message uses for it.
        const char* tiff;
        const char* tiff_words;
    } cases[] = {
        {"depth 1 without colormap", {.width = 9, .height = 2, .depth = 1, .data = {0xa5, 0x80, 0x5a, 0x00}},
         "grey 1", "1-bit grey", "miniswhite 1", "1-bit bilevel"},
        {"depth 1, two greys", {.width = 9, .height = 2, .depth = 1, .maptype = 1,
                                .map = {200, 30, 200, 30, 200, 30}, .data = {0xa5, 0x80, 0x5a, 0x00}},
         "palette 1 2", "1-bit palette of 2 colours", "palette 1", "1-bit palette"},
        {"depth 1, two colours", {.width = 9, .height = 2, .depth = 1, .maptype = 1,
                                  .map = {255, 0, 0, 0, 0, 255}, .data = {0xa5, 0x80, 0x5a, 0x00}},
         "palette 1 2", "1-bit palette of 2 colours", "palette 1", "1-bit palette"},
        {"depth 8 grey", {.width = 7, .height = 2, .data = indexes({0, 1, 2, 3, 250, 254, 255}, {9, 8, 7, 6, 5, 4, 3})},
         "grey 8", "8-bit grey", "minisblack 8", "8-bit grey"},
        {"depth 8 raw map", {.width = 7, .height = 2, .maptype = 2, .map = {10, 20, 30},
                             .data = indexes({0, 1, 2, 3, 250, 254, 255}, {2, 1, 0, 2, 1, 0, 2})},
         "grey 8", "8-bit grey", "minisblack 8", "8-bit grey"},
        // Indexes past the map show black: one black entry is added to
        // the map's three, and the four fit in 2 bits.
        {"3 colours and indexes past them", {.width = 7, .height = 2, .maptype = 1, .map = map_of(colours(3)),
                                             .data = indexes({0, 1, 2, 3, 4, 200, 255}, {2, 2, 1, 1, 0, 0, 7})},
         "palette 2 4", "2-bit palette of 4 colours", "palette 8", "8-bit palette"},
        {"3 colours, none past them", {.width = 7, .height = 2, .maptype = 1, .map = map_of(colours(3)),
                                       .data = indexes({0, 1, 2, 0, 1, 2, 0}, {2, 2, 1, 1, 0, 0, 1})},
         "palette 2 4", "2-bit palette of 4 colours", "palette 8", "8-bit palette"},
        // The map's own black entry stands for the indexes past it.
        {"5 colours, one black", {.width = 7, .height = 2, .maptype = 1, .map = map_of(five),
                                  .data = indexes({0, 1, 2, 3, 4, 5, 255}, {4, 3, 2, 1, 0, 6, 1})},
         "palette 4 5", "4-bit palette of 5 colours", "palette 8", "8-bit palette"},
        {"2 colours, one black", {.width = 7, .height = 2, .maptype = 1, .map = map_of({{9, 9, 200}, black}),
                                  .data = indexes({0, 1, 2, 3, 0, 1, 128}, {1, 0, 1, 0, 77, 0, 1})},
         "palette 1 2", "1-bit palette of 2 colours", "palette 8", "8-bit palette"},
        {"16 colours and a black", {.width = 7, .height = 2, .maptype = 1, .map = map_of(colours(16)),
                                    .data = indexes({0, 15, 16, 17, 99, 1, 2}, {3, 4, 5, 6, 7, 8, 9})},
         "palette 8 17", "8-bit palette of 17 colours", "palette 8", "8-bit palette"},
        {"255 colours and index 255 black",
         {.width = 7, .height = 2, .maptype = 1, .map = map_of(colours(255)),
          .data = indexes({0, 254, 255, 128, 1, 2, 3}, {255, 255, 0, 1, 2, 3, 4})},
         "palette 8 256", "8-bit palette of 256 colours", "palette 8", "8-bit palette"},
        {"more than 256 entries", {.width = 7, .height = 2, .maptype = 1, .map = map_of(colours(300)),
                                   .data = indexes({0, 254, 255, 128, 1, 2, 3}, {255, 255, 0, 1, 2, 3, 4})},
         "palette 8 256", "8-bit palette of 256 colours", "palette 8", "8-bit palette"},
        {"depth 24", {.width = 3, .depth = 24, .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
         "rgb 8", "8-bit RGB", "rgb 8", "8-bit RGB"},
        {"depth 32 RGB type", {.width = 2, .depth = 32, .type = 3, .data = {0, 1, 2, 3, 0, 4, 5, 6}},
         "rgb 8", "8-bit RGB", "rgb 8", "8-bit RGB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = make_raster(c.file);
        // The PNM run serves as the reference and passes -q; the PNG and TIFF runs leave -q out,
        // so their stderr carries the message checked below.
        const run_result pnm = run_program({RASTCONV_PATH, "-q"}, file);
        ASSERT_EQ(pnm.status, 0) << pnm.err;
        expect_same_pixels(pnm.out, {RASTCONV_PATH, "-q"}, file);

        const run_result png = run_program({RASTCONV_PATH, "-f", "png"}, file);
        // PNG palettes take 1, 2, 4 or 8 bits. 3 colours plus the added black make 4, which fit 2
        // bits; 5 with their own black take 4 bits; 16 plus black make 17 and take 8; 300 entries
        // are cut to 256.
        EXPECT_EQ(decode_png(png.out).form, c.png);
        EXPECT_EQ(png.err, message(std::string("writing PNG file (") + c.png_words + ")"));
        const run_result tiff = run_program({RASTCONV_PATH, "-f", "tiff"}, file);
        // Maps of depth-8 images give an 8-bit TIFF palette whatever their size, and depth-1 maps
        // a 1-bit palette; a raw map (maptype 2) gives grey in both formats.
        EXPECT_EQ(decode_tiff(tiff.out).form, c.tiff);
        EXPECT_EQ(tiff.err, message(std::string("writing TIFF file (") + c.tiff_words + ")"));
    }
}

// Every level and compression keeps the pixels, and the same input always
// gives the same bytes: nothing in the files depends on when or where.
TEST(RastconvFormats, OptionsKeepThePixelsAndTheBytesRepeat)
{
    // RGB, 37 × 21: each 111-byte row is padded to 112 bytes, and the 38 × 3 × 21 bytes pushed
    // below cover all 21 padded rows.
    raster_fixture photo{.width = 37, .height = 21, .depth = 24};
    for (int i = 0; i < 38 * 3 * 21; ++i) photo.data.push_back(uint8_t(i * 7 / 5 + i / 111));
    const bytes file = make_raster(photo);
    const run_result pnm = run_program({RASTCONV_PATH, "-q"}, file);
    ASSERT_EQ(pnm.status, 0);
    // Short and long options, arguments given apart and joined, DEFLATE in capitals, the level
    // word fast, and a thread count.
    const std::vector<std::vector<std::string>> formats = {
        {"-f", "png", "-z", "0"},   {"-f", "png", "-z", "1"},
        {"-f", "png", "--png-level=9"},
        {"-f", "tiff", "--tiff-compression", "none"},
        {"-f", "tiff", "--tiff-compression=lzw"},
        {"-f", "tiff", "--tiff-compression=DEFLATE"},
        {"-f", "png", "-z", "fast"},
        {"-f", "png", "-j", "3"},
    };
    expect_same_pixels(pnm.out, {RASTCONV_PATH, "-q"}, file, {}, formats);

    std::vector<std::string> outputs;
    for (const std::vector<std::string>& format : formats) {
        std::vector<std::string> argv = {RASTCONV_PATH, "-q"};
        argv.insert(argv.end(), format.begin(), format.end());
        // Two separate processes, so anything that changed from one run to the next would show up
        // as different bytes.
        const run_result first = run_program(argv, file);
        const run_result second = run_program(argv, file);
        EXPECT_EQ(first.out, second.out) << format[1];
        outputs.push_back(first.out);
    }
    // Entries 4 and 5 of formats are the lzw and DEFLATE sets; reordering that list means changing
    // these indexes.
    EXPECT_EQ(decode_tiff(outputs[4]).compression, "lzw");
    EXPECT_EQ(decode_tiff(outputs[5]).compression, "deflate");
    // The level is used: stored data is larger than compressed.
    EXPECT_GT(outputs[0].size(), outputs[2].size());
    EXPECT_GT(outputs[3].size(), outputs[5].size());
}

// Each bad combination must end with status 1, nothing on stdout and exactly one message. The
// cases show -z naming --png-level and -p naming --plain, and that joined forms such as -fpng, -zx
// and -j0 are parsed like separate ones.
TEST(RastconvFormats, OptionErrors)
{
    // A small valid image, so any failure comes from the options alone.
    const bytes file = make_raster({.width = 2, .data = {7, 9}});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"unknown format", {"-f", "gif"}, message("unknown output format 'gif': use png, tiff or pnm")},
        {"level with PNM", {"-z", "9"}, message("option '--png-level' applies to PNG output only")},
        {"level with TIFF", {"-f", "tiff", "-z", "1"},
         message("option '--png-level' applies to PNG output only")},
        {"compression with PNG", {"-f", "png", "--tiff-compression=lzw"},
         message("option '--tiff-compression' applies to TIFF output only")},
        {"plain with PNG", {"-p", "--format=png"}, message("option '--plain' applies to PNM output only")},
        {"level too high", {"-f", "png", "-z", "10"},
         message("invalid PNG compression level '10': use 0 to 9 or fast")},
        {"level not a number", {"-fpng", "-zx"}, message("invalid PNG compression level 'x': use 0 to 9 or fast")},
        {"threads not a number", {"-fpng", "-j", "x"},
         message("-j takes a number of threads from 1 to 1024, not 'x'")},
        {"no threads", {"-fpng", "-j0"}, message("-j takes a number of threads from 1 to 1024, not '0'")},
        {"unknown compression", {"-f", "tiff", "--tiff-compression", "jpeg"},
         message("unknown TIFF compression 'jpeg': use none, lzw or deflate")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {RASTCONV_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run_program(argv, file);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A TIFF's directory is written after its strips, at an offset the header
// points to, known before the first row: into a pipe, into a file opened
// for appending, and into a file whose offset stands past other bytes it
// starts there. All give the same TIFF.
TEST(RastconvFormats, TiffWherever)
{
    // 300 × 500 with a 40-colour map. At 8 bits a 300-byte row is already even, so the 150,000
    // pushed bytes need no padding.
    raster_fixture f{.width = 300, .height = 500, .depth = 8, .maptype = 1, .map = map_of(colours(40))};
    for (int i = 0; i < 300 * 500; ++i) f.data.push_back(uint8_t(i % 41 + i / 3000));
    const std::string path = write_temp_file("wherever.ras", make_raster(f));
    // Given the input as a path; this default-output run is the reference the other outputs must
    // match.
    const run_result file = run_program({RASTCONV_PATH, "-q", "-f", "tiff", path});
    ASSERT_EQ(file.status, 0);
    ASSERT_EQ(decode_tiff(file.out).error, "");

    // stdout_pipe sends the output into a pipe, which cannot seek; the bytes must still match the
    // reference.
    const run_result pipe = run_program({RASTCONV_PATH, "-q", "-f", "tiff", path}, {}, {.stdout_pipe = true});
    EXPECT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_TRUE(pipe.out == file.out);

    const std::string out = path + ".tif";
    // Written where the descriptor stands, which is then left after it; and
    // appended.
    const std::string command = "{ printf abc; \"$0\" -q -f tiff \"$1\"; printf xyz; } > \"$2\" && "
                                "{ printf abc; \"$0\" -q -f tiff \"$1\"; } >> \"$2\"";
    // In the shell, $0 is rastconv, $1 the input and $2 the output. The first group writes abc, a
    // TIFF and xyz through one truncating descriptor; the second appends abc and a TIFF.
    const run_result shell = run_program({"/bin/sh", "-c", command, RASTCONV_PATH, path, out});
    EXPECT_EQ(shell.status, 0) << shell.err;
    const run_result both = run_program({"/bin/cat", out});
    // == inside EXPECT_TRUE keeps a mismatch from printing both strings of several hundred
    // kilobytes; only the size is shown.
    EXPECT_TRUE(both.out == "abc" + file.out + "xyz" + "abc" + file.out) << both.out.size();
}

// Output that cannot be written ends with a message and status 1, whatever
// the format; so does a temporary file that cannot be made.
TEST(RastconvFormats, OutputFaults)
{
    raster_fixture big{.width = 1000, .height = 400, .depth = 24};
    // 1000 × 400 RGB is 1,200,000 pixel bytes; the small image is 3 × 1.
    for (int i = 0; i < 1000 * 3 * 400; ++i) big.data.push_back(uint8_t(i * 13 / 7));
    const bytes small = make_raster({.width = 3, .depth = 24, .data = bytes(10, 0x55)});
    const bytes large = make_raster(big);
    struct {
        const char* name;
        // Refers to small or large, both of which outlive the cases array.
        const bytes& file;
        std::vector<std::string> args;
        // /dev/full fails writes with ENOSPC. A closed pipe with SIGPIPE ignored turns the write
        // into an EPIPE error, reported as "Broken pipe".
        run_options options;
        std::string err;
    } const cases[] = {
        {"PNG, full device", small, {"-f", "png"}, {.stdout_path = "/dev/full"},
         message("unable to write the PNG image: No space left on device")},
        {"PNG, full device, large image", large, {"-f", "png"}, {.stdout_path = "/dev/full"},
         message("unable to write the PNG image: No space left on device")},
        {"PNG, closed pipe", large, {"-f", "png"}, {.stdout_closed_pipe = true, .ignore_sigpipe = true},
         message("unable to write the PNG image: Broken pipe")},
        {"TIFF, full device", small, {"-f", "tiff"}, {.stdout_path = "/dev/full"},
         message("unable to write the TIFF image: No space left on device")},
        {"TIFF, closed pipe", large, {"-f", "tiff"},
         {.stdout_closed_pipe = true, .ignore_sigpipe = true},
         message("unable to write the TIFF image: Broken pipe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {RASTCONV_PATH, "-q"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_result r = run_program(argv, c.file, c.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }

    // With SIGPIPE at its default the signal may end the program first;
    // what matters is that it never reports success.
    for (const char* format : {"png", "tiff"}) {
        const run_result r = run_program({RASTCONV_PATH, "-q", "-f", format}, large,
                                         {.stdout_closed_pipe = true});
        // 128 + SIGPIPE is the status the test takes as an end by SIGPIPE; status 0 fails either
        // way.
        EXPECT_TRUE(r.status == 128 + SIGPIPE || r.status == 1) << format << ": " << r.status;
    }

    // A compressed TIFF goes into a pipe through a temporary file; an
    // uncompressed one needs none.
    const std::string tmp = "TMPDIR=/nonexistent exec \"$0\" -q -f tiff \"$@\"";
    const run_result streamed = run_program({"/bin/sh", "-c", tmp, RASTCONV_PATH}, small,
                                            {.stdout_pipe = true});
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    // LZW into a pipe needs the temporary file, so the run fails with a message naming the
    // directory and the system error.
    const run_result no_tmp = run_program(
        {"/bin/sh", "-c", tmp, RASTCONV_PATH, "--tiff-compression=lzw"}, small, {.stdout_pipe = true});
    EXPECT_EQ(no_tmp.status, 1);
    EXPECT_EQ(no_tmp.err, message("unable to write the TIFF image: cannot create a temporary file "
                                  "in /nonexistent: No such file or directory"));
}

// A row is held whole: the widest that fits is converted, one pixel more
// is refused before anything is written.
TEST(RastconvFormats, RowsUpToTheLimit)
{
    // RGB output takes 3 bytes a pixel. At 1024 KiB that is 1048576 / 3 = 349525 pixels, so widest
    // + 1 is the 349526 in the message.
    const int32_t widest = int32_t(RASTCONV_MAX_ROW_BYTES / 3);
    for (const int32_t width : {widest, widest + 1}) {
        // 32-bit input pixels of the RGB type, written out as 3-byte RGB.
        raster_fixture f{.width = width, .height = 2, .depth = 24, .type = 3};
        f.data.resize(size_t(2 * ((int64_t(width) * 24 + 15) / 16)) * 2);
        for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = uint8_t(i * 31 / 29);
        const bytes file = make_raster(f);
        for (const char* format : {"png", "tiff"}) {
            SCOPED_TRACE(std::to_string(width) + " pixels, " + format);
            const run_result r = run_program({RASTCONV_PATH, "-q", "-f", format}, file);
            // The widest row converts with status 0, and its pixels match the PNM output.
            if (width == widest) {
                EXPECT_EQ(r.status, 0);
                const run_result pnm = run_program({RASTCONV_PATH, "-q"}, file);
                expect_same_pixels(pnm.out, {RASTCONV_PATH, "-q"}, file, {}, {{"-f", format}});
                continue;
            }
            // One pixel more is refused before any output: status 1, empty stdout and the
            // row-width message.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, message(std::string("unable to write the ") +
                                     (format[0] == 'p' ? "PNG" : "TIFF") +
                                     " image: rows of 349526 pixels are too wide (at most 1024 KiB a row)"));
        }
    }
}

TEST(RastconvFormats, BigTiffPastFourGiB)
{
    // 20000 RGB pixels a row, so 60,000 bytes.
    const uint64_t row = 3 * 20000;  // one row a strip
    const struct {
        const char* name;
        uint64_t rows;
        int compression;
        bool big;
    } cases[] = {
        {"3.9 GiB uncompressed", 69000, RASTCONV_TIFF_NONE, false},
        {"4.1 GiB uncompressed", 73000, RASTCONV_TIFF_NONE, true},
        {"2.7 GiB that LZW could grow past 4 GiB", 48000, RASTCONV_TIFF_LZW, true},
        {"2.7 GiB that Deflate could grow past 4 GiB", 48000, RASTCONV_TIFF_DEFLATE, true},
        {"2.5 GiB, LZW", 45000, RASTCONV_TIFF_LZW, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 69000 × 60000 = 4.14e9 bytes, under 4 GiB (4,294,967,296), and 73000 rows give 4.38e9,
        // over it. For compressed output 48000 rows (2.88e9) already need BigTIFF while 45000
        // (2.7e9) do not.
        EXPECT_EQ(rastconv_tiff_needs_bigtiff(c.rows, row, c.compression), c.big);
    }

    // The BigTIFF form itself, asked for on a small image.
    const bytes raster = make_raster({.width = 3, .height = 2, .depth = 24,
                                      .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 11, 12, 13, 14,
                                               15, 16, 17, 18, 0}});
    pm_source src;
    pm_source_open_memory(&src, raster.data(), raster.size(), true);
    static raster_input image;
    char message[256];
    ASSERT_EQ(raster_input_prepare(&src, &image, message, sizeof message), 0) << message;
    // A seekable temporary file, closed by file_ptr through std::fclose.
    file_ptr out(std::tmpfile(), &std::fclose);
    rastconv_tiff_options options;
    // Forced on even though the image is tiny, so the BigTIFF layout gets checked.
    options.bigtiff = true;
    ASSERT_EQ(rastconv_write_tiff(&src, &image, out.get(), &options, message, sizeof message), 0)
        << message;
    pm_source_close(&src);
    // The writer leaves the position at the end of the TIFF, so ftell gives its length.
    std::string tiff(size_t(std::ftell(out.get())), '\0');
    std::rewind(out.get());
    ASSERT_EQ(std::fread(tiff.data(), 1, tiff.size(), out.get()), tiff.size());
    const decoded_image d = decode_tiff(tiff);
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(d.bigtiff);
    // Each stored triple comes out reversed (1,2,3 becomes 3,2,1), and the zero that pads each
    // 10-byte row (9 pixel bytes plus 1) is dropped.
    EXPECT_EQ(str(bytes(d.rgb.begin(), d.rgb.end())),
              str({3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, 18, 17, 16}));
}

namespace {

// The TIFF libtiff writes with the tags and strips of `ours`, read back
// with libtiff: the layout an uncompressed TIFF of these tags has when
// libtiff lays it out. "" when ours cannot be read.
std::string libtiff_layout(const std::string& ours, bool big)
{
    const std::string in = write_temp_file("ours.tif", from_string(ours));
    const std::string out = in + ".libtiff";
    TIFF* r = TIFFOpen(in.c_str(), "rc");  // its strips as they are, not cut smaller
    // "w8l" opens a little-endian BigTIFF and "wl" a classic little-endian TIFF. No writer is
    // opened when the reader failed.
    TIFF* w = r ? TIFFOpen(out.c_str(), big ? "w8l" : "wl") : nullptr;
    bool ok = w != nullptr;
    uint32_t width = 0, height = 0, rows_per_strip = 0;
    uint16_t bits = 0, samples = 0, photometric = 0;
    // All six tags must be present; if any is missing, ok stays false and the function returns "".
    ok = ok && TIFFGetField(r, TIFFTAG_IMAGEWIDTH, &width) &&
         TIFFGetField(r, TIFFTAG_IMAGELENGTH, &height) &&
         TIFFGetField(r, TIFFTAG_BITSPERSAMPLE, &bits) &&
         TIFFGetField(r, TIFFTAG_SAMPLESPERPIXEL, &samples) &&
         TIFFGetField(r, TIFFTAG_PHOTOMETRIC, &photometric) &&
         TIFFGetField(r, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (ok) {
        // In the order rastconv gave them to libtiff before it wrote
        // uncompressed TIFFs itself.
        TIFFSetField(w, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(w, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(w, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(w, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(w, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(w, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(w, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        // These tags are written too, so the byte comparison expects rastconv's uncompressed
        // output to carry the same resolution tags.
        TIFFSetField(w, TIFFTAG_XRESOLUTION, 1.0);
        TIFFSetField(w, TIFFTAG_YRESOLUTION, 1.0);
        TIFFSetField(w, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
        uint16_t *red, *green, *blue;
        // The colormap is copied only for palette images that have one.
        if (photometric == PHOTOMETRIC_PALETTE && TIFFGetField(r, TIFFTAG_COLORMAP, &red, &green, &blue))
            TIFFSetField(w, TIFFTAG_COLORMAP, red, green, blue);
        // Sized for a full decoded strip; with no compression a raw strip is never larger.
        std::vector<uint8_t> strip(size_t(TIFFStripSize(r)));
        for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(r); ++s) {
            const tmsize_t n = TIFFReadRawStrip(r, s, strip.data(), tmsize_t(strip.size()));
            // An empty read or a short write stops the copy and makes the result "".
            ok = n > 0 && TIFFWriteRawStrip(w, s, strip.data(), n) == n;
        }
    }
    // Closing w writes libtiff's directory, so it has to happen before out is read back.
    if (w) TIFFClose(w);
    if (r) TIFFClose(r);
    std::string laid;
    // On any failure the result stays "", which never equals a written TIFF, so the comparison
    // fails.
    if (FILE* f = ok ? std::fopen(out.c_str(), "rb") : nullptr) {
        for (int c; (c = std::fgetc(f)) != EOF;) laid.push_back(char(c));
        std::fclose(f);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return laid;
}

}  // namespace

// Uncompressed TIFFs are written in one pass without libtiff, in the
// layout libtiff gives the same tags: every form, one strip and several
// (an odd strip size, which no padding follows; an odd total, which is
// padded before the directory; two strips, whose BigTIFF byte counts sit
// in their entry), sizes past 65535 (LONG instead of SHORT), and BigTIFF.
TEST(RastconvFormats, TiffInLibtiffsLayout)
{
    const auto filled = [](raster_fixture f) {
        // Rows are rounded up to whole 16-bit units: width 37 at depth 1 gives (37 + 15) / 16 = 3
        // units, so 6 bytes.
        const int64_t linebytes = 2 * ((int64_t(f.width) * f.depth + 15) / 16);
        for (int64_t i = 0; i < linebytes * f.height; ++i) f.data.push_back(uint8_t(i * 7 + i / 5));
        return make_raster(f);
    };
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"1 x 1 RGB", filled({.width = 1, .height = 1, .depth = 24})},
        {"bilevel", filled({.width = 37, .height = 11, .depth = 1})},
        {"1-bit palette", filled({.width = 45, .height = 6, .depth = 1, .maptype = 1,
                                  .map = map_of({{255, 10, 0}, {20, 255, 30}})})},
        {"8-bit palette", filled({.width = 23, .height = 13, .depth = 8, .maptype = 1,
                                  .map = map_of(colours(40))})},
        {"grey, three strips, odd", filled({.width = 33, .height = 20001, .depth = 8})},
        {"grey, two strips", filled({.width = 33, .height = 9000, .depth = 8})},
        {"RGB of 32-bit pixels", filled({.width = 31, .height = 9, .depth = 32, .type = 3})},
        {"wider than 65535", filled({.width = 70001, .height = 3, .depth = 8})},
        {"taller than 65535", filled({.width = 3, .height = 70000, .depth = 1})},
    };
    for (const auto& c : cases) {
        // Each image is written both as classic TIFF and as BigTIFF, and each result is compared
        // with libtiff's layout of the same kind.
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? ", BigTIFF" : ""));
            pm_source src;
            pm_source_open_memory(&src, c.file.data(), c.file.size(), true);
            static raster_input image;
            // Reset on each pass, so nothing from the previous image carries over; it is released
            // once the TIFF is written.
            image = raster_input{};
            char message[256];
            ASSERT_EQ(raster_input_prepare(&src, &image, message, sizeof message), 0) << message;
            file_ptr out(std::tmpfile(), &std::fclose);
            rastconv_tiff_options options;
            options.bigtiff = big;
            ASSERT_EQ(rastconv_write_tiff(&src, &image, out.get(), &options, message, sizeof message), 0)
                << message;
            pm_source_close(&src);
            raster_input_release(&image);
            std::string tiff(size_t(std::ftell(out.get())), '\0');
            std::rewind(out.get());
            ASSERT_EQ(std::fread(tiff.data(), 1, tiff.size(), out.get()), tiff.size());
            const decoded_image d = decode_tiff(tiff);
            ASSERT_EQ(d.error, "");
            EXPECT_EQ(d.bigtiff, big);
            // Equal byte for byte to libtiff's layout of the same tags and strips, strip positions
            // and any padding included.
            EXPECT_TRUE(tiff == libtiff_layout(tiff, big)) << tiff.size() << " bytes";
        }
    }
}
