// SPDX-License-Identifier: MIT
// The PNG writer against libpng: for every kind of image, size and level,
// an image whose filtered rows fit in one piece is the PNG libpng writes
// with rastconv's settings, byte for byte (libpng is the reference here,
// and reads the pieced images back); a larger one is the same bytes for
// any number of threads.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/png_encode.h"
#include "decoded_image.h"
#include "encode/formats.h"
#include "encode/png_filter.h"
#include "encode/png_pieces.h"
#include "fixtures.h"

namespace {

using file_ptr = std::unique_ptr<FILE, decltype(&std::fclose)>;

// The kinds of image rastconv writes as PNG, and the rasterfile each comes from.
enum kind { GREY, RGB, BILEVEL, PALETTE_1BIT, MAP };

struct image_case {
    kind k;
    int32_t width, height;
    int colours = 0;  // MAP: entries in the colormap (2, 4, 16, 200, 256)
};

// A picture with smooth runs and noise, so that every filter wins somewhere.
uint8_t sample(int32_t x, int32_t y, int c, uint32_t* seed)
{
    *seed = *seed * 1103515245u + 12345u;
    const uint32_t noise = (*seed >> 16) & 7;
    switch ((x / 5 + y / 3) % 4) {
    case 0: return uint8_t(x * 3 + c * 40);
    case 1: return uint8_t(y * 5 + x + c);
    case 2: return uint8_t(noise * 31 + c);
    default: return uint8_t(x * y + noise);
    }
}

struct made {
    bytes raster;
    bench_png_image png;       // libpng's settings
    std::vector<uint8_t> rows; // the rows libpng is given
    bytes palette;
};

made make(const image_case& c, int level)
{
    made m;
    raster_fixture f{.width = c.width, .height = c.height};
    uint32_t seed = uint32_t(c.width * 7919 + c.height);
    const int32_t depth = c.k == RGB ? 24 : c.k == BILEVEL || c.k == PALETTE_1BIT ? 1 : 8;
    const size_t linebytes = 2 * ((size_t(c.width) * size_t(depth) + 15) / 16);
    bench_png_image& p = m.png;
    p.width = uint32_t(c.width);
    p.height = uint32_t(c.height);
    p.level = level;
    f.depth = depth;
    int bits = 8;
    if (c.k == MAP) {
        // Black first, so that the palette is the map as it is.
        f.maptype = 1;
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < c.colours; ++i)
                f.map.push_back(i == 0 ? 0 : uint8_t(i * 37 + ch * 91 + 1));
        bits = c.colours <= 2 ? 1 : c.colours <= 4 ? 2 : c.colours <= 16 ? 4 : 8;
    }
    if (c.k == PALETTE_1BIT) {
        f.maptype = 1;
        f.map = {200, 10, 30, 40, 250, 60};  // the red table, the green, the blue
    }
    p.row_bytes = c.k == RGB ? 3 * size_t(c.width) : depth == 1 ? (size_t(c.width) + 7) / 8 : size_t(c.width);
    for (int32_t y = 0; y < c.height; ++y) {
        bytes row(linebytes, 0);
        for (int32_t x = 0; x < c.width; ++x) {
            if (c.k == RGB) {
                for (int ch = 0; ch < 3; ++ch) row[3 * size_t(x) + size_t(ch)] = sample(x, y, ch, &seed);
            } else if (depth == 1) {
                if (sample(x, y, 0, &seed) & 0x10) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
            } else {
                const uint8_t v = sample(x, y, 0, &seed);
                row[size_t(x)] = c.k == MAP ? uint8_t(v % c.colours) : v;
            }
        }
        m.rows.insert(m.rows.end(), row.begin(), row.begin() + long(p.row_bytes));
        f.data.insert(f.data.end(), row.begin(), row.end());
    }
    f.type = c.k == RGB ? 3 : 1;  // RGB type: red, green, blue as stored
    m.raster = make_raster(f);
    p.rows = m.rows.data();
    switch (c.k) {
    case GREY: p.color_type = PNG_COLOR_TYPE_GRAY; break;
    case RGB: p.color_type = PNG_COLOR_TYPE_RGB; break;
    case BILEVEL:
        p.color_type = PNG_COLOR_TYPE_GRAY;
        p.bits = 1;
        p.invert = true;
        break;
    case PALETTE_1BIT:
        p.color_type = PNG_COLOR_TYPE_PALETTE;
        p.bits = 1;
        m.palette = {200, 30, 250, 10, 40, 60};
        break;
    case MAP:
        p.color_type = PNG_COLOR_TYPE_PALETTE;
        p.bits = bits;
        p.pack = bits < 8;
        for (int i = 0; i < c.colours; ++i)
            for (int ch = 0; ch < 3; ++ch) m.palette.push_back(f.map[size_t(ch * c.colours + i)]);
        break;
    }
    p.entries = int(m.palette.size() / 3);
    p.palette = m.palette.data();
    return m;
}

std::string read_all(FILE* f)
{
    std::string s(size_t(std::ftell(f)), '\0');
    std::rewind(f);
    if (std::fread(s.data(), 1, s.size(), f) != s.size()) s.clear();
    return s;
}

// rastconv's PNG of the raster, or "" with the failure recorded.
std::string ours(const bytes& raster, int level, int threads)
{
    pm_source src;
    pm_source_open_memory(&src, raster.data(), raster.size(), true);
    static raster_input image;
    char message[256];
    std::string out;
    if (raster_input_prepare(&src, &image, message, sizeof message) != 0) {
        ADD_FAILURE() << message;
    } else {
        file_ptr f(std::tmpfile(), &std::fclose);
        rastconv_png_options options;
        options.level = level;
        options.threads = threads;
        if (rastconv_write_png(&src, &image, f.get(), &options, message, sizeof message) != 0)
            ADD_FAILURE() << message;
        else
            out = read_all(f.get());
        raster_input_release(&image);
    }
    pm_source_close(&src);
    return out;
}

std::string libpng(const bench_png_image& p)
{
    file_ptr f(std::tmpfile(), &std::fclose);
    EXPECT_TRUE(bench_png_encode(p, f.get()));
    return read_all(f.get());
}

const char* kind_name(kind k)
{
    static const char* const names[] = {"grey", "rgb", "bilevel", "1-bit palette", "map"};
    return names[k];
}

TEST(PngWrite, SameBytesAsLibpngForEveryKindSizeAndLevel)
{
    std::vector<image_case> cases;
    for (kind k : {GREY, RGB, BILEVEL, PALETTE_1BIT})
        for (auto [w, h] : {std::pair{1, 1}, {1, 9}, {9, 1}, {2, 2}, {7, 5}, {33, 17}, {129, 64}})
            cases.push_back({k, w, h});
    for (int colours : {2, 4, 16, 200, 256})
        for (auto [w, h] : {std::pair{1, 1}, {5, 3}, {31, 20}, {300, 40}})
            cases.push_back({MAP, w, h, colours});
    // The largest images that are still one piece (zlib's full window), and
    // one that outgrows libpng's narrowed window by a byte.
    cases.push_back({GREY, 1023, 512});
    cases.push_back({RGB, 341, 512});
    cases.push_back({GREY, 16121, 1});
    cases.push_back({GREY, 127, 128});
    for (const image_case& c : cases) {
        for (int level = 0; level <= 9; ++level) {
            if (c.width * c.height > 100000 && level % 4 != 0) continue;  // the large ones at 0, 4, 8
            SCOPED_TRACE(std::string(kind_name(c.k)) + " " + std::to_string(c.width) + " x " +
                         std::to_string(c.height) + ", " + std::to_string(c.colours) +
                         " colours, level " + std::to_string(level));
            const made m = make(c, level);
            const std::string expected = libpng(m.png);
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(ours(m.raster, level, 1) == expected);
        }
    }
}

TEST(PngWrite, PiecedImagesAreTheSameForAnyThreadsAndReadBack)
{
    const struct {
        image_case c;
        int level;
    } cases[] = {
        {{GREY, 1023, 513}, 4},   // a byte past one piece
        {{RGB, 700, 900}, 4},     // several pieces, rows across the cuts
        {{RGB, 500, 400}, 1},
        {{RGB, 500, 400}, 9},
        {{MAP, 3000, 300, 256}, 4},
        {{BILEVEL, 9000, 600}, 6},
    };
    for (const auto& [c, level] : cases) {
        {
            SCOPED_TRACE(std::string(kind_name(c.k)) + " " + std::to_string(c.width) + " x " +
                         std::to_string(c.height) + ", level " + std::to_string(level));
            const made m = make(c, level);
            const std::string one = ours(m.raster, level, 1);
            for (int threads : {2, 3, 64}) EXPECT_TRUE(ours(m.raster, level, threads) == one) << threads;
            // libpng reads it back to the pixels libpng's own PNG holds.
            const decoded_image got = decode_png(one);
            const decoded_image want = decode_png(libpng(m.png));
            EXPECT_EQ(got.error, "");
            EXPECT_EQ(got.form, want.form);
            EXPECT_TRUE(got.rgb == want.rgb);
            // A hair larger than one deflate of the whole.
            EXPECT_LE(double(one.size()), 1.01 * double(libpng(m.png).size()) + 64);
            // igzip's stream (-z fast) holds the same pixels.
            const decoded_image fast = decode_png(ours(m.raster, RASTCONV_PNG_LEVEL_FAST, 1));
            EXPECT_EQ(fast.error, "");
            EXPECT_TRUE(fast.rgb == want.rgb);
        }
    }
}

// Pieces written out in order reach the writer even when it fails part way.
TEST(PngWrite, PiecesStopAtAFailedWrite)
{
    struct sink {
        size_t written = 0;
        size_t limit = 0;
    };
    const auto put = [](void* user, const uint8_t*, size_t n) {
        sink* s = static_cast<sink*>(user);
        if (s->written + n > s->limit) return -1;
        s->written += n;
        return 0;
    };
    std::vector<uint8_t> data(5 * PNG_PIECE_BYTES / 2);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * i >> 7);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        sink s{0, 1000};
        char error[128] = "";
        png_pieces* p = png_pieces_start(4, 1, threads, put, &s, error, sizeof error);
        ASSERT_NE(p, nullptr) << error;
        const int added = png_pieces_add(p, data.data(), data.size(), error, sizeof error);
        EXPECT_TRUE(added != 0 || png_pieces_finish(p, error, sizeof error) != 0);
        png_pieces_free(p);
        EXPECT_LE(s.written, s.limit);
    }
}

}  // namespace
