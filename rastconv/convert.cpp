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

#include "pack.h"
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

const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// Rows longer than a quarter of the block, or of the band, are packed in
// pieces: every depth and output kind takes at most 4 bytes a pixel either
// side, and a multiple of 8 pixels starts each piece on a byte.
uint64_t piece_pixels(size_t block_bytes)
{
    return std::min(block_bytes, RASTER_PIECE_BYTES) / 4 / 8 * 8;
}

// Why the rows stopped: the input lost data it was found to hold, or a
// write failed (its errno kept in *write_error).
constexpr int ROWS_LOST = -1;
constexpr int WRITE_FAILED = -2;

// Rows whose stored bytes are their output bytes, written straight from
// the source's window with writev(): a window of whole rows at a time, one
// piece per row (the padding between rows left out), or per run of rows
// with nothing between them. A PBM row whose filler bits are set gets its
// last byte from `tails`, cleared. Returns 0, ROWS_LOST or WRITE_FAILED.
int write_passthrough(raster_rows* r, const pack_plan& plan, uint64_t cols, int32_t rows,
                      uint64_t linebytes, pm_sink* sink, int* write_error)
{
    constexpr size_t MAX_PIECES = 1024;
    iovec pieces[MAX_PIECES];
    uint8_t tails[MAX_PIECES];
    const uint64_t row_bytes = pack_output_bytes(plan.format, cols);
    const unsigned mask = plan.depth == 1 && cols % 8 ? 0xff00u >> (cols % 8) : 0xffu;
    const uint64_t window_rows = std::max<uint64_t>(1, RASTER_PIECE_BYTES / linebytes);
    for (int32_t y = 0; y < rows;) {
        const auto n = int32_t(std::min<uint64_t>({uint64_t(rows - y), window_rows, MAX_PIECES / 2}));
        const size_t window = size_t(uint64_t(n) * linebytes);
        const uint8_t* at = raster_rows_need(r, window);
        if (!at) return ROWS_LOST;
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
        const int written = pm_sink_write_pieces(sink, pieces, count);
        if (written == PM_SINK_UNREADABLE) return ROWS_LOST;
        if (written != 0) {
            *write_error = written;
            return WRITE_FAILED;
        }
        raster_rows_consume(r, window);
        y += n;
    }
    return 0;
}

// Raw rows packed into the output block, which is written whenever the next
// piece would not fit; plain rows are printed from the packed bytes a piece
// at a time on `out`. Returns 0, ROWS_LOST or WRITE_FAILED.
int write_rows(raster_rows* r, const pack_plan& plan, uint64_t cols, int32_t rows,
               uint64_t linebytes, FILE* out, pm_sink* sink, uint8_t* block, int* write_error)
{
    const bool plain = !sink;
    const size_t block_bytes = plain ? MAX_BLOCK_BYTES : std::min(pm_sink_block_bytes(sink), MAX_BLOCK_BYTES);
    const auto flush = [&](const uint8_t* end) {
        *write_error = pm_sink_write(sink, block, size_t(end - block));
        return *write_error == 0;
    };
    const uint64_t piece = piece_pixels(block_bytes);
    const uint64_t row_stored = pack_stored_bytes(plan.depth, cols);
    uint8_t* at = block;
    uint8_t* const limit = block + block_bytes;
    for (int32_t y = 0; y < rows; ++y) {
        pnm_plain_row text{};
        for (uint64_t x = 0; x < cols; x += piece) {
            const uint64_t n = std::min(piece, cols - x);
            if (plain) {
                at = block;
            } else if (uint64_t(limit - at) < pack_output_bytes(plan.format, n)) {
                if (!flush(at)) return WRITE_FAILED;
                at = block;
            }
            const size_t stored = size_t(pack_stored_bytes(plan.depth, n));
            const uint8_t* bytes = raster_rows_need(r, stored);
            if (!bytes) return ROWS_LOST;
            uint8_t* const packed = at;
            at = plan.pack(plan, bytes, size_t(n), at);
            raster_rows_consume(r, stored);
            if (plain) pnm_writeplainpixels(out, &text, packed, size_t(n), plan.format);
        }
        if (plain) pnm_writeplainend(out, &text);
        const size_t padding = size_t(linebytes - row_stored);
        if (padding > 0) {
            if (!raster_rows_need(r, padding)) return ROWS_LOST;
            raster_rows_consume(r, padding);
        }
    }
    if (!plain && !flush(at)) return WRITE_FAILED;
    return 0;
}

}  // namespace

int rastconv_write_pnm(pm_source* src, raster_input* image, FILE* out, bool plain,
                       char* message, size_t message_bytes)
{
    const raster_header& h = image->header;
    const pnm_kind kind = pnm_kind_of(image->pixels);
    const raster_decoder* d = &image->decoder;
    pnm_writepnminit(out, h.width, h.height, kind.maxval, kind.format, plain);
    pm_message("writing %s file", format_name(kind.format));

    pack_plan plan;
    pack_plan_init(&plan, h.depth, h.type, image->has_tables ? image->tables : nullptr,
                   kind.format, kind.zero_pixel, kind.one_pixel, true);
    const uint64_t cols = uint64_t(h.width);
    const uint64_t linebytes = d->linebytes;
    raster_rows rows;
    raster_rows_open(&rows, src, image);
    // Raw rows go past stdio, once it has written the header.
    pm_sink sink;
    if (!plain) {
        if (const int err = pm_sink_open(&sink, out); err != 0) {
            pm_output_write_error(out, err, message, message_bytes);
            return -1;
        }
    }

    // Rows whose stored bytes are the output bytes, with nothing between
    // them, go from file to output inside the kernel.
    const uint64_t row_bytes = pack_output_bytes(kind.format, cols);
    const bool contiguous = linebytes == row_bytes && (h.depth != 1 || cols % 8 == 0);
    int write_error = 0;
    if (!plain && !rows.encoded && plan.passthrough && contiguous && src->fd >= 0 &&
        src->seekable) {
        uint64_t copied;
        const int status =
            pm_sink_copy(&sink, src->fd, src->start + src->pos, d->image_bytes, &copied);
        // Consumed: a seek inside what the source knows is there.
        if (status == 0 && pm_source_seek(src, src->pos + d->image_bytes) == 0) return 0;
        if (status > 0) {
            pm_output_write_error(out, status, message, message_bytes);
            return -1;
        }
        if (status != PM_SINK_CANNOT_COPY) {
            raster_rows_lost(&rows, message, message_bytes);
            return -1;
        }
    }
    // Other rows that need no change are written from the input's window,
    // rows that do are packed into the output block.
    const bool passthrough = !plain && !rows.encoded && plan.passthrough &&
                             linebytes <= RASTER_PIECE_BYTES;
    int status;
    if (passthrough) {
        status = write_passthrough(&rows, plan, cols, h.height, linebytes, &sink, &write_error);
    } else {
        // The pages of a block that a large image fills are faulted in at
        // once (support/lasting.h); a small image touches only the few it
        // fills. Plain output spends its time writing digits, and measured
        // 1-bit plain output 1.36 times slower from the lasting block, so
        // it takes its own.
        const uint64_t image_bytes = row_bytes * uint64_t(h.height);
        bool lasting = false;
        uint8_t* const block = static_cast<uint8_t*>(
            !plain && image_bytes >= LASTING_BLOCK_FROM
                ? pm_lasting_borrow(MAX_BLOCK_BYTES + PACK_SLACK, &lasting)
                : std::malloc(MAX_BLOCK_BYTES + PACK_SLACK));
        if (!block) {
            std::snprintf(message, message_bytes, "out of memory");
            return -1;
        }
        status = write_rows(&rows, plan, cols, h.height, linebytes, out, plain ? nullptr : &sink,
                            block, &write_error);
        pm_lasting_return(block, lasting);
    }
    if (status == WRITE_FAILED) {
        pm_output_write_error(out, write_error, message, message_bytes);
        return -1;
    }
    if (status != 0) {
        raster_rows_lost(&rows, message, message_bytes);
        return -1;
    }
    return 0;
}

int rastconv_convert(pm_source* src, FILE* out, bool plain, char* message, size_t message_bytes)
{
    raster_input image{};
    const int status = raster_input_prepare(src, &image, message, message_bytes) != 0
                           ? -1
                           : rastconv_write_pnm(src, &image, out, plain, message, message_bytes);
    raster_input_release(&image);
    return status;
}
