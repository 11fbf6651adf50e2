// SPDX-License-Identifier: MIT
// png_floor: the PNG a conversion cannot beat. Encodes a rows file that
// make_inputs wrote (png_encode.h) with libpng at rastconv's settings, from
// memory (the file mapped), onto standard output, with standard output's
// buffer as large as rastconv's.
//
//   png_floor ROWSFILE > out.png

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "png_encode.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: png_floor ROWSFILE\n");
        return 2;
    }
    static char buffer[1 << 20];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        std::fprintf(stderr, "png_floor: cannot read %s\n", argv[1]);
        return 1;
    }
    const size_t bytes = size_t(st.st_size);
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    bench_png_image image;
    if (map == MAP_FAILED || !bench_png_rows_parse(static_cast<const uint8_t*>(map), bytes, &image)) {
        std::fprintf(stderr, "png_floor: %s is not a rows file\n", argv[1]);
        return 1;
    }
    if (!bench_png_encode(image, stdout) || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "png_floor: cannot write the PNG\n");
        return 1;
    }
    return 0;
}
