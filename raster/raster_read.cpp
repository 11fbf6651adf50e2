// SPDX-License-Identifier: MIT
// Reading rasterfiles: header, colormap section, image data. Nothing seeks,
// so every section is consumed in file order and a pipe works as input.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "raster.h"
#include "raster_private.h"
#include "support/tavrel.h"

namespace {

using table_ptr = std::unique_ptr<uint8_t, decltype(&std::free)>;

// Chunk size for skipping, for the first block of a colormap table and for
// reading byte-encoded data: large enough for block reads, small enough that
// encoded data is never held whole.
constexpr size_t CHUNK_BYTES = 64 * 1024;

bool read_exactly(FILE* f, uint8_t* to, size_t bytes)
{
    return bytes == 0 || std::fread(to, 1, bytes, f) == bytes;
}

// Reads a table of `entries` bytes; null on a short read, a negative size or
// when memory runs out. The table starts at one chunk and doubles as its
// bytes arrive, so a header that claims a huge colormap costs memory only for
// the bytes the file really holds. An empty table is a real block.
table_ptr read_table(FILE* f, int32_t entries)
{
    table_ptr table(nullptr, &std::free);
    if (entries < 0) return table;
    const size_t want = size_t(entries);
    size_t capacity = std::min(want, CHUNK_BYTES);
    table.reset(static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1)));
    for (size_t have = 0; table && have < want; have = capacity) {
        if (have == capacity) {
            capacity = std::min(want, 2 * capacity);
            auto* grown = static_cast<uint8_t*>(std::realloc(table.get(), capacity));
            if (!grown) return table_ptr(nullptr, &std::free);  // `table` frees the old block
            table.release();
            table.reset(grown);
        }
        if (!read_exactly(f, table.get() + have, capacity - have)) table.reset();
    }
    return table;
}

int skip_bytes(FILE* f, int32_t count)
{
    uint8_t chunk[4096];
    for (int64_t left = count; left > 0;) {
        const size_t want = size_t(std::min<int64_t>(left, sizeof chunk));
        if (!read_exactly(f, chunk, want)) return -1;
        left -= int64_t(want);
    }
    return 0;
}

// Decodes byte-encoded data into `out`, which is image_bytes long, reading
// exactly `length` bytes from f a chunk at a time. Runs may cross rows.
// Output past the image is dropped; an escape cut off by the end of the data
// ends it. Returns the number of image bytes written, or -1 on a short read.
int64_t decode_stream(FILE* f, int64_t length, uint8_t* out, size_t image_bytes)
{
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[CHUNK_BYTES]);
    if (!buffer) return -1;
    uint8_t* const in = buffer.get();

    size_t pos = 0;       // image bytes written
    size_t carried = 0;   // bytes of an unfinished escape kept from the last chunk
    int64_t unread = length;
    while (unread > 0 || carried > 0) {
        const size_t want = size_t(std::min<int64_t>(unread, int64_t(CHUNK_BYTES - carried)));
        if (!read_exactly(f, in + carried, want)) return -1;
        unread -= int64_t(want);
        const size_t avail = carried + want;
        const bool last = unread == 0;

        size_t i = 0;
        carried = 0;
        while (i < avail) {
            if (in[i] != RASTER_ESCAPE) {
                // A literal span up to the next escape, copied in one move.
                const void* esc = std::memchr(in + i, RASTER_ESCAPE, avail - i);
                const size_t end = esc ? size_t(static_cast<const uint8_t*>(esc) - in) : avail;
                const size_t n = std::min(end - i, image_bytes - pos);
                std::memcpy(out + pos, in + i, n);
                pos += n;
                i = end;
                continue;
            }
            const size_t left = avail - i;
            if (left < 2 || (in[i + 1] != 0 && left < 3)) {
                if (last) return int64_t(pos);  // cut-off escape: the data ends here
                std::memmove(in, in + i, left);
                carried = left;
                break;
            }
            if (in[i + 1] == 0) {
                if (pos < image_bytes) out[pos++] = RASTER_ESCAPE;
                i += 2;
            } else {
                // Eight bytes a store, not memset: GCC turns a memset of at
                // most 256 bytes into rep stosb, whose start-up costs more
                // than most runs.
                const size_t n = std::min<size_t>(size_t(in[i + 1]) + 1, image_bytes - pos);
                const uint64_t eight = in[i + 2] * UINT64_C(0x0101010101010101);
                size_t k = 0;
                for (; n - k >= 8; k += 8) std::memcpy(out + pos + k, &eight, 8);
                for (; k < n; ++k) out[pos + k] = in[i + 2];
                pos += n;
                i += 3;
            }
        }
    }
    return int64_t(pos);
}

}  // namespace

void raster_check_type(int32_t type)
{
    switch (type) {
    case RASTER_TYPE_STANDARD:
    case RASTER_TYPE_BYTE_ENCODED:
    case RASTER_TYPE_RGB:
        return;
    case RASTER_TYPE_OLD:
        pm_error("old rasterfile type is not supported");
    case RASTER_TYPE_TIFF:
        pm_error("tiff rasterfile type is not supported");
    case RASTER_TYPE_IFF:
        pm_error("iff rasterfile type is not supported");
    case RASTER_TYPE_EXPERIMENTAL:
        pm_error("experimental rasterfile type is not supported");
    default:
        pm_error("unknown rasterfile type");
    }
}

int raster_read_header(FILE* f, raster_header* header)
{
    if (pm_readbiglong(f, &header->magic) == -1 || header->magic != RASTER_MAGIC) return -1;
    int32_t* const fields[] = {&header->width,  &header->height,  &header->depth,
                               &header->length, &header->type,    &header->maptype,
                               &header->maplength};
    for (int32_t* field : fields)
        if (pm_readbiglong(f, field) == -1) return -1;
    return 0;
}

int raster_read_colormap(FILE* f, const raster_header* header, raster_colormap* map)
{
    if (!map || header->maptype == RASTER_MAP_NONE) return skip_bytes(f, header->maplength);

    map->type = header->maptype;
    switch (header->maptype) {
    case RASTER_MAP_EQUAL_RGB: {
        const int32_t length = header->maplength / 3;
        map->length = length;
        table_ptr red = read_table(f, length);
        if (!red) return -1;
        table_ptr green = read_table(f, length);
        if (!green) return -1;
        table_ptr blue = read_table(f, length);
        if (!blue) return -1;
        map->map[0] = red.release();
        map->map[1] = green.release();
        map->map[2] = blue.release();
        return 0;
    }
    case RASTER_MAP_RAW: {
        map->length = header->maplength;
        table_ptr table = read_table(f, header->maplength);
        if (!table) return -1;
        map->map[0] = map->map[1] = map->map[2] = table.release();
        return 0;
    }
    default:
        pm_error("unknown colormap type");
    }
}

raster_image* raster_read_image(FILE* f, const raster_header* header)
{
    std::unique_ptr<raster_image, decltype(&raster_image_free)> image(
        raster_image_create(header->width, header->height, header->depth), &raster_image_free);
    if (!image) return nullptr;
    raster_check_type(header->type);

    uint8_t* const rows = image->data->image;
    const size_t image_bytes = size_t(image->data->linebytes) * size_t(image->height);
    if (header->type == RASTER_TYPE_BYTE_ENCODED) {
        // A negative length is a buffer that cannot be obtained.
        if (header->length < 0) return nullptr;
        const int64_t written = decode_stream(f, header->length, rows, image_bytes);
        if (written < 0) return nullptr;
        // Rows the data did not reach hold zeros, never stale memory.
        std::memset(rows + written, 0, image_bytes - size_t(written));
    } else if (!read_exactly(f, rows, image_bytes)) {
        return nullptr;
    }
    return image.release();
}
