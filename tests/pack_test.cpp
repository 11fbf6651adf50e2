// SPDX-License-Identifier: MIT
// Packing stored rows into the bytes encoders take, checked against a slow oracle
// written here from the format alone, one pixel at a time: every depth,
// byte order, colormap and output kind, whole rows and rows in pieces, with
// and without the processor's shuffle instructions.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "encode/pack.h"
#include "fixtures.h"

namespace {

struct pack_case {
    const char* name;
    int32_t depth;
    int32_t type;
    int kind;      // PACK_*
    bool mapped;  // the image has a colormap, whose tables follow
    bytes red, green, blue;
    pnm_pixel zero_pixel = {};  // depth 1
    pnm_pixel one_pixel = {};
};

bytes table(size_t entries, uint8_t start, uint8_t step)
{
    bytes t(entries);
    for (size_t i = 0; i < entries; ++i) t[i] = uint8_t(start + i * step);
    return t;
}

// ---- The oracle ---------------------------------------------------------

// An index past the end of a short table gives 0.
uint8_t entry(const bytes& table, uint8_t index) { return index < table.size() ? table[index] : 0; }

// The output bytes of the first `cols` pixels of a stored row.
std::string oracle(const pack_case& c, const uint8_t* stored, int cols)
{
    std::string out;
    const auto sample = [&](int channel, uint8_t v) {
        if (!c.mapped) return v;
        return entry(channel == 0 ? c.red : channel == 1 ? c.green : c.blue, v);
    };
    unsigned pbm_byte = 0;
    for (int x = 0; x < cols; ++x) {
        if (c.depth == 1) {
            // The first pixel of a byte is its most significant bit.
            const bool bit = (stored[x / 8] >> (7 - x % 8)) & 1;
            const pnm_pixel& p = bit ? c.one_pixel : c.zero_pixel;
            if (c.kind == PACK_BILEVEL || c.kind == PACK_PALETTE) {
                // PBM writes black (0) as a 1 bit, a palette the index the
                // bit is; a row ends on a whole byte.
                if (c.kind == PACK_PALETTE ? bit : p.b == 0) pbm_byte |= 0x80u >> (x % 8);
                if (x % 8 == 7 || x == cols - 1) {
                    out += char(pbm_byte);
                    pbm_byte = 0;
                }
            } else if (c.kind == PACK_GREY) {
                out += char(p.b);
            } else {
                out += {char(p.r), char(p.g), char(p.b)};
            }
        } else if (c.depth == 8) {
            const uint8_t v = stored[x];
            if (c.kind == PACK_GREY || c.kind == PACK_PALETTE)
                out += char(sample(0, v));
            else
                out += {char(sample(0, v)), char(sample(1, v)), char(sample(2, v))};
        } else {
            // Three samples, after a pad byte at depth 32: blue, green, red,
            // or red, green, blue for the RGB type.
            const uint8_t* p = stored + x * (c.depth / 8) + (c.depth == 32 ? 1 : 0);
            const bool rgb = c.type == RASTER_TYPE_RGB;
            out += {char(sample(0, rgb ? p[0] : p[2])), char(sample(1, p[1])),
                    char(sample(2, rgb ? p[2] : p[0]))};
        }
    }
    return out;
}

// ---- Driving the packer -------------------------------------------------

size_t stored_bytes(int32_t depth, int pixels)
{
    return depth == 1 ? size_t(pixels + 7) / 8 : size_t(pixels) * size_t(depth / 8);
}

// Packs the row in pieces of `piece` pixels (every pixel at once for 0).
// Each piece's stored bytes sit in a block of exactly their size and the
// output in one of exactly its size plus the slack, so that the sanitizer
// build catches a routine that reads or writes past them.
std::string packed(const pack_case& c, const pack_plan& plan, const bytes& row, int cols,
                   int piece)
{
    std::string out;
    for (int x = 0; x < cols;) {
        const int n = piece ? std::min(piece, cols - x) : cols;
        const size_t from = stored_bytes(c.depth, x);
        const bytes stored(row.begin() + long(from),
                           row.begin() + long(from + stored_bytes(c.depth, n)));
        const size_t expected_bytes = oracle(c, stored.data(), n).size();
        std::vector<uint8_t> block(expected_bytes + PACK_SLACK);
        const uint8_t* end = plan.pack(plan, stored.data(), size_t(n), block.data());
        EXPECT_EQ(size_t(end - block.data()), expected_bytes) << "piece at " << x;
        EXPECT_EQ(pack_plan_output_bytes(plan, uint64_t(n)), expected_bytes) << "piece at " << x;
        out.append(reinterpret_cast<const char*>(block.data()), size_t(end - block.data()));
        x += n;
    }
    return out;
}

// Runs every width and piece size through one plan.
void check_plan(const pack_case& c, const pack_plan& plan, std::mt19937& random)
{
    // Widths around the shuffles' steps (4, 5 and 16 pixels) and a byte of
    // depth-1 pixels, and one long enough for many steps.
    for (const int cols : {1, 3, 4, 5, 6, 7, 8, 9, 11, 16, 17, 21, 33, 101}) {
        SCOPED_TRACE("width " + std::to_string(cols));
        // Random bytes throughout, the row's padding and filler bits
        // included; every other one small, so short tables are hit inside
        // and past their end.
        const size_t used = stored_bytes(c.depth, cols);
        bytes row(used + used % 2);
        for (uint8_t& b : row) b = uint8_t(random() % 2 ? random() % 8 : random());
        const std::string expected = oracle(c, row.data(), cols);
        EXPECT_EQ(packed(c, plan, row, cols, 0), expected);
        EXPECT_EQ(packed(c, plan, row, cols, 8), expected);
        EXPECT_EQ(packed(c, plan, row, cols, 16), expected);
        if (plan.passthrough) {
            // The converter then writes the stored bytes themselves, with
            // a PBM row's filler bits cleared.
            std::string direct(row.begin(), row.begin() + long(expected.size()));
            if (c.depth == 1 && cols % 8) direct.back() &= char(0xff00 >> (cols % 8));
            EXPECT_EQ(direct, expected) << "passed through";
        }
    }
}

}  // namespace

TEST(Pack, MatchesThePixelByPixelOracle)
{
    const bytes identity = table(256, 0, 1);
    const bytes reds = table(256, 255, 255), greens = table(256, 7, 3), blues = table(256, 1, 1);
    const bytes raw7 = table(7, 200, 5);
    const pack_case cases[] = {
        {"depth 1 to PBM", 1, RASTER_TYPE_STANDARD, PACK_BILEVEL, false, {}, {}, {}, {0, 0, 1},
         {0, 0, 0}},
        {"depth 1 to PBM, inverted", 1, RASTER_TYPE_STANDARD, PACK_BILEVEL, false, {}, {}, {},
         {0, 0, 0}, {0, 0, 1}},
        {"depth 1 to PGM", 1, RASTER_TYPE_STANDARD, PACK_GREY, true, {30, 200}, {30, 200},
         {30, 200}, {0, 0, 30}, {0, 0, 200}},
        {"depth 1 to PPM", 1, RASTER_TYPE_STANDARD, PACK_RGB, true, {255, 1}, {0, 2}, {9, 3},
         {255, 0, 9}, {1, 2, 3}},
        {"depth 1 to palette indexes", 1, RASTER_TYPE_STANDARD, PACK_PALETTE, false, {}, {}, {},
         {0, 0, 0}, {0, 0, 0}},
        {"depth 8 grey", 8, RASTER_TYPE_STANDARD, PACK_GREY, false},
        {"depth 8 palette indexes remapped", 8, RASTER_TYPE_STANDARD, PACK_PALETTE, true,
         table(5, 0, 1), table(5, 0, 1), table(5, 0, 1)},
        {"depth 8, equal grey tables of 100", 8, RASTER_TYPE_STANDARD, PACK_GREY, true,
         table(100, 9, 2), table(100, 9, 2), table(100, 9, 2)},
        {"depth 8, raw map of 5", 8, RASTER_TYPE_STANDARD, PACK_GREY, true, table(5, 50, 1),
         table(5, 50, 1), table(5, 50, 1)},
        {"depth 8, identity raw map", 8, RASTER_TYPE_STANDARD, PACK_GREY, true, identity,
         identity, identity},
        {"depth 8 colour", 8, RASTER_TYPE_STANDARD, PACK_RGB, true, reds, greens, blues},
        {"depth 8 colour, 3 entries", 8, RASTER_TYPE_STANDARD, PACK_RGB, true, {1, 2, 3},
         {4, 5, 6}, {7, 8, 9}},
        {"depth 24", 24, RASTER_TYPE_STANDARD, PACK_RGB, false},
        {"depth 24 RGB", 24, RASTER_TYPE_RGB, PACK_RGB, false},
        {"depth 24 mapped", 24, RASTER_TYPE_STANDARD, PACK_RGB, true, reds, greens, blues},
        {"depth 24 identity map", 24, RASTER_TYPE_STANDARD, PACK_RGB, true, identity, identity,
         identity},
        {"depth 24, tables of 3", 24, RASTER_TYPE_STANDARD, PACK_RGB, true, {1, 2, 3},
         {4, 5, 6}, {7, 8, 9}},
        {"depth 24 RGB, raw map of 7", 24, RASTER_TYPE_RGB, PACK_RGB, true, raw7, raw7, raw7},
        {"depth 32", 32, RASTER_TYPE_STANDARD, PACK_RGB, false},
        {"depth 32 RGB", 32, RASTER_TYPE_RGB, PACK_RGB, false},
        {"depth 32 mapped", 32, RASTER_TYPE_STANDARD, PACK_RGB, true, reds, greens, blues},
        {"depth 32 RGB mapped", 32, RASTER_TYPE_RGB, PACK_RGB, true, reds, greens, blues},
        {"depth 32, raw map of 7", 32, RASTER_TYPE_STANDARD, PACK_RGB, true, raw7, raw7, raw7},
    };
    std::mt19937 random(9);
    for (const pack_case& c : cases) {
        // The tables as the converter holds them: 256 entries, 0 past the
        // end of a short table.
        uint8_t tables[3][256] = {};
        const bytes* given[3] = {&c.red, &c.green, &c.blue};
        for (int k = 0; k < 3; ++k) std::copy(given[k]->begin(), given[k]->end(), tables[k]);
        for (const bool simd : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (simd ? "" : ", portable"));
            static pack_plan plan;
            pack_plan_init(&plan, c.depth, c.type, c.mapped ? tables : nullptr, c.kind,
                           c.zero_pixel, c.one_pixel, simd);
            check_plan(c, plan, random);

            // The colormap record form, while callers still use it. Only
            // the tables' own entries are in the record.
            raster_colormap map{};
            map.type = RASTER_MAP_EQUAL_RGB;
            map.length = int32_t(c.red.size());
            map.map[0] = const_cast<uint8_t*>(c.red.data());
            map.map[1] = const_cast<uint8_t*>(c.green.data());
            map.map[2] = const_cast<uint8_t*>(c.blue.data());
            SCOPED_TRACE("from a colormap record");
            pack_plan_init(&plan, c.depth, c.type, c.mapped ? &map : nullptr, c.kind,
                           c.zero_pixel, c.one_pixel, simd);
            check_plan(c, plan, random);
        }
    }
}
