// SPDX-License-Identifier: MIT
// The floor for PNG output: the same pixels, already in the rows PNG is
// written from, encoded with libpng at rastconv's settings. make_inputs
// encodes it in memory for the expected output's checksum, so rastconv's
// PNG must be byte for byte this one: same pixels, same settings.
// png_floor encodes it from a file of those rows, mapped, and is timed.
//
// The rows file: one text line
//   PNGROWS width height bits colour_type entries invert pack level row_bytes
// then `entries` palette entries of red, green and blue, then the rows.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

struct bench_png_image {
    uint32_t width = 0, height = 0;
    int bits = 8;
    int color_type = PNG_COLOR_TYPE_RGB;
    int entries = 0;
    const uint8_t* palette = nullptr;  // entries * 3 bytes
    bool invert = false;               // 1-bit rows hold 1 for black
    bool pack = false;                 // indexes a byte each, fewer bits in the file
    int level = 6;
    size_t row_bytes = 0;
    const uint8_t* rows = nullptr;     // height rows of row_bytes bytes
};

inline std::string bench_png_rows_header(const bench_png_image& im)
{
    char line[160];
    std::snprintf(line, sizeof line, "PNGROWS %u %u %d %d %d %d %d %d %zu\n", im.width, im.height,
                  im.bits, im.color_type, im.entries, int(im.invert), int(im.pack), im.level,
                  im.row_bytes);
    return line;
}

// Parses the rows file held at data[0 .. bytes); false when it is not one.
inline bool bench_png_rows_parse(const uint8_t* data, size_t bytes, bench_png_image* im)
{
    char line[161] = {};
    std::memcpy(line, data, bytes < 160 ? bytes : 160);
    int invert = 0, pack = 0, used = 0;
    if (std::sscanf(line, "PNGROWS %u %u %d %d %d %d %d %d %zu\n%n", &im->width, &im->height,
                    &im->bits, &im->color_type, &im->entries, &invert, &pack, &im->level,
                    &im->row_bytes, &used) != 9 || used == 0)
        return false;
    im->invert = invert;
    im->pack = pack;
    im->palette = data + used;
    im->rows = im->palette + 3 * size_t(im->entries);
    return size_t(im->rows - data) + im->row_bytes * im->height == bytes;
}

namespace bench_png_internal {

[[noreturn]] inline void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void quiet(png_structp, png_const_charp) {}

inline void put(png_structp png, png_bytep data, size_t n)
{
    if (std::fwrite(data, 1, n, static_cast<FILE*>(png_get_io_ptr(png))) != n)
        png_error(png, "write");
}

inline void flush(png_structp) {}

inline int run(png_structp png, png_infop info, const bench_png_image* im, FILE* out)
{
    if (setjmp(png_jmpbuf(png))) return -1;
    png_set_write_fn(png, out, put, flush);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_IHDR(png, info, im->width, im->height, im->bits, im->color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (im->color_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        for (int i = 0; i < im->entries; ++i)
            palette[i] = {im->palette[3 * i], im->palette[3 * i + 1], im->palette[3 * i + 2]};
        png_set_PLTE(png, info, palette, im->entries);
    }
    png_set_compression_level(png, im->level);
    if (im->level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_buffer_size(png, 64 << 10);
    png_write_info(png, info);
    if (im->invert) png_set_invert_mono(png);
    if (im->pack) png_set_packing(png);
    for (uint32_t y = 0; y < im->height; ++y)
        png_write_row(png, im->rows + size_t(y) * im->row_bytes);
    png_write_end(png, nullptr);
    return 0;
}

}  // namespace bench_png_internal

// Encodes the image on out; false on any failure.
inline bool bench_png_encode(const bench_png_image& im, FILE* out)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                              bench_png_internal::fail, bench_png_internal::quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = info && bench_png_internal::run(png, info, &im, out) == 0;
    png_destroy_write_struct(&png, &info);
    return ok && std::fflush(out) == 0;
}
