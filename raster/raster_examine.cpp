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
    uint64_t start;   // the source's position of the input's first byte
    // Where each quirk was found (by bit number), once it is.
    bool located[RASTER_QUIRK_COUNT];
    uint64_t quirk_at[RASTER_QUIRK_COUNT];
    int64_t quirk_row[RASTER_QUIRK_COUNT];
};

int bit_number(uint32_t quirk)
{
    int n = 0;
    while (quirk > 1) {
        quirk >>= 1;
        ++n;
    }
    return n;
}

// Notes where a quirk was found, the first time.
void locate(inspection* in, uint32_t quirk, uint64_t offset, int64_t row = -1)
{
    const int n = bit_number(quirk);
    if (in->located[n]) return;
    in->located[n] = true;
    in->quirk_at[n] = offset;
    in->quirk_row[n] = row;
}

// Index of the first filler byte among bytes[0 .. n) that is not zero,
// for a filler standing as `f` before them (raster_filler_check's walk);
// n when there is none.
size_t first_nonzero_filler(raster_filler f, const uint8_t* bytes, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const size_t k = size_t(std::min<uint64_t>(n - i, f.linebytes - f.at));
        const uint64_t end = f.at + k;
        if (end > f.pad_from) {
            uint64_t from = std::max(f.at, f.pad_from);
            size_t j = i + size_t(from - f.at);
            if (from == f.pad_from) {
                if (bytes[j] & f.first_mask) return j;
                ++from;
                ++j;
            }
            for (; from < end; ++from, ++j)
                if (bytes[j] != 0) return j;
        }
        i += k;
        f.at = end == f.linebytes ? 0 : end;
    }
    return n;
}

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
    uint64_t data_start;    // the source's position of the image data
};

void watch_seen(void* context, const uint8_t* bytes, size_t n)
{
    auto* w = static_cast<image_watch*>(context);
    if (w->stored && !w->stored->nonzero) {
        const raster_filler before = *w->stored;
        raster_filler_check(w->stored, bytes, n);
        if (w->stored->nonzero) {
            // The bytes are the source's next ones: the stored row holds the offset.
            inspection* const in = w->in;
            const uint64_t at = in->src->pos + first_nonzero_filler(before, bytes, n);
            locate(in, RASTER_QUIRK_ROW_PADDING, at - in->start,
                   int64_t((at - w->data_start) / before.linebytes));
        }
    }
    hash(w->in, bytes, n);
}

// The encoded item that gives the image byte `out` (counted from the
// image's first), found by decoding again, from the state `before` a call
// was made in, the input that call had (bytes[0 .. got), at source offset
// `at`), with the output stopped just before that byte. Sets *item to the
// item's offset from the input's first byte and *end past it, and returns
// the copies it still owes from that byte on (1 for a literal).
uint64_t encoded_item(const inspection* in, const raster_decoder& before, const uint8_t* bytes,
                      size_t got, uint64_t at, uint64_t out, uint64_t* item, uint64_t* end)
{
    raster_decoder c = before;
    c.next_in = bytes;
    c.avail_in = got;
    c.last_input = false;
    uint8_t scratch[16 << 10];
    while (c.total_out < out) {
        c.next_out = scratch;
        c.avail_out = size_t(std::min<uint64_t>(out - c.total_out, sizeof scratch - 16));
        if (raster_decode_image(&c) != RASTER_NEED_OUTPUT) break;
    }
    const size_t used = size_t(c.next_in - bytes);
    const uint64_t pos = at + used - in->start;
    if (c.run_left > 0) {
        // The run in progress was the last item taken: its three bytes end here.
        *item = pos - 3;
        *end = pos;
        return c.run_left;
    }
    // The next item begins with the escape bytes held, if any, then the input.
    const uint32_t held = c.held_bytes;
    auto byte = [&](uint32_t k) -> int {
        if (k < held) return c.held[k];
        const size_t i = used + (k - held);
        return i < got ? bytes[i] : -1;
    };
    *item = pos - held;
    if (byte(0) != RASTER_ESCAPE) {
        *end = *item + 1;
        return 1;
    }
    const int count = byte(1);
    if (count == 0) {
        *end = *item + 2;
        return 1;
    }
    *end = *item + 3;
    return count < 0 ? 2 : uint64_t(count) + 1;
}

// Where the encoded data, over in the call made from `before`, stopped:
// decoded again with one byte more to come, the item an escape was cut in
// is held, and the output is where the zeros begin.
void locate_data_end(inspection* in, const raster_decoder& before, const raster_decoder& after,
                     const uint8_t* bytes, size_t got, uint64_t at)
{
    raster_decoder c = before;
    c.next_out = nullptr;
    c.avail_out = 0;
    c.next_in = bytes;
    c.avail_in = size_t(std::min<uint64_t>(got, before.section_left));
    c.last_input = false;
    c.section_left += 1;
    (void)raster_decode_image(&c);
    const uint64_t data_end = at + (c.next_in - bytes) - in->start;
    if (after.quirks & RASTER_QUIRK_ESCAPE_CUT) locate(in, RASTER_QUIRK_ESCAPE_CUT, data_end - c.held_bytes);
    locate(in, RASTER_QUIRK_ZERO_FILLED, data_end,
           c.linebytes ? int64_t(c.total_out / c.linebytes) : -1);
}

// Byte-encoded image data through the decoder, a piece at a time, as
// raster_input_decode feeds it, with the band's rows looked at as they
// come when it is given, and the quirks the decoder meets located.
int read_encoded(inspection* in, raster_decoder* d, uint8_t* band, raster_filler* pad)
{
    raster_source* const src = in->src;
    for (;;) {
        // Once the decoder fills with zeros, nothing but zeros follows: they
        // are counted, not written, so a header that claims a huge image
        // with length 0 costs no time.
        if (!band || (d->quirks & RASTER_QUIRK_ZERO_FILLED)) {
            band = nullptr;
            d->next_out = nullptr;
            d->avail_out = 0;
        } else if (d->avail_out == 0) {
            d->next_out = band;
            d->avail_out = BAND_BYTES;
        }
        const size_t want = size_t(std::clamp<uint64_t>(d->want_in, 1, PIECE));
        const uint8_t* bytes = nullptr;
        const size_t got = raster_source_peek(src, want, &bytes);
        const uint64_t at = src->pos;
        d->next_in = bytes;
        d->avail_in = got;
        d->last_input = got < want;
        const raster_decoder before = *d;
        const int status = raster_decode_image(d);
        if (band && !pad->nonzero) {
            const size_t made = before.avail_out - d->avail_out;
            const raster_filler was = *pad;
            raster_filler_check(pad, before.next_out, made);
            if (pad->nonzero) {
                const uint64_t out =
                    before.total_out + first_nonzero_filler(was, before.next_out, made);
                uint64_t item = 0, end = 0;
                (void)encoded_item(in, before, bytes, got, at, out, &item, &end);
                locate(in, RASTER_QUIRK_ROW_PADDING, item, int64_t(out / d->linebytes));
            }
        }
        if ((d->quirks & ~before.quirks) & RASTER_QUIRK_RUN_CUT) {
            // The item that gives the image's last byte: a run that owes
            // more is cut there; otherwise what follows it is dropped.
            uint64_t item = at - in->start, end = item;
            if (before.total_out < d->image_bytes &&
                encoded_item(in, before, bytes, got, at, d->image_bytes - 1, &item, &end) <= 1)
                item = end;
            locate(in, RASTER_QUIRK_RUN_CUT, item);
        }
        if (d->data_ended && !before.data_ended) locate_data_end(in, before, *d, bytes, got, at);
        const size_t used = got - d->avail_in;
        hash(in, bytes, used);
        raster_source_consume(src, used);
        if (status != RASTER_NEED_INPUT && status != RASTER_NEED_OUTPUT) return status;
    }
}

// The image data of a checked image, decoded as far as it reaches: counted
// when the rows have no filler to look at, else written into a band whose
// rows are looked at. Returns the decoder's last status.
int read_image(inspection* in, raster_decoder* d, const raster_header& h, raster_filler* pad,
               uint64_t data_start)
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
    if (!encoded) {
        d->next_out = nullptr;  // counted: the rows are looked at as they pass
        d->avail_out = 0;
        image_watch watch{in, pad, data_start};
        return raster_input_decode(src, d, raster_decode_image, watch_seen, &watch);
    }
    uint8_t* const band = pad->linebytes != 0 ? static_cast<uint8_t*>(std::malloc(BAND_BYTES)) : nullptr;
    if (pad->linebytes != 0 && !band) {
        src->error = ENOMEM;
        return RASTER_ERR_IMAGE;
    }
    const int status = read_encoded(in, d, band, pad);
    std::free(band);
    return status;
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

void add_finding(raster_inspection* r, int code, bool has_offset, uint64_t offset, int64_t row = -1)
{
    if (r->finding_count < RASTER_MAX_FINDINGS)
        r->findings[r->finding_count++] = raster_finding{code, has_offset, offset, row};
}

// The offsets of the header's words.
constexpr uint64_t WIDTH_WORD = 4, DEPTH_WORD = 12, LENGTH_WORD = 16, TYPE_WORD = 20,
                   MAPTYPE_WORD = 24, MAPLENGTH_WORD = 28;

bool starts(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The finding of a refusal by the reader's checks, from its message (each
// check has its own) and the header: the code, and the offset of the
// header word at fault, or -1 for the end of the input (a section cut short).
int64_t refusal_of(const raster_header& h, const char* message, int* code)
{
    struct known {
        const char* prefix;
        int code;
        int64_t offset;
    };
    static constexpr known KNOWN[] = {
        {"unable to read in rasterfile header", RASTER_FINDING_HEADER, 0},
        {"invalid cols", RASTER_FINDING_COLS, WIDTH_WORD},
        {"invalid rows", RASTER_FINDING_ROWS, WIDTH_WORD + 4},
        {"the image describes", RASTER_FINDING_PIXEL_LIMIT, WIDTH_WORD},
        {"unknown colormap type", RASTER_FINDING_MAPTYPE, MAPTYPE_WORD},
        {"unable to skip colormap data", RASTER_FINDING_COLORMAP_CUT, -1},
        {"invalid depth", RASTER_FINDING_DEPTH, DEPTH_WORD},
        {"old rasterfile type", RASTER_FINDING_TYPE_OLD, TYPE_WORD},
        {"tiff rasterfile type", RASTER_FINDING_TYPE_TIFF, TYPE_WORD},
        {"iff rasterfile type", RASTER_FINDING_TYPE_IFF, TYPE_WORD},
        {"experimental rasterfile type", RASTER_FINDING_TYPE_EXPERIMENTAL, TYPE_WORD},
        {"unknown rasterfile type", RASTER_FINDING_TYPE_UNKNOWN, TYPE_WORD},
    };
    for (const known& k : KNOWN) {
        if (!starts(message, k.prefix)) continue;
        *code = k.code;
        // A colormap section of a negative size is the length word's fault.
        if (k.code == RASTER_FINDING_COLORMAP_CUT && h.maplength < 0) return MAPLENGTH_WORD;
        return k.offset;
    }
    if (std::strstr(message, "is too large")) {
        *code = RASTER_FINDING_TOO_LARGE;
        return WIDTH_WORD;
    }
    if (std::strstr(message, "colormap")) {  // "this depth-N rasterfile has a non-standard colormap"
        *code = RASTER_FINDING_COLORMAP_SHAPE;
        return MAPTYPE_WORD;
    }
    // The checks refuse only a negative length with the image's message.
    *code = RASTER_FINDING_LENGTH_NEGATIVE;
    return LENGTH_WORD;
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
        add_finding(r, RASTER_FINDING_EMPTY, true, 0);
    } else if (got >= 4 && std::memcmp(bytes, SWAPPED_MAGIC_BYTES, 4) == 0) {
        set_message(r, "rasterfile with a little-endian header, not supported");
        add_finding(r, RASTER_FINDING_LITTLE_ENDIAN, true, 0);
    } else if (std::memcmp(bytes, MAGIC_BYTES, std::min<size_t>(got, 4)) != 0) {
        set_message(r, "not a rasterfile");
        add_finding(r, RASTER_FINDING_NOT_RASTER, true, 0);
    } else if (got < size_t(RASTER_HEADER_BYTES)) {
        set_message(r, "shorter than a rasterfile header (%zu byte%s)", got, got == 1 ? "" : "s");
        add_finding(r, RASTER_FINDING_SHORT, true, got);  // where it ends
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
        int code = 0;
        const int64_t offset = refusal_of(image.header, r->message, &code);
        // A section cut short is found where the input ends, known once it is drained.
        add_finding(r, code, true, offset < 0 ? UINT64_MAX : uint64_t(offset));
        return;
    }

    raster_decoder* const d = &image.decoder;
    const raster_header& h = image.header;
    raster_filler pad = raster_filler_of(h, d->linebytes);
    if (read_image(in, d, h, &pad, image.data_start) != RASTER_DONE) {
        r->verdict = RASTER_VERDICT_INVALID;
        raster_input_cut(src, r->message, sizeof r->message);
        add_finding(r, RASTER_FINDING_DATA_CUT, true, UINT64_MAX);
        return;
    }
    r->quirks = quirks_of(h, *d, pad);
    // Where each quirk was found: the header's and the colormap's are
    // where their words are; the image data's were located as it was read.
    const uint64_t map_end = RASTER_HEADER_BYTES + uint64_t(h.maplength) - uint64_t(h.maplength % 3);
    locate(in, RASTER_QUIRK_LENGTH_LONG, LENGTH_WORD);
    locate(in, RASTER_QUIRK_LENGTH_ZERO, LENGTH_WORD);
    if (h.maptype == RASTER_MAP_EQUAL_RGB) locate(in, RASTER_QUIRK_MAP_REMAINDER, map_end);
    for (int i = 0; i < RASTER_QUIRK_COUNT; ++i)
        if (r->quirks & (1u << i))
            add_finding(r, RASTER_FINDING_LENGTH_LONG + i, in->located[i], in->quirk_at[i],
                        in->located[i] ? in->quirk_row[i] : -1);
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
    // Where the filler was found the caller's rows do not say: the record
    // is whole once the input is inspected again with its rows looked at.
    r->filler_unchecked = true;
}

int raster_inspect(raster_source* src, const raster_inspect_options* options, raster_inspection* r)
{
    *r = raster_inspection{};
    const uint64_t start = src->pos;
    const raster_inspect_options none{};
    if (!options) options = &none;
    inspection in{src, options->seen != nullptr, options->seen, options->user,
                  options->filler_later, false, start, options->limits, start, {}, {}, {}};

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
        add_finding(r, RASTER_FINDING_SHRANK, false, 0);
        return r->verdict;
    }
    r->size_known = true;
    r->file_bytes = src->pos - start;
    // A section cut short was found where the input ends.
    for (int i = 0; i < r->finding_count; ++i)
        if (r->findings[i].offset == UINT64_MAX) r->findings[i].offset = r->file_bytes;
    return r->verdict;
}

void raster_inspection_unreadable(raster_inspection* r, int error)
{
    *r = raster_inspection{};
    r->verdict = RASTER_VERDICT_UNREADABLE;
    set_message(r, "%s", std::strerror(error));
    add_finding(r, RASTER_FINDING_READ_FAILED, false, 0);
}

void raster_finding_id(int code, char (&id)[8])
{
    std::snprintf(id, sizeof id, "RAS-%03d", code >= 0 && code <= 999 ? code : 0);
}

const char* raster_finding_name(int code)
{
    if (code >= RASTER_FINDING_LENGTH_LONG && code < RASTER_FINDING_LENGTH_LONG + RASTER_QUIRK_COUNT)
        return raster_quirk_name(1u << (code - RASTER_FINDING_LENGTH_LONG));
    switch (code) {
    case RASTER_FINDING_HEADER: return "header-cut";
    case RASTER_FINDING_COLS: return "invalid-width";
    case RASTER_FINDING_ROWS: return "invalid-height";
    case RASTER_FINDING_PIXEL_LIMIT: return "pixel-limit";
    case RASTER_FINDING_MAPTYPE: return "unknown-maptype";
    case RASTER_FINDING_COLORMAP_CUT: return "colormap-cut";
    case RASTER_FINDING_COLORMAP_SHAPE: return "colormap-unusable";
    case RASTER_FINDING_DEPTH: return "invalid-depth";
    case RASTER_FINDING_TOO_LARGE: return "too-large";
    case RASTER_FINDING_TYPE_OLD: return "type-old";
    case RASTER_FINDING_TYPE_TIFF: return "type-tiff";
    case RASTER_FINDING_TYPE_IFF: return "type-iff";
    case RASTER_FINDING_TYPE_EXPERIMENTAL: return "type-experimental";
    case RASTER_FINDING_TYPE_UNKNOWN: return "type-unknown";
    case RASTER_FINDING_LENGTH_NEGATIVE: return "length-negative";
    case RASTER_FINDING_DATA_CUT: return "data-cut";
    case RASTER_FINDING_EMPTY: return "empty";
    case RASTER_FINDING_NOT_RASTER: return "not-rasterfile";
    case RASTER_FINDING_LITTLE_ENDIAN: return "little-endian";
    case RASTER_FINDING_SHORT: return "header-short";
    case RASTER_FINDING_READ_FAILED: return "read-failed";
    case RASTER_FINDING_SHRANK: return "shrank";
    default: return "";
    }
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
