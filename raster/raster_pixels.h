// SPDX-License-Identifier: MIT
// What a rasterfile's pixels are, as a reader presents them: two-level,
// grey or colour, with the colours of a depth-1 image's two values, chosen
// from its depth and its colormap, or a refusal for a combination that has
// no such reading.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster.h"

// Refusals, both negative; raster_pixels_message words them.
constexpr int RASTER_PIXELS_BAD_COLORMAP = -1;  // the depth is handled, its colormap is not
constexpr int RASTER_PIXELS_BAD_DEPTH = -2;     // a depth other than 1, 8, 24 and 32

// The classes of pixels.
constexpr int RASTER_PIXELS_BILEVEL = 1;  // depth 1, no colormap: 0 bits white, 1 bits black
constexpr int RASTER_PIXELS_GREY = 2;     // grey levels of 8 bits
constexpr int RASTER_PIXELS_COLOUR = 3;   // red, green and blue of 8 bits each

struct raster_pixels {
    int kind;                // RASTER_PIXELS_*
    int bits;                // bits of each sample: 1 for bilevel, 8 otherwise
    uint8_t colours[2][3];   // depth 1: red, green, blue of a 0 bit and of a 1 bit; else 0
};

// Chooses the pixels of an image with this header. tables holds the first
// 256 entries of the red, green and blue colormap tables (0 past the end of
// a short table; a raw map's one table in all three), or is nullptr when no
// colormap was read, map type 0 included. grayscale is true when every
// entry of the colormap has equal red, green and blue, for a raw map, and
// when there is no colormap. The header's maptype and maplength decide as
// stored, whether or not a colormap was read:
//
//   depth 1   maptype 0, maplength 0: bilevel, 0 bits white, 1 bits black;
//             maptype 1, maplength 6: the two entries' colours, grey when
//             they are, else colour; anything else is refused
//   depth 8   grey when the colormap is, colour for a colour equal-RGB map,
//             else refused
//   24, 32    colour with no colormap, a raw one or one of 768 bytes, else
//             refused
//
// Returns 0 with *pixels filled, or a RASTER_PIXELS_BAD_* code with
// *pixels untouched.
[[nodiscard]] int raster_choose_pixels(const raster_header& h, const uint8_t tables[3][256],
                                       bool grayscale, raster_pixels* pixels);

// Writes the message of a status from raster_choose_pixels for this header
// into buf[0 .. n), cut to fit and always terminated when n > 0: "this
// depth-8 rasterfile has a non-standard colormap - type 1 length 0", or
// "invalid depth: 16.  Can only handle depth 1, 8, 24, or 32."; "" for 0 and
// any other code. Returns the length of the whole message, as snprintf does.
int raster_pixels_message(const raster_header& h, int status, char* buf, size_t n);
