// SPDX-License-Identifier: MIT
// rasterinfo: what a program of one's own looks like on top of the
// installed rasterfile library. Reads a rasterfile (named, or standard
// input) and prints its size, type and colormap and a checksum of its
// stored rows.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"
#include "support/tavrel.h"

int main(int argc, char* argv[])
{
    // Gives messages this program's name and handles --help and --version.
    pm_proginfo("[rastfile]", nullptr, nullptr, 0);
    pnm_init(&argc, argv);
    if (argc > 2) pm_usage("[rastfile]");
    FILE* in = argc == 2 && std::strcmp(argv[1], "-") != 0 ? pm_openr(argv[1]) : stdin;

    raster_header header;
    if (raster_read_header(in, &header) == -1) pm_error("not a rasterfile");
    raster_colormap map{};
    if (header.maplength != 0 && raster_read_colormap(in, &header, &map) == -1)
        pm_error("colormap cut short");
    raster_image* image = raster_read_image(in, &header);
    if (!image) pm_error("image data cut short or too large");
    pm_close(in);

    // FNV-1a over every stored byte, padding included.
    const size_t bytes = size_t(image->data->linebytes) * size_t(image->height);
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < bytes; ++i) hash = (hash ^ image->data->image[i]) * 16777619u;

    std::printf("%d x %d, depth %d, type %d, colormap type %d of %d entries, "
                "%zu stored bytes, fnv1a %08x\n",
                image->width, image->height, image->depth, header.type, map.type, map.length,
                bytes, unsigned(hash));

    // The caller owns what the reader returned; a raw colormap is one table.
    raster_image_free(image);
    std::free(map.map[0]);
    if (map.map[1] != map.map[0]) std::free(map.map[1]);
    if (map.map[2] != map.map[0]) std::free(map.map[2]);
    pm_close(stdout);
    return EXIT_SUCCESS;
}
