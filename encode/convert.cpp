// SPDX-License-Identifier: MIT
// The conversion: header, colormap and output kind, a check that the image
// data is complete, then the stored rows straight into output bytes, a
// piece of the input and a block of the output at a time.

#include "convert.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encoder.h"
#include "pack.h"
#include "plain.h"
#include "raster/raster.h"
#include "support/lasting.h"
#include "support/output.h"
#include "support/sink.h"
#include "support/tavrel.h"

namespace {

// The output block: filled with whole rows, or pieces of long ones, and
// written in one call. 1 MiB at most; larger blocks no longer fit the cache
// beside the input.
constexpr size_t MAX_BLOCK_BYTES = 1 << 20;
// Output of this many bytes or more is packed into a lasting block: faulting
// in a huge page (about 0.2 ms) costs less than the 4 KiB pages of this
// much one by one.
constexpr uint64_t LASTING_BLOCK_FROM = 256 << 10;
// Plain text is formatted this much at a time, and copied into stdio's
// buffer.
constexpr size_t PLAIN_TEXT_BYTES = 64 << 10;

const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// PNM as an encoder (encoder.h): the header through stdio, then raw rows
// past it through a sink, packed into the output block or, when the stored
// bytes are the output, straight from the input; plain rows are printed
// from the packed bytes a piece at a time.
struct pnm_encoder {
    FILE* out;
    bool plain;
    pm_sink sink;
    uint8_t* block;         // obtained when the first piece is packed
    bool lasting;
    size_t block_bytes;
    uint64_t image_bytes;   // the raw output's rows
    plain_row text;
    int write_error;        // errno of a failed write
    bool no_memory;
};

int pnm_begin(void* self, raster_input* image, encode_rows* rows, char* message,
              size_t message_bytes)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    const raster_header& h = image->header;
    const pnm_kind kind = pnm_kind_of(image->pixels);
    pnm_writepnminit(p->out, h.width, h.height, kind.maxval, kind.format, p->plain);
    pm_message("writing %s file", format_name(kind.format));
    pack_plan_init(&rows->plan, h.depth, h.type, image->has_tables ? image->tables : nullptr,
                   kind.format, kind.zero_pixel, kind.one_pixel, true);
    p->image_bytes = pack_output_bytes(kind.format, uint64_t(h.width)) * uint64_t(h.height);
    p->block_bytes = MAX_BLOCK_BYTES;
    // Raw rows go past stdio, once it has written the header.
    if (!p->plain) {
        if (const int err = pm_sink_open(&p->sink, p->out); err != 0) {
            pm_output_write_error(p->out, err, message, message_bytes);
            return -1;
        }
        p->block_bytes = std::min(pm_sink_block_bytes(&p->sink), MAX_BLOCK_BYTES);
        rows->verbatim = &p->sink;
    }
    rows->piece_bytes = p->block_bytes;
    return 0;
}

// Writes the block's bytes, or obtains the block before the first piece.
int pnm_flush(void* self, encode_rows* rows)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    if (!p->block) {
        // The pages of a block that a large image fills are faulted in at
        // once (support/lasting.h); a small image touches only the few it
        // fills. Plain output spends its time writing digits, and measured
        // 1-bit plain output 1.36 times slower from the lasting block, so
        // it takes its own.
        p->block = static_cast<uint8_t*>(
            !p->plain && p->image_bytes >= LASTING_BLOCK_FROM
                ? pm_lasting_borrow(MAX_BLOCK_BYTES + PACK_SLACK, &p->lasting)
                : std::malloc(MAX_BLOCK_BYTES + PACK_SLACK));
        if (!p->block) {
            p->no_memory = true;
            return -1;
        }
        rows->limit = p->block + p->block_bytes;
    } else if (rows->at > p->block) {
        p->write_error = pm_sink_write(&p->sink, p->block, size_t(rows->at - p->block));
        if (p->write_error != 0) return -1;
    }
    rows->at = p->block;
    return 0;
}

// Writes plain text through stdio. Returns 0, or -1 with the errno kept.
int pnm_plain_write(pnm_encoder* p, const char* text, size_t bytes)
{
    errno = 0;
    if (std::fwrite(text, 1, bytes, p->out) == bytes) return 0;
    p->write_error = errno ? errno : EIO;
    return -1;
}

// Plain rows are formatted from the packed bytes (plain.h), a piece at a time.
int pnm_plain_piece(void* self, encode_rows* rows, const uint8_t* packed, size_t pixels)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    char text[PLAIN_TEXT_BYTES];
    while (pixels > 0) {
        size_t used;
        const size_t n =
            plain_format(&p->text, rows->plan.format, packed, pixels, text, sizeof text, &used);
        if (pnm_plain_write(p, text, used) != 0) return -1;
        packed += pack_output_bytes(rows->plan.format, n);
        pixels -= n;
    }
    rows->at = p->block;
    return 0;
}

int pnm_plain_row_end(void* self, encode_rows*)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    char text[1];
    return pnm_plain_write(p, text, plain_end_row(&p->text, text));
}

int pnm_end(void* self, encode_rows* rows, int status, int sink_error, const raster_rows* input,
            char* message, size_t message_bytes)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    if (status == ENCODE_DONE && !p->plain && p->block && rows->at > p->block) {
        p->write_error = pm_sink_write(&p->sink, p->block, size_t(rows->at - p->block));
        if (p->write_error != 0) status = ENCODE_FAILED;
    }
    if (p->block) pm_lasting_return(p->block, p->lasting);
    if (status == ENCODE_DONE) return 0;
    if (status == ENCODE_ROWS_LOST)
        raster_rows_lost(input, message, message_bytes);
    else if (p->no_memory)
        std::snprintf(message, message_bytes, "out of memory");
    else
        pm_output_write_error(p->out, status == ENCODE_SINK_FAILED ? sink_error : p->write_error,
                              message, message_bytes);
    return -1;
}

constexpr encoder PNM_RAW = {pnm_begin, pnm_flush, nullptr, nullptr, pnm_end};
constexpr encoder PNM_PLAIN = {pnm_begin, pnm_flush, pnm_plain_piece, pnm_plain_row_end, pnm_end};

}  // namespace

int rastconv_write_pnm(pm_source* src, raster_input* image, FILE* out, bool plain,
                       char* message, size_t message_bytes)
{
    pnm_encoder p{};
    p.out = out;
    p.plain = plain;
    return encode_image(plain ? &PNM_PLAIN : &PNM_RAW, &p, src, image, message, message_bytes);
}

int rastconv_convert(pm_source* src, FILE* out, bool plain, char* message, size_t message_bytes)
{
    // Default limits, no filler watched, no band yet: the context starts zeroed.
    raster_input image{};
    const int status = raster_input_prepare(src, &image, message, message_bytes) != 0
                           ? -1
                           : rastconv_write_pnm(src, &image, out, plain, message, message_bytes);
    raster_input_release(&image);
    return status;
}
