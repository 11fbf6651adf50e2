// SPDX-License-Identifier: MIT
// The inspection: one pass over the input, in order, from the header to
// the last byte. Every byte is shown to the caller as it is consumed;
// raster_input_check alone looks back (at the colormap's tables), and the
// bytes it passed over are shown from the source's window, or a pipe's
// kept bytes, once it returns.

#include "raster_examine.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Input is asked for in pieces of the source's own window size, so that a
// piece never makes the window grow.
constexpr size_t PIECE = 256 << 10;
// Byte-encoded rows are decoded into a band this large to check their padding.
constexpr size_t BAND_BYTES = 256 << 10;

// The magic number as stored, most significant byte first.
constexpr uint8_t MAGIC_BYTES[4] = {uint8_t(uint32_t(RASTER_MAGIC) >> 24),
                                    uint8_t(uint32_t(RASTER_MAGIC) >> 16),
                                    uint8_t(uint32_t(RASTER_MAGIC) >> 8), uint8_t(RASTER_MAGIC)};
// A header written least significant byte first, as a little-endian
// machine lays out its words in memory.
constexpr uint8_t SWAPPED_MAGIC_BYTES[4] = {MAGIC_BYTES[3], MAGIC_BYTES[2], MAGIC_BYTES[1],
                                            MAGIC_BYTES[0]};

struct inspection {
    raster_source* src;
    bool hashing;          // every byte is shown to the caller
    void (*seen)(void* user, const uint8_t* bytes, size_t n);
    void* user;
    bool filler_later;     // stored rows with filler may be stepped over
    bool filler_unchecked; // and were
    uint64_t hashed;  // the bytes before this offset of the source are shown
    raster_limits limits;
};

// Shows n bytes about to be consumed from the source's position.
void hash(inspection* in, const uint8_t* bytes, size_t n)
{
    if (in->hashing && n > 0) in->seen(in->user, bytes, n);
    in->hashed = in->src->pos + n;
}

void hash_seen(void* context, const uint8_t* bytes, size_t n)
{
    hash(static_cast<inspection*>(context), bytes, n);
}

// Consumes n bytes, which the last peek put at `bytes`, hashing them.
void take(inspection* in, const uint8_t* bytes, size_t n)
{
    hash(in, bytes, n);
    raster_source_consume(in->src, n);
}

// Hashes the bytes between the last one hashed and the source's position,
// which raster_input_check consumed: they are in the window, or read again
// from a regular file, or held by a pipe since raster_input_check kept them.
// Returns false when they cannot be had again.
bool catch_up(inspection* in)
{
    raster_source* const src = in->src;
    const uint64_t pos = src->pos;
    if (!in->hashing || in->hashed >= pos) {
        in->hashed = std::max(in->hashed, pos);
        return true;
    }
    while (in->hashed < pos) {
        const uint8_t* bytes = nullptr;
        if (raster_source_seek(src, in->hashed) != 0) return false;
        const size_t want = size_t(std::min<uint64_t>(pos - in->hashed, PIECE));
        const size_t got = raster_source_peek(src, want, &bytes);
        if (got == 0) return false;
        const size_t n = size_t(std::min<uint64_t>(got, pos - in->hashed));
        in->seen(in->user, bytes, n);
        in->hashed += n;
    }
    return raster_source_seek(src, pos) == 0;
}

// Reads to the end of the input, hashing. A regular file whose bytes need
// no hashing is not read: its size is known.
void drain(inspection* in)
{
    raster_source* const src = in->src;
    if (!in->hashing && src->seekable) {
        if (src->pos < src->size) (void)raster_source_seek(src, src->size);
        in->hashed = src->pos;
        return;
    }
    for (;;) {
        const uint8_t* bytes = nullptr;
        const size_t got = raster_source_peek(src, PIECE, &bytes);
        if (got == 0) return;
        take(in, bytes, got);
    }
}

// Runs one section's decoding step over the source until it needs no more
// input, hashing what it consumes.
int run(inspection* in, raster_decoder* d, int (*step)(raster_decoder*))
{
    return raster_input_decode(in->src, d, step, hash_seen, in);
}

// What the image data's bytes pass on their way to the decoder: the hash,
// and for stored rows the check of their filler.
struct image_watch {
    inspection* in;
    raster_filler* stored;  // nullptr for byte-encoded data
};

void watch_seen(void* context, const uint8_t* bytes, size_t n)
{
    auto* w = static_cast<image_watch*>(context);
    if (w->stored) raster_filler_check(w->stored, bytes, n);
    hash(w->in, bytes, n);
}

// The image data of a checked image, decoded as far as it reaches: counted
// when the rows have no filler to look at, else written into a band whose
// rows are looked at. Returns the decoder's last status.
int read_image(inspection* in, raster_decoder* d, const raster_header& h, raster_filler* pad)
{
    const bool encoded = h.type == RASTER_TYPE_BYTE_ENCODED;
    // Stored rows without filler, in a regular file that holds them all and
    // with no checksum to take, tell nothing more when read: they are
    // stepped over, so that a batch pays for its inspection only when it
    // asks for checksums. So are rows with filler when the caller looks at
    // it as it reads them.
    raster_source* const src = in->src;
    const int64_t left = raster_source_left(src);
    if (!encoded && (pad->linebytes == 0 || in->filler_later) && !in->hashing && src->seekable &&
        left >= 0 && uint64_t(left) >= d->image_bytes &&
        raster_source_seek(src, src->pos + d->image_bytes) == 0) {
        in->hashed = src->pos;
        in->filler_unchecked = pad->linebytes != 0;
        d->total_in += d->image_bytes;
        return RASTER_DONE;
    }
    uint8_t* const band =
        encoded && pad->linebytes != 0 ? static_cast<uint8_t*>(std::malloc(BAND_BYTES)) : nullptr;
    if (encoded && pad->linebytes != 0 && !band) {
        src->error = ENOMEM;
        return RASTER_ERR_IMAGE;
    }
    uint8_t* room = band;
    image_watch watch{in, encoded ? nullptr : pad};
    for (;;) {
        // Once the decoder fills with zeros, nothing but zeros follows: they
        // are counted, not written, so a header that claims a huge image
        // with length 0 costs no time.
        if (d->quirks & RASTER_QUIRK_ZERO_FILLED) room = nullptr;
        d->next_out = room;
        d->avail_out = room ? BAND_BYTES : 0;
        const int status = raster_input_decode(src, d, raster_decode_image, watch_seen, &watch);
        if (room) raster_filler_check(pad, room, BAND_BYTES - d->avail_out);
        if (status != RASTER_NEED_OUTPUT) {
            std::free(band);
            return status;
        }
    }
}

// A rasterfile that follows another: through the decoder, counting.
// Returns true when it is whole, header, colormap and image data.
bool read_follower(inspection* in)
{
    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    if (run(in, &d, raster_decode_header) != RASTER_DONE) return false;
    if (d.header.maplength != 0 && run(in, &d, raster_decode_colormap) != RASTER_DONE)
        return false;
    return run(in, &d, raster_decode_image) == RASTER_DONE;
}

bool starts_with_magic(inspection* in)
{
    const uint8_t* bytes = nullptr;
    return raster_source_peek(in->src, 4, &bytes) >= 4 && std::memcmp(bytes, MAGIC_BYTES, 4) == 0;
}

// What follows the image: whole rasterfiles back to back, then any bytes
// that are not one.
void read_after(inspection* in, raster_inspection* r)
{
    raster_source* const src = in->src;
    uint64_t rest_from = src->pos;
    while (starts_with_magic(in)) {
        if (!read_follower(in)) {
            r->trailing_magic = true;
            break;
        }
        ++r->appended;
        rest_from = src->pos;
    }
    drain(in);
    r->trailing_bytes = src->pos - rest_from;
    r->after = r->appended > 0          ? RASTER_AFTER_APPENDED
               : r->trailing_bytes > 0 ? RASTER_AFTER_TRAILING
                                       : RASTER_AFTER_NOTHING;
}

uint32_t quirks_of(const raster_header& h, const raster_decoder& d, const raster_filler& pad)
{
    uint32_t q = d.quirks & (RASTER_QUIRK_LENGTH_LONG | RASTER_QUIRK_RUN_CUT |
                             RASTER_QUIRK_ESCAPE_CUT | RASTER_QUIRK_ZERO_FILLED);
    // Length 0 is one reason for rows of zeros, and says more.
    if (h.type == RASTER_TYPE_BYTE_ENCODED && h.length == 0)
        q = (q & ~RASTER_QUIRK_ZERO_FILLED) | RASTER_QUIRK_LENGTH_ZERO;
    // A reader reads no colormap section of length 0, whatever the map type.
    if (h.maptype == RASTER_MAP_EQUAL_RGB && h.maplength % 3 != 0)
        q |= RASTER_QUIRK_MAP_REMAINDER;
    if (pad.nonzero) q |= RASTER_QUIRK_ROW_PADDING;
    return q;
}

void set_message(raster_inspection* r, const char* format, ...) __attribute__((format(printf, 2, 3)));

void set_message(raster_inspection* r, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(r->message, sizeof r->message, format, args);
    va_end(args);
}

// Whether the first `got` bytes can begin a rasterfile; if not, says what
// the input is in r.
bool looks_like_raster(const uint8_t* bytes, size_t got, raster_inspection* r)
{
    r->verdict = RASTER_VERDICT_NOT_RASTERFILE;
    if (got == 0) {
        set_message(r, "empty file");
    } else if (got >= 4 && std::memcmp(bytes, SWAPPED_MAGIC_BYTES, 4) == 0) {
        set_message(r, "rasterfile with a little-endian header, not supported");
    } else if (std::memcmp(bytes, MAGIC_BYTES, std::min<size_t>(got, 4)) != 0) {
        set_message(r, "not a rasterfile");
    } else if (got < size_t(RASTER_HEADER_BYTES)) {
        set_message(r, "shorter than a rasterfile header (%zu byte%s)", got, got == 1 ? "" : "s");
    } else {
        r->verdict = RASTER_VERDICT_VALID;
        return true;
    }
    return false;
}

// The checks and the image: the verdict, unless reading fails.
void inspect_raster(inspection* in, raster_inspection* r)
{
    raster_source* const src = in->src;
    raster_input image{};
    image.limits = in->limits;
    const int checked = raster_input_check(src, &image, r->message, sizeof r->message);
    r->has_header = true;
    r->header = image.header;
    // Fails only when a read fails or a regular file shrank, which the
    // record then says.
    const bool caught_up = catch_up(in);
    raster_source_forget(src);
    if (!caught_up) return;
    if (checked != 0) {
        r->verdict = RASTER_VERDICT_INVALID;
        return;
    }

    raster_decoder* const d = &image.decoder;
    const raster_header& h = image.header;
    raster_filler pad = raster_filler_of(h, d->linebytes);
    if (read_image(in, d, h, &pad) != RASTER_DONE) {
        r->verdict = RASTER_VERDICT_INVALID;
        raster_input_cut(src, r->message, sizeof r->message);
        return;
    }
    r->quirks = quirks_of(h, *d, pad);
    r->verdict = r->quirks ? RASTER_VERDICT_MENDED : RASTER_VERDICT_VALID;
    r->filler_unchecked = in->filler_unchecked;
    r->pixels = image.pixels;
    r->raster_bytes = d->total_in;
    r->data_bytes = src->pos - image.data_start;
    read_after(in, r);
}

}  // namespace

void raster_inspection_rows_read(raster_inspection* r, const raster_input* image)
{
    if (!r->filler_unchecked) return;
    r->filler_unchecked = false;
    if (!image->filler_nonzero) return;
    r->quirks |= RASTER_QUIRK_ROW_PADDING;
    if (r->verdict == RASTER_VERDICT_VALID) r->verdict = RASTER_VERDICT_MENDED;
}

int raster_inspect(raster_source* src, const raster_inspect_options* options, raster_inspection* r)
{
    *r = raster_inspection{};
    const uint64_t start = src->pos;
    const raster_inspect_options none{};
    if (!options) options = &none;
    inspection in{src, options->seen != nullptr, options->seen, options->user,
                  options->filler_later, false, start, options->limits};

    const uint8_t* bytes = nullptr;
    const size_t got = raster_source_peek(src, RASTER_HEADER_BYTES, &bytes);
    if (src->error == 0 && looks_like_raster(bytes, got, r)) {
        // The header is shown here: raster_input_check's colormap may take
        // it out of a pipe's window.
        if (in.hashing) in.seen(in.user, bytes, RASTER_HEADER_BYTES);
        in.hashed = src->pos + RASTER_HEADER_BYTES;
        inspect_raster(&in, r);
    }
    drain(&in);

    if (src->error != 0) {
        raster_inspection_unreadable(r, src->error);
        return r->verdict;
    }
    if (src->shrank) {
        // What was read no longer describes the input: worth reading again.
        *r = raster_inspection{};
        r->verdict = RASTER_VERDICT_UNREADABLE;
        set_message(r, "the file shrank while it was being read");
        return r->verdict;
    }
    r->size_known = true;
    r->file_bytes = src->pos - start;
    return r->verdict;
}

void raster_inspection_unreadable(raster_inspection* r, int error)
{
    *r = raster_inspection{};
    r->verdict = RASTER_VERDICT_UNREADABLE;
    set_message(r, "%s", std::strerror(error));
}

const char* raster_verdict_name(int verdict)
{
    switch (verdict) {
    case RASTER_VERDICT_VALID: return "valid";
    case RASTER_VERDICT_MENDED: return "mended";
    case RASTER_VERDICT_INVALID: return "invalid";
    case RASTER_VERDICT_NOT_RASTERFILE: return "not-rasterfile";
    default: return "unreadable";
    }
}
