// SPDX-License-Identifier: MIT
// Micro-benchmarks of the conversion's inner loops: packing one stored row
// straight into output bytes, writing one row of pixels as PBM, PGM or PPM,
// and reading and encoding byte-encoded image data.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encode/pack.h"
#include "draw.h"
#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"
#include "support/tavrel.h"

namespace {

// Times four inner loops on images computed by photo and diagram. It packs one stored raster row
// into output bytes through a pack_plan, with and without shuffle instructions, and writes one row
// as raw or plain PBM, PGM or PPM to /dev/null. It also encodes a 400-row diagram band in the
// byte-encoded form and reads a byte-encoded rasterfile back from memory. The row benchmarks step
// through ROWS prepared rows in turn, so back-to-back iterations see different data. main
// registers every case under a name prefix, then hands control to the benchmark library.
constexpr int COLS = 6000;
constexpr int ROWS = 4;  // a few different rows, so no row stays in the branch predictor

// One packing case. colormap decides whether the 3-3-2 colormap is passed to the plan, and at
// depth 8 it also switches the kind from PACK_GREY to PACK_RGB.
struct row_case {
    const char* name;
    int32_t depth;
    int32_t type;
    bool colormap;
};

const row_case row_cases[] = {
    {"1-bit", 1, RASTER_TYPE_STANDARD, false},   {"8-bit-grey", 8, RASTER_TYPE_STANDARD, false},
    {"8-bit-map", 8, RASTER_TYPE_STANDARD, true}, {"24-bit", 24, RASTER_TYPE_STANDARD, false},
    {"24-bit-rgb", 24, RASTER_TYPE_RGB, false},  {"24-bit-map", 24, RASTER_TYPE_STANDARD, true},
    {"32-bit", 32, RASTER_TYPE_STANDARD, false},
};

// Stored rows of the photograph (the diagram's ink at depth 1), in the
// layout of the given depth.
std::vector<uint8_t> stored_rows(int32_t depth)
{
    const size_t linebytes = size_t(raster_linebytes(COLS, depth));
    // The vector starts zeroed, which the depth-1 branch relies on because it only ORs bits in.
    std::vector<uint8_t> rows(linebytes * ROWS);
    for (int y = 0; y < ROWS; ++y) {
        uint8_t* p = rows.data() + size_t(y) * linebytes;
        for (int x = 0; x < COLS; ++x) {
            // Multiplying by 97 spreads the four rows over the 4000-row image: rows 0, 97, 194 and
            // 291.
            const rgb c = photo(x, y * 97, COLS, 4000);
            if (depth == 1) {
                const unsigned ink = diagram_ink(diagram(x, y * 97 + 400, COLS, 4000));
                // Bits go most significant first: x = 9 lands in byte 1, shifted left by 6.
                p[x / 8] |= uint8_t(ink << (7 - x % 8));
            } else if (depth == 8) {
                p[x] = index_332(c);
            } else {
                // A pixel takes depth/8 bytes with the colour in its last three, stored blue,
                // green, red. At depth 32, pixel 2 starts at byte 8 and its colour sits at 9..11,
                // leaving byte 8 zero.
                uint8_t* s = p + size_t(x) * size_t(depth / 8) + size_t(depth / 8 - 3);
                s[0] = c.b;
                s[1] = c.g;
                s[2] = c.r;
            }
        }
    }
    return rows;
}

// The 3-3-2 palette as an equal-RGB colormap of 256 entries.
struct colormap_332 {
    // Red fills 0..255, green 256..511 and blue 512..767. tables is declared before map so that it
    // exists when map takes pointers into it.
    std::vector<uint8_t> tables = std::vector<uint8_t>(768);
    raster_colormap map = {RASTER_MAP_EQUAL_RGB, 256,
                           {tables.data(), tables.data() + 256, tables.data() + 512}};
    colormap_332()
    {
        const std::vector<rgb> palette = palette_332();
        for (size_t i = 0; i < 256; ++i) {
            tables[i] = palette[i].r;
            tables[256 + i] = palette[i].g;
            tables[512 + i] = palette[i].b;
        }
    }
};

// Packing stored rows straight into output bytes, with the processor's
// shuffle instructions where it has them and without.
void bm_pack(benchmark::State& state, row_case c, bool simd)
{
    const std::vector<uint8_t> rows = stored_rows(c.depth);
    const size_t linebytes = rows.size() / ROWS;
    const colormap_332 cmap;
    const raster_colormap& map = cmap.map;
    // Depth 1 packs bilevel, depth 8 without a colormap packs grey, and everything else packs RGB:
    // 8-bit-map and all the 24- and 32-bit cases.
    const int kind = c.depth == 1 ? PACK_BILEVEL : c.depth == 8 && !c.colormap ? PACK_GREY
                                                                              : PACK_RGB;
    // The plan is static, so every benchmark shares it, and pack_plan_init reinitialises it for
    // each case.
    static pack_plan plan;
    pack_plan_init(&plan, c.depth, c.type, c.colormap ? &map : nullptr, kind, {0, 0, 1},
                   {0, 0, 0}, simd);
    // The buffer holds the packed row plus PACK_SLACK extra bytes.
    std::vector<uint8_t> out(size_t(pack_plan_output_bytes(plan, COLS)) + PACK_SLACK);
    int y = 0;
    for (auto _ : state) {
        plan.pack(plan, rows.data() + size_t(y) * linebytes, COLS, out.data());
        // These two calls keep the compiler from discarding the packed bytes as unused.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        y = (y + 1) % ROWS;
    }
    // Items count pixels, and bytes count stored input bytes per row.
    state.SetItemsProcessed(int64_t(state.iterations()) * COLS);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(linebytes));
}

struct write_case {
    const char* name;
    int format;
    int plain;
};

const write_case write_cases[] = {
    {"PBM", PBM_FORMAT, 0}, {"PGM", PGM_FORMAT, 0}, {"PPM", PPM_FORMAT, 0},
    {"PBM-plain", PBM_FORMAT, 1}, {"PGM-plain", PGM_FORMAT, 1}, {"PPM-plain", PPM_FORMAT, 1},
};

// Writes into /dev/null through a stream buffered as the converter's
// standard output is, so the cost is packing plus stdio, not the disk.
void bm_write_row(benchmark::State& state, write_case c)
{
    const uint32_t maxval = c.format == PBM_FORMAT ? 1 : 255;
    std::vector<pnm_pixel> rows(size_t(COLS) * ROWS);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const rgb p = photo(x, y * 97, COLS, 4000);
            pnm_pixel& px = rows[size_t(y) * COLS + size_t(x)];
            // For PBM, diagram ink gives sample 0 and background gives 1. Grey and bitmap samples
            // go in the third field.
            if (c.format == PBM_FORMAT)
                px = {0, 0, diagram_ink(diagram(x, y * 97 + 400, COLS, 4000)) ? 0u : 1u};
            else if (c.format == PGM_FORMAT)
                px = {0, 0, luminance(p)};
            else
                px = {p.r, p.g, p.b};
        }
    FILE* f = std::fopen("/dev/null", "wb");
    if (!f) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    // One 1 MiB buffer with full buffering. setvbuf must run before any output on f.
    static std::vector<char> buffer(1 << 20);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    int y = 0;
    for (auto _ : state) {
        pnm_writepnmrow(f, rows.data() + size_t(y) * COLS, COLS, maxval, c.format, c.plain);
        y = (y + 1) % ROWS;
    }
    // fclose flushes whatever is still buffered.
    std::fclose(f);
    state.SetItemsProcessed(int64_t(state.iterations()) * COLS);
}

// A band of the block diagram, 400 rows of 6000 pixels, stored at depth 8
// (palette indexes) or 24: realistic runs for the byte-encoded form.
raster_image* diagram_band(int32_t depth)
{
    constexpr int rows = 400;
    raster_image* image = raster_image_create(COLS, rows, depth);
    if (!image) return nullptr;
    const std::vector<rgb> palette = diagram_palette();
    for (int y = 0; y < rows; ++y) {
        // Each row starts at a multiple of linebytes rather than COLS times the pixel size, so any
        // padding is skipped. Depth 24 stores blue, green, red at 3x.
        uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
        for (int x = 0; x < COLS; ++x) {
            const uint8_t index = diagram(x, y, COLS, 4000);
            if (depth == 8) {
                p[x] = index;
            } else {
                p[3 * x] = palette[index].b;
                p[3 * x + 1] = palette[index].g;
                p[3 * x + 2] = palette[index].r;
            }
        }
    }
    return image;
}

size_t image_bytes(const raster_image* image)
{
    return size_t(image->data->linebytes) * size_t(image->height);
}

void bm_encode(benchmark::State& state, int32_t depth)
{
    raster_image* image = diagram_band(depth);
    if (!image) {
        state.SkipWithError("out of memory");
        return;
    }
    const size_t bytes = image_bytes(image);
    // raster_encoded_bound sizes out so that encoding bytes input bytes fits.
    std::vector<uint8_t> out(size_t(raster_encoded_bound(bytes)));
    size_t encoded = 0;
    for (auto _ : state) {
        encoded = raster_encode(image->data->image, bytes, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    // Every iteration encodes the same bytes, so the last encoded size gives the ratio. For
    // example, 2.4 MB shrinking to 0.12 MB gives 0.05.
    state.counters["encoded_ratio"] = double(encoded) / double(bytes);
    raster_image_free(image);
}

// Reads the whole rasterfile from a memory stream: header, colormap section
// skipped, and the image data decoded as it is read.
void bm_decode(benchmark::State& state, int32_t depth)
{
    raster_image* image = diagram_band(depth);
    char* file = nullptr;
    size_t file_bytes = 0;
    // open_memstream gathers the written file in a growing buffer, and file and file_bytes are set
    // once the stream is closed.
    FILE* out = open_memstream(&file, &file_bytes);
    const bool written =
        image && out && raster_write(image, out, nullptr, RASTER_TYPE_BYTE_ENCODED) == 0;
    // The stream is closed before file is used, so the pointer and size are final.
    if (out) std::fclose(out);
    // bytes is taken before the image is freed, because the throughput figure needs it afterwards.
    const size_t bytes = image ? image_bytes(image) : 0;
    raster_image_free(image);
    if (!written) {
        state.SkipWithError("cannot encode the diagram");
        std::free(file);
        return;
    }
    for (auto _ : state) {
        // A fresh memory stream each iteration makes every read start at the header, so the timing
        // includes opening, the header, skipping the colormap and decoding.
        FILE* f = fmemopen(file, file_bytes, "rb");
        raster_header header;
        raster_image* read = nullptr;
        if (f && raster_read_header(f, &header) == 0) read = raster_read_image(f, &header);
        if (!read) state.SkipWithError("cannot read the diagram back");
        benchmark::DoNotOptimize(read);
        raster_image_free(read);
        if (f) std::fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    std::free(file);
}

}  // namespace

int main(int argc, char** argv)
{
    // Each row case is registered twice: pack/ with shuffle instructions and pack-portable/
    // without.
    for (const row_case& c : row_cases) {
        benchmark::RegisterBenchmark((std::string("pack/") + c.name).c_str(), bm_pack, c, true);
        benchmark::RegisterBenchmark((std::string("pack-portable/") + c.name).c_str(), bm_pack,
                                     c, false);
    }
    for (const write_case& c : write_cases)
        benchmark::RegisterBenchmark((std::string("write_row/") + c.name).c_str(), bm_write_row, c);
    benchmark::RegisterBenchmark("encode/8-bit-diagram", bm_encode, 8);
    benchmark::RegisterBenchmark("encode/24-bit-diagram", bm_encode, 24);
    benchmark::RegisterBenchmark("decode/8-bit-diagram", bm_decode, 8);
    benchmark::RegisterBenchmark("decode/24-bit-diagram", bm_decode, 24);
    // Initialize runs after registration and consumes the library's own flags. Any argument left
    // over makes main return 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
