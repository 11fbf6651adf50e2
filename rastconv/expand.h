// SPDX-License-Identifier: MIT
// Turning stored rasterfile rows into rows of output pixels.
#pragma once

#include <cstdint>

#include "raster/raster.h"
#include "support/tavrel.h"

// Everything about an image that is fixed for all its rows, decided once
// before the first row: the expander for its depth, byte order and colormap,
// and the tables it looks pixels up in. Indexes past the end of a short
// colormap table map to 0.
struct expand_plan {
    void (*expand)(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out);
    uint8_t lut[3][256];     // red, green, blue tables; depth 8 grey uses the red one
    pnm_pixel palette[256];  // depth 8 in colour: the pixel of each index
    pnm_pixel bits[256][8];  // depth 1: the eight pixels of each stored byte
};

// Fills plan for an image of this depth (1, 8, 24 or 32) and rasterfile type.
// map is the colormap, or nullptr when there is none; grayscale says the
// colormap's three tables agree, so depth 8 gives grey samples. At depth 1,
// 0 bits become zero_pixel and 1 bits one_pixel.
// Fills one 256-entry table per channel (red, green, blue) from the map, or
// the identity without one. Entries past the end of a short table are 0, so
// any stored byte can index them.
void channel_tables(const raster_colormap* map, uint8_t lut[3][256]);

void expand_plan_init(expand_plan* plan, int32_t depth, int32_t type, const raster_colormap* map,
                      bool grayscale, pnm_pixel zero_pixel, pnm_pixel one_pixel);

// Expands the first cols pixels of one stored row into out.
inline void expand_row(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    plan.expand(plan, stored, cols, out);
}
