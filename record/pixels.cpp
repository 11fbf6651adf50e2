// SPDX-License-Identifier: MIT
// The pixels' digest: an encoder (encode/encoder.h) whose output is a
// SHA-256 context. The rows are packed by the plan rastconv's PNM output
// uses, so the bytes hashed are the bytes it writes.

#include "record/pixels.h"

#include <nettle/sha2.h>

#include <cstdlib>

#include "encode/encoder.h"

namespace {

// Packed samples are hashed a block at a time: large enough for few
// calls, small enough to stay in the cache beside the input.
constexpr size_t BLOCK_BYTES = 256 << 10;

struct hash_encoder {
    sha256_ctx sha;
    uint8_t* block;
    bool no_memory;
};

int hash_begin(void* self, raster_input* image, encode_rows* rows, char*, size_t)
{
    pack_plan_for(&rows->plan, image, PACK_AS_PNM);
    rows->piece_bytes = BLOCK_BYTES;
    sha256_init(&static_cast<hash_encoder*>(self)->sha);
    return 0;
}

int hash_flush(void* self, encode_rows* rows)
{
    hash_encoder* p = static_cast<hash_encoder*>(self);
    if (!p->block) {
        p->block = static_cast<uint8_t*>(std::malloc(BLOCK_BYTES + PACK_SLACK));
        if (!p->block) {
            p->no_memory = true;
            return -1;
        }
        rows->limit = p->block + BLOCK_BYTES;
    } else if (rows->at > p->block) {
        sha256_update(&p->sha, size_t(rows->at - p->block), p->block);
    }
    rows->at = p->block;
    return 0;
}

int hash_end(void* self, encode_rows* rows, int status, int, const raster_rows* input,
             char* message, size_t message_bytes)
{
    hash_encoder* p = static_cast<hash_encoder*>(self);
    if (status == ENCODE_DONE && p->block && rows->at > p->block)
        sha256_update(&p->sha, size_t(rows->at - p->block), p->block);
    std::free(p->block);
    return encode_stopped(status, input, "out of memory", message, message_bytes);
}

constexpr encoder HASH = {hash_begin, hash_flush, nullptr, nullptr, hash_end};

}  // namespace

int rastinfo_pixels_sha256_prepared(pm_source* in, raster_input* image, uint8_t (&digest)[32],
                                    char* message, size_t message_bytes)
{
    hash_encoder p{};
    if (encode_image(&HASH, &p, in, image, message, message_bytes) != 0) return -1;
    sha256_digest(&p.sha, sizeof digest, digest);
    return 0;
}

int rastinfo_pixels_sha256(pm_source* in, uint8_t (&digest)[32], char* message,
                           size_t message_bytes)
{
    raster_input image{};
    const int status =
        raster_input_prepare(in, &image, message, message_bytes) != 0
            ? -1
            : rastinfo_pixels_sha256_prepared(in, &image, digest, message, message_bytes);
    raster_input_release(&image);
    return status;
}
