// SPDX-License-Identifier: MIT
// Reading rastconv's outputs back into red, green and blue bytes, so that
// a PNG (read with libpng) or a TIFF (read with libtiff) can be compared
// with the PNM of the same input pixel for pixel. Used by the tests and by
// read_fuzz; nothing here is rastconv's own code.
#pragma once

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Result shared by decode_pnm, decode_png and decode_tiff. Read rgb only when error is empty:
// form, compression and even some pixels may already be set when a later step fails.
struct decoded_image {
    std::string error;         // empty when the image was read
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height pixels, three bytes each
    // How the file holds its pixels: "grey 1", "grey 8", "rgb 8" or
    // "palette BITS ENTRIES" for PNG; "miniswhite 1", "minisblack 8", "rgb 8"
    // or "palette BITS" for TIFF; "P4", "P5" or "P6" for PNM.
    std::string form;
    std::string compression;   // TIFF: "none", "lzw" or "deflate"
    bool bigtiff = false;
};

// Raw PBM, PGM (maxval 255) and PPM (maxval 255), as rastconv writes them.
inline decoded_image decode_pnm(const std::string& data)
{
    decoded_image d;
    // A file shorter than two bytes gives a shorter form, which fails the magic check below.
    d.form = data.substr(0, 2);
    const bool bits = d.form == "P4", grey = d.form == "P5";
    if (!bits && !grey && d.form != "P6") return d.error = "not raw PNM", d;
    // The numbers, each after whitespace; one whitespace byte ends the header.
    unsigned long numbers[3] = {0, 0, 255};
    size_t at = 2;
    // P4 has no maxval, so for it numbers[2] keeps 255 and passes the maxval check.
    for (int i = 0; i < (bits ? 2 : 3); ++i) {
        while (at < data.size() && std::isspace(uint8_t(data[at]))) ++at;
        size_t digits = 0;
        // The leading "0" means stoul never throws on a non-digit. It reads just that 0 and
        // reports one digit, so at does not move.
        std::string number = "0";  // a number that is not there reads as 0
        number += data.substr(at, 12);
        numbers[i] = std::stoul(number, &digits);
        // digits includes the "0" prefix, hence the minus one. For "P5 3 2 255\n" with at=3, stoul
        // reads "03", digits is 2, and at becomes 4, just past the 3.
        at += digits - 1;
    }
    // Steps over the single byte after the last number without checking that it is whitespace.
    ++at;
    if (numbers[2] != 255) return d.error = "maxval not 255", d;
    const size_t w = numbers[0], h = numbers[1];
    // Bytes per row: P4 with width 10 gives 2, P5 gives 10, P6 gives 30.
    const size_t row = bits ? (w + 7) / 8 : grey ? w : 3 * w;
    // The pixels must fill the data exactly. "P5\n3 2\n255\n" is an 11-byte header, so a 3 by 2
    // image needs 17 bytes in all.
    if (data.size() != at + row * h) return d.error = "wrong size", d;
    d.width = uint32_t(w);
    d.height = uint32_t(h);
    d.rgb.resize(3 * w * h);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
    uint8_t* out = d.rgb.data();
    for (size_t y = 0; y < h; ++y, p += row)
        for (size_t x = 0; x < w; ++x, out += 3) {
            if (bits)
                out[0] = out[1] = out[2] = (p[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            else if (grey)
                out[0] = out[1] = out[2] = p[x];
            else
                std::memcpy(out, p + 3 * x, 3);
        }
    return d;
}

namespace decoded_internal {

// One object serves as both libpng's io pointer and its error pointer, so the read callback and
// the error callbacks reach the same image. pos is later compared with the size to find trailing
// bytes.
struct png_input {
    const std::string* data;
    size_t pos;
    decoded_image* image;
};

[[noreturn]] inline void png_fail(png_structp png, png_const_charp text)
{
    // Records the message, then jumps to the setjmp in png_read_all, so control never returns into
    // libpng.
    static_cast<png_input*>(png_get_error_ptr(png))->image->error = text;
    png_longjmp(png, 1);
}

inline void png_warn(png_structp png, png_const_charp text)
{
    // A warning about our writer's output is a fault of its own.
    png_input* in = static_cast<png_input*>(png_get_error_ptr(png));
    // Only the first message is kept. A warning does not stop reading, but it still makes the
    // decode report failure.
    if (in->image->error.empty()) in->image->error = std::string("warning: ") + text;
}

inline void png_take(png_structp png, png_bytep to, size_t bytes)
{
    png_input* in = static_cast<png_input*>(png_get_io_ptr(png));
    // Checked as a remaining count, which cannot wrap because pos only advances after this check.
    // png_error ends in png_fail's jump.
    if (in->data->size() - in->pos < bytes) png_error(png, "read past the end");
    std::memcpy(to, in->data->data() + in->pos, bytes);
    in->pos += bytes;
}

// The one setjmp; nothing with a destructor lives in this frame.
inline int png_read_all(png_structp png, png_infop info, png_input* in)
{
    // setjmp returns nonzero only when png_fail jumps back, so every libpng error ends here with
    // -1.
    if (setjmp(png_jmpbuf(png))) return -1;
    decoded_image* d = in->image;
    png_set_read_fn(png, in, png_take);
    // Raises libpng's default width and height limits, so large images read.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int bits = 0, type = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &bits, &type, &interlace, nullptr, nullptr);
    char form[48];
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int entries = 0;
        png_get_PLTE(png, info, &palette, &entries);
        std::snprintf(form, sizeof form, "palette %d %d", bits, entries);
    } else {
        std::snprintf(form, sizeof form, "%s %d",
                      type == PNG_COLOR_TYPE_GRAY  ? "grey"
                      : type == PNG_COLOR_TYPE_RGB ? "rgb"
                                                   : "other",
                      bits);
    }
    d->form = form;
    // Expansion widens palette and low-bit grey, grey becomes RGB, and 16-bit samples are cut to
    // 8. Grey, RGB and palette images all end as 3 bytes a pixel.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_strip_16(png);
    png_read_update_info(png, info);
    // Alpha is left in, so RGBA at width 5 gives 20 row bytes against 15 and is refused here.
    if (png_get_rowbytes(png, info) != 3 * size_t(w)) png_error(png, "not 3 bytes a pixel");
    d->width = w;
    d->height = h;
    d->rgb.resize(3 * size_t(w) * h);
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, d->rgb.data() + 3 * size_t(w) * y, nullptr);
    // Reads through to the end chunk, so pos should then equal the data size.
    png_read_end(png, nullptr);
    return 0;
}

struct tiff_input {
    const std::string* data;
    uint64_t pos;
};

inline std::string* tiff_error_text()
{
    // libtiff handlers receive no per-call pointer, so messages go to this one process-wide
    // string, which decode_tiff clears before each open.
    static std::string text;
    return &text;
}

inline void tiff_error(const char*, const char* format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    // Keeps the first message, so later follow-on errors do not hide the cause.
    if (tiff_error_text()->empty()) *tiff_error_text() = text;
}

inline void tiff_warning(const char* module, const char* format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    if (tiff_error_text()->empty()) *tiff_error_text() = std::string("warning: ") + text;
    (void)module;
}

inline tmsize_t tiff_read(thandle_t h, void* to, tmsize_t bytes)
{
    tiff_input* in = static_cast<tiff_input*>(h);
    const uint64_t size = in->data->size();
    // A read at or past the end gives 0 bytes, and a read near the end is shortened. With size
    // 100, pos 90 and 16 bytes asked, 10 are returned.
    const uint64_t n = in->pos >= size ? 0 : std::min<uint64_t>(uint64_t(bytes), size - in->pos);
    std::memcpy(to, in->data->data() + in->pos, size_t(n));
    in->pos += n;
    return tmsize_t(n);
}

// Writes always fail, since the file is opened only for reading.
inline tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

inline toff_t tiff_seek(thandle_t h, toff_t offset, int whence)
{
    tiff_input* in = static_cast<tiff_input*>(h);
    // SEEK_END counts from the data size. pos may land past the end, where tiff_read then returns
    // 0.
    in->pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? in->pos + offset
                                                               : in->data->size() + offset;
    return in->pos;
}

inline int tiff_close(thandle_t) { return 0; }
inline toff_t tiff_size(thandle_t h) { return static_cast<tiff_input*>(h)->data->size(); }
// Returning 0 refuses mapping, so all access goes through tiff_read.
inline int tiff_map(thandle_t, void**, toff_t*) { return 0; }
inline void tiff_unmap(thandle_t, void*, toff_t) {}

inline void tiff_pixels(TIFF* tif, decoded_image* d)
{
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 1, photometric = 0, compression = 0, planar = PLANARCONFIG_CONTIG;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) ||
        !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        return void(d->error = "a required tag is missing");
    // These four fields may be absent, so libtiff fills their defaults instead of failing.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    d->compression = compression == COMPRESSION_NONE            ? "none"
                     : compression == COMPRESSION_LZW           ? "lzw"
                     : compression == COMPRESSION_ADOBE_DEFLATE ? "deflate"
                                                                : "other";
    d->bigtiff = TIFFIsBigTIFF(tif);
    const char* name = photometric == PHOTOMETRIC_MINISWHITE   ? "miniswhite"
                       : photometric == PHOTOMETRIC_MINISBLACK ? "minisblack"
                       : photometric == PHOTOMETRIC_RGB        ? "rgb"
                       : photometric == PHOTOMETRIC_PALETTE    ? "palette"
                                                               : "other";
    // Set before the layout check, so that the error message can name the form.
    d->form = std::string(name) + " " + std::to_string(bits);
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    // Only contiguous data is accepted: one sample of 1 or 8 bits, or three samples of 8 bits for
    // RGB.
    if (planar != PLANARCONFIG_CONTIG || samples != (rgb ? 3 : 1) || (bits != 1 && bits != 8) ||
        (rgb && bits != 8))
        return void(d->error = "unexpected layout: " + d->form);
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (photometric == PHOTOMETRIC_PALETTE) {
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
            return void(d->error = "no colormap");
        // The map holds 1 << bits entries, 2 or 256. Each 16-bit entry must be a byte times 257
        // (255 gives 65535), so dividing by 257 gives the byte back exactly.
        for (int i = 0; i < (1 << bits); ++i)
            if (red[i] % 257 || green[i] % 257 || blue[i] % 257)
                return void(d->error = "colormap entry not a multiple of 257");
    }
    d->width = w;
    d->height = h;
    d->rgb.resize(3 * size_t(w) * h);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
    uint8_t* out = d->rgb.data();
    for (uint32_t y = 0; y < h; ++y) {
        // Rows are read in order, each into one scanline buffer. A negative return is libtiff's
        // failure.
        if (TIFFReadScanline(tif, row.data(), y) < 0) return void(d->error = "unreadable row");
        for (size_t x = 0; x < w; ++x, out += 3) {
            const unsigned v = bits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : row[rgb ? 3 * x : x];
            if (rgb) {
                std::memcpy(out, &row[3 * x], 3);
            } else if (photometric == PHOTOMETRIC_PALETTE) {
                out[0] = uint8_t(red[v] / 257);
                out[1] = uint8_t(green[v] / 257);
                out[2] = uint8_t(blue[v] / 257);
            } else if (photometric == PHOTOMETRIC_MINISWHITE) {
                // White is zero here. A 1-bit 1 is black, and an 8-bit 200 becomes 55.
                out[0] = out[1] = out[2] = uint8_t(bits == 1 ? (v ? 0 : 255) : 255 - v);
            } else {
                out[0] = out[1] = out[2] = uint8_t(bits == 1 ? (v ? 255 : 0) : v);
            }
        }
    }
}

}  // namespace decoded_internal

// All libpng jumps land in png_read_all, so this frame, which holds objects with destructors, is
// never jumped over. It destroys the structs on both paths.
inline decoded_image decode_png(const std::string& data)
{
    using namespace decoded_internal;
    decoded_image d;
    png_input in{&data, 0, &d};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_fail, png_warn);
    png_infop info = png_create_info_struct(png);
    // Fallback text in case the jump left no message.
    if (png_read_all(png, info, &in) != 0 && d.error.empty()) d.error = "unreadable";
    png_destroy_read_struct(&png, &info, nullptr);
    // After a full read, any unconsumed bytes follow the end chunk. On failure an error is already
    // set and is kept.
    if (in.pos != data.size() && d.error.empty()) d.error = "bytes after the end";
    return d;
}

inline decoded_image decode_tiff(const std::string& data)
{
    using namespace decoded_internal;
    decoded_image d;
    tiff_input in{&data, 0};
    // Cleared first so that no message from an earlier call is carried over.
    tiff_error_text()->clear();
    // The handlers are process-wide. They are swapped in before the open and restored only after
    // TIFFClose, so messages from closing are also caught.
    const TIFFErrorHandler old_error = TIFFSetErrorHandler(tiff_error);
    const TIFFErrorHandler old_warning = TIFFSetWarningHandler(tiff_warning);
    TIFF* tif = TIFFClientOpen("decoded", "rm", &in, tiff_read, tiff_write, tiff_seek, tiff_close,
                               tiff_size, tiff_map, tiff_unmap);
    if (tif) {
        tiff_pixels(tif, &d);
        // A second directory means the file holds another image, which the comparison does not
        // expect.
        if (d.error.empty() && TIFFReadDirectory(tif)) d.error = "more than one image";
        TIFFClose(tif);
    }
    TIFFSetErrorHandler(old_error);
    TIFFSetWarningHandler(old_warning);
    // A check of tiff_pixels' own takes precedence over any libtiff message.
    if (d.error.empty() && !tiff_error_text()->empty()) d.error = *tiff_error_text();
    // The open failed and no handler gave a reason.
    if (!tif && d.error.empty()) d.error = "unreadable";
    return d;
}
