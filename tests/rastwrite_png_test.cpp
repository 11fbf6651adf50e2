// SPDX-License-Identifier: MIT
// rastwrite on PNG input. The PNG files are written here with libpng, from
// samples the test chooses; a few faults are then cut or patched into them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "png_fixtures.h"
#include "raster/raster.h"
#include "rastwrite/pngin.h"
#include "raster_stdio/raster_stdio.h"

namespace {

// The PNG file of s, which libpng must write.
bytes png_file(const png_shape& s)
{
    const bytes file = make_png(s);
    EXPECT_FALSE(file.empty());
    return file;
}

struct chunk_place {
    size_t at;  // where its length word is
    uint32_t length;
    std::string type;
};

// The chunks of a PNG file, in order.
std::vector<chunk_place> chunks_of(const bytes& file)
{
    std::vector<chunk_place> chunks;
    for (size_t at = 8; at + 8 <= file.size();) {
        const uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                                uint32_t(file[at + 2]) << 8 | file[at + 3];
        chunks.push_back({at, length, std::string(file.begin() + long(at + 4),
                                                  file.begin() + long(at + 8))});
        at += 12 + size_t(length);
    }
    return chunks;
}

// The first or the last chunk of this type.
chunk_place find_chunk(const bytes& file, const std::string& type, bool last = false)
{
    chunk_place found = {file.size(), 0, ""};
    for (const chunk_place& c : chunks_of(file)) {
        if (c.type != type) continue;
        found = c;
        if (!last) break;
    }
    EXPECT_EQ(found.type, type);
    return found;
}

// The file with `extra` put before its first chunk of type `before`.
bytes insert_before(const bytes& file, const std::string& before, const bytes& extra)
{
    const size_t at = find_chunk(file, before).at;
    return bytes(file.begin(), file.begin() + long(at)) + extra +
           bytes(file.begin() + long(at), file.end());
}

// The file with the last byte of its last chunk of `type` changed: the
// last of its data, with the CRC made right again, or of its CRC.
bytes patch_last(bytes file, const std::string& type, bool crc)
{
    const chunk_place c = find_chunk(file, type, true);
    const size_t data = c.at + 8;
    if (crc) {
        file.at(data + c.length + 3) ^= 1;
        return file;
    }
    file.at(data + c.length - 1) ^= 1;
    const bytes right = big_endian(uint32_t(crc32(0, file.data() + c.at + 4, 4 + c.length)));
    std::copy(right.begin(), right.end(), file.begin() + long(data + c.length));
    return file;
}

// An IHDR of any content, and a file around it with one IDAT of `data`
// compressed: headers libpng's writer would not write.
bytes png_with_header(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type,
                      uint8_t interlace, const bytes& data, const bytes& before_idat = {})
{
    uLongf size = compressBound(uLong(data.size()));
    bytes compressed(size);
    EXPECT_EQ(compress(compressed.data(), &size, data.data(), uLong(data.size())), Z_OK);
    compressed.resize(size);
    return bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'} +
           png_chunk("IHDR", big_endian(width) + big_endian(height) +
                             bytes{bit_depth, colour_type, 0, 0, interlace}) +
           before_idat + png_chunk("IDAT", compressed) + png_chunk("IEND", {});
}

bytes out_bytes(const run_result& r) { return bytes(r.out.begin(), r.out.end()); }

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Samples of n values below `limit`, drawn from at most `distinct` of them,
// in runs now and then.
std::vector<uint16_t> random_samples(std::mt19937& rng, size_t n, uint32_t limit, size_t distinct)
{
    std::vector<uint16_t> values(distinct);
    for (uint16_t& v : values) v = uint16_t(rng() % limit);
    std::vector<uint16_t> out(n);
    for (size_t i = 0; i < n;) {
        const uint16_t v = values[rng() % distinct];
        const size_t run = rng() % 5 == 0 ? rng() % 30 + 1 : 1;
        for (size_t k = 0; k < run && i < n; ++k) out[i++] = v;
    }
    return out;
}

const std::string WRITING8 = "rastwrite: writing depth-8 standard rasterfile\n";
const std::string WRITING24 = "rastwrite: writing depth-24 standard rasterfile\n";
const std::string WRITING8_MAP = "rastwrite: writing depth-8 standard rasterfile with colormap\n";

}  // namespace

// Each colour type and depth gives the rasterfile its samples call for.
TEST(RastwritePng, WritesTheExpectedRasterfile)
{
    bytes ramp;
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 256; ++i) ramp.push_back(uint8_t(i));
    // 16-bit samples either side of the halves between 8-bit levels: v is
    // stored as the nearest of v * 255 / 65535.
    const std::vector<uint16_t> near_halves = {0x0080, 0x0081, 0x7f7f, 0x8000,
                                               0xff7e, 0xff7f, 0xffff};
    const bytes near_halves_stored = {0, 1, 127, 128, 254, 255, 255, 0};
    // Chunks that are not applied, each wrong or meaningless here as well:
    // gamma, colour space and profile (not a real one), and text.
    const bytes ignored =
        png_chunk("gAMA", big_endian(1)) + png_chunk("cHRM", bytes(32, 0xff)) +
        png_chunk("sRGB", {9}) + png_chunk("iCCP", from_string("x") + bytes{0, 0, 1, 2}) +
        png_chunk("sBIT", {1, 1, 1}) + png_chunk("zTXt", from_string("k") + bytes{0, 0, 7}) +
        png_chunk("tEXt", from_string("Comment")) + png_chunk("prVt", bytes(70000, 1));

    struct {
        const char* name;
        std::vector<std::string> options;
        bytes png;
        raster_fixture expected;
        std::string message;
    } const cases[] = {
        {"1-bit grey: black, 0, is a set bit", {},
         png_file({PNG_COLOR_TYPE_GRAY, 1, 3, 2, {0, 1, 0, 1, 1, 0}}),
         {.width = 3, .height = 2, .depth = 1, .data = {0xa0, 0x00, 0x20, 0x00}},
         "rastwrite: writing depth-1 standard rasterfile\n"},
        {"1-bit grey with -c stays depth 1, without a colormap", {"-c"},
         png_file({PNG_COLOR_TYPE_GRAY, 1, 17, 1, std::vector<uint16_t>(17, 1)}),
         {.width = 17, .height = 1, .depth = 1, .data = {0, 0, 0, 0}},
         "rastwrite: writing depth-1 standard rasterfile\n"},
        {"2-bit grey scaled to 0-255", {}, png_file({PNG_COLOR_TYPE_GRAY, 2, 4, 1, {0, 1, 2, 3}}),
         {.width = 4, .height = 1, .data = {0, 85, 170, 255}}, WRITING8},
        {"4-bit grey scaled to 0-255", {}, png_file({PNG_COLOR_TYPE_GRAY, 4, 3, 1, {0, 8, 15}}),
         {.width = 3, .height = 1, .data = {0, 136, 255, 0}}, WRITING8},
        {"8-bit grey as it is", {}, png_file({PNG_COLOR_TYPE_GRAY, 8, 3, 1, {0, 0x80, 0xff}}),
         {.width = 3, .height = 1, .data = {0, 0x80, 0xff, 0}}, WRITING8},
        {"16-bit grey to the nearest 8-bit level", {},
         png_file({PNG_COLOR_TYPE_GRAY, 16, 7, 1, near_halves}),
         {.width = 7, .height = 1, .data = near_halves_stored}, WRITING8},
        {"8-bit grey with -c: the grey ramp", {"-c"},
         png_file({PNG_COLOR_TYPE_GRAY, 8, 1, 1, {200}}),
         {.width = 1, .height = 1, .maptype = 1, .map = ramp, .data = {200, 0}}, WRITING8_MAP},
        {"grey and alpha", {}, png_file({PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 1, {7, 0, 9, 255}}),
         {.width = 2, .height = 1, .data = {7, 9}},
         "rastwrite: writing depth-8 standard rasterfile (alpha channel dropped)\n"},
        {"16-bit grey and alpha", {"-t", "encoded"},
         png_file({PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, 1, {0x7f7f, 0, 0x0081, 0xffff}}),
         {.width = 2, .height = 1, .type = 2, .data = {127, 1}},
         "rastwrite: writing depth-8 byte-encoded rasterfile (alpha channel dropped)\n"},
        {"RGB stored blue, green, red", {},
         png_file({PNG_COLOR_TYPE_RGB, 8, 1, 1, {0x10, 0x20, 0x30}}),
         {.width = 1, .height = 1, .depth = 24, .data = {0x30, 0x20, 0x10, 0}}, WRITING24},
        {"RGB stored red, green, blue", {"-t", "rgb"},
         png_file({PNG_COLOR_TYPE_RGB, 8, 1, 1, {0x10, 0x20, 0x30}}),
         {.width = 1, .height = 1, .depth = 24, .type = 3, .data = {0x10, 0x20, 0x30, 0}},
         "rastwrite: writing depth-24 RGB rasterfile\n"},
        {"16-bit RGB", {}, png_file({PNG_COLOR_TYPE_RGB, 16, 1, 1, {0x8000, 0x0081, 0xff7e}}),
         {.width = 1, .height = 1, .depth = 24, .data = {254, 1, 128, 0}}, WRITING24},
        {"RGBA", {}, png_file({PNG_COLOR_TYPE_RGB_ALPHA, 8, 1, 1, {1, 2, 3, 0}}),
         {.width = 1, .height = 1, .depth = 24, .data = {3, 2, 1, 0}},
         "rastwrite: writing depth-24 standard rasterfile (alpha channel dropped)\n"},
        {"16-bit RGBA", {"-t", "rgb"},
         png_file({PNG_COLOR_TYPE_RGB_ALPHA, 16, 1, 1, {0xffff, 0x0080, 0x7f7f, 0x1234}}),
         {.width = 1, .height = 1, .depth = 24, .type = 3, .data = {255, 0, 127, 0}},
         "rastwrite: writing depth-24 RGB rasterfile (alpha channel dropped)\n"},
        {"RGB with -c: its colours in ascending order", {"-c"},
         png_file({PNG_COLOR_TYPE_RGB, 8, 3, 1, {9, 9, 9, 1, 2, 3, 9, 9, 9}}),
         {.width = 3, .height = 1, .maptype = 1, .map = {1, 9, 2, 9, 3, 9}, .data = {1, 0, 1, 0}},
         WRITING8_MAP},
        {"RGBA with -c", {"-c"},
         png_file({PNG_COLOR_TYPE_RGB_ALPHA, 16, 2, 1, {0, 0, 0xffff, 9, 0xffff, 0, 0, 0}}),
         {.width = 2, .height = 1, .maptype = 1, .map = {0, 255, 0, 0, 255, 0}, .data = {0, 1}},
         "rastwrite: writing depth-8 standard rasterfile with colormap (alpha channel dropped)\n"},
        {"1-bit palette: its entries as the colormap, tRNS ignored", {},
         png_file({PNG_COLOR_TYPE_PALETTE, 1, 3, 1, {1, 0, 1}, false, {10, 20, 30, 40, 50, 60},
                   {0}}),
         {.width = 3, .height = 1, .maptype = 1, .map = {10, 40, 20, 50, 30, 60},
          .data = {1, 0, 1, 0}},
         WRITING8_MAP},
        {"2-bit palette of 3 entries", {"-t", "encoded"},
         png_file({PNG_COLOR_TYPE_PALETTE, 2, 5, 1, {2, 2, 2, 2, 0}, false,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9}}),
         {.width = 5, .height = 1, .type = 2, .maptype = 1, .map = {1, 4, 7, 2, 5, 8, 3, 6, 9},
          .data = {0x80, 0x03, 0x02, 0x00, 0x00}},
         "rastwrite: writing depth-8 byte-encoded rasterfile with colormap\n"},
        {"4-bit palette, with -c: the same colormap", {"-c"},
         png_file({PNG_COLOR_TYPE_PALETTE, 4, 2, 1, {15, 3}, false, bytes(48, 7)}),
         {.width = 2, .height = 1, .maptype = 1, .map = bytes(48, 7), .data = {15, 3}},
         WRITING8_MAP},
        {"8-bit palette of 1 entry", {},
         png_file({PNG_COLOR_TYPE_PALETTE, 8, 1, 2, {0, 0}, false, {200, 100, 50}}),
         {.width = 1, .height = 2, .maptype = 1, .map = {200, 100, 50}, .data = {0, 0, 0, 0}},
         WRITING8_MAP},
        {"grey tRNS ignored", {},
         png_file({PNG_COLOR_TYPE_GRAY, 8, 1, 1, {5}, false, {}, {5}}),
         {.width = 1, .height = 1, .data = {5, 0}}, WRITING8},
        {"interlaced RGB", {"-t", "rgb"},
         png_file({PNG_COLOR_TYPE_RGB, 8, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true}),
         {.width = 2, .height = 2, .depth = 24, .type = 3,
          .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
         "rastwrite: writing depth-24 RGB rasterfile\n"},
        {"interlaced 1-bit grey", {},
         png_file({PNG_COLOR_TYPE_GRAY, 1, 9, 2,
                   {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, true}),
         {.width = 9, .height = 2, .depth = 1, .data = {0x80, 0x80, 0x7f, 0x00}},
         "rastwrite: writing depth-1 standard rasterfile\n"},
        {"gamma, colour profiles, text and unknown chunks are not applied", {},
         insert_before(insert_before(png_file({PNG_COLOR_TYPE_GRAY, 8, 1, 1, {77}}), "IDAT",
                                     ignored),
                       "IEND", png_chunk("tEXt", from_string("After"))),
         {.width = 1, .height = 1, .data = {77, 0}}, WRITING8},
    };
    for (const auto& c : cases) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (pipe ? ", from a pipe" : ""));
            std::vector<std::string> args = {RASTWRITE_PATH};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const run_result r = run_program(args, c.png, {.stdin_pipe = pipe});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(out_bytes(r), make_raster(c.expected));
            EXPECT_EQ(r.err, c.message);
        }
    }
}

namespace {

// The PNM image of the samples of s (not a palette image), as rastwrite
// must treat them: one-bit grey as PBM (where 1 is black), other grey as
// PGM, colour as PPM, with alpha as PAM.
bytes pnm_of(const png_shape& s)
{
    const uint32_t maxval = (uint32_t(1) << s.bit_depth) - 1;
    const std::string size = std::to_string(s.width) + " " + std::to_string(s.height);
    const int channels = png_channels(s.colour_type);
    bytes out;
    if (s.colour_type == PNG_COLOR_TYPE_GRAY && s.bit_depth == 1) {
        out = from_string("P4\n" + size + "\n");
        for (uint32_t y = 0; y < s.height; ++y) {
            bytes row((s.width + 7) / 8, 0);
            for (uint32_t x = 0; x < s.width; ++x)
                if (s.samples[size_t(y) * s.width + x] == 0) row[x / 8] |= uint8_t(0x80 >> x % 8);
            out = out + row;
        }
        return out;
    }
    if (s.colour_type & PNG_COLOR_MASK_ALPHA) {
        out = from_string("P7\nWIDTH " + std::to_string(s.width) + "\nHEIGHT " +
                          std::to_string(s.height) + "\nDEPTH " + std::to_string(channels) +
                          "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
                          (channels == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") + "\nENDHDR\n");
    } else {
        out = from_string(std::string(channels == 1 ? "P5\n" : "P6\n") + size + "\n" +
                          std::to_string(maxval) + "\n");
    }
    for (const uint16_t v : s.samples) {
        if (s.bit_depth == 16) out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    return out;
}

struct png_kind {
    const char* name;
    int colour_type;
    int bit_depth;
};

std::ostream& operator<<(std::ostream& out, const png_kind& k) { return out << k.name; }

class RastwritePngKind : public testing::TestWithParam<png_kind> {};

}  // namespace

// Every colour type and depth, interlaced or not, from a file or a pipe,
// gives the very file (and message, or refusal) that the PNM image of the
// same samples gives: the PNM road is tested on its own, so this holds
// the PNG road to it. Sizes: smaller than an interlacing block (passes
// with no pixels), odd, several bands of rows, and rows wider than a band
// (taken in stretches).
TEST_P(RastwritePngKind, GivesThePnmImagesRasterfile)
{
    const png_kind k = GetParam();
    std::mt19937 rng(uint32_t(k.colour_type * 17 + k.bit_depth));
    const uint32_t limit = 1u << k.bit_depth;
    const size_t channels = size_t(png_channels(k.colour_type));
    struct size {
        uint32_t width, height;
        size_t distinct;  // sample values; at most 6 keeps colour within 256 colours
    };
    std::vector<size> sizes = {{7, 5, 6}, {37, 29, 6}};
    // Several bands of 16-bit RGBA; rows of 8-bit grey, 16-bit RGB and bits
    // wider than a band; more colours than a colormap holds.
    const auto is = [&](int colour_type, int bit_depth) {
        return k.colour_type == colour_type && k.bit_depth == bit_depth;
    };
    if (is(PNG_COLOR_TYPE_RGB_ALPHA, 16)) sizes.push_back({301, 250, 5});
    if (is(PNG_COLOR_TYPE_GRAY, 8)) sizes.push_back({140001, 2, 9});
    if (is(PNG_COLOR_TYPE_RGB, 16)) sizes.push_back({25001, 3, 4});
    if (is(PNG_COLOR_TYPE_GRAY, 1)) sizes.push_back({1100003, 2, 2});
    if (is(PNG_COLOR_TYPE_RGB, 8)) sizes.push_back({40, 30, 256});

    const std::vector<std::string> option_sets[] = {{}, {"-t", "encoded", "-c"}};
    for (const size& z : sizes) {
        const size_t samples = size_t(z.width) * z.height * channels;
        png_shape shape = {k.colour_type, k.bit_depth, z.width, z.height,
                          random_samples(rng, samples, limit, z.distinct)};
        const std::string pnm_path = write_temp_file("same.pnm", pnm_of(shape));
        const std::string png_path = write_temp_file("same.png", png_file(shape));
        shape.interlaced = true;
        const std::string interlaced_path = write_temp_file("same-interlaced.png", png_file(shape));
        for (const auto& options : option_sets) {
            std::vector<std::string> args = {RASTWRITE_PATH};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<std::string> from_pnm = args;
            from_pnm.push_back(pnm_path);
            const run_result expected = run_program(from_pnm);
            for (const std::string& path : {png_path, interlaced_path}) {
                const bytes png = read_file(path);
                std::vector<std::string> from_png = args;
                from_png.push_back(path);
                for (const bool pipe : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << z.width << " x " << z.height
                                 << (path == interlaced_path ? ", interlaced" : "") << ", options "
                                 << testing::PrintToString(options)
                                 << (pipe ? ", from a pipe" : ""));
                    const run_result r = pipe ? run_program(args, png, {.stdin_pipe = true})
                                              : run_program(from_png);
                    EXPECT_EQ(r.status, expected.status);
                    EXPECT_TRUE(r.out == expected.out);
                    EXPECT_EQ(r.err, expected.err);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RastwritePngKind,
    testing::Values(png_kind{"Grey1", PNG_COLOR_TYPE_GRAY, 1},
                    png_kind{"Grey2", PNG_COLOR_TYPE_GRAY, 2},
                    png_kind{"Grey4", PNG_COLOR_TYPE_GRAY, 4},
                    png_kind{"Grey8", PNG_COLOR_TYPE_GRAY, 8},
                    png_kind{"Grey16", PNG_COLOR_TYPE_GRAY, 16},
                    png_kind{"GreyAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                    png_kind{"GreyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
                    png_kind{"Rgb8", PNG_COLOR_TYPE_RGB, 8},
                    png_kind{"Rgb16", PNG_COLOR_TYPE_RGB, 16},
                    png_kind{"Rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
                    png_kind{"Rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16}),
    [](const testing::TestParamInfo<png_kind>& info) { return std::string(info.param.name); });

// A palette image's colormap is its palette, and its stored bytes are its
// indexes, at every depth, interlaced or not, from a file or a pipe.
TEST(RastwritePng, KeepsThePaletteAndTheIndexes)
{
    std::mt19937 rng(3);
    struct {
        int bit_depth;
        uint32_t entries, width, height;
    } const cases[] = {{1, 2, 9, 7}, {2, 3, 13, 11}, {4, 16, 301, 250}, {8, 200, 33, 17},
                       {8, 256, 140001, 2}};
    for (const auto& c : cases) {
        bytes palette(c.entries * 3);
        for (uint8_t& v : palette) v = uint8_t(rng());
        const std::vector<uint16_t> indexes =
            random_samples(rng, size_t(c.width) * c.height, c.entries, std::min(c.entries, 40u));
        for (const bool interlaced : {false, true}) {
            const bytes png = png_file({PNG_COLOR_TYPE_PALETTE, c.bit_depth, c.width, c.height,
                                        indexes, interlaced, palette});
            for (const bool pipe : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.bit_depth << "-bit palette of " << c.entries
                                                << (interlaced ? ", interlaced" : "")
                                                << (pipe ? ", from a pipe" : ""));
                const run_result r =
                    run_program({RASTWRITE_PATH, "-q", "-t", "encoded"}, png, {.stdin_pipe = pipe});
                ASSERT_EQ(r.status, 0) << r.err;
                const file_ptr f = stream_of(out_bytes(r));
                raster_header h;
                ASSERT_EQ(raster_read_header(f.get(), &h), 0);
                EXPECT_EQ(h.width, int32_t(c.width));
                EXPECT_EQ(h.height, int32_t(c.height));
                EXPECT_EQ(h.depth, 8);
                EXPECT_EQ(h.maptype, RASTER_MAP_EQUAL_RGB);
                raster_colormap map = {};
                ASSERT_EQ(raster_read_colormap(f.get(), &h, &map), 0);
                ASSERT_EQ(map.length, int32_t(c.entries));
                for (uint32_t i = 0; i < c.entries; ++i)
                    for (int t = 0; t < 3; ++t)
                        EXPECT_EQ(map.map[t][i], palette[3 * i + size_t(t)]) << i;
                raster_image* image = raster_read_image(f.get(), &h);
                ASSERT_NE(image, nullptr);
                const size_t linebytes = size_t(image->data->linebytes);
                size_t differ = 0;
                for (uint32_t y = 0; y < c.height; ++y)
                    for (uint32_t x = 0; x < c.width; ++x)
                        differ += image->data->image[y * linebytes + x] !=
                                  indexes[size_t(y) * c.width + x];
                EXPECT_EQ(differ, 0u);
                raster_image_free(image);
                for (uint8_t* table : map.map) std::free(table);
            }
        }
    }
}

// Every refusal is one line and status 1 with nothing written, from a file
// or a pipe; faults in the last rows and after them are found before the
// first byte of output.
TEST(RastwritePng, RefusesWithAMessageAndNoOutput)
{
    std::mt19937 rng(13);
    const png_shape grey = {PNG_COLOR_TYPE_GRAY, 8, 61, 40, random_samples(rng, 61 * 40, 256, 30)};
    const bytes good = png_file(grey);
    const size_t idat = find_chunk(good, "IDAT").at;
    png_shape interlaced_grey = grey;
    interlaced_grey.interlaced = true;
    const bytes interlaced = png_file(interlaced_grey);
    std::vector<uint16_t> colours;
    for (uint16_t i = 0; i < 257; ++i)
        colours.insert(colours.end(), {uint16_t(i % 256), uint16_t(i / 256), 7});
    // The last index past a palette of 5 entries.
    std::vector<uint16_t> indexes(9 * 4, 4);
    indexes.back() = 5;

    const std::string READ = "rastwrite: unable to read the PNG image: ";
    struct {
        const char* name;
        std::vector<std::string> options;
        bytes png;
        std::string message;
    } const cases[] = {
        {"part of the signature", {}, bytes(good.begin(), good.begin() + 5),
         "rastwrite: unable to read the image: not a PBM, PGM, PPM, PAM or PNG image\n"},
        {"the signature alone", {}, bytes(good.begin(), good.begin() + 8),
         READ + "premature end of data\n"},
        {"cut in the header", {}, bytes(good.begin(), good.begin() + 20),
         READ + "premature end of data\n"},
        {"cut in the image data", {}, bytes(good.begin(), good.begin() + long(idat) + 30),
         READ + "premature end of data\n"},
        {"interlaced, cut in the image data", {"-t", "encoded"},
         bytes(interlaced.begin(), interlaced.end() - 40),
         READ + "premature end of data\n"},
        {"no IEND", {}, bytes(good.begin(), good.end() - 12), READ + "premature end of data\n"},
        {"a CRC error in the last IDAT", {}, patch_last(good, "IDAT", true),
         READ + "IDAT: CRC error\n"},
        // The last byte of the image data is its check, read after every row.
        {"a damaged check of the image data", {"-t", "encoded", "-c"},
         patch_last(good, "IDAT", false), READ + "IDAT: incorrect data check\n"},
        {"a CRC error in IEND", {}, patch_last(good, "IEND", true), READ + "IEND: CRC error\n"},
        {"too little image data", {},
         png_with_header(3, 100, 8, PNG_COLOR_TYPE_GRAY, 0, {0, 1, 2, 3}),
         READ + "not enough image data\n"},
        {"a depth PNG has not", {}, png_with_header(1, 1, 3, PNG_COLOR_TYPE_GRAY, 0, {0, 0}),
         READ + "invalid bit depth in IHDR\n"},
        {"no width", {}, png_with_header(0, 1, 8, PNG_COLOR_TYPE_GRAY, 0, {0, 0}),
         READ + "image width is zero in IHDR\n"},
        {"an unknown critical chunk", {},
         png_with_header(1, 1, 8, PNG_COLOR_TYPE_GRAY, 0, {0, 0}, png_chunk("CRIT", {1})),
         READ + "CRIT: unhandled critical chunk\n"},
        {"a palette image without a palette", {},
         png_with_header(1, 1, 8, PNG_COLOR_TYPE_PALETTE, 0, {0, 0}),
         READ + "IDAT: Missing PLTE before IDAT\n"},
        {"an index past the palette in the last row", {},
         png_file({PNG_COLOR_TYPE_PALETTE, 4, 9, 4, indexes, false, bytes(15, 1)}),
         READ + "palette index 5 is past the end of a palette of 5 entries\n"},
        {"interlaced, an index past the palette", {"-c"},
         png_file({PNG_COLOR_TYPE_PALETTE, 4, 9, 4, indexes, true, bytes(15, 1)}),
         READ + "palette index 5 is past the end of a palette of 5 entries\n"},
        {"too many colours for a colormap", {"-c"},
         png_file({PNG_COLOR_TYPE_RGB, 8, 257, 1, colours}),
         "rastwrite: the image has more than 256 colours, too many for a colormap\n"},
        // Refused from the header, before any row is decoded.
        {"too large for a rasterfile", {},
         png_with_header(50000, 50000, 8, PNG_COLOR_TYPE_GRAY, 0, {0, 0}),
         "rastwrite: a 50000 x 50000 image is too large for a depth-8 rasterfile\n"},
        {"interlaced, too large to hold", {},
         png_with_header(20000, 20000, 8, PNG_COLOR_TYPE_GRAY, 1, {0, 0}),
         READ + "an interlaced 20000 x 20000 image takes more than 256 MiB to decode\n"},
        {"rows too wide to decode", {},
         png_with_header(3000000, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, 0, {0, 0}),
         READ + "rows of 3000000 pixels take more than 16 MiB each to decode\n"},
        {"rows too wide even at one bit", {},
         png_with_header(200000000, 1, 1, PNG_COLOR_TYPE_GRAY, 0, {0, 0}),
         READ + "image width exceeds user limit in IHDR\n"},
    };
    for (const auto& c : cases) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (pipe ? ", from a pipe" : ""));
            std::vector<std::string> args = {RASTWRITE_PATH};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const run_result r = run_program(args, c.png, {.stdin_pipe = pipe});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
        }
    }
}

// Programs run one after another on one standard input, a regular file
// holding two images, each convert their own: rastwrite leaves the
// descriptor just after a PNG's IEND, whatever it read ahead.
TEST(RastwritePng, ProgramsSharingAFileTakeOneImageEach)
{
    std::mt19937 rng(17);
    const bytes grey = png_file({PNG_COLOR_TYPE_GRAY, 8, 7, 5, random_samples(rng, 35, 256, 9)});
    const bytes colour =
        png_file({PNG_COLOR_TYPE_RGB, 16, 9, 9, random_samples(rng, 243, 65536, 7), true});
    const bytes large = png_file(
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 700, 600, random_samples(rng, 700 * 600 * 2, 256, 80)});
    const bytes pgm = from_string("P5 2 1 255\n\x01\x02");
    struct {
        const char* name;
        std::vector<std::string> options;
        bytes first, second;
    } const cases[] = {
        {"two small PNG images", {}, grey, colour},
        {"a large PNG image, then a PNM image", {"-t", "encoded"}, large, pgm},
        {"an interlaced PNG read for its colours, then a PNG", {"-c"}, colour, grey},
        {"a PNM image, then a PNG", {}, pgm, grey},
    };
    const std::string out1 = write_temp_file("shared1.ras", {});
    const std::string out2 = write_temp_file("shared2.ras", {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string run = "\"$0\" -q";
        for (const std::string& option : c.options) run += " " + option;
        const run_result r = run_program(
            {"/bin/sh", "-c", run + " >" + out1 + " && " + run + " >" + out2, RASTWRITE_PATH},
            c.first + c.second);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> alone = {RASTWRITE_PATH, "-q"};
        alone.insert(alone.end(), c.options.begin(), c.options.end());
        EXPECT_TRUE(read_file(out1) == out_bytes(run_program(alone, c.first)));
        EXPECT_TRUE(read_file(out2) == out_bytes(run_program(alone, c.second)));
    }
}

// A non-interlaced image is decoded a few rows at a time, in an address
// space far smaller than its decoded samples, from a file or a pipe (whose
// compressed bytes are held); and a header's claim alone obtains nothing.
TEST(RastwritePng, DecodesInBoundedMemory)
{
    constexpr uint64_t ALLOWANCE_BYTES = 16 << 20;
    const uint32_t width = 2000, height = 2000;  // 24 MB of 16-bit RGB samples
    std::vector<uint16_t> samples(size_t(width) * height * 3);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(i / 3 % width * 16);
    const bytes large = png_file({PNG_COLOR_TYPE_RGB, 16, width, height, samples});
    ASSERT_LT(large.size(), size_t(4) << 20);
    struct {
        const char* name;
        bytes png;
        int status;
        std::string err;
    } const cases[] = {
        {"24 MB of samples", large, 0, "rastwrite: writing depth-24 RGB rasterfile\n"},
        {"1.6 G pixels claimed, two rows there",
         png_with_header(40000, 40000, 8, PNG_COLOR_TYPE_GRAY, 0, bytes(2 * 40001, 0)), 1,
         "rastwrite: unable to read the PNG image: not enough image data\n"},
    };
    for (const auto& c : cases) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (pipe ? ", from a pipe" : ""));
            run_options limits;
            limits.memory_bytes = ALLOWANCE_BYTES;
            limits.stdin_pipe = pipe;
            limits.stdout_path = "/dev/null";
            const run_result r = run_program({RASTWRITE_PATH, "-t", "rgb"}, c.png, limits);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// The image is decoded once: the passes after the first read the rows it
// decoded, kept in memory or, for a larger image, in a temporary file. A
// file overwritten after the first pass changes nothing.
TEST(RastwritePng, DecodesTheImageOnce)
{
    // 0.96 and 4.8 MB of samples that do not compress: both files are
    // larger than the window the input is read through, so a second
    // decoding would read the file again.
    std::mt19937 rng(23);
    for (const uint32_t width : {1000u, 5000u}) {
        SCOPED_TRACE(width);
        const uint32_t height = 960;
        std::vector<uint16_t> samples(size_t(width) * height);
        for (uint16_t& sample : samples) sample = uint16_t(rng() & 0xff);
        const std::string path = write_temp_file("once.png",
                                                 png_file({PNG_COLOR_TYPE_GRAY, 8, width, height, samples}));
        FILE* const in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        pngin_reader r = {};
        ASSERT_EQ(pngin_open(&r, in), PNGIN_OK) << r.reason;
        ASSERT_EQ(pngin_start(&r, width * 8), PNGIN_OK) << r.reason;
        for (const bool overwritten : {false, true}) {
            if (overwritten) {
                FILE* const out = std::fopen(path.c_str(), "r+b");
                ASSERT_NE(out, nullptr);
                const bytes zeros(64, 0);
                EXPECT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), out), zeros.size());
                std::fclose(out);
            }
            ASSERT_EQ(pngin_rewind(&r), 0) << r.reason;
            std::vector<uint16_t> rows;
            for (uint32_t y = 0; y < height; y += 8) {
                const uint8_t* const taken = pngin_take(&r, width * 8);
                ASSERT_NE(taken, nullptr) << r.reason;
                rows.insert(rows.end(), taken, taken + width * 8);
            }
            EXPECT_EQ(pngin_finish(&r), 0) << r.reason;
            EXPECT_TRUE(rows == samples);
        }
        pngin_close(&r);
        std::fclose(in);
    }
}

// A stream that cannot be read again (a pipe) is decoded again from the
// bytes the source kept as they arrived, whenever rows cannot be kept
// (here no temporary file can be made): every pass, a whole one or one cut
// short, gives the same rows, and the stream is left right after IEND.
TEST(RastwritePng, DecodesAStreamAgainFromTheBytesKept)
{
    // 4.8 MB of samples that do not compress: more than rows are kept of
    // in memory, and a file larger than the source's window.
    std::mt19937 rng(29);
    const uint32_t width = 5000, height = 960;
    std::vector<uint16_t> samples(size_t(width) * height);
    for (uint16_t& sample : samples) sample = uint16_t(rng() & 0xff);
    bytes file = png_file({PNG_COLOR_TYPE_GRAY, 8, width, height, samples});
    const size_t png_bytes = file.size();
    file.push_back('t');
    // fmemopen's stream has no descriptor: it is read as a pipe is.
    FILE* const in = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(in, nullptr);
    const char* const tmpdir = std::getenv("TMPDIR");
    const std::string saved = tmpdir ? tmpdir : "";
    setenv("TMPDIR", "/nonexistent/rastwrite-test", 1);
    pngin_reader r = {};
    ASSERT_EQ(pngin_open(&r, in), PNGIN_OK) << r.reason;
    const int started = pngin_start(&r, width * 8);
    if (tmpdir)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(started, PNGIN_OK) << r.reason;
    for (const uint32_t rows_taken : {height / 2, height, height}) {
        SCOPED_TRACE(rows_taken);
        ASSERT_EQ(pngin_rewind(&r), 0) << r.reason;
        std::vector<uint16_t> rows;
        for (uint32_t y = 0; y < rows_taken; y += 8) {
            const uint8_t* const taken = pngin_take(&r, width * 8);
            ASSERT_NE(taken, nullptr) << r.reason;
            rows.insert(rows.end(), taken, taken + width * 8);
        }
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), samples.begin()));
        if (rows_taken == height) {
            EXPECT_EQ(pngin_finish(&r), 0) << r.reason;
        }
    }
    pngin_close(&r);
    EXPECT_EQ(std::ftell(in), long(png_bytes));
    EXPECT_EQ(std::getc(in), 't');
    std::fclose(in);
}
