// SPDX-License-Identifier: MIT
// The codec as the web page's worker calls it: C functions over bytes the
// page read from a file, each result in memory for the script to copy out.
// What a file is comes from the record rastinfo prints (record/), the
// pixels from the same reader, row loop and pack plans rastconv writes its
// output with (raster/, encode/), the PNM from rastconv's PNM encoder
// itself, so the page shows and offers what the programs would give for
// the same file.

#include <emscripten/emscripten.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encode/convert.h"
#include "encode/encoder.h"
#include "encode/formats.h"
#include "encode/image_rows.h"
#include "encode/pack.h"
#include "raster/raster_input.h"
#include "record/record.h"
#include "support/source.h"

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

// More than a PNM header takes: "P6", the sides and maxval, and white space.
constexpr uint64_t PNM_HEADER_ROOM = 64;

uint8_t* obtain(uint64_t bytes, char* message, size_t message_bytes)
{
    uint8_t* p = bytes <= MAX_OUTPUT_BYTES ? static_cast<uint8_t*>(std::malloc(size_t(bytes)))
                                           : nullptr;
    if (!p)
        std::snprintf(message, message_bytes, "out of memory: the output takes %llu bytes",
                      static_cast<unsigned long long>(bytes));
    return p;
}

// Raw PBM, PGM or PPM, as rastconv writes it: rastconv's PNM encoder,
// into a file of the module's memory file system, then copied out.
int write_pnm(pm_source* src, raster_input* image, rastweb_output* out)
{
    // Refused before anything is written when the rows alone take too much.
    pack_plan plan;
    pack_plan_for(&plan, image, PACK_AS_PNM);
    const uint64_t rows_bytes =
        pack_plan_output_bytes(plan, uint64_t(image->header.width)) * uint64_t(image->header.height);
    if (rows_bytes > MAX_OUTPUT_BYTES) {
        std::snprintf(out->message, sizeof out->message,
                      "out of memory: the output takes more than %llu bytes",
                      static_cast<unsigned long long>(rows_bytes));
        return -1;
    }
    // The file is given its room at once, the header's included: grown as
    // it is written, it would be copied again at every step.
    FILE* f = std::tmpfile();
    if (!f || ftruncate(fileno(f), off_t(rows_bytes + PNM_HEADER_ROOM)) != 0) {
        if (f) std::fclose(f);
        std::snprintf(out->message, sizeof out->message, "out of memory");
        return -1;
    }
    int status = rastconv_write_pnm(src, image, f, false, out->message, sizeof out->message);
    // The encoder writes past the stream, to its descriptor, which then
    // stands at the PNM's end.
    const off_t end = status == 0 ? lseek(fileno(f), 0, SEEK_CUR) : 0;
    if (end < 0) {
        std::snprintf(out->message, sizeof out->message, "%s", std::strerror(errno));
        status = -1;
    }
    if (status == 0) {
        const auto size = uint64_t(end);
        out->bytes = obtain(size, out->message, sizeof out->message);
        if (out->bytes && pread(fileno(f), out->bytes, size_t(size), 0) == ssize_t(size)) {
            out->size = uint32_t(size);
        } else {
            if (out->bytes)
                std::snprintf(out->message, sizeof out->message, "cannot read the PNM back");
            std::free(out->bytes);
            out->bytes = nullptr;
            status = -1;
        }
    }
    std::fclose(f);
    return status;
}

// The page's encoder (encode/encoder.h): each row packed, then written
// into the output in memory as the page wants it: the PNM output's pixels
// as the canvas takes them (red, green, blue and an opaque alpha a pixel),
// or the rows of the PNG rastconv writes, each behind its filter byte (0,
// none), for the script to deflate and frame: the pixels packed as
// rastconv's PNG encoder packs them, with what it does to them there
// (bilevel inverted to PNG's 1 for white, small indexes packed into their
// bits).
struct page_encoder {
    int what;                 // RASTWEB_RGBA or RASTWEB_PNG_ROWS
    rastweb_output* out;
    const pack_plan* plan;    // the rows' (encode_rows)
    uint64_t cols;
    uint64_t row_bytes;       // a packed row
    uint64_t png_row;         // a PNG row, without its filter byte
    uint8_t* line;            // a packed row, PACK_SLACK behind
    uint8_t* to;              // where the next row goes in out->bytes
};

int page_begin(void* self, raster_input* image, encode_rows* rows, char* message,
               size_t message_bytes)
{
    page_encoder* p = static_cast<page_encoder*>(self);
    const bool png = p->what == RASTWEB_PNG_ROWS;
    pack_plan_for(&rows->plan, image, png ? PACK_AS_SMALLEST_PALETTE : PACK_AS_PNM);
    const pack_plan& plan = rows->plan;
    if (png && rastconv_too_wide("unable to write the PNG image", image, &plan, message,
                                 message_bytes))
        return -1;
    p->plan = &plan;
    p->cols = uint64_t(image->header.width);
    p->row_bytes = pack_plan_output_bytes(plan, p->cols);
    const uint64_t channels = plan.kind == PACK_RGB ? 3 : 1;
    p->png_row = (p->cols * channels * uint64_t(plan.bit_depth) + 7) / 8;
    const uint64_t size = (png ? 1 + p->png_row : 4 * p->cols) * uint64_t(image->header.height);
    p->out->bytes = obtain(size, message, message_bytes);
    if (!p->out->bytes) return -1;
    p->out->size = uint32_t(size);
    p->to = p->out->bytes;
    p->line = static_cast<uint8_t*>(std::malloc(size_t(p->row_bytes) + PACK_SLACK));
    if (!p->line) {
        std::snprintf(message, message_bytes, "out of memory");
        std::free(p->out->bytes);
        p->out->bytes = nullptr;
        return -1;
    }
    rows->at = p->line;
    rows->limit = p->line + p->row_bytes;
    rows->piece_bytes = RASTER_PIECE_BYTES;
    return 0;
}

// A row never outgrows its buffer.
int page_flush(void*, encode_rows*) { return -1; }

// One loop per kind, with no choice inside it.
void to_rgba(const page_encoder* p, const uint8_t* row, uint8_t* to)
{
    const uint64_t cols = p->cols;
    if (p->plan->kind == PACK_RGB) {
        for (uint64_t x = 0; x < cols; ++x, to += 4, row += 3) {
            to[0] = row[0];
            to[1] = row[1];
            to[2] = row[2];
            to[3] = 255;
        }
    } else if (p->plan->kind == PACK_GREY) {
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
}

void to_png_row(const page_encoder* p, const uint8_t* row, uint8_t* to)
{
    const pack_plan& plan = *p->plan;
    *to++ = 0;
    if (plan.kind == PACK_PALETTE && plan.pixel_bits != plan.bit_depth) {
        std::memset(to, 0, size_t(p->png_row));
        const int per_byte = 8 / plan.bit_depth;
        for (uint64_t x = 0; x < p->cols; ++x)
            to[x / per_byte] |= uint8_t(row[x] << (8 - plan.bit_depth * int(x % per_byte + 1)));
    } else if (plan.kind == PACK_BILEVEL) {
        for (uint64_t i = 0; i < p->png_row; ++i) to[i] = uint8_t(~row[i]);
    } else {
        std::memcpy(to, row, size_t(p->png_row));
    }
}

int page_row(void* self, encode_rows* rows)
{
    page_encoder* p = static_cast<page_encoder*>(self);
    if (p->what == RASTWEB_PNG_ROWS) {
        to_png_row(p, p->line, p->to);
        p->to += 1 + p->png_row;
    } else {
        to_rgba(p, p->line, p->to);
        p->to += 4 * p->cols;
    }
    rows->at = p->line;
    return 0;
}

int page_end(void* self, encode_rows* rows, int status, int, const raster_rows* input,
             char* message, size_t message_bytes)
{
    page_encoder* p = static_cast<page_encoder*>(self);
    std::free(p->line);
    if (status == ENCODE_DONE) {
        if (p->what == RASTWEB_PNG_ROWS) {
            const pack_plan& plan = rows->plan;
            p->out->png_bits = plan.bit_depth;
            p->out->png_colour = plan.kind == PACK_PALETTE ? 3 : plan.kind == PACK_RGB ? 2 : 0;
            p->out->palette_entries = plan.kind == PACK_PALETTE ? plan.entries : 0;
            for (int i = 0; i < p->out->palette_entries; ++i)
                std::memcpy(p->out->palette + 3 * i, plan.palette[i], 3);
        }
        return 0;
    }
    std::free(p->out->bytes);
    p->out->bytes = nullptr;
    p->out->size = 0;
    return encode_stopped(status, input, "out of memory", message, message_bytes);
}

constexpr encoder PAGE = {page_begin, page_flush, nullptr, page_row, page_end};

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
// Returns 0 with out filled, or -1 with the refusal in out->message.
EMSCRIPTEN_KEEPALIVE int rastweb_convert(const uint8_t* bytes, size_t n, int what,
                                         rastweb_output* out)
{
    *out = rastweb_output{};
    pm_source src;
    pm_source_open_memory(&src, bytes, n, true);
    raster_input image{};
    int status = raster_input_prepare(&src, &image, out->message, sizeof out->message);
    if (status == 0) {
        out->width = image.header.width;
        out->height = image.header.height;
        page_encoder page{what, out};
        status = what == RASTWEB_PNM ? write_pnm(&src, &image, out)
                 : what == RASTWEB_RGBA || what == RASTWEB_PNG_ROWS
                     ? encode_image(&PAGE, &page, &src, &image, out->message, sizeof out->message)
                     : (std::snprintf(out->message, sizeof out->message, "unknown output"), -1);
    }
    raster_input_release(&image);
    pm_source_close(&src);
    return status;
}

EMSCRIPTEN_KEEPALIVE size_t rastweb_output_bytes() { return sizeof(rastweb_output); }

}  // extern "C"
