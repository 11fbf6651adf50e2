// SPDX-License-Identifier: MIT
// PNM samples to stored rows, one plain loop per kind of input.

#include "store.h"

#include <algorithm>
#include <cstring>

#include "raster/raster.h"

namespace {

constexpr uint32_t SLOTS = sizeof(store_palette::slot_colour) / sizeof(uint32_t);

uint32_t slot_of(uint32_t colour) { return (colour * 0x9e3779b1u) >> 22; }

// The slot that holds colour, or the empty one where it belongs.
uint32_t find_slot(const store_palette& palette, uint32_t colour)
{
    uint32_t s = slot_of(colour);
    while (palette.slot_colour[s] != 0 && palette.slot_colour[s] != colour + 1)
        s = (s + 1) % SLOTS;
    return s;
}

// PBM rows are already stored rows: the same bit order, 1 for black.
// Only the bits past the last pixel may hold anything in a PBM file.
int store_bits(const store_plan&, const uint8_t* in, size_t pixels, uint8_t* out)
{
    const size_t bytes = (pixels + 7) / 8;
    std::memcpy(out, in, bytes);
    if (pixels % 8 != 0) out[bytes - 1] &= uint8_t(0xff00 >> (pixels % 8));
    return 0;
}

// PAM BLACKANDWHITE: a byte per sample, 1 for white, maybe an alpha byte.
int store_black_and_white(const store_plan& plan, const uint8_t* in, size_t pixels,
                          uint8_t* out)
{
    const size_t step = plan.channels;
    std::memset(out, 0, (pixels + 7) / 8);
    for (size_t x = 0; x < pixels; ++x, in += step) {
        for (size_t c = 0; c < step; ++c)
            if (in[c] > 1) return -1;
        out[x / 8] |= uint8_t((in[0] ^ 1) << (7 - x % 8));
    }
    return 0;
}

// 8-bit samples that are stored as they are: grey levels, or red, green,
// blue for the RGB type.
int store_copy(const store_plan& plan, const uint8_t* in, size_t pixels, uint8_t* out)
{
    std::memcpy(out, in, pixels * plan.channels);
    return 0;
}

// 8-bit red, green, blue stored blue, green, red.
int store_swap(const store_plan&, const uint8_t* in, size_t pixels, uint8_t* out)
{
    for (size_t x = 0; x < pixels; ++x, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
    return 0;
}

// Sample k of the pixel at `in`.
template <uint32_t BYTES>
uint32_t sample(const uint8_t* in, size_t k)
{
    if constexpr (BYTES == 2) return uint32_t(in[2 * k]) << 8 | in[2 * k + 1];
    return in[k];
}

// Any other grey or colour samples: each checked, scaled through the table,
// an alpha sample checked and dropped.
template <uint32_t BYTES>
int store_scaled(const store_plan& plan, const uint8_t* in, size_t pixels, uint8_t* out)
{
    const size_t channels = plan.channels;
    const size_t kept = plan.depth == 24 ? 3 : 1;
    const size_t red = plan.rgb_order || kept == 1 ? 0 : 2;
    const size_t step = channels * BYTES;
    for (size_t x = 0; x < pixels; ++x, in += step, out += kept) {
        for (size_t c = 0; c < channels; ++c)
            if (sample<BYTES>(in, c) > plan.maxval) return -1;
        out[red] = plan.scale[sample<BYTES>(in, 0)];
        if (kept == 3) {
            out[1] = plan.scale[sample<BYTES>(in, 1)];
            out[2 - red] = plan.scale[sample<BYTES>(in, 2)];
        }
    }
    return 0;
}

// The scaled colour of the pixel at `in`, or -1 for a sample above maxval.
template <uint32_t BYTES>
int64_t colour_at(const store_plan& plan, const uint8_t* in)
{
    for (size_t c = 0; c < plan.channels; ++c)
        if (sample<BYTES>(in, c) > plan.maxval) return -1;
    return int64_t(plan.scale[sample<BYTES>(in, 0)]) << 16 |
           int64_t(plan.scale[sample<BYTES>(in, 1)]) << 8 | plan.scale[sample<BYTES>(in, 2)];
}

// Colours as colormap indexes. Neighbouring pixels are often the same, so
// the last colour's index is kept at hand.
template <uint32_t BYTES>
int store_indexed(const store_plan& plan, const uint8_t* in, size_t pixels, uint8_t* out)
{
    const store_palette& palette = *plan.palette;
    const size_t step = plan.channels * BYTES;
    int64_t last = -1;
    uint8_t index = 0;
    for (size_t x = 0; x < pixels; ++x, in += step) {
        const int64_t colour = colour_at<BYTES>(plan, in);
        if (colour < 0) return -1;
        if (colour != last) {
            last = colour;
            index = palette.slot_index[find_slot(palette, uint32_t(colour))];
        }
        out[x] = index;
    }
    return 0;
}

template <uint32_t BYTES>
int gather(const store_plan& plan, const uint8_t* in, size_t pixels, store_palette* palette)
{
    const size_t step = plan.channels * BYTES;
    int64_t last = -1;
    for (size_t x = 0; x < pixels; ++x, in += step) {
        const int64_t colour = colour_at<BYTES>(plan, in);
        if (colour < 0) return -1;
        if (colour == last) continue;
        last = colour;
        const uint32_t s = find_slot(*palette, uint32_t(colour));
        if (palette->slot_colour[s] != 0) continue;
        if (palette->count == 256) return -2;
        palette->slot_colour[s] = uint32_t(colour) + 1;
        palette->colours[palette->count++] = uint32_t(colour);
    }
    return 0;
}

}  // namespace

void store_plan_init(store_plan* plan, const pnm_image* pnm, int32_t type,
                     const store_palette* palette)
{
    const pnm_raw_layout layout = pnm_rawlayout(pnm);
    plan->channels = layout.channels;
    plan->sample_bytes = layout.sample_bytes;
    plan->maxval = pnm->maxval;
    plan->rgb_order = type == RASTER_TYPE_RGB;
    plan->palette = palette;
    const bool colour = pnm->format == PPM_FORMAT;
    plan->depth = pnm->format == PBM_FORMAT ? 1 : colour && !palette ? 24 : 8;
    // Every sample but PBM's bits can exceed maxval unless maxval is the
    // largest its bytes hold; alpha samples are held to it as well.
    plan->check = layout.sample_bytes != 0 && pnm->maxval != (layout.sample_bytes == 2 ? 65535u : 255u);
    for (uint32_t v = 0; v <= pnm->maxval; ++v)
        plan->scale[v] = uint8_t((v * 255 + pnm->maxval / 2) / pnm->maxval);

    const bool wide = layout.sample_bytes == 2;
    if (layout.sample_bytes == 0) {
        plan->store = store_bits;
    } else if (pnm->format == PBM_FORMAT) {
        plan->store = store_black_and_white;
    } else if (palette && colour) {
        plan->store = wide ? store_indexed<2> : store_indexed<1>;
    } else if (!plan->check && !wide && layout.channels == (colour ? 3u : 1u)) {
        plan->store = colour && !plan->rgb_order ? store_swap : store_copy;
    } else {
        plan->store = wide ? store_scaled<2> : store_scaled<1>;
    }
}

size_t store_input_bytes(const store_plan& plan, size_t pixels)
{
    return plan.sample_bytes == 0 ? (pixels + 7) / 8 : pixels * plan.channels * plan.sample_bytes;
}

size_t store_output_bytes(const store_plan& plan, size_t pixels)
{
    return plan.depth == 1 ? (pixels + 7) / 8 : pixels * size_t(plan.depth / 8);
}

int store_gather_colours(const store_plan& plan, const uint8_t* in, size_t pixels,
                         store_palette* palette)
{
    return plan.sample_bytes == 2 ? gather<2>(plan, in, pixels, palette)
                                  : gather<1>(plan, in, pixels, palette);
}

void store_palette_sort(store_palette* palette)
{
    std::sort(palette->colours, palette->colours + palette->count);
    for (uint32_t i = 0; i < palette->count; ++i)
        palette->slot_index[find_slot(*palette, palette->colours[i])] = uint8_t(i);
}
