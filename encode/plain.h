// SPDX-License-Identifier: MIT
// Plain PNM rows (P1, P2, P3) as text, from the bytes of the raw rows (P4,
// P5, P6 at maxval 1 or 255): decimal samples separated by spaces, lines
// of at most 70 characters as readers of the plain formats expect, each
// row ending with a newline. Formatting only: the text goes into the
// caller's buffer, and the caller writes it.
//
//   plain_row row{};
//   for each piece of the row (a multiple of 8 pixels, but the last):
//       while (pixels > 0) {
//           size_t used;
//           const size_t n = plain_format(&row, format, packed, pixels, text, room, &used);
//           write(text, used); packed += pack_plan_output_bytes(plan, n); pixels -= n;
//       }
//   write(text, plain_end_row(&row, text));
#pragma once

#include <cstddef>
#include <cstdint>

// The instructions plain_format may use beyond the portable loops: all
// the processor offers (the default), or at most SSSE3, or none. The text
// is the same; tests choose, to check each way on a processor that offers
// them all.
constexpr int PLAIN_SIMD_ALL = 0;
constexpr int PLAIN_SIMD_SSSE3 = 1;
constexpr int PLAIN_SIMD_NONE = 2;

// Where a row's text stands between pieces.
struct plain_row {
    uint64_t pixels;     // pixels formatted so far
    size_t line_chars;   // characters on the current line
    int simd;            // PLAIN_SIMD_*, kept from row to row
};

// The least room plain_format takes: the text of 8 pixels (12 characters
// a pixel of three samples with their separators) and the spare bytes of
// whole-word stores.
constexpr size_t PLAIN_MIN_ROOM = 128;

// Formats the first of `pixels` pixels, packed as the raw row holds them
// (PBM: eight to a byte, the first in the most significant bit, 1 for
// black, filler bits not read; PGM: a byte each; PPM: three), as text into
// text[0 .. room), room at least PLAIN_MIN_ROOM: as many as surely fit, a
// multiple of 8 unless all of them. Returns how many; *used is the text's
// length. The text is exactly what the plain forms hold for those pixels:
// their samples, each but a row's first after a space, or after a newline
// where it would make the line longer than 70 characters.
[[nodiscard]] size_t plain_format(plain_row* row, int format, const uint8_t* packed,
                                  size_t pixels, char* text, size_t room, size_t* used);

// Ends the row: its newline into text (room for 1 byte). Returns 1, and
// clears row for the next (its simd choice stays).
[[nodiscard]] size_t plain_end_row(plain_row* row, char* text);
