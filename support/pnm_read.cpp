// SPDX-License-Identifier: MIT
// PNM input: PBM, PGM and PPM in their plain and raw forms, samples of at
// most 8 bits.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "tavrel.h"

namespace {

// Numbers in a header or plain data saturate here: above any dimension,
// maxval or sample that could be accepted, and far from wrapping.
constexpr uint64_t NUMBER_CEILING = uint64_t(1) << 40;

// The first block of samples; blocks double from here up to the image's
// size, so a stream shorter than its header promises costs at most twice
// what it held (or this first block).
constexpr size_t FIRST_BLOCK_BYTES = size_t(1) << 20;

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Skips whitespace and comments; returns the first other character (or EOF),
// consumed.
int next_token_char(FILE* f)
{
    for (;;) {
        int c = std::getc(f);
        if (c == '#') {
            while (c != '\n' && c != EOF) c = std::getc(f);
        }
        if (c == EOF || !is_space(c)) return c;
    }
}

// Reads a decimal number whose first digit is `c`, leaving the character
// after it unread. Values above NUMBER_CEILING come back as the ceiling.
uint64_t read_digits(FILE* f, int c)
{
    uint64_t v = 0;
    for (; is_digit(c); c = std::getc(f))
        if (v < NUMBER_CEILING) v = v * 10 + uint64_t(c - '0');
    if (c != EOF) std::ungetc(c, f);
    return v < NUMBER_CEILING ? v : NUMBER_CEILING;
}

// A header number: whitespace and comments, then digits ending at
// whitespace, a comment or the end of the stream. -1 when malformed.
int64_t read_header_number(FILE* f)
{
    const int c = next_token_char(f);
    if (!is_digit(c)) return -1;
    const uint64_t v = read_digits(f, c);
    const int after = std::getc(f);
    if (after != EOF) std::ungetc(after, f);
    if (after != EOF && after != '#' && !is_space(after)) return -1;
    return int64_t(v);
}

using block_ptr = std::unique_ptr<uint8_t, decltype(&std::free)>;

// Room for `total` bytes, obtained as the data arrives.
struct sample_buffer {
    block_ptr data{nullptr, &std::free};
    size_t size = 0;
    size_t capacity = 0;
    size_t total = 0;
};

bool grow(sample_buffer& b)
{
    const size_t capacity = std::min(b.capacity == 0 ? FIRST_BLOCK_BYTES : b.capacity * 2, b.total);
    void* p = std::realloc(b.data.get(), capacity > 0 ? capacity : 1);
    if (!p) return false;
    b.data.release();
    b.data.reset(static_cast<uint8_t*>(p));
    b.capacity = capacity;
    return true;
}

// Raw data: block reads until `total` bytes have arrived.
int read_raw(FILE* f, sample_buffer& b)
{
    while (b.size < b.total) {
        if (b.size == b.capacity && !grow(b)) return PNM_ERR_MEMORY;
        const size_t want = b.capacity - b.size;
        const size_t got = std::fread(b.data.get() + b.size, 1, want, f);
        b.size += got;
        if (got < want) return PNM_ERR_TRUNCATED;
    }
    return PNM_OK;
}

// Plain data: `total` decimal samples (PBM: single digits 0 and 1, which
// need no separator), each at most maxval.
int read_plain(FILE* f, sample_buffer& b, bool bits, uint32_t maxval)
{
    while (b.size < b.total) {
        if (b.size == b.capacity && !grow(b)) return PNM_ERR_MEMORY;
        const int c = next_token_char(f);
        if (c == EOF) return PNM_ERR_TRUNCATED;
        if (!is_digit(c)) return PNM_ERR_DATA;
        uint64_t v;
        if (bits) {
            if (c > '1') return PNM_ERR_DATA;
            v = uint64_t(c - '0');
        } else {
            v = read_digits(f, c);
            if (v > maxval) return PNM_ERR_SAMPLE;
        }
        b.data.get()[b.size++] = uint8_t(v);
    }
    return PNM_OK;
}

// Checks every sample against maxval and scales it to 0-255, rounded.
int scale_samples(uint8_t* samples, size_t count, uint32_t maxval)
{
    uint8_t table[256];
    for (uint32_t v = 0; v <= maxval; ++v) table[v] = uint8_t((v * 255 + maxval / 2) / maxval);
    for (size_t i = 0; i < count; ++i) {
        if (samples[i] > maxval) return PNM_ERR_SAMPLE;
        samples[i] = table[samples[i]];
    }
    return PNM_OK;
}

// Raw PBM rows are packed eight pixels to a byte, first pixel in the most
// significant bit, each row starting on a new byte. The packed rows are read
// whole first, so the unpacked block is only obtained for data that exists.
int read_raw_bits(FILE* f, size_t cols, size_t rows, block_ptr& samples)
{
    const size_t packed_row = (cols + 7) / 8;
    sample_buffer packed;
    packed.total = packed_row * rows;
    if (const int status = read_raw(f, packed); status != PNM_OK) return status;

    samples.reset(static_cast<uint8_t*>(std::malloc(cols * rows)));
    if (!samples) return PNM_ERR_MEMORY;
    uint8_t* out = samples.get();
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* in = packed.data.get() + r * packed_row;
        for (size_t x = 0; x < cols; ++x) *out++ = (in[x / 8] >> (7 - x % 8)) & 1;
    }
    return PNM_OK;
}

}  // namespace

int pnm_readpnminit(FILE* f, pnm_image* image)
{
    image->samples = nullptr;
    if (std::getc(f) != 'P') return PNM_ERR_MAGIC;
    const int digit = std::getc(f);
    if (digit < '1' || digit > '6') return PNM_ERR_MAGIC;
    const int kind = (digit - '1') % 3;  // 0 PBM, 1 PGM, 2 PPM
    image->format = PBM_FORMAT + kind;
    image->raw = digit >= '4';
    image->cols = 0;
    image->rows = 0;
    image->maxval = 1;
    const int after_magic = std::getc(f);
    if (after_magic != '#' && !is_space(after_magic)) return PNM_ERR_MAGIC;
    std::ungetc(after_magic, f);

    // Each field on its own first: present, positive, within 32 bits.
    const int64_t cols = read_header_number(f);
    if (cols <= 0) return PNM_ERR_HEADER;
    if (cols > INT32_MAX) return PNM_ERR_TOO_LARGE;
    image->cols = int32_t(cols);
    const int64_t rows = read_header_number(f);
    if (rows <= 0) return PNM_ERR_HEADER;
    if (rows > INT32_MAX) return PNM_ERR_TOO_LARGE;
    image->rows = int32_t(rows);
    if (image->format != PBM_FORMAT) {
        const int64_t maxval = read_header_number(f);
        if (maxval <= 0) return PNM_ERR_HEADER;
        image->maxval = maxval > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(maxval);
        if (maxval > 255) return PNM_ERR_MAXVAL;
    }
    if (image->raw) {
        // Exactly one whitespace character separates the header from raw data.
        const int c = std::getc(f);
        if (c == EOF) return PNM_ERR_TRUNCATED;
        if (!is_space(c)) return PNM_ERR_HEADER;
    }

    // Then the arithmetic: both factors are below 2^31 and the channels at
    // most 3, so the product is below 2^64.
    const uint64_t total = uint64_t(cols) * uint64_t(rows) * (kind == 2 ? 3 : 1);
    if (total > PNM_MAX_SAMPLES || total > SIZE_MAX) return PNM_ERR_TOO_LARGE;
    return PNM_OK;
}

int pnm_readpnmsamples(FILE* f, pnm_image* image)
{
    image->samples = nullptr;
    const bool bits = image->format == PBM_FORMAT;
    const size_t cols = size_t(image->cols);
    const size_t rows = size_t(image->rows);

    block_ptr samples(nullptr, &std::free);
    if (image->raw && bits) {
        if (const int status = read_raw_bits(f, cols, rows, samples); status != PNM_OK)
            return status;
    } else {
        sample_buffer b;
        b.total = cols * rows * (image->format == PPM_FORMAT ? 3 : 1);
        const int status = image->raw ? read_raw(f, b) : read_plain(f, b, bits, image->maxval);
        if (status != PNM_OK) return status;
        if (!bits) {
            if (const int scaled = scale_samples(b.data.get(), b.size, image->maxval);
                scaled != PNM_OK)
                return scaled;
        }
        samples = std::move(b.data);
    }
    image->samples = samples.release();
    return PNM_OK;
}

int pnm_readpnm(FILE* f, pnm_image* image)
{
    const int status = pnm_readpnminit(f, image);
    return status != PNM_OK ? status : pnm_readpnmsamples(f, image);
}

const char* pnm_strerror(int status)
{
    switch (status) {
    case PNM_OK: return "no error";
    case PNM_ERR_MAGIC: return "not a PBM, PGM or PPM image";
    case PNM_ERR_HEADER: return "malformed PNM header";
    case PNM_ERR_MAXVAL: return "maxval above 255 is not supported";
    case PNM_ERR_TOO_LARGE: return "image too large";
    case PNM_ERR_TRUNCATED: return "premature end of image data";
    case PNM_ERR_DATA: return "malformed plain image data";
    case PNM_ERR_SAMPLE: return "sample value above maxval";
    case PNM_ERR_MEMORY: return "out of memory";
    default: return "unknown error";
    }
}
