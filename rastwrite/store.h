// SPDX-License-Identifier: MIT
// Turning PNM samples in their raw form (pnm_rawlayout) into stored
// rasterfile rows, a stretch of pixels at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/tavrel.h"

// The distinct colours of an image of at most 256, as 0xRRGGBB: gathered
// in any order, then sorted so that each colour's index is its rank and
// the same pixels always give the same colormap. A colour is found in two
// steps, without a search: its red and green choose a block, its blue an
// entry of the block. Zero-initialise before gathering.
struct store_palette {
    uint32_t colours[256];       // after sorting, in ascending order
    uint32_t count;              // after sorting
    uint32_t blocks;             // blocks in use
    uint16_t block_of[65536];    // by red << 8 | green: 0 none, else the block
    uint16_t block_colour[257];  // the red << 8 | green of each block
    // By block, then blue: while gathering, 1 for a colour seen; after
    // sorting, the colour's index. Block 0 is never used.
    uint8_t entries[257][256];
};

// Everything about an image fixed for all its rows, decided before the
// first row: the routine for its kind of samples and target depth, and the
// table that scales samples to 0-255.
struct store_plan {
    // Stores `pixels` pixels of one row from `in` at `out`: depth 1 as bits
    // (the unused low bits of a last part byte clear), depth 8 as grey
    // levels or colormap indexes, depth 24 as three bytes. pixels is a
    // multiple of 16 except at the end of a row. in and out do not overlap.
    // Returns -1 when a sample is above maxval (nothing else can fail), 0
    // otherwise.
    int (*store)(const store_plan& plan, const uint8_t* in, size_t pixels, uint8_t* out);
    int32_t depth;          // 1, 8 or 24
    uint32_t channels;      // samples per pixel in the input, alpha included
    uint32_t sample_bytes;  // 0 for PBM's bits, else 1 or 2
    uint32_t maxval;
    bool check;             // a sample can be above maxval
    bool rgb_order;         // depth 24 stored red, green, blue
    bool verbatim;          // stored rows are the input rows, padding and all
    const store_palette* palette;  // depth 8 from colour: the sorted palette
    uint8_t scale[65536];   // the stored value of each sample 0..maxval
};

// Fills plan for a PNM image whose header has been read. type is the
// rasterfile type (RGB stores red first); palette, for a colour image
// written at depth 8, must be filled and sorted before rows are stored.
void store_plan_init(store_plan* plan, const pnm_image* pnm, int32_t type,
                     const store_palette* palette);

// Input bytes of `pixels` pixels in the raw form, and stored bytes they
// become (without row padding).
size_t store_input_bytes(const store_plan& plan, size_t pixels);
size_t store_output_bytes(const store_plan& plan, size_t pixels);

// Adds the colours of `pixels` colour pixels at `in` (raw form, plan of a
// PPM or PAM colour image) to the palette. Returns 0, -1 for a sample above
// maxval, or -2 when the colours so far are sure to be more than 256
// (store_palette_sort finds the rest).
int store_gather_colours(const store_plan& plan, const uint8_t* in, size_t pixels,
                         store_palette* palette);

// Sorts the gathered colours and gives each its index. Returns false when
// there are more than 256.
[[nodiscard]] bool store_palette_sort(store_palette* palette);
