// SPDX-License-Identifier: MIT
// Reading rasterfiles from a stream: header, colormap section, image data,
// each a thin layer that runs the codec's decoder over the codec's byte
// source. The source is the exact kind (raster_source_open_file_exact): it
// reads only the bytes the decoder says its section can still use, so no
// call reads past the section it reads, every section is consumed in file
// order, and a pipe works as input.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "raster/raster_source.h"
#include "raster_stdio.h"
#include "support/tavrel.h"

namespace {

using block_ptr = std::unique_ptr<uint8_t, decltype(&std::free)>;

[[noreturn]] void refuse(int status) { pm_error("%s", raster_strerror(status)); }

// Moves `block` into one of `bytes`, keeping what it holds. Null when
// memory runs out (the old block is freed then).
block_ptr resize(block_ptr block, size_t bytes)
{
    auto* moved = static_cast<uint8_t*>(std::realloc(block.get(), bytes > 0 ? bytes : 1));
    if (!moved) return block_ptr(nullptr, &std::free);
    (void)block.release();
    return block_ptr(moved, &std::free);
}

// Grows a block full of its `capacity` bytes as the codec's source grows
// (raster_grown_capacity), never past `limit`: so a header's claim alone
// costs little, and the block stays below twice the bytes that came.
block_ptr grow(block_ptr block, size_t* capacity, size_t limit)
{
    *capacity = raster_grown_capacity(*capacity, limit);
    return resize(std::move(block), *capacity);
}

using source_ptr = std::unique_ptr<raster_source, decltype(&raster_source_close)>;

// Reads up to `want` bytes of the source into `to` and hands them to the
// decoder, which counts them as the next bytes of its section. Returns the
// decoder's status.
int feed(raster_source* src, raster_decoder* d, uint8_t* to, size_t want,
         int (*decode)(raster_decoder*))
{
    const size_t got = want == 0 ? 0 : raster_source_read(src, to, want);
    d->next_in = to;
    d->avail_in = got;
    d->last_input = got < want;
    d->next_out = nullptr;
    return decode(d);
}

// Reads the next `entries` bytes of the colormap section into a table that
// grows as the bytes arrive, so that a header claiming a huge colormap
// costs memory only for the bytes the file holds. An empty table is a real
// block. Null on a short read or when memory runs out.
block_ptr read_table(raster_source* src, raster_decoder* d, size_t entries)
{
    size_t capacity = 0;
    block_ptr table = grow(block_ptr(nullptr, &std::free), &capacity, entries);
    for (size_t have = 0; table && have < entries;) {
        if (have == capacity) {
            table = grow(std::move(table), &capacity, entries);
            if (!table) break;
        }
        const size_t want = capacity - have;
        const int status = feed(src, d, table.get() + have, want, raster_decode_colormap);
        if (status < 0 || d->last_input) return block_ptr(nullptr, &std::free);
        have += want;
    }
    return table;
}

}  // namespace

int raster_read_header(FILE* f, raster_header* header)
{
    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    uint8_t window[RASTER_HEADER_BYTES];
    raster_source src;
    if (raster_source_open_file_exact(&src, f, window, sizeof window) != 0) return -1;
    const source_ptr guard(&src, &raster_source_close);
    uint8_t bytes[RASTER_HEADER_BYTES];
    for (;;) {
        // Four bytes first, then the rest: a wrong magic number is all
        // that is read of a file that is not a rasterfile.
        const int status = feed(&src, &d, bytes, size_t(d.want_in), raster_decode_header);
        if (status == RASTER_DONE) {
            *header = d.header;
            return 0;
        }
        if (status < 0) return -1;
    }
}

int raster_read_colormap(FILE* f, const raster_header* header, raster_colormap* map)
{
    raster_decoder d;
    raster_header h = *header;
    // Without a record the whole section is passed over, whatever its type.
    if (!map) h.maptype = RASTER_MAP_NONE;
    raster_decoder_init(&d, &h);
    const bool equal_rgb = h.maptype == RASTER_MAP_EQUAL_RGB;
    const int32_t length = equal_rgb ? h.maplength / 3 : h.maplength;
    if (h.maptype != RASTER_MAP_NONE) {
        map->type = h.maptype;
        map->length = length;
    }
    int status = raster_decode_colormap(&d);
    if (status == RASTER_ERR_MAPTYPE_UNKNOWN) refuse(status);
    if (status < 0) return -1;
    uint8_t window[4096];
    raster_source src;
    if (raster_source_open_file_exact(&src, f, window, sizeof window) != 0) return -1;
    const source_ptr guard(&src, &raster_source_close);

    if (h.maptype == RASTER_MAP_NONE) {
        uint8_t chunk[4096];
        while (status != RASTER_DONE) {
            status = feed(&src, &d, chunk, size_t(std::min<uint64_t>(d.want_in, sizeof chunk)),
                          raster_decode_colormap);
            if (status < 0) return -1;
        }
        return 0;
    }

    block_ptr tables[3] = {{nullptr, &std::free}, {nullptr, &std::free}, {nullptr, &std::free}};
    for (int t = 0; t < (equal_rgb ? 3 : 1); ++t) {
        tables[t] = read_table(&src, &d, size_t(length));
        if (!tables[t]) return -1;
    }
    if (equal_rgb) {
        for (int t = 0; t < 3; ++t) map->map[t] = tables[t].release();
    } else {
        map->map[0] = map->map[1] = map->map[2] = tables[0].release();
    }
    return 0;
}

namespace {

// Runs the byte-encoded decoder over the bytes at hand, or over the next
// `want` bytes of f when none are.
int decode_at_hand(raster_stream* s, size_t want)
{
    raster_decoder* d = &s->decoder;
    const uint8_t* at = nullptr;
    const size_t got = raster_source_peek(&s->source, want, &at);
    d->next_in = at;
    d->avail_in = got;
    d->last_input = s->source.ended || s->source.error != 0;
    const int status = raster_decode_image(d);
    raster_source_consume(&s->source, got - d->avail_in);
    return status;
}

// One step of the byte-encoded decoder: over the bytes at hand, then, when
// it has used them all (its want_in is exact only then), over what it can
// still use of the data section, read from f.
int decode_encoded(raster_stream* s)
{
    const int status = decode_at_hand(s, 0);
    if (status != RASTER_NEED_INPUT) return status;
    return decode_at_hand(
        s, size_t(std::min<uint64_t>(s->decoder.want_in, RASTER_STREAM_BLOCK_BYTES)));
}

// Writes the next `want` image bytes into out and returns how many came.
// Fewer than `want` means a short read (the decoder refused), or, with
// stop_at_zeros, that the byte-encoded data has ended, so that the rest of
// the image is zero and the caller may leave its zero memory untouched.
size_t produce(raster_stream* s, uint8_t* out, size_t want, bool stop_at_zeros)
{
    raster_decoder* d = &s->decoder;
    if (d->header.type != RASTER_TYPE_BYTE_ENCODED) {
        // Stored rows go straight from the stream into out; the decoder
        // counts them.
        const int status = feed(&s->source, d, out, want, raster_decode_image);
        return status < 0 ? size_t(d->next_in - out) : want;
    }
    d->next_out = out;
    d->avail_out = want;
    while (d->avail_out > 0) {
        if (stop_at_zeros && d->data_ended && d->run_left == 0) break;
        if (decode_encoded(s) != RASTER_NEED_INPUT) break;
    }
    d->next_out = nullptr;
    return want - d->avail_out;
}

// Uses what is left of the image data once every row is out: the rest of
// the byte-encoded `length` bytes, as far as the stream goes, so that it
// stands behind the image data.
void finish(raster_stream* s)
{
    raster_decoder* d = &s->decoder;
    d->next_out = nullptr;
    if (d->header.type != RASTER_TYPE_BYTE_ENCODED) return;
    while (decode_encoded(s) == RASTER_NEED_INPUT) {
    }
}

}  // namespace

int raster_stream_open(raster_stream* s, FILE* f, const raster_header* header)
{
    *s = raster_stream{};
    s->height = header->height;
    raster_decoder_init(&s->decoder, header);
    // A call with neither input nor room makes the checks alone: the size,
    // then the type, then the length.
    uint8_t no_room;
    s->decoder.next_out = &no_room;
    s->decoder.avail_out = 0;
    const int status = raster_decode_image(&s->decoder);
    if (status == RASTER_ERR_TOO_LARGE || status == RASTER_ERR_IMAGE) return -1;
    if (status < 0) refuse(status);
    // Stored rows are read straight into the caller's memory, so only
    // byte-encoded data needs a window.
    const bool encoded = header->type == RASTER_TYPE_BYTE_ENCODED;
    if (raster_source_open_file_exact(&s->source, f, encoded ? nullptr : s->spare,
                                      encoded ? 0 : sizeof s->spare) != 0)
        return -1;
    s->opened = true;
    return 0;
}

int raster_stream_read(raster_stream* s, uint8_t* rows, size_t rows_bytes, int32_t count)
{
    if (s->failed || count < 0 || count > s->height - s->rows_read) return -1;
    // count * linebytes is at most the image, which is within the decoder's limit.
    const uint64_t want = uint64_t(count) * s->decoder.linebytes;
    if (want > rows_bytes) return -1;
    if (produce(s, rows, size_t(want), false) < want) {
        s->failed = true;
        return -1;
    }
    s->rows_read += count;
    if (s->rows_read == s->height) finish(s);
    return 0;
}

void raster_stream_close(raster_stream* s)
{
    if (s->opened) raster_source_close(&s->source);
    s->opened = false;
}

namespace {

using stream_ptr = std::unique_ptr<raster_stream, decltype(&raster_stream_close)>;

// Extends the first `have` bytes of `rows` to a block of image_bytes whose
// other bytes are zero, touching little more than the bytes that came: a
// large rest comes from calloc, which hands out large blocks as untouched
// zero pages, so rows the data does not reach cost address space, not
// memory.
block_ptr zero_extend(block_ptr rows, size_t have, size_t image_bytes)
{
    if (image_bytes - have <= have) {
        rows = resize(std::move(rows), image_bytes);
        if (rows) std::memset(rows.get() + have, 0, image_bytes - have);
        return rows;
    }
    block_ptr whole(static_cast<uint8_t*>(std::calloc(image_bytes, 1)), &std::free);
    if (whole) std::memcpy(whole.get(), rows.get(), have);
    return whole;
}

// Reads the whole image into a block that grows as the bytes arrive, never
// past the image (see grow). Byte-encoded data that ends early is then
// extended to the whole image with zero rows. Null on a short read or when
// memory runs out.
block_ptr read_growing(raster_stream* s, size_t image_bytes)
{
    size_t capacity = 0;
    block_ptr rows = grow(block_ptr(nullptr, &std::free), &capacity, image_bytes);
    size_t have = 0;
    while (rows) {
        have += produce(s, rows.get() + have, capacity - have, true);
        if (have == image_bytes) return rows;
        if (have < capacity) break;  // the data ran out
        rows = grow(std::move(rows), &capacity, image_bytes);
    }
    if (!rows || !s->decoder.data_ended) return block_ptr(nullptr, &std::free);
    return zero_extend(std::move(rows), have, image_bytes);
}

}  // namespace

raster_image* raster_read_image(FILE* f, const raster_header* header)
{
    raster_stream s;
    const int opened = raster_stream_open(&s, f, header);
    const stream_ptr guard(&s, &raster_stream_close);
    if (opened != 0 || s.decoder.image_bytes > SIZE_MAX) return nullptr;
    const size_t image_bytes = size_t(s.decoder.image_bytes);

    // From a regular file the file's size shows, before anything is
    // obtained, whether the data is all there: stored rows that are not
    // fail at once, whatever size the header claims; data that is there
    // goes straight into one block. Otherwise the block grows with the data.
    const bool encoded = header->type == RASTER_TYPE_BYTE_ENCODED;
    const uint64_t data_bytes = encoded ? uint64_t(header->length) : image_bytes;
    const int64_t left = raster_source_left(&s.source);
    block_ptr rows(nullptr, &std::free);
    if (left >= 0 && uint64_t(left) >= data_bytes) {
        // Byte-encoded rows the data does not reach stay as calloc gives
        // them (see zero_extend).
        const size_t block = image_bytes > 0 ? image_bytes : 1;
        rows.reset(static_cast<uint8_t*>(encoded ? std::calloc(block, 1) : std::malloc(block)));
        if (!rows) return nullptr;
        if (produce(&s, rows.get(), image_bytes, true) < image_bytes && !s.decoder.data_ended)
            return nullptr;
    } else if (left >= 0 && !encoded) {
        return nullptr;
    } else {
        rows = read_growing(&s, image_bytes);
        if (!rows) return nullptr;
    }
    finish(&s);
    raster_image* image =
        raster_image_adopt(header->width, header->height, header->depth, rows.get());
    if (image) (void)rows.release();
    return image;
}
