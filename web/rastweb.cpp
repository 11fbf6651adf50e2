// SPDX-License-Identifier: MIT
// The codec as the web page's worker calls it: C functions over bytes the
// page read from a file, each result in memory for the script to copy out.
// What a file is comes from the record rastinfo prints (record/), the
// pixels from the same reader and pack routines rastconv writes its output
// with (raster/, encode/), so the page shows and offers what the programs
// would give for the same file.

#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encode/formats.h"
#include "encode/image_rows.h"
#include "encode/pack.h"
#include "raster/raster_input.h"
#include "record/record.h"
#include "support/pnm_kind.h"

namespace {

// What a conversion hands back; the script reads the fields at the offsets
// checked below (web/worker.js).
struct rastweb_output {
    uint8_t* bytes;          // malloc'd, `size` bytes; the caller frees it
    uint32_t size;
    int32_t width;
    int32_t height;
    int32_t png_bits;        // PNG: bits of a sample or an index
    int32_t png_colour;      // PNG colour type: 0 grey, 2 RGB, 3 palette
    int32_t palette_entries;
    uint8_t palette[768];
    char message[256];       // the refusal, as rastconv words it
};
#ifdef __wasm32__
static_assert(offsetof(rastweb_output, size) == 4);
static_assert(offsetof(rastweb_output, width) == 8);
static_assert(offsetof(rastweb_output, height) == 12);
static_assert(offsetof(rastweb_output, png_bits) == 16);
static_assert(offsetof(rastweb_output, png_colour) == 20);
static_assert(offsetof(rastweb_output, palette_entries) == 24);
static_assert(offsetof(rastweb_output, palette) == 28);
static_assert(offsetof(rastweb_output, message) == 796);
static_assert(sizeof(rastweb_output) == 1052);
#endif

constexpr int RASTWEB_PNM = 0;
constexpr int RASTWEB_RGBA = 1;
constexpr int RASTWEB_PNG_ROWS = 2;

// The page holds everything in the wasm memory, whose addresses are 32-bit:
// an output larger than this is refused rather than attempted.
constexpr uint64_t MAX_OUTPUT_BYTES = uint64_t(1) << 30;

const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// Packs every stored row through the plan into a row buffer and hands it
// to `take`. Returns 0, or -1 with the loss worded in message.
template <typename Take>
int each_row(raster_source* src, raster_input* image, const pack_plan& plan, uint64_t row_bytes,
             char* message, size_t message_bytes, Take take)
{
    const raster_header& h = image->header;
    const uint64_t cols = uint64_t(h.width);
    const uint64_t stored = pack_stored_bytes(h.depth, cols);
    const uint64_t padding = image->decoder.linebytes - stored;
    uint8_t* row = static_cast<uint8_t*>(std::malloc(size_t(row_bytes) + PACK_SLACK));
    if (!row) {
        std::snprintf(message, message_bytes, "out of memory");
        return -1;
    }
    raster_rows rows;
    raster_rows_open(&rows, src, image);
    // Pieces of a multiple of 8 pixels that the rows hand out whole.
    const uint64_t piece = RASTER_PIECE_BYTES / 4 / 8 * 8;
    for (int32_t y = 0; y < h.height; ++y) {
        uint8_t* at = row;
        for (uint64_t x = 0; x < cols; x += piece) {
            const uint64_t n = cols - x < piece ? cols - x : piece;
            const size_t bytes = size_t(pack_stored_bytes(h.depth, n));
            const uint8_t* p = raster_rows_need(&rows, bytes);
            if (!p) {
                raster_rows_lost(&rows, message, message_bytes);
                std::free(row);
                return -1;
            }
            at = plan.pack(plan, p, size_t(n), at);
            raster_rows_consume(&rows, bytes);
        }
        if (padding > 0) {
            if (!raster_rows_need(&rows, size_t(padding))) {
                raster_rows_lost(&rows, message, message_bytes);
                std::free(row);
                return -1;
            }
            raster_rows_consume(&rows, size_t(padding));
        }
        take(y, row);
    }
    std::free(row);
    return 0;
}

uint8_t* obtain(uint64_t bytes, rastweb_output* out)
{
    uint8_t* p = bytes <= MAX_OUTPUT_BYTES ? static_cast<uint8_t*>(std::malloc(size_t(bytes)))
                                           : nullptr;
    if (!p)
        std::snprintf(out->message, sizeof out->message,
                      "out of memory: the output takes %llu bytes",
                      static_cast<unsigned long long>(bytes));
    return p;
}

// Raw PBM, PGM or PPM, byte for byte what rastconv writes.
int write_pnm(raster_source* src, raster_input* image, rastweb_output* out)
{
    const raster_header& h = image->header;
    const pnm_kind kind = pnm_kind_of(image->pixels);
    pack_plan plan;
    pack_plan_init(&plan, h.depth, h.type, image->has_tables ? image->tables : nullptr,
                   kind.format, kind.zero_pixel, kind.one_pixel, true);
    char header[64];
    const int digit = (kind.format & 0xff) - '0' + 3;
    const int header_bytes =
        kind.format == PBM_FORMAT
            ? std::snprintf(header, sizeof header, "P%d\n%d %d\n", digit, h.width, h.height)
            : std::snprintf(header, sizeof header, "P%d\n%d %d\n%u\n", digit, h.width, h.height,
                            unsigned(kind.maxval));
    const uint64_t row_bytes = pack_output_bytes(kind.format, uint64_t(h.width));
    uint8_t* bytes = obtain(uint64_t(header_bytes) + row_bytes * uint64_t(h.height), out);
    if (!bytes) return -1;
    std::memcpy(bytes, header, size_t(header_bytes));
    uint8_t* rows = bytes + header_bytes;
    if (each_row(src, image, plan, row_bytes, out->message, sizeof out->message,
                 [&](int32_t y, const uint8_t* row) {
                     std::memcpy(rows + uint64_t(y) * row_bytes, row, size_t(row_bytes));
                 }) != 0) {
        std::free(bytes);
        return -1;
    }
    out->bytes = bytes;
    out->size = uint32_t(uint64_t(header_bytes) + row_bytes * uint64_t(h.height));
    return 0;
}

// The PNM output's pixels as the canvas takes them: red, green, blue and
// an opaque alpha a pixel.
int write_rgba(raster_source* src, raster_input* image, rastweb_output* out)
{
    const raster_header& h = image->header;
    const pnm_kind kind = pnm_kind_of(image->pixels);
    pack_plan plan;
    pack_plan_init(&plan, h.depth, h.type, image->has_tables ? image->tables : nullptr,
                   kind.format, kind.zero_pixel, kind.one_pixel, true);
    const uint64_t cols = uint64_t(h.width);
    const uint64_t size = 4 * cols * uint64_t(h.height);
    uint8_t* bytes = obtain(size, out);
    if (!bytes) return -1;
    const int format = kind.format;
    // One loop per kind, with no choice inside it.
    const auto expand = [&](int32_t y, const uint8_t* row) {
        uint8_t* to = bytes + uint64_t(y) * 4 * cols;
        if (format == PPM_FORMAT) {
            for (uint64_t x = 0; x < cols; ++x, to += 4, row += 3) {
                to[0] = row[0];
                to[1] = row[1];
                to[2] = row[2];
                to[3] = 255;
            }
        } else if (format == PGM_FORMAT) {
            for (uint64_t x = 0; x < cols; ++x, to += 4) {
                to[0] = to[1] = to[2] = row[x];
                to[3] = 255;
            }
        } else {
            // PBM's 1 bit is black.
            for (uint64_t x = 0; x < cols; ++x, to += 4) {
                to[0] = to[1] = to[2] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
                to[3] = 255;
            }
        }
    };
    if (each_row(src, image, plan, pack_output_bytes(format, cols), out->message,
                 sizeof out->message, expand) != 0) {
        std::free(bytes);
        return -1;
    }
    out->bytes = bytes;
    out->size = uint32_t(size);
    return 0;
}

// The rows of the PNG rastconv writes, each behind its filter byte (0,
// none), for the script to deflate and frame: the form rastconv chooses,
// with what libpng does to it there (bilevel inverted to PNG's 1 for white,
// small indexes packed into their bits).
int write_png_rows(raster_source* src, raster_input* image, rastweb_output* out)
{
    rastconv_form form;
    pack_plan plan;
    rastconv_choose_form(image, true, &form, &plan);
    if (rastconv_too_wide("unable to write the PNG image", image, &form, out->message,
                          sizeof out->message))
        return -1;
    const uint64_t cols = uint64_t(image->header.width);
    const int channels = form.type == RASTCONV_FORM_RGB ? 3 : 1;
    const uint64_t png_row = (cols * uint64_t(channels) * uint64_t(form.bits) + 7) / 8;
    const uint64_t size = (1 + png_row) * uint64_t(image->header.height);
    uint8_t* bytes = obtain(size, out);
    if (!bytes) return -1;
    if (each_row(src, image, plan, form.row_bytes, out->message, sizeof out->message,
                 [&](int32_t y, const uint8_t* row) {
                     uint8_t* to = bytes + uint64_t(y) * (1 + png_row);
                     *to++ = 0;
                     if (form.byte_indexes && form.bits < 8) {
                         std::memset(to, 0, size_t(png_row));
                         const int per_byte = 8 / form.bits;
                         for (uint64_t x = 0; x < cols; ++x)
                             to[x / per_byte] |= uint8_t(
                                 row[x] << (8 - form.bits * int(x % per_byte + 1)));
                     } else if (form.type == RASTCONV_FORM_BILEVEL) {
                         for (uint64_t i = 0; i < png_row; ++i) to[i] = uint8_t(~row[i]);
                     } else {
                         std::memcpy(to, row, size_t(png_row));
                     }
                 }) != 0) {
        std::free(bytes);
        return -1;
    }
    out->png_bits = form.bits;
    out->png_colour = form.type == RASTCONV_FORM_PALETTE ? 3 : form.type == RASTCONV_FORM_RGB ? 2 : 0;
    out->palette_entries = form.type == RASTCONV_FORM_PALETTE ? form.entries : 0;
    std::memcpy(out->palette, form.palette, sizeof out->palette);
    out->bytes = bytes;
    out->size = uint32_t(size);
    return 0;
}

}  // namespace

extern "C" {

// The record of bytes[0 .. n) named `name`, as `rastinfo --json` writes it:
// one JSON line in a malloc'd string the caller frees, or nullptr when
// memory runs out.
EMSCRIPTEN_KEEPALIVE char* rastweb_info(const uint8_t* bytes, size_t n, const char* name)
{
    // rastinfo_inspect without its checksum (rastinfo's --json without -c),
    // which would need nettle.
    raster_source src;
    raster_source_open_memory(&src, bytes, n, true);
    rastinfo_record record{};
    raster_inspect_options options{};
    (void)raster_inspect(&src, &options, &record);
    raster_source_close(&src);
    rastinfo_apply_limit(&record, RASTINFO_MAX_PIXELS);  // rastinfo's default
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return nullptr;
    rastinfo_write_json(f, name, &record);
    if (std::fclose(f) != 0) {
        std::free(text);
        return nullptr;
    }
    return text;
}

// Converts bytes[0 .. n) as rastconv does into `what`: 0 the raw PNM
// output, 1 its pixels as RGBA, 2 the filtered rows of the PNG output.
// Returns 0 with out filled, or -1 with the refusal in out->message. The
// announcement rastconv prints, "writing PPM file", is out->message on
// success.
EMSCRIPTEN_KEEPALIVE int rastweb_convert(const uint8_t* bytes, size_t n, int what,
                                         rastweb_output* out)
{
    *out = rastweb_output{};
    raster_source src;
    raster_source_open_memory(&src, bytes, n, true);
    raster_input image{};
    int status = raster_input_prepare(&src, &image, out->message, sizeof out->message);
    if (status == 0) {
        out->width = image.header.width;
        out->height = image.header.height;
        status = what == RASTWEB_PNM    ? write_pnm(&src, &image, out)
                 : what == RASTWEB_RGBA ? write_rgba(&src, &image, out)
                 : what == RASTWEB_PNG_ROWS
                     ? write_png_rows(&src, &image, out)
                     : (std::snprintf(out->message, sizeof out->message, "unknown output"), -1);
        if (status == 0)
            std::snprintf(out->message, sizeof out->message, "writing %s file",
                          format_name(pnm_kind_of(image.pixels).format));
    }
    raster_input_release(&image);
    raster_source_close(&src);
    return status;
}

EMSCRIPTEN_KEEPALIVE size_t rastweb_output_bytes() { return sizeof(rastweb_output); }

}  // extern "C"
