// Turning stored rasterfile rows into rows of output pixels.
#pragma once

#include <cstdint>

#include "raster/raster.h"
#include "support/tavrel.h"

// Everything about an image that is fixed for all its rows, decided once
// before the first row: the expander for its depth, byte order and colormap,
// and the lookup tables. Without a colormap the tables are the identity;
// indexes past the end of a short colormap table map to 0.
struct expand_plan {
    void (*expand)(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out);
    pnm_pixel zero_pixel;  // depth 1: what a 0 bit becomes
    pnm_pixel one_pixel;   // depth 1: what a 1 bit becomes
    uint8_t lut[3][256];   // red, green, blue
};

// Fills plan for an image of this depth (1, 8, 24 or 32) and rasterfile type.
// map is the colormap, or nullptr when there is none; grayscale says the
// colormap's three tables agree, so depth 8 gives grey samples. The depth-1
// pixels are left zero for the caller to set.
void expand_plan_init(expand_plan* plan, int32_t depth, int32_t type, const raster_colormap* map,
                      bool grayscale);

// Expands the first cols pixels of one stored row into out.
inline void expand_row(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    plan.expand(plan, stored, cols, out);
}
