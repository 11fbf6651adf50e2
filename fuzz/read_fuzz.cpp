// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through rastconv's whole conversion, exactly
// as the program runs it: the byte source, the decoder, the completeness
// check, the colormap tables, the output kind, the packers and the writers.
//
// The last input byte chooses options; the bytes before it are the file.
//   bits 0-1: where the bytes come from: 0 memory that can be read again,
//             as a regular file can; 1 memory read once, as from a pipe;
//             2 a real file, through its descriptor
//   bit 2:    plain PNM instead of raw
//   bit 3:    PNG or TIFF instead of PNM
//   bit 4:    TIFF rather than PNG
//   bits 5-6: the PNG level (0, 1, 6 or 9), or the TIFF compression (none,
//             LZW, Deflate, or none as BigTIFF)
// PNM goes to /dev/null; PNG into memory and TIFF into a temporary file.
// Those of small images are read back with libpng and libtiff and must
// hold the pixels of the same input's PNM output, or the target aborts.
// The conversion's context caps images at 4 MiB, as an embedding program
// sets its own limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/null_output.h"
#include "encode/convert.h"
#include "encode/formats.h"
#include "support/source.h"
#include "tests/decoded_image.h"

namespace {

// Images up to this many pixels are read back and compared.
constexpr uint64_t COMPARED_PIXELS = 1 << 16;
// The largest stored image a conversion is let write.
constexpr uint64_t MAX_IMAGE_BYTES = 4 << 20;

// A real file holding the bytes, its descriptor at the start; -1 on failure.
int file_of(const uint8_t* data, size_t size)
{
    FILE* f = std::tmpfile();
    if (!f) return -1;
    const int fd = dup(fileno(f));
    const bool written = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
    std::fclose(f);
    if (fd < 0 || !written || lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The whole of a file written through f's descriptor.
std::string contents(FILE* f)
{
    std::fflush(f);
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return {};
    std::string bytes(size_t(st.st_size), '\0');
    const ssize_t n = pread(fileno(f), bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
}

// The whole conversion into PNM, through a context with the fuzz build's
// small limit on the image.
bool convert(pm_source* src, raster_input* image, FILE* out, bool plain)
{
    char message[256];
    return raster_input_prepare(src, image, message, sizeof message) == 0 &&
           rastconv_write_pnm(src, image, out, plain, message, sizeof message) == 0;
}

// Writes the prepared image as PNG or TIFF as the options say; when that
// succeeds for a small image, converts the same bytes to PNM and aborts
// unless both read back as the same pixels.
void write_image(pm_source* src, raster_input* prepared, const uint8_t* data, size_t bytes,
                 unsigned options)
{
    raster_input& image = *prepared;
    char message[256];
    if (raster_input_prepare(src, &image, message, sizeof message) != 0) return;
    const bool tiff = options & 16;
    const unsigned variant = (options >> 5) & 3;
    std::string written;
    if (tiff) {
        rastconv_tiff_options settings;
        settings.compression = variant == 3 ? RASTCONV_TIFF_NONE : int(variant);
        settings.bigtiff = variant == 3;
        FILE* out = std::tmpfile();
        if (!out) return;
        if (rastconv_write_tiff(src, &image, out, &settings, message, sizeof message) == 0)
            written = contents(out);
        std::fclose(out);
    } else {
        static const int levels[] = {0, 1, 6, 9};
        rastconv_png_options settings;
        settings.level = levels[variant];
        char* buffer = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buffer, &size);
        if (!out) return;
        const bool ok = rastconv_write_png(src, &image, out, &settings, message, sizeof message) == 0;
        std::fclose(out);
        if (ok) written.assign(buffer, size);
        std::free(buffer);
    }
    const raster_header& h = image.header;
    if (written.empty() || uint64_t(h.width) * uint64_t(h.height) > COMPARED_PIXELS) return;

    pm_source again;
    pm_source_open_memory(&again, data, bytes, true);
    FILE* pnm_out = std::tmpfile();
    if (!pnm_out) return;
    const bool converted = convert(&again, &image, pnm_out, false);
    pm_source_close(&again);
    const std::string pnm = contents(pnm_out);
    std::fclose(pnm_out);
    if (!converted) std::abort();  // the same bytes converted once already
    const decoded_image want = decode_pnm(pnm);
    const decoded_image got = tiff ? decode_tiff(written) : decode_png(written);
    if (!want.error.empty() || !got.error.empty() || got.width != want.width ||
        got.height != want.height || got.rgb != want.rgb) {
        std::fprintf(stderr, "read_fuzz: %s output differs from PNM: %s %s\n",
                     tiff ? "TIFF" : "PNG", got.form.c_str(), got.error.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const unsigned options = data[size - 1];
    const size_t file_bytes = size - 1;
    FILE* out = fuzz_null_output("read_fuzz");
    if (!out) return 0;

    pm_source src;
    int fd = -1;
    switch (options & 3) {
    case 2:
        fd = file_of(data, file_bytes);
        if (fd < 0 || pm_source_open(&src, fd) != 0) {
            if (fd >= 0) close(fd);
            return 0;
        }
        break;
    case 1:
        pm_source_open_memory(&src, data, file_bytes, false);
        break;
    default:
        pm_source_open_memory(&src, data, file_bytes, true);
        break;
    }
    raster_input image{};
    image.limits.max_image_bytes = MAX_IMAGE_BYTES;
    if (options & 8)
        write_image(&src, &image, data, file_bytes, options);
    else
        (void)convert(&src, &image, out, options & 4);
    raster_input_release(&image);
    pm_source_close(&src);
    if (fd >= 0) close(fd);
    return 0;
}
