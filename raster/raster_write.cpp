// SPDX-License-Identifier: MIT
// Writing rasterfiles: header, colormap section, image data, the last
// either as stored or byte-encoded.

#include <cstdlib>
#include <memory>

#include "raster.h"
#include "raster_private.h"
#include "support/tavrel.h"

size_t raster_encode(const uint8_t* in, size_t n, uint8_t* out)
{
    uint8_t* o = out;
    const uint8_t* p = in;
    const uint8_t* const end = in + n;
    while (p < end) {
        // One item covers at most 256 copies; a longer run continues as a
        // new run of the same byte.
        const uint8_t b = *p;
        const uint8_t* const limit = end - p > 256 ? p + 256 : end;
        const uint8_t* q = p + 1;
        while (q < limit && *q == b) ++q;
        const size_t count = size_t(q - p);
        p = q;
        if (b != RASTER_ESCAPE && count <= 2) {
            // Short runs cost no more as literals than as an escape item.
            *o++ = b;
            if (count == 2) *o++ = b;
        } else if (count == 1) {
            *o++ = RASTER_ESCAPE;  // a lone 0x80 is escaped as 80 00
            *o++ = 0;
        } else {
            *o++ = RASTER_ESCAPE;
            *o++ = uint8_t(count - 1);
            *o++ = b;
        }
    }
    return size_t(o - out);
}

int raster_write(const raster_image* image, FILE* f, const raster_colormap* map, int32_t type)
{
    raster_check_type(type);

    const int32_t linebytes = image->data->linebytes;
    if (linebytes < 0 || image->height < 0) return -1;
    // Both factors are below 2^31, so the product fits in 64 bits.
    const uint64_t image_bytes = uint64_t(linebytes) * uint64_t(image->height);

    const uint8_t* data = image->data->image;
    uint64_t data_bytes = image_bytes;
    std::unique_ptr<uint8_t, decltype(&std::free)> encoded(nullptr, &std::free);
    if (type == RASTER_TYPE_BYTE_ENCODED) {
        // The whole image is encoded before anything is written, into a
        // buffer sized once from the worst case, so it never grows.
        const uint64_t bound = raster_encoded_bound(image_bytes);
        if (bound > SIZE_MAX) return -1;
        encoded.reset(static_cast<uint8_t*>(std::malloc(bound > 0 ? size_t(bound) : 1)));
        if (!encoded) return -1;
        data_bytes = raster_encode(data, size_t(image_bytes), encoded.get());
        data = encoded.get();
    }
    // The header's length word is signed 32-bit: larger image data cannot
    // be described, so the file would not read back.
    if (data_bytes > uint64_t(INT32_MAX)) return -1;

    int32_t maptype = RASTER_MAP_NONE;
    int64_t maplength = 0;
    int map_tables = 0;
    if (map) {
        switch (map->type) {
        case RASTER_MAP_EQUAL_RGB:
            maplength = 3 * int64_t(map->length);
            map_tables = 3;
            break;
        case RASTER_MAP_RAW:
            maplength = map->length;
            map_tables = 1;
            break;
        default:
            pm_error("unknown colormap type");
        }
        maptype = map->type;
        if (map->length < 0 || maplength > INT32_MAX) return -1;
    }

    const int32_t header[8] = {RASTER_MAGIC, image->width, image->height, image->depth,
                               int32_t(data_bytes), type, maptype, int32_t(maplength)};
    for (const int32_t word : header)
        if (pm_writebiglong(f, word) == -1) return -1;

    const size_t table_bytes = map ? size_t(map->length) : 0;
    for (int t = 0; t < map_tables && table_bytes > 0; ++t)
        if (std::fwrite(map->map[t], 1, table_bytes, f) != table_bytes) return -1;

    if (data_bytes > 0 && std::fwrite(data, 1, size_t(data_bytes), f) != data_bytes) return -1;
    return 0;
}
