// SPDX-License-Identifier: MIT
// The one row loop: stored rows, a piece at a time, packed into the space
// an encoder offers, or handed to its sink as they are.

#include "encoder.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdio>

namespace {

// Rows whose stored bytes are their output bytes, written straight from
// the source's window with writev(): a window of whole rows at a time, one
// piece per row (the padding between rows left out), or per run of rows
// with nothing between them. A PBM row whose filler bits are set gets its
// last byte from `tails`, cleared. Returns ENCODE_DONE, ENCODE_ROWS_LOST or
// ENCODE_SINK_FAILED.
int write_verbatim(raster_rows* r, const pack_plan& plan, uint64_t cols, int32_t rows,
                   uint64_t linebytes, encode_rows* out, int* sink_error)
{
    constexpr size_t MAX_PIECES = 1024;
    iovec pieces[MAX_PIECES];
    uint8_t tails[MAX_PIECES];
    const uint64_t row_bytes = pack_plan_output_bytes(plan, cols);
    const unsigned mask = plan.depth == 1 && cols % 8 ? 0xff00u >> (cols % 8) : 0xffu;
    const uint64_t window_rows = std::max<uint64_t>(1, RASTER_PIECE_BYTES / linebytes);
    for (int32_t y = 0; y < rows;) {
        const auto n = int32_t(std::min<uint64_t>({uint64_t(rows - y), window_rows, MAX_PIECES / 2}));
        const size_t window = size_t(uint64_t(n) * linebytes);
        const uint8_t* at = raster_rows_need(r, window);
        if (!at) return ENCODE_ROWS_LOST;
        size_t count = 0;
        for (int32_t i = 0; i < n; ++i, at += linebytes) {
            const uint8_t last = at[row_bytes - 1];
            if ((last & ~mask) != 0) {
                pieces[count++] = {const_cast<uint8_t*>(at), size_t(row_bytes - 1)};
                tails[count] = uint8_t(last & mask);
                pieces[count] = {&tails[count], 1};
                ++count;
            } else if (count > 0 && static_cast<uint8_t*>(pieces[count - 1].iov_base) +
                                            pieces[count - 1].iov_len == at) {
                pieces[count - 1].iov_len += size_t(row_bytes);
            } else {
                pieces[count++] = {const_cast<uint8_t*>(at), size_t(row_bytes)};
            }
        }
        // Written before the window moves on. Mapped memory that cannot be
        // read is a file that shrank: its data is lost.
        const int written = pm_sink_write_pieces(out->verbatim, pieces, count);
        if (written == PM_SINK_UNREADABLE) return ENCODE_ROWS_LOST;
        if (written != 0) {
            *sink_error = written;
            return ENCODE_SINK_FAILED;
        }
        raster_rows_consume(r, window);
        out->verbatim_bytes += uint64_t(n) * row_bytes;
        y += n;
    }
    return ENCODE_DONE;
}

// Rows packed a piece at a time into the encoder's space: pieces of at most
// a quarter of the space (or of the largest stored piece), since every
// depth and output takes at most 4 bytes a pixel either side, and a
// multiple of 8 pixels starts each piece on a byte.
int pack_rows(const encoder* e, void* self, encode_rows* out, raster_rows* r, uint64_t cols,
              int32_t rows, uint64_t linebytes)
{
    const pack_plan& plan = out->plan;
    const uint64_t piece =
        std::max<uint64_t>(8, std::min(out->piece_bytes, RASTER_PIECE_BYTES) / 4 / 8 * 8);
    const uint64_t row_stored = pack_stored_bytes(plan.depth, cols);
    const size_t padding = size_t(linebytes - row_stored);
    for (int32_t y = 0; y < rows; ++y) {
        for (uint64_t x = 0; x < cols; x += piece) {
            const uint64_t n = std::min(piece, cols - x);
            if (uint64_t(out->limit - out->at) < pack_plan_output_bytes(plan, n) &&
                e->flush(self, out) != 0)
                return ENCODE_FAILED;
            const size_t stored = size_t(pack_stored_bytes(plan.depth, n));
            const uint8_t* bytes = raster_rows_need(r, stored);
            if (!bytes) return ENCODE_ROWS_LOST;
            uint8_t* const packed = out->at;
            out->at = plan.pack(plan, bytes, size_t(n), packed);
            raster_rows_consume(r, stored);
            if (e->piece && e->piece(self, out, packed, size_t(n)) != 0) return ENCODE_FAILED;
        }
        if (padding > 0) {
            if (!raster_rows_need(r, padding)) return ENCODE_ROWS_LOST;
            raster_rows_consume(r, padding);
        }
        if (e->row && e->row(self, out) != 0) return ENCODE_FAILED;
    }
    return ENCODE_DONE;
}

int write_rows(const encoder* e, void* self, encode_rows* out, pm_source* src,
               raster_input* image, raster_rows* r, int* sink_error)
{
    const raster_header& h = image->header;
    const pack_plan& plan = out->plan;
    const uint64_t cols = uint64_t(h.width);
    const uint64_t linebytes = image->decoder.linebytes;
    if (out->verbatim && !r->encoded && plan.passthrough) {
        // Rows whose stored bytes are the output bytes, with nothing
        // between them, go from file to output inside the kernel.
        const uint64_t image_bytes = image->decoder.image_bytes;
        const bool contiguous = linebytes == pack_plan_output_bytes(plan, cols) &&
                                (h.depth != 1 || cols % 8 == 0);
        if (contiguous && src->fd >= 0 && src->seekable) {
            uint64_t copied;
            const int status =
                pm_sink_copy(out->verbatim, src->fd, src->start + src->pos, image_bytes, &copied);
            out->verbatim_bytes += copied;
            // Consumed: a seek inside what the source knows is there.
            if (status == 0 && pm_source_seek(src, src->pos + image_bytes) == 0) return ENCODE_DONE;
            if (status > 0) {
                *sink_error = status;
                return ENCODE_SINK_FAILED;
            }
            if (status != PM_SINK_CANNOT_COPY) return ENCODE_ROWS_LOST;
        }
        // Other rows that need no change are written from the input's window.
        if (linebytes <= RASTER_PIECE_BYTES)
            return write_verbatim(r, plan, cols, h.height, linebytes, out, sink_error);
    }
    return pack_rows(e, self, out, r, cols, h.height, linebytes);
}

}  // namespace

int encode_stopped(int status, const raster_rows* input, const char* why, char* message,
                   size_t message_bytes)
{
    if (status == ENCODE_DONE) return 0;
    if (status == ENCODE_ROWS_LOST)
        raster_rows_lost(input, message, message_bytes);
    else
        std::snprintf(message, message_bytes, "%s", why);
    return -1;
}

int encode_image(const encoder* e, void* self, pm_source* src, raster_input* image,
                 char* message, size_t message_bytes)
{
    encode_rows out{};
    if (e->begin(self, image, &out, message, message_bytes) != 0) return -1;
    raster_rows rows;
    raster_rows_open(&rows, src, image);
    int sink_error = 0;
    const int status = write_rows(e, self, &out, src, image, &rows, &sink_error);
    return e->end(self, &out, status, sink_error, &rows, message, message_bytes);
}
