// SPDX-License-Identifier: MIT
// Which PNM image a rasterfile becomes: PBM, PGM or PPM, chosen from its
// depth and its colormap, or a refusal for a combination the converter does
// not handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster.h"
#include "support/tavrel.h"

// Refusals, both negative; raster_kind_message words them.
constexpr int RASTER_KIND_BAD_COLORMAP = -1;  // the depth is handled, its colormap is not
constexpr int RASTER_KIND_BAD_DEPTH = -2;     // a depth other than 1, 8, 24 and 32

struct raster_kind {
    int format;            // PBM_FORMAT, PGM_FORMAT or PPM_FORMAT
    uint32_t maxval;       // 1 for PBM, 255 otherwise
    pnm_pixel zero_pixel;  // depth 1: the pixel of a 0 bit; grey values in `b`
    pnm_pixel one_pixel;   // depth 1: the pixel of a 1 bit
};

// Chooses the output for an image with this header. tables holds the first
// 256 entries of the red, green and blue colormap tables (0 past the end of
// a short table; a raw map's one table in all three), or is nullptr when no
// colormap was read, map type 0 included. grayscale is true when every
// entry of the colormap has equal red, green and blue, for a raw map, and
// when there is no colormap. The header's maptype and maplength decide as
// stored, whether or not a colormap was read:
//
//   depth 1   maptype 0, maplength 0: PBM, 0 bits white, 1 bits black;
//             maptype 1, maplength 6: the two entries' colours, PGM when
//             grey, else PPM; anything else is refused
//   depth 8   PGM when grey, PPM for a colour equal-RGB map, else refused
//   24, 32    PPM with no colormap, a raw one or one of 768 bytes, else refused
//
// Returns 0 with *kind filled, or a RASTER_KIND_BAD_* code with *kind
// untouched.
[[nodiscard]] int raster_choose_kind(const raster_header& h, const uint8_t tables[3][256],
                                       bool grayscale, raster_kind* kind);

// Writes the message of a status from raster_choose_kind for this header
// into buf[0 .. n), cut to fit and always terminated when n > 0: "this
// depth-8 rasterfile has a non-standard colormap - type 1 length 0", or
// "invalid depth: 16.  Can only handle depth 1, 8, 24, or 32."; "" for 0 and
// any other code. Returns the length of the whole message, as snprintf does.
int raster_kind_message(const raster_header& h, int status, char* buf, size_t n);
