// SPDX-License-Identifier: MIT
// PNG's row filters and libpng's choice among them (png_filter.h).

#include "png_filter.h"

#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__) && !defined(RASTCONV_PORTABLE)
#include <emmintrin.h>
#endif

namespace {

// The sum of the bytes at p read as signed, absolute values: libpng's
// measure of how well a filter did.
size_t signed_sum(const uint8_t* p, size_t n)
{
    size_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__) && !defined(RASTCONV_PORTABLE)
    // |v| of a signed byte is the smaller of v and 256 - v as unsigned.
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i magnitude = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
        total = _mm_add_epi64(total, _mm_sad_epu8(magnitude, zero));
    }
    sum = size_t(_mm_cvtsi128_si64(total)) + size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#endif
    for (; i < n; ++i) sum += p[i] < 128 ? p[i] : 256 - p[i];
    return sum;
}

void filter_sub(const uint8_t* raw, size_t n, unsigned bpp, uint8_t* out)
{
    for (size_t i = 0; i < bpp && i < n; ++i) out[i] = raw[i];
    for (size_t i = bpp; i < n; ++i) out[i] = uint8_t(raw[i] - raw[i - bpp]);
}

void filter_up(const uint8_t* raw, const uint8_t* prev, size_t n, uint8_t* out)
{
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(raw[i] - prev[i]);
}

void filter_average(const uint8_t* raw, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out)
{
    for (size_t i = 0; i < bpp && i < n; ++i) out[i] = uint8_t(raw[i] - (prev[i] >> 1));
    for (size_t i = bpp; i < n; ++i)
        out[i] = uint8_t(raw[i] - ((unsigned(raw[i - bpp]) + prev[i]) >> 1));
}

// a + b - c's nearest of a, b and c, ties to a then b.
inline unsigned paeth(unsigned a, unsigned b, unsigned c)
{
    const int p = int(b) - int(c);
    const int q = int(a) - int(c);
    const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

void filter_paeth(const uint8_t* raw, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out)
{
    // Left of the first pixel a and c are 0: the prediction is b.
    for (size_t i = 0; i < bpp && i < n; ++i) out[i] = uint8_t(raw[i] - prev[i]);
    for (size_t i = bpp; i < n; ++i)
        out[i] = uint8_t(raw[i] - paeth(raw[i - bpp], prev[i], prev[i - bpp]));
}

}  // namespace

unsigned png_filters_for(bool filtered, uint64_t width, uint64_t height)
{
    if (!filtered) return PNG_FILTERS_NONE;
    unsigned filters = PNG_FILTERS_ALL;
    constexpr unsigned ABOVE = 1u << PNG_FILTER_TYPE_UP | 1u << PNG_FILTER_TYPE_AVERAGE |
                               1u << PNG_FILTER_TYPE_PAETH;
    constexpr unsigned LEFT = 1u << PNG_FILTER_TYPE_SUB | 1u << PNG_FILTER_TYPE_AVERAGE |
                              1u << PNG_FILTER_TYPE_PAETH;
    if (height == 1) filters &= ~ABOVE;
    if (width == 1) filters &= ~LEFT;
    return filters ? filters : PNG_FILTERS_NONE;
}

const uint8_t* png_filter_row(uint8_t* raw, const uint8_t* prev, size_t row_bytes,
                              unsigned bytes_per_pixel, unsigned filters, uint8_t* scratch_a,
                              uint8_t* scratch_b)
{
    raw[-1] = PNG_FILTER_TYPE_NONE;
    if (filters == PNG_FILTERS_NONE) return raw - 1;
    const uint8_t* best = raw - 1;
    // With none among them its sum is the one to beat; without it the
    // first filter tried wins (no sum of a row comes near SIZE_MAX).
    size_t least = SIZE_MAX;
    if (filters & PNG_FILTERS_NONE) least = signed_sum(raw, row_bytes);
    uint8_t* trial = scratch_a;
    uint8_t* spare = scratch_b;
    for (uint8_t type = PNG_FILTER_TYPE_SUB; type <= PNG_FILTER_TYPE_PAETH; ++type) {
        if (!(filters & 1u << type)) continue;
        uint8_t* out = trial + 1;
        switch (type) {
        case PNG_FILTER_TYPE_SUB: filter_sub(raw, row_bytes, bytes_per_pixel, out); break;
        case PNG_FILTER_TYPE_UP: filter_up(raw, prev, row_bytes, out); break;
        case PNG_FILTER_TYPE_AVERAGE: filter_average(raw, prev, row_bytes, bytes_per_pixel, out); break;
        default: filter_paeth(raw, prev, row_bytes, bytes_per_pixel, out); break;
        }
        const size_t sum = signed_sum(out, row_bytes);
        if (sum < least) {
            least = sum;
            trial[0] = type;
            best = trial;
            uint8_t* const t = trial;
            trial = spare;
            spare = t;
        }
    }
    return best;
}
