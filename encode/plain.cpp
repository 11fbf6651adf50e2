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
        const uint64_t word = table.word[samples[x++]];
        const size_t chars = chars_of(word);
        std::memcpy(p, &word, 4);
        const bool wrap = line + chars > LINE_CHARS;
        *p = wrap ? '\n' : ' ';
        line = wrap ? chars - 1 : line + chars;
        p += chars;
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
