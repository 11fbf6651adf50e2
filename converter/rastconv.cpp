// SPDX-License-Identifier: MIT
// rastconv: converts a Sun rasterfile into a PBM, PGM or PPM image.
//
//   rastconv [rastfile]
//
// Reads the named file, or standard input, and writes the image on standard
// output: PBM for plain bilevel images, PGM for grey ones, PPM for colour.

#include <cstdlib>

#include "expand.h"
#include "raster/raster.h"
#include "support/tavrel.h"

namespace {

struct output_kind {
    uint32_t maxval;
    int format;
    pnm_pixel zero_pixel;  // depth 1 only
    pnm_pixel one_pixel;
};

// Chooses PBM, PGM or PPM from the depth and the colormap, or ends the
// program for a combination this converter does not handle.
// map is the colormap read, or nullptr when none was.
output_kind choose_output(const raster_header& h, const raster_colormap* map, bool grayscale)
{
    const long maptype = h.maptype;
    const long maplength = h.maplength;
    switch (h.depth) {
    case 1:
        if (maptype == RASTER_MAP_NONE && maplength == 0)
            return {1, PBM_FORMAT, {0, 0, 1}, {0, 0, 0}};
        if (maptype == RASTER_MAP_EQUAL_RGB && maplength == 6) {
            // Two entries per table: the colours of 0 and 1 bits.
            const uint8_t* const* t = map->map;
            if (grayscale) return {255, PGM_FORMAT, {0, 0, t[0][0]}, {0, 0, t[0][1]}};
            return {255, PPM_FORMAT, {t[0][0], t[1][0], t[2][0]}, {t[0][1], t[1][1], t[2][1]}};
        }
        pm_error("this depth-1 rasterfile has a non-standard colormap - type %ld length %ld",
                 maptype, maplength);
    case 8:
        if (grayscale) return {255, PGM_FORMAT, {}, {}};
        if (maptype == RASTER_MAP_EQUAL_RGB) return {255, PPM_FORMAT, {}, {}};
        pm_error("this depth-8 rasterfile has a non-standard colormap - type %ld length %ld",
                 maptype, maplength);
    case 24:
    case 32:
        if ((maptype == RASTER_MAP_NONE && maplength == 0) || maptype == RASTER_MAP_RAW ||
            maplength == 768)
            return {255, PPM_FORMAT, {}, {}};
        pm_error("this depth-%d rasterfile has a non-standard colormap - type %ld length %ld",
                 h.depth, maptype, maplength);
    default:
        pm_error("invalid depth: %d.  Can only handle depth 1, 8, 24, or 32.", h.depth);
    }
}

const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

}  // namespace

int main(int argc, char* argv[])
{
    pm_proginfo("[rastfile]",
                "Converts a Sun rasterfile to PBM, PGM or PPM on standard output.\n"
                "With no rastfile, or when it is -, reads standard input.\n\noptions:\n",
                nullptr, 0);
    pnm_init(&argc, argv);

    FILE* in = stdin;
    int expected_argc = 1;
    if (argc > 1) {
        in = pm_openr(argv[1]);
        expected_argc = 2;
    }
    if (argc != expected_argc) pm_usage("[rastfile]");

    raster_header header;
    if (raster_read_header(in, &header) == -1) pm_error("unable to read in rasterfile header");
    const int cols = header.width;
    const int rows = header.height;
    const int depth = header.depth;
    if (cols <= 0) pm_error("invalid cols: %d", cols);
    if (rows <= 0) pm_error("invalid rows: %d", rows);

    // A colormap section with map type 0 is skipped and fills no record:
    // such an image is treated as having no colormap, so it counts as grey
    // and its samples are used as they are.
    raster_colormap map{};
    const raster_colormap* tables = nullptr;
    bool grayscale = true;
    if (header.maplength != 0) {
        if (raster_read_colormap(in, &header, &map) == -1)
            pm_error("unable to skip colormap data");
        if (header.maptype != RASTER_MAP_NONE) {
            tables = &map;
            for (int32_t i = 0; i < header.maplength / 3 && i < map.length; ++i) {
                if (map.map[0][i] != map.map[1][i] || map.map[0][i] != map.map[2][i]) {
                    grayscale = false;
                    break;
                }
            }
        }
    }

    const output_kind kind = choose_output(header, tables, grayscale);
    static expand_plan plan;
    expand_plan_init(&plan, depth, header.type, tables, grayscale, kind.zero_pixel,
                     kind.one_pixel);

    if (raster_image_bytes(cols, rows, depth) < 0)
        pm_error("unable to read in the image from the rasterfile: "
                 "%d x %d pixels at depth %d is too large",
                 cols, rows, depth);
    raster_image* image = raster_read_image(in, &header);
    if (!image) pm_error("unable to read in the image from the rasterfile");
    pm_close(in);

    pnm_writepnminit(stdout, cols, rows, kind.maxval, kind.format, 0);
    auto* row = static_cast<pnm_pixel*>(pm_allocrow(cols, sizeof(pnm_pixel)));
    pm_message("writing %s file", format_name(kind.format));

    const size_t linebytes = size_t(image->data->linebytes);
    const uint8_t* stored = image->data->image;
    for (int r = 0; r < rows; ++r, stored += linebytes) {
        expand_row(plan, stored, cols, row);
        pnm_writepnmrow(stdout, row, cols, kind.maxval, kind.format, 0);
    }
    pm_close(stdout);
    return EXIT_SUCCESS;
}
