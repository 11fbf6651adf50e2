// SPDX-License-Identifier: MIT
// Pack routines, one plain loop per depth, byte order, colormap and packed
// kind, and the choice of plan for an image. Stored pixels and output samples are both bytes here, so most cases
// are a copy, a shuffle or one table lookup per byte.

#include "pack.h"

#include <algorithm>
#include <cstring>

#include "raster/raster_input.h"
#include "support/pnm_kind.h"

#if defined(__x86_64__) && !defined(RASTCONV_PORTABLE)
#include <tmmintrin.h>
#define PACK_SSSE3 1
#endif

namespace {

uint8_t* pack_copy(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    const size_t n = size_t(pack_stored_bytes(plan.depth, pixels));
    std::memcpy(out, stored, n);
    return out + n;
}

// Depth 1 into bits when the stored bits are the packed bits. Packed rows
// end with zero bits whatever the stored row's filler holds.
uint8_t* pack_1_copy(const pack_plan&, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    const size_t whole = pixels / 8;
    std::memcpy(out, stored, whole);
    out += whole;
    if (const size_t rest = pixels % 8) *out++ = uint8_t(stored[whole] & (0xff00 >> rest));
    return out;
}

// Depth 1 through the table of each byte's K packed bytes: 1 for bits, 8
// for grey, 24 for RGB.
template <size_t K>
uint8_t* pack_1(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    const size_t whole = pixels / 8;
    for (size_t i = 0; i < whole; ++i, out += K) std::memcpy(out, plan.bits[stored[i]], K);
    if (const size_t rest = pixels % 8) {
        if constexpr (K == 1) {
            *out++ = uint8_t(plan.bits[stored[whole]][0] & (0xff00 >> rest));
        } else {
            std::memcpy(out, plan.bits[stored[whole]], K);  // within the slack
            out += rest * (K / 8);
        }
    }
    return out;
}

uint8_t* pack_8_grey(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    const uint8_t* grey = plan.lut[0];
    for (size_t x = 0; x < pixels; ++x) out[x] = grey[stored[x]];
    return out + pixels;
}

// One 4-byte store per pixel instead of three lookups; the spare byte is
// overwritten by the next pixel, or lands in the slack.
uint8_t* pack_8_colour(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    size_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four pixels (12 bytes) in two stores, 8 and 4 bytes: stores, not
    // lookups, bound this loop. A palette entry read as a little-endian
    // word is red | green << 8 | blue << 16.
    const auto entry = [&](uint8_t i) {
        uint32_t v;
        std::memcpy(&v, plan.palette[i], 4);
        return uint64_t(v);
    };
    for (; pixels - x >= 4; x += 4, out += 12) {
        const uint64_t p0 = entry(stored[x]), p1 = entry(stored[x + 1]);
        const uint64_t p2 = entry(stored[x + 2]), p3 = entry(stored[x + 3]);
        const uint64_t low = p0 | p1 << 24 | p2 << 48;
        const auto high = uint32_t(p2 >> 16 | p3 << 8);
        std::memcpy(out, &low, 8);
        std::memcpy(out + 8, &high, 4);
    }
#endif
    for (; x < pixels; ++x, out += 3) std::memcpy(out, plan.palette[stored[x]], 4);
    return out;
}

// 24- and 32-bit pixels are STRIDE bytes each, the last three holding the
// samples in blue-green-red order, or red-green-blue when RGB is set.
template <size_t STRIDE, bool RGB>
uint8_t* pack_direct(const pack_plan&, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    constexpr size_t first = STRIDE - 3;
    constexpr size_t r = RGB ? first : first + 2;
    constexpr size_t b = RGB ? first + 2 : first;
    for (size_t x = 0; x < pixels; ++x, stored += STRIDE, out += 3) {
        out[0] = stored[r];
        out[1] = stored[first + 1];
        out[2] = stored[b];
    }
    return out;
}

// As pack_direct, with each sample looked up in its channel's table.
template <size_t STRIDE, bool RGB>
uint8_t* pack_mapped(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    constexpr size_t first = STRIDE - 3;
    constexpr size_t r = RGB ? first : first + 2;
    constexpr size_t b = RGB ? first + 2 : first;
    const uint8_t* red = plan.lut[0];
    const uint8_t* green = plan.lut[1];
    const uint8_t* blue = plan.lut[2];
    for (size_t x = 0; x < pixels; ++x, stored += STRIDE, out += 3) {
        out[0] = red[stored[r]];
        out[1] = green[stored[first + 1]];
        out[2] = blue[stored[b]];
    }
    return out;
}

#ifdef PACK_SSSE3
// Byte shuffles on 16-byte vectors. Loads never go past the span's stored
// bytes (they may end a mapping); stores may run into the slack.

__attribute__((target("ssse3"))) inline __m128i pick(__m128i v, __m128i order)
{
    return _mm_shuffle_epi8(v, order);
}

#define PACK_V(...) _mm_setr_epi8(__VA_ARGS__)

// 24-bit blue-green-red: five pixels (15 bytes) a step. Each store
// overlaps the one before by a byte; gathering sixteen pixels into three
// vectors side by side takes seven shuffles where this takes three and a
// fifth, and measured slower.
__attribute__((target("ssse3"))) uint8_t* pack_24_swap_ssse3(const pack_plan& plan,
                                                             const uint8_t* stored,
                                                             size_t pixels, uint8_t* out)
{
    const __m128i order = PACK_V(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    size_t x = 0;
    for (; pixels - x >= 6; x += 5, stored += 15, out += 15) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pick(v, order));
    }
    return pack_direct<3, false>(plan, stored, pixels - x, out);
}

// 32-bit: sixteen pixels (64 bytes, four vectors) into three output
// vectors a step, then four pixels into 12 output bytes a step.
template <bool RGB>
__attribute__((target("ssse3"))) uint8_t* pack_32_ssse3(const pack_plan& plan,
                                                        const uint8_t* stored, size_t pixels,
                                                        uint8_t* out)
{
    const __m128i a0 = RGB ? PACK_V(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1)
                           : PACK_V(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1);
    const __m128i a1 = RGB ? PACK_V(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 5)
                           : PACK_V(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 1, 7);
    const __m128i b1 = RGB ? PACK_V(6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1)
                           : PACK_V(6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b2 = RGB ? PACK_V(-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10)
                           : PACK_V(-1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 1, 7, 6, 5, 11, 10);
    const __m128i c2 = RGB ? PACK_V(11, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                           : PACK_V(9, 15, 14, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i c3 = RGB ? PACK_V(-1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15)
                           : PACK_V(-1, -1, -1, -1, 3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13);
    size_t x = 0;
    for (; pixels - x >= 16; x += 16, stored += 64, out += 48) {
        const auto* in = reinterpret_cast<const __m128i*>(stored);
        const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
        const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
        auto* to = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(to, _mm_or_si128(pick(v0, a0), pick(v1, a1)));
        _mm_storeu_si128(to + 1, _mm_or_si128(pick(v1, b1), pick(v2, b2)));
        _mm_storeu_si128(to + 2, _mm_or_si128(pick(v2, c2), pick(v3, c3)));
    }
    for (; pixels - x >= 4; x += 4, stored += 16, out += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pick(v, a0));
    }
    return pack_direct<4, RGB>(plan, stored, pixels - x, out);
}

// Colour-mapped 8-bit: sixteen pixels a step, their palette entries (red,
// green, blue and a spare byte) gathered four to a vector with plain
// loads, then packed three vectors out of four as for 32-bit pixels.
__attribute__((target("ssse3"))) uint8_t* pack_8_colour_ssse3(const pack_plan& plan,
                                                              const uint8_t* stored,
                                                              size_t pixels, uint8_t* out)
{
    const __m128i a0 = PACK_V(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i a1 = PACK_V(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4);
    const __m128i b1 = PACK_V(5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b2 = PACK_V(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9);
    const __m128i c2 = PACK_V(10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i c3 = PACK_V(-1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14);
    const auto entry = [&](uint8_t i) {
        int v;
        std::memcpy(&v, plan.palette[i], 4);
        return _mm_cvtsi32_si128(v);
    };
    const auto four = [&](const uint8_t* at) {
        return _mm_unpacklo_epi64(_mm_unpacklo_epi32(entry(at[0]), entry(at[1])),
                                  _mm_unpacklo_epi32(entry(at[2]), entry(at[3])));
    };
    size_t x = 0;
    for (; pixels - x >= 16; x += 16, stored += 16, out += 48) {
        const __m128i v0 = four(stored), v1 = four(stored + 4);
        const __m128i v2 = four(stored + 8), v3 = four(stored + 12);
        auto* to = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(to, _mm_or_si128(pick(v0, a0), pick(v1, a1)));
        _mm_storeu_si128(to + 1, _mm_or_si128(pick(v1, b1), pick(v2, b2)));
        _mm_storeu_si128(to + 2, _mm_or_si128(pick(v2, c2), pick(v3, c3)));
    }
    return pack_8_colour(plan, stored, pixels - x, out);
}

#undef PACK_V
#endif

bool is_identity(const uint8_t* table)
{
    for (int i = 0; i < 256; ++i)
        if (table[i] != i) return false;
    return true;
}

using pack_fn = uint8_t* (*)(const pack_plan&, const uint8_t*, size_t, uint8_t*);

pack_fn pick_1(pack_plan* plan)
{
    if (plan->pixel_bits == 1) {
        bool copy = true;
        for (int i = 0; i < 256; ++i) copy = copy && plan->bits[i][0] == i;
        plan->passthrough = copy;
        return copy ? pack_1_copy : pack_1<1>;
    }
    return plan->kind == PACK_GREY ? pack_1<8> : pack_1<24>;
}

pack_fn pick_8(pack_plan* plan, [[maybe_unused]] bool simd)
{
#ifdef PACK_SSSE3
    if (plan->kind == PACK_RGB && simd) return pack_8_colour_ssse3;
#endif
    if (plan->kind == PACK_RGB) return pack_8_colour;
    plan->passthrough = is_identity(plan->lut[0]);
    return plan->passthrough ? pack_copy : pack_8_grey;
}

pack_fn pick_24_32(pack_plan* plan, bool rgb, [[maybe_unused]] bool simd)
{
    const bool mapped =
        !is_identity(plan->lut[0]) || !is_identity(plan->lut[1]) || !is_identity(plan->lut[2]);
    if (plan->depth == 24) {
        if (mapped) return rgb ? pack_mapped<3, true> : pack_mapped<3, false>;
        plan->passthrough = rgb;
        if (rgb) return pack_copy;
#ifdef PACK_SSSE3
        if (simd) return pack_24_swap_ssse3;
#endif
        return pack_direct<3, false>;
    }
    if (mapped) return rgb ? pack_mapped<4, true> : pack_mapped<4, false>;
#ifdef PACK_SSSE3
    if (simd) return rgb ? pack_32_ssse3<true> : pack_32_ssse3<false>;
#endif
    return rgb ? pack_direct<4, true> : pack_direct<4, false>;
}

}  // namespace

void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, const uint8_t tables[3][256],
                    int kind, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd)
{
    plan->depth = depth;
    plan->kind = kind;
    plan->passthrough = false;
    // Bilevel bits and a depth-1 image's indexes keep a bit a pixel; a
    // depth-8 image's indexes and grey samples take a byte; colour three.
    const bool palette = kind == PACK_PALETTE;
    plan->pixel_bits = depth != 1 && depth != 8 ? 24
                       : kind == PACK_RGB       ? 24
                       : kind == PACK_GREY      ? 8
                       : depth == 1             ? 1
                                                : 8;
    plan->bit_depth = kind == PACK_BILEVEL || (palette && depth == 1) ? 1 : 8;
    plan->entries = !palette ? 0 : depth == 1 ? 2 : 256;
    // Without a colormap every sample stands for itself.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) plan->lut[c][i] = tables ? tables[c][i] : uint8_t(i);
    for (int i = 0; i < 256; ++i) {
        uint8_t* p = plan->palette[i];
        p[0] = plan->lut[0][i];
        p[1] = plan->lut[1][i];
        p[2] = plan->lut[2][i];
        p[3] = 0;
    }

    // Depth 1: the packed bytes of each stored byte, first pixel in the
    // most significant bit. A black pixel is a 1 bit; a palette's index is
    // the stored bit.
    std::memset(plan->bits, 0, sizeof plan->bits);
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 8; ++k) {
            const bool bit = (i >> (7 - k)) & 1;
            const pnm_pixel& px = bit ? one_pixel : zero_pixel;
            if (palette) {
                plan->bits[i][0] |= uint8_t(bit << (7 - k));
            } else if (kind == PACK_BILEVEL) {
                plan->bits[i][0] |= uint8_t((px.b == 0) << (7 - k));
            } else if (kind == PACK_GREY) {
                plan->bits[i][k] = uint8_t(px.b);
            } else {
                plan->bits[i][3 * k] = uint8_t(px.r);
                plan->bits[i][3 * k + 1] = uint8_t(px.g);
                plan->bits[i][3 * k + 2] = uint8_t(px.b);
            }
        }

#ifdef PACK_SSSE3
    simd = simd && __builtin_cpu_supports("ssse3");
#else
    simd = false;
#endif
    const bool rgb = type == RASTER_TYPE_RGB;
    switch (depth) {
    case 1: plan->pack = pick_1(plan); break;
    case 8: plan->pack = pick_8(plan, simd); break;
    default: plan->pack = pick_24_32(plan, rgb, simd); break;
    }
}

void pack_plan_init(pack_plan* plan, int32_t depth, int32_t type, const raster_colormap* map,
                    int kind, pnm_pixel zero_pixel, pnm_pixel one_pixel, bool simd)
{
    uint8_t tables[3][256];
    if (map)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i) tables[c][i] = i < map->length ? map->map[c][i] : 0;
    pack_plan_init(plan, depth, type, map ? tables : nullptr, kind, zero_pixel, one_pixel, simd);
}

namespace {

// The identity: the stored bytes of the pixels, the bits after the last
// pixel of a piece cleared at depth 1 (only a row's last piece has any).
uint8_t* pack_stored(const pack_plan& plan, const uint8_t* stored, size_t pixels, uint8_t* out)
{
    const size_t bytes = size_t(pack_stored_bytes(plan.depth, pixels));
    std::memcpy(out, stored, bytes);
    if (plan.depth == 1 && pixels % 8 != 0) out[bytes - 1] &= uint8_t(0xff00u >> (pixels % 8));
    return out + bytes;
}

}  // namespace

void pack_plan_identity(pack_plan* plan, int32_t depth)
{
    plan->pack = pack_stored;
    plan->depth = depth;
    plan->kind = PACK_STORED;
    plan->pixel_bits = depth;
    plan->bit_depth = depth == 1 ? 1 : 8;
    plan->entries = 0;
    plan->passthrough = true;
}

namespace {

bool is_black(const uint8_t tables[3][256], int i)
{
    return tables[0][i] == 0 && tables[1][i] == 0 && tables[2][i] == 0;
}

}  // namespace

void pack_plan_for(pack_plan* plan, const raster_input* image, int as)
{
    const raster_header& h = image->header;
    const pnm_kind pnm = pnm_kind_of(image->pixels);
    const int kind = pnm.format == PBM_FORMAT   ? PACK_BILEVEL
                     : pnm.format == PGM_FORMAT ? PACK_GREY
                                                : PACK_RGB;
    const uint8_t(*tables)[256] = image->has_tables ? image->tables : nullptr;
    if (as != PACK_AS_PNM && h.depth == 1 && kind != PACK_BILEVEL) {
        // The stored bits are the indexes of the two colours.
        pack_plan_init(plan, h.depth, h.type, nullptr, PACK_PALETTE, {}, {}, true);
        std::memset(plan->palette, 0, sizeof plan->palette);
        const bool grey = kind == PACK_GREY;  // grey levels are kept in `b`
        const pnm_pixel pixels[2] = {pnm.zero_pixel, pnm.one_pixel};
        for (int i = 0; i < 2; ++i) {
            plan->palette[i][0] = uint8_t(grey ? pixels[i].b : pixels[i].r);
            plan->palette[i][1] = uint8_t(grey ? pixels[i].b : pixels[i].g);
            plan->palette[i][2] = uint8_t(pixels[i].b);
        }
        return;
    }
    if (as == PACK_AS_PNM || h.depth != 8 || kind != PACK_RGB) {
        pack_plan_init(plan, h.depth, h.type, tables, kind, pnm.zero_pixel, pnm.one_pixel, true);
        return;
    }

    // A depth-8 colour image: its indexes, one to a byte. The tables hold 0
    // past a short map, so 256 entries show every index as the PNM output
    // does.
    int entries = 256;
    uint8_t remap[3][256];  // the index written for each stored index
    bool remapped = false;
    const int map_entries = int(std::min<int64_t>(h.maplength / 3, 256));
    if (as == PACK_AS_SMALLEST_PALETTE && map_entries < 256) {
        int black = 0;
        while (black < map_entries && !is_black(image->tables, black)) ++black;
        entries = std::max(map_entries, black + 1);  // black == map_entries: one added
        remapped = entries < 256;
        for (int i = 0; remapped && i < 256; ++i)
            remap[0][i] = remap[1][i] = remap[2][i] = uint8_t(i < map_entries ? i : black);
    }
    pack_plan_init(plan, h.depth, h.type, remapped ? remap : nullptr, PACK_PALETTE, {}, {},
                   true);
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) plan->palette[i][c] = image->tables[c][i];
        plan->palette[i][3] = 0;
    }
    plan->entries = entries;
    plan->bit_depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}
