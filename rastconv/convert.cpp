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

#include "output_kind.h"
#include "pack.h"
#include "raster/raster.h"
#include "support/lasting.h"
#include "support/tavrel.h"

namespace {

// Input is handed to the decoder in pieces this large: few calls, and a
// piece stays in the cache beside the output block.
constexpr size_t INPUT_PIECE = 256 << 10;
// Byte-encoded rows are decoded into a band this large, then packed.
constexpr size_t BAND_BYTES = RASTCONV_PIECE_BYTES;
// The output block: filled with whole rows, or pieces of long ones, and
// written in one call. 1 MiB at most; larger blocks no longer fit the cache
// beside the input.
constexpr size_t MAX_BLOCK_BYTES = 1 << 20;
// Output of this many bytes or more is packed into a lasting block: faulting
// in a huge page (about 0.2 ms) costs less than the 4 KiB pages of this
// much one by one.
constexpr uint64_t LASTING_BLOCK_FROM = 256 << 10;
// Colormap tables are compared a chunk at a time.
constexpr size_t MAP_CHUNK = 64 << 10;

constexpr const char* IMAGE_MESSAGE = "unable to read in the image from the rasterfile";

struct conversion {
    pm_source* src;
    char* message;
    size_t message_bytes;
};

int refuse(conversion* c, const char* format, ...) __attribute__((format(printf, 2, 3)));

int refuse(conversion* c, const char* format, ...)
{
    if (c->message_bytes > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(c->message, c->message_bytes, format, args);
        va_end(args);
    }
    return -1;
}


// Runs one section's decoding step over the source until it needs no more
// input: RASTER_DONE, RASTER_NEED_OUTPUT (when d has room set) or a refusal.
int run(pm_source* src, raster_decoder* d, int (*step)(raster_decoder*))
{
    for (;;) {
        const size_t want = size_t(std::clamp<uint64_t>(d->want_in, 1, INPUT_PIECE));
        const uint8_t* bytes = nullptr;
        const size_t got = pm_source_peek(src, want, &bytes);
        d->next_in = bytes;
        d->avail_in = got;
        d->last_input = got < want;
        const int status = step(d);
        pm_source_consume(src, got - d->avail_in);
        if (status != RASTER_NEED_INPUT) return status;
    }
}

// Copies bytes [at, at + n) of the source into to; false when they are not there.
bool copy_at(pm_source* src, uint64_t at, uint8_t* to, size_t n)
{
    const uint8_t* bytes = nullptr;
    if (pm_source_seek(src, at) != 0 || pm_source_peek(src, n, &bytes) < n) return false;
    if (n > 0) std::memcpy(to, bytes, n);
    return true;
}

// The first 256 entries of each colormap table, 0 past a short table, and
// whether every entry has equal red, green and blue, from the section that
// starts at `start` (already decoded, so known to be whole). A raw map's
// one table serves all three, and counts as grey. The tables beyond 256
// entries are only compared, a chunk at a time, so a huge colormap costs
// no memory.
bool read_tables(pm_source* src, const raster_header& h, uint64_t start, uint8_t tables[3][256],
                 bool* grayscale)
{
    std::memset(tables, 0, 3 * 256);
    *grayscale = true;
    if (h.maptype == RASTER_MAP_RAW) {
        if (!copy_at(src, start, tables[0], size_t(std::min(h.maplength, 256)))) return false;
        std::memcpy(tables[1], tables[0], 256);
        std::memcpy(tables[2], tables[0], 256);
        return true;
    }
    const uint64_t entries = uint64_t(h.maplength / 3);
    for (uint64_t i = 0; i < entries && *grayscale; i += MAP_CHUNK) {
        static uint8_t chunk[3][MAP_CHUNK];
        const size_t n = size_t(std::min<uint64_t>(MAP_CHUNK, entries - i));
        for (int t = 0; t < 3; ++t)
            if (!copy_at(src, start + t * entries + i, chunk[t], n)) return false;
        if (i == 0)
            for (int t = 0; t < 3; ++t) std::memcpy(tables[t], chunk[t], std::min<size_t>(n, 256));
        *grayscale = std::memcmp(chunk[0], chunk[1], n) == 0 && std::memcmp(chunk[0], chunk[2], n) == 0;
    }
    return true;
}

const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// Rows longer than a quarter of the block, or of the band, are packed in
// pieces: every depth and output kind takes at most 4 bytes a pixel either
// side, and a multiple of 8 pixels starts each piece on a byte.
uint64_t piece_pixels(size_t block_bytes)
{
    return std::min(block_bytes, BAND_BYTES) / 4 / 8 * 8;
}

// Rows whose stored bytes are their output bytes, written straight from
// the source's window with writev(): a window of whole rows at a time, one
// piece per row (the padding between rows left out), or per run of rows
// with nothing between them. A PBM row whose filler bits are set gets its
// last byte from `tails`, cleared. Returns 0, or -1 when the input lost its
// data.
int write_passthrough(rastconv_rows* r, const pack_plan& plan, uint64_t cols, int32_t rows,
                      uint64_t linebytes, FILE* out)
{
    constexpr size_t MAX_PIECES = 1024;
    iovec pieces[MAX_PIECES];
    uint8_t tails[MAX_PIECES];
    const uint64_t row_bytes = pack_output_bytes(plan.format, cols);
    const unsigned mask = plan.depth == 1 && cols % 8 ? 0xff00u >> (cols % 8) : 0xffu;
    const uint64_t window_rows = std::max<uint64_t>(1, RASTCONV_PIECE_BYTES / linebytes);
    for (int32_t y = 0; y < rows;) {
        const auto n = int32_t(std::min<uint64_t>({uint64_t(rows - y), window_rows, MAX_PIECES / 2}));
        const size_t window = size_t(uint64_t(n) * linebytes);
        const uint8_t* at = rastconv_rows_need(r, window);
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
        rastconv_rows_consume(r, window);
        y += n;
    }
    return 0;
}

// Raw rows packed into the output block, which is written whenever the next
// piece would not fit; plain rows are printed from the packed bytes a piece
// at a time. Returns 0, or -1 when the input lost its data.
int write_rows(rastconv_rows* r, const pack_plan& plan, uint64_t cols, int32_t rows,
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
            const uint8_t* bytes = rastconv_rows_need(r, stored);
            if (!bytes) return -1;
            uint8_t* const packed = at;
            at = plan.pack(plan, bytes, size_t(n), at);
            rastconv_rows_consume(r, stored);
            if (plain) pnm_writeplainpixels(out, &text, packed, size_t(n), plan.format);
        }
        if (plain) pnm_writeplainend(out, &text);
        const size_t padding = size_t(linebytes - row_stored);
        if (padding > 0) {
            if (!rastconv_rows_need(r, padding)) return -1;
            rastconv_rows_consume(r, padding);
        }
    }
    if (!plain) pnm_writepnmbytes(out, block, size_t(at - block));
    return 0;
}

}  // namespace

int rastconv_check(pm_source* src, rastconv_image* image, char* message, size_t message_bytes)
{
    conversion conv{src, message, message_bytes};
    conversion* const c = &conv;
    if (message_bytes > 0) message[0] = '\0';
    *image = rastconv_image{};
    raster_decoder* const d = &image->decoder;
    raster_decoder_init(d, nullptr);

    if (run(src, d, raster_decode_header) != RASTER_DONE)
        return refuse(c, "unable to read in rasterfile header");
    const raster_header h = d->header;
    image->header = h;
    if (h.width <= 0) return refuse(c, "invalid cols: %d", h.width);
    if (h.height <= 0) return refuse(c, "invalid rows: %d", h.height);

    // A colormap section with map type 0 is passed over and fills no
    // tables: such an image is treated as having no colormap, so it counts
    // as grey and its samples are used as they are.
    image->grayscale = true;
    if (h.maplength != 0) {
        const uint64_t start = src->pos;
        pm_source_keep(src);  // a pipe holds the section, to read its tables
        const int status = run(src, d, raster_decode_colormap);
        if (status == RASTER_ERR_MAPTYPE_UNKNOWN) return refuse(c, "%s", raster_strerror(status));
        if (status != RASTER_DONE) return refuse(c, "unable to skip colormap data");
        const uint64_t end = src->pos;
        if (h.maptype != RASTER_MAP_NONE) {
            if (!read_tables(src, h, start, image->tables, &image->grayscale) ||
                pm_source_seek(src, end) != 0)
                return refuse(c, "unable to skip colormap data");
            image->has_tables = true;
        }
    }

    if (const int status = rastconv_output_kind(h, image->has_tables ? image->tables : nullptr,
                                                image->grayscale, &image->kind);
        status != 0) {
        rastconv_output_kind_message(h, status, message, message_bytes);
        return -1;
    }

    if (raster_image_bytes(h.width, h.height, h.depth) < 0)
        return refuse(c, "%s: %d x %d pixels at depth %d is too large", IMAGE_MESSAGE, h.width,
                      h.height, h.depth);
    // The type and the length are checked before any image byte is read.
    uint8_t no_room;
    d->next_in = nullptr;
    d->avail_in = 0;
    d->next_out = &no_room;
    d->avail_out = 0;
    if (const int status = raster_decode_image(d); status < 0)
        return refuse(c, "%s", raster_strerror(status));
    image->data_start = src->pos;
    return 0;
}

void rastconv_image_cut(const pm_source* src, char* message, size_t message_bytes)
{
    if (src->error != 0)
        std::snprintf(message, message_bytes, "%s: %s", IMAGE_MESSAGE, std::strerror(src->error));
    else
        std::snprintf(message, message_bytes, "%s", IMAGE_MESSAGE);
}

int rastconv_prepare(pm_source* src, rastconv_image* image, char* message, size_t message_bytes)
{
    if (rastconv_check(src, image, message, message_bytes) != 0) return -1;
    raster_decoder* const d = &image->decoder;
    const bool encoded = image->header.type == RASTER_TYPE_BYTE_ENCODED;
    const uint64_t data_bytes = encoded ? uint64_t(image->header.length) : d->image_bytes;
    const int64_t left = pm_source_left(src);
    if (left < 0 || uint64_t(left) < data_bytes) {
        if (left >= 0 && !encoded) {
            rastconv_image_cut(src, message, message_bytes);
            return -1;
        }
        pm_source_keep(src);
        raster_decoder counting = *d;
        counting.next_out = nullptr;
        if (run(src, &counting, raster_decode_image) != RASTER_DONE ||
            pm_source_seek(src, image->data_start) != 0) {
            rastconv_image_cut(src, message, message_bytes);
            return -1;
        }
    }
    return 0;
}

void rastconv_rows_open(rastconv_rows* rows, pm_source* src, rastconv_image* image)
{
    static uint8_t band[BAND_BYTES];
    *rows = rastconv_rows{src, &image->decoder,
                          image->header.type == RASTER_TYPE_BYTE_ENCODED, band, 0, 0};
}

const uint8_t* rastconv_rows_need(rastconv_rows* r, size_t n)
{
    pm_source* src = r->src;
    if (!r->encoded) {
        const uint8_t* bytes = nullptr;
        return pm_source_peek(src, n, &bytes) < n ? nullptr : bytes;
    }
    if (r->end - r->next >= n) return r->band + r->next;
    if (n > BAND_BYTES) return nullptr;  // pieces are never this large
    std::memmove(r->band, r->band + r->next, r->end - r->next);
    r->end -= r->next;
    r->next = 0;
    raster_decoder* d = r->decoder;
    while (r->end < n) {
        d->next_out = r->band + r->end;
        d->avail_out = BAND_BYTES - r->end;
        const int status = run(src, d, raster_decode_image);
        r->end = BAND_BYTES - d->avail_out;
        if (status < 0 || (status == RASTER_DONE && r->end < n)) return nullptr;
    }
    return r->band;
}

void rastconv_rows_consume(rastconv_rows* r, size_t n)
{
    if (r->encoded)
        r->next += n;
    else
        pm_source_consume(r->src, n);
}

void rastconv_rows_lost(const rastconv_rows* rows, char* message, size_t message_bytes)
{
    // The data was found complete before output began: what is missing
    // now was lost since, or could not be read.
    if (rows->src->error != 0)
        std::snprintf(message, message_bytes, "%s: %s", IMAGE_MESSAGE,
                      std::strerror(rows->src->error));
    else
        std::snprintf(message, message_bytes, "%s: the file shrank while it was being converted",
                      IMAGE_MESSAGE);
}

int rastconv_write_pnm(pm_source* src, rastconv_image* image, FILE* out, bool plain,
                       char* message, size_t message_bytes)
{
    const raster_header& h = image->header;
    const output_kind& kind = image->kind;
    const raster_decoder* d = &image->decoder;
    pnm_writepnminit(out, h.width, h.height, kind.maxval, kind.format, plain);
    pm_message("writing %s file", format_name(kind.format));

    static pack_plan plan;
    pack_plan_init(&plan, h.depth, h.type, image->has_tables ? image->tables : nullptr,
                   kind.format, kind.zero_pixel, kind.one_pixel, true);
    const uint64_t cols = uint64_t(h.width);
    const uint64_t linebytes = d->linebytes;
    rastconv_rows rows;
    rastconv_rows_open(&rows, src, image);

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
            rastconv_rows_lost(&rows, message, message_bytes);
            return -1;
        }
    }
    // Other rows that need no change are written from the input's window,
    // rows that do are packed into the output block.
    const bool passthrough = !plain && !rows.encoded && plan.passthrough &&
                             linebytes <= RASTCONV_PIECE_BYTES;
    if ((passthrough ? write_passthrough(&rows, plan, cols, h.height, linebytes, out)
                     : write_rows(&rows, plan, cols, h.height, linebytes, out, plain)) != 0) {
        rastconv_rows_lost(&rows, message, message_bytes);
        return -1;
    }
    return 0;
}

int rastconv_convert(pm_source* src, FILE* out, bool plain, char* message, size_t message_bytes)
{
    static rastconv_image image;
    if (rastconv_prepare(src, &image, message, message_bytes) != 0) return -1;
    return rastconv_write_pnm(src, &image, out, plain, message, message_bytes);
}
