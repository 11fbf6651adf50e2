// SPDX-License-Identifier: MIT
// The PNM image a rasterfile's pixels become: PBM for two-level pixels,
// PGM for grey, PPM for colour.
#pragma once

#include <cstdint>

#include "raster/raster_pixels.h"
#include "support/tavrel.h"

struct pnm_kind {
    int format;            // PBM_FORMAT, PGM_FORMAT or PPM_FORMAT
    uint32_t maxval;       // 1 for PBM, 255 otherwise
    pnm_pixel zero_pixel;  // depth 1: the pixel of a 0 bit; grey values in `b`
    pnm_pixel one_pixel;   // depth 1: the pixel of a 1 bit
};

// A PBM sample is 1 for white, as the rasterfile's 0 bit is.
inline pnm_kind pnm_kind_of(const raster_pixels& p)
{
    const uint8_t(&c)[2][3] = p.colours;
    switch (p.kind) {
    case RASTER_PIXELS_BILEVEL:
        return {PBM_FORMAT, 1, {0, 0, 1}, {0, 0, 0}};
    case RASTER_PIXELS_GREY:
        return {PGM_FORMAT, 255, {0, 0, c[0][0]}, {0, 0, c[1][0]}};
    default:
        return {PPM_FORMAT, 255, {c[0][0], c[0][1], c[0][2]}, {c[1][0], c[1][1], c[1][2]}};
    }
}
