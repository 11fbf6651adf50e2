// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through the whole reading path of a
// conversion. Header, colormap section and image data are read from a memory
// stream, every row is expanded, and the rows are written as PNM into another
// memory stream. Raw output with maxval 255 is also packed straight from the
// stored rows, as rastconv writes it, and must give the same bytes.
//
// The image data is then read again with the streaming reader, in bands of
// rows the input chooses, and must give the same result as
// raster_read_image: both succeed with the same rows and leave the stream
// at the same place, or both fail.
//
// The last input byte chooses options; the bytes before it are the file.
//   bit 0: plain PNM instead of raw
//   bit 1: maxval 65535 for PGM and PPM, to reach the two-byte samples
//   bit 2: skip the colormap section instead of reading it
//   bit 3: read from a regular file instead of a memory stream, whose size
//          the reader can learn
//   bits 4-7: rows per band for the streaming reader (more for an image over
//             4096 rows), 0 for the whole image; for packing, pieces of 8
//             times as many pixels (0: whole rows), with the portable loops
//             when the count is odd
//
// Unknown type and map-type codes end the program with a message by design,
// and an exit here would stop the fuzzer; those paths have tests of their
// own. So a colormap section of unknown type is skipped instead of read, and
// an unknown image type stops before the image is read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rastconv/expand.h"
#include "rastconv/pack.h"
#include "raster/raster.h"
#include "support/tavrel.h"

namespace {

// Enough to reach every expander and the writer's line breaking without
// letting a header that describes a huge image slow every run down.
constexpr int MAX_COLS = 1 << 16;
constexpr int64_t MAX_PIXELS = 1 << 18;

bool depth_supported(int32_t depth)
{
    return depth == 1 || depth == 8 || depth == 24 || depth == 32;
}

void free_colormap(raster_colormap* map)
{
    std::free(map->map[0]);
    if (map->map[1] != map->map[0]) std::free(map->map[1]);
    if (map->map[2] != map->map[0] && map->map[2] != map->map[1]) std::free(map->map[2]);
}

// Packs the first `cols` pixels of the first `rows` stored rows straight into
// raw output bytes, as rastconv does.
std::string pack_rows(const raster_header& h, const raster_image* image,
                      const raster_colormap* map, int format, pnm_pixel zero_pixel,
                      pnm_pixel one_pixel, int cols, int rows, unsigned options)
{
    const unsigned band = options >> 4;
    static pack_plan plan;
    pack_plan_init(&plan, h.depth, h.type, map, format, zero_pixel, one_pixel, band % 2 == 0);
    const size_t piece = band ? 8 * band : size_t(cols);
    std::string packed;
    std::vector<uint8_t> block(size_t(pack_output_bytes(format, piece)) + PACK_SLACK);
    const uint8_t* stored = image->data->image;
    for (int r = 0; r < rows; ++r, stored += image->data->linebytes) {
        for (size_t x = 0; x < size_t(cols); x += piece) {
            const size_t n = std::min(piece, size_t(cols) - x);
            const uint8_t* end = plan.pack(plan, stored + pack_stored_bytes(h.depth, x), n,
                                           block.data());
            packed.append(reinterpret_cast<const char*>(block.data()),
                          size_t(end - block.data()));
        }
    }
    return packed;
}

// Expands and writes up to MAX_PIXELS pixels of the image, choosing the
// output kind from the depth and the colormap as the converter does for the
// files it accepts (and a depth-1 image with any colormap as one with two
// entries).
void write_pnm(const raster_header& h, const raster_image* image, const raster_colormap* map,
               bool grayscale, unsigned options)
{
    const bool plain = options & 1;
    const uint32_t maxval = options & 2 ? PNM_MAXVAL_MAX : 255;

    // Entry i of table c, 0 past the end of a short table.
    auto entry = [map](int c, int i) -> uint32_t {
        return i < map->length ? map->map[c][i] : 0;
    };
    int format = PPM_FORMAT;
    uint32_t format_maxval = maxval;
    pnm_pixel zero_pixel{};
    pnm_pixel one_pixel{};
    if (h.depth == 1 && !map) {
        format = PBM_FORMAT;
        format_maxval = 1;
        zero_pixel = {0, 0, 1};
    } else if (h.depth == 1 && grayscale) {
        format = PGM_FORMAT;
        zero_pixel = {0, 0, entry(0, 0)};
        one_pixel = {0, 0, entry(0, 1)};
    } else if (h.depth == 1) {
        zero_pixel = {entry(0, 0), entry(1, 0), entry(2, 0)};
        one_pixel = {entry(0, 1), entry(1, 1), entry(2, 1)};
    } else if (h.depth == 8 && grayscale) {
        format = PGM_FORMAT;
    }
    static expand_plan plan;
    expand_plan_init(&plan, h.depth, h.type, map, grayscale, zero_pixel, one_pixel);

    char* text = nullptr;
    size_t text_bytes = 0;
    FILE* out = open_memstream(&text, &text_bytes);
    if (!out) return;
    const int cols = std::min(image->width, MAX_COLS);
    const int rows = int(std::min<int64_t>(image->height, MAX_PIXELS / cols));
    pnm_writepnminit(out, cols, rows, format_maxval, format, plain);
    std::fflush(out);
    const size_t header_bytes = text_bytes;
    std::vector<pnm_pixel> row(static_cast<size_t>(cols));
    const size_t linebytes = size_t(image->data->linebytes);
    const uint8_t* stored = image->data->image;
    for (int r = 0; r < rows; ++r, stored += linebytes) {
        expand_row(plan, stored, cols, row.data());
        pnm_writepnmrow(out, row.data(), cols, format_maxval, format, plain);
    }
    std::fclose(out);
    if (!plain && format_maxval <= 255) {
        const std::string packed = pack_rows(h, image, map, format, zero_pixel, one_pixel, cols,
                                             rows, options);
        if (packed.size() != text_bytes - header_bytes ||
            !std::equal(packed.begin(), packed.end(), text + header_bytes)) {
            std::fprintf(stderr, "read_fuzz: packed rows differ from the pixel path's\n");
            std::abort();
        }
    }
    std::free(text);
}

// Reads the image data again from `image_start` with the streaming reader,
// band by band, and stops the fuzzer when the outcome differs from
// raster_read_image's: `image`, and the stream position `image_end` after it.
void check_stream_agrees(FILE* in, const raster_header& h, long image_start,
                         const raster_image* image, long image_end, unsigned options)
{
    if (std::fseek(in, image_start, SEEK_SET) != 0) return;
    raster_stream s;
    bool read = raster_stream_open(&s, in, &h) == 0;
    std::vector<uint8_t> rows;
    if (read) {
        const size_t linebytes = size_t(raster_linebytes(h.width, h.depth));
        // No more than 4096 calls, so that a tall image of empty rows stays quick.
        const int32_t fewest = h.height / 4096 + 1;
        const int32_t band = options >> 4 ? std::max(int32_t(options >> 4), fewest) : h.height;
        std::vector<uint8_t> buffer(size_t(band) * linebytes);
        // 64-bit, so that stepping past a height near the largest int stops.
        for (int64_t y = 0; read && y < h.height; y += band) {
            const auto count = int32_t(std::min<int64_t>(band, h.height - y));
            read = raster_stream_read(&s, buffer.data(), buffer.size(), count) == 0;
            if (read) rows.insert(rows.end(), buffer.begin(), buffer.begin() + count * linebytes);
        }
    }
    raster_stream_close(&s);
    const bool agree =
        read == (image != nullptr) &&
        (!read || (std::equal(rows.begin(), rows.end(), image->data->image) &&
                   std::ftell(in) == image_end));
    if (!agree) {
        std::fprintf(stderr, "read_fuzz: the streaming reader disagrees with raster_read_image\n");
        std::abort();
    }
}

// What one run obtained, released by the caller whatever happened.
struct owned {
    raster_colormap map;
    bool map_filled;
    raster_image* image;
};

void read_and_convert(FILE* in, unsigned options, owned* got)
{
    raster_header h;
    if (raster_read_header(in, &h) == -1) return;
    if (h.width <= 0 || h.height <= 0) return;

    bool grayscale = true;
    if (h.maplength != 0) {
        const bool known = h.maptype >= RASTER_MAP_NONE && h.maptype <= RASTER_MAP_RAW;
        const bool skip = !known || (options & 4);
        if (raster_read_colormap(in, &h, skip ? nullptr : &got->map) == -1) return;
        got->map_filled = !skip && h.maptype != RASTER_MAP_NONE;
        const raster_colormap& map = got->map;
        for (int32_t i = 0; got->map_filled && i < h.maplength / 3 && i < map.length; ++i) {
            if (map.map[0][i] != map.map[1][i] || map.map[0][i] != map.map[2][i]) {
                grayscale = false;
                break;
            }
        }
    }

    if (h.type != RASTER_TYPE_STANDARD && h.type != RASTER_TYPE_BYTE_ENCODED &&
        h.type != RASTER_TYPE_RGB)
        return;
    const long image_start = std::ftell(in);
    got->image = raster_read_image(in, &h);
    check_stream_agrees(in, h, image_start, got->image, std::ftell(in), options);
    if (got->image && depth_supported(h.depth))
        write_pnm(h, got->image, got->map_filled ? &got->map : nullptr, grayscale, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const unsigned options = data[size - 1];
    FILE* in = nullptr;
    if (options & 8) {
        in = std::tmpfile();
        if (in && (std::fwrite(data, 1, size - 1, in) != size - 1 || std::fseek(in, 0, SEEK_SET))) {
            std::fclose(in);
            return 0;
        }
    } else {
        in = fmemopen(const_cast<uint8_t*>(data), size - 1, "rb");
    }
    if (!in) return 0;
    owned got{};
    read_and_convert(in, options, &got);
    raster_image_free(got.image);
    if (got.map_filled) free_colormap(&got.map);
    std::fclose(in);
    return 0;
}
