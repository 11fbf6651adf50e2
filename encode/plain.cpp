// SPDX-License-Identifier: MIT
// Plain PNM text (plain.h) by table: PBM a packed byte at a time, PGM and
// PPM sixteen samples at a time where the processor has the instructions
// (AVX-512, else SSSE3), else a sample at a time with no branch but the
// loop's.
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
#include <immintrin.h>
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
// (3^4 ways). Sixteen samples take at most 64 characters and a line holds
// at least 17 samples, so sixteen break their line at most once, and where
// needs no branch: the running sums of the samples' lengths (separator
// included) say which is the first that does not fit in the room left,
// and its separator becomes a newline. When all fit, the newline goes one
// past their text, where the next store overwrites it. A branch per group
// of four, as before, guessed wrong whenever the digits varied.
// A group's kind: the shuffle that squeezes its cells, and the text's length.
struct group_kind {
    uint8_t order[16];
    uint8_t chars;
};

struct group_table {
    group_kind kind[81];
};

constexpr group_table make_groups()
{
    group_table t{};
    for (int k = 0; k < 81; ++k) {
        group_kind& g = t.kind[k];
        int at = 0;
        for (int i = 0, rest = k; i < 4; ++i, rest /= 3) {
            const int digits = rest % 3 + 1;
            g.order[at++] = uint8_t(4 * i + 3);
            for (int d = digits - 1; d >= 0; --d) g.order[at++] = uint8_t(4 * i + d);
        }
        g.chars = uint8_t(at);
        for (; at < 16; ++at) g.order[at] = 0x80;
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
                                                                      unsigned kind, char* p)
{
    const group_kind& g = GROUPS.kind[kind];
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(cells, order));
    return p + g.chars;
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
    // ends[i + 1]: the characters of the block's first i + 1 samples;
    // ends[0] stays 0.
    alignas(16) uint8_t ends[32] = {};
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
        // Each sample's characters with its separator (2 to 4), summed.
        __m128i sums = _mm_add_epi8(more, _mm_set1_epi8(2));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 1));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 2));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ends + 1), sums);
        const size_t total = ends[16];
        char* const start = p;
        p = put_group(_mm_unpacklo_epi16(ut0, hs0), unsigned(_mm_extract_epi16(kinds, 0)), p);
        p = put_group(_mm_unpackhi_epi16(ut0, hs0), unsigned(_mm_extract_epi16(kinds, 2)), p);
        p = put_group(_mm_unpacklo_epi16(ut1, hs1), unsigned(_mm_extract_epi16(kinds, 4)), p);
        p = put_group(_mm_unpackhi_epi16(ut1, hs1), unsigned(_mm_extract_epi16(kinds, 6)), p);
        // The first sample past the room left on the line (16 for none);
        // sums of at most 64 and room of at most 70 compare as signed bytes.
        const __m128i over = _mm_cmpgt_epi8(sums, _mm_set1_epi8(char(LINE_CHARS - line)));
        const unsigned first = unsigned(__builtin_ctz(unsigned(_mm_movemask_epi8(over)) | 0x10000u));
        const size_t before = ends[first];
        start[before] = '\n';
        line = first < 16 ? total - before - 1 : line + total;
    }
    *at = p;
    *line_at = line;
    return x;
}

// The same sixteen samples with AVX-512: each sample's cell (a space and
// three digits) in a 32-bit lane, the leading zeros left out by one
// compress of the 64 bytes, the text stored under a mask of its length.
// The bits of the kept bytes, four a sample, place every separator: the
// first sample past the room left on the line owns the kept byte of rank
// room + 1 (pdep finds it), and the kept bytes before its cell are the
// characters before its separator.
#define PLAIN_AVX512_TARGET "avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"
__attribute__((target(PLAIN_AVX512_TARGET))) size_t format_blocks_avx512(const uint8_t* samples,
                                                                          size_t x, size_t count,
                                                                          char** at,
                                                                          size_t* line_at)
{
    char* p = *at;
    size_t line = *line_at;
    for (; count - x >= 16; x += 16) {
        // Each sample in the low 16 bits of a 32-bit lane, the high ones 0
        // (and kept 0 by every step below). The zero-masking forms, with
        // every lane chosen, spare GCC 12 a false warning about the plain
        // ones' undefined pass-through.
        const __mmask16 all = 0xffff;
        const __m512i v = _mm512_maskz_cvtepu8_epi32(
            all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + x)));
        // x * 41 >> 12 is x / 100 and x * 205 >> 11 is x / 10 for x < 256.
        const __m512i hundreds = _mm512_srli_epi16(_mm512_mullo_epi16(v, _mm512_set1_epi16(41)), 12);
        const __m512i tens_all = _mm512_srli_epi16(_mm512_mullo_epi16(v, _mm512_set1_epi16(205)), 11);
        const __m512i tens =
            _mm512_sub_epi16(tens_all, _mm512_mullo_epi16(hundreds, _mm512_set1_epi16(10)));
        const __m512i units =
            _mm512_sub_epi16(v, _mm512_mullo_epi16(tens_all, _mm512_set1_epi16(10)));
        // The cell: space, hundreds, tens, units.
        const __m512i front = _mm512_slli_epi16(hundreds, 8);
        const __m512i back =
            _mm512_maskz_slli_epi32(all, _mm512_or_si512(_mm512_slli_epi16(units, 8), tens), 16);
        const __m512i cells = _mm512_or_si512(_mm512_or_si512(front, back),
                                              _mm512_set1_epi32(0x30303020));
        // Kept: the space and the units always, the hundreds when not 0,
        // the tens when x / 10 is not 0.
        const __m512i kept = _mm512_or_si512(
            _mm512_or_si512(front, _mm512_maskz_slli_epi32(all, tens_all, 16)),
            _mm512_set1_epi32(int(0xff0000ff)));
        const uint64_t mask = _mm512_test_epi8_mask(kept, kept);
        const auto total = size_t(_mm_popcnt_u64(mask));
        _mm512_mask_storeu_epi8(p, _bzhi_u64(~uint64_t(0), unsigned(total)),
                                _mm512_maskz_compress_epi8(mask, cells));
        // The separator of the first sample that does not fit becomes a
        // newline; when all fit, the byte past the text does, which the
        // next text overwrites.
        const size_t room = LINE_CHARS - line;
        const bool wrap = total > room;
        const uint64_t owner = _pdep_u64(uint64_t(1) << (room & 63), mask);
        const auto cell = unsigned(_tzcnt_u64(owner)) & ~3u;
        const size_t before = wrap ? size_t(_mm_popcnt_u64(_bzhi_u64(mask, cell))) : total;
        p[before] = '\n';
        line = wrap ? total - before - 1 : line + total;
        p += total;
    }
    *at = p;
    *line_at = line;
    return x;
}

bool use_ssse3() { return __builtin_cpu_supports("ssse3"); }
bool use_avx512()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
}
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
    static const bool avx512 = use_avx512();
    static const bool ssse3 = use_ssse3();
    if (avx512 && row->simd == PLAIN_SIMD_ALL)
        x = format_blocks_avx512(samples, x, count, &p, &line);
    else if (ssse3 && row->simd != PLAIN_SIMD_NONE)
        x = format_blocks(samples, x, count, &p, &line);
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
    *row = plain_row{0, 0, row->simd};
    return 1;
}
