// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "support/tavrel.h"

namespace {

// A raw PNM file: P4 (samples 0/1, packed here), P5 or P6.
bytes raw_pnm(char kind, int cols, int rows, const bytes& samples)
{
    // Builds the header. P4 has no maxval line and the others declare 255, so raw_pnm('5', 3, 2,
    // s) starts "P5\n3 2\n255\n", followed by the six bytes of s.
    std::string header = std::string("P") + kind + "\n" + std::to_string(cols) + " " +
                         std::to_string(rows) + "\n" + (kind == '4' ? "" : "255\n");
    bytes out = from_string(header);
    // For P5 and P6 the samples are appended as given, one byte each, so a P6 caller passes three
    // bytes per pixel in red, green, blue order.
    if (kind != '4') return out + samples;
    // For P4 each row is packed on its own and padded to whole bytes. A row of 17 columns takes
    // three bytes, and the third holds only the seventeenth sample, in its top bit.
    for (int r = 0; r < rows; ++r) {
        for (int x = 0; x < cols; x += 8) {
            uint8_t byte = 0;
            for (int k = 0; k < 8 && x + k < cols; ++k)
                byte |= uint8_t(samples[size_t(r * cols + x + k)] << (7 - k));
            out.push_back(byte);
        }
    }
    return out;
}

// Holds the result of reading one image with pnm_readpnm: the status it returned, the format and
// size it reported, and a copy of its samples.
struct parsed {
    int status;
    int format;
    int32_t cols, rows;
    bytes samples;
};

parsed parse_pnm(const bytes& file)
{
    // The extra zero byte keeps the copy's storage non-empty even for an empty file. The stream
    // below is opened over only file.size() bytes, so the reader never sees that byte.
    bytes copy = file;
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), file.size(), "rb");
    pnm_image image{};
    // The status is taken first, in brace order. Format and size are recorded even on failure, but
    // samples are copied only on success.
    parsed p{pnm_readpnm(f, &image), image.format, image.cols, image.rows, {}};
    std::fclose(f);
    if (p.status == PNM_OK) {
        // There is one sample per pixel for PBM and PGM and three for PPM, so a PBM comes back
        // unpacked, and a 4 x 2 PPM gives 24 samples.
        const size_t n = size_t(p.cols) * size_t(p.rows) * (p.format == PPM_FORMAT ? 3 : 1);
        p.samples.assign(image.samples, image.samples + n);
        // The reader's sample buffer is released with free once it has been copied.
        std::free(image.samples);
    }
    return p;
}

// Copies a run's standard output into bytes so it can be parsed or fed to the next program.
bytes out_bytes(const run_result& r) { return bytes(r.out.begin(), r.out.end()); }

bytes read_file(const std::string& path)
{
    // A file that cannot be opened reads as empty rather than failing.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Samples drawn from a small palette, so runs and repeated colours appear.
bytes random_samples(std::mt19937& rng, size_t n, const bytes& palette)
{
    bytes out(n);
    // Most draws fill a single sample, but one draw in six starts a run of 1 to 40 copies, cut
    // short at n. The palette must not be empty, and a value listed twice is drawn twice as often.
    for (size_t i = 0; i < n;) {
        const uint8_t v = palette[rng() % palette.size()];
        const size_t run = rng() % 6 == 0 ? rng() % 40 + 1 : 1;
        for (size_t k = 0; k < run && i < n; ++k) out[i++] = v;
    }
    return out;
}

}  // namespace

// For every PBM and every 8-bit PGM and PPM, rastwrite then rastconv gives
// the same pixels back, for each rasterfile type, with and without a
// colormap. With one, a PPM whose colours are all grey comes back as PGM.
TEST(Rastwrite, RoundTripsThroughRastconv)
{
    // The fixed seed keeps every generated image the same from run to run.
    std::mt19937 rng(11);
    // 0x80 appears three times, so it is drawn more often and forms runs and repeats.
    const bytes levels = {0x00, 0x80, 0xff, 0x7f, 0x01, 0x80, 0x80, 0x33};
    bytes colours;  // 18 colours, as 6 triples of greys and 12 of others
    for (int i = 0; i < 54; ++i) colours.push_back(uint8_t(rng()));
    bytes colour_pixels;
    // These are thirty-five pixels for a 7 x 5 image. An index below 6 gives a grey pixel whose
    // three channels are all levels[c]; for example, c = 2 gives (0xff, 0xff, 0xff). Any other
    // index takes its triple from colours.
    for (int i = 0; i < 7 * 5; ++i) {
        const size_t c = rng() % 18;
        for (int k = 0; k < 3; ++k) colour_pixels.push_back(c < 6 ? levels[c] : colours[3 * c + k]);
    }
    bytes grey_pixels;
    // Each grey sample becomes one pixel with three equal channels, so the 9 x 4 PPM holds only
    // greys.
    for (const uint8_t v : random_samples(rng, 9 * 4, levels))
        grey_pixels.insert(grey_pixels.end(), 3, v);
    bytes many_colours;
    // These 900 random bytes make 300 pixels of independent random colours, used as the image that
    // is never given a colormap.
    for (int i = 0; i < 20 * 15 * 3; ++i) many_colours.push_back(uint8_t(rng()));
    // Rows of runs as long as the sixteen pixels -c passes over when they
    // repeat the one before them: a colour found only at the end of such a
    // stretch, a row of one colour, and runs of random length.
    bytes run_pixels;
    const auto put = [&](std::initializer_list<uint8_t> rgb, int n) {
        for (int i = 0; i < n; ++i) run_pixels.insert(run_pixels.end(), rgb);
    };
    // Together these calls fill the first two 35-pixel rows. Row one is 16 of (10, 20, 30), one
    // (200, 100, 50), then 18 more of (10, 20, 30). Row two is 35 of (0x80, 0x80, 0x81). The
    // random pixels below make row three.
    put({10, 20, 30}, 16);
    put({200, 100, 50}, 1);
    put({10, 20, 30}, 18);
    put({0x80, 0x80, 0x81}, 35);
    for (const uint8_t v : random_samples(rng, 35, {0, 0x80, 0xff, 7}))
        run_pixels.insert(run_pixels.end(), {v, 0x40, uint8_t(v ^ 0x80)});
    bytes full_palette;  // exactly 256 colours, the most a colormap holds
    // The red channel i differs for each entry, so all 256 pixels of the 32 x 8 image are distinct
    // colours, each used once.
    for (int i = 0; i < 256; ++i)
        full_palette.insert(full_palette.end(), {uint8_t(i), uint8_t(255 - i), 9});

    struct {
        const char* name;
        bytes file;
        // When this is false, the case's colormap runs are skipped.
        bool colormap_ok;
    } const cases[] = {
        {"plain PBM", from_string("P1\n9 3\n111111111\n100000000\n111100001\n"), true},
        {"raw PBM", raw_pnm('4', 17, 2, random_samples(rng, 34, {0, 1})), true},
        {"plain PGM", from_string("P2 3 2 255 0 128 255 7 7 7"), true},
        {"raw PGM with long runs and escapes",
         raw_pnm('5', 61, 13, random_samples(rng, 61 * 13, levels)), true},
        {"plain PPM", from_string("P3 2 1 255 255 0 0 16 32 48"), true},
        {"raw PPM", raw_pnm('6', 7, 5, colour_pixels), true},
        {"raw PPM, all grey", raw_pnm('6', 9, 4, grey_pixels), true},
        {"raw PPM of 256 colours", raw_pnm('6', 32, 8, full_palette), true},
        {"raw PPM of long runs", raw_pnm('6', 35, 3, run_pixels), true},
        {"raw PPM of 300 colours", raw_pnm('6', 20, 15, many_colours), false},
    };
    for (const auto& c : cases) {
        // The input is read with the same reader as the output, so both sides are compared in one
        // sample form.
        const parsed original = parse_pnm(c.file);
        ASSERT_EQ(original.status, PNM_OK) << c.name;
        const std::string path = write_temp_file("round.pnm", c.file);
        for (const char* type : {"standard", "rgb", "encoded"}) {
            for (const bool colormap : {false, true}) {
                if (colormap && !c.colormap_ok) continue;
                SCOPED_TRACE(testing::Message() << c.name << ", " << type
                                                << (colormap ? ", colormap" : ""));
                // Alternate between a named file and standard input.
                std::vector<std::string> args = {RASTWRITE_PATH, "--type", type};
                if (colormap) args.push_back("-c");
                // Colormap runs name standard input and are fed the file on it. The other runs
                // name the temporary file and get empty standard input.
                args.push_back(colormap ? "-" : path.c_str());
                const run_result written = run_program(args, colormap ? c.file : bytes{});
                ASSERT_EQ(written.status, 0) << written.err;
                // rastconv reads the rasterfile from standard input and writes a PNM to standard
                // output.
                const run_result back = run_program({RASTCONV_PATH}, out_bytes(written));
                ASSERT_EQ(back.status, 0) << back.err;

                const parsed result = parse_pnm(out_bytes(back));
                ASSERT_EQ(result.status, PNM_OK);
                EXPECT_EQ(result.cols, original.cols);
                EXPECT_EQ(result.rows, original.rows);
                // Only the case whose name contains "grey" is expected to come back as PGM, and
                // only when a colormap was used.
                const bool grey_ppm = colormap && original.format == PPM_FORMAT &&
                                      std::string(c.name).find("grey") != std::string::npos;
                if (grey_ppm) {
                    EXPECT_EQ(result.format, PGM_FORMAT);
                    bytes tripled;
                    // Each grey sample is tripled to match the original RGB triples.
                    for (const uint8_t v : result.samples) tripled.insert(tripled.end(), 3, v);
                    EXPECT_EQ(tripled, original.samples);
                } else {
                    EXPECT_EQ(result.format, original.format);
                    EXPECT_EQ(result.samples, original.samples);
                }
            }
        }
    }
}

// Each case feeds its image on standard input with the given options, then compares the whole
// output with the rasterfile make_raster builds and compares standard error with the exact
// message.
TEST(Rastwrite, WritesTheExpectedRasterfile)
{
    // The ramp is three copies of 0 to 255, 768 bytes in all. The colormap cases show the map
    // stored as all reds, then all greens, then all blues: colours (1, 2, 3) and (9, 9, 9) give 1
    // 9 2 9 3 9. A grey ramp is therefore the same 256 values three times.
    bytes ramp;
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 256; ++i) ramp.push_back(uint8_t(i));

    // Rows are padded to an even number of bytes. The 3-pixel PBM row 1 0 1 becomes 0xa0 followed
    // by a zero byte, and a 3-pixel grey or indexed row gets one zero byte after it.
    struct {
        const char* name;
        std::vector<std::string> options;
        bytes input;
        raster_fixture expected;
        const char* message;
    } const cases[] = {
        {"PBM: black is a set bit, rows padded with zeros", {}, from_string("P1 3 2 1 0 1 0 1 1"),
         {.width = 3, .height = 2, .depth = 1, .data = {0xa0, 0x00, 0x60, 0x00}},
         "rastwrite: writing depth-1 standard rasterfile\n"},
        {"PGM, byte-encoded", {"-t", "encoded"}, from_string("P5 3 1 255\n\x01\x80\x80"),
         {.width = 3, .height = 1, .depth = 8, .type = 2, .data = {0x01, 0x80, 0x01, 0x80, 0x00}},
         "rastwrite: writing depth-8 byte-encoded rasterfile\n"},
        {"maxval 100 is scaled to 255", {}, from_string("P2 2 1 100 50 100"),
         {.width = 2, .height = 1, .depth = 8, .data = {128, 255}},
         "rastwrite: writing depth-8 standard rasterfile\n"},
        {"PPM, blue-green-red", {}, from_string("P6 1 1 255\n\x10\x20\x30"),
         {.width = 1, .height = 1, .depth = 24, .data = {0x30, 0x20, 0x10, 0x00}},
         "rastwrite: writing depth-24 standard rasterfile\n"},
        {"PPM, red-green-blue", {"-trgb"}, from_string("P6 1 1 255\n\x10\x20\x30"),
         {.width = 1, .height = 1, .depth = 24, .type = 3, .data = {0x10, 0x20, 0x30, 0x00}},
         "rastwrite: writing depth-24 RGB rasterfile\n"},
        {"PPM colormap in ascending colour order", {"--colormap"},
         from_string("P3 3 1 255  9 9 9  1 2 3  9 9 9"),
         {.width = 3, .height = 1, .depth = 8, .maptype = 1, .map = {1, 9, 2, 9, 3, 9},
          .data = {1, 0, 1, 0}},
         "rastwrite: writing depth-8 standard rasterfile with colormap\n"},
        {"PGM colormap is the grey ramp", {"-c"}, from_string("P2 1 1 255 200"),
         {.width = 1, .height = 1, .depth = 8, .maptype = 1, .map = ramp, .data = {200, 0}},
         "rastwrite: writing depth-8 standard rasterfile with colormap\n"},
        {"PBM keeps no colormap", {"-c", "-q"}, from_string("P1 1 1 1"),
         {.width = 1, .height = 1, .depth = 1, .data = {0x80, 0x00}}, ""},
        {"16-bit PGM scaled to 8 bits", {}, from_string("P5 3 1 65535\n") +
                                                bytes{0x80, 0x00, 0xff, 0xff, 0x00, 0x81},
         {.width = 3, .height = 1, .depth = 8, .data = {128, 255, 1, 0}},
         "rastwrite: writing depth-8 standard rasterfile\n"},
        {"comment straight after maxval", {}, from_string("P5 1 1 255#note\n#"),
         {.width = 1, .height = 1, .depth = 8, .data = {'#', 0}},
         "rastwrite: writing depth-8 standard rasterfile\n"},
        {"PAM BLACKANDWHITE: white is 1 there, a clear bit here", {},
         from_string("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") +
             bytes{1, 0, 1},
         {.width = 3, .height = 1, .depth = 1, .data = {0x40, 0x00}},
         "rastwrite: writing depth-1 standard rasterfile\n"},
        {"PAM RGB_ALPHA drops the alpha and says so", {"-t", "rgb"},
         from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
             bytes{0x10, 0x20, 0x30, 0x00},
         {.width = 1, .height = 1, .depth = 24, .type = 3, .data = {0x10, 0x20, 0x30, 0x00}},
         "rastwrite: writing depth-24 RGB rasterfile (alpha channel dropped)\n"},
        {"PAM GRAYSCALE_ALPHA with a colormap", {"-c"},
         from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"
                     "ENDHDR\n") +
             bytes{200, 0},
         {.width = 1, .height = 1, .depth = 8, .maptype = 1, .map = ramp, .data = {200, 0}},
         "rastwrite: writing depth-8 standard rasterfile with colormap (alpha channel dropped)\n"},
    };
    // Some worked values: with maxval 100, sample 50 scales to 128 (50 x 255 / 100 = 127.5,
    // rounded up). With maxval 65535, 0x8000 gives 128 and 0x0081 gives 1. In the colormap case
    // the colours sort as (1, 2, 3) then (9, 9, 9), so the pixels become indexes 1 0 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {RASTWRITE_PATH};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const run_result r = run_program(args, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(out_bytes(r), make_raster(c.expected));
        // Messages are compared in full, so the empty message with -q means nothing at all reaches
        // standard error.
        EXPECT_EQ(r.err, c.message);
    }
}

// Every refusal is one message and a failure status, with nothing on
// standard output, from a file or a pipe: faults in the last samples are
// found before the first byte is written.
TEST(Rastwrite, RefusesWithAMessageAndNoOutput)
{
    bytes colours;
    // The i / 2 term makes the 257th entry, (0, 128, 7), differ from the first, (0, 0, 7), even
    // though its red byte wraps to 0. The 257 x 1 image therefore has 257 distinct colours, one
    // more than a colormap holds.
    for (int i = 0; i < 257; ++i) colours.insert(colours.end(), {uint8_t(i), uint8_t(i / 2), 7});

    struct {
        const char* name;
        std::vector<std::string> args;
        bytes input;
        const char* message;
    } const cases[] = {
        {"maxval above 16 bits", {}, from_string("P5 1 1 65536\n\x01\x02"),
         "rastwrite: unable to read the PNM image: maxval 65536 is out of range (1 to 65535)\n"},
        {"PAM tuple type not supported", {},
         from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\1\2\3\4"),
         "rastwrite: unable to read the PNM image: PAM tuple type 'CMYK' is not supported\n"},
        {"truncated data", {}, from_string("P5 2 2 255\n\x01"),
         "rastwrite: unable to read the PNM image: premature end of image data\n"},
        {"not PNM", {}, make_raster({}),
         "rastwrite: unable to read the image: not a PBM, PGM, PPM, PAM or PNG image\n"},
        {"empty input", {}, {},
         "rastwrite: unable to read the image: not a PBM, PGM, PPM, PAM or PNG image\n"},
        {"too many colours for a colormap", {"-c"}, raw_pnm('6', 257, 1, colours),
         "rastwrite: the image has more than 256 colours, too many for a colormap\n"},
        {"too many colours, byte-encoded", {"-c", "-t", "encoded"}, raw_pnm('6', 257, 1, colours),
         "rastwrite: the image has more than 256 colours, too many for a colormap\n"},
        {"the last sample above maxval", {"-t", "encoded"},
         from_string("P5 3 2 100\n") + bytes{1, 2, 3, 4, 5, 101},
         "rastwrite: unable to read the PNM image: sample value above maxval\n"},
        {"a 16-bit sample above maxval", {}, from_string("P5 2 1 1000\n\x03\xe8\x03\xe9"),
         "rastwrite: unable to read the PNM image: sample value above maxval\n"},
        {"an alpha sample above maxval", {"-c"},
         from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 100\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
             bytes{1, 2, 3, 101},
         "rastwrite: unable to read the PNM image: sample value above maxval\n"},
        {"plain data that ends in a word", {}, from_string("P2 2 2 255 1 2 3 x"),
         "rastwrite: unable to read the PNM image: malformed plain image data\n"},
        {"the last byte missing, byte-encoded", {"-t", "encoded"},
         from_string("P6 2 1 255\n\x01\x02\x03\x04\x05"),
         "rastwrite: unable to read the PNM image: premature end of image data\n"},
        {"unknown type", {"-t", "tiff"}, from_string("P5 1 1 255\n\x01"),
         "rastwrite: unknown rasterfile type 'tiff': use standard, rgb or encoded\n"},
        {"two operands", {"-", "-"}, from_string("P5 1 1 255\n\x01"),
         "usage: rastwrite [-t standard|rgb|encoded] [-c] [imagefile]\n"},
        {"missing value", {"--type"}, from_string("P5 1 1 255\n\x01"),
         "rastwrite: option '--type' needs a value; "
         "usage: rastwrite [-t standard|rgb|encoded] [-c] [imagefile]\n"},
        {"missing file", {"/nonexistent/x.pgm"}, {},
         "rastwrite: cannot open '/nonexistent/x.pgm': No such file or directory\n"},
        // Refused from the header alone, before any data is read.
        {"too large for a rasterfile", {}, from_string("P5 50000 50000 255\n"),
         "rastwrite: a 50000 x 50000 image is too large for a depth-8 rasterfile\n"},
    };
    for (const auto& c : cases) {
        // Each refusal is tried twice, with standard input as a regular file and as a pipe.
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (pipe ? ", from a pipe" : ""));
            std::vector<std::string> args = {RASTWRITE_PATH};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const run_result r = run_program(args, c.input, {.stdin_pipe = pipe});
            // Every case expects status 1 and empty standard output, including the usage and
            // option errors.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
        }
    }
}

TEST(Rastwrite, AFailedWriteIsAFailure)
{
    const std::string path = write_temp_file("full.pgm", from_string("P5 1 1 255\n\x01"));
    // exec replaces the shell, so the status seen is rastwrite's own. /dev/full makes every write
    // fail with "No space left on device", which must become status 1 and appear in the error
    // text.
    const run_result r = run_program(
        {"/bin/sh", "-c", std::string("exec ") + RASTWRITE_PATH + " -q " + path + " >/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

// The same rasterfile comes out whether the image arrives from a file or a
// pipe and leaves into a file (the byte-encoded length patched in place) or
// a pipe (the length counted first); and it reads back to the same pixels.
// The images are large enough that rows cross the bands rastwrite works
// in, and wide enough that one row is taken in several stretches.
TEST(Rastwrite, EveryWayInAndOutGivesTheSameFile)
{
    std::mt19937 rng(5);
    const bytes levels = {0x00, 0x80, 0xff, 0x7f, 0x01, 0x80, 0x33};
    bytes wide_colour;  // 70001 x 2 colour pixels of 40 colours
    bytes palette;
    for (int i = 0; i < 40 * 3; ++i) palette.push_back(uint8_t(rng()));
    // Each draw adds a run of 0 to 299 copies of one of the 40 colours; a run of 0 adds nothing.
    // Appending stops at the exact size.
    for (int i = 0; i < 70001 * 2; ++i) {
        const size_t c = rng() % 40;
        const size_t run = rng() % 5 == 0 ? rng() % 300 : 1;
        for (size_t k = 0; k < run && wide_colour.size() < size_t(70001 * 2 * 3); ++k)
            wide_colour.insert(wide_colour.end(), palette.begin() + 3 * c,
                               palette.begin() + 3 * c + 3);
    }
    // The resize pins the exact size; if the draws fell short, the rest is filled with zero bytes.
    wide_colour.resize(size_t(70001 * 2 * 3));
    bytes sixteen_bit;  // 1501 x 800 samples of maxval 1000, two bytes each
    for (const uint8_t v : random_samples(rng, 1501 * 800, levels))
        sixteen_bit.insert(sixteen_bit.end(),
                           {uint8_t(v * 1000 / 255 >> 8), uint8_t(v * 1000 / 255)});
    bytes sixteen_bit_colour;  // 19 x 5 pixels of 12 colours, maxval 4095
    for (int i = 0; i < 19 * 5; ++i) {
        const unsigned c = unsigned(rng() % 12);
        // Each channel stays within maxval 4095. At c = 11 the first channel reaches its largest
        // value, 3751, the third reaches 3388, and the second falls to 4095 - 3300 = 795.
        for (const unsigned v : {c * 341, 4095 - c * 300, c * c * 28})
            sixteen_bit_colour.insert(sixteen_bit_colour.end(), {uint8_t(v >> 8), uint8_t(v)});
    }
    bytes alpha;  // 33 x 7 RGB_ALPHA of maxval 255
    // Four samples per pixel cover red, green, blue and alpha.
    for (const uint8_t v : random_samples(rng, 33 * 7 * 4, levels)) alpha.push_back(v);

    struct {
        const char* name;
        bytes file;
    } const cases[] = {
        {"raw PBM, rows of 40007 pixels",
         raw_pnm('4', 40007, 5, random_samples(rng, 40007 * 5, {0, 1}))},
        {"raw PGM of 1.4 MB, rows stored as they are",
         raw_pnm('5', 2000, 700, random_samples(rng, 2000 * 700, levels))},
        {"raw PPM, rows of 70001 pixels", raw_pnm('6', 70001, 2, wide_colour)},
        {"raw PGM of 1.2 MB, 16-bit", from_string("P5 1501 800 1000\n") + sixteen_bit},
        {"raw PPM, 16-bit", from_string("P6 19 5 4095\n") + sixteen_bit_colour},
        {"PAM RGB_ALPHA",
         from_string("P7\nWIDTH 33\nHEIGHT 7\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
             alpha},
        {"plain PPM", from_string("P3 3 2 15 15 0 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15")},
    };
    for (const auto& c : cases) {
        const parsed original = parse_pnm(c.file);
        ASSERT_EQ(original.status, PNM_OK) << c.name;
        for (const char* type : {"standard", "rgb", "encoded"}) {
            for (const bool colormap : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << type
                                                << (colormap ? ", colormap" : ""));
                std::vector<std::string> args = {RASTWRITE_PATH, "-q", "-t", type};
                if (colormap) args.push_back("-c");
                // The first run uses no pipes. Each way below swaps standard input, standard
                // output or both for a pipe, and its output must match the first byte for byte.
                const run_result first = run_program(args, c.file);
                ASSERT_EQ(first.status, 0) << first.err;
                const run_options ways[] = {{.stdin_pipe = true},
                                            {.stdout_pipe = true},
                                            {.stdin_pipe = true, .stdout_pipe = true}};
                for (const run_options& pipes : ways) {
                    const run_result again = run_program(args, c.file, pipes);
                    EXPECT_EQ(again.status, 0) << again.err;
                    // EXPECT_TRUE with == keeps a mismatch of megabytes out of the failure
                    // message.
                    EXPECT_TRUE(again.out == first.out)
                        << (pipes.stdin_pipe ? "from a pipe " : "")
                        << (pipes.stdout_pipe ? "into a pipe" : "");
                }
                // Only the first output is converted back, since the others were checked equal to
                // it.
                const run_result back = run_program({RASTCONV_PATH}, out_bytes(first));
                ASSERT_EQ(back.status, 0) << back.err;
                const parsed result = parse_pnm(out_bytes(back));
                EXPECT_EQ(result.cols, original.cols);
                EXPECT_EQ(result.rows, original.rows);
                EXPECT_TRUE(result.samples == original.samples);
            }
        }
    }
}

// Appended to a file, the rasterfile follows what was there: its rows are
// not copied by the kernel, nor its byte-encoded length patched, at the
// wrong place.
TEST(Rastwrite, AppendsToAFile)
{
    // Four pixels make a row of four bytes, so no padding byte follows.
    const bytes image = from_string("P5 4 1 255\n\x07\x07\x07\x80");
    const std::string input = write_temp_file("append.pgm", image);
    struct {
        const char* type;
        raster_fixture expected;
    } const cases[] = {
        {"standard", {.width = 4, .data = {0x07, 0x07, 0x07, 0x80}}},
        {"encoded", {.width = 4, .type = 2, .data = {0x80, 0x02, 0x07, 0x80, 0x00}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Each type gets a fresh output that already holds the six bytes "before".
        const std::string output = write_temp_file("append.ras", from_string("before"));
        // The >> redirection opens the output for appending, so the rasterfile must land after the
        // existing bytes. exec makes the status rastwrite's own.
        const run_result r = run_program({"/bin/sh", "-c",
                                          std::string("exec ") + RASTWRITE_PATH + " -q -t " +
                                              c.type + " " + input + " >>" + output});
        EXPECT_EQ(r.status, 0) << r.err;
        // The expected file is the old bytes followed by the whole rasterfile, header included.
        EXPECT_EQ(read_file(output), from_string("before") + make_raster(c.expected));
    }
}

// A byte-encoded rasterfile written into a file has its length word filled
// in last. Killed before that (here by the file size limit), rastwrite
// leaves a file that rastconv refuses, never one that reads as an image.
TEST(Rastwrite, AnInterruptedEncodedFileIsRefused)
{
    std::mt19937 rng(23);
    // These are about 1.4 MB of samples, far more than the file size limit lets through.
    const bytes image = raw_pnm('5', 2000, 700, random_samples(rng, 2000 * 700, {1, 0x80, 9}));
    const std::string input = write_temp_file("interrupted.pgm", image);
    const std::string output = write_temp_file("interrupted.ras", {});
    const run_result r =
        run_program({"/bin/sh", "-c",
                     std::string("ulimit -c 0; ulimit -f 64; exec ") + RASTWRITE_PATH +
                         " -q -t encoded " + input + " >" + output});
    // The shell reports a process killed by SIGXFSZ as 128 plus the signal number.
    EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
    const bytes cut = read_file(output);
    // At least 32 bytes, a whole rasterfile header's worth, reached the file, but less than half
    // the image did.
    ASSERT_GE(cut.size(), 32u);
    EXPECT_LT(cut.size(), image.size() / 2);
    // rastconv is given the cut file by name and must fail with nothing on standard output.
    const run_result back = run_program({RASTCONV_PATH, output});
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.out, "");
}

// Programs run one after another on one standard input, a regular file
// holding two images: each converts its own, since rastwrite leaves the
// descriptor just after the last sample it used, not wherever stdio or
// its own reads had got to.
TEST(Rastwrite, ProgramsSharingAFileTakeOneImageEach)
{
    std::mt19937 rng(31);
    bytes colours;
    // The 36 pixels of a 9 x 4 image have red cycling through 0, 50, 100, 150 and 200.
    for (int i = 0; i < 9 * 4; ++i) colours.insert(colours.end(), {uint8_t(i % 5 * 50), 9, 200});
    const bytes small_grey = raw_pnm('5', 7, 5, random_samples(rng, 7 * 5, {1, 0x80, 200}));
    const bytes small_colour = raw_pnm('6', 9, 4, colours);
    // At 2000 x 300 samples, the second image starts far past the beginning of the shared input.
    const bytes large_grey = raw_pnm('5', 2000, 300, random_samples(rng, 2000 * 300, {1, 0x80}));
    const bytes bits = raw_pnm('4', 17, 3, random_samples(rng, 17 * 3, {0, 1}));
    struct {
        const char* name;
        const char* options;
        bytes first, second;
    } const cases[] = {
        {"two small images, both in stdio's first buffer", "", small_grey, small_colour},
        {"a large image, then a small one", "", large_grey, bits},
        {"byte-encoded, the length patched", "-t encoded", large_grey, small_grey},
        {"with a colormap, the first image read twice", "-c", small_colour, small_grey},
        {"a plain image ending at its last digit, then a raw one", "",
         from_string("P2 2 1 255 1 2"), small_grey},
    };
    const std::string out1 = write_temp_file("shared1.ras", {});
    const std::string out2 = write_temp_file("shared2.ras", {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "$0" is the rastwrite path, passed to sh -c as the argument after the script. The
        // options are pasted into the script unquoted, so they split into words.
        const std::string run = std::string("\"$0\" -q ") + c.options;
        // Both runs inherit one standard input, so the second starts wherever the first left the
        // descriptor. The && runs the second only if the first succeeded.
        const run_result r = run_program(
            {"/bin/sh", "-c", run + " >" + out1 + " && " + run + " >" + out2, RASTWRITE_PATH},
            c.first + c.second);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> alone = {RASTWRITE_PATH, "-q"};
        // The options split at the first space into at most two arguments: "-t encoded" gives "-t"
        // and "encoded", while "-c" stays one.
        if (*c.options) {
            const std::string options = c.options;
            const size_t space = options.find(' ');
            alone.push_back(options.substr(0, space));
            if (space != std::string::npos) alone.push_back(options.substr(space + 1));
        }
        // Each output made from the shared input must equal a run on that image alone.
        EXPECT_TRUE(read_file(out1) == out_bytes(run_program(alone, c.first)));
        EXPECT_TRUE(read_file(out2) == out_bytes(run_program(alone, c.second)));
    }
}
