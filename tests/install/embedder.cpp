// SPDX-License-Identifier: MIT
// embedder: a program with a command line and a standard output of its own
// that reads rasterfiles through the installed library without pnm_init,
// and carries on past a file the library rejects.
//
//   embedder [--myopt VALUE | --myopt=VALUE] FILE...
//
// Prints one line per file, then "myopt: VALUE"; exits 1 if a file failed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"
#include "support/tavrel.h"

namespace {

constexpr size_t OWN_BUFFER_BYTES = 4096;

using file_ptr = std::unique_ptr<FILE, decltype(&std::fclose)>;
using block_ptr = std::unique_ptr<uint8_t, decltype(&std::free)>;

// "W x H, depth D", or the library's message. The caller owns what the
// library returns as soon as it has it, so a failure leaks nothing.
void describe(const char* path)
{
    try {
        file_ptr in(pm_openr(path), &std::fclose);
        raster_header header;
        if (raster_read_header(in.get(), &header) == -1) throw pm_failure{"not a rasterfile"};
        raster_colormap map{};
        if (header.maplength != 0 && raster_read_colormap(in.get(), &header, &map) == -1)
            throw pm_failure{"colormap cut short"};
        block_ptr tables[] = {{map.map[0], &std::free},
                              {map.map[1] != map.map[0] ? map.map[1] : nullptr, &std::free},
                              {map.map[2] != map.map[0] ? map.map[2] : nullptr, &std::free}};
        raster_image* image = raster_read_image(in.get(), &header);
        if (!image) throw pm_failure{"image data cut short"};
        std::printf("%s: %d x %d, depth %d\n", path, image->width, image->height, image->depth);
        raster_image_free(image);
    } catch (const pm_failure& failure) {
        std::printf("%s: error: %s\n", path, failure.message);
        throw;
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IOFBF, OWN_BUFFER_BYTES);
    (void)pm_error_mode(PM_ERROR_THROW);

    const char* myopt = "(none)";
    int status = EXIT_SUCCESS;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--myopt=", 8) == 0) {
            myopt = argv[i] + 8;
        } else if (std::strcmp(argv[i], "--myopt") == 0 && i + 1 < argc) {
            myopt = argv[++i];
        } else {
            try {
                describe(argv[i]);
            } catch (const pm_failure&) {
                status = EXIT_FAILURE;
            }
        }
    }
    std::printf("myopt: %s\n", myopt);
#if defined(__GLIBC__)
    // The library left this program's buffering as the program set it.
    if (__fbufsize(stdout) != OWN_BUFFER_BYTES) {
        std::printf("standard output's buffer changed to %zu bytes\n", __fbufsize(stdout));
        status = EXIT_FAILURE;
    }
#endif
    return status;
}
