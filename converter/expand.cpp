// Row expansion, one plain loop per depth and byte order.

#include "expand.h"

namespace {

// Depth 1: each stored byte holds eight pixels, and each bit picks either the plan's zero pixel or
// its one pixel.
void expand_1(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    const pnm_pixel pixels[2] = {plan.zero_pixel, plan.one_pixel};
    // The first pixel of each byte is its most significant bit.
    int x = 0;
    // Whole bytes come first. For example, cols 13 gives one full byte for x 0..7, and then the
    // partial byte covers x 8..12 from its top five bits.
    for (; x + 8 <= cols; x += 8) {
        const unsigned byte = *stored++;
        for (int k = 0; k < 8; ++k) out[x + k] = pixels[(byte >> (7 - k)) & 1];
    }
    // The last, partial byte is read only for the bits it still needs, so any padding bits past
    // cols are ignored.
    if (x < cols) {
        const unsigned byte = *stored;
        for (int k = 0; x < cols; ++x, ++k) out[x] = pixels[(byte >> (7 - k)) & 1];
    }
}

void expand_8_grey(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    const uint8_t* grey = plan.lut[0];
    // A grey pixel carries its sample in the third member only; grayscale means the three tables
    // agree, so table 0 is enough.
    for (int x = 0; x < cols; ++x) out[x] = {0, 0, grey[stored[x]]};
}

void expand_8_colour(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    const uint8_t* red = plan.lut[0];
    const uint8_t* green = plan.lut[1];
    const uint8_t* blue = plan.lut[2];
    for (int x = 0; x < cols; ++x) {
        const uint8_t v = stored[x];
        out[x] = {red[v], green[v], blue[v]};
    }
}

// 24- and 32-bit pixels: STRIDE bytes each, the last three holding the
// samples in blue-green-red order, or red-green-blue when RGB is set.
template <int STRIDE, bool RGB>
void expand_direct(const expand_plan& plan, const uint8_t* stored, int cols, pnm_pixel* out)
{
    // first skips the leading pad byte of a 4-byte pixel. For example, STRIDE 4 with RGB false
    // gives red at byte 3, green at 2 and blue at 1.
    constexpr int first = STRIDE - 3;
    constexpr int r = RGB ? first : first + 2;
    constexpr int b = RGB ? first + 2 : first;
    const uint8_t* red = plan.lut[0];
    const uint8_t* green = plan.lut[1];
    const uint8_t* blue = plan.lut[2];
    for (int x = 0; x < cols; ++x, stored += STRIDE)
        out[x] = {red[stored[r]], green[stored[first + 1]], blue[stored[b]]};
}

}  // namespace

void expand_plan_init(expand_plan* plan, int32_t depth, int32_t type, const raster_colormap* map,
                      bool grayscale)
{
    // All 256 entries are filled, so any stored byte value indexes inside each table.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) {
            if (!map)
                plan->lut[c][i] = uint8_t(i);
            else
                plan->lut[c][i] = i < map->length ? map->map[c][i] : 0;
        }
    plan->zero_pixel = {};
    plan->one_pixel = {};

    const bool rgb = type == RASTER_TYPE_RGB;
    switch (depth) {
    case 1: plan->expand = expand_1; break;
    case 8: plan->expand = grayscale ? expand_8_grey : expand_8_colour; break;
    case 24: plan->expand = rgb ? expand_direct<3, true> : expand_direct<3, false>; break;
    // Every depth other than 1, 8 and 24 lands here; in rastconv, choose_output has already ended
    // the program for any depth but 32.
    default: plan->expand = rgb ? expand_direct<4, true> : expand_direct<4, false>; break;
    }
}
