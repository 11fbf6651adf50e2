// SPDX-License-Identifier: MIT
// The N-th of the rasterfiles appended back to back in one file.

#include "images.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "raster/raster.h"
#include "raster/raster_input.h"

namespace {

bool at_magic(raster_source* src)
{
    const uint8_t magic[4] = {uint8_t(uint32_t(RASTER_MAGIC) >> 24), uint8_t(RASTER_MAGIC >> 16),
                              uint8_t(RASTER_MAGIC >> 8), uint8_t(RASTER_MAGIC)};
    const uint8_t* bytes = nullptr;
    return raster_source_peek(src, 4, &bytes) >= 4 && std::memcmp(bytes, magic, 4) == 0;
}

// One whole rasterfile through the decoder, counting, nothing kept.
bool pass_image(raster_source* src)
{
    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    if (raster_input_decode(src, &d, raster_decode_header) != RASTER_DONE) return false;
    if (d.header.maplength != 0 &&
        raster_input_decode(src, &d, raster_decode_colormap) != RASTER_DONE)
        return false;
    return raster_input_decode(src, &d, raster_decode_image) == RASTER_DONE;
}

}  // namespace

int rastconv_seek_image(raster_source* src, uint64_t image, char* message, size_t message_bytes)
{
    // Each image before the one wanted, and that one, begin with the
    // magic number; one cut short still counts as there.
    uint64_t held = 0;
    bool whole = true;
    while (whole && held + 1 < image && at_magic(src)) {
        ++held;
        whole = pass_image(src);
    }
    if (whole && held + 1 == image && at_magic(src)) return 0;
    std::snprintf(message, message_bytes, "there is no image %" PRIu64 ": the input holds %" PRIu64,
                  image, held);
    return -1;
}
