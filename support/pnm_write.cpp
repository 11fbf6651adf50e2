// SPDX-License-Identifier: MIT
// PNM output: headers and rows of PBM, PGM and PPM, raw or plain.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "output.h"
#include "sink.h"
#include "tavrel.h"
#include "tavrel_private.h"

using namespace tavrel_internal;

namespace tavrel_internal {

bool plain_output = false;

}  // namespace tavrel_internal

namespace {

void write_bytes(FILE* f, const void* bytes, size_t count)
{
    if (count > 0 && std::fwrite(bytes, 1, count, f) != count) write_failed(f);
}

// Text for a sink: gathered in the block, which is written when the next
// bytes would not fit; a failure is kept, and ends the writing.
int text_flush(pnm_text_sink* out)
{
    if (out->error == 0 && out->fill > 0)
        out->error = pm_sink_write(out->sink, out->block, out->fill);
    out->fill = 0;
    return out->error;
}

void write_bytes(pnm_text_sink* out, const void* bytes, size_t count)
{
    if (count == 0 || out->error != 0) return;
    if (!out->sink) {
        errno = 0;
        if (std::fwrite(bytes, 1, count, out->f) != count) out->error = errno ? errno : EIO;
        return;
    }
    if (out->block_bytes - out->fill < count && text_flush(out) != 0) return;
    if (count >= out->block_bytes) {
        out->error = pm_sink_write(out->sink, bytes, count);
        return;
    }
    std::memcpy(out->block + out->fill, bytes, count);
    out->fill += count;
}

// Decimal forms of 0 to 999 for the plain writer: up to three digits, the
// digit count in the fourth byte. Samples are mostly below 1000, and one
// 4-byte copy per sample beats dividing by ten.
struct decimal_table {
    char entry[1000][4];
};

constexpr decimal_table make_decimals()
{
    decimal_table t{};
    for (int v = 0; v < 1000; ++v) {
        const int n = v < 10 ? 1 : v < 100 ? 2 : 3;
        for (int i = n - 1, u = v; i >= 0; --i, u /= 10) t.entry[v][i] = char('0' + u % 10);
        t.entry[v][3] = char(n);
    }
    return t;
}

constexpr decimal_table DECIMALS = make_decimals();

// Plain output: decimal samples separated by spaces, lines of at most 70
// characters as readers of the plain formats expect. PBM's samples are the
// characters 0 and 1, so its full lines hold 35 of them (69 characters).
// The text is gathered in a fixed block, written whenever it is nearly
// full, so that memory does not depend on the row's width.
constexpr size_t PLAIN_BLOCK_BYTES = 8192;
// Room one sample may take: a separator, up to ten digits, and the spare
// bytes of a 4-byte copy.
constexpr size_t PLAIN_SAMPLE_BYTES = 16;

// Writes one row of `pixels` pixels of CHANNELS samples each, sample(x, c)
// giving channel c of pixel x, and the newline that ends it. Every plain
// row goes through here. BITS: the samples are PBM's 0 and 1, a character
// each, stored one by one instead of with the overlapping 4-byte copies that
// make this loop 60% slower for them.
template <int CHANNELS, bool BITS, typename Out, typename Sample>
void write_plain_samples(Out f, pnm_plain_row* row, size_t pixels, Sample sample, bool end_row)
{
    const decimal_table& table = DECIMALS;
    char block[PLAIN_BLOCK_BYTES];
    char* p = block;
    size_t line_length = row->line_chars;
    // A space before each sample but a line's first, or a newline when the
    // sample would make the line longer than 70 characters.
    const auto separate = [&](size_t n) {
        if (line_length == 0) {
            line_length = n;
        } else if (line_length + 1 + n > 70) {
            *p++ = '\n';
            line_length = n;
        } else {
            *p++ = ' ';
            line_length += 1 + n;
        }
    };
    const auto put = [&](uint32_t v) {
        if (v < 1000) {
            const auto n = size_t(table.entry[v][3]);
            separate(n);
            std::memcpy(p, table.entry[v], 4);  // the fourth byte is overwritten next
            p += n;
            return;
        }
        char digits[10];
        char* d = digits + sizeof digits;
        do *--d = char('0' + v % 10); while ((v /= 10) != 0);
        const auto n = size_t(digits + sizeof digits - d);
        separate(n);
        std::memcpy(p, d, n);
        p += n;
    };
    for (size_t x = 0; x < pixels;) {
        // As many pixels as surely fit before the block is written.
        const size_t fit = size_t(block + sizeof block - p) / (CHANNELS * PLAIN_SAMPLE_BYTES);
        if (fit == 0) {
            write_bytes(f, block, size_t(p - block));
            p = block;
            continue;
        }
        for (const size_t end = std::min(pixels, x + fit); x < end; ++x) {
            if constexpr (BITS) {
                separate(1);
                *p++ = char('0' + sample(x, 0));
            } else {
                put(sample(x, 0));
                if constexpr (CHANNELS == 3) {
                    put(sample(x, 1));
                    put(sample(x, 2));
                }
            }
        }
    }
    row->line_chars = line_length;
    if (end_row) *p++ = '\n';  // a pixel's room is always left
    write_bytes(f, block, size_t(p - block));
}

void write_plain_row(FILE* f, const pnm_pixel* row, int cols, int format)
{
    const size_t n = cols > 0 ? size_t(cols) : 0;
    pnm_plain_row text{};
    if (format == PBM_FORMAT)
        write_plain_samples<1, true>(
            f, &text, n, [row](size_t x, int) { return row[x].b == 0; }, true);
    else if (format == PGM_FORMAT)
        write_plain_samples<1, false>(
            f, &text, n, [row](size_t x, int) { return row[x].b; }, true);
    else
        write_plain_samples<3, false>(
            f, &text, n,
            [row](size_t x, int c) { return c == 0 ? row[x].r : c == 1 ? row[x].g : row[x].b; },
            true);
}

// Raw rows: one loop per form, each sample already at most maxval.
void pack_pbm(const pnm_pixel* row, size_t cols, uint8_t* q)
{
    // Eight pixels to a byte, the first in the most significant bit. A 0
    // sample is black, which PBM writes as a 1 bit.
    size_t x = 0;
    for (; cols - x >= 8; x += 8, row += 8)
        *q++ = uint8_t((row[0].b == 0) << 7 | (row[1].b == 0) << 6 | (row[2].b == 0) << 5 |
                       (row[3].b == 0) << 4 | (row[4].b == 0) << 3 | (row[5].b == 0) << 2 |
                       (row[6].b == 0) << 1 | (row[7].b == 0));
    if (x < cols) {
        unsigned byte = 0;
        for (int bit = 7; x < cols; ++x, --bit, ++row) byte |= unsigned(row->b == 0) << bit;
        *q = uint8_t(byte);
    }
}

void pack_pgm(const pnm_pixel* row, size_t cols, uint8_t* q)
{
    // Four at a time: GCC's vectorised form of the one-sample loop runs
    // several times slower than this (bench_micro write_row/PGM).
    size_t x = 0;
    for (; cols - x >= 4; x += 4) {
        q[x] = uint8_t(row[x].b);
        q[x + 1] = uint8_t(row[x + 1].b);
        q[x + 2] = uint8_t(row[x + 2].b);
        q[x + 3] = uint8_t(row[x + 3].b);
    }
    for (; x < cols; ++x) q[x] = uint8_t(row[x].b);
}

void pack_ppm(const pnm_pixel* row, size_t cols, uint8_t* q)
{
    for (size_t x = 0; x < cols; ++x, q += 3) {
        q[0] = uint8_t(row[x].r);
        q[1] = uint8_t(row[x].g);
        q[2] = uint8_t(row[x].b);
    }
}

// Samples above 255 take two bytes, most significant first.
void pack_wide(const pnm_pixel* row, size_t cols, bool colour, uint8_t* q)
{
    auto put = [&](uint32_t v) {
        *q++ = uint8_t(v >> 8);
        *q++ = uint8_t(v);
    };
    for (size_t x = 0; x < cols; ++x) {
        if (colour) {
            put(row[x].r);
            put(row[x].g);
        }
        put(row[x].b);
    }
}

void write_raw_row(FILE* f, const pnm_pixel* row, int cols, uint32_t maxval, int format)
{
    const size_t n = size_t(cols);
    size_t bytes;
    if (format == PBM_FORMAT)
        bytes = (n + 7) / 8;
    else
        bytes = (format == PPM_FORMAT ? 3 * n : n) * (maxval > 255 ? 2 : 1);
    // Rows up to 16 KiB are packed on the stack, longer ones in a block
    // of their own, which costs little beside writing that many bytes.
    uint8_t small[16384];
    std::unique_ptr<uint8_t[]> large;
    if (bytes > sizeof small) large.reset(new uint8_t[bytes]);
    uint8_t* const q = large ? large.get() : small;
    if (format == PBM_FORMAT)
        pack_pbm(row, n, q);
    else if (maxval > 255)
        pack_wide(row, n, format == PPM_FORMAT, q);
    else if (format == PGM_FORMAT)
        pack_pgm(row, n, q);
    else
        pack_ppm(row, n, q);
    write_bytes(f, q, bytes);
}

// The sink behind f, once the bytes f still buffers (the header) have gone
// ahead of the raw ones; a failed flush ends the program.
pm_sink raw_sink(FILE* f)
{
    pm_sink sink;
    if (const int err = pm_sink_open(&sink, f); err != 0) {
        errno = err;
        write_failed(f);
    }
    return sink;
}

void check_written(FILE* f, int err)
{
    if (err != 0) {
        errno = err;
        write_failed(f);
    }
}

}  // namespace

size_t pnm_rawblockbytes(FILE* f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISFIFO(st.st_mode) ? PM_SINK_PIPE_BYTES : 1 << 20;
}

void pnm_writepnmbytes(FILE* f, const uint8_t* bytes, size_t count)
{
    pm_sink sink = raw_sink(f);
    check_written(f, pm_sink_write(&sink, bytes, count));
}

int pnm_writepnmcopy(FILE* f, int in_fd, uint64_t offset, uint64_t count)
{
    pm_sink sink = raw_sink(f);
    uint64_t copied;
    const int status = pm_sink_copy(&sink, in_fd, offset, count, &copied);
    if (status == PM_SINK_CANNOT_COPY) return -1;
    if (status == PM_SINK_INPUT_ENDED) return 1;
    check_written(f, status);
    return 0;
}

int pnm_writepnmpieces(FILE* f, const iovec* pieces, size_t count)
{
    pm_sink sink = raw_sink(f);
    const int status = pm_sink_write_pieces(&sink, pieces, count);
    if (status == PM_SINK_UNREADABLE) {
        errno = EFAULT;
        return -1;
    }
    check_written(f, status);
    return 0;
}

bool pnm_plainoutput(int forceplain) { return forceplain || plain_output; }

void pnm_writepnminit(FILE* f, int cols, int rows, uint32_t maxval, int format, int forceplain)
{
    const bool plain = forceplain || plain_output;
    const int digit = (format & 0xff) - '0' + (plain ? 0 : 3);
    int n;
    if (format == PBM_FORMAT)
        n = std::fprintf(f, "P%d\n%d %d\n", digit, cols, rows);
    else
        n = std::fprintf(f, "P%d\n%d %d\n%u\n", digit, cols, rows, unsigned(maxval));
    if (n < 0) write_failed(f);
}

void pnm_writepnmrow(FILE* f, const pnm_pixel* row, int cols, uint32_t maxval, int format,
                     int forceplain)
{
    if (forceplain || plain_output)
        write_plain_row(f, row, cols, format);
    else
        write_raw_row(f, row, cols, maxval, format);
}

namespace {

template <typename Out>
void write_plain_pixels(Out f, pnm_plain_row* row, const uint8_t* packed, size_t pixels,
                        int format)
{
    if (format == PBM_FORMAT)
        // The raw form's 1 bit is black, as the plain form's 1 is.
        write_plain_samples<1, true>(
            f, row, pixels, [packed](size_t x, int) { return (packed[x / 8] >> (7 - x % 8)) & 1; },
            false);
    else if (format == PGM_FORMAT)
        write_plain_samples<1, false>(
            f, row, pixels, [packed](size_t x, int) { return uint32_t(packed[x]); }, false);
    else
        write_plain_samples<3, false>(
            f, row, pixels, [packed](size_t x, int c) { return uint32_t(packed[3 * x + size_t(c)]); },
            false);
    row->pixels += pixels;
}

// The header's text: the magic number, the size, the maxval but for PBM.
size_t header_text(char (&text)[64], int cols, int rows, uint32_t maxval, int format,
                   bool plain)
{
    const int digit = (format & 0xff) - '0' + (plain ? 0 : 3);
    const int n = format == PBM_FORMAT
                      ? std::snprintf(text, sizeof text, "P%d\n%d %d\n", digit, cols, rows)
                      : std::snprintf(text, sizeof text, "P%d\n%d %d\n%u\n", digit, cols, rows,
                                      unsigned(maxval));
    return n > 0 ? size_t(n) : 0;
}

}  // namespace

void pnm_writeplainpixels(FILE* f, pnm_plain_row* row, const uint8_t* packed, size_t pixels,
                          int format)
{
    write_plain_pixels(f, row, packed, pixels, format);
}

void pnm_writeplainend(FILE* f, pnm_plain_row* row)
{
    write_bytes(f, "\n", 1);
    *row = {};
}

int pnm_writepnminit_text(pnm_text_sink* out, int cols, int rows, uint32_t maxval, int format,
                          int forceplain)
{
    char text[64];
    write_bytes(out, text, header_text(text, cols, rows, maxval, format, forceplain || plain_output));
    return out->error;
}

int pnm_text_flush(pnm_text_sink* out) { return out->sink ? text_flush(out) : out->error; }
