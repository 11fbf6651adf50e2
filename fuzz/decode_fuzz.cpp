// SPDX-License-Identifier: MIT
// Fuzz target: the decoder over arbitrary bytes, handed in pieces and given
// output room of sizes the input chooses, against the same bytes decoded
// whole and counted. Every way must reach the same status, the same rows,
// the same byte counts and the same quirks.
//
// The last input byte chooses the piece sizes: bits 0-3 the input pieces
// (1 to 16 bytes, or the whole when 0), bits 4-7 the output room (likewise).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "raster/raster.h"

namespace {

struct outcome {
    int status;
    uint64_t total_in;
    uint64_t total_out;
    uint32_t quirks;
    std::vector<uint8_t> map;
    std::vector<uint8_t> rows;
};

// Image bytes kept for comparison; beyond them only counts are compared.
constexpr size_t MAX_KEPT = 1 << 20;
// The largest image the decoder is let read: a run of a few bytes cannot
// make one decode for long.
constexpr uint64_t MAX_IMAGE_BYTES = 4 << 20;

outcome decode(const uint8_t* data, size_t size, size_t in_piece, size_t out_piece, bool counting)
{
    outcome r{};
    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    d.max_image_bytes = MAX_IMAGE_BYTES;
    size_t fed = 0;
    auto refill = [&] {
        const size_t n = std::min(in_piece, size - fed);
        d.next_in = data + fed;
        d.avail_in = n;
        fed += n;
        d.last_input = fed == size;
    };
    std::vector<uint8_t> room(out_piece);
    auto run = [&](int (*step)(raster_decoder*), std::vector<uint8_t>* out) {
        for (;;) {
            const bool keep = out->size() < MAX_KEPT;
            d.next_out = counting || !keep ? nullptr : room.data();
            d.avail_out = counting || !keep ? 0 : room.size();
            const int status = step(&d);
            if (d.next_out) out->insert(out->end(), room.data(), d.next_out);
            if (status == RASTER_NEED_INPUT) {
                if (d.avail_in != 0) std::abort();  // must use all it was given
                refill();
                continue;
            }
            if (status != RASTER_NEED_OUTPUT) return status;
        }
    };
    refill();
    r.status = run(raster_decode_header, &r.map);
    if (r.status == RASTER_DONE && d.header.maplength != 0) r.status = run(raster_decode_colormap, &r.map);
    if (r.status == RASTER_DONE) r.status = run(raster_decode_image, &r.rows);
    r.total_in = d.total_in;
    r.total_out = d.total_out;
    r.quirks = d.quirks;
    return r;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "decode_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const unsigned options = data[size - 1];
    --size;
    const size_t in_piece = options & 15 ? options & 15 : size + 1;
    const size_t out_piece = options >> 4 ? options >> 4 : 4096;

    const outcome whole = decode(data, size, size + 1, 4096, false);
    const outcome pieces = decode(data, size, in_piece, out_piece, false);
    const outcome counted = decode(data, size, in_piece, 0, true);
    for (const outcome* o : {&pieces, &counted}) {
        check(o->status == whole.status, "the status depends on the pieces");
        check(o->total_in == whole.total_in, "the bytes used depend on the pieces");
        check(o->total_out == whole.total_out, "the bytes produced depend on the pieces");
        check(o->quirks == whole.quirks, "the quirks depend on the pieces");
    }
    const size_t kept = std::min(whole.rows.size(), pieces.rows.size());
    check(std::equal(whole.rows.begin(), whole.rows.begin() + long(kept), pieces.rows.begin()),
          "the rows depend on the pieces");
    check(whole.map == pieces.map, "the colormap depends on the pieces");
    return 0;
}
