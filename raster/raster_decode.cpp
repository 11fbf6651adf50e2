// SPDX-License-Identifier: MIT
// The decoder: a rasterfile's header, colormap section and image data from
// bytes the caller holds. Every reader of the format goes through here.

#include <algorithm>
#include <bit>
#include <cstring>

#include "raster.h"
#include "raster_private.h"

namespace {

enum phase : int {
    HEADER = 0,       // gathering the header
    AFTER_HEADER,     // the colormap section is next
    COLORMAP,         // inside the colormap section
    AFTER_COLORMAP,   // the image data is next
    IMAGE,            // inside the image data
    FINISHED,         // the image data is complete
};

int32_t word_at(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

int fail(raster_decoder* d, int status)
{
    d->phase = status;  // refusals are negative and sticky
    return status;
}

void use_input(raster_decoder* d, size_t bytes)
{
    d->next_in += bytes;
    d->avail_in -= bytes;
    d->total_in += bytes;
}

constexpr uint64_t EVERY_BYTE = UINT64_C(0x0101010101010101);

// Writes n copies of c. Eight bytes a store, not memset: GCC turns a memset
// of at most 256 bytes into rep stosb, whose start-up costs more than most
// runs.
inline void fill_run(uint8_t* out, uint8_t c, size_t n)
{
    const uint64_t eight = c * EVERY_BYTE;
    size_t k = 0;
    for (; n - k >= 8; k += 8) std::memcpy(out + k, &eight, 8);
    for (; k < n; ++k) out[k] = c;
}

// Marks, in eight bytes loaded from memory, each byte that is the escape:
// its top bit is set in the result, every other bit is clear. Exact (no
// borrow between bytes), so it serves either byte order.
inline uint64_t escapes_in(uint64_t word)
{
    const uint64_t x = word ^ (RASTER_ESCAPE * EVERY_BYTE);  // escapes become 0
    const uint64_t low7 = 0x7f * EVERY_BYTE;
    return ~(((x & low7) + low7) | x | low7);
}

// Bytes in memory order before the first marked byte of a non-zero mask.
inline size_t first_marked(uint64_t marks)
{
    if constexpr (std::endian::native == std::endian::little)
        return size_t(std::countr_zero(marks)) / 8;
    else
        return size_t(std::countl_zero(marks)) / 8;
}

// Decodes the whole items of in[0 .. n) into out[0 .. room), or, counting,
// only measures them. Stops when room is reached (a run cut there leaves
// its rest in d->run_left) or when in holds no whole item any more (at
// most an escape's first two bytes are left). Sets *used to the input
// bytes taken and returns the bytes produced. Writing, whole-word stores
// may change up to 15 bytes of out past those produced, never past room.
template <bool COUNTING>
size_t decode_items(raster_decoder* d, const uint8_t* in, size_t n, uint8_t* out, size_t room,
                    size_t* used)
{
    size_t pos = 0;
    size_t i = 0;
    while (pos < room && i < n) {
        if (in[i] != RASTER_ESCAPE) {
            if (!COUNTING && n - i >= 16 && room - pos >= 16) {
                // Most literal stretches are short: copy sixteen bytes
                // whole, then step only past those before the first escape
                // (the bytes copied beyond it lie inside `out` and are
                // overwritten next). A longer stretch goes on below.
                uint64_t a, b;
                std::memcpy(&a, in + i, 8);
                std::memcpy(&b, in + i + 8, 8);
                std::memcpy(out + pos, &a, 8);
                std::memcpy(out + pos + 8, &b, 8);
                const uint64_t marks_a = escapes_in(a);
                const uint64_t marks_b = escapes_in(b);
                if ((marks_a | marks_b) != 0) {
                    const size_t k = marks_a ? first_marked(marks_a) : 8 + first_marked(marks_b);
                    i += k;
                    pos += k;
                    continue;
                }
                i += 16;
                pos += 16;
            }
            // The span up to the next escape, in one move.
            const size_t span = std::min(n - i, room - pos);
            const void* esc = std::memchr(in + i, RASTER_ESCAPE, span);
            const size_t k = esc ? size_t(static_cast<const uint8_t*>(esc) - (in + i)) : span;
            if (!COUNTING) std::memcpy(out + pos, in + i, k);
            pos += k;
            i += k;
            continue;
        }
        if (n - i < 2) break;
        const uint8_t count = in[i + 1];
        if (count == 0) {
            if (!COUNTING) out[pos] = RASTER_ESCAPE;
            ++pos;
            i += 2;
            continue;
        }
        if (n - i < 3) break;
        const size_t copies = size_t(count) + 1;
        const uint8_t c = in[i + 2];
        i += 3;
        if (!COUNTING && room - pos >= copies + 15) {
            // Whole sixteen-byte stores (one vector store each where the
            // CPU has them), the last reaching at most fifteen bytes past
            // the run, inside `out`.
            const uint64_t eight = c * EVERY_BYTE;
            const uint64_t sixteen[2] = {eight, eight};
            for (size_t k = 0; k < copies; k += 16) std::memcpy(out + pos + k, sixteen, 16);
            pos += copies;
            continue;
        }
        const size_t k = std::min(copies, room - pos);
        if (!COUNTING) fill_run(out + pos, c, k);
        pos += k;
        if (k < copies) {
            d->run_left = uint32_t(copies - k);
            d->run_byte = c;
        }
    }
    *used = i;
    return pos;
}

// Output room for the next piece of the image: what the caller gave, or
// everything left when counting.
size_t room_for(const raster_decoder* d)
{
    const uint64_t left = d->image_bytes - d->total_out;
    if (!d->next_out) return size_t(std::min<uint64_t>(left, SIZE_MAX));
    return size_t(std::min<uint64_t>(left, d->avail_out));
}

void produced(raster_decoder* d, size_t bytes)
{
    d->total_out += bytes;
    if (d->next_out) {
        d->next_out += bytes;
        d->avail_out -= bytes;
    }
}

// Pays what is owed to the output: the rest of a run cut by the end of
// the room, or zeros once the data is over.
void pay_owed(raster_decoder* d)
{
    if (d->run_left > 0) {
        const size_t k = std::min<size_t>(d->run_left, room_for(d));
        if (d->next_out) fill_run(d->next_out, d->run_byte, k);
        d->run_left -= uint32_t(k);
        produced(d, k);
    }
    if (d->data_ended && d->run_left == 0 && d->total_out < d->image_bytes) {
        d->quirks |= RASTER_QUIRK_ZERO_FILLED;
        const size_t k = room_for(d);
        if (d->next_out) std::memset(d->next_out, 0, k);
        produced(d, k);
    }
}

// Completes the escape item whose first bytes the previous call kept in
// d->held, from the next input bytes. Returns false when the input runs
// out first (the bytes taken are kept).
bool complete_held_item(raster_decoder* d)
{
    while (d->avail_in > 0 && d->section_left > 0) {
        d->held[d->held_bytes++] = *d->next_in;
        use_input(d, 1);
        --d->section_left;
        if (d->held_bytes == 2 && d->held[1] == 0) break;
        if (d->held_bytes == 3) break;
    }
    const bool whole = (d->held_bytes == 2 && d->held[1] == 0) || d->held_bytes == 3;
    if (!whole) return false;
    if (d->held_bytes == 2) {
        d->run_left = 1;
        d->run_byte = RASTER_ESCAPE;
    } else {
        d->run_left = uint32_t(d->held[1]) + 1;
        d->run_byte = d->held[2];
    }
    d->held_bytes = 0;
    return true;
}

// The input in hand is used up, save at most an escape's first bytes kept
// in d->held. At the end of the `length` bytes the data is over (an escape
// cut there ends it) and 0 is returned to go on; otherwise more input is
// needed, or, when there is none, the data ends before the image.
int input_spent(raster_decoder* d)
{
    if (d->section_left == 0) {
        if (d->held_bytes > 0) d->quirks |= RASTER_QUIRK_ESCAPE_CUT;
        d->held_bytes = 0;
        d->data_ended = true;
        return 0;
    }
    d->want_in = d->section_left;
    if (!d->last_input) return RASTER_NEED_INPUT;
    return fail(d, RASTER_ERR_IMAGE);
}

int decode_encoded(raster_decoder* d)
{
    for (;;) {
        pay_owed(d);
        if (d->total_out == d->image_bytes) {
            // Every row is out: what is left of the `length` bytes is used
            // and dropped, as far as the input goes.
            const size_t k = size_t(std::min<uint64_t>(d->avail_in, d->section_left));
            if (d->run_left > 0 || k > 0) d->quirks |= RASTER_QUIRK_RUN_CUT;
            d->run_left = 0;
            use_input(d, k);
            d->section_left -= k;
            d->want_in = d->section_left;
            if (d->section_left == 0) break;
            if (!d->last_input) return RASTER_NEED_INPUT;
            d->quirks |= RASTER_QUIRK_LENGTH_LONG;
            break;
        }
        // Otherwise pay_owed stopped at the end of the room: nothing more
        // is owed, or the room is full.
        if (d->next_out && d->avail_out == 0) return RASTER_NEED_OUTPUT;

        if (d->held_bytes > 0 && !complete_held_item(d)) {
            if (const int status = input_spent(d); status != 0) return status;
            continue;
        }
        if (d->run_left > 0) continue;

        const size_t n = size_t(std::min<uint64_t>(d->avail_in, d->section_left));
        const size_t room = room_for(d);
        size_t used = 0;
        const size_t k = d->next_out ? decode_items<false>(d, d->next_in, n, d->next_out, room, &used)
                                     : decode_items<true>(d, d->next_in, n, nullptr, room, &used);
        use_input(d, used);
        d->section_left -= used;
        produced(d, k);
        if (k == room && room > 0) continue;  // the room is full, or the image
        // The input in hand holds no whole item any more: keep the first
        // bytes of an escape it ends with.
        const size_t rest = n - used;
        if (rest > 0) std::memcpy(d->held, d->next_in, rest);
        d->held_bytes = uint32_t(rest);
        use_input(d, rest);
        d->section_left -= rest;
        if (const int status = input_spent(d); status != 0) return status;
    }
    d->phase = FINISHED;
    d->want_in = 0;
    return RASTER_DONE;
}

// Passes on the next bytes of a section that is stored as it stands (the
// colormap, standard and RGB rows): copied to the output when `copy` and
// there is room, otherwise only used. Image bytes are counted in total_out.
int pass_section(raster_decoder* d, bool copy, bool image, int finished, int cut_short)
{
    size_t k = size_t(std::min<uint64_t>(d->avail_in, d->section_left));
    if (copy && d->next_out) {
        k = std::min(k, d->avail_out);
        if (k > 0) std::memcpy(d->next_out, d->next_in, k);
        d->next_out += k;
        d->avail_out -= k;
    }
    use_input(d, k);
    if (image) d->total_out += k;
    d->section_left -= k;
    d->want_in = d->section_left;
    if (d->section_left == 0) {
        d->phase = finished;
        return RASTER_DONE;
    }
    if (d->avail_in > 0) return RASTER_NEED_OUTPUT;
    return d->last_input ? fail(d, cut_short) : RASTER_NEED_INPUT;
}

}  // namespace

int raster_type_status(int32_t type)
{
    switch (type) {
    case RASTER_TYPE_STANDARD:
    case RASTER_TYPE_BYTE_ENCODED:
    case RASTER_TYPE_RGB:
        return 0;
    case RASTER_TYPE_OLD:
        return RASTER_ERR_TYPE_OLD;
    case RASTER_TYPE_TIFF:
        return RASTER_ERR_TYPE_TIFF;
    case RASTER_TYPE_IFF:
        return RASTER_ERR_TYPE_IFF;
    case RASTER_TYPE_EXPERIMENTAL:
        return RASTER_ERR_TYPE_EXPERIMENTAL;
    default:
        return RASTER_ERR_TYPE_UNKNOWN;
    }
}

const char* raster_strerror(int status)
{
    switch (status) {
    case RASTER_ERR_HEADER:
        return "unable to read in rasterfile header";
    case RASTER_ERR_COLORMAP:
        return "unable to skip colormap data";
    case RASTER_ERR_IMAGE:
        return "unable to read in the image from the rasterfile";
    case RASTER_ERR_TOO_LARGE:
        return "unable to read in the image from the rasterfile: the image is too large";
    case RASTER_ERR_TYPE_OLD:
        return "old rasterfile type is not supported";
    case RASTER_ERR_TYPE_TIFF:
        return "tiff rasterfile type is not supported";
    case RASTER_ERR_TYPE_IFF:
        return "iff rasterfile type is not supported";
    case RASTER_ERR_TYPE_EXPERIMENTAL:
        return "experimental rasterfile type is not supported";
    case RASTER_ERR_TYPE_UNKNOWN:
        return "unknown rasterfile type";
    case RASTER_ERR_MAPTYPE_UNKNOWN:
        return "unknown colormap type";
    case RASTER_ERR_ORDER:
        return "the rasterfile decoder was called out of order";
    default:
        return "";
    }
}

void raster_decoder_init(raster_decoder* d, const raster_header* header)
{
    *d = raster_decoder{};
    d->phase = HEADER;
    d->want_in = 4;  // the magic number, which decides whether to read on
    d->max_image_bytes = RASTER_DEFAULT_MAX_IMAGE_BYTES;
    if (header) {
        d->header = *header;
        d->phase = AFTER_HEADER;
        d->want_in = 0;
    }
}

int raster_decode_header(raster_decoder* d)
{
    if (d->phase < 0) return d->phase;
    if (d->phase != HEADER) return d->phase == AFTER_HEADER ? RASTER_DONE : RASTER_ERR_ORDER;
    while (d->held_bytes < RASTER_HEADER_BYTES) {
        // The magic number first, alone: a file that is not a rasterfile
        // is refused without reading past it.
        const uint32_t upto = d->held_bytes < 4 ? 4 : RASTER_HEADER_BYTES;
        const size_t k = std::min<size_t>(d->avail_in, upto - d->held_bytes);
        if (k > 0) std::memcpy(d->held + d->held_bytes, d->next_in, k);
        use_input(d, k);
        d->held_bytes += uint32_t(k);
        d->want_in = upto - d->held_bytes;
        if (d->held_bytes == 4 && word_at(d->held) != RASTER_MAGIC)
            return fail(d, RASTER_ERR_HEADER);
        if (d->held_bytes < upto) return d->last_input ? fail(d, RASTER_ERR_HEADER) : RASTER_NEED_INPUT;
    }
    int32_t* const fields[] = {&d->header.magic,  &d->header.width, &d->header.height,
                               &d->header.depth,  &d->header.length, &d->header.type,
                               &d->header.maptype, &d->header.maplength};
    for (int i = 0; i < 8; ++i) *fields[i] = word_at(d->held + 4 * i);
    d->held_bytes = 0;
    d->phase = AFTER_HEADER;
    d->want_in = 0;
    return RASTER_DONE;
}

int raster_decode_colormap(raster_decoder* d)
{
    if (d->phase < 0) return d->phase;
    if (d->phase == AFTER_COLORMAP) return RASTER_DONE;
    if (d->phase == AFTER_HEADER) {
        const int32_t maplength = d->header.maplength;
        switch (d->header.maptype) {
        case RASTER_MAP_NONE:
            d->section_left = maplength > 0 ? uint64_t(maplength) : 0;
            break;
        case RASTER_MAP_EQUAL_RGB:
            // Three tables of maplength / 3 entries; the one or two bytes
            // beyond them are not the colormap's.
            if (maplength / 3 < 0) return fail(d, RASTER_ERR_COLORMAP);
            d->section_left = 3 * uint64_t(maplength / 3);
            break;
        case RASTER_MAP_RAW:
            if (maplength < 0) return fail(d, RASTER_ERR_COLORMAP);
            d->section_left = uint64_t(maplength);
            break;
        default:
            return fail(d, RASTER_ERR_MAPTYPE_UNKNOWN);
        }
        d->phase = COLORMAP;
    }
    if (d->phase != COLORMAP) return RASTER_ERR_ORDER;

    // A map of type 0 is no colormap: its bytes are passed over.
    return pass_section(d, d->header.maptype != RASTER_MAP_NONE, false, AFTER_COLORMAP,
                        RASTER_ERR_COLORMAP);
}

int raster_decode_image(raster_decoder* d)
{
    if (d->phase < 0) return d->phase;
    if (d->phase == FINISHED) return RASTER_DONE;
    if (d->phase == AFTER_HEADER || d->phase == AFTER_COLORMAP) {
        const raster_header& h = d->header;
        const int64_t image_bytes = raster_stored_bytes(h.width, h.height, h.depth);
        if (image_bytes < 0 || uint64_t(image_bytes) > d->max_image_bytes)
            return fail(d, RASTER_ERR_TOO_LARGE);
        if (const int status = raster_type_status(h.type); status != 0) return fail(d, status);
        const bool encoded = h.type == RASTER_TYPE_BYTE_ENCODED;
        if (encoded && h.length < 0) return fail(d, RASTER_ERR_IMAGE);
        d->linebytes = uint64_t(raster_linebytes(h.width, h.depth));
        d->image_bytes = uint64_t(image_bytes);
        d->section_left = encoded ? uint64_t(h.length) : d->image_bytes;
        d->want_in = d->section_left;
        d->total_out = 0;
        d->held_bytes = 0;
        d->phase = IMAGE;
    }
    if (d->phase != IMAGE) return RASTER_ERR_ORDER;
    if (d->header.type == RASTER_TYPE_BYTE_ENCODED) return decode_encoded(d);
    return pass_section(d, true, true, FINISHED, RASTER_ERR_IMAGE);
}
