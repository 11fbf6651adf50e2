// SPDX-License-Identifier: MIT
// The codec's inspection, with the checksum taken from the bytes it shows.

#include "record/record.h"

#include <nettle/sha2.h>

#include <cstring>

#include "record/pixels.h"
#include "support/exit_status.h"
#include "support/tavrel.h"

namespace {

void hash_seen(void* context, const uint8_t* bytes, size_t n)
{
    sha256_update(static_cast<sha256_ctx*>(context), n, bytes);
}

}  // namespace

int rastinfo_inspect(pm_source* src, bool checksum, rastinfo_record* r, bool filler_later)
{
    *r = rastinfo_record{};
    sha256_ctx sha;
    if (checksum) sha256_init(&sha);
    raster_inspect_options options{};
    options.seen = checksum ? hash_seen : nullptr;
    options.user = &sha;
    options.filler_later = filler_later;
    if (raster_inspect(src, &options, r) != RASTER_VERDICT_UNREADABLE && checksum) {
        sha256_digest(&sha, sizeof r->sha256, r->sha256);
        r->has_sha256 = true;
    }
    return r->verdict;
}

uint64_t rastinfo_pixels(const raster_header& h)
{
    return h.width > 0 && h.height > 0 ? uint64_t(h.width) * uint64_t(h.height) : 0;
}

void rastinfo_apply_limit(rastinfo_record* r, uint64_t max_pixels)
{
    r->max_pixels = max_pixels;
    r->over_max_pixels = r->has_header && max_pixels > 0 && rastinfo_pixels(r->header) > max_pixels;
    // A batch refuses such a file: the finding says so, at the width, for
    // any verdict the reader's own checks left it.
    bool noted = false;
    for (int i = 0; i < r->finding_count; ++i) noted |= r->findings[i].code == RASTER_FINDING_PIXEL_LIMIT;
    if (r->over_max_pixels && !noted && r->finding_count < RASTER_MAX_FINDINGS)
        r->findings[r->finding_count++] = raster_finding{RASTER_FINDING_PIXEL_LIMIT, true, 4, -1};
}

void rastinfo_unreadable(int error, rastinfo_record* r)
{
    *r = rastinfo_record{};
    raster_inspection_unreadable(r, error);
}

int rastinfo_exit_status(int verdict)
{
    const bool done = verdict == RASTER_VERDICT_VALID || verdict == RASTER_VERDICT_MENDED;
    const bool refused =
        verdict == RASTER_VERDICT_INVALID || verdict == RASTER_VERDICT_NOT_RASTERFILE;
    // Anything else (UNREADABLE) failed to be read.
    return pm_exit_status(!done && !refused, refused);
}

void rastinfo_hash_pixels(pm_source* src, uint64_t start, rastinfo_record* r)
{
    r->has_pixels_sha256 = false;
    if (r->verdict != RASTER_VERDICT_VALID && r->verdict != RASTER_VERDICT_MENDED) return;
    // A file of a few bytes can describe a terabyte of zero rows: past the
    // limit, hashing them would take hours.
    if (r->over_max_pixels) return;
    if (!src->seekable || pm_source_seek(src, start) != 0) return;
    char message[256];
    r->has_pixels_sha256 =
        rastinfo_pixels_sha256(src, r->pixels_sha256, message, sizeof message) == 0;
}

const char* rastinfo_tool_name() { return "rastinfo"; }

const char* rastinfo_tool_version() { return RASTCONV_VERSION; }
