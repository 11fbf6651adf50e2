// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through the classic FILE* readers
// (raster_stdio/raster_stdio.h), over a memory stream, as a program written
// against that interface calls them: the header, the colormap (into a
// record, or passed over), then the image data read whole with
// raster_read_image and again, from a second stream over the same bytes, a
// band at a time with raster_stream_*. When both reads succeed they must
// hold the same rows and leave their streams at the same offset.
//
// The last input byte chooses options; the bytes before it are the file.
//   bit 0:    pass the colormap over instead of reading it into a record
//   bits 1-4: rows per band of the streaming read (1 to 16)
//
// Types and map types the format rejects end the program through pm_error
// by design (tests/hostile_test.cpp covers them), so the target stops
// before such calls; a colormap of an unknown type is only passed over,
// which is allowed. Images over 4 MiB of stored rows are not read: a
// byte-encoded file ending early is completed with zero rows, so the
// interface's own limit, far above the fuzzer's malloc limit, would stop
// nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster_stdio/raster_stdio.h"

namespace {

constexpr int64_t MAX_IMAGE_BYTES = 4 << 20;

FILE* open_memory(const uint8_t* data, size_t size)
{
    // fmemopen refuses a size of 0 on some C libraries; a one-byte buffer
    // read to its end first stands in for it.
    static const uint8_t empty = 0;
    if (size == 0) {
        FILE* f = fmemopen(const_cast<uint8_t*>(&empty), 1, "rb");
        if (f) (void)std::fgetc(f);
        return f;
    }
    return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

void free_colormap(raster_colormap* map)
{
    for (int i = 0; i < 3; ++i) {
        bool repeated = false;
        for (int j = 0; j < i; ++j) repeated = repeated || map->map[j] == map->map[i];
        if (!repeated) std::free(map->map[i]);
    }
}

// Header and colormap section read from f; false when the target stops.
bool read_front(FILE* f, raster_header* header, bool skip_map)
{
    if (raster_read_header(f, header) != 0) return false;
    const bool known_map = header->maptype == RASTER_MAP_NONE ||
                           header->maptype == RASTER_MAP_EQUAL_RGB ||
                           header->maptype == RASTER_MAP_RAW;
    if (skip_map || !known_map) return raster_read_colormap(f, header, nullptr) == 0;
    raster_colormap map{};
    if (raster_read_colormap(f, header, &map) != 0) return false;
    if (header->maptype != RASTER_MAP_NONE) {
        if (map.type != header->maptype || map.length < 0) std::abort();
        // Every entry of every table must be there to be read.
        unsigned sum = 0;
        for (int i = 0; i < 3; ++i)
            for (int32_t k = 0; k < map.length; ++k) sum += map.map[i][k];
        (void)sum;
        free_colormap(&map);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const unsigned options = data[size - 1];
    const size_t file_bytes = size - 1;
    const bool skip_map = options & 1;
    const int32_t band = int32_t((options >> 1) & 15) + 1;

    FILE* whole = open_memory(data, file_bytes);
    FILE* banded = open_memory(data, file_bytes);
    if (!whole || !banded) {
        if (whole) std::fclose(whole);
        if (banded) std::fclose(banded);
        return 0;
    }
    raster_header header{};
    raster_header again{};
    const bool front = read_front(whole, &header, skip_map);
    if (read_front(banded, &again, skip_map) != front) std::abort();
    const int64_t image_bytes = raster_image_bytes(header.width, header.height, header.depth);
    if (!front || raster_type_status(header.type) != 0 || image_bytes < 0 ||
        image_bytes > MAX_IMAGE_BYTES) {
        std::fclose(whole);
        std::fclose(banded);
        return 0;
    }

    raster_image* image = raster_read_image(whole, &header);
    if (image && (image->width != header.width || image->height != header.height ||
                  image->depth != header.depth))
        std::abort();

    raster_stream s;
    bool streamed = raster_stream_open(&s, banded, &header) == 0;
    const int64_t linebytes = raster_linebytes(header.width, header.depth);
    // Rows of no bytes are all read at once: a band at a time, millions of
    // them would only time the loop.
    const int32_t rows_per_read = linebytes == 0 ? header.height : band;
    std::vector<uint8_t> rows(static_cast<size_t>(image_bytes));
    for (int32_t y = 0; streamed && y < header.height; y += rows_per_read) {
        const int32_t count = header.height - y < rows_per_read ? header.height - y : rows_per_read;
        const size_t at = size_t(y) * size_t(linebytes);
        streamed = raster_stream_read(&s, rows.data() + at, rows.size() - at, count) == 0;
    }
    // An image of no rows: a read of none hands out its (empty) last row,
    // which leaves the stream behind the image data.
    if (streamed && header.height == 0) streamed = raster_stream_read(&s, rows.data(), 0, 0) == 0;
    raster_stream_close(&s);
    raster_stream_close(&s);  // twice is allowed

    if (image && streamed) {
        if (image_bytes > 0 && std::memcmp(image->data->image, rows.data(), rows.size()) != 0) {
            std::fprintf(stderr, "stdio_fuzz: streamed rows differ from raster_read_image\n");
            std::abort();
        }
        if (std::ftell(whole) != std::ftell(banded)) {
            std::fprintf(stderr, "stdio_fuzz: raster_read_image left the file at %ld, the "
                                 "stream at %ld\n", std::ftell(whole), std::ftell(banded));
            std::abort();
        }
    }
    raster_image_free(image);
    std::fclose(whole);
    std::fclose(banded);
    return 0;
}
