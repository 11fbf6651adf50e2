// SPDX-License-Identifier: MIT
// Fuzz target: the frames a batch worker sends, as the batch reads them
// (batch/batch.h). Arbitrary bytes are taken as a stream of frames, once
// whole and once in two pieces cut where the first byte says: both
// readings must take the same frames, stop at the same place, and every
// frame a decoder accepts must encode back to exactly its own bytes, so
// that no part of a frame is ever taken while another part is dropped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "batch/batch.h"

namespace {

// The frame's bytes as its decoder understood them, or "" when no decoder
// takes it.
std::string understood(const batch_frame& frame)
{
    std::string a, b;
    int outcome = 0;
    bool differs = false;
    uint64_t x = 0, y = 0;
    switch (frame.type) {
    case BATCH_FRAME_JOB:
        return batch_decode_job(frame, &x) ? batch_encode_job(x) : "";
    case BATCH_FRAME_TEMP:
        if (!batch_decode_temp(frame, &a)) return "";
        batch_frame_append(&b, BATCH_FRAME_TEMP, a.data(), a.size());
        return b;
    case BATCH_FRAME_RENAME:
        return batch_decode_rename(frame, &outcome, &x, &y, &a) ? batch_encode_rename(outcome, x, y, a)
                                                                : "";
    case BATCH_FRAME_RESULT:
        return batch_decode_result(frame, &outcome, &a, &b, &differs)
                   ? batch_encode_result(outcome, a, b, differs)
                   : "";
    case BATCH_FRAME_IMAGE:
        return batch_decode_image(frame, &outcome, &a, &b, &differs)
                   ? batch_encode_image(outcome, a, b, differs)
                   : "";
    }
    return "";
}

// Reads the stream as the batch does, its bytes arriving in two reads cut
// at `cut`; returns the frames taken, as the bytes they were understood as
// ("?" for one no decoder takes), with the status that stopped it in *last.
std::string read_stream(const uint8_t* data, size_t size, size_t cut, int* last)
{
    std::string taken, buffer;
    for (const auto& [from, to] : {std::pair{size_t(0), cut}, std::pair{cut, size}}) {
        buffer.append(reinterpret_cast<const char*>(data) + from, to - from);
        size_t at = 0;
        for (;;) {
            batch_frame frame;
            size_t used = 0;
            *last = batch_frame_next(reinterpret_cast<const uint8_t*>(buffer.data()) + at,
                                     buffer.size() - at, &frame, &used);
            if (*last != BATCH_FRAME_OK) break;
            if (used < BATCH_FRAME_HEADER_BYTES || used > buffer.size() - at) std::abort();
            const std::string again = understood(frame);
            if (!again.empty() && again != buffer.substr(at, used)) std::abort();
            taken += again.empty() ? std::string("?") : again;
            at += used;
        }
        if (*last == BATCH_FRAME_BAD) return taken;
        buffer.erase(0, at);
    }
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int whole_status = 0, cut_status = 0;
    const std::string whole = read_stream(data, size, size, &whole_status);
    const size_t cut = size ? data[0] % (size + 1) : 0;
    const std::string pieces = read_stream(data, size, cut, &cut_status);
    if (whole != pieces || whole_status != cut_status) std::abort();
    return 0;
}
