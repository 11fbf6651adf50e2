// SPDX-License-Identifier: MIT
// Packing stored rasterfile pixels straight into raw PBM, PGM or PPM bytes,
// with no pixel records in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster.h"
#include "support/tavrel.h"

// Bytes a pack routine may store past the end of its output (whole 4-, 8-,
// 16- or 24-byte stores). The caller leaves this much room behind every
// span; those bytes are overwritten by the next span or never written out.
constexpr size_t PACK_SLACK = 32;

// Everything about an image that is fixed for all its rows, decided once
// before the first row: the routine for its depth, byte order, colormap and
// output kind, and the tables it looks pixels up in. Indexes past the end of
// a short colormap table map to 0.
struct pack_plan {
    // Packs `pixels` pixels starting at stored (a whole row, or a piece of
    // one; at depth 1 every piece but a row's last is a multiple of 8
    // pixels) into out; returns the end of the packed bytes. Reads only the
    // stored bytes those pixels occupy.
    uint8_t* (*pack)(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out);
    int32_t depth;
    int format;        // PBM_FORMAT, PGM_FORMAT or PPM_FORMAT
    bool passthrough;  // the stored bytes of a row's pixels are its output bytes
    uint8_t lut[3][256];        // red, green, blue tables; PGM uses the first
    uint8_t palette[256][4];    // depth 8 in colour: red, green, blue of each index, and a spare
    uint8_t bits[256][24];      // depth 1: the output bytes of each stored byte
};

// Fills plan for an image of this depth (1, 8, 24 or 32) and rasterfile
// type, written in `format` with maxval 1 (PBM) or 255. tables holds the
// first 256 entries of the red, green and blue colormap tables, 0 past the
// end of a short table (a raw map's one table in all three), or is nullptr
// when there is no colormap; PGM takes its samples from the red table. At
// depth 1, 0 bits become zero_pixel and 1 bits one_pixel and the tables are
// not used. With simd false the portable loops are used even where the
// processor offers faster ones.
void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, const uint8_t tables[3][256],
                    int format, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd);

// The same with no colormap; a bare nullptr would otherwise fit both forms.
inline void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, std::nullptr_t,
                           int format, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd)
{
    const uint8_t(*none)[256] = nullptr;
    pack_plan_init(plan, depth, type, none, format, zero_pixel, one_pixel, simd);
}

// The same from a colormap record (nullptr for none), for callers that
// still hold one: its first 256 entries per table become the tables above.
void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, const raster_colormap* map,
                    int format, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd);

// Stored bytes that `pixels` pixels of a row occupy, and the output bytes
// they pack into.
constexpr uint64_t pack_stored_bytes(int32_t depth, uint64_t pixels)
{
    return depth == 1 ? (pixels + 7) / 8 : pixels * uint64_t(depth / 8);
}

constexpr uint64_t pack_output_bytes(int format, uint64_t pixels)
{
    return format == PBM_FORMAT ? (pixels + 7) / 8 : format == PGM_FORMAT ? pixels : 3 * pixels;
}

// The format of a plan that keeps the stored pixels as they are, for a
// writer of rasterfiles: its output bytes are the stored bytes of the
// pixels (a row's padding left out), the filler bits after a row's last
// pixel at depth 1 cleared.
constexpr int PACK_STORED_FORMAT = 0;

// Fills plan with the identity for stored pixels of this depth (1, 8, 24
// or 32): passthrough, format PACK_STORED_FORMAT, no tables.
void pack_plan_identity(pack_plan* plan, int32_t depth);

// The output bytes `pixels` pixels pack into under plan, whatever its format.
constexpr uint64_t pack_plan_output_bytes(const pack_plan& plan, uint64_t pixels)
{
    return plan.format == PACK_STORED_FORMAT ? pack_stored_bytes(plan.depth, pixels)
                                             : pack_output_bytes(plan.format, pixels);
}
