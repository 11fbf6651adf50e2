// Micro-benchmarks of the conversion's inner loops: expanding one stored row
// into pixels, and writing one row of pixels as PBM, PGM or PPM.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "converter/expand.h"
#include "draw.h"
#include "raster/raster.h"
#include "support/tavrel.h"

namespace {

constexpr int COLS = 6000;
constexpr int ROWS = 4;  // a few different rows, so no row stays in the branch predictor

struct expand_case {
    const char* name;
    int32_t depth;
    int32_t type;
    bool colormap;
};

const expand_case expand_cases[] = {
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
    std::vector<uint8_t> rows(linebytes * ROWS);
    for (int y = 0; y < ROWS; ++y) {
        uint8_t* p = rows.data() + size_t(y) * linebytes;
        for (int x = 0; x < COLS; ++x) {
            const rgb c = photo(x, y * 97, COLS, 4000);
            if (depth == 1) {
                const unsigned ink = diagram_ink(diagram(x, y * 97 + 400, COLS, 4000));
                p[x / 8] |= uint8_t(ink << (7 - x % 8));
            } else if (depth == 8) {
                p[x] = index_332(c);
            } else {
                uint8_t* s = p + size_t(x) * size_t(depth / 8) + size_t(depth / 8 - 3);
                s[0] = c.b;
                s[1] = c.g;
                s[2] = c.r;
            }
        }
    }
    return rows;
}

void bm_expand(benchmark::State& state, expand_case c)
{
    const std::vector<uint8_t> rows = stored_rows(c.depth);
    const size_t linebytes = rows.size() / ROWS;
    std::vector<uint8_t> tables(768);
    const std::vector<rgb> palette = palette_332();
    for (int i = 0; i < 256; ++i) {
        tables[size_t(i)] = palette[size_t(i)].r;
        tables[size_t(256 + i)] = palette[size_t(i)].g;
        tables[size_t(512 + i)] = palette[size_t(i)].b;
    }
    const raster_colormap map = {RASTER_MAP_EQUAL_RGB, 256,
                                 {tables.data(), tables.data() + 256, tables.data() + 512}};
    static expand_plan plan;
    expand_plan_init(&plan, c.depth, c.type, c.colormap ? &map : nullptr, !c.colormap, {0, 0, 1},
                     {0, 0, 0});
    std::vector<pnm_pixel> out(COLS);
    int y = 0;
    for (auto _ : state) {
        expand_row(plan, rows.data() + size_t(y) * linebytes, COLS, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        y = (y + 1) % ROWS;
    }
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
    static std::vector<char> buffer(1 << 20);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    int y = 0;
    for (auto _ : state) {
        pnm_writepnmrow(f, rows.data() + size_t(y) * COLS, COLS, maxval, c.format, c.plain);
        y = (y + 1) % ROWS;
    }
    std::fclose(f);
    state.SetItemsProcessed(int64_t(state.iterations()) * COLS);
}

}  // namespace

int main(int argc, char** argv)
{
    for (const expand_case& c : expand_cases)
        benchmark::RegisterBenchmark((std::string("expand/") + c.name).c_str(), bm_expand, c);
    for (const write_case& c : write_cases)
        benchmark::RegisterBenchmark((std::string("write_row/") + c.name).c_str(), bm_write_row, c);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
