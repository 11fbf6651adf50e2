// SPDX-License-Identifier: MIT
// Writing rasterfiles: header, colormap section, image data, the last
// either as stored or byte-encoded, from one image or a band at a time.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__) && !defined(RASTCONV_PORTABLE)
#include <emmintrin.h>
#endif

#include "raster.h"

namespace {

// The byte-encoder looks at 64 bytes at a time for the places where an
// escape item starts: a 0x80, or a run of three or more equal bytes. Every
// byte between such places stands for itself and is copied in bulk; only
// the item at each place is worked out. Most bytes of a photograph never
// leave the bulk copy.
constexpr size_t SPAN_BYTES = 64;
// A run of three at the span's last byte looks 2 bytes past it, and the
// bulk copy of a stretch starting inside the span reads 64 bytes.
constexpr size_t SPAN_READ_BYTES = 2 * SPAN_BYTES;

// A run still open at the end of one piece is emitted in the next call:
// at most three bytes beyond what the piece itself can cost.
constexpr size_t CARRY_BYTES = 3;

// What a span holds, one bit per byte: where escape items may start, and
// which bytes equal the byte after them.
struct span_marks {
    uint64_t places;  // p[i] is 0x80, or p[i] == p[i + 1] == p[i + 2]
    uint64_t same;    // p[i] == p[i + 1]
};

#if defined(__SSE2__) && !defined(RASTCONV_PORTABLE)
uint64_t movemask(__m128i v) { return uint64_t(uint32_t(_mm_movemask_epi8(v))); }

// The marks of the 64 bytes at p (p[0..66) readable). Only neighbours are
// compared in vectors: a byte starts three equal ones when it equals the
// next byte and so does that next byte, which is one shift of the same bits.
inline __attribute__((always_inline)) span_marks span_marks_at(const uint8_t* p)
{
    const __m128i escape = _mm_set1_epi8(char(RASTER_ESCAPE));
    uint64_t same = 0;
    uint64_t escapes = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
        same |= movemask(_mm_cmpeq_epi8(x, y)) << (16 * k);
        escapes |= movemask(_mm_cmpeq_epi8(x, escape)) << (16 * k);
    }
    const uint64_t next_same = same >> 1 | uint64_t(p[64] == p[65]) << 63;
    return {escapes | (same & next_same), same};
}
// The first byte in [p, limit) other than b, or limit.
const uint8_t* run_end(const uint8_t* p, const uint8_t* limit, uint8_t b)
{
    const __m128i pattern = _mm_set1_epi8(char(b));
    while (limit - p >= 16) {
        const uint64_t same =
            movemask(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), pattern));
        if (same != 0xffff) return p + std::countr_zero(~same);
        p += 16;
    }
    while (p < limit && *p == b) ++p;
    return p;
}
#else
inline __attribute__((always_inline)) span_marks span_marks_at(const uint8_t* p)
{
    span_marks m = {};
    for (size_t i = 0; i < SPAN_BYTES; ++i) {
        const bool same = p[i] == p[i + 1];
        if (same) m.same |= uint64_t(1) << i;
        if (p[i] == RASTER_ESCAPE || (same && p[i] == p[i + 2])) m.places |= uint64_t(1) << i;
    }
    return m;
}

const uint8_t* run_end(const uint8_t* p, const uint8_t* limit, uint8_t b)
{
    while (p < limit && *p == b) ++p;
    return p;
}
#endif

// The item for a run of count copies of b, 1 to 256, at out + bytes, or
// only counted when not Emit; returns bytes past the item. Runs of one or two bytes other than
// 0x80 cost no more as themselves than as an escape item.
template <bool Emit>
[[nodiscard]] uint64_t put_run(uint8_t* out, uint64_t bytes, uint8_t b, size_t count)
{
    if (b != RASTER_ESCAPE && count <= 2) {
        if constexpr (Emit) {
            out[bytes] = b;
            if (count == 2) out[bytes + 1] = b;
        }
        return bytes + count;
    }
    if (count == 1) {
        if constexpr (Emit) {
            out[bytes] = RASTER_ESCAPE;  // a lone 0x80 is 80 00
            out[bytes + 1] = 0;
        }
        return bytes + 2;
    }
    if constexpr (Emit) {
        out[bytes] = RASTER_ESCAPE;
        out[bytes + 1] = uint8_t(count - 1);
        out[bytes + 2] = b;
    }
    return bytes + 3;
}

// The escape item for a run that is a 0x80 or at least three long, without
// a branch on which: a lone 0x80 is 80 00. The item is stored as four
// bytes, whose last one or two the next item overwrites (out has room).
template <bool Emit>
[[nodiscard]] uint64_t put_escape(uint8_t* out, uint64_t bytes, uint8_t b, size_t count)
{
    if constexpr (Emit) {
        const uint32_t item =
            std::endian::native == std::endian::little
                ? uint32_t(RASTER_ESCAPE) | uint32_t(count - 1) << 8 | uint32_t(b) << 16
                : uint32_t(RASTER_ESCAPE) << 24 | uint32_t(count - 1) << 16 | uint32_t(b) << 8;
        std::memcpy(out + bytes, &item, sizeof item);
    }
    return bytes + 2 + (count > 1);
}

// Encodes one piece of the sequence, its items going to out + bytes, and
// returns bytes advanced past them. The whole input is one sequence: a run
// open at the end of the piece stays in the state, and one item never
// covers more than 256 copies (a longer run goes on as a new run).
//
// Emitting, out must hold raster_encoded_bound(n) + CARRY_BYTES bytes. The
// bulk copy stores 64 bytes however few of them are items, but only while
// 65 input bytes remain: the bound keeps at least 97 bytes free for them.
template <bool Emit>
uint64_t encode_piece(raster_encode_state* state, const uint8_t* in, size_t n, uint8_t* out,
                      uint64_t bytes)
{
    const uint8_t* p = in;
    const uint8_t* const end = in + n;
    if (state->run_count > 0) {
        const uint8_t b = state->run_byte;
        const size_t room = 256 - state->run_count;
        const uint8_t* const q = run_end(p, n > room ? p + room : end, b);
        const size_t count = state->run_count + size_t(q - p);
        p = q;
        if (p == end && count < 256) {
            state->run_count = uint32_t(count);
            return bytes;
        }
        bytes = put_run<Emit>(out, bytes, b, count);
        state->run_count = 0;
    }
    // Here p starts a run. The lowest escape place at or after the start of
    // a run starts a run itself: a longer run or a 0x80 before it would be
    // a lower place. So the stretch up to it is runs of one or two bytes
    // other than 0x80. A span may end inside a run of two; the byte after
    // it then stands for itself all the same.
    while (size_t(end - p) >= SPAN_READ_BYTES) {
        const uint8_t* const span = p;
        const span_marks marks = span_marks_at(span);
        // Where a run ends: the byte differs from the one after it.
        const uint64_t run_ends = ~marks.same;
        uint64_t places = marks.places;
        size_t done = 0;  // bytes of the span already encoded
        while (places != 0) {
            const uint32_t at = uint32_t(std::countr_zero(places));
            if constexpr (Emit) std::memcpy(out + bytes, span + done, SPAN_BYTES);
            bytes += size_t(at) - done;
            const uint8_t b = span[at];
            // A run that ends inside the span is measured from the marks;
            // a longer one byte by byte.
            const uint64_t ends = run_ends & ~uint64_t(0) << at;
            if (ends == 0) {
                const uint8_t* const q =
                    run_end(span + at + 1, end - (span + at) > 256 ? span + at + 256 : end, b);
                const size_t count = size_t(q - (span + at));
                if (q == end && count < 256) {
                    state->run_byte = b;
                    state->run_count = uint32_t(count);
                    return bytes;
                }
                bytes = put_escape<Emit>(out, bytes, b, count);
                done = size_t(at) + count;
                break;
            }
            const uint32_t last = uint32_t(std::countr_zero(ends));
            bytes = put_escape<Emit>(out, bytes, b, size_t(last - at) + 1);
            done = size_t(last) + 1;
            places &= ~uint64_t(1) << last;  // clears bits 0 to last
        }
        if (done < SPAN_BYTES) {
            if constexpr (Emit) std::memcpy(out + bytes, span + done, SPAN_BYTES);
            bytes += SPAN_BYTES - done;
            done = SPAN_BYTES;
        }
        p = span + done;
    }
    while (p < end) {
        const uint8_t b = *p;
        const uint8_t* const q = run_end(p + 1, end - p > 256 ? p + 256 : end, b);
        const size_t count = size_t(q - p);
        if (q == end && count < 256) {
            state->run_byte = b;
            state->run_count = uint32_t(count);
            return bytes;
        }
        bytes = put_run<Emit>(out, bytes, b, count);
        p = q;
    }
    return bytes;
}

// Closes the open run, if any.
template <bool Emit>
uint64_t encode_close(raster_encode_state* state, uint8_t* out, uint64_t bytes)
{
    if (state->run_count > 0) bytes = put_run<Emit>(out, bytes, state->run_byte, state->run_count);
    state->run_count = 0;
    return bytes;
}

// Input taken per call of the encoder while writing, and the encoded bytes
// gathered before one write: large writes cost far fewer system calls, yet
// the buffer stays small enough to be in the second-level cache when the
// kernel copies it, and to cost few first-touch faults.
constexpr size_t SLICE_BYTES = size_t(64) << 10;
constexpr size_t WRITE_BYTES = size_t(256) << 10;

// Writes and empties the writer's buffer of items.
int flush_items(raster_writer* w)
{
    const size_t n = w->buffer_fill;
    w->buffer_fill = 0;
    if (n > 0 && w->sink.write(w->sink.user, w->buffer, n) != 0) return -1;
    return 0;
}

// Encodes rows into the buffer, writing it out whenever the next slice
// might not fit.
int encode_rows(raster_writer* w, const uint8_t* rows, size_t rows_bytes)
{
    while (rows_bytes > 0) {
        const size_t slice = std::min(rows_bytes, SLICE_BYTES);
        if (w->buffer_bytes - w->buffer_fill < raster_encoded_bound(slice) + CARRY_BYTES &&
            flush_items(w) != 0)
            return -1;
        const size_t fill =
            size_t(encode_piece<true>(&w->encoder, rows, slice, w->buffer, w->buffer_fill));
        w->encoder.encoded_bytes += fill - w->buffer_fill;
        w->buffer_fill = fill;
        rows += slice;
        rows_bytes -= slice;
    }
    return 0;
}

// Asks for the pages of [p, p + bytes) at once, a hint with no other
// effect. The first touch of each page of fresh memory is a fault, about
// 11 us under a hypervisor; one call brings a whole range in for about half
// that a page.
void bring_in(uint8_t* p, size_t bytes)
{
#if defined(MADV_POPULATE_WRITE) && !defined(RASTCONV_PORTABLE)
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const uintptr_t mask = uintptr_t(page) - 1;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~mask;
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

// A header word as stored, most significant byte first.
void word_bytes(int32_t word, uint8_t bytes[4])
{
    const uint32_t u = uint32_t(word);
    bytes[0] = uint8_t(u >> 24);
    bytes[1] = uint8_t(u >> 16);
    bytes[2] = uint8_t(u >> 8);
    bytes[3] = uint8_t(u);
}

// The FILE* adapter's sink.
int file_write(void* user, const uint8_t* bytes, size_t n)
{
    const auto* w = static_cast<const raster_writer*>(user);
    return n == 0 || std::fwrite(bytes, 1, n, w->f) == n ? 0 : -1;
}

int file_patch(void* user, uint64_t offset, const uint8_t* bytes, size_t n)
{
    const auto* w = static_cast<const raster_writer*>(user);
    // Back to the bytes, then to where the data ends.
    const long end = std::ftell(w->f);
    if (end < 0 || std::fseek(w->f, w->file_start + long(offset), SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, n, w->f) != n || std::fseek(w->f, end, SEEK_SET) != 0)
        return -1;
    return 0;
}

int fail(raster_writer* w)
{
    w->status = -1;
    return -1;
}

// raster_write_begin_to, leaving w->f and w->file_start as the caller set
// them.
int begin(raster_writer* w, const raster_sink* sink, int32_t width, int32_t height, int32_t depth,
          int64_t image_bytes, const raster_colormap* map, int32_t type, int64_t length)
{
    FILE* const f = w->f;
    const long file_start = w->file_start;
    *w = {};
    w->f = f;
    w->file_start = file_start;
    w->sink = *sink;
    w->status = -1;
    if (const int status = raster_type_status(type); status != 0) return status;
    if (map && map->type != RASTER_MAP_EQUAL_RGB && map->type != RASTER_MAP_RAW)
        return RASTER_ERR_MAPTYPE_UNKNOWN;
    if (image_bytes < 0) return -1;

    using block = std::unique_ptr<uint8_t, decltype(&std::free)>;
    block buffer(nullptr, &std::free);
    if (type != RASTER_TYPE_BYTE_ENCODED) {
        length = image_bytes;
    } else if (length == RASTER_LENGTH_PATCHED) {
        // The word is written once the data is complete, so it must fit
        // whatever the data encodes to.
        if (raster_encoded_bound(uint64_t(image_bytes)) > uint64_t(INT32_MAX)) return -1;
        if (!sink->patch) return -1;
    } else if (length < 0) {
        return -1;
    }
    if (length > INT32_MAX) return -1;
    if (type == RASTER_TYPE_BYTE_ENCODED) {
        // Room for one slice's items on top of a full write; less for a
        // small image, whose items all fit.
        const uint64_t bound = raster_encoded_bound(uint64_t(image_bytes)) + CARRY_BYTES;
        const size_t bytes =
            size_t(std::min<uint64_t>(bound, WRITE_BYTES + raster_encoded_bound(SLICE_BYTES) +
                                                 CARRY_BYTES));
        buffer.reset(static_cast<uint8_t*>(std::malloc(bytes)));
        if (!buffer) return -1;
        // The items fill the buffer past WRITE_BYTES before its first
        // write, and take at least 3 bytes for every 256 stored (no item
        // stands for more): at least this much of it will be written.
        bring_in(buffer.get(), size_t(std::min<uint64_t>(
                                   WRITE_BYTES, 3 * (uint64_t(image_bytes) / 256))));
        w->buffer_bytes = bytes;
    }

    int32_t maptype = RASTER_MAP_NONE;
    int64_t maplength = 0;
    int map_tables = 0;
    if (map) {
        const bool equal_rgb = map->type == RASTER_MAP_EQUAL_RGB;
        maplength = (equal_rgb ? 3 : 1) * int64_t(map->length);
        map_tables = equal_rgb ? 3 : 1;
        maptype = map->type;
        if (map->length < 0 || maplength > INT32_MAX) return -1;
    }

    w->type = type;
    w->image_bytes = uint64_t(image_bytes);
    w->length = length;
    w->buffer = buffer.release();

    // A patched length is -1 until the data is complete: a reader refuses
    // a negative length, so a file cut short never reads as an image.
    const int32_t header[8] = {RASTER_MAGIC, width, height, depth,
                               int32_t(length == RASTER_LENGTH_PATCHED ? -1 : length),
                               type, maptype, int32_t(maplength)};
    uint8_t header_bytes[RASTER_HEADER_BYTES];
    for (int i = 0; i < 8; ++i) word_bytes(header[i], header_bytes + 4 * i);
    if (sink->write(sink->user, header_bytes, sizeof header_bytes) != 0) return -1;
    const size_t table_bytes = map ? size_t(map->length) : 0;
    for (int t = 0; t < map_tables && table_bytes > 0; ++t)
        if (sink->write(sink->user, map->map[t], table_bytes) != 0) return -1;
    w->status = 0;
    return 0;
}

}  // namespace

int raster_write_begin_to(raster_writer* w, const raster_sink* sink, int32_t width,
                          int32_t height, int32_t depth, int64_t image_bytes,
                          const raster_colormap* map, int32_t type, int64_t length)
{
    w->f = nullptr;
    w->file_start = 0;
    return begin(w, sink, width, height, depth, image_bytes, map, type, length);
}

int raster_write_begin_sized(raster_writer* w, FILE* f, int32_t width, int32_t height,
                             int32_t depth, int64_t image_bytes, const raster_colormap* map,
                             int32_t type, int64_t length)
{
    // A patched length goes back to its word in the stream.
    const bool patch = length == RASTER_LENGTH_PATCHED && raster_write_can_patch(f);
    w->f = f;
    w->file_start = patch ? std::ftell(f) : 0;
    const raster_sink sink{file_write, patch && w->file_start >= 0 ? file_patch : nullptr, w};
    return begin(w, &sink, width, height, depth, image_bytes, map, type, length);
}

size_t raster_encode(const uint8_t* in, size_t n, uint8_t* out)
{
    raster_encode_state state = {};
    return size_t(encode_close<true>(&state, out, encode_piece<true>(&state, in, n, out, 0)));
}

void raster_encode_count(raster_encode_state* state, const uint8_t* in, size_t n)
{
    state->encoded_bytes = encode_piece<false>(state, in, n, nullptr, state->encoded_bytes);
}

uint64_t raster_encode_count_end(raster_encode_state* state)
{
    state->encoded_bytes = encode_close<false>(state, nullptr, state->encoded_bytes);
    return state->encoded_bytes;
}

bool raster_write_can_patch(FILE* f)
{
    // In append mode every write goes to the end, wherever the stream has
    // seeked to. A stream without a descriptor (in memory) has no mode.
    const int fd = fileno(f);
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags != -1 && (flags & O_APPEND)) return false;
    return std::ftell(f) >= 0;
}

int raster_write_begin(raster_writer* w, FILE* f, int32_t width, int32_t height, int32_t depth,
                       const raster_colormap* map, int32_t type, int64_t length)
{
    const int64_t linebytes = raster_linebytes(width, depth);
    // Both factors are below 2^31, so the product fits in 64 bits.
    const int64_t image_bytes = linebytes < 0 || height < 0 ? -1 : linebytes * height;
    return raster_write_begin_sized(w, f, width, height, depth, image_bytes, map, type, length);
}

int raster_write_rows(raster_writer* w, const uint8_t* rows, size_t rows_bytes)
{
    if (w->status != 0) return -1;
    if (rows_bytes > w->image_bytes - w->received_bytes) return fail(w);
    w->received_bytes += rows_bytes;
    if (w->type == RASTER_TYPE_BYTE_ENCODED) {
        if (encode_rows(w, rows, rows_bytes) != 0) return fail(w);
    } else if (rows_bytes > 0 && w->sink.write(w->sink.user, rows, rows_bytes) != 0) {
        return fail(w);
    }
    return 0;
}

int raster_write_rows_copied(raster_writer* w, size_t rows_bytes)
{
    if (w->status != 0) return -1;
    if (w->type == RASTER_TYPE_BYTE_ENCODED || rows_bytes > w->image_bytes - w->received_bytes)
        return fail(w);
    w->received_bytes += rows_bytes;
    return 0;
}

int raster_write_end(raster_writer* w)
{
    int status = w->status;
    if (status == 0 && w->received_bytes != w->image_bytes) status = -1;
    if (status == 0 && w->type == RASTER_TYPE_BYTE_ENCODED) {
        if (w->buffer_bytes - w->buffer_fill < CARRY_BYTES && flush_items(w) != 0) status = -1;
        const size_t fill = size_t(encode_close<true>(&w->encoder, w->buffer, w->buffer_fill));
        w->encoder.encoded_bytes += fill - w->buffer_fill;
        w->buffer_fill = fill;
        if (status == 0 && flush_items(w) != 0) status = -1;
        const uint64_t encoded = w->encoder.encoded_bytes;
        if (w->length == RASTER_LENGTH_PATCHED) {
            uint8_t word[4];
            word_bytes(int32_t(encoded), word);
            constexpr uint64_t LENGTH_OFFSET = 4 * 4;  // magic, width, height, depth
            if (status != 0 || w->sink.patch(w->sink.user, LENGTH_OFFSET, word, 4) != 0)
                status = -1;
        } else if (encoded != uint64_t(w->length)) {
            status = -1;
        }
    }
    std::free(w->buffer);
    w->buffer = nullptr;
    w->status = -1;
    return status;
}
