// SPDX-License-Identifier: MIT
// Outputs read back through the libraries that read their formats: libpng
// expands any PNG to 8-bit RGB rows; libtiff decodes a TIFF's strips, whose
// samples are taken as stored where they are the common kinds (bilevel,
// 8-bit grey, a palette, 8-bit RGB, top row first) and are otherwise
// expanded by libtiff to RGBA, so nothing here decodes either format. Both
// libraries are opened when first needed, as the writers open them
// (support/library.h).
//
// Each output is read from the disk once, after it was written, for both
// its digests: the file's bytes are hashed as the decoder reads them (a
// PNM or PNG front to back, a TIFF read whole into memory first).

#include "pixel_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <png.h>
#include <tiffio.h>

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "encode/formats.h"
#include "encode/tiff_library.h"
#include "support/library.h"
#include "support/tavrel.h"

namespace {

// The decoded rows, as 8-bit RGB, made into the PNM form and hashed.
struct pixel_hash {
    rastconv_pixel_shape shape;
    sha256_ctx sha;
    std::vector<uint8_t> row;  // one row in the PNM form
    bool fits = true;          // every pixel so far is one the form holds
    bool flip = false;         // flip the first sample's bits, as a test asks
};

void hash_begin(pixel_hash* h, const rastconv_pixel_shape& shape)
{
    h->shape = shape;
    const uint64_t w = shape.width;
    h->row.resize(size_t(shape.pnm_format == PBM_FORMAT ? (w + 7) / 8
                         : shape.pnm_format == PGM_FORMAT ? w
                                                          : 3 * w));
    sha256_init(&h->sha);
}

// A row already in the PNM form (h->row.size() bytes, which it may change
// for the test's flip).
void hash_form_row(pixel_hash* h, uint8_t* row)
{
    if (h->flip && !h->row.empty()) {
        row[0] ^= 0x80;
        h->flip = false;
    }
    sha256_update(&h->sha, h->row.size(), row);
}

void hash_rgb_row(pixel_hash* h, const uint8_t* rgb)
{
    const uint32_t w = h->shape.width;
    uint8_t* out = h->row.data();
    switch (h->shape.pnm_format) {
    case PBM_FORMAT:
        std::fill(h->row.begin(), h->row.end(), 0);
        for (uint32_t x = 0; x < w; ++x, rgb += 3) {
            const bool black = (rgb[0] | rgb[1] | rgb[2]) == 0;
            h->fits &= black || (rgb[0] & rgb[1] & rgb[2]) == 255;
            if (black) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        break;
    case PGM_FORMAT:
        for (uint32_t x = 0; x < w; ++x, rgb += 3) {
            h->fits &= rgb[0] == rgb[1] && rgb[1] == rgb[2];
            out[x] = rgb[0];
        }
        break;
    default:
        std::memcpy(out, rgb, size_t(w) * 3);
    }
    hash_form_row(h, out);
}

// Memory handed out again from one output to the next, neither cleared
// nor given back between them: clearing or mapping afresh the pages of a
// large buffer costs more than reading a small file.
struct scratch {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;

    // At least n bytes, or nullptr when there is not the memory.
    uint8_t* take(size_t n)
    {
        if (n > size) {
            bytes.reset();
            bytes.reset(new (std::nothrow) uint8_t[n]);
            size = bytes ? n : 0;
        }
        return bytes.get();
    }
};

// A file read through a stream whose every byte, in order, also goes into
// the SHA-256 of the file: PNM and PNG decoders read front to back.
struct hashed_file {
    int fd;
    sha256_ctx sha;
};

ssize_t on_hashed_read(void* cookie, char* buffer, size_t size)
{
    hashed_file* h = static_cast<hashed_file*>(cookie);
    ssize_t n;
    do n = read(h->fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n > 0) sha256_update(&h->sha, size_t(n), reinterpret_cast<const uint8_t*>(buffer));
    return n;
}

int on_hashed_close(void* cookie) { return close(static_cast<hashed_file*>(cookie)->fd); }

// The stream, or nullptr with errno set.
FILE* open_hashed(const char* path, hashed_file* h)
{
    h->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (h->fd < 0) return nullptr;
    sha256_init(&h->sha);
    FILE* f = fopencookie(h, "r", {on_hashed_read, nullptr, nullptr, on_hashed_close});
    if (!f) {
        const int error = errno;
        close(h->fd);
        errno = error;
        return nullptr;
    }
    // Fewer, larger reads; the large reads of the samples bypass it.
    (void)std::setvbuf(f, nullptr, _IOFBF, 64 << 10);
    return f;
}

// Reads what the decoder left of the file, so that the digest covers
// every byte, and closes the stream. Returns 0, or -1 with the reason in
// message when the file could not be read to its end.
int close_hashed(FILE* f, hashed_file* h, const char* path, uint8_t file_digest[32],
                 char* message, size_t bytes)
{
    char chunk[16 << 10];
    while (std::fread(chunk, 1, sizeof chunk, f) > 0) {
    }
    const bool read = !std::ferror(f);
    const int error = errno;
    std::fclose(f);
    if (!read) {
        std::snprintf(message, bytes, "cannot read '%s': %s", path, std::strerror(error));
        return -1;
    }
    sha256_digest(&h->sha, SHA256_DIGEST_SIZE, file_digest);
    return 0;
}

// ---------------------------------------------------------------------------
// PNM: the samples after the header are the form itself.

int pnm_pixels(const char* path, pixel_hash* h, uint8_t file_digest[32], bool* same,
               char* message, size_t bytes)
{
    hashed_file file;
    FILE* f = open_hashed(path, &file);
    if (!f) {
        std::snprintf(message, bytes, "cannot read '%s': %s", path, std::strerror(errno));
        return -1;
    }
    pnm_image image{};
    int status = pnm_readpnminit(f, &image);
    if (status == PNM_OK) {
        const pnm_raw_layout layout = pnm_rawlayout(&image);
        *same = image.format == h->shape.pnm_format && uint32_t(image.cols) == h->shape.width &&
                uint32_t(image.rows) == h->shape.height &&
                image.maxval == (image.format == PBM_FORMAT ? 1u : 255u) && !image.pam;
        if (image.raw && !image.pam) {
            // Raw samples are hashed as they stand, and must be exactly there.
            const uint64_t want = layout.row_bytes * uint64_t(image.rows);
            uint64_t got = 0;
            char chunk[64 << 10];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0; got += n) {
                if (h->flip) chunk[0] = char(chunk[0] ^ 0x80);
                h->flip = false;
                sha256_update(&h->sha, n, reinterpret_cast<const uint8_t*>(chunk));
            }
            if (std::ferror(f)) status = PNM_ERR_TRUNCATED;
            *same = *same && got == want;
        } else {
            uint8_t* data = nullptr;
            status = pnm_readpnmraw(f, &image, &data);
            if (status == PNM_OK && h->flip && layout.row_bytes * uint64_t(image.rows) > 0)
                data[0] ^= 0x80;
            if (status == PNM_OK)
                sha256_update(&h->sha, size_t(layout.row_bytes * uint64_t(image.rows)), data);
            std::free(data);
        }
    }
    if (status == PNM_OK) return close_hashed(f, &file, path, file_digest, message, bytes);
    std::fclose(f);
    std::snprintf(message, bytes, "cannot read the output '%s' back: %s", path,
                  pnm_error_text(&image, status));
    return -1;
}

// ---------------------------------------------------------------------------
// PNG, through libpng.

#define PNG_READ_FUNCTIONS(X) \
    X(create_read_struct) \
    X(create_info_struct) \
    X(destroy_read_struct) \
    X(get_error_ptr) \
    X(set_longjmp_fn) \
    X(longjmp) \
    X(init_io) \
    X(set_user_limits) \
    X(read_info) \
    X(get_IHDR) \
    X(set_expand) \
    X(set_gray_to_rgb) \
    X(set_strip_16) \
    X(set_strip_alpha) \
    X(read_update_info) \
    X(get_rowbytes) \
    X(read_row)

struct png_reading {
#define X(name) decltype(&::png_##name) name;
    PNG_READ_FUNCTIONS(X)
#undef X
    char error[160];
};

}  // namespace

struct rastconv_readback {
    bool png_found = false;
    png_reading png{};
    bool tiff_found = false;
    tiff_library tiff{};
    scratch file;   // a small TIFF read whole
    scratch strip;  // one of its strips
};

namespace {

// libpng hands its callbacks nothing but its own struct: the reading in
// progress is this thread's.
thread_local png_reading* reading = nullptr;

[[noreturn]] void on_png_error(png_structp png, png_const_charp text)
{
    if (!reading->error[0]) std::snprintf(reading->error, sizeof reading->error, "%s", text);
    reading->longjmp(png, 1);
    __builtin_unreachable();
}

void on_png_warning(png_structp, png_const_charp) {}

int png_open(rastconv_readback* keep, char* message, size_t bytes)
{
    if (keep->png_found) return 0;
    pm_library so;
    pm_library_open(&so, RASTCONV_LIBPNG);
#define X(name) so.find(&keep->png.name, "png_" #name);
    PNG_READ_FUNCTIONS(X)
#undef X
    if (pm_library_check(&so, "cannot read the PNG output back", message, bytes) != 0) return -1;
    keep->png_found = true;
    return 0;
}

int png_pixels(rastconv_readback* keep, const char* path, pixel_hash* h,
               uint8_t file_digest[32], bool* same, char* message, size_t bytes)
{
    if (png_open(keep, message, bytes) != 0) return -1;
    png_reading& lib = keep->png;
    lib.error[0] = '\0';
    hashed_file file;
    FILE* f = open_hashed(path, &file);
    if (!f) {
        std::snprintf(message, bytes, "cannot read '%s': %s", path, std::strerror(errno));
        return -1;
    }
    png_structp png = lib.create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error,
                                             on_png_warning);
    png_infop info = png ? lib.create_info_struct(png) : nullptr;
    // Obtained before the jump point, released after it: a jump skips nothing.
    uint8_t* volatile row = nullptr;
    reading = &lib;
    volatile int status = -1;
    if (png && info && !setjmp(*lib.set_longjmp_fn(png, longjmp, sizeof(jmp_buf)))) {
        lib.init_io(png, f);
        // Our own outputs reach rasterfile sizes, past libpng's default limit.
        lib.set_user_limits(png, 0x7fffffff, 0x7fffffff);
        lib.read_info(png, info);
        png_uint_32 width = 0, height = 0;
        int depth = 0, colour = 0, interlace = 0;
        lib.get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
        *same = width == h->shape.width && height == h->shape.height &&
                interlace == PNG_INTERLACE_NONE;
        if (*same) {
            lib.set_expand(png);
            lib.set_gray_to_rgb(png);
            lib.set_strip_16(png);
            lib.set_strip_alpha(png);
            lib.read_update_info(png, info);
            if (lib.get_rowbytes(png, info) == size_t(width) * 3) {
                row = static_cast<uint8_t*>(std::malloc(size_t(width) * 3));
                if (!row) std::snprintf(lib.error, sizeof lib.error, "out of memory");
                for (png_uint_32 y = 0; row && y < height; ++y) {
                    lib.read_row(png, row, nullptr);
                    hash_rgb_row(h, row);
                }
                status = row ? 0 : -1;
            } else {
                *same = false;
                status = 0;
            }
        } else {
            status = 0;
        }
    }
    if (png) lib.destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    reading = nullptr;
    std::free(row);
    if (status == 0) return close_hashed(f, &file, path, file_digest, message, bytes);
    std::fclose(f);
    std::snprintf(message, bytes, "cannot read the PNG output '%s' back: %s", path,
                  lib.error[0] ? lib.error : "out of memory");
    return status;
}

// ---------------------------------------------------------------------------
// TIFF, through libtiff.

// libtiff's messages while a TIFF is read back: the first error is kept.
thread_local char tiff_error[160];

void on_tiff_error(const char*, const char* format, va_list args)
{
    if (!tiff_error[0]) std::vsnprintf(tiff_error, sizeof tiff_error, format, args);
}

void on_tiff_warning(const char*, const char*, va_list) {}

// A TIFF given to libtiff through procedures of ours, which take the
// SHA-256 of the file as they go: libtiff reads a TIFF of ours front to
// back, so its reads hash the file, and what they skipped is read after.
// A TIFF of SMALL_TIFF_BYTES at most is read whole, with one read, and
// given from memory: a small file costs more in libtiff's many reads (for
// the header, each directory, tag and strip) than in decoding. A larger
// one is not: the pages of a new buffer as large as the file cost more,
// faulted in one by one, than the reads.
constexpr uint64_t SMALL_TIFF_BYTES = uint64_t(128) << 10;

struct tiff_file {
    int fd;
    const uint8_t* bytes;  // the whole file, when it was read so; else nullptr
    uint64_t size;
    uint64_t at;      // libtiff's position
    uint64_t hashed;  // the bytes before are in sha
    sha256_ctx sha;
};

tmsize_t on_tiff_read(thandle_t handle, void* buffer, tmsize_t size)
{
    tiff_file* f = static_cast<tiff_file*>(handle);
    if (size < 0) return -1;
    ssize_t n;
    if (f->bytes) {
        const uint64_t left = f->at < f->size ? f->size - f->at : 0;
        n = ssize_t(std::min<uint64_t>(uint64_t(size), left));
        if (n) std::memcpy(buffer, f->bytes + f->at, size_t(n));
    } else {
        do n = pread(f->fd, buffer, size_t(size), off_t(f->at));
        while (n < 0 && errno == EINTR);
        if (n < 0) return -1;
        if (f->at <= f->hashed && f->at + uint64_t(n) > f->hashed) {
            const uint64_t skip = f->hashed - f->at;
            sha256_update(&f->sha, size_t(uint64_t(n) - skip), static_cast<uint8_t*>(buffer) + skip);
            f->hashed = f->at + uint64_t(n);
        }
    }
    f->at += uint64_t(n);
    return tmsize_t(n);
}

tmsize_t on_tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t on_tiff_seek(thandle_t handle, toff_t offset, int whence)
{
    tiff_file* f = static_cast<tiff_file*>(handle);
    // Offsets are unsigned; a step back arrives wrapped and wraps back.
    f->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->at + offset : f->size + offset;
    return f->at;
}

int on_tiff_close(thandle_t) { return 0; }

toff_t on_tiff_size(thandle_t handle) { return static_cast<tiff_file*>(handle)->size; }

int on_tiff_map(thandle_t handle, void** base, toff_t* size)
{
    tiff_file* f = static_cast<tiff_file*>(handle);
    if (!f->bytes) return 0;
    *base = const_cast<uint8_t*>(f->bytes);
    *size = f->size;
    return 1;
}

void on_tiff_unmap(thandle_t, void*, toff_t) {}

// Opens the TIFF at path for on_tiff_read, reading it whole into `small`
// when it is small. Returns false with errno set when it cannot be read.
bool open_tiff_file(const char* path, scratch* small, tiff_file* f)
{
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) return false;
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        const int error = errno;
        close(f->fd);
        errno = error;
        return false;
    }
    f->bytes = nullptr;
    f->size = uint64_t(st.st_size);
    f->at = 0;
    f->hashed = 0;
    sha256_init(&f->sha);
    uint8_t* bytes = nullptr;
    if (S_ISREG(st.st_mode) && f->size > 0 && f->size <= SMALL_TIFF_BYTES &&
        (bytes = small->take(size_t(f->size))) != nullptr) {
        size_t got = 0;
        ssize_t n = 0;
        while (got < f->size && (n = read(f->fd, bytes + got, size_t(f->size) - got)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got += size_t(n);
        }
        // Cut short, it is read as a larger one is.
        if (got == f->size) {
            f->bytes = bytes;
            sha256_update(&f->sha, size_t(f->size), bytes);
            f->hashed = f->size;
        }
    }
    return true;
}

// Hashes what libtiff did not read in order (a file read whole had it
// all), to the file's end, and closes it. Returns false with errno set
// when it cannot be read.
bool close_tiff_file(tiff_file* f, uint8_t file_digest[32])
{
    bool read_all = true;
    if (!f->bytes) {
        uint8_t chunk[64 << 10];
        for (ssize_t n;;) {
            n = pread(f->fd, chunk, sizeof chunk, off_t(f->hashed));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                read_all = n == 0;
                break;
            }
            sha256_update(&f->sha, size_t(n), chunk);
            f->hashed += uint64_t(n);
        }
    }
    const int error = errno;
    close(f->fd);
    errno = error;
    if (read_all) sha256_digest(&f->sha, SHA256_DIGEST_SIZE, file_digest);
    return read_all;
}

// A strip of this many bytes at most, stored or as RGBA: our strips hold
// about 256 KiB stored, a bilevel one 2 Mi pixels, 8 MiB as RGBA.
constexpr uint64_t MAX_STRIP_BYTES = uint64_t(64) << 20;

// How a TIFF's samples stand, when they can be hashed as stored: one
// sample of 1 or 8 bits (grey, or an index into the colour map) or three
// of 8 bits (RGB), interleaved, unsigned, top row first, strips.
struct stored_samples {
    uint16_t photometric;
    uint16_t bits;
    const uint16_t* map[3];  // the colour map of a palette
    int map_shift;           // 8 for a map of 16-bit entries, 0 for 8-bit ones
};

bool samples_as_stored(const tiff_library& lib, TIFF* tif, stored_samples* s)
{
    uint16_t samples = 0, planar = 0, orientation = 0, format = 0;
    if (lib.IsTiled(tif) || lib.GetField(tif, TIFFTAG_PHOTOMETRIC, &s->photometric) != 1 ||
        lib.GetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s->bits) != 1 ||
        lib.GetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) != 1 ||
        lib.GetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar) != 1 ||
        lib.GetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation) != 1 ||
        lib.GetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format) != 1)
        return false;
    if (orientation != ORIENTATION_TOPLEFT || format != SAMPLEFORMAT_UINT ||
        (planar != PLANARCONFIG_CONTIG && samples > 1))
        return false;
    switch (s->photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK: return samples == 1 && (s->bits == 1 || s->bits == 8);
    case PHOTOMETRIC_RGB: return samples == 3 && s->bits == 8;
    case PHOTOMETRIC_PALETTE: {
        if (samples != 1 || (s->bits != 1 && s->bits != 2 && s->bits != 4 && s->bits != 8) ||
            lib.GetField(tif, TIFFTAG_COLORMAP, &s->map[0], &s->map[1], &s->map[2]) != 1)
            return false;
        // A map whose entries all fit in 8 bits is taken as 8-bit, as
        // libtiff's own RGBA reading takes it; else each entry's high byte.
        s->map_shift = 0;
        for (int c = 0; c < 3; ++c)
            for (uint32_t i = 0; i < (1u << s->bits); ++i)
                if (s->map[c][i] >= 256) s->map_shift = 8;
        return true;
    }
    default: return false;
    }
}

// One stored row hashed: straight when it already is the PNM form (PBM's 1
// is black, PGM's 0), else expanded to RGB first.
void hash_stored_row(pixel_hash* h, const stored_samples& s, const uint8_t* in, uint8_t* rgb)
{
    const uint32_t w = h->shape.width;
    uint8_t* out = h->row.data();
    const bool grey = s.photometric == PHOTOMETRIC_MINISWHITE ||
                      s.photometric == PHOTOMETRIC_MINISBLACK;
    // Stored 1 bits are black, stored 8-bit zeros white: MINISWHITE for
    // bilevel, MINISBLACK for grey, is the PNM's sense.
    const uint8_t invert = grey && (s.photometric == PHOTOMETRIC_MINISWHITE) == (s.bits == 8)
                               ? 0xff
                               : 0;
    if (grey && s.bits == 1 && h->shape.pnm_format == PBM_FORMAT) {
        const size_t bytes = h->row.size();
        for (size_t i = 0; i < bytes; ++i) out[i] = in[i] ^ invert;
        if (w & 7) out[bytes - 1] &= uint8_t(0xff00 >> (w & 7));  // the padding is 0
        hash_form_row(h, out);
        return;
    }
    if (grey && s.bits == 8 && h->shape.pnm_format == PGM_FORMAT) {
        for (uint32_t x = 0; x < w; ++x) out[x] = in[x] ^ invert;
        hash_form_row(h, out);
        return;
    }
    if (s.photometric == PHOTOMETRIC_RGB && h->shape.pnm_format == PPM_FORMAT) {
        std::memcpy(out, in, size_t(w) * 3);
        hash_form_row(h, out);
        return;
    }
    if (s.photometric == PHOTOMETRIC_RGB) {
        hash_rgb_row(h, in);
        return;
    }
    for (uint32_t x = 0; x < w; ++x) {
        const uint64_t bit = uint64_t(x) * s.bits;
        uint32_t v = in[bit >> 3];
        if (s.bits < 8) v = (v >> (8 - s.bits - (bit & 7))) & ((1u << s.bits) - 1);
        uint8_t* p = rgb + 3 * size_t(x);
        if (s.photometric == PHOTOMETRIC_PALETTE) {
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(s.map[c][v] >> s.map_shift);
        } else {
            // A bilevel sample, made 1 for black, is black or white.
            const uint8_t level = uint8_t(s.bits == 1 ? ((v ^ invert) & 1 ? 0 : 255) : v ^ invert);
            p[0] = p[1] = p[2] = level;
        }
    }
    hash_rgb_row(h, rgb);
}

// The samples as stored, strip by strip. Returns 0, or -1 with tiff_error
// set.
int tiff_stored_pixels(const tiff_library& lib, TIFF* tif, const stored_samples& s,
                       uint32_t rows_per_strip, scratch* strip_memory, pixel_hash* h)
{
    const uint32_t width = h->shape.width, height = h->shape.height;
    const uint64_t samples = s.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const uint64_t row_bytes = (uint64_t(width) * s.bits * samples + 7) / 8;
    const uint64_t strip_bytes = uint64_t(lib.StripSize64(tif));
    if (uint64_t(lib.ScanlineSize64(tif)) != row_bytes || strip_bytes > MAX_STRIP_BYTES ||
        strip_bytes < row_bytes * rows_per_strip) {
        std::snprintf(tiff_error, sizeof tiff_error, "strips of %u rows of %u pixels",
                      rows_per_strip, width);
        return -1;
    }
    uint8_t* const strip = strip_memory->take(size_t(strip_bytes) + 1);
    if (!strip) {
        std::snprintf(tiff_error, sizeof tiff_error, "out of memory");
        return -1;
    }
    std::vector<uint8_t> rgb(size_t(width) * 3);
    uint32_t index = 0;
    for (uint32_t y = 0; y < height; y += rows_per_strip, ++index) {
        const uint32_t rows = std::min(rows_per_strip, height - y);
        const tmsize_t got = lib.ReadEncodedStrip(tif, index, strip, tmsize_t(strip_bytes));
        if (got < 0 || uint64_t(got) < row_bytes * rows) {
            if (!tiff_error[0])
                std::snprintf(tiff_error, sizeof tiff_error, "strip %u is cut short", index);
            return -1;
        }
        for (uint32_t r = 0; r < rows; ++r)
            hash_stored_row(h, s, strip + size_t(r) * size_t(row_bytes), rgb.data());
    }
    return 0;
}

// Any other TIFF, as libtiff expands it to RGBA.
int tiff_rgba_pixels(const tiff_library& lib, TIFF* tif, uint32_t rows_per_strip, pixel_hash* h)
{
    const uint32_t width = h->shape.width, height = h->shape.height;
    const uint64_t strip_bytes = uint64_t(width) * rows_per_strip * 4;
    if (lib.IsTiled(tif) || strip_bytes > MAX_STRIP_BYTES) {
        std::snprintf(tiff_error, sizeof tiff_error, "strips of %u rows of %u pixels",
                      rows_per_strip, width);
        return -1;
    }
    uint32_t* strip = static_cast<uint32_t*>(std::malloc(size_t(strip_bytes)));
    if (!strip) {
        std::snprintf(tiff_error, sizeof tiff_error, "out of memory");
        return -1;
    }
    std::vector<uint8_t> rgb(size_t(width) * 3);
    int status = 0;
    for (uint32_t y = 0; status == 0 && y < height; y += rows_per_strip) {
        if (lib.ReadRGBAStrip(tif, y, strip) != 1) {
            status = -1;
            break;
        }
        // The strip comes bottom row first.
        const uint32_t rows = std::min(rows_per_strip, height - y);
        for (uint32_t r = rows; r-- > 0;) {
            const uint32_t* p = strip + size_t(r) * width;
            for (uint32_t x = 0; x < width; ++x) {
                rgb[3 * x] = uint8_t(TIFFGetR(p[x]));
                rgb[3 * x + 1] = uint8_t(TIFFGetG(p[x]));
                rgb[3 * x + 2] = uint8_t(TIFFGetB(p[x]));
            }
            hash_rgb_row(h, rgb.data());
        }
    }
    std::free(strip);
    return status;
}

int tiff_open(rastconv_readback* keep, char* message, size_t bytes)
{
    if (keep->tiff_found) return 0;
    if (tiff_library_load(&keep->tiff, "cannot read the TIFF output back", message, bytes) != 0)
        return -1;
    keep->tiff_found = true;
    return 0;
}

int tiff_pixels(rastconv_readback* keep, const char* path, pixel_hash* h,
                uint8_t file_digest[32], bool* same, char* message, size_t bytes)
{
    if (tiff_open(keep, message, bytes) != 0) return -1;
    const tiff_library& lib = keep->tiff;
    tiff_error[0] = '\0';
    const TIFFErrorHandler errors = lib.SetErrorHandler(on_tiff_error);
    const TIFFErrorHandler warnings = lib.SetWarningHandler(on_tiff_warning);
    int status = -1;
    tiff_file file;
    if (!open_tiff_file(path, &keep->file, &file)) {
        // libtiff says why, as it would have opening the file itself.
        const int error = errno;
        if (TIFF* tif = lib.Open(path, "rm")) lib.Close(tif);
        lib.SetErrorHandler(errors);
        lib.SetWarningHandler(warnings);
        std::snprintf(message, bytes, "cannot read the TIFF output '%s' back: %s", path,
                      tiff_error[0] ? tiff_error : std::strerror(error));
        return -1;
    }
    TIFF* tif = lib.ClientOpen(path, file.bytes ? "r" : "rm", &file, on_tiff_read, on_tiff_write,
                               on_tiff_seek, on_tiff_close, on_tiff_size, on_tiff_map,
                               on_tiff_unmap);
    if (tif) {
        uint32_t width = 0, height = 0, rows_per_strip = 0;
        const bool sized = lib.GetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
                           lib.GetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1;
        if (lib.GetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) != 1 || rows_per_strip > height)
            rows_per_strip = height;
        *same = sized && width == h->shape.width && height == h->shape.height;
        stored_samples stored{};
        if (!*same) {
            status = 0;
        } else if (rows_per_strip == 0) {
            std::snprintf(tiff_error, sizeof tiff_error, "strips of %u rows of %u pixels",
                          rows_per_strip, width);
        } else if (samples_as_stored(lib, tif, &stored)) {
            status = tiff_stored_pixels(lib, tif, stored, rows_per_strip, &keep->strip, h);
        } else {
            status = tiff_rgba_pixels(lib, tif, rows_per_strip, h);
        }
        lib.Close(tif);
    }
    lib.SetErrorHandler(errors);
    lib.SetWarningHandler(warnings);
    if (status != 0) {
        std::snprintf(message, bytes, "cannot read the TIFF output '%s' back: %s", path,
                      tiff_error[0] ? tiff_error : "not a TIFF");
        (void)close_tiff_file(&file, file_digest);
        return status;
    }
    if (!close_tiff_file(&file, file_digest)) {
        std::snprintf(message, bytes, "cannot read '%s': %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

rastconv_readback* rastconv_readback_new() { return new (std::nothrow) rastconv_readback; }

void rastconv_readback_free(rastconv_readback* keep) { delete keep; }

int rastconv_readback_open(rastconv_readback* keep, int format, char* message,
                           size_t message_bytes)
{
    // nettle, which the digests are taken with, is loaded too, and kept:
    // its functions are found when first used (support/nettle_opened.cpp),
    // in a library then already there. One missing is said then.
    pm_library nettle;
    pm_library_open(&nettle, RASTCONV_LIBNETTLE);
    return format == RASTCONV_FORMAT_PNG    ? png_open(keep, message, message_bytes)
           : format == RASTCONV_FORMAT_TIFF ? tiff_open(keep, message, message_bytes)
                                            : 0;
}

int rastconv_output_pixels(rastconv_readback* keep, const char* path, int format,
                           const rastconv_pixel_shape& expected, uint8_t digest[32],
                           uint8_t file_digest[32], bool* same_shape, char* message,
                           size_t message_bytes)
{
    std::unique_ptr<rastconv_readback> own;
    if (!keep) {
        own.reset(rastconv_readback_new());
        if (!own) {
            std::snprintf(message, message_bytes, "out of memory");
            return -1;
        }
        keep = own.get();
    }
    pixel_hash h;
    hash_begin(&h, expected);
    // The tests' way to see an output that does not hold its input's
    // pixels found: one sample flipped as if the file held it so.
    h.flip = std::getenv("RASTCONV_TEST_FLIP_OUTPUT_SAMPLE") != nullptr;
    *same_shape = false;
    const int status =
        format == RASTCONV_FORMAT_PNG
            ? png_pixels(keep, path, &h, file_digest, same_shape, message, message_bytes)
        : format == RASTCONV_FORMAT_TIFF
            ? tiff_pixels(keep, path, &h, file_digest, same_shape, message, message_bytes)
            : pnm_pixels(path, &h, file_digest, same_shape, message, message_bytes);
    if (status != 0) return -1;
    *same_shape = *same_shape && h.fits;
    sha256_digest(&h.sha, SHA256_DIGEST_SIZE, digest);
    return 0;
}
