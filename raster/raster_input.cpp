// SPDX-License-Identifier: MIT
// A rasterfile read from a byte source: the header, the colormap and the
// pixels, every check that can refuse the file, then the stored rows a
// piece at a time, decoded into a band when they are byte-encoded.

#include "raster_input.h"

#include "raster_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Input is handed to the decoder in pieces this large: few calls, and a
// piece stays in the cache beside what it becomes.
constexpr size_t INPUT_PIECE = 256 << 10;
// Byte-encoded rows are decoded into a band this large.
constexpr size_t BAND_BYTES = RASTER_PIECE_BYTES;
// Colormap tables are compared a chunk at a time, on the stack.
constexpr size_t MAP_CHUNK = 4 << 10;

constexpr const char* IMAGE_MESSAGE = "unable to read in the image from the rasterfile";

struct conversion {
    raster_source* src;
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

// Copies bytes [at, at + n) of the source into to; false when they are not there.
bool copy_at(raster_source* src, uint64_t at, uint8_t* to, size_t n)
{
    const uint8_t* bytes = nullptr;
    if (raster_source_seek(src, at) != 0 || raster_source_peek(src, n, &bytes) < n) return false;
    if (n > 0) std::memcpy(to, bytes, n);
    return true;
}

// The first 256 entries of each colormap table, 0 past a short table, and
// whether every entry has equal red, green and blue, from the section that
// starts at `start` (already decoded, so known to be whole). A raw map's
// one table serves all three, and counts as grey. The tables beyond 256
// entries are only compared, a chunk at a time, so a huge colormap costs
// no memory.
bool read_tables(raster_source* src, const raster_header& h, uint64_t start, uint8_t tables[3][256],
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
        uint8_t chunk[3][MAP_CHUNK];
        const size_t n = size_t(std::min<uint64_t>(MAP_CHUNK, entries - i));
        for (int t = 0; t < 3; ++t)
            if (!copy_at(src, start + t * entries + i, chunk[t], n)) return false;
        if (i == 0)
            for (int t = 0; t < 3; ++t) std::memcpy(tables[t], chunk[t], std::min<size_t>(n, 256));
        *grayscale = std::memcmp(chunk[0], chunk[1], n) == 0 && std::memcmp(chunk[0], chunk[2], n) == 0;
    }
    return true;
}

}  // namespace

int raster_input_decode(raster_source* src, raster_decoder* d, int (*step)(raster_decoder*),
                        raster_input_seen seen, void* context)
{
    for (;;) {
        const size_t want = size_t(std::clamp<uint64_t>(d->want_in, 1, INPUT_PIECE));
        const uint8_t* bytes = nullptr;
        const size_t got = raster_source_peek(src, want, &bytes);
        d->next_in = bytes;
        d->avail_in = got;
        d->last_input = got < want;
        const int status = step(d);
        if (seen && got > d->avail_in) seen(context, bytes, got - d->avail_in);
        raster_source_consume(src, got - d->avail_in);
        if (status != RASTER_NEED_INPUT) return status;
    }
}

int raster_input_check(raster_source* src, raster_input* image, char* message, size_t message_bytes)
{
    conversion conv{src, message, message_bytes};
    conversion* const c = &conv;
    if (message_bytes > 0) message[0] = '\0';
    // The limits and the band stay from one image to the next.
    const raster_limits limits = image->limits;
    uint8_t* const band = image->band;
    *image = raster_input{};
    image->limits = limits;
    image->band = band;
    raster_decoder* const d = &image->decoder;
    raster_decoder_init(d, nullptr);
    if (limits.max_image_bytes != 0) d->max_image_bytes = limits.max_image_bytes;

    if (raster_input_decode(src, d, raster_decode_header) != RASTER_DONE)
        return refuse(c, "unable to read in rasterfile header");
    const raster_header h = d->header;
    image->header = h;
    if (h.width <= 0) return refuse(c, "invalid cols: %d", h.width);
    if (h.height <= 0) return refuse(c, "invalid rows: %d", h.height);
    if (limits.max_pixels != 0 && uint64_t(h.width) * uint64_t(h.height) > limits.max_pixels)
        return refuse(c, "the image describes %llu pixels, more than the limit of %llu",
                      static_cast<unsigned long long>(uint64_t(h.width) * uint64_t(h.height)),
                      static_cast<unsigned long long>(limits.max_pixels));

    // A colormap section with map type 0 is passed over and fills no
    // tables: such an image is treated as having no colormap, so it counts
    // as grey and its samples are used as they are.
    image->grayscale = true;
    if (h.maplength != 0) {
        const uint64_t start = src->pos;
        raster_source_keep(src);  // a pipe holds the section, to read its tables
        const int status = raster_input_decode(src, d, raster_decode_colormap);
        if (status == RASTER_ERR_MAPTYPE_UNKNOWN) return refuse(c, "%s", raster_strerror(status));
        if (status != RASTER_DONE) return refuse(c, "unable to skip colormap data");
        const uint64_t end = src->pos;
        if (h.maptype != RASTER_MAP_NONE) {
            if (!read_tables(src, h, start, image->tables, &image->grayscale) ||
                raster_source_seek(src, end) != 0)
                return refuse(c, "unable to skip colormap data");
            image->has_tables = true;
        }
    }

    if (const int status = raster_choose_pixels(h, image->has_tables ? image->tables : nullptr,
                                                image->grayscale, &image->pixels);
        status != 0) {
        raster_pixels_message(h, status, message, message_bytes);
        return -1;
    }

    const int64_t image_bytes = raster_stored_bytes(h.width, h.height, h.depth);
    if (image_bytes < 0 || uint64_t(image_bytes) > d->max_image_bytes)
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

void raster_input_cut(const raster_source* src, char* message, size_t message_bytes)
{
    if (src->error != 0)
        std::snprintf(message, message_bytes, "%s: %s", IMAGE_MESSAGE, std::strerror(src->error));
    else
        std::snprintf(message, message_bytes, "%s", IMAGE_MESSAGE);
}

int raster_input_prepare(raster_source* src, raster_input* image, char* message, size_t message_bytes)
{
    if (raster_input_check(src, image, message, message_bytes) != 0) return -1;
    raster_decoder* const d = &image->decoder;
    const bool encoded = image->header.type == RASTER_TYPE_BYTE_ENCODED;
    const uint64_t data_bytes = encoded ? uint64_t(image->header.length) : d->image_bytes;
    const int64_t left = raster_source_left(src);
    if (left < 0 || uint64_t(left) < data_bytes) {
        if (left >= 0 && !encoded) {
            raster_input_cut(src, message, message_bytes);
            return -1;
        }
        raster_source_keep(src);
        raster_decoder counting = *d;
        counting.next_out = nullptr;
        if (raster_input_decode(src, &counting, raster_decode_image) != RASTER_DONE ||
            raster_source_seek(src, image->data_start) != 0) {
            raster_input_cut(src, message, message_bytes);
            return -1;
        }
    }
    return 0;
}

void raster_input_release(raster_input* image)
{
    std::free(image->band);
    image->band = nullptr;
}

void raster_rows_open(raster_rows* rows, raster_source* src, raster_input* image)
{
    const bool encoded = image->header.type == RASTER_TYPE_BYTE_ENCODED;
    if (encoded && !image->band) {
        image->band = static_cast<uint8_t*>(std::malloc(BAND_BYTES));
        if (!image->band) src->error = ENOMEM;
    }
    *rows = raster_rows{src, &image->decoder, encoded, image->band, 0, 0, image, {}, nullptr};
    image->filler_nonzero = false;
    if (image->watch_filler && !encoded)
        rows->filler = raster_filler_of(image->header, image->decoder.linebytes);
}

raster_filler raster_filler_of(const raster_header& h, uint64_t linebytes)
{
    // The width is positive and the depth at most 32: this cannot overflow.
    const uint64_t bits = uint64_t(h.width) * uint64_t(h.depth);
    if (bits == linebytes * 8) return raster_filler{};
    return raster_filler{linebytes, bits / 8, uint8_t(0xff >> (bits % 8)), 0, false};
}

void raster_filler_check(raster_filler* f, const uint8_t* bytes, size_t n)
{
    if (f->linebytes == 0 || f->nonzero) return;
    while (n > 0) {
        const size_t k = size_t(std::min<uint64_t>(n, f->linebytes - f->at));
        const uint64_t end = f->at + k;
        if (end > f->pad_from) {
            uint64_t from = std::max(f->at, f->pad_from);
            const uint8_t* b = bytes + (from - f->at);
            if (from == f->pad_from) {
                f->nonzero |= (*b++ & f->first_mask) != 0;
                ++from;
            }
            for (; from < end; ++from) f->nonzero |= *b++ != 0;
        }
        bytes += k;
        n -= k;
        f->at = end == f->linebytes ? 0 : end;
    }
}

const uint8_t* raster_rows_need(raster_rows* r, size_t n)
{
    raster_source* src = r->src;
    if (!r->encoded) {
        const uint8_t* bytes = nullptr;
        if (raster_source_peek(src, n, &bytes) < n) return nullptr;
        r->handed = bytes;
        return bytes;
    }
    if (r->end - r->next >= n) return r->band + r->next;
    if (n > BAND_BYTES || !r->band) return nullptr;  // pieces are never this large
    std::memmove(r->band, r->band + r->next, r->end - r->next);
    r->end -= r->next;
    r->next = 0;
    raster_decoder* d = r->decoder;
    while (r->end < n) {
        d->next_out = r->band + r->end;
        d->avail_out = BAND_BYTES - r->end;
        const int status = raster_input_decode(src, d, raster_decode_image);
        r->end = BAND_BYTES - d->avail_out;
        if (status < 0 || (status == RASTER_DONE && r->end < n)) return nullptr;
    }
    return r->band;
}

void raster_rows_consume(raster_rows* r, size_t n)
{
    if (r->encoded) {
        r->next += n;
        return;
    }
    if (r->filler.linebytes != 0) {
        raster_filler_check(&r->filler, r->handed, n);
        r->image->filler_nonzero = r->filler.nonzero;
    }
    r->handed += n;
    raster_source_consume(r->src, n);
}

void raster_rows_lost(const raster_rows* rows, char* message, size_t message_bytes)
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

