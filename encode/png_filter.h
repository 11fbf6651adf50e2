// SPDX-License-Identifier: MIT
// PNG's row filters, chosen per row as libpng chooses them, so that the
// rows deflate into the bytes libpng would write.
//
// Each filter predicts a byte from its neighbours (a: the byte one pixel to
// the left, b: the byte above, c: above the left one; 0 off the image) and
// stores the difference: none, sub (a), up (b), average ((a + b) / 2) and
// Paeth (whichever of a, b, c is nearest a + b - c). Of the filters allowed,
// the row takes the one whose bytes, read as signed, have the smallest sum of
// absolute values, the first of equals in the order above.
#pragma once

#include <cstddef>
#include <cstdint>

// Filter types as the first byte of a filtered row holds them.
constexpr uint8_t PNG_FILTER_TYPE_NONE = 0;
constexpr uint8_t PNG_FILTER_TYPE_SUB = 1;
constexpr uint8_t PNG_FILTER_TYPE_UP = 2;
constexpr uint8_t PNG_FILTER_TYPE_AVERAGE = 3;
constexpr uint8_t PNG_FILTER_TYPE_PAETH = 4;

// The set of filters tried, one bit per type.
constexpr unsigned PNG_FILTERS_NONE = 1u << PNG_FILTER_TYPE_NONE;
constexpr unsigned PNG_FILTERS_ALL = 0x1f;

// The filters libpng tries for an image: none for palettes, fewer than 8
// bits a sample, and where `filtered` is false (stored data is as large
// whatever the filter); else all five, less those that would look at a
// row above a single row (up, average, Paeth) or at a pixel left of a
// single column (sub, average, Paeth).
[[nodiscard]] unsigned png_filters_for(bool filtered, uint64_t width, uint64_t height);

// Filters a row of row_bytes bytes at `raw` against the row above it at
// `prev` (zeros above the first row; unread when `filters` has none of up,
// average and Paeth), bytes_per_pixel (1 to 8) apart, with the best of
// `filters` (which holds at least one). raw[-1] must be writable. Returns
// the filtered row, its type first and row_bytes bytes after it: raw - 1
// when none wins, else one of the two scratch rows of 1 + row_bytes bytes.
[[nodiscard]] const uint8_t* png_filter_row(uint8_t* raw, const uint8_t* prev, size_t row_bytes,
                                            unsigned bytes_per_pixel, unsigned filters,
                                            uint8_t* scratch_a, uint8_t* scratch_b);
