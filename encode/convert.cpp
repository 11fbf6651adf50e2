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
#include <cstdio>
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
// written in one call. 1 MiB: fewer, larger writes cost the file system
// less (measured: a 72 MB PPM took 0.87 times the CPU written in 1 MiB
// blocks as in 256 KiB ones, its plain form 0.9 times); larger blocks no
// longer fit the cache beside the input.
constexpr size_t MAX_BLOCK_BYTES = size_t(1) << 20;
// Output of this many bytes or more is packed into a lasting block: faulting
// in a huge page (about 0.2 ms) costs less than the 4 KiB pages of this
// much one by one.
constexpr uint64_t LASTING_BLOCK_FROM = 256 << 10;

const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// Plain text is gathered in blocks of the same size before each write
// (64 KiB blocks took 1.2 times the CPU). The header of raw output takes a
// block of its own, far smaller: a large one on the stack would have its
// pages faulted in for nothing by the stack's probes.
constexpr size_t TEXT_BLOCK_BYTES = size_t(1) << 20;
constexpr size_t HEADER_BLOCK_BYTES = 64;

// PNM as an encoder (encoder.h): everything through a sink past the stream,
// a failed write returned as a value: the header, then raw rows packed into
// the output block or, when the stored bytes are the output, straight from
// the input; plain rows are printed from the packed bytes a piece at a
// time into the text block.
struct pnm_encoder {
    FILE* out;
    bool plain;
    pm_sink sink;
    pnm_text_sink text_out;       // the header, and plain rows
    char header_block[HEADER_BLOCK_BYTES];
    char* text_block;             // plain: TEXT_BLOCK_BYTES, obtained in begin
    bool text_lasting;
    uint8_t* block;         // obtained when the first piece is packed
    bool lasting;
    size_t block_bytes;
    uint64_t image_bytes;   // the raw output's rows
    int format;             // PBM_FORMAT, PGM_FORMAT or PPM_FORMAT
    const pack_plan* plan;  // the rows' (encode_rows)
    plain_row text;
    int write_error;        // errno of a failed write
    bool no_memory;
};

int pnm_begin(void* self, raster_input* image, encode_rows* rows, char* message,
              size_t message_bytes)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    const raster_header& h = image->header;
    // The packed kind names the PNM: bilevel bits in PBM, grey in PGM, RGB in PPM.
    pack_plan_for(&rows->plan, image, PACK_AS_PNM);
    p->plan = &rows->plan;
    p->format = p->plan->kind == PACK_BILEVEL ? PBM_FORMAT
                : p->plan->kind == PACK_GREY  ? PGM_FORMAT
                                              : PPM_FORMAT;
    // Everything goes past stdio. Plain text into a stream with no
    // descriptor (in memory) goes through stdio instead.
    int err = pm_sink_open(&p->sink, p->out);
    const bool through_stdio = p->plain && err == EBADF;
    p->image_bytes = pack_plan_output_bytes(*p->plan, uint64_t(h.width)) * uint64_t(h.height);
    // Plain text, the header first, is gathered in a block of its own: a
    // lasting one for a large image (its pages faulted in at once), else
    // from malloc, of whose pages only those the text reaches are touched.
    if (p->plain)
        p->text_block = static_cast<char*>(
            p->image_bytes >= LASTING_BLOCK_FROM
                ? pm_lasting_borrow(TEXT_BLOCK_BYTES, &p->text_lasting)
                : std::malloc(TEXT_BLOCK_BYTES));
    // Without one the header goes alone, and the rows find no memory.
    const bool text_room = p->text_block != nullptr;
    p->text_out = {through_stdio ? nullptr : &p->sink, p->out,
                   text_room ? p->text_block : p->header_block,
                   text_room ? TEXT_BLOCK_BYTES : sizeof p->header_block, 0, err};
    if (through_stdio) p->text_out.error = 0;
    // Announced once the header is on its way, whether or not it arrives.
    err = pnm_writepnminit_text(&p->text_out, h.width, h.height,
                                p->format == PBM_FORMAT ? 1 : 255, p->format, p->plain);
    if ((!p->plain || !text_room) && err == 0) err = pnm_text_flush(&p->text_out);
    pm_message("writing %s file", format_name(p->format));
    if (err == 0 && p->plain && !text_room) {
        std::snprintf(message, message_bytes, "out of memory");
        return -1;
    }
    if (err != 0) {
        if (p->text_block) pm_lasting_return(p->text_block, p->text_lasting);
        pm_output_write_error(p->out, err, message, message_bytes);
        return -1;
    }
    p->block_bytes = MAX_BLOCK_BYTES;
    // Raw rows go to the sink a block at a time.
    if (!p->plain) {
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

// Plain text is formatted straight into the text block, which goes to the
// sink when too little room is left; a stream with no descriptor gets each
// formatted run through stdio. Returns 0, or -1 with the errno kept.
int pnm_plain_text(pnm_encoder* p, const uint8_t* packed, size_t pixels, bool row_end)
{
    pnm_text_sink& t = p->text_out;
    while (t.error == 0 && (pixels > 0 || row_end)) {
        if (t.block_bytes - t.fill < PLAIN_MIN_ROOM && pnm_text_flush(&t) != 0) break;
        char* text = t.block + t.fill;
        size_t used;
        if (pixels > 0) {
            const size_t n =
                plain_format(&p->text, p->format, packed, pixels, text, t.block_bytes - t.fill, &used);
            packed += pack_plan_output_bytes(*p->plan, n);
            pixels -= n;
        } else {
            used = plain_end_row(&p->text, text);
            row_end = false;
        }
        if (t.sink) {
            t.fill += used;
        } else if (used > 0) {
            errno = 0;
            if (std::fwrite(text, 1, used, t.f) != used) t.error = errno ? errno : EIO;
        }
    }
    p->write_error = t.error;
    return t.error != 0 ? -1 : 0;
}

// Plain rows are formatted from the packed bytes (plain.h), a piece at a time.
int pnm_plain_piece(void* self, encode_rows* rows, const uint8_t* packed, size_t pixels)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    rows->at = p->block;
    return pnm_plain_text(p, packed, pixels, false);
}

int pnm_plain_row_end(void* self, encode_rows*)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    return pnm_plain_text(p, nullptr, 0, true);
}

int pnm_end(void* self, encode_rows* rows, int status, int sink_error, const raster_rows* input,
            char* message, size_t message_bytes)
{
    pnm_encoder* p = static_cast<pnm_encoder*>(self);
    if (status == ENCODE_DONE && !p->plain && p->block && rows->at > p->block) {
        p->write_error = pm_sink_write(&p->sink, p->block, size_t(rows->at - p->block));
        if (p->write_error != 0) status = ENCODE_FAILED;
    }
    if (status == ENCODE_DONE && p->plain) {
        p->write_error = pnm_text_flush(&p->text_out);
        if (p->write_error != 0) status = ENCODE_FAILED;
    }
    if (p->block) pm_lasting_return(p->block, p->lasting);
    if (p->text_block) pm_lasting_return(p->text_block, p->text_lasting);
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
