// SPDX-License-Identifier: MIT
// PNG files for tests and fuzz seeds, written with libpng from samples the
// caller chooses, and single chunks to put into them.
#pragma once

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "fixtures.h"

struct png_shape {
    int colour_type;  // PNG_COLOR_TYPE_*
    int bit_depth;
    uint32_t width, height;
    std::vector<uint16_t> samples;  // width * height * channels, top row first; palette indexes
    bool interlaced = false;
    bytes palette = {};  // red, green, blue of each entry
    bytes trns = {};     // tRNS: palette alphas, or a grey or RGB colour's samples
};

inline int png_channels(int colour_type)
{
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

inline void png_fixture_append(png_structp png, png_bytep data, size_t length)
{
    bytes* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

inline void png_fixture_flush(png_structp) {}

// libpng's part of make_png; false when it fails. Nothing here has a
// destructor for the jump to skip.
inline bool png_fixture_write(png_structp png, png_infop info, const png_shape& s,
                              png_bytep* rows, const png_color* palette, bytes* out)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, png_fixture_append, png_fixture_flush);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);  // wider than libpng's default
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.colour_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, palette, int(s.palette.size() / 3));
    if (!s.trns.empty()) {
        png_color_16 colour = {};
        colour.gray = s.trns[0];
        colour.red = s.trns[0];
        colour.green = s.trns.size() > 1 ? s.trns[1] : 0;
        colour.blue = s.trns.size() > 2 ? s.trns[2] : 0;
        png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), &colour);
    }
    // Small IDAT chunks, so that an image of a few rows spans several; and
    // indexes past the palette written as they are, for faults.
    png_set_compression_buffer_size(png, 64);
    png_set_check_for_invalid_index(png, 0);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// The PNG file holding s, or no bytes when libpng refuses it. Rows are
// packed as PNG packs them: bits from the most significant, 16-bit
// samples most significant byte first.
inline bytes make_png(const png_shape& s)
{
    const size_t per_row = size_t(s.width) * size_t(png_channels(s.colour_type));
    const size_t row_bytes = (per_row * size_t(s.bit_depth) + 7) / 8;
    std::vector<bytes> packed(s.height, bytes(row_bytes, 0));
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < s.height; ++y) {
        bytes& row = packed[y];
        for (size_t i = 0; i < per_row; ++i) {
            const uint16_t v = s.samples.at(y * per_row + i);
            if (s.bit_depth == 16) {
                row[2 * i] = uint8_t(v >> 8);
                row[2 * i + 1] = uint8_t(v);
            } else if (s.bit_depth == 8) {
                row[i] = uint8_t(v);
            } else {
                const size_t bit = i * size_t(s.bit_depth);
                row[bit / 8] |= uint8_t(v << (8 - s.bit_depth - bit % 8));
            }
        }
        rows.push_back(row.data());
    }
    std::vector<png_color> palette;
    for (size_t i = 0; i + 2 < s.palette.size(); i += 3)
        palette.push_back({s.palette[i], s.palette[i + 1], s.palette[i + 2]});
    bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!png_fixture_write(png, info, s, rows.data(), palette.data(), &out)) out.clear();
    png_destroy_write_struct(&png, &info);
    return out;
}

inline bytes big_endian(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A chunk: its length, type, data and CRC.
inline bytes png_chunk(const std::string& type, const bytes& data)
{
    const bytes typed = from_string(type) + data;
    return big_endian(uint32_t(data.size())) + typed +
           big_endian(uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
}
