// SPDX-License-Identifier: MIT
// PNM input: PBM, PGM and PPM in their plain and raw forms, and PAM of the
// black-and-white, grey and colour tuple types; samples of up to 16 bits.

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "raster/raster_source.h"
#include "tavrel.h"

namespace {

// Numbers in a header or plain data saturate here: above any dimension,
// maxval or sample that could be accepted, and far from wrapping.
constexpr uint64_t NUMBER_CEILING = uint64_t(1) << 40;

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

// Room for `total` bytes, obtained as the data arrives, as the codec's
// source grows (raster_grown_capacity): a stream shorter than its header
// promises costs at most twice what it held, or the first block.
struct sample_buffer {
    block_ptr data{nullptr, &std::free};
    size_t size = 0;
    size_t capacity = 0;
    size_t total = 0;
};

bool grow(sample_buffer& b)
{
    const size_t capacity = raster_grown_capacity(b.capacity, b.total);
    if (capacity == b.capacity) return false;
    void* p = std::realloc(b.data.get(), capacity);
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

// How the samples of a PGM, PPM or PAM image lie in the raw form.
struct sample_layout {
    size_t file_channels;  // samples per pixel in the file, alpha included
    size_t kept_channels;  // 1 or 3: those the image keeps
    bool wide;             // two bytes per sample, most significant first
};

sample_layout layout_of(const pnm_image& image)
{
    const size_t kept = image.format == PPM_FORMAT ? 3 : 1;
    return {kept + (image.alpha ? 1 : 0), kept, image.maxval > 255};
}

// Checks every sample of `pixels` pixels against maxval and stores the
// kept ones through `table`, dropping the alpha plane. `out` may be `in`
// itself: a stored sample takes one byte and a file sample at least one,
// so no write gets ahead of the samples still to be read.
int convert_samples(const uint8_t* in, uint8_t* out, size_t pixels, const sample_layout& l,
                    const uint8_t* table, uint32_t maxval)
{
    if (!l.wide && l.file_channels == l.kept_channels) {
        const size_t count = pixels * l.kept_channels;
        for (size_t i = 0; i < count; ++i) {
            if (in[i] > maxval) return PNM_ERR_SAMPLE;
            out[i] = table[in[i]];
        }
        return PNM_OK;
    }
    const size_t step = l.wide ? 2 : 1;
    for (size_t i = 0; i < pixels; ++i) {
        for (size_t c = 0; c < l.file_channels; ++c, in += step) {
            const uint32_t v = l.wide ? uint32_t(in[0]) << 8 | in[1] : in[0];
            if (v > maxval) return PNM_ERR_SAMPLE;
            if (c < l.kept_channels) *out++ = table[v];
        }
    }
    return PNM_OK;
}

void set_detail(pnm_image* image, const char* format, ...) __attribute__((format(printf, 2, 3)));

void set_detail(pnm_image* image, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(image->detail, sizeof image->detail, format, args);
    va_end(args);
}

// maxval 0 has no scale, and more than 16 bits fits no sample.
int check_maxval(pnm_image* image, uint64_t maxval)
{
    image->maxval = maxval > UINT32_MAX ? UINT32_MAX : uint32_t(maxval);
    if (maxval >= 1 && maxval <= PNM_MAXVAL_MAX) return PNM_OK;
    if (maxval < NUMBER_CEILING)
        set_detail(image, "maxval %llu is out of range (1 to 65535)",
                   static_cast<unsigned long long>(maxval));
    return PNM_ERR_MAXVAL;
}

// Wide enough for any keyword line a PAM writer produces; comments may be
// longer, since they are skipped rather than held.
constexpr size_t PAM_LINE_BYTES = 128;

struct pam_tuple_type {
    const char* name;
    int format;
    bool alpha;
    uint64_t depth;
};

constexpr pam_tuple_type PAM_TUPLE_TYPES[] = {
    {"BLACKANDWHITE", PBM_FORMAT, false, 1}, {"BLACKANDWHITE_ALPHA", PBM_FORMAT, true, 2},
    {"GRAYSCALE", PGM_FORMAT, false, 1},     {"GRAYSCALE_ALPHA", PGM_FORMAT, true, 2},
    {"RGB", PPM_FORMAT, false, 3},           {"RGB_ALPHA", PPM_FORMAT, true, 4},
};

// One header line without its newline, leading whitespace, blank lines and
// comments. Returns its length, or -1 when the stream ends first (or the
// line is too long, which the detail names).
int read_pam_line(FILE* f, char (&line)[PAM_LINE_BYTES], pnm_image* image)
{
    for (;;) {
        int c = std::getc(f);
        while (c != '\n' && is_space(c)) c = std::getc(f);
        if (c == '\n') continue;
        if (c == '#') {
            while (c != '\n' && c != EOF) c = std::getc(f);
            if (c == '\n') continue;
        }
        size_t n = 0;
        for (; c != '\n'; c = std::getc(f)) {
            if (c == EOF) return -1;
            if (n + 1 == PAM_LINE_BYTES) {
                set_detail(image, "PAM header line '%.20s...' is too long", line);
                return -1;
            }
            line[n++] = char(c);
        }
        while (n > 0 && is_space(static_cast<unsigned char>(line[n - 1]))) --n;
        line[n] = 0;
        return int(n);
    }
}

// A PAM header from the line after "P7" to ENDHDR's newline. Fields may
// come in any order; TUPLTYPE lines join with a space, as writers that
// split a long type expect.
int read_pam_header(FILE* f, pnm_image* image)
{
    const char* const names[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    uint64_t values[4] = {0, 0, 0, 0};
    bool given[4] = {false, false, false, false};
    char tuple_type[PAM_LINE_BYTES] = "";
    char line[PAM_LINE_BYTES];
    for (;;) {
        if (read_pam_line(f, line, image) < 0) {
            if (!image->detail[0]) set_detail(image, "PAM header ends before ENDHDR");
            return PNM_ERR_HEADER;
        }
        char* value = line;
        while (*value && !is_space(static_cast<unsigned char>(*value))) ++value;
        if (*value) *value++ = 0;
        while (is_space(static_cast<unsigned char>(*value))) ++value;
        if (!std::strcmp(line, "ENDHDR")) break;
        if (!std::strcmp(line, "TUPLTYPE")) {
            size_t used = std::strlen(tuple_type);
            if (used > 0 && used + 1 < sizeof tuple_type) tuple_type[used++] = ' ';
            for (const char* p = value; *p && used + 1 < sizeof tuple_type; ++p)
                tuple_type[used++] = *p;
            tuple_type[used] = 0;
            continue;
        }
        int field = 0;
        while (field < 4 && std::strcmp(line, names[field])) ++field;
        if (field == 4) {
            set_detail(image, "PAM header keyword '%.40s' is not understood", line);
            return PNM_ERR_HEADER;
        }
        uint64_t v = 0;
        const char* p = value;
        for (; is_digit(*p); ++p)
            if (v < NUMBER_CEILING) v = std::min(v * 10 + uint64_t(*p - '0'), NUMBER_CEILING);
        if (p == value || *p) {
            set_detail(image, "PAM %s '%.40s' is not a number", names[field], value);
            return PNM_ERR_HEADER;
        }
        values[field] = v;
        given[field] = true;
    }
    for (int field = 0; field < 4; ++field) {
        if (!given[field]) {
            set_detail(image, "PAM header has no %s line", names[field]);
            return PNM_ERR_HEADER;
        }
    }
    for (int field = 0; field < 2; ++field) {
        if (values[field] == 0) {
            set_detail(image, "PAM %s is 0", names[field]);
            return PNM_ERR_HEADER;
        }
    }
    if (values[0] > INT32_MAX || values[1] > INT32_MAX) return PNM_ERR_TOO_LARGE;
    image->cols = int32_t(values[0]);
    image->rows = int32_t(values[1]);
    if (const int status = check_maxval(image, values[3]); status != PNM_OK) return status;

    const uint64_t depth = values[2];
    const pam_tuple_type* type = nullptr;
    for (const pam_tuple_type& t : PAM_TUPLE_TYPES) {
        const bool named = tuple_type[0] && !std::strcmp(t.name, tuple_type);
        // Without a type, the depth alone decides; never black-and-white,
        // which is grey with maxval 1 anyway.
        const bool by_depth = !tuple_type[0] && t.format != PBM_FORMAT && t.depth == depth;
        if (named || by_depth) type = &t;
    }
    if (!type && tuple_type[0]) {
        set_detail(image, "PAM tuple type '%.40s' is not supported", tuple_type);
        return PNM_ERR_UNSUPPORTED;
    }
    if (!type) {
        set_detail(image, "PAM depth %llu without a tuple type is not supported",
                   static_cast<unsigned long long>(depth));
        return PNM_ERR_UNSUPPORTED;
    }
    if (depth != type->depth) {
        set_detail(image, "PAM tuple type '%s' needs depth %llu, not %llu", type->name,
                   static_cast<unsigned long long>(type->depth),
                   static_cast<unsigned long long>(depth));
        return PNM_ERR_UNSUPPORTED;
    }
    if (type->format == PBM_FORMAT && image->maxval != 1) {
        set_detail(image, "PAM tuple type '%s' needs maxval 1, not %u", type->name,
                   unsigned(image->maxval));
        return PNM_ERR_UNSUPPORTED;
    }
    image->format = type->format;
    image->alpha = type->alpha;
    return PNM_OK;
}

// The PBM, PGM or PPM header after the magic number, up to the first sample.
int read_pnm_header(FILE* f, pnm_image* image)
{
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
        if (maxval < 0) return PNM_ERR_HEADER;
        if (const int status = check_maxval(image, uint64_t(maxval)); status != PNM_OK)
            return status;
    }
    if (image->raw) {
        // One whitespace character separates the header from raw data, or
        // a comment straight after the last number, up to its newline.
        int c = std::getc(f);
        if (c == '#')
            while (c != '\n' && c != EOF) c = std::getc(f);
        if (c == EOF) return PNM_ERR_TRUNCATED;
        if (!is_space(c)) return PNM_ERR_HEADER;
    }
    return PNM_OK;
}

}  // namespace

int pnm_readpnminit(FILE* f, pnm_image* image)
{
    return pnm_readpnminit_within(f, image, PNM_MAX_SAMPLES);
}

int pnm_readpnminit_within(FILE* f, pnm_image* image, uint64_t max_samples)
{
    image->samples = nullptr;
    image->detail[0] = 0;
    image->cols = 0;
    image->rows = 0;
    image->maxval = 1;
    image->raw = false;
    image->pam = false;
    image->alpha = false;
    if (std::getc(f) != 'P') return PNM_ERR_MAGIC;
    const int digit = std::getc(f);
    if (digit < '1' || digit > '7') return PNM_ERR_MAGIC;
    image->pam = digit == '7';
    image->raw = digit >= '4';
    image->format = image->pam ? PGM_FORMAT : PBM_FORMAT + (digit - '1') % 3;
    int after_magic = std::getc(f);
    if (after_magic != '#' && !is_space(after_magic)) return PNM_ERR_MAGIC;
    int status;
    if (image->pam) {
        // "P7" stands alone on its line; "P7 332" is another format.
        if (after_magic == '#')
            while (after_magic != '\n' && after_magic != EOF) after_magic = std::getc(f);
        while (after_magic != '\n' && is_space(after_magic)) after_magic = std::getc(f);
        if (after_magic != '\n') return PNM_ERR_MAGIC;
        status = read_pam_header(f, image);
    } else {
        std::ungetc(after_magic, f);
        status = read_pnm_header(f, image);
    }
    if (status != PNM_OK) return status;

    // Then the arithmetic: both factors are below 2^31 and the samples per
    // pixel at most 4, so the product is below 2^64.
    const uint64_t total =
        uint64_t(image->cols) * uint64_t(image->rows) * layout_of(*image).file_channels;
    if (total > max_samples || total > SIZE_MAX / 2) return PNM_ERR_TOO_LARGE;
    return PNM_OK;
}

pnm_raw_layout pnm_rawlayout(const pnm_image* image)
{
    const uint64_t cols = uint64_t(image->cols);
    if (image->format == PBM_FORMAT && !image->pam) return {(cols + 7) / 8, 1, 0};
    const sample_layout l = layout_of(*image);
    const uint32_t sample_bytes = l.wide ? 2 : 1;
    return {cols * l.file_channels * sample_bytes, uint32_t(l.file_channels), sample_bytes};
}

int pnm_readpnmraw(FILE* f, pnm_image* image, uint8_t** data)
{
    *data = nullptr;
    image->detail[0] = 0;
    const pnm_raw_layout layout = pnm_rawlayout(image);
    // pnm_readpnminit kept the samples below SIZE_MAX / 2, two bytes each
    // at most, and a row of bits is smaller than a row of bytes.
    const size_t row_bytes = size_t(layout.row_bytes);
    const size_t rows = size_t(image->rows);
    sample_buffer b;
    b.total = row_bytes * rows;
    if (image->raw) {
        if (const int status = read_raw(f, b); status != PNM_OK) return status;
        *data = b.data.release();
        return PNM_OK;
    }
    // Plain numbers, each checked and stored as raw data would hold it.
    const size_t row_samples = size_t(image->cols) * layout.channels;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t i = 0; i < row_samples; ++i) {
            // Where this sample's bytes go, and room for them.
            const size_t at = r * row_bytes +
                              (layout.sample_bytes == 0 ? i / 8 : i * layout.sample_bytes);
            while (at + std::max<size_t>(layout.sample_bytes, 1) > b.capacity)
                if (!grow(b)) return PNM_ERR_MEMORY;
            uint8_t* const row = b.data.get() + r * row_bytes;
            const int c = next_token_char(f);
            if (c == EOF) return PNM_ERR_TRUNCATED;
            if (!is_digit(c)) return PNM_ERR_DATA;
            if (layout.sample_bytes == 0) {
                // Bits need no separator: each digit is a sample.
                if (c > '1') return PNM_ERR_DATA;
                if (i % 8 == 0) row[i / 8] = 0;
                row[i / 8] |= uint8_t((c - '0') << (7 - i % 8));
                continue;
            }
            const uint64_t v = read_digits(f, c);
            if (v > image->maxval) return PNM_ERR_SAMPLE;
            if (layout.sample_bytes == 2) {
                row[2 * i] = uint8_t(v >> 8);
                row[2 * i + 1] = uint8_t(v);
            } else {
                row[i] = uint8_t(v);
            }
        }
    }
    *data = b.data.release();
    return PNM_OK;
}

void pnm_scaletable(uint32_t maxval, uint8_t* table)
{
    // maxval is at most 65535, so v * 255 stays below 2^24.
    for (uint32_t v = 0; v <= maxval; ++v) table[v] = uint8_t((v * 255 + maxval / 2) / maxval);
}

int pnm_readpnm(FILE* f, pnm_image* image)
{
    return pnm_readpnm_within(f, image, PNM_MAX_SAMPLES);
}

int pnm_readpnm_within(FILE* f, pnm_image* image, uint64_t max_samples)
{
    int status = pnm_readpnminit_within(f, image, max_samples);
    uint8_t* data = nullptr;
    if (status == PNM_OK) status = pnm_readpnmraw(f, image, &data);
    if (status != PNM_OK) return status;
    block_ptr raw(data, &std::free);
    const size_t cols = size_t(image->cols);
    const size_t rows = size_t(image->rows);

    // PBM rows hold eight pixels to a byte, 1 for black as here.
    if (image->format == PBM_FORMAT && !image->pam) {
        block_ptr samples(static_cast<uint8_t*>(std::malloc(cols * rows)), &std::free);
        if (!samples) return PNM_ERR_MEMORY;
        const size_t packed_row = (cols + 7) / 8;
        uint8_t* out = samples.get();
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t* in = raw.get() + r * packed_row;
            for (size_t x = 0; x < cols; ++x) *out++ = (in[x / 8] >> (7 - x % 8)) & 1;
        }
        image->samples = samples.release();
        return PNM_OK;
    }

    // Every value 0..maxval mapped to what the image stores: 0-255, or for
    // PAM BLACKANDWHITE (1 white) the bit with 1 black.
    block_ptr table(static_cast<uint8_t*>(std::malloc(size_t(image->maxval) + 1)), &std::free);
    if (!table) return PNM_ERR_MEMORY;
    if (image->format == PBM_FORMAT) {
        table.get()[0] = 1;
        table.get()[1] = 0;
    } else {
        pnm_scaletable(image->maxval, table.get());
    }
    status = convert_samples(raw.get(), raw.get(), cols * rows, layout_of(*image), table.get(),
                             image->maxval);
    if (status != PNM_OK) return status;
    image->samples = raw.release();
    return PNM_OK;
}

namespace {

// A short lower-case message for a PNM reader's result.
const char* pnm_strerror(int status)
{
    switch (status) {
    case PNM_OK: return "no error";
    case PNM_ERR_MAGIC: return "not a PBM, PGM, PPM or PAM image";
    case PNM_ERR_HEADER: return "malformed PNM header";
    case PNM_ERR_MAXVAL: return "maxval out of range (1 to 65535)";
    case PNM_ERR_TOO_LARGE: return "image too large";
    case PNM_ERR_TRUNCATED: return "premature end of image data";
    case PNM_ERR_DATA: return "malformed plain image data";
    case PNM_ERR_SAMPLE: return "sample value above maxval";
    case PNM_ERR_MEMORY: return "out of memory";
    case PNM_ERR_UNSUPPORTED: return "unsupported PAM image";
    default: return "unknown error";
    }
}

}  // namespace

const char* pnm_error_text(const pnm_image* image, int status)
{
    return image->detail[0] ? image->detail : pnm_strerror(status);
}
