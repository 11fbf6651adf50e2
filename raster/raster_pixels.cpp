// SPDX-License-Identifier: MIT
// The pixels: one decision per depth, made once before any pixel.

#include "raster_pixels.h"

#include <cstdio>

namespace {

// A depth-1 image's two colours come from the first two entries of a
// colormap of six bytes. Without tables they read as 0, as entries past the
// end of a short table do.
uint8_t entry(const uint8_t tables[3][256], int channel, int index)
{
    return tables ? tables[channel][index] : 0;
}

}  // namespace

int raster_choose_pixels(const raster_header& h, const uint8_t tables[3][256], bool grayscale,
                         raster_pixels* pixels)
{
    const bool no_map = h.maptype == RASTER_MAP_NONE && h.maplength == 0;
    switch (h.depth) {
    case 1:
        if (no_map) {
            // The rasterfile's 1 bit is black.
            *pixels = {RASTER_PIXELS_BILEVEL, 1, {{255, 255, 255}, {0, 0, 0}}};
            return 0;
        }
        if (h.maptype == RASTER_MAP_EQUAL_RGB && h.maplength == 6) {
            *pixels = {grayscale ? RASTER_PIXELS_GREY : RASTER_PIXELS_COLOUR, 8,
                       {{entry(tables, 0, 0), entry(tables, 1, 0), entry(tables, 2, 0)},
                        {entry(tables, 0, 1), entry(tables, 1, 1), entry(tables, 2, 1)}}};
            return 0;
        }
        return RASTER_PIXELS_BAD_COLORMAP;
    case 8:
        if (grayscale) {
            *pixels = {RASTER_PIXELS_GREY, 8, {}};
            return 0;
        }
        if (h.maptype == RASTER_MAP_EQUAL_RGB) {
            *pixels = {RASTER_PIXELS_COLOUR, 8, {}};
            return 0;
        }
        return RASTER_PIXELS_BAD_COLORMAP;
    case 24:
    case 32:
        // The samples are colours already; a colormap, when there is one,
        // only adjusts each channel.
        if (no_map || h.maptype == RASTER_MAP_RAW || h.maplength == 768) {
            *pixels = {RASTER_PIXELS_COLOUR, 8, {}};
            return 0;
        }
        return RASTER_PIXELS_BAD_COLORMAP;
    default:
        return RASTER_PIXELS_BAD_DEPTH;
    }
}

int raster_pixels_message(const raster_header& h, int status, char* buf, size_t n)
{
    switch (status) {
    case RASTER_PIXELS_BAD_COLORMAP:
        return std::snprintf(buf, n,
                             "this depth-%d rasterfile has a non-standard colormap - "
                             "type %ld length %ld",
                             int(h.depth), long(h.maptype), long(h.maplength));
    case RASTER_PIXELS_BAD_DEPTH:
        return std::snprintf(buf, n, "invalid depth: %d.  Can only handle depth 1, 8, 24, or 32.",
                             int(h.depth));
    default:
        return std::snprintf(buf, n, "%s", "");
    }
}
