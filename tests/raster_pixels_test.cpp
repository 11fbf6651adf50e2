// SPDX-License-Identifier: MIT
// The choice of two-level, grey or colour pixels from a rasterfile's depth
// and colormap, the exact words of each refusal, and the PBM, PGM or PPM
// image the programs make of each.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "raster/raster_pixels.h"
#include "support/pnm_kind.h"

namespace {

// 256-entry tables as the converter holds them, zero past the given entries.
struct tables_256 {
    // Checks how raster_choose_pixels picks two-level, grey or colour pixels from a header's
    // depth, map type and map length together with the colormap tables. Also checks how
    // raster_pixels_message words each refusal. pnm_kind_of then turns the choice into a PBM, PGM
    // or PPM format with its maxval and, at depth 1, the output values for pixels 0 and 1. Tables
    // are passed as three rows of 256 entries held in tables_256, and a null pointer stands for no
    // colormap read.
    uint8_t t[3][256];
};

// Fills entries 0 and 1 of the red, green and blue rows; value-initialising m first leaves the
// other 254 entries of each row zero.
tables_256 two_entries(const uint8_t red[2], const uint8_t green[2], const uint8_t blue[2])
{
    tables_256 m{};
    for (int i = 0; i < 2; ++i) {
        m.t[0][i] = red[i];
        m.t[1][i] = green[i];
        m.t[2][i] = blue[i];
    }
    return m;
}

// A standard-type 3-by-2 header whose depth and colormap fields come from the case; the other
// fields stay zero.
raster_header header(int32_t depth, int32_t maptype, int32_t maplength)
{
    raster_header h{};
    h.magic = RASTER_MAGIC;
    h.width = 3;
    h.height = 2;
    h.depth = depth;
    h.type = RASTER_TYPE_STANDARD;
    h.maptype = maptype;
    h.maplength = maplength;
    return h;
}

std::string message(const raster_header& h, int status)
{
    // 128 bytes holds every message the table below expects, the longest being about 70
    // characters.
    char buf[128];
    const int n = raster_pixels_message(h, status, buf, sizeof buf);
    // The return value must be the length written, which for a message that fits is the buffer's
    // strlen.
    EXPECT_EQ(size_t(n), std::strlen(buf));
    return buf;
}

}  // namespace

TEST(RasterPixels, FollowsDepthThenColormap)
{
    const uint8_t red[2] = {10, 200}, green[2] = {20, 210}, blue[2] = {30, 220};
    const uint8_t grey[2] = {40, 250};
    const tables_256 colour = two_entries(red, green, blue);
    const tables_256 greys = two_entries(grey, grey, grey);
    // The shared tail of every depth refusal, after the depth itself.
    const char* const depth_message = "Can only handle depth 1, 8, 24, or 32.";

    struct {
        const char* name;
        int32_t depth, maptype, maplength;
        const tables_256* tables;  // nullptr: no colormap read
        // True where the tables are grey or absent, false where they hold colour.
        bool grayscale;
        int format;  // 0: refused with `refusal`
        // Expected output values for pixels 0 and 1, checked only at depth 1.
        pnm_pixel zero, one;
        std::string refusal;
    } const cases[] = {
        {"depth 1 without colormap", 1, 0, 0, nullptr, true, PBM_FORMAT, {0, 0, 1}, {0, 0, 0}},
        {"depth 1, two grey entries", 1, 1, 6, &greys, true, PGM_FORMAT, {0, 0, 40}, {0, 0, 250}},
        {"depth 1, two colours", 1, 1, 6, &colour, false, PPM_FORMAT, {10, 20, 30},
         {200, 210, 220}},
        {"depth 1, map type 5", 1, 5, 0, nullptr, true, 0, {}, {},
         "this depth-1 rasterfile has a non-standard colormap - type 5 length 0"},
        {"depth 1, three entries", 1, 1, 9, &colour, false, 0, {}, {},
         "this depth-1 rasterfile has a non-standard colormap - type 1 length 9"},
        {"depth 1, raw map of 6", 1, 2, 6, &greys, true, 0, {}, {},
         "this depth-1 rasterfile has a non-standard colormap - type 2 length 6"},
        // Map type 0 with a section: read as no colormap, yet not the plain
        // bilevel image either.
        {"depth 1, skipped section", 1, 0, 6, nullptr, true, 0, {}, {},
         "this depth-1 rasterfile has a non-standard colormap - type 0 length 6"},
        {"depth 8 without colormap", 8, 0, 0, nullptr, true, PGM_FORMAT},
        {"depth 8, grey tables", 8, 1, 768, &greys, true, PGM_FORMAT},
        {"depth 8, colour tables", 8, 1, 768, &colour, false, PPM_FORMAT},
        {"depth 8, raw map", 8, 2, 256, &greys, true, PGM_FORMAT},
        {"depth 8, map type 7, no section", 8, 7, 0, nullptr, true, PGM_FORMAT},
        {"depth 8, colour in a raw map", 8, 2, 6, &colour, false, 0, {}, {},
         "this depth-8 rasterfile has a non-standard colormap - type 2 length 6"},
        {"depth 24 without colormap", 24, 0, 0, nullptr, true, PPM_FORMAT},
        {"depth 24, raw map type, no section", 24, 2, 0, nullptr, true, PPM_FORMAT},
        {"depth 24, 768 bytes of tables", 24, 1, 768, &colour, false, PPM_FORMAT},
        {"depth 24, skipped 768-byte section", 24, 0, 768, nullptr, true, PPM_FORMAT},
        {"depth 32, 768 bytes of tables", 32, 1, 768, &colour, false, PPM_FORMAT},
        {"depth 32 without colormap", 32, 0, 0, nullptr, true, PPM_FORMAT},
        {"depth 24, equal-RGB type, no section", 24, 1, 0, nullptr, true, 0, {}, {},
         "this depth-24 rasterfile has a non-standard colormap - type 1 length 0"},
        {"depth 32, two entries", 32, 1, 6, &colour, false, 0, {}, {},
         "this depth-32 rasterfile has a non-standard colormap - type 1 length 6"},
        {"depth 32, skipped section of 3", 32, 0, 3, nullptr, true, 0, {}, {},
         "this depth-32 rasterfile has a non-standard colormap - type 0 length 3"},
        {"depth 16", 16, 0, 0, nullptr, true, 0, {}, {},
         std::string("invalid depth: 16.  ") + depth_message},
        {"depth 0", 0, 0, 0, nullptr, true, 0, {}, {},
         std::string("invalid depth: 0.  ") + depth_message},
        {"negative depth", -8, 1, 768, &colour, false, 0, {}, {},
         std::string("invalid depth: -8.  ") + depth_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const raster_header h = header(c.depth, c.maptype, c.maplength);
        // Kind -7 and 7 bits match no successful choice, so a refusal that wrote into the record
        // would show.
        const raster_pixels untouched{-7, 7, {{7, 7, 7}, {7, 7, 7}}};
        raster_pixels pixels = untouched;
        // The rows are passed as a pointer to three 256-byte rows, or null when the case reads no
        // colormap.
        const int status = raster_choose_pixels(h, c.tables ? c.tables->t : nullptr,
                                                c.grayscale, &pixels);
        // A refusal must be negative, have the expected wording and leave kind and bits as they
        // were.
        if (c.format == 0) {
            EXPECT_LT(status, 0);
            EXPECT_EQ(message(h, status), c.refusal);
            EXPECT_EQ(pixels.kind, untouched.kind);
            EXPECT_EQ(pixels.bits, untouched.bits);
            continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(message(h, status), "");
        // The expected format fixes the kind: PBM is two-level, PGM grey and PPM colour. Two-level
        // pixels take 1 bit, the others 8.
        const int expected_kind = c.format == PBM_FORMAT   ? RASTER_PIXELS_BILEVEL
                                  : c.format == PGM_FORMAT ? RASTER_PIXELS_GREY
                                                           : RASTER_PIXELS_COLOUR;
        EXPECT_EQ(pixels.kind, expected_kind);
        EXPECT_EQ(pixels.bits, c.format == PBM_FORMAT ? 1 : 8);
        // pnm_kind_of derives format and maxval from the chosen pixels alone: maxval 1 for PBM,
        // 255 otherwise.
        const pnm_kind kind = pnm_kind_of(pixels);
        EXPECT_EQ(kind.format, c.format);
        EXPECT_EQ(kind.maxval, c.format == PBM_FORMAT ? 1u : 255u);
        // Only depth 1 has the two colours, so only there are the values for 0 and 1 compared.
        if (c.depth == 1) {
            // The codec gives the colours themselves, white and black for
            // a two-level image.
            if (c.format == PBM_FORMAT) {
                // ANDing entry 0's channels gives 255 only if all three are 255, and ORing entry
                // 1's gives 0 only if all three are 0.
                EXPECT_EQ(pixels.colours[0][0] & pixels.colours[0][1] & pixels.colours[0][2], 255);
                EXPECT_EQ(pixels.colours[1][0] | pixels.colours[1][1] | pixels.colours[1][2], 0);
            }
            // With grey entries 40 and 250, pixel 0 becomes 40 and pixel 1 becomes 250, held in
            // the b field of the expected values.
            EXPECT_EQ(kind.zero_pixel.r, c.zero.r);
            EXPECT_EQ(kind.zero_pixel.g, c.zero.g);
            EXPECT_EQ(kind.zero_pixel.b, c.zero.b);
            EXPECT_EQ(kind.one_pixel.r, c.one.r);
            EXPECT_EQ(kind.one_pixel.g, c.one.g);
            EXPECT_EQ(kind.one_pixel.b, c.one.b);
        }
    }
}

// A buffer too small for the message gets its start, terminated, and the
// whole message's length, so a caller can tell it was cut.
TEST(RasterPixels, MessageCutToFit)
{
    // Equal-RGB map type with length 0 at depth 24, which the table above refuses.
    const raster_header h = header(24, 1, 0);
    char buf[12];
    // Filling with 'x' makes a missing terminator fail the string comparison.
    std::memset(buf, 'x', sizeof buf);
    // The full message, "this depth-24 rasterfile has a non-standard colormap - type 1 length 0",
    // is 70 characters; the 12-byte buffer takes the first 11 and the terminator.
    EXPECT_EQ(raster_pixels_message(h, RASTER_PIXELS_BAD_COLORMAP, buf, sizeof buf), 70);
    EXPECT_STREQ(buf, "this depth-");
}
