// SPDX-License-Identifier: MIT
// Packing stored rows into raw PNM bytes must give exactly what expanding
// them into pixels and writing those gives, for every depth, byte order,
// colormap and output kind, whole rows and rows in pieces, with and without
// the processor's shuffle instructions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rastconv/expand.h"
#include "rastconv/pack.h"
#include "fixtures.h"

namespace {

struct pack_case {
    const char* name;
    int32_t depth;
    int32_t type;
    int32_t maptype;  // RASTER_MAP_NONE for no colormap
    bytes map;        // equal-RGB: the three tables one after another
    int format;
    pnm_pixel zero_pixel = {};
    pnm_pixel one_pixel = {};
};

bytes table(size_t entries, uint8_t start, uint8_t step)
{
    bytes t(entries);
    for (size_t i = 0; i < entries; ++i) t[i] = uint8_t(start + i * step);
    return t;
}

// The colormap record over the case's bytes.
raster_colormap colormap(const pack_case& c)
{
    raster_colormap m{};
    m.type = c.maptype;
    auto* base = const_cast<uint8_t*>(c.map.data());
    if (c.maptype == RASTER_MAP_RAW) {
        m.length = int32_t(c.map.size());
        m.map[0] = m.map[1] = m.map[2] = base;
    } else {
        m.length = int32_t(c.map.size() / 3);
        for (int k = 0; k < 3; ++k) m.map[k] = base + k * m.length;
    }
    return m;
}

// What the pixel path writes for one row.
std::string through_pixels(const pack_case& c, const raster_colormap* map, const bytes& row,
                           int cols)
{
    static expand_plan plan;
    const bool grey = c.format != PPM_FORMAT;
    expand_plan_init(&plan, c.depth, c.type, map, grey, c.zero_pixel, c.one_pixel);
    std::vector<pnm_pixel> pixels(static_cast<size_t>(cols));
    expand_row(plan, row.data(), cols, pixels.data());
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    pnm_writepnmrow(f, pixels.data(), cols, c.format == PBM_FORMAT ? 1 : 255, c.format, 0);
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

// Packs the row in pieces of `piece` pixels (every pixel at once for 0).
// Each piece's stored bytes sit in a block of exactly their size and the
// output in one of exactly its size plus the slack, so that the sanitizer
// build catches a routine that reads or writes past them.
std::string packed(const pack_plan& plan, const bytes& row, int cols, int piece)
{
    std::string out;
    for (int x = 0; x < cols;) {
        const int n = piece ? std::min(piece, cols - x) : cols;
        const size_t from = size_t(pack_stored_bytes(plan.depth, uint64_t(x)));
        const bytes stored(row.begin() + long(from),
                           row.begin() + long(from + pack_stored_bytes(plan.depth, uint64_t(n))));
        std::vector<uint8_t> block(size_t(pack_output_bytes(plan.format, uint64_t(n))) +
                                   PACK_SLACK);
        const uint8_t* end = plan.pack(plan, stored.data(), size_t(n), block.data());
        EXPECT_EQ(size_t(end - block.data()), pack_output_bytes(plan.format, uint64_t(n)));
        out.append(reinterpret_cast<const char*>(block.data()), size_t(end - block.data()));
        x += n;
    }
    return out;
}

}  // namespace

TEST(Pack, AgreesWithThePixelPath)
{
    const bytes grey_map = table(256, 0, 1) + table(256, 0, 1) + table(256, 0, 1);
    const bytes colour_map = table(256, 255, 255) + table(256, 7, 3) + table(256, 1, 1);
    const pack_case cases[] = {
        {"depth 1 to PBM", 1, RASTER_TYPE_STANDARD, RASTER_MAP_NONE, {}, PBM_FORMAT, {0, 0, 1},
         {0, 0, 0}},
        {"depth 1 to PGM", 1, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB, {}, PGM_FORMAT,
         {0, 0, 30}, {0, 0, 200}},
        {"depth 1 to PPM", 1, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB, {}, PPM_FORMAT,
         {255, 0, 9}, {1, 2, 3}},
        {"depth 8 grey", 8, RASTER_TYPE_STANDARD, RASTER_MAP_NONE, {}, PGM_FORMAT},
        {"depth 8, equal grey tables", 8, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB,
         table(100, 9, 2) + table(100, 9, 2) + table(100, 9, 2), PGM_FORMAT},
        {"depth 8, raw map of 5", 8, RASTER_TYPE_STANDARD, RASTER_MAP_RAW, table(5, 50, 1),
         PGM_FORMAT},
        {"depth 8, identity raw map", 8, RASTER_TYPE_STANDARD, RASTER_MAP_RAW, table(256, 0, 1),
         PGM_FORMAT},
        {"depth 8 colour", 8, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB, colour_map, PPM_FORMAT},
        {"depth 8 colour, 3 entries", 8, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB,
         {1, 2, 3, 4, 5, 6, 7, 8, 9}, PPM_FORMAT},
        {"depth 24", 24, RASTER_TYPE_STANDARD, RASTER_MAP_NONE, {}, PPM_FORMAT},
        {"depth 24 RGB", 24, RASTER_TYPE_RGB, RASTER_MAP_NONE, {}, PPM_FORMAT},
        {"depth 24 mapped", 24, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB, colour_map,
         PPM_FORMAT},
        {"depth 24 identity map", 24, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB, grey_map,
         PPM_FORMAT},
        {"depth 24 RGB, raw map of 7", 24, RASTER_TYPE_RGB, RASTER_MAP_RAW, table(7, 200, 5),
         PPM_FORMAT},
        {"depth 32", 32, RASTER_TYPE_STANDARD, RASTER_MAP_NONE, {}, PPM_FORMAT},
        {"depth 32 RGB", 32, RASTER_TYPE_RGB, RASTER_MAP_NONE, {}, PPM_FORMAT},
        {"depth 32 mapped", 32, RASTER_TYPE_STANDARD, RASTER_MAP_EQUAL_RGB, colour_map,
         PPM_FORMAT},
        {"depth 32 RGB mapped", 32, RASTER_TYPE_RGB, RASTER_MAP_EQUAL_RGB, colour_map,
         PPM_FORMAT},
    };
    // Widths around the shuffle's steps (4 and 5 pixels) and a byte of
    // depth-1 pixels, and one long enough for many steps.
    const int widths[] = {1, 3, 4, 5, 6, 7, 8, 9, 11, 16, 17, 21, 101};
    std::mt19937 random(9);
    for (const pack_case& c : cases) {
        const raster_colormap map = colormap(c);
        const raster_colormap* tables = c.maptype == RASTER_MAP_NONE ? nullptr : &map;
        for (const bool simd : {true, false}) {
            static pack_plan plan;
            pack_plan_init(&plan, c.depth, c.type, tables, c.format, c.zero_pixel, c.one_pixel,
                           simd);
            for (const int cols : widths) {
                SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(cols) +
                             (simd ? "" : ", portable"));
                // Random bytes throughout, the row's filler included.
                bytes row(size_t(raster_linebytes(cols, c.depth)));
                for (uint8_t& b : row) b = uint8_t(random());
                const std::string expected = through_pixels(c, tables, row, cols);
                EXPECT_EQ(packed(plan, row, cols, 0), expected);
                EXPECT_EQ(packed(plan, row, cols, 8), expected);
                EXPECT_EQ(packed(plan, row, cols, 16), expected);
            }
        }
    }
}
