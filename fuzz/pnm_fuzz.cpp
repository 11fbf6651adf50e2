// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through rastwrite's conversion, the code the
// program runs (rastwrite_begin, rastwrite_write, rastwrite_end), against
// pnm_readpnm's reading of the same bytes.
//
// The conversion must refuse exactly what pnm_readpnm refuses, with the
// same error (input that starts with PNG's signature is left to png_fuzz),
// except where it may stop earlier: an image too large for a
// rasterfile (from its header alone), or more than 256 colours for a
// colormap (before a later fault in the samples). What it writes must read
// back, through the library's reader, as the same pixels, every padding
// bit zero and nothing after the image. A regular file it read from must be
// left just after the image's last sample.
//
// The last input byte chooses the options: bits 0-1 the type (standard,
// RGB, byte-encoded twice), bit 2 a colormap, bit 3 input from a regular
// file (else a memory stream, as a pipe is read), bit 4 output into a
// regular file (the byte-encoded length patched, rows copied by the kernel)
// rather than a memory stream.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::fprintf(stderr, "pnm: %s\n", what);
    std::abort();
}

constexpr int32_t TYPES[] = {RASTER_TYPE_STANDARD, RASTER_TYPE_RGB, RASTER_TYPE_BYTE_ENCODED,
                             RASTER_TYPE_BYTE_ENCODED};

// A regular file in memory holding data, opened for reading from its
// start; nullptr where the system has none.
FILE* regular_file(const uint8_t* data, size_t size, const char* mode)
{
    const int fd = memfd_create("pnm_fuzz", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if ((size > 0 && write(fd, data, size) != ssize_t(size)) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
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

// The rasterfile read back through the library must hold the pixels of
// `pnm` (pnm_readpnm's samples), as the job said it would write them.
void check_output(const std::vector<uint8_t>& file, const rastwrite_job& job,
                  const pnm_image& pnm)
{
    // A rasterfile is at least its 32-byte header, so fmemopen has bytes.
    require(file.size() >= 32, "output shorter than a header");
    FILE* f = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
    require(f != nullptr, "fmemopen failed");
    raster_header h;
    require(raster_read_header(f, &h) == 0, "header unreadable");
    require(h.width == pnm.cols && h.height == pnm.rows && h.depth == job.depth &&
                h.type == job.type,
            "header differs");
    require(h.maptype == (job.indexed ? RASTER_MAP_EQUAL_RGB : RASTER_MAP_NONE), "map type");
    raster_colormap map = {};
    require(raster_read_colormap(f, &h, &map) == 0, "colormap unreadable");
    raster_image* image = raster_read_image(f, &h);
    const int64_t image_bytes = raster_image_bytes(h.width, h.height, h.depth);
    // The fuzz build reads no image larger than RASTER_DEFAULT_MAX_IMAGE_BYTES,
    // which a PNM image within its own limit can just pass.
    require(image != nullptr || uint64_t(image_bytes) > RASTER_DEFAULT_MAX_IMAGE_BYTES,
            "image unreadable");
    if (image) require(std::getc(f) == EOF, "bytes after the image data");
    std::fclose(f);

    const bool colour = pnm.format == PPM_FORMAT;
    const size_t cols = size_t(pnm.cols);
    for (size_t y = 0; image && y < size_t(pnm.rows); ++y) {
        const uint8_t* row = image->data->image + y * size_t(image->data->linebytes);
        const uint8_t* expected = pnm.samples + y * cols * (colour ? 3 : 1);
        size_t used = 0;  // bytes of the row the pixels take
        for (size_t x = 0; x < cols; ++x) {
            if (job.depth == 1) {
                require(((row[x / 8] >> (7 - x % 8)) & 1) == expected[x], "bit differs");
                used = x / 8 + 1;
            } else if (job.depth == 24) {
                const bool rgb = job.type == RASTER_TYPE_RGB;
                const uint8_t* p = row + 3 * x;
                require(p[rgb ? 0 : 2] == expected[3 * x] && p[1] == expected[3 * x + 1] &&
                            p[rgb ? 2 : 0] == expected[3 * x + 2],
                        "colour differs");
                used = 3 * x + 3;
            } else {
                const uint8_t v = row[x];
                if (job.indexed) {
                    require(v < map.length, "index past the colormap");
                    const size_t c = colour ? 3 * x : x;
                    require(map.map[0][v] == expected[c] &&
                                map.map[1][v] == expected[colour ? c + 1 : c] &&
                                map.map[2][v] == expected[colour ? c + 2 : c],
                            "colormap entry differs");
                } else {
                    require(v == expected[x], "grey differs");
                }
                used = x + 1;
            }
        }
        // Bits past the last pixel and the padding are zero.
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
    // A PNG image takes the conversion's other road, which png_fuzz drives.
    constexpr uint8_t PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= sizeof PNG_SIGNATURE && std::memcmp(data, PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0)
        return 0;
    const int32_t type = TYPES[options & 3];
    const bool colormap = options & 4;

    // pnm_readpnm: what the bytes hold, and how far the image reaches.
    std::vector<uint8_t> copy(data, data + size);
    copy.push_back(0);  // fmemopen wants a buffer even for no bytes
    FILE* plain_in = fmemopen(copy.data(), size, "rb");
    if (!plain_in) return 0;
    pnm_image pnm;
    const int expected = pnm_readpnm_within(plain_in, &pnm, FUZZ_MAX_SAMPLES);
    const long image_end = std::ftell(plain_in);
    std::fclose(plain_in);
    require(std::memchr(pnm.detail, 0, sizeof pnm.detail) != nullptr, "detail not terminated");
    require((expected == PNM_OK) == (pnm.samples != nullptr), "samples and status disagree");
    // Memory refused is a matter of the moment, not of the bytes.
    if (expected == PNM_ERR_MEMORY) return 0;

    FILE* in = (options & 8) ? regular_file(data, size, "rb") : nullptr;
    const bool from_file = in != nullptr;
    if (!in) in = fmemopen(copy.data(), size, "rb");
    char* memory_out = nullptr;
    size_t memory_out_bytes = 0;
    FILE* out = (options & 16) ? regular_file(nullptr, 0, "w+b") : nullptr;
    const bool into_file = out != nullptr;
    if (!out) out = open_memstream(&memory_out, &memory_out_bytes);
    if (!in || !out) std::abort();

    rastwrite_job job;
    int status = rastwrite_begin(&job, in, out, type, colormap, FUZZ_MAX_SAMPLES);
    if (status == RASTWRITE_OK) status = rastwrite_write(&job);
    const char* message = rastwrite_strerror(&job, status);
    require((status == RASTWRITE_OK) == (message[0] == 0), "message and status disagree");
    require(status != RASTWRITE_ERR_WRITE, "writing into memory failed");
    if (status != RASTWRITE_ERR_MEMORY) {
        const bool colour_map = colormap && pnm.format == PPM_FORMAT;
        const bool same = status == RASTWRITE_OK
                              ? expected == PNM_OK
                              : status == RASTWRITE_ERR_PNM && job.pnm_status == expected;
        const bool earlier =
            status == RASTWRITE_ERR_TOO_LARGE ||
            (status == RASTWRITE_ERR_COLOURS && colour_map &&
             (expected == PNM_OK || expected == PNM_ERR_SAMPLE));
        require(same || earlier, "the conversion and pnm_readpnm disagree");
    }
    rastwrite_end(&job);

    if (status == RASTWRITE_OK) {
        if (from_file)
            require(lseek(fileno(in), 0, SEEK_CUR) == off_t(image_end),
                    "input not left after the image");
        std::vector<uint8_t> file;
        if (into_file) {
            file = file_bytes(out);
        } else {
            require(std::fflush(out) == 0, "output not flushed");
            file.assign(memory_out, memory_out + memory_out_bytes);
        }
        check_output(file, job, pnm);
    }
    std::fclose(in);
    std::fclose(out);
    std::free(memory_out);
    std::free(pnm.samples);
    return 0;
}
