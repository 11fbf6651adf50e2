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
#include <cstring>

#include "pack.h"
#include "raster/raster.h"
#include "support/lasting.h"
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

// Rows whose stored bytes are their output bytes, written straight from
// the source's window with writev(): a window of whole rows at a time, one
// piece per row (the padding between rows left out), or per run of rows
// with nothing between them. A PBM row whose filler bits are set gets its
// last byte from `tails`, cleared. Returns 0, or -1 when the input lost its
// data.
int write_passthrough(raster_rows* r, const pack_plan& plan, uint64_t cols, int32_t rows,
                      uint64_t linebytes, FILE* out)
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
        if (!at) return -1;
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
        // Written before the window moves on.
        if (pnm_writepnmpieces(out, pieces, count) != 0) return -1;
        raster_rows_consume(r, window);
        y += n;
    }
    return 0;
}

// Raw rows packed into the output block, which is written whenever the next
// piece would not fit; plain rows are printed from the packed bytes a piece
// at a time. Returns 0, or -1 when the input lost its data.
int write_rows(raster_rows* r, const pack_plan& plan, uint64_t cols, int32_t rows,
               uint64_t linebytes, FILE* out, bool plain)
{
    // The pages of a block that a large image fills are faulted in at once
    // (support/lasting.h); a small image touches only the few it fills.
    // Plain output spends its time writing digits, and measured 1-bit plain
    // output 1.36 times slower from the lasting block, so it keeps its own.
    static uint8_t small_block[MAX_BLOCK_BYTES + PACK_SLACK];
    static uint8_t* lasting_block = nullptr;
    uint8_t* block = small_block;
    const uint64_t image_bytes = pack_output_bytes(plan.format, cols) * uint64_t(rows);
    if (!plain && image_bytes >= LASTING_BLOCK_FROM) {
        if (!lasting_block)
            lasting_block = static_cast<uint8_t*>(pm_lasting_alloc(MAX_BLOCK_BYTES + PACK_SLACK));
        if (lasting_block) block = lasting_block;
    }
    const size_t block_bytes = plain ? MAX_BLOCK_BYTES : std::min(pnm_rawblockbytes(out), MAX_BLOCK_BYTES);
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
                pnm_writepnmbytes(out, block, size_t(at - block));
                at = block;
            }
            const size_t stored = size_t(pack_stored_bytes(plan.depth, n));
            const uint8_t* bytes = raster_rows_need(r, stored);
            if (!bytes) return -1;
            uint8_t* const packed = at;
            at = plan.pack(plan, bytes, size_t(n), at);
            raster_rows_consume(r, stored);
            if (plain) pnm_writeplainpixels(out, &text, packed, size_t(n), plan.format);
        }
        if (plain) pnm_writeplainend(out, &text);
        const size_t padding = size_t(linebytes - row_stored);
        if (padding > 0) {
            if (!raster_rows_need(r, padding)) return -1;
            raster_rows_consume(r, padding);
        }
    }
    if (!plain) pnm_writepnmbytes(out, block, size_t(at - block));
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

    static pack_plan plan;
    pack_plan_init(&plan, h.depth, h.type, image->has_tables ? image->tables : nullptr,
                   kind.format, kind.zero_pixel, kind.one_pixel, true);
    const uint64_t cols = uint64_t(h.width);
    const uint64_t linebytes = d->linebytes;
    raster_rows rows;
    raster_rows_open(&rows, src, image);

    // Rows whose stored bytes are the output bytes, with nothing between
    // them, go from file to output inside the kernel.
    const uint64_t row_bytes = pack_output_bytes(kind.format, cols);
    const bool contiguous = linebytes == row_bytes && (h.depth != 1 || cols % 8 == 0);
    if (!plain && !rows.encoded && plan.passthrough && contiguous && src->fd >= 0 &&
        src->seekable) {
        const int copied = pnm_writepnmcopy(out, src->fd, src->start + src->pos, d->image_bytes);
        // Consumed: a seek inside what the source knows is there.
        if (copied == 0 && pm_source_seek(src, src->pos + d->image_bytes) == 0) return 0;
        if (copied >= 0) {
            raster_rows_lost(&rows, message, message_bytes);
            return -1;
        }
    }
    // Other rows that need no change are written from the input's window,
    // rows that do are packed into the output block.
    const bool passthrough = !plain && !rows.encoded && plan.passthrough &&
                             linebytes <= RASTER_PIECE_BYTES;
    if ((passthrough ? write_passthrough(&rows, plan, cols, h.height, linebytes, out)
                     : write_rows(&rows, plan, cols, h.height, linebytes, out, plain)) != 0) {
        raster_rows_lost(&rows, message, message_bytes);
        return -1;
    }
    return 0;
}

int rastconv_convert(pm_source* src, FILE* out, bool plain, char* message, size_t message_bytes)
{
    static raster_input image;
    if (raster_input_prepare(src, &image, message, message_bytes) != 0) return -1;
    return rastconv_write_pnm(src, &image, out, plain, message, message_bytes);
}
