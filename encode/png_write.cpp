// SPDX-License-Identifier: MIT
// PNG output on zlib, as an encoder (encoder.h): the chunks framed here,
// each row filtered as libpng filters it (png_filter.h) and deflated with
// the settings libpng uses, so that an image whose filtered rows fit in
// one piece (PNG_PIECE_BYTES) is, byte for byte, the PNG libpng writes
// for it with rastconv's settings. A larger image is deflated in pieces on
// the threads the options allow (png_pieces.h): the same bytes for any
// number of threads, libpng's deflate choices within each piece.
//
// The file: the signature, IHDR, PLTE for a palette, the deflated rows in
// IDAT chunks of 64 KiB, IEND; nothing that varies between runs.

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoder.h"
#include "formats.h"
#include "image_rows.h"
#include "png_filter.h"
#include "png_pieces.h"
#include "support/library.h"
#include "support/tavrel.h"

namespace {

constexpr const char* PNG_MESSAGE = "unable to write the PNG image";

// IDAT chunks hold this much of the stream (the last one the rest): libpng
// handed its compressed data out in pieces this large, set by rastconv so
// (fewer chunk headers and checksums than libpng's 8 KiB default).
constexpr size_t IDAT_BYTES = size_t(64) << 10;

constexpr uint8_t COLOUR_GREY = 0;
constexpr uint8_t COLOUR_RGB = 2;
constexpr uint8_t COLOUR_PALETTE = 3;

void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

struct png_job {
    FILE* out;
    int level;
    int threads;
    const pack_plan* plan;    // the rows' (encode_rows), chosen by begin
    uint64_t row_bytes;       // a packed row
    uint64_t png_row_bytes;   // a row as the file holds it, without its filter byte
    unsigned bytes_per_pixel; // what the filters look back by
    unsigned filters;         // png_filter.h
    // Rows with a byte in front for the filter type and PACK_SLACK behind:
    // the row being packed, and the one above it (zeros above the first).
    uint8_t* line;
    uint8_t* above;
    uint8_t* scratch_a;       // filtered rows: filter type, then the bytes
    uint8_t* scratch_b;
    // An IDAT chunk as it fills: length and type, data, room for the CRC.
    uint8_t* chunk;
    size_t chunk_bytes;       // data in it
    bool first_idat_written;
    uint64_t image_size;      // the filtered rows' size as libpng reckons it
    z_stream z;               // one stream for the whole image
    bool z_open;
    png_pieces* pieces;       // or the image in pieces
    // Or -z fast: ISA-L's igzip, opened when first used.
    struct isal_zstream* fast;
    uint8_t* fast_buffer;     // its level's working memory
    decltype(&::isal_deflate) fast_deflate;
    char error[160];
};

// Writes a chunk whose type and data are at p + 4 (data_bytes of data),
// with room for the CRC behind; p's first 4 bytes get the length.
int write_chunk(png_job* job, uint8_t* p, size_t data_bytes)
{
    put_u32(p, uint32_t(data_bytes));
    put_u32(p + 8 + data_bytes, uint32_t(crc32(0, p + 4, uInt(4 + data_bytes))));
    const size_t total = 12 + data_bytes;
    if (std::fwrite(p, 1, total, job->out) != total) {
        const int err = errno;
        std::snprintf(job->error, sizeof job->error, "%s", err ? std::strerror(err) : "write error");
        return -1;
    }
    return 0;
}

// A small chunk of `type` from data.
int write_small_chunk(png_job* job, const char* type, const uint8_t* data, size_t data_bytes)
{
    uint8_t p[12 + 768];
    std::memcpy(p + 4, type, 4);
    std::memcpy(p + 8, data, data_bytes);
    return write_chunk(job, p, data_bytes);
}

// libpng writes the zlib header of a small image for the smallest window
// that covers it (a decoder may then allocate less): CINFO lowered, FCHECK
// made good again.
void narrow_window(uint8_t* data, uint64_t image_size)
{
    if (image_size > 16384) return;
    unsigned cmf = data[0];
    if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
    unsigned cinfo = cmf >> 4;
    unsigned half_window = 1u << (cinfo + 7);
    if (image_size > half_window) return;
    do {
        half_window >>= 1;
        --cinfo;
    } while (cinfo > 0 && image_size <= half_window);
    cmf = (cmf & 0x0f) | cinfo << 4;
    data[0] = uint8_t(cmf);
    unsigned flg = data[1] & 0xe0;
    flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
    data[1] = uint8_t(flg);
}

int write_idat(png_job* job)
{
    if (!job->first_idat_written) narrow_window(job->chunk + 8, job->image_size);
    job->first_idat_written = true;
    const int status = write_chunk(job, job->chunk, job->chunk_bytes);
    job->chunk_bytes = 0;
    return status;
}

// The pieces' stream, into IDAT chunks.
int put_stream(void* user, const uint8_t* data, size_t bytes)
{
    png_job* job = static_cast<png_job*>(user);
    while (bytes > 0) {
        const size_t n = std::min(bytes, IDAT_BYTES - job->chunk_bytes);
        std::memcpy(job->chunk + 8 + job->chunk_bytes, data, n);
        job->chunk_bytes += n;
        data += n;
        bytes -= n;
        if (job->chunk_bytes == IDAT_BYTES && write_idat(job) != 0) return -1;
    }
    return 0;
}

// Deflates input through the one stream as libpng does (png_compress_IDAT):
// a deflate call per row, Z_FINISH alone after the last, and an IDAT chunk
// each time the output space fills. Stored blocks (level 0) depend on the
// room each call has, so the calls must be libpng's. Returns 0 or -1.
int deflate_rows(png_job* job, const uint8_t* input, size_t bytes, int flush)
{
    z_stream* z = &job->z;
    z->next_in = const_cast<Bytef*>(input);
    for (;;) {
        const uInt avail = bytes < 0xffffffffu ? uInt(bytes) : 0xffffffffu;
        z->avail_in = avail;
        bytes -= avail;
        const int ret = deflate(z, bytes > 0 ? Z_NO_FLUSH : flush);
        bytes += z->avail_in;
        z->avail_in = 0;
        if (z->avail_out == 0) {
            job->chunk_bytes = IDAT_BYTES;
            if (write_idat(job) != 0) return -1;
            z->next_out = job->chunk + 8;
            z->avail_out = uInt(IDAT_BYTES);
            if (ret == Z_OK && flush != Z_NO_FLUSH) continue;
        }
        if (ret == Z_OK && bytes == 0 && flush != Z_FINISH) return 0;
        if (ret == Z_STREAM_END && flush == Z_FINISH) {
            job->chunk_bytes = IDAT_BYTES - z->avail_out;
            return job->chunk_bytes > 0 ? write_idat(job) : 0;
        }
        if (ret != Z_OK) {
            std::snprintf(job->error, sizeof job->error, "%s",
                          ret == Z_MEM_ERROR ? "out of memory" : "deflate failed");
            return -1;
        }
    }
}

// -z fast: igzip's level 1, the fastest that still looks for matches
// (README.md, "PNG and TIFF": its size and time beside zlib's levels).
constexpr uint32_t FAST_LEVEL = 1;
constexpr uint32_t FAST_BUFFER_BYTES = ISAL_DEF_LVL1_DEFAULT;

// Opens ISA-L (a run that never asks for -z fast never loads it) and sets
// up its stream. Returns 0, or -1 with the reason in message.
int start_fast(png_job* job, char* message, size_t message_bytes)
{
    pm_library so;
    pm_library_open(&so, RASTCONV_LIBISAL);
    decltype(&::isal_deflate_init) init;
    so.find(&init, "isal_deflate_init");
    so.find(&job->fast_deflate, "isal_deflate");
    if (pm_library_check(&so, PNG_MESSAGE, message, message_bytes) != 0) return -1;
    job->fast = static_cast<isal_zstream*>(std::calloc(1, sizeof(isal_zstream)));
    job->fast_buffer = static_cast<uint8_t*>(std::malloc(FAST_BUFFER_BYTES));
    if (!job->fast || !job->fast_buffer) {
        std::snprintf(message, message_bytes, "%s: out of memory", PNG_MESSAGE);
        return -1;
    }
    init(job->fast);
    job->fast->level = FAST_LEVEL;
    job->fast->level_buf = job->fast_buffer;
    job->fast->level_buf_size = FAST_BUFFER_BYTES;
    job->fast->gzip_flag = IGZIP_ZLIB;
    job->fast->next_out = job->chunk + 8;
    job->fast->avail_out = uint32_t(IDAT_BYTES);
    return 0;
}

// Deflates input with igzip, the stream ending with the last; an IDAT
// chunk each time the output space fills. Returns 0 or -1.
int deflate_fast(png_job* job, const uint8_t* input, size_t bytes, bool last)
{
    isal_zstream* z = job->fast;
    z->next_in = const_cast<uint8_t*>(input);
    z->avail_in = uint32_t(bytes);
    z->end_of_stream = last;
    for (;;) {
        if (job->fast_deflate(z) != COMP_OK) {
            std::snprintf(job->error, sizeof job->error, "deflate failed");
            return -1;
        }
        const bool ended = z->internal_state.state == ZSTATE_END;
        if (z->avail_out == 0 || (ended && z->avail_out < IDAT_BYTES)) {
            job->chunk_bytes = IDAT_BYTES - z->avail_out;
            if (write_idat(job) != 0) return -1;
            z->next_out = job->chunk + 8;
            z->avail_out = uint32_t(IDAT_BYTES);
        }
        if (last ? ended : z->avail_in == 0) return 0;
    }
}

uint8_t colour_type(const pack_plan* plan)
{
    switch (plan->kind) {
    case PACK_BILEVEL:
    case PACK_GREY: return COLOUR_GREY;
    case PACK_RGB: return COLOUR_RGB;
    default: return COLOUR_PALETTE;
    }
}

int write_header(png_job* job, uint32_t width, uint32_t height)
{
    const pack_plan* plan = job->plan;
    static constexpr uint8_t SIGNATURE[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    if (std::fwrite(SIGNATURE, 1, 8, job->out) != 8) {
        const int err = errno;
        std::snprintf(job->error, sizeof job->error, "%s", err ? std::strerror(err) : "write error");
        return -1;
    }
    uint8_t ihdr[13];
    put_u32(ihdr, width);
    put_u32(ihdr + 4, height);
    ihdr[8] = uint8_t(plan->bit_depth);
    ihdr[9] = colour_type(plan);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, not interlaced
    if (write_small_chunk(job, "IHDR", ihdr, sizeof ihdr) != 0) return -1;
    if (plan->kind != PACK_PALETTE) return 0;
    uint8_t colours[256 * 3];
    for (int i = 0; i < plan->entries; ++i) std::memcpy(colours + 3 * i, plan->palette[i], 3);
    return write_small_chunk(job, "PLTE", colours, 3 * size_t(plan->entries));
}

// The packed row as the file holds it, in place: PBM's 1 for black
// inverted to PNG's 0 (filler bits too, as libpng inverts whole bytes), and
// byte-per-pixel indexes packed into the palette's bits, first pixel in
// the high bits, unused low bits 0.
void to_png_row(const png_job* job, uint8_t* row)
{
    const pack_plan* plan = job->plan;
    if (plan->kind == PACK_BILEVEL) {
        for (uint64_t i = 0; i < job->row_bytes; ++i) row[i] = uint8_t(~row[i]);
        return;
    }
    if (plan->kind != PACK_PALETTE || plan->pixel_bits == plan->bit_depth) return;
    const unsigned bits = unsigned(plan->bit_depth);
    const unsigned per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    const uint64_t pixels = job->row_bytes;
    for (uint64_t i = 0, o = 0; i < pixels; ++o) {
        unsigned v = 0;
        for (unsigned k = 0; k < per_byte; ++k, ++i)
            v = v << bits | (i < pixels ? row[i] & mask : 0);
        row[o] = uint8_t(v);
    }
}

void release(png_job* job)
{
    if (job->z_open) deflateEnd(&job->z);
    job->z_open = false;
    png_pieces_free(job->pieces);
    job->pieces = nullptr;
    std::free(job->fast);
    job->fast = nullptr;
    for (uint8_t** p : {&job->line, &job->above, &job->scratch_a, &job->scratch_b, &job->chunk,
                        &job->fast_buffer}) {
        std::free(*p);
        *p = nullptr;
    }
}

// Releases what begin obtained and words the failure, if any: the input's
// loss when rows_lost, else the write's or zlib's.
int png_finish(png_job* job, int status, const raster_rows* input, bool rows_lost,
               char* message, size_t message_bytes)
{
    release(job);
    if (status == 0 && std::fflush(job->out) != 0) {
        const int err = errno;
        std::snprintf(job->error, sizeof job->error, "%s", err ? std::strerror(err) : "write error");
        status = -1;
    }
    if (status == 0) return 0;
    rastconv_writer_failed(PNG_MESSAGE, input, rows_lost,
                           job->error[0] ? job->error : "out of memory", "", message,
                           message_bytes);
    return -1;
}

int png_begin(void* self, raster_input* image, encode_rows* rows, char* message,
              size_t message_bytes)
{
    png_job* job = static_cast<png_job*>(self);
    pack_plan_for(&rows->plan, image, PACK_AS_SMALLEST_PALETTE);
    if (rastconv_too_wide(PNG_MESSAGE, image, &rows->plan, message, message_bytes)) return -1;
    const pack_plan* plan = job->plan = &rows->plan;
    const uint64_t width = uint64_t(image->header.width);
    const uint64_t height = uint64_t(image->header.height);
    job->row_bytes = pack_plan_output_bytes(*plan, width);
    const unsigned channels = plan->kind == PACK_RGB ? 3 : 1;
    job->png_row_bytes = (width * channels * unsigned(plan->bit_depth) + 7) / 8;
    job->bytes_per_pixel = channels * unsigned(plan->bit_depth) / 8;
    if (job->bytes_per_pixel == 0) job->bytes_per_pixel = 1;
    // libpng's choice: none for palettes, fewer than 8 bits, and level 0.
    const bool fast = job->level == RASTCONV_PNG_LEVEL_FAST;
    const bool filtered =
        plan->kind != PACK_PALETTE && plan->bit_depth == 8 && job->level != 0;
    job->filters = png_filters_for(filtered, width, height);
    // libpng's size of the filtered rows, saturated past 15-bit sides.
    job->image_size = job->png_row_bytes < 32768 && height < 32768
                          ? (job->png_row_bytes + 1) * height
                          : 0xffffffffu;

    // Rows: the packed form is never shorter than the file's.
    const size_t row_space = size_t(1 + job->row_bytes + PACK_SLACK);
    job->line = static_cast<uint8_t*>(std::malloc(row_space));
    job->chunk = static_cast<uint8_t*>(std::malloc(12 + IDAT_BYTES));
    bool ok = job->line && job->chunk;
    if (ok && job->filters != PNG_FILTERS_NONE) {
        job->above = static_cast<uint8_t*>(std::calloc(1, row_space));
        job->scratch_a = static_cast<uint8_t*>(std::malloc(size_t(1 + job->png_row_bytes)));
        job->scratch_b = static_cast<uint8_t*>(std::malloc(size_t(1 + job->png_row_bytes)));
        ok = job->above && job->scratch_a && job->scratch_b;
    }
    if (!ok) return png_finish(job, -1, nullptr, false, message, message_bytes);
    std::memcpy(job->chunk + 4, "IDAT", 4);

    // libpng's deflate settings: its default strategy for filtered rows
    // (Z_FILTERED), zlib's for unfiltered ones, a window narrowed to the
    // smallest that holds a small image (and 262 bytes of lookahead).
    const int strategy = job->filters != PNG_FILTERS_NONE ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    const uint64_t stream_bytes = (job->png_row_bytes + 1) * height;
    if (fast) {
        if (start_fast(job, message, message_bytes) != 0) {
            release(job);
            return -1;
        }
    } else if (job->level > 0 && stream_bytes > PNG_PIECE_BYTES) {
        job->pieces = png_pieces_start(job->level, strategy, job->threads, put_stream, job,
                                       job->error, sizeof job->error);
        if (!job->pieces) return png_finish(job, -1, nullptr, false, message, message_bytes);
    } else {
        int window_bits = 15;
        if (job->image_size <= 16384) {
            unsigned half_window = 1u << (window_bits - 1);
            while (job->image_size + 262 <= half_window) {
                half_window >>= 1;
                --window_bits;
            }
        }
        job->z = z_stream{};
        if (deflateInit2(&job->z, job->level, Z_DEFLATED, window_bits, 8, strategy) != Z_OK)
            return png_finish(job, -1, nullptr, false, message, message_bytes);
        job->z_open = true;
        job->z.next_out = job->chunk + 8;
        job->z.avail_out = uInt(IDAT_BYTES);
    }
    if (write_header(job, uint32_t(width), uint32_t(height)) != 0)
        return png_finish(job, -1, nullptr, false, message, message_bytes);
    char name[RASTCONV_FORM_NAME_BYTES];
    pm_message("writing PNG file (%s)", rastconv_form_name(plan, RASTCONV_FORMAT_PNG, name));
    rows->at = job->line + 1;
    rows->limit = job->line + 1 + job->row_bytes;
    rows->piece_bytes = RASTER_PIECE_BYTES;
    return 0;
}

// A row never outgrows its buffer.
int png_flush(void*, encode_rows*) { return -1; }

int png_row(void* self, encode_rows* rows)
{
    png_job* job = static_cast<png_job*>(self);
    uint8_t* raw = job->line + 1;
    to_png_row(job, raw);
    const size_t row_bytes = size_t(job->png_row_bytes);
    const uint8_t* filtered =
        png_filter_row(raw, job->above ? job->above + 1 : nullptr, row_bytes,
                       job->bytes_per_pixel, job->filters, job->scratch_a, job->scratch_b);
    const int status =
        job->fast     ? deflate_fast(job, filtered, 1 + row_bytes, false)
        : job->pieces ? png_pieces_add(job->pieces, filtered, 1 + row_bytes, job->error,
                                       sizeof job->error)
                      : deflate_rows(job, filtered, 1 + row_bytes, Z_NO_FLUSH);
    if (job->above) {
        // This row is the next one's row above.
        uint8_t* const t = job->above;
        job->above = job->line;
        job->line = t;
    }
    rows->at = job->line + 1;
    rows->limit = job->line + 1 + job->row_bytes;
    return status;
}

int png_end(void* self, encode_rows*, int status, int, const raster_rows* input, char* message,
            size_t message_bytes)
{
    png_job* job = static_cast<png_job*>(self);
    const bool rows_lost = status == ENCODE_ROWS_LOST;
    if (status != ENCODE_DONE) return png_finish(job, -1, input, rows_lost, message, message_bytes);
    int done = job->fast     ? deflate_fast(job, nullptr, 0, true)
               : job->pieces ? png_pieces_finish(job->pieces, job->error, sizeof job->error)
                             : deflate_rows(job, nullptr, 0, Z_FINISH);
    if (done == 0 && job->pieces && job->chunk_bytes > 0) done = write_idat(job);
    if (done == 0) {
        uint8_t iend[12];
        std::memcpy(iend + 4, "IEND", 4);
        done = write_chunk(job, iend, 0);
    }
    return png_finish(job, done, input, false, message, message_bytes);
}

constexpr encoder PNG_ENCODER = {png_begin, png_flush, nullptr, png_row, png_end};

}  // namespace

int rastconv_write_png(pm_source* in, raster_input* image, FILE* out,
                       const rastconv_png_options* options, char* message, size_t message_bytes)
{
    png_job job{};
    job.out = out;
    job.level = options->level;
    job.threads = options->threads;
    return encode_image(&PNG_ENCODER, &job, in, image, message, message_bytes);
}
