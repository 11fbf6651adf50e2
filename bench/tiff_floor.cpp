// SPDX-License-Identifier: MIT
// tiff_floor: the uncompressed TIFF through libtiff. Writes the rows file
// that make_inputs wrote for an image (png_encode.h: the pixels as PNG and
// TIFF hold them) as the TIFF rastconv writes, with libtiff, from memory
// (the file mapped), each strip handed over as it is: libtiff's own cost
// for the same bytes.
//
//   tiff_floor ROWSFILE > out.tif

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "encode/formats.h"
#include "png_encode.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tiff_floor ROWSFILE\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        std::fprintf(stderr, "tiff_floor: cannot read %s\n", argv[1]);
        return 1;
    }
    const size_t bytes = size_t(st.st_size);
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    bench_png_image im;
    if (map == MAP_FAILED || !bench_png_rows_parse(static_cast<const uint8_t*>(map), bytes, &im)) {
        std::fprintf(stderr, "tiff_floor: %s is not a rows file\n", argv[1]);
        return 1;
    }
    const bool palette = im.color_type == PNG_COLOR_TYPE_PALETTE;
    const bool rgb = im.color_type == PNG_COLOR_TYPE_RGB;
    const uint16_t photometric = palette ? PHOTOMETRIC_PALETTE
                                 : rgb   ? PHOTOMETRIC_RGB
                                 : im.bits == 1 ? PHOTOMETRIC_MINISWHITE
                                                : PHOTOMETRIC_MINISBLACK;
    const uint32_t rows_per_strip = uint32_t(std::min<uint64_t>(
        im.height, std::max<uint64_t>(1, RASTCONV_TIFF_STRIP_BYTES / im.row_bytes)));
    TIFF* tif = TIFFFdOpen(1, "standard output", "wl");
    if (!tif) return 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, im.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, rgb ? 3 : 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    if (palette) {
        // 2^bits entries, black past the palette's.
        const size_t entries = size_t(1) << im.bits;
        std::vector<uint16_t> colours(3 * entries, 0);
        for (size_t i = 0; i < size_t(im.entries) && i < entries; ++i)
            for (size_t c = 0; c < 3; ++c)
                colours[c * entries + i] = uint16_t(im.palette[3 * i + c] * 257);
        TIFFSetField(tif, TIFFTAG_COLORMAP, colours.data(), colours.data() + entries,
                     colours.data() + 2 * entries);
    }
    uint32_t strip = 0;
    for (uint32_t y = 0; y < im.height; y += rows_per_strip, ++strip) {
        const size_t n = std::min(rows_per_strip, im.height - y);
        // libtiff leaves raw strips as they are.
        void* first = const_cast<uint8_t*>(im.rows + size_t(y) * im.row_bytes);
        if (TIFFWriteRawStrip(tif, strip, first, tmsize_t(n * im.row_bytes)) < 0) {
            std::fprintf(stderr, "tiff_floor: cannot write the TIFF\n");
            return 1;
        }
    }
    TIFFClose(tif);
    return 0;
}
