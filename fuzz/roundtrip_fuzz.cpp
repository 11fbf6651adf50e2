// SPDX-License-Identifier: MIT
// Fuzz target: an image and colormap built from the input are written as a
// standard, a byte-encoded and an RGB rasterfile into memory, and each file
// must read back to the same header, colormap tables and stored rows, with
// nothing left over. The streaming writer then writes each again with the
// rows in pieces whose sizes the input chooses, its byte-encoded length
// from a counting pass in the same pieces or patched at the end, and must
// give exactly the same file.
//
// Input: width, height, a depth selector, a colormap selector, two bytes of
// colormap length and a piece selector; then the colormap bytes; then the
// stored rows, padding included, which repeat the rest of the input (or are
// zero when nothing is left), so that runs and escape bytes are the
// fuzzer's choice.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster/raster.h"
#include "raster/raster_input.h"
#include "raster_stdio/raster_stdio.h"

namespace {

constexpr int32_t DEPTHS[] = {1, 8, 24, 32};
constexpr int32_t TYPES[] = {RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED, RASTER_TYPE_RGB};
constexpr size_t PARAMETER_BYTES = 7;

// A failed check is a finding: abort so that the fuzzer keeps the input.
void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "round trip: %s\n", what);
    std::abort();
}

void free_colormap(raster_colormap* map)
{
    std::free(map->map[0]);
    if (map->map[1] != map->map[0]) std::free(map->map[1]);
    if (map->map[2] != map->map[0] && map->map[2] != map->map[1]) std::free(map->map[2]);
}

// Size of the k-th piece: from 1 byte to a few rows, by the selector, but
// never so small that one image takes more than about 256 calls.
size_t piece_bytes(uint8_t selector, size_t k, size_t image_bytes)
{
    const size_t step = selector % 64 + 1;
    const size_t chosen =
        selector < 64 ? step : 1 + (step * (k + 1) * 37) % (selector % 4 == 0 ? 1031 : 97);
    return std::max(chosen, image_bytes / 256);
}

// The file read back through the codec's context, as a program embedding
// it reads one: a memory source, the checks with a limit on the image, and
// the stored rows a piece at a time. Images the reader refuses (a depth-1
// colormap it has no reading for, say) are left to the FILE* reading.
void read_through_codec(const char* file, size_t file_bytes, const raster_image* image,
                        size_t image_bytes)
{
    raster_source source;
    raster_source_open_memory(&source, reinterpret_cast<const uint8_t*>(file), file_bytes, false);
    raster_input context{};
    context.limits.max_image_bytes = image_bytes;
    char message[256];
    if (raster_input_prepare(&source, &context, message, sizeof message) == 0) {
        raster_rows rows;
        raster_rows_open(&rows, &source, &context);
        const uint8_t* want = image->data->image;
        for (size_t at = 0; at < image_bytes;) {
            const size_t n = std::min<size_t>(image_bytes - at, 1000);
            const uint8_t* got = raster_rows_need(&rows, n);
            require(got != nullptr, "the codec loses the rows");
            require(std::memcmp(got, want + at, n) == 0, "the codec's rows differ");
            raster_rows_consume(&rows, n);
            at += n;
        }
    } else {
        require(image->width == 0 || image->height == 0 || std::strstr(message, "colormap"),
                "the codec refuses what it wrote");
    }
    raster_input_release(&context);
    raster_source_close(&source);
}

// The file the streaming writer makes of the image's rows in pieces.
void write_in_pieces(const raster_image* image, const raster_colormap* map, int32_t type,
                     uint8_t selector, bool patched, const char* file, size_t file_bytes)
{
    const uint8_t* rows = image->data->image;
    const size_t image_bytes = size_t(image->data->linebytes) * size_t(image->height);
    int64_t length = RASTER_LENGTH_PATCHED;
    if (!patched) {
        raster_encode_state counter = {};
        for (size_t at = 0, k = 0; at < image_bytes; ++k) {
            const size_t n = std::min(piece_bytes(selector, k, image_bytes), image_bytes - at);
            raster_encode_count(&counter, rows + at, n);
            at += n;
        }
        length = int64_t(raster_encode_count_end(&counter));
    }
    char* pieces_file = nullptr;
    size_t pieces_file_bytes = 0;
    FILE* out = open_memstream(&pieces_file, &pieces_file_bytes);
    if (!out) return;
    raster_writer w;
    int status =
        raster_write_begin(&w, out, image->width, image->height, image->depth, map, type, length);
    for (size_t at = 0, k = 0; status == 0 && at < image_bytes; ++k) {
        const size_t n = std::min(piece_bytes(selector, k, image_bytes), image_bytes - at);
        status = raster_write_rows(&w, rows + at, n);
        at += n;
    }
    const int end = raster_write_end(&w);
    std::fclose(out);
    require(status == 0 && end == 0, "the streaming writer failed on a memory stream");
    require(pieces_file_bytes == file_bytes && std::memcmp(pieces_file, file, file_bytes) == 0,
            "pieces make a different file");
    std::free(pieces_file);
}

void write_and_read_back(const raster_image* image, const raster_colormap* map, int32_t type,
                         uint8_t selector)
{
    char* file = nullptr;
    size_t file_bytes = 0;
    FILE* out = open_memstream(&file, &file_bytes);
    if (!out) return;
    const int status = raster_write(image, out, map, type);
    std::fclose(out);
    require(status == 0, "raster_write failed on a memory stream");
    for (const bool patched : {false, true})
        if (!patched || type == RASTER_TYPE_BYTE_ENCODED)
            write_in_pieces(image, map, type, selector, patched, file, file_bytes);

    const size_t image_bytes = size_t(image->data->linebytes) * size_t(image->height);
    const size_t table_bytes = map ? size_t(map->length) : 0;
    const size_t map_bytes = map && map->type == RASTER_MAP_EQUAL_RGB ? 3 * table_bytes : table_bytes;
    require(file_bytes >= RASTER_HEADER_BYTES + map_bytes, "file shorter than header and map");
    const size_t data_bytes = file_bytes - RASTER_HEADER_BYTES - map_bytes;
    if (type == RASTER_TYPE_BYTE_ENCODED)
        require(data_bytes <= raster_encoded_bound(image_bytes), "encoding beyond its bound");
    else
        require(data_bytes == image_bytes, "stored rows not written as they are");

    FILE* in = fmemopen(file, file_bytes, "rb");
    require(in != nullptr, "fmemopen");
    raster_header h;
    require(raster_read_header(in, &h) == 0, "header does not read back");
    require(h.magic == RASTER_MAGIC && h.width == image->width && h.height == image->height &&
                h.depth == image->depth && h.type == type && uint64_t(h.length) == data_bytes &&
                h.maptype == (map ? map->type : RASTER_MAP_NONE) &&
                uint64_t(h.maplength) == map_bytes,
            "header differs");

    raster_colormap back{};
    require(raster_read_colormap(in, &h, map ? &back : nullptr) == 0, "colormap does not read back");
    if (map) {
        require(back.type == map->type && back.length == map->length, "colormap record differs");
        for (int t = 0; t < 3 && table_bytes > 0; ++t)
            require(std::memcmp(back.map[t], map->map[t], table_bytes) == 0, "colormap differs");
        free_colormap(&back);
    }

    raster_image* read = raster_read_image(in, &h);
    require(read != nullptr, "image does not read back");
    require(read->data->linebytes == image->data->linebytes, "linebytes differ");
    require(std::memcmp(read->data->image, image->data->image, image_bytes) == 0,
            "stored rows differ");
    require(std::fgetc(in) == EOF, "bytes left after the image");
    raster_image_free(read);
    std::fclose(in);
    read_through_codec(file, file_bytes, image, image_bytes);
    std::free(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < PARAMETER_BYTES) return 0;
    // Dimensions from 0 (an image with no rows, or rows of padding only)
    // up to 255, which keeps each run quick.
    const int32_t width = data[0];
    const int32_t height = data[1];
    const int32_t depth = DEPTHS[data[2] % 4];
    const int map_kind = data[3] % 3;  // none, equal-RGB, raw
    const int32_t map_length = int32_t((data[4] << 8 | data[5]) % 512);
    const uint8_t selector = data[6];
    data += PARAMETER_BYTES;
    size -= PARAMETER_BYTES;

    raster_image* image = raster_image_create(width, height, depth);
    if (!image) return 0;

    // Tables are filled from the input in order; what the input lacks is 0.
    std::vector<uint8_t> tables[3];
    raster_colormap map{};
    if (map_kind != 0) {
        const int count = map_kind == 1 ? 3 : 1;
        for (int t = 0; t < count; ++t) {
            tables[t].assign(size_t(map_length), 0);
            const size_t n = std::min(size, size_t(map_length));
            std::copy(data, data + n, tables[t].begin());
            data += n;
            size -= n;
        }
        map.type = map_kind == 1 ? RASTER_MAP_EQUAL_RGB : RASTER_MAP_RAW;
        map.length = map_length;
        for (int t = 0; t < 3; ++t) map.map[t] = tables[count == 3 ? t : 0].data();
    }

    uint8_t* rows = image->data->image;
    const size_t image_bytes = size_t(image->data->linebytes) * size_t(height);
    for (size_t i = 0; i < image_bytes; ++i) rows[i] = size > 0 ? data[i % size] : 0;

    for (const int32_t type : TYPES)
        write_and_read_back(image, map_kind ? &map : nullptr, type, selector);
    raster_image_free(image);
    return 0;
}
