// SPDX-License-Identifier: MIT
// Packing stored rasterfile pixels straight into the bytes an encoder
// takes (PNM's samples, PNG's and TIFF's, a palette's indexes), with no
// pixel records in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster.h"
#include "support/tavrel.h"

struct raster_input;

// Bytes a pack routine may store past the end of its output (whole 4-, 8-,
// 16- or 24-byte stores). The caller leaves this much room behind every
// span; those bytes are overwritten by the next span or never written out.
constexpr size_t PACK_SLACK = 32;

// What the bytes an encoder receives are, one vocabulary for every
// encoder: PNM writes the bilevel, grey and RGB kinds as PBM, PGM and PPM;
// PNG and TIFF write those and palettes; a rasterfile writer takes the
// stored bytes. Bits are packed 8 to a byte, the first pixel in the most
// significant bit.
constexpr int PACK_STORED = 0;   // the stored bytes of the pixels, a row's padding left
                                 // out, the filler bits after a depth-1 row's last pixel
                                 // cleared
constexpr int PACK_BILEVEL = 1;  // a bit a pixel, 1 for black (PBM's bits)
constexpr int PACK_GREY = 2;     // a byte a pixel
constexpr int PACK_RGB = 3;      // red, green and blue bytes a pixel
constexpr int PACK_PALETTE = 4;  // an index into `palette` a pixel: the stored bit at
                                 // depth 1, a byte at depth 8 whatever bit_depth is

// The one description of the pixels an encoder receives and of how they are
// packed from the stored rows: their kind, bits and palette, and
// everything about an image that is fixed for all its rows, decided once
// before the first row: the routine for its depth, byte order, colormap and
// kind, and the tables it looks pixels up in. Indexes past the end of a
// short colormap table map to 0. An encoder's begin fills it (encoder.h).
struct pack_plan {
    // Packs `pixels` pixels starting at stored (a whole row, or a piece of
    // one; at depth 1 every piece but a row's last is a multiple of 8
    // pixels) into out; returns the end of the packed bytes. Reads only the
    // stored bytes those pixels occupy.
    uint8_t* (*pack)(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out);
    int32_t depth;     // of the stored pixels
    int kind;          // PACK_*
    int pixel_bits;    // bits of a packed pixel: 1, 8 or 24, or the stored depth
    int bit_depth;     // bits of a sample or an index as the file holds them: 1 for
                       // bilevel, 1, 2, 4 or 8 for a palette, else 8 (PNG's bit depth,
                       // TIFF's bits per sample)
    int entries;       // PACK_PALETTE: the palette's entries; 0 otherwise
    bool passthrough;  // the stored bytes of a row's pixels are its packed bytes
    uint8_t lut[3][256];        // red, green, blue tables; grey and byte indexes use the first
    // Red, green and blue of each index, and a spare byte: what depth 8
    // packs into RGB, and a palette's colours (black past `entries`).
    uint8_t palette[256][4];
    uint8_t bits[256][24];      // depth 1: the packed bytes of each stored byte
};

// Fills plan for an image of this depth (1, 8, 24 or 32) and rasterfile
// type, packed as `kind` (PACK_BILEVEL, PACK_GREY, PACK_RGB or, at depth 1
// and 8, PACK_PALETTE, whose palette is left to the caller). tables holds the
// first 256 entries of the red, green and blue colormap tables, 0 past the
// end of a short table (a raw map's one table in all three), or is nullptr
// when there is no colormap; grey samples and byte indexes come from the
// red table. At depth 1, 0 bits become zero_pixel and 1 bits one_pixel as
// PNM holds them (grey in `b`; a bilevel bit is set for black, b == 0),
// a palette's index is the stored bit, and the tables are not used. With
// simd false the portable loops are used even where the processor offers
// faster ones.
void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, const uint8_t tables[3][256],
                    int kind, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd);

// The same with no colormap; a bare nullptr would otherwise fit both forms.
inline void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, std::nullptr_t,
                           int kind, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd)
{
    const uint8_t(*none)[256] = nullptr;
    pack_plan_init(plan, depth, type, none, kind, zero_pixel, one_pixel, simd);
}

// The same from a colormap record (nullptr for none), for callers that
// still hold one: its first 256 entries per table become the tables above.
void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, const raster_colormap* map,
                    int kind, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd);

// How pack_plan_for packs an image.
constexpr int PACK_AS_PNM = 0;  // the pixels PNM writes: bilevel, grey or RGB
// The same pixels, the colours in a palette where they have one: a depth-8
// colour image keeps its stored indexes with all 256 entries (black past
// the end of a short map, which is what an index past it shows), a depth-1
// image with colours its bits, indexes of its 2 (TIFF).
constexpr int PACK_AS_PALETTE = 1;
// As PACK_AS_PALETTE, but a depth-8 palette holds only the map's entries,
// and one black entry more when the map holds none and is shorter than
// 256, every index past the map written as that black entry, in the
// fewest bits (1, 2, 4 or 8) that hold them all (PNG).
constexpr int PACK_AS_SMALLEST_PALETTE = 2;

// Fills plan for a prepared image (raster/raster_input.h), packed `as`
// (PACK_AS_*).
void pack_plan_for(pack_plan* plan, const raster_input* image, int as);

// Stored bytes that `pixels` pixels of a row occupy.
constexpr uint64_t pack_stored_bytes(int32_t depth, uint64_t pixels)
{
    return depth == 1 ? (pixels + 7) / 8 : pixels * uint64_t(depth / 8);
}

// Fills plan with the identity for stored pixels of this depth (1, 8, 24
// or 32): PACK_STORED, passthrough, no tables.
void pack_plan_identity(pack_plan* plan, int32_t depth);

// The packed bytes of `pixels` pixels under plan: a row's, or a piece's.
constexpr uint64_t pack_plan_output_bytes(const pack_plan& plan, uint64_t pixels)
{
    return (pixels * uint64_t(plan.pixel_bits) + 7) / 8;
}
