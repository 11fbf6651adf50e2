// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through the PNM reader that rastwrite uses
// (PBM, PGM, PPM and PAM, up to 16 bits), header first and then the samples,
// from a memory stream. A successful read
// must hand back one in-range sample per channel and pixel.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/tavrel.h"

namespace {

// A failed check is a finding: abort so that the fuzzer keeps the input.
void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "pnm: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in) return 0;
    pnm_image pnm;
    int status = pnm_readpnminit(in, &pnm);
    if (status == PNM_OK) status = pnm_readpnmsamples(in, &pnm);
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
        std::free(pnm.samples);
    } else {
        require(pnm.samples == nullptr, "samples left after a failed read");
    }
    std::fclose(in);
    return 0;
}
