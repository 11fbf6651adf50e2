// SPDX-License-Identifier: MIT
// Row expansion, one plain loop per depth, byte order and colormap case.

#include "expand.h"

#include <cstring>

namespace {

void expand_1(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    // Whole bytes become eight pixels in one copy; the last byte may be
    // partly filler, so its pixels are taken one by one.
    int x = 0;
    for (; x + 8 <= cols; x += 8) std::memcpy(out + x, plan.bits[*stored++], sizeof plan.bits[0]);
    for (int k = 0; x < cols; ++x, ++k) out[x] = plan.bits[*stored][k];
}

void expand_8_grey(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    const uint8_t* grey = plan.lut[0];
    for (int x = 0; x < cols; ++x) out[x] = {0, 0, grey[stored[x]]};
}

void expand_8_colour(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    for (int x = 0; x < cols; ++x) out[x] = plan.palette[stored[x]];
}

// 24- and 32-bit pixels are STRIDE bytes each, the last three holding the
// samples in blue-green-red order, or red-green-blue when RGB is set.
template <int STRIDE, bool RGB>
void expand_direct(const expand_plan&, const uint8_t* stored, int cols, pnm_pixel* out)
{
    constexpr int first = STRIDE - 3;
    constexpr int r = RGB ? first : first + 2;
    constexpr int b = RGB ? first + 2 : first;
    for (int x = 0; x < cols; ++x, stored += STRIDE)
        out[x] = {stored[r], stored[first + 1], stored[b]};
}

// As expand_direct, with each sample looked up in its channel's table.
template <int STRIDE, bool RGB>
void expand_mapped(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    constexpr int first = STRIDE - 3;
    constexpr int r = RGB ? first : first + 2;
    constexpr int b = RGB ? first + 2 : first;
    const uint8_t* red = plan.lut[0];
    const uint8_t* green = plan.lut[1];
    const uint8_t* blue = plan.lut[2];
    for (int x = 0; x < cols; ++x, stored += STRIDE)
        out[x] = {red[stored[r]], green[stored[first + 1]], blue[stored[b]]};
}

template <int STRIDE>
auto pick_24_32(bool rgb, bool mapped)
{
    if (mapped) return rgb ? expand_mapped<STRIDE, true> : expand_mapped<STRIDE, false>;
    return rgb ? expand_direct<STRIDE, true> : expand_direct<STRIDE, false>;
}

}  // namespace

void channel_tables(const raster_colormap* map, uint8_t lut[3][256])
{
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) {
            if (!map)
                lut[c][i] = uint8_t(i);
            else
                lut[c][i] = i < map->length ? map->map[c][i] : 0;
        }
}

void expand_plan_init(expand_plan* plan, int32_t depth, int32_t type, const raster_colormap* map,
                      bool grayscale, pnm_pixel zero_pixel, pnm_pixel one_pixel)
{
    channel_tables(map, plan->lut);
    for (int i = 0; i < 256; ++i) {
        plan->palette[i] = {plan->lut[0][i], plan->lut[1][i], plan->lut[2][i]};
        for (int k = 0; k < 8; ++k) plan->bits[i][k] = (i >> (7 - k)) & 1 ? one_pixel : zero_pixel;
    }

    const bool rgb = type == RASTER_TYPE_RGB;
    switch (depth) {
    case 1: plan->expand = expand_1; break;
    case 8: plan->expand = grayscale ? expand_8_grey : expand_8_colour; break;
    case 24: plan->expand = pick_24_32<3>(rgb, map != nullptr); break;
    default: plan->expand = pick_24_32<4>(rgb, map != nullptr); break;
    }
}
