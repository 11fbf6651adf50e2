// SPDX-License-Identifier: MIT
// Plain PNM text (plain.h) by table: PBM a packed byte at a time, PGM and
// PPM a sample at a time with no branch but the loop's.
//
// PBM's samples are one character each, so its lines break every 35
// samples (69 characters), wherever the row stands: a row is the text of
// its bytes from a table of "b b b b b b b b " for each byte value, with
// the space after every 35th sample made a newline. 8-bit samples take 1
// to 3 digits, so where a line breaks depends on every sample before it
// on the line: each sample is stored with a space before it from a table
// of 4-byte words, and that space becomes a newline when the line would
// pass 70 characters, a choice made with a conditional move.

#include "plain.h"

#include <algorithm>
#include <cstring>

#include "support/pnm_kind.h"

#if defined(__x86_64__) && !defined(RASTCONV_PORTABLE)
#include <tmmintrin.h>
#define PLAIN_SSSE3 1
#endif

namespace {

constexpr size_t LINE_CHARS = 70;
// PBM: samples on a full line, each with the space after it but the last.
constexpr uint64_t PBM_LINE_SAMPLES = (LINE_CHARS + 1) / 2;
// Stores may run this far past the text's end.
constexpr size_t SLACK = 16;

// The text of each byte of PBM bits: eight digits, each followed by a space.
struct bits_table {
    char text[256][16];
};

constexpr bits_table make_bits()
{
    bits_table t{};
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k) {
            t.text[v][2 * k] = char('0' + ((v >> (7 - k)) & 1));
            t.text[v][2 * k + 1] = ' ';
        }
    return t;
}

constexpr bits_table BITS = make_bits();

// Each byte value as a space and its digits, the low 4 bytes of a
// little-endian word (the bytes past the digits are overwritten next, or
// left in the slack), and in its top byte the number of those characters:
// one load a sample.
struct decimal_table {
    uint64_t word[256];
};

constexpr decimal_table make_decimals()
{
    decimal_table t{};
    for (uint64_t v = 0; v < 256; ++v) {
        const uint64_t n = v < 10 ? 1 : v < 100 ? 2 : 3;
        uint64_t word = ' ';
        for (uint64_t i = 0, u = v; i < n; ++i, u /= 10)
            word |= uint64_t('0' + u % 10) << (8 * (n - i));
        t.word[v] = word | (n + 1) << 56;
    }
    return t;
}

inline size_t chars_of(uint64_t word) { return size_t(word >> 56); }

constexpr decimal_table DECIMALS = make_decimals();

// PBM: `pixels` bits from the row's pixel row->pixels on, a multiple of 8
// unless the row's last.
char* format_bits(plain_row* row, const uint8_t* packed, size_t pixels, char* p)
{
    const uint64_t first = row->pixels;
    if (first > 0) *p++ = first % PBM_LINE_SAMPLES == 0 ? '\n' : ' ';
    char* const start = p;
    const size_t whole = pixels / 8;
    for (size_t i = 0; i < whole; ++i, p += 16) std::memcpy(p, BITS.text[packed[i]], 16);
    if (const size_t rest = pixels % 8) {
        std::memcpy(p, BITS.text[packed[whole]], 16);  // within the slack
        p += 2 * rest;
    }
    --p;  // the space after the last sample belongs to the next one, if any
    // The spaces that end full lines: after each sample k with (k + 1) a
    // multiple of 35.
    const uint64_t last = first + pixels - 1;
    for (uint64_t k = first + (PBM_LINE_SAMPLES - 1 - first % PBM_LINE_SAMPLES); k < last;
         k += PBM_LINE_SAMPLES)
        start[2 * (k - first) + 1] = '\n';
    row->pixels += pixels;
    return p;
}

// One sample after another, its separator a space, or a newline where the
// line would pass 70 characters.
inline char* put_checked(uint8_t sample, char* p, size_t* line)
{
    const uint64_t word = DECIMALS.word[sample];
    const size_t chars = chars_of(word);
    std::memcpy(p, &word, 4);
    const bool wrap = *line + chars > LINE_CHARS;
    *p = wrap ? '\n' : ' ';
    *line = wrap ? chars - 1 : *line + chars;
    return p + chars;
}

#ifdef PLAIN_SSSE3
// Sixteen samples at a time: their digits computed side by side, each as a
// 4-byte cell of units, tens, hundreds and a space, and every four cells
// squeezed to their text by one shuffle chosen by how many digits each has
// (3^4 ways). Four samples take at most 16 characters and a line holds at
// least 17 samples, so a group of four breaks its line at most once: how
// many of the group fit on the line follows from the group's kind and the
// room left, a table's entry, and the separator before the first that does
// not fit becomes a newline (one past the group's text when all fit, where
// the next store overwrites it).
// A group's kind: the shuffle that squeezes its cells, where each
// sample's separator goes, and the text's length.
struct group_kind {
    uint8_t order[16];
    uint8_t start[4];
    uint8_t chars;
};

struct group_table {
    group_kind kind[81];
    uint8_t fit[81][LINE_CHARS + 1];  // samples that fit in that much room
};

constexpr group_table make_groups()
{
    group_table t{};
    for (int k = 0; k < 81; ++k) {
        group_kind& g = t.kind[k];
        int at = 0;
        for (int i = 0, rest = k; i < 4; ++i, rest /= 3) {
            const int digits = rest % 3 + 1;
            g.start[i] = uint8_t(at);
            g.order[at++] = uint8_t(4 * i + 3);
            for (int d = digits - 1; d >= 0; --d) g.order[at++] = uint8_t(4 * i + d);
        }
        g.chars = uint8_t(at);
        for (; at < 16; ++at) g.order[at] = 0x80;
        for (size_t room = 0; room <= LINE_CHARS; ++room) {
            int n = 0;
            while (n < 4 && (n == 3 ? g.chars : g.start[n + 1]) <= room) ++n;
            t.fit[k][room] = uint8_t(n);
        }
    }
    return t;
}

constexpr group_table GROUPS = make_groups();

// Units and tens (low and high byte) and hundreds and a space, as text, of
// eight samples widened to 16 bits.
__attribute__((target("ssse3"))) inline void split_digits(__m128i w, __m128i* units_tens,
                                                           __m128i* hundreds_space)
{
    // x * 6554 >> 16 is x / 10 and x * 656 >> 16 is x / 100 for x < 256;
    // x + 246 (x / 10) is the units with x / 10 above them, less 2560 (x /
    // 100) the tens.
    const __m128i tens = _mm_mulhi_epu16(w, _mm_set1_epi16(6554));
    const __m128i hundreds = _mm_mulhi_epu16(w, _mm_set1_epi16(656));
    *units_tens = _mm_add_epi16(
        _mm_sub_epi16(_mm_add_epi16(w, _mm_mullo_epi16(tens, _mm_set1_epi16(246))),
                      _mm_mullo_epi16(hundreds, _mm_set1_epi16(2560))),
        _mm_set1_epi16(0x3030));
    *hundreds_space = _mm_add_epi16(hundreds, _mm_set1_epi16(0x2030));
}

__attribute__((target("ssse3"), always_inline)) inline char* put_group(__m128i cells,
                                                                      unsigned kind, char* p,
                                                                      size_t* line)
{
    const group_kind& g = GROUPS.kind[kind];
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(cells, order));
    const size_t chars = g.chars;
    if (*line + chars > LINE_CHARS) [[unlikely]] {
        const size_t at = g.start[GROUPS.fit[kind][LINE_CHARS - *line]];
        p[at] = '\n';
        *line = chars - at - 1;
    } else {
        *line += chars;
    }
    return p + chars;
}

// Formats samples[x ..) while 16 remain, every one after a separator.
// Returns the next x.
__attribute__((target("ssse3"))) size_t format_blocks(const uint8_t* samples, size_t x,
                                                      size_t count, char** at, size_t* line_at)
{
    char* p = *at;
    size_t line = *line_at;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_set1_epi32(1 | 3 << 8 | 9 << 16 | 27 << 24);
    for (; count - x >= 16; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + x));
        __m128i ut0, hs0, ut1, hs1;
        split_digits(_mm_unpacklo_epi8(v, zero), &ut0, &hs0);
        split_digits(_mm_unpackhi_epi8(v, zero), &ut1, &hs1);
        // Digits less one, 0 to 2, and each group's kind.
        const __m128i ge10 = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(10)), v);
        const __m128i ge100 = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(100)), v);
        const __m128i more = _mm_sub_epi8(_mm_sub_epi8(zero, ge10), ge100);
        const __m128i kinds = _mm_madd_epi16(_mm_maddubs_epi16(more, weights), _mm_set1_epi16(1));
        p = put_group(_mm_unpacklo_epi16(ut0, hs0), unsigned(_mm_extract_epi16(kinds, 0)), p, &line);
        p = put_group(_mm_unpackhi_epi16(ut0, hs0), unsigned(_mm_extract_epi16(kinds, 2)), p, &line);
        p = put_group(_mm_unpacklo_epi16(ut1, hs1), unsigned(_mm_extract_epi16(kinds, 4)), p, &line);
        p = put_group(_mm_unpackhi_epi16(ut1, hs1), unsigned(_mm_extract_epi16(kinds, 6)), p, &line);
    }
    *at = p;
    *line_at = line;
    return x;
}

bool use_ssse3() { return __builtin_cpu_supports("ssse3"); }
#endif

// PGM and PPM: `samples` bytes, each a sample.
char* format_samples(plain_row* row, const uint8_t* samples, size_t count, char* p)
{
    const decimal_table& table = DECIMALS;
    size_t x = 0;
    size_t line = row->line_chars;
    if (line == 0 && count > 0) {
        // A row's first sample, with nothing before it.
        const uint64_t word = table.word[samples[0]];
        const auto digits = uint32_t(word >> 8);
        std::memcpy(p, &digits, 4);
        line = chars_of(word) - 1;
        p += line;
        x = 1;
    }
#ifdef PLAIN_SSSE3
    static const bool ssse3 = use_ssse3();
    if (ssse3) x = format_blocks(samples, x, count, &p, &line);
#endif
    while (x < count) {
        // The samples that fit on the line whatever their values (4
        // characters each at most) go without a check...
        const size_t sure = std::min((LINE_CHARS - line) / 4, count - x);
        const char* const run = p;
        for (const size_t end = x + sure; x < end; ++x) {
            const uint64_t word = table.word[samples[x]];
            std::memcpy(p, &word, 4);
            p += chars_of(word);
        }
        line += size_t(p - run);
        if (x == count) break;
        // ... then one that may start the next line.
        p = put_checked(samples[x++], p, &line);
    }
    row->line_chars = line;
    return p;
}

}  // namespace

size_t plain_format(plain_row* row, int format, const uint8_t* packed, size_t pixels, char* text,
                    size_t room, size_t* used)
{
    // The most characters a pixel takes: a digit and a separator for PBM;
    // three digits and a separator for each sample otherwise.
    const size_t per_pixel = format == PBM_FORMAT ? 2 : format == PGM_FORMAT ? 4 : 12;
    size_t n = std::min(pixels, (room - SLACK - 1) / per_pixel);
    if (n < pixels) n = n / 8 * 8;
    char* end;
    if (format == PBM_FORMAT)
        end = n > 0 ? format_bits(row, packed, n, text) : text;
    else
        end = format_samples(row, packed, format == PGM_FORMAT ? n : 3 * n, text);
    if (format != PBM_FORMAT) row->pixels += n;
    *used = size_t(end - text);
    return n;
}

size_t plain_end_row(plain_row* row, char* text)
{
    *text = '\n';
    *row = plain_row{};
    return 1;
}
