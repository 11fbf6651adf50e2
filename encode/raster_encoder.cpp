// SPDX-License-Identifier: MIT
// The rasterfile encoder: the codec's writer behind the encoder interface,
// its stored rows gathered into a block written past the stream.

#include "raster_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pack.h"
#include "support/lasting.h"

namespace {

// Stored rows of this many bytes or more go through the lasting block
// (support/lasting.h): its pages are faulted in once for the process,
// where a malloc'd block's 4 KiB pages each cost a fault of their own
// (about 11 us on a virtual machine); a small image touches only a few.
constexpr uint64_t LASTING_BLOCK_FROM = uint64_t(256) << 10;

// Remembers why a write failed: errno, as stdio left it or the sink gave it.
int failed(raster_file_encoder* r, int err)
{
    r->error = err;
    errno = err;
    return -1;
}

// Hands `bytes` stored bytes at data to the output: past the stream, the
// writer told, or through the writer (byte-encoded rows, or a stream with
// no descriptor).
int write_stored(raster_file_encoder* r, const uint8_t* data, size_t bytes)
{
    if (r->direct) {
        if (const int err = pm_sink_write(&r->sink, data, bytes); err != 0) return failed(r, err);
        return raster_write_rows_copied(&r->writer, bytes) != 0 ? failed(r, 0) : 0;
    }
    errno = 0;
    return raster_write_rows(&r->writer, data, bytes) != 0 ? failed(r, errno) : 0;
}

// Writes what the block holds up to a whole number of grains of output,
// or all of it (at the end), and moves the rest to its front.
int write_block(raster_file_encoder* r, encode_rows* rows, bool all)
{
    const size_t fill = size_t(rows->at - r->block);
    const size_t ready = all ? fill : fill - size_t((r->before + fill) % RASTER_ENCODER_GRAIN);
    if (ready > 0 && write_stored(r, r->block, ready) != 0) return -1;
    std::memmove(r->block, r->block + ready, fill - ready);
    r->before += ready;
    rows->at = r->block + (fill - ready);
    return 0;
}

int encoder_begin(void* self, raster_input* image, encode_rows* rows, char* message,
                  size_t message_bytes)
{
    auto* r = static_cast<raster_file_encoder*>(self);
    const raster_header& h = image->header;
    // The input's colormap, as far as the context holds it: a raw map's
    // one table, or the equal-RGB map's three.
    const raster_colormap* map = nullptr;
    if (h.maptype != RASTER_MAP_NONE && h.maplength > 0) {
        const bool raw = h.maptype == RASTER_MAP_RAW;
        const int32_t entries = raw ? h.maplength : h.maplength / 3;
        if (entries > 256 || !image->has_tables) {
            std::snprintf(message, message_bytes,
                          "unable to write the rasterfile: a colormap of more than 256 entries");
            return -1;
        }
        std::memcpy(r->tables, image->tables, sizeof r->tables);
        r->map = {h.maptype, entries, {r->tables[0], r->tables[1], r->tables[2]}};
        map = &r->map;
    }
    // Byte-encoded rows are counted as they are written, so the length
    // word is written back once they are all out.
    const raster_encoder_image form = {h.width, h.height, h.depth, h.type, RASTER_LENGTH_PATCHED,
                                       map};
    if (h.type == RASTER_TYPE_BYTE_ENCODED && !raster_write_can_patch(r->out)) {
        std::snprintf(message, message_bytes,
                      "unable to write the rasterfile: byte-encoded rows need an output that "
                      "can seek");
        return -1;
    }
    if (!r->block && raster_encoder_open(r, r->out, image->decoder.image_bytes) != 0) {
        std::snprintf(message, message_bytes, "out of memory");
        return -1;
    }
    if (raster_encoder_start(r, &form, false, rows) != 0) {
        std::snprintf(message, message_bytes, "unable to write the rasterfile%s%s",
                      r->error ? ": " : "", r->error ? std::strerror(r->error) : "");
        (void)raster_write_end(&r->writer);
        pm_lasting_return(r->block, r->lasting);
        r->block = nullptr;
        return -1;
    }
    return 0;
}

int encoder_flush(void* self, encode_rows* rows)
{
    return write_block(static_cast<raster_file_encoder*>(self), rows, false);
}

// The zero bytes that pad the row to a whole number of 16-bit words.
int encoder_row(void* self, encode_rows* rows)
{
    auto* r = static_cast<raster_file_encoder*>(self);
    if (r->padding == 0) return 0;
    if (size_t(rows->limit - rows->at) < r->padding && write_block(r, rows, false) != 0) return -1;
    std::memset(rows->at, 0, r->padding);
    rows->at += r->padding;
    return 0;
}

int encoder_end(void* self, encode_rows* rows, int status, int sink_error,
                const raster_rows* input, char* message, size_t message_bytes)
{
    auto* r = static_cast<raster_file_encoder*>(self);
    if (status == ENCODE_SINK_FAILED) (void)failed(r, sink_error);
    if (status == ENCODE_DONE && r->block && write_block(r, rows, true) != 0)
        status = ENCODE_FAILED;
    // Rows the caller or the row loop wrote past the writer.
    if (status == ENCODE_DONE && rows->verbatim_bytes > 0 &&
        raster_write_rows_copied(&r->writer, size_t(rows->verbatim_bytes)) != 0) {
        (void)failed(r, 0);
        status = ENCODE_FAILED;
    }
    if (r->writer_open) {
        errno = 0;
        const int ended = raster_write_end(&r->writer);
        if (ended != 0 && status == ENCODE_DONE) {
            status = ENCODE_FAILED;
            (void)failed(r, errno);
        }
        r->writer_open = false;
    }
    pm_lasting_return(r->block, r->lasting);
    r->block = nullptr;
    if (r->error) errno = r->error;
    if (status == ENCODE_DONE) return 0;
    if (status == ENCODE_ROWS_LOST && input)
        raster_rows_lost(input, message, message_bytes);
    else if (r->no_memory)
        std::snprintf(message, message_bytes, "out of memory");
    else
        std::snprintf(message, message_bytes, "unable to write the rasterfile%s%s",
                      r->error ? ": " : "", r->error ? std::strerror(r->error) : "");
    return -1;
}

}  // namespace

const encoder RASTER_FILE_ENCODER = {encoder_begin, encoder_flush, nullptr, encoder_row,
                                     encoder_end};

int raster_encoder_open(raster_file_encoder* r, FILE* out, uint64_t image_bytes)
{
    r->out = out;
    r->lasting = false;
    constexpr size_t bytes = RASTER_ENCODER_BLOCK_BYTES + PACK_SLACK;
    r->block = static_cast<uint8_t*>(image_bytes >= LASTING_BLOCK_FROM
                                         ? pm_lasting_borrow(bytes, &r->lasting)
                                         : std::malloc(bytes));
    r->no_memory = !r->block;
    return r->block ? 0 : -1;
}

int raster_encoder_start(raster_file_encoder* r, const raster_encoder_image* image, bool padded,
                         encode_rows* rows)
{
    r->error = 0;
    errno = 0;
    r->writer_open = true;
    if (raster_write_begin(&r->writer, r->out, image->width, image->height, image->depth,
                           image->map, image->type, image->length) != 0)
        return failed(r, errno);
    const int64_t linebytes = raster_linebytes(image->width, image->depth);
    r->linebytes = uint64_t(linebytes);
    const uint64_t row_bytes = pack_stored_bytes(image->depth, uint64_t(image->width));
    r->padding = padded ? 0 : size_t(r->linebytes - row_bytes);
    // Stored rows go past stdio, once it has written the header and
    // colormap; byte-encoded ones through the writer's encoder.
    // When the sink cannot be had the rows go through the writer and the
    // stream, which meets the failure again or leaves it to the stream's close.
    r->direct = false;
    r->sink_error = 0;
    if (image->type != RASTER_TYPE_BYTE_ENCODED && fileno(r->out) >= 0) {
        r->sink_error = pm_sink_open(&r->sink, r->out);
        r->direct = r->sink_error == 0;
        if (r->direct) r->before = uint64_t(std::max<off_t>(ftello(r->out), 0));
    }
    pack_plan_identity(&rows->plan, image->depth);
    rows->at = r->block;
    rows->limit = r->block + RASTER_ENCODER_BLOCK_BYTES;
    // After a flush at most a grain less one is left in the block.
    rows->piece_bytes = RASTER_ENCODER_BLOCK_BYTES - RASTER_ENCODER_GRAIN;
    // Rows that are their stored bytes with no padding between them may go
    // to the output as they are.
    rows->verbatim = r->direct && r->linebytes == row_bytes ? &r->sink : nullptr;
    rows->verbatim_bytes = 0;
    return 0;
}

int rastconv_write_raster(pm_source* in, raster_input* image, FILE* out, char* message,
                          size_t message_bytes)
{
    raster_file_encoder r{};
    r.out = out;
    return encode_image(&RASTER_FILE_ENCODER, &r, in, image, message, message_bytes);
}
