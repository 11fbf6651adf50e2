// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as a PNG image through rastwrite's
// conversion, the code the program runs (rastwrite_begin, rastwrite_write,
// rastwrite_end). Input that does not start with PNG's signature gets one
// in front, so that every run reaches the PNG reader.
//
// A refusal must come with its message and leave the output empty. What
// the conversion writes must read back, through the library's reader, as
// the pixels libpng itself decodes from the same bytes: one-bit grey as
// bits (set for black), other grey and colour scaled to the nearest 8-bit
// level, a palette as the colormap and the indexes; every padding bit
// zero and nothing after the image. A regular file it read from must be
// left just after IEND.
//
// Mutated chunks would almost always fail their CRC first, so the target
// makes every whole chunk's CRC right unless the options say otherwise.
// The last input byte chooses the options: bits 0-1 the type (standard,
// RGB, byte-encoded twice), bit 2 a colormap, bit 3 input from a regular
// file (else a memory stream, as a pipe is read), bit 4 output into a
// regular file (the byte-encoded length patched) rather than a memory
// stream, bit 5 the CRCs left as they are.

#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"
#include "rastwrite/convert.h"
#include "support/tavrel.h"

namespace {

// Images of at most 4 Mi samples: a block sized from a header alone then
// stays within the fuzzer's 64 MB malloc limit, and each run is fast.
constexpr uint64_t FUZZ_MAX_SAMPLES = uint64_t(4) << 20;

// A failed check is a finding: abort so that the fuzzer keeps the input.
void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "png: %s\n", what);
    std::abort();
}

constexpr int32_t TYPES[] = {RASTER_TYPE_STANDARD, RASTER_TYPE_RGB, RASTER_TYPE_BYTE_ENCODED,
                             RASTER_TYPE_BYTE_ENCODED};
constexpr uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t word_at(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Writes the right CRC into every chunk that the bytes hold whole.
void fix_crcs(std::vector<uint8_t>& png)
{
    for (size_t at = sizeof SIGNATURE; png.size() - at >= 12;) {
        const uint32_t length = word_at(png.data() + at);
        if (length > png.size() - at - 12) return;
        const uint32_t crc = uint32_t(crc32(0, png.data() + at + 4, uInt(4 + length)));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
        at += 12 + size_t(length);
    }
}

// A regular file in memory holding data, opened from its start; nullptr
// where the system has none.
FILE* regular_file(const uint8_t* data, size_t size, const char* mode)
{
    const int fd = memfd_create("png_fuzz", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if ((size > 0 && write(fd, data, size) != ssize_t(size)) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

// What libpng decodes from the bytes, with no transformation but one byte
// for each sample of less than 8 bits: the oracle.
struct decoded {
    png_uint_32 width, height;
    int bit_depth, colour_type;
    int channels;
    size_t row_bytes;
    std::vector<uint8_t> rows;
    std::vector<png_color> palette;
    size_t end;  // bytes read, through IEND
};

struct memory_input {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

void read_memory(png_structp png, png_bytep data, size_t length)
{
    memory_input* in = static_cast<memory_input*>(png_get_io_ptr(png));
    if (length > in->bytes->size() - in->pos) png_error(png, "end of data");
    std::memcpy(data, in->bytes->data() + in->pos, length);
    in->pos += length;
}

void quiet(png_structp, png_const_charp) {}

void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// libpng's part of decode; false when it fails. The block and the row
// pointers are obtained before the jump can happen.
bool decode_with_libpng(png_structp png, png_infop info, decoded* d, png_bytep* rows,
                        int stage)
{
    if (setjmp(png_jmpbuf(png))) return false;
    if (stage == 0) {
        // Only the pixels matter: no limit, and no ancillary chunk read.
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        png_set_chunk_malloc_max(png, 0);
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        png_read_info(png, info);
        d->width = png_get_image_width(png, info);
        d->height = png_get_image_height(png, info);
        d->bit_depth = png_get_bit_depth(png, info);
        d->colour_type = png_get_color_type(png, info);
        png_colorp palette = nullptr;
        int entries = 0;
        if (png_get_PLTE(png, info, &palette, &entries) != 0)
            d->palette.assign(palette, palette + entries);
        if (d->bit_depth < 8) png_set_packing(png);
        (void)png_set_interlace_handling(png);
        png_read_update_info(png, info);
        d->channels = png_get_channels(png, info);
        d->row_bytes = png_get_rowbytes(png, info);
        return true;
    }
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

bool decode(const std::vector<uint8_t>& bytes, decoded* d)
{
    memory_input in = {&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &in, read_memory);
    bool ok = decode_with_libpng(png, info, d, nullptr, 0);
    if (ok) {
        d->rows.resize(d->row_bytes * d->height);
        std::vector<png_bytep> rows(d->height);
        for (size_t y = 0; y < d->height; ++y) rows[y] = d->rows.data() + y * d->row_bytes;
        ok = decode_with_libpng(png, info, d, rows.data(), 1);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    d->end = in.pos;
    return ok;
}

// The 8-bit level of sample v of this many bits, to the nearest.
uint32_t level(uint32_t v, int bits)
{
    const uint32_t maxval = (uint32_t(1) << bits) - 1;
    return (v * 255 + maxval / 2) / maxval;
}

uint32_t sample_at(const decoded& d, const uint8_t* row, size_t x, int c)
{
    if (d.bit_depth == 16) {
        const uint8_t* s = row + 2 * (x * size_t(d.channels) + size_t(c));
        return uint32_t(s[0]) << 8 | s[1];
    }
    return row[x * size_t(d.channels) + size_t(c)];
}

// Everything a stream holds, from its first byte.
std::vector<uint8_t> file_bytes(FILE* f)
{
    require(std::fflush(f) == 0, "output not flushed");
    struct stat st;
    require(fstat(fileno(f), &st) == 0, "output not examined");
    std::vector<uint8_t> out(size_t(st.st_size));
    require(pread(fileno(f), out.data(), out.size(), 0) == ssize_t(out.size()),
            "output not read back");
    return out;
}

// The rasterfile read back through the library must hold what libpng
// decodes, at the depth and with the colormap the image and -c call for.
void check_output(const std::vector<uint8_t>& file, const rastwrite_job& job, const decoded& d,
                  bool colormap)
{
    const bool palette = d.colour_type == PNG_COLOR_TYPE_PALETTE;
    const bool colour = (d.colour_type & PNG_COLOR_MASK_COLOR) && !palette;
    const bool bits = d.colour_type == PNG_COLOR_TYPE_GRAY && d.bit_depth == 1;
    const bool indexed = palette || (colormap && !bits);
    require(job.depth == (bits ? 1 : colour && !indexed ? 24 : 8) && job.indexed == indexed,
            "depth or colormap not the image's");

    require(file.size() >= 32, "output shorter than a header");
    FILE* f = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
    require(f != nullptr, "fmemopen failed");
    raster_header h;
    require(raster_read_header(f, &h) == 0, "header unreadable");
    require(uint32_t(h.width) == d.width && uint32_t(h.height) == d.height &&
                h.depth == job.depth && h.type == job.type,
            "header differs");
    require(h.maptype == (job.indexed ? RASTER_MAP_EQUAL_RGB : RASTER_MAP_NONE), "map type");
    raster_colormap map = {};
    require(raster_read_colormap(f, &h, &map) == 0, "colormap unreadable");
    if (palette) {
        require(map.length == int32_t(d.palette.size()), "colormap is not the palette");
        for (size_t i = 0; i < d.palette.size(); ++i)
            require(map.map[0][i] == d.palette[i].red && map.map[1][i] == d.palette[i].green &&
                        map.map[2][i] == d.palette[i].blue,
                    "colormap entry is not the palette's");
    }
    raster_image* image = raster_read_image(f, &h);
    const int64_t image_bytes = raster_image_bytes(h.width, h.height, h.depth);
    // The fuzz build reads no image larger than RASTER_DEFAULT_MAX_IMAGE_BYTES.
    require(image != nullptr || uint64_t(image_bytes) > RASTER_DEFAULT_MAX_IMAGE_BYTES,
            "image unreadable");
    if (image) require(std::getc(f) == EOF, "bytes after the image data");
    std::fclose(f);

    const size_t cols = d.width;
    for (size_t y = 0; image && y < d.height; ++y) {
        const uint8_t* row = image->data->image + y * size_t(image->data->linebytes);
        const uint8_t* in = d.rows.data() + y * d.row_bytes;
        size_t used = 0;  // bytes of the row the pixels take
        for (size_t x = 0; x < cols; ++x) {
            if (job.depth == 1) {
                // One-bit grey: 0 is black, a set bit.
                require(((row[x / 8] >> (7 - x % 8)) & 1) == (in[x] == 0 ? 1 : 0), "bit differs");
                used = x / 8 + 1;
                continue;
            }
            uint32_t expected[3];
            for (int c = 0; c < 3; ++c)
                expected[c] =
                    palette ? in[x] : level(sample_at(d, in, x, colour ? c : 0), d.bit_depth);
            if (job.depth == 24) {
                const bool rgb = job.type == RASTER_TYPE_RGB;
                const uint8_t* p = row + 3 * x;
                require(p[rgb ? 0 : 2] == expected[0] && p[1] == expected[1] &&
                            p[rgb ? 2 : 0] == expected[2],
                        "colour differs");
                used = 3 * x + 3;
                continue;
            }
            const uint8_t v = row[x];
            if (job.indexed && !palette) {
                require(v < map.length, "index past the colormap");
                require(map.map[0][v] == expected[0] && map.map[1][v] == expected[1] &&
                            map.map[2][v] == expected[2],
                        "colormap entry differs");
            } else {
                require(v == expected[0], "grey or index differs");
            }
            if (palette) require(v < map.length, "palette index past the colormap");
            used = x + 1;
        }
        if (job.depth == 1 && cols % 8 != 0)
            require((row[used - 1] & (0xff >> (cols % 8))) == 0, "padding bits set");
        for (size_t i = used; i < size_t(image->data->linebytes); ++i)
            require(row[i] == 0, "padding byte set");
    }
    raster_image_free(image);
    std::free(map.map[0]);
    if (map.type == RASTER_MAP_EQUAL_RGB) {
        std::free(map.map[1]);
        std::free(map.map[2]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t options = data[size - 1];
    --size;
    const int32_t type = TYPES[options & 3];
    const bool colormap = options & 4;

    const bool has_signature =
        size >= sizeof SIGNATURE && std::memcmp(data, SIGNATURE, sizeof SIGNATURE) == 0;
    const size_t prefix = has_signature ? 0 : sizeof SIGNATURE;
    std::vector<uint8_t> png(prefix + size);
    std::memcpy(png.data(), SIGNATURE, prefix);
    if (size > 0) std::memcpy(png.data() + prefix, data, size);
    if (!(options & 32)) fix_crcs(png);

    FILE* in = (options & 8) ? regular_file(png.data(), png.size(), "rb") : nullptr;
    const bool from_file = in != nullptr;
    if (!in) in = fmemopen(png.data(), png.size(), "rb");
    char* memory_out = nullptr;
    size_t memory_out_bytes = 0;
    FILE* out = (options & 16) ? regular_file(nullptr, 0, "w+b") : nullptr;
    const bool into_file = out != nullptr;
    if (!out) out = open_memstream(&memory_out, &memory_out_bytes);
    if (!in || !out) std::abort();

    rastwrite_job job;
    int status = rastwrite_begin(&job, in, out, type, colormap, FUZZ_MAX_SAMPLES);
    const bool begun = status == RASTWRITE_OK;
    if (begun) status = rastwrite_write(&job);
    const char* message = rastwrite_strerror(&job, status);
    require((status == RASTWRITE_OK) == (message[0] == 0), "message and status disagree");
    require(job.png, "not read as a PNG image");
    require(status == RASTWRITE_OK || status == RASTWRITE_ERR_PNG ||
                status == RASTWRITE_ERR_TOO_LARGE || status == RASTWRITE_ERR_COLOURS ||
                status == RASTWRITE_ERR_MEMORY,
            "an unexpected refusal");
    // What begin accepted was decoded whole, so writing cannot refuse it.
    require(!begun || status == RASTWRITE_OK, "refused after the output began");
    rastwrite_end(&job);

    std::vector<uint8_t> file;
    if (into_file) {
        file = file_bytes(out);
    } else {
        require(std::fflush(out) == 0, "output not flushed");
        file.assign(memory_out, memory_out + memory_out_bytes);
    }
    if (status != RASTWRITE_OK) require(file.empty(), "a refusal wrote output");
    if (status == RASTWRITE_OK) {
        decoded d = {};
        require(decode(png, &d), "written, but libpng refuses the image");
        if (from_file)
            require(lseek(fileno(in), 0, SEEK_CUR) == off_t(d.end), "input not left after IEND");
        check_output(file, job, d, colormap);
    }
    std::fclose(in);
    std::fclose(out);
    std::free(memory_out);
    return 0;
}
