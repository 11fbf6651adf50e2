// SPDX-License-Identifier: MIT
// PNM samples to stored rows, one plain loop per kind of input.

#include "store.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(RASTCONV_PORTABLE)
#include <tmmintrin.h>
#endif

#include "raster/raster.h"

namespace {

// Marks the colour red, green, blue as seen. More than 256 pairs of red
// and green mean more than 256 colours, which is refused before a 257th
// block is needed; the colours themselves are counted when sorting.
bool mark_colour(store_palette* palette, uint32_t red, uint32_t green, uint32_t blue)
{
    const uint32_t pair = red << 8 | green;
    uint32_t block = palette->block_of[pair];
    if (block == 0) {
        if (palette->blocks == 256) return false;
        block = ++palette->blocks;
        palette->block_of[pair] = uint16_t(block);
        palette->block_colour[block] = uint16_t(pair);
    }
    palette->entries[block][blue] = 1;
    return true;
}

uint8_t index_of(const store_palette& palette, uint32_t red, uint32_t green, uint32_t blue)
{
    return palette.entries[palette.block_of[red << 8 | green]][blue];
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
        const uint8_t red = in[0], green = in[1], blue = in[2];
        out[0] = blue;
        out[1] = green;
        out[2] = red;
    }
    return 0;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(RASTCONV_PORTABLE)
// The same with SSSE3's byte shuffle, where the processor has it, sixteen
// pixels (48 bytes) at a time: each 16-byte third of the block is
// shuffled from its own bytes and its neighbours'.
__attribute__((target("ssse3"))) int store_swap_ssse3(const store_plan& plan, const uint8_t* in,
                                                      size_t pixels, uint8_t* out)
{
    // shuffle[k][s]: for third k, where each byte comes from in third
    // k - 1 + s, or 0x80 (none).
    alignas(16) uint8_t shuffle[3][3][16];
    std::memset(shuffle, 0x80, sizeof shuffle);
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 16; ++j) {
            const int i = 16 * k + j;
            const int from = i + (i % 3 == 0 ? 2 : i % 3 == 2 ? -2 : 0);
            shuffle[k][from / 16 - k + 1][j] = uint8_t(from % 16);
        }
    const auto mask = [&](int k, int s) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle[k][s]));
    };
    const __m128i m00 = mask(0, 1), m01 = mask(0, 2), m10 = mask(1, 0), m11 = mask(1, 1),
                  m12 = mask(1, 2), m20 = mask(2, 0), m21 = mask(2, 1);
    for (; pixels >= 16; pixels -= 16, in += 48, out += 48) {
        const __m128i* src = reinterpret_cast<const __m128i*>(in);
        const __m128i v0 = _mm_loadu_si128(src), v1 = _mm_loadu_si128(src + 1),
                      v2 = _mm_loadu_si128(src + 2);
        __m128i* dst = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(dst, _mm_or_si128(_mm_shuffle_epi8(v0, m00), _mm_shuffle_epi8(v1, m01)));
        _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, m10),
                                                            _mm_shuffle_epi8(v1, m11)),
                                               _mm_shuffle_epi8(v2, m12)));
        _mm_storeu_si128(dst + 2,
                         _mm_or_si128(_mm_shuffle_epi8(v1, m20), _mm_shuffle_epi8(v2, m21)));
    }
    return store_swap(plan, in, pixels, out);
}
#endif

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

// Colours as colormap indexes.
template <uint32_t BYTES>
int store_indexed(const store_plan& plan, const uint8_t* in, size_t pixels, uint8_t* out)
{
    const size_t step = plan.channels * BYTES;
    for (size_t x = 0; x < pixels; ++x, in += step) {
        const int64_t colour = colour_at<BYTES>(plan, in);
        if (colour < 0) return -1;
        out[x] = index_of(*plan.palette, uint32_t(colour >> 16), uint32_t(colour >> 8) & 0xff,
                          uint32_t(colour) & 0xff);
    }
    return 0;
}

// 8-bit red, green and blue with nothing to check or scale: two table
// looks a pixel and no branch that depends on the picture once the blocks
// exist. The tables are reached through locals, since every byte stored
// could otherwise be a change to the palette record to reload; and an
// entry is only ever set, never read, so a run of one colour does not wait
// on its own stores.
//
// An image of few colours is mostly runs: where sixteen pixels all repeat
// the one before them (their 48 bytes equal the 48 starting a pixel
// earlier, one comparison of fixed size), they hold no new colour and take
// the index already found, with no table looked at.
constexpr size_t RUN_PIXELS = 16;
constexpr size_t RUN_BYTES = 3 * RUN_PIXELS;

bool repeats_previous(const uint8_t* p) { return std::memcmp(p, p - 3, RUN_BYTES) == 0; }

int gather8(const uint8_t* in, size_t pixels, store_palette* palette)
{
    const uint16_t* const block_of = palette->block_of;
    uint8_t(*const entries)[256] = palette->entries;
    const auto mark = [&](const uint8_t* p) {
        const uint32_t block = block_of[uint32_t(p[0]) << 8 | p[1]];
        if (block == 0) return mark_colour(palette, p[0], p[1], p[2]);
        entries[block][p[2]] = 1;
        return true;
    };
    if (pixels == 0) return 0;
    if (!mark(in)) return -2;
    size_t x = 1;
    for (; pixels - x >= RUN_PIXELS; x += RUN_PIXELS) {
        const uint8_t* const p = in + 3 * x;
        if (repeats_previous(p)) continue;
        for (size_t k = 0; k < RUN_PIXELS; ++k)
            if (!mark(p + 3 * k)) return -2;
    }
    for (; x < pixels; ++x)
        if (!mark(in + 3 * x)) return -2;
    return 0;
}

int store_indexed8(const store_plan& plan, const uint8_t* in, size_t pixels, uint8_t* out)
{
    const uint16_t* const block_of = plan.palette->block_of;
    const uint8_t(*const entries)[256] = plan.palette->entries;
    const auto index = [&](const uint8_t* p) {
        return entries[block_of[uint32_t(p[0]) << 8 | p[1]]][p[2]];
    };
    if (pixels == 0) return 0;
    out[0] = index(in);
    size_t x = 1;
    for (; pixels - x >= RUN_PIXELS; x += RUN_PIXELS) {
        const uint8_t* const p = in + 3 * x;
        if (repeats_previous(p)) {
            std::memset(out + x, out[x - 1], RUN_PIXELS);
            continue;
        }
        for (size_t k = 0; k < RUN_PIXELS; ++k) out[x + k] = index(p + 3 * k);
    }
    for (; x < pixels; ++x) out[x] = index(in + 3 * x);
    return 0;
}

template <uint32_t BYTES>
int gather(const store_plan& plan, const uint8_t* in, size_t pixels, store_palette* palette)
{
    const size_t step = plan.channels * BYTES;
    for (size_t x = 0; x < pixels; ++x, in += step) {
        const int64_t colour = colour_at<BYTES>(plan, in);
        if (colour < 0) return -1;
        if (!mark_colour(palette, uint32_t(colour >> 16), uint32_t(colour >> 8) & 0xff,
                         uint32_t(colour) & 0xff))
            return -2;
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
    const uint32_t largest = layout.sample_bytes == 2 ? 65535 : 255;
    plan->check = layout.sample_bytes != 0 && pnm->maxval != largest;
    pnm_scaletable(pnm->maxval, plan->scale);

    const bool wide = layout.sample_bytes == 2;
    // Rows of an even number of bytes, with nothing to change in them.
    const bool even_row = layout.row_bytes % 2 == 0;
    plan->verbatim = false;
    if (layout.sample_bytes == 0) {
        plan->store = store_bits;
        plan->verbatim = even_row && pnm->cols % 8 == 0;
    } else if (pnm->format == PBM_FORMAT) {
        plan->store = store_black_and_white;
    } else if (palette && colour) {
        plan->store = wide ? store_indexed<2> : store_indexed<1>;
        if (!plan->check && !wide && layout.channels == 3) plan->store = store_indexed8;
    } else if (!plan->check && !wide && layout.channels == (colour ? 3u : 1u)) {
        plan->store = colour && !plan->rgb_order ? store_swap : store_copy;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RASTCONV_PORTABLE)
        if (plan->store == store_swap && __builtin_cpu_supports("ssse3"))
            plan->store = store_swap_ssse3;
#endif
        plan->verbatim = even_row && plan->store == store_copy;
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
    if (!plan.check && plan.sample_bytes == 1 && plan.channels == 3)
        return gather8(in, pixels, palette);
    return plan.sample_bytes == 2 ? gather<2>(plan, in, pixels, palette)
                                  : gather<1>(plan, in, pixels, palette);
}

bool store_palette_sort(store_palette* palette)
{
    palette->count = 0;
    for (uint32_t block = 1; block <= palette->blocks; ++block)
        for (uint32_t blue = 0; blue < 256; ++blue) {
            if (!palette->entries[block][blue]) continue;
            if (palette->count == 256) return false;
            palette->colours[palette->count++] = uint32_t(palette->block_colour[block]) << 8 | blue;
        }
    std::sort(palette->colours, palette->colours + palette->count);
    for (uint32_t i = 0; i < palette->count; ++i) {
        const uint32_t c = palette->colours[i];
        palette->entries[palette->block_of[c >> 8]][c & 0xff] = uint8_t(i);
    }
    return true;
}
