// SPDX-License-Identifier: MIT
// Reading rasterfiles: header, colormap section, image data. Nothing seeks,
// so every section is consumed in file order and a pipe works as input.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "raster.h"
#include "raster_private.h"
#include "support/tavrel.h"

namespace {

using table_ptr = std::unique_ptr<uint8_t, decltype(&std::free)>;

// The first block of a colormap table: large enough for block reads, small
// enough that a claim alone costs little.
constexpr size_t CHUNK_BYTES = 64 * 1024;

bool read_exactly(FILE* f, uint8_t* to, size_t bytes)
{
    return bytes == 0 || std::fread(to, 1, bytes, f) == bytes;
}

// Reads a table of `entries` bytes; null on a short read, a negative size or
// when memory runs out. The table starts at one chunk and doubles as its
// bytes arrive, so a header that claims a huge colormap costs memory only for
// the bytes the file really holds. An empty table is a real block.
table_ptr read_table(FILE* f, int32_t entries)
{
    table_ptr table(nullptr, &std::free);
    if (entries < 0) return table;
    const size_t want = size_t(entries);
    size_t capacity = std::min(want, CHUNK_BYTES);
    table.reset(static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1)));
    for (size_t have = 0; table && have < want; have = capacity) {
        if (have == capacity) {
            capacity = std::min(want, 2 * capacity);
            auto* grown = static_cast<uint8_t*>(std::realloc(table.get(), capacity));
            if (!grown) return table_ptr(nullptr, &std::free);  // `table` frees the old block
            table.release();
            table.reset(grown);
        }
        if (!read_exactly(f, table.get() + have, capacity - have)) table.reset();
    }
    return table;
}

int skip_bytes(FILE* f, int32_t count)
{
    uint8_t chunk[4096];
    for (int64_t left = count; left > 0;) {
        const size_t want = size_t(std::min<int64_t>(left, sizeof chunk));
        if (!read_exactly(f, chunk, want)) return -1;
        left -= int64_t(want);
    }
    return 0;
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

// The decoder stores whole sixteen-byte words where `out` has room for them,
// so it may write this much, less one byte, past the bytes it decodes.
constexpr size_t DECODE_SLACK = 16;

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

// Decodes the items in s->block[block_next .. block_end) into out[0 .. room),
// starting with what is left of a run cut off by the previous call. Stops
// when out is full (keeping the rest of a cut run in s) or when the block
// holds no whole item any more. Returns the bytes decoded; whole-word stores
// may have changed up to DECODE_SLACK - 1 bytes of out behind them.
size_t decode_block(raster_stream* s, uint8_t* out, size_t room)
{
    size_t pos = 0;
    if (s->run_left > 0) {
        pos = std::min<size_t>(s->run_left, room);
        fill_run(out, s->run_byte, pos);
        s->run_left -= uint32_t(pos);
        if (s->run_left > 0) return pos;
    }
    const uint8_t* const in = s->block;
    const size_t end = s->block_end;
    size_t i = s->block_next;
    while (pos < room && i < end) {
        if (in[i] != RASTER_ESCAPE) {
            if (end - i >= 16 && room - pos >= 16) {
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
                    const size_t n = marks_a ? first_marked(marks_a) : 8 + first_marked(marks_b);
                    i += n;
                    pos += n;
                    continue;
                }
                i += 16;
                pos += 16;
            }
            // The span up to the next escape, copied in one move.
            const size_t span = std::min(end - i, room - pos);
            const void* esc = std::memchr(in + i, RASTER_ESCAPE, span);
            const size_t n = esc ? size_t(static_cast<const uint8_t*>(esc) - (in + i)) : span;
            std::memcpy(out + pos, in + i, n);
            pos += n;
            i += n;
            continue;
        }
        if (end - i < 2) break;
        const uint8_t count = in[i + 1];
        if (count == 0) {
            out[pos++] = RASTER_ESCAPE;
            i += 2;
            continue;
        }
        if (end - i < 3) break;
        const size_t copies = size_t(count) + 1;
        const uint8_t c = in[i + 2];
        i += 3;
        if (room - pos >= copies + 15) {
            // Whole sixteen-byte stores (one vector store each where the
            // CPU has them), the last reaching at most fifteen bytes past
            // the run, inside `out`.
            const uint64_t eight = c * EVERY_BYTE;
            const uint64_t sixteen[2] = {eight, eight};
            for (size_t k = 0; k < copies; k += 16) std::memcpy(out + pos + k, sixteen, 16);
            pos += copies;
            continue;
        }
        const size_t n = std::min(copies, room - pos);
        fill_run(out + pos, c, n);
        pos += n;
        if (n < copies) {
            s->run_left = uint32_t(copies - n);
            s->run_byte = c;
        }
    }
    s->block_next = i;
    return pos;
}

// Reads the next part of the `length` bytes behind the unfinished item (at
// most two bytes) left in the block. Sets file_ended when the stream ends
// first.
void refill(raster_stream* s)
{
    const size_t kept = s->block_end - s->block_next;
    std::memmove(s->block, s->block + s->block_next, kept);
    const size_t want =
        size_t(std::min<int64_t>(s->unread, int64_t(RASTER_STREAM_BLOCK_BYTES - kept)));
    const size_t got = std::fread(s->block + kept, 1, want, s->file);
    s->block_next = 0;
    s->block_end = kept + got;
    s->unread -= int64_t(got);
    if (got < want) s->file_ended = true;
}

// Writes the next `want` image bytes into out, or fewer when the data runs
// out first; returns the count. Fewer than `want` means, for byte-encoded
// data, that it ended (data_ended: the rest of the image is zero) or that
// the stream ended before `length` bytes (file_ended); for the other types,
// a short read. After a short count, up to DECODE_SLACK bytes behind it are
// zero and the rest of out is untouched.
size_t produce(raster_stream* s, uint8_t* out, size_t want)
{
    if (s->type != RASTER_TYPE_BYTE_ENCODED)
        return want == 0 ? 0 : std::fread(out, 1, want, s->file);
    size_t pos = 0;
    for (;;) {
        pos += decode_block(s, out + pos, want - pos);
        if (pos == want) return pos;
        if (s->data_ended || s->unread == 0 || s->file_ended) break;
        refill(s);
    }
    // What is left in the block is at most an escape cut off at the end.
    if (!s->file_ended) s->data_ended = true;
    std::memset(out + pos, 0, std::min(want - pos, DECODE_SLACK));
    return pos;
}

// Consumes what is left of the `length` bytes once the image is complete,
// so that the stream stands behind the image data. The end of the stream
// may come first: the image is complete already.
void finish(raster_stream* s)
{
    if (s->type != RASTER_TYPE_BYTE_ENCODED) return;
    s->run_left = 0;
    while (s->unread > 0 && !s->file_ended) {
        s->block_next = s->block_end;
        refill(s);
    }
    s->block_next = s->block_end;
    s->data_ended = true;
}

}  // namespace

void raster_check_type(int32_t type)
{
    switch (type) {
    case RASTER_TYPE_STANDARD:
    case RASTER_TYPE_BYTE_ENCODED:
    case RASTER_TYPE_RGB:
        return;
    case RASTER_TYPE_OLD:
        pm_error("old rasterfile type is not supported");
    case RASTER_TYPE_TIFF:
        pm_error("tiff rasterfile type is not supported");
    case RASTER_TYPE_IFF:
        pm_error("iff rasterfile type is not supported");
    case RASTER_TYPE_EXPERIMENTAL:
        pm_error("experimental rasterfile type is not supported");
    default:
        pm_error("unknown rasterfile type");
    }
}

int raster_read_header(FILE* f, raster_header* header)
{
    if (pm_readbiglong(f, &header->magic) == -1 || header->magic != RASTER_MAGIC) return -1;
    int32_t* const fields[] = {&header->width,  &header->height,  &header->depth,
                               &header->length, &header->type,    &header->maptype,
                               &header->maplength};
    for (int32_t* field : fields)
        if (pm_readbiglong(f, field) == -1) return -1;
    return 0;
}

int raster_read_colormap(FILE* f, const raster_header* header, raster_colormap* map)
{
    if (!map || header->maptype == RASTER_MAP_NONE) return skip_bytes(f, header->maplength);

    map->type = header->maptype;
    switch (header->maptype) {
    case RASTER_MAP_EQUAL_RGB: {
        const int32_t length = header->maplength / 3;
        map->length = length;
        table_ptr red = read_table(f, length);
        if (!red) return -1;
        table_ptr green = read_table(f, length);
        if (!green) return -1;
        table_ptr blue = read_table(f, length);
        if (!blue) return -1;
        map->map[0] = red.release();
        map->map[1] = green.release();
        map->map[2] = blue.release();
        return 0;
    }
    case RASTER_MAP_RAW: {
        map->length = header->maplength;
        table_ptr table = read_table(f, header->maplength);
        if (!table) return -1;
        map->map[0] = map->map[1] = map->map[2] = table.release();
        return 0;
    }
    default:
        pm_error("unknown colormap type");
    }
}

int raster_stream_open(raster_stream* s, FILE* f, const raster_header* header)
{
    *s = raster_stream{};
    const int64_t image_bytes = raster_image_bytes(header->width, header->height, header->depth);
    if (image_bytes < 0) return -1;
    raster_check_type(header->type);
    s->file = f;
    s->type = header->type;
    s->height = header->height;
    s->linebytes = uint64_t(raster_linebytes(header->width, header->depth));
    s->image_bytes = uint64_t(image_bytes);
    if (header->type == RASTER_TYPE_BYTE_ENCODED) {
        // A negative length is a buffer that cannot be obtained.
        if (header->length < 0) return -1;
        s->unread = header->length;
        s->block = static_cast<uint8_t*>(std::malloc(RASTER_STREAM_BLOCK_BYTES));
        if (!s->block) return -1;
    }
    return 0;
}

int raster_stream_read(raster_stream* s, uint8_t* rows, size_t rows_bytes, int32_t count)
{
    if (s->failed || count < 0 || count > s->height - s->rows_read) return -1;
    // count * linebytes is at most the image, which is within RASTER_MAX_IMAGE_BYTES.
    const uint64_t want = uint64_t(count) * s->linebytes;
    if (want > rows_bytes) return -1;
    const size_t got = produce(s, rows, size_t(want));
    if (got < want) {
        if (!s->data_ended) {
            s->failed = true;
            return -1;
        }
        // Rows the data does not reach hold zeros, never stale memory.
        std::memset(rows + got, 0, size_t(want) - got);
    }
    s->rows_read += count;
    if (s->rows_read == s->height) finish(s);
    return 0;
}

void raster_stream_close(raster_stream* s)
{
    std::free(s->block);
    s->block = nullptr;
}

uint64_t raster_decoded_bytes(const uint8_t* encoded, size_t n, uint64_t limit)
{
    uint64_t decoded = 0;
    size_t i = 0;
    while (i < n && decoded < limit) {
        if (encoded[i] != RASTER_ESCAPE) {
            const void* esc = std::memchr(encoded + i, RASTER_ESCAPE, n - i);
            const size_t end = esc ? size_t(static_cast<const uint8_t*>(esc) - encoded) : n;
            decoded += end - i;
            i = end;
        } else if (n - i >= 2 && encoded[i + 1] == 0) {
            decoded += 1;
            i += 2;
        } else if (n - i >= 3) {
            decoded += uint64_t(encoded[i + 1]) + 1;
            i += 3;
        } else {
            break;  // an escape cut off at the end expands to nothing
        }
    }
    return std::min(decoded, limit);
}

namespace {

using stream_ptr = std::unique_ptr<raster_stream, decltype(&raster_stream_close)>;

// Bytes left in f from its current position when it is a regular file, or
// -1 when that cannot be known (a pipe, a terminal, a memory stream).
int64_t bytes_left(FILE* f)
{
#if defined(__unix__) || defined(__APPLE__)
    const int fd = fileno(f);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t pos = ftello(f);
    if (pos < 0) return -1;
    return pos < st.st_size ? int64_t(st.st_size - pos) : 0;
#else
    (void)f;
    return -1;
#endif
}

// Moves `rows` into a block of `bytes`, keeping its first `have` bytes.
// Null when memory runs out (`rows` then frees the old block).
table_ptr resize(table_ptr rows, size_t bytes)
{
    auto* moved = static_cast<uint8_t*>(std::realloc(rows.get(), bytes > 0 ? bytes : 1));
    if (!moved) return table_ptr(nullptr, &std::free);
    (void)rows.release();
    return table_ptr(moved, &std::free);
}

// Extends the first `have` bytes of `rows` to a block of image_bytes whose
// other bytes are zero, touching little more than the bytes that came: a
// large rest comes from calloc, which hands out large blocks as untouched
// zero pages, so rows the data does not reach cost address space, not
// memory.
table_ptr zero_extend(table_ptr rows, size_t have, size_t image_bytes)
{
    if (image_bytes - have <= have) {
        rows = resize(std::move(rows), image_bytes);
        if (rows) std::memset(rows.get() + have, 0, image_bytes - have);
        return rows;
    }
    table_ptr whole(static_cast<uint8_t*>(std::calloc(image_bytes, 1)), &std::free);
    if (whole) std::memcpy(whole.get(), rows.get(), have);
    return whole;
}

// Reads the whole image into a block that starts at one input block and
// grows fourfold as the bytes arrive, never past the image: the block is at
// most four times the bytes that came, and copying it as it grows costs at
// most a third of the image. Byte-encoded data that ends early is then
// extended to the whole image with zero rows. Null on a short read or when
// memory runs out.
table_ptr read_growing(raster_stream* s)
{
    const size_t image_bytes = size_t(s->image_bytes);
    size_t capacity = std::min(image_bytes, RASTER_STREAM_BLOCK_BYTES);
    table_ptr rows(static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1)), &std::free);
    size_t have = 0;
    while (rows) {
        have += produce(s, rows.get() + have, capacity - have);
        if (have == image_bytes) return rows;
        if (have < capacity) break;  // the data ran out
        capacity = std::min(image_bytes, 4 * capacity);
        rows = resize(std::move(rows), capacity);
    }
    if (!rows || !s->data_ended) return table_ptr(nullptr, &std::free);
    return zero_extend(std::move(rows), have, image_bytes);
}

// The most image bytes that `length` bytes of byte-encoded data can expand
// to: a run of 256 copies for every three bytes.
uint64_t max_decoded_bytes(uint64_t length) { return length / 3 * 256 + length % 3; }

}  // namespace

raster_image* raster_read_image(FILE* f, const raster_header* header)
{
    raster_stream s;
    const int opened = raster_stream_open(&s, f, header);
    const stream_ptr guard(&s, &raster_stream_close);
    if (opened != 0 || s.image_bytes > SIZE_MAX) return nullptr;
    const size_t image_bytes = size_t(s.image_bytes);

    // From a regular file the file's size shows, before anything is
    // obtained, whether the data is all there: stored rows that are not
    // fail at once, whatever size the header claims; data that is there
    // goes straight into one block. Otherwise the block grows with the data.
    const bool encoded = s.type == RASTER_TYPE_BYTE_ENCODED;
    const uint64_t data_bytes = encoded ? uint64_t(header->length) : s.image_bytes;
    const int64_t left = bytes_left(f);
    table_ptr rows(nullptr, &std::free);
    if (left >= 0 && uint64_t(left) >= data_bytes) {
        // Byte-encoded rows the data does not reach are zero. Data too short
        // to fill the image gets a calloc block (see zero_extend); other
        // data a plain one, whose rest, if any, is cleared at the end.
        const size_t block = image_bytes > 0 ? image_bytes : 1;
        const bool sparse = encoded && max_decoded_bytes(data_bytes) < s.image_bytes;
        rows.reset(static_cast<uint8_t*>(sparse ? std::calloc(block, 1) : std::malloc(block)));
        if (!rows) return nullptr;
        const size_t have = produce(&s, rows.get(), image_bytes);
        if (have < image_bytes) {
            if (!s.data_ended) return nullptr;
            if (!sparse) std::memset(rows.get() + have, 0, image_bytes - have);
        }
    } else if (left >= 0 && !encoded) {
        return nullptr;
    } else {
        rows = read_growing(&s);
        if (!rows) return nullptr;
    }
    finish(&s);
    raster_image* image =
        raster_image_adopt(header->width, header->height, header->depth, rows.get());
    if (image) (void)rows.release();
    return image;
}
