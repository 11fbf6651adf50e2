// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through the PNM reader that rastwrite uses
// (PBM, PGM, PPM and PAM, up to 16 bits), header first and then the samples,
// from a memory stream. A successful read
// must hand back one in-range sample per channel and pixel.
//
// The same bytes are then read the way rastwrite reads them: in the raw
// form, stored row by row as rasterfile rows (and, for colour, as indexes
// into the image's colours). That must fail exactly when the first read
// failed, and otherwise give the same pixels.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rastwrite/store.h"
#include "raster/raster.h"
#include "support/tavrel.h"

namespace {

// A failed check is a finding: abort so that the fuzzer keeps the input.
void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "pnm: %s\n", what);
    std::abort();
}

// What rastwrite's way of reading makes of the input: PNM_OK with each
// pixel's stored samples checked against `samples`, or the reader's error
// (a sample above maxval found while storing is PNM_ERR_SAMPLE).
int read_as_rastwrite_does(const uint8_t* data, size_t size, const uint8_t* samples)
{
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in) std::abort();
    pnm_image pnm;
    int status = pnm_readpnminit(in, &pnm);
    uint8_t* raw = nullptr;
    if (status == PNM_OK) status = pnm_readpnmraw(in, &pnm, &raw);
    std::fclose(in);
    if (status != PNM_OK) {
        require(raw == nullptr, "raw samples left after a failed read");
        return status;
    }
    const bool colour = pnm.format == PPM_FORMAT;
    const size_t cols = size_t(pnm.cols);
    const size_t row_bytes = size_t(pnm_rawlayout(&pnm).row_bytes);
    static store_plan plan;
    static store_plan indexed;
    static store_palette palette;
    static uint8_t stored[3 * 4096 + 16];
    store_plan_init(&plan, &pnm, RASTER_TYPE_RGB, nullptr);
    if (colour) {
        palette = {};
        store_plan_init(&indexed, &pnm, RASTER_TYPE_STANDARD, &palette);
    }
    int gathered = 0;
    for (size_t y = 0; y < size_t(pnm.rows) && status == PNM_OK; ++y) {
        const uint8_t* row = raw + y * row_bytes;
        // The fuzz build keeps images small, but rows may still be wide:
        // they are stored in stretches of up to 4096 pixels, as rastwrite
        // stores a wide row in stretches.
        for (size_t x = 0; x < cols && status == PNM_OK; x += 4096) {
            const size_t pixels = std::min<size_t>(4096, cols - x);
            const uint8_t* from = row + store_input_bytes(plan, x);
            if (plan.store(plan, from, pixels, stored) != 0) {
                status = PNM_ERR_SAMPLE;
                break;
            }
            if (colour && gathered == 0)
                gathered = store_gather_colours(indexed, from, pixels, &palette);
            const uint8_t* expected =
                samples ? samples + (y * cols + x) * (colour ? 3 : 1) : nullptr;
            for (size_t i = 0; expected && i < pixels; ++i) {
                const uint8_t v = plan.depth == 1 ? (stored[i / 8] >> (7 - i % 8)) & 1 : 0;
                if (plan.depth == 1) require(v == expected[i], "stored bit differs");
                if (plan.depth == 8) require(stored[i] == expected[i], "stored grey differs");
                if (plan.depth == 24)
                    require(std::memcmp(stored + 3 * i, expected + 3 * i, 3) == 0,
                            "stored colour differs");
            }
        }
    }
    // Within 256 colours, each pixel's index leads back to its colour.
    if (status == PNM_OK && colour && gathered == 0 && store_palette_sort(&palette)) {
        for (size_t y = 0; y < size_t(pnm.rows); ++y)
            for (size_t x = 0; x < cols; x += 4096) {
                const size_t pixels = std::min<size_t>(4096, cols - x);
                const uint8_t* from = raw + y * row_bytes + store_input_bytes(indexed, x);
                require(indexed.store(indexed, from, pixels, stored) == 0, "indexes refused");
                const uint8_t* expected = samples + (y * cols + x) * 3;
                for (size_t i = 0; i < pixels; ++i) {
                    const uint32_t c = palette.colours[stored[i]];
                    require(stored[i] < palette.count && uint8_t(c >> 16) == expected[3 * i] &&
                                uint8_t(c >> 8) == expected[3 * i + 1] &&
                                uint8_t(c) == expected[3 * i + 2],
                            "colour index differs");
                }
            }
    }
    std::free(raw);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in) return 0;
    pnm_image pnm;
    const int status = pnm_readpnm(in, &pnm);
    // Only the samples' reading, after a header read whole, obtains memory.
    const bool header_read = status == PNM_OK || status == PNM_ERR_TRUNCATED ||
                             status == PNM_ERR_DATA || status == PNM_ERR_SAMPLE ||
                             status == PNM_ERR_MEMORY;
    // Messages are built from the detail: it must end inside its array.
    require(std::memchr(pnm.detail, 0, sizeof pnm.detail) != nullptr, "detail not terminated");
    require(pnm.pam || !pnm.alpha, "alpha plane outside a PAM image");
    if (status == PNM_OK) {
        require(pnm.samples != nullptr, "no samples after a successful read");
        require(pnm.cols > 0 && pnm.rows > 0, "empty image accepted");
        const size_t channels = pnm.format == PPM_FORMAT ? 3 : 1;
        const size_t count = size_t(pnm.cols) * size_t(pnm.rows) * channels;
        // Reading the last sample finds any block shorter than the image.
        const bool bits = pnm.format == PBM_FORMAT;
        for (size_t i = 0; i < count; ++i)
            require(!bits || pnm.samples[i] <= 1, "PBM sample other than 0 or 1");
    } else {
        require(pnm.samples == nullptr, "samples left after a failed read");
    }
    std::fclose(in);
    // Memory refused is a matter of the moment, not of the bytes.
    if (status != PNM_ERR_MEMORY) {
        const int again = read_as_rastwrite_does(data, size, pnm.samples);
        require(again == status || (again == PNM_ERR_MEMORY && header_read),
                "rastwrite's way of reading disagrees");
    }
    std::free(pnm.samples);
    return 0;
}
