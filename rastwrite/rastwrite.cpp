// SPDX-License-Identifier: MIT
// rastwrite: writes a PBM, PGM, PPM, PAM or PNG image as a Sun rasterfile.
//
//   rastwrite [-t standard|rgb|encoded] [-c] [-o file] [--sync] [imagefile]
//
// Reads the named file, or standard input, and writes the rasterfile on
// standard output, or into the file -o names: depth 1 for PBM, depth 8 for
// PGM, depth 24 for PPM (PAM as the one its tuple type matches, PNG as the
// one its colour type matches), or depth 8 with a colormap when asked or
// when the PNG has a palette.
// The conversion itself is in convert.cpp; a refused image leaves standard
// output empty, and a file named as it was.

#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "raster/raster.h"
#include "support/output.h"
#include "support/tavrel.h"

namespace {

constexpr const char* USAGE = "[-t standard|rgb|encoded] [-c] [imagefile]";

struct type_name {
    const char* name;
    int32_t type;
};

constexpr type_name TYPE_NAMES[] = {
    {"standard", RASTER_TYPE_STANDARD},
    {"rgb", RASTER_TYPE_RGB},
    {"encoded", RASTER_TYPE_BYTE_ENCODED},
};

int32_t parse_type(const char* name)
{
    for (const type_name& t : TYPE_NAMES)
        if (std::strcmp(t.name, name) == 0) return t.type;
    pm_error("unknown rasterfile type '%s': use standard, rgb or encoded", name);
}

const char* type_label(int32_t type)
{
    return type == RASTER_TYPE_RGB ? "RGB" : type == RASTER_TYPE_BYTE_ENCODED ? "byte-encoded"
                                                                                 : "standard";
}

// Standard output's stdio buffer: a file this small still meets a full
// disk when it is closed, as it always has.
constexpr size_t OUTPUT_BUFFER_BYTES = size_t(16) << 10;

}  // namespace

int main(int argc, char* argv[])
{
    const char* type_option = nullptr;
    bool colormap_option = false;
    const char* output_option = nullptr;
    bool sync_option = false;
    const pm_option options[] = {
        {'t', "type", &type_option, nullptr},
        {'c', "colormap", nullptr, &colormap_option},
        {'o', "output", &output_option, nullptr},
        {0, "sync", nullptr, &sync_option},
    };
    pm_proginfo(USAGE,
                "Writes a PBM, PGM, PPM, PAM or PNG image (or standard input) as a Sun\n"
                "rasterfile on standard output: PBM and one-bit grey PNG as depth 1, other\n"
                "grey as depth 8, colour as depth 24, a PNG palette as depth 8 with that\n"
                "colormap; samples of up to 16 bits scaled to 8 and any alpha dropped.\n\n"
                "options:\n"
                "  -t, --type TYPE standard (the default), rgb, or encoded (run-length)\n"
                "  -c, --colormap  write grey images, and colour of at most 256 colours,\n"
                "                  as depth 8 with a colormap; PBM stays depth 1 without one\n"
                "  -o, --output FILE\n"
                "                  write FILE instead of standard output (- for standard\n"
                "                  output); FILE is replaced only once the image is whole\n"
                "      --sync      flush the output to the disk before finishing\n",
                options, int(sizeof options / sizeof options[0]),
                0);  // writes no PNM, so -p/--plain has no place
    pnm_init(&argc, argv);
    const int32_t type = type_option ? parse_type(type_option) : RASTER_TYPE_STANDARD;

    FILE* in = stdin;
    int expected_argc = 1;
    if (argc > 1) {
        in = pm_openr(argv[1]);
        expected_argc = 2;
    }
    if (argc != expected_argc) pm_usage(USAGE);

    pm_output output;
    if (const int opened = pm_output_open(&output, output_option); opened != PM_OUTPUT_OK)
        pm_error("%s", pm_output_strerror(&output, opened));
    // A small stdio buffer takes the header, the colormap and the writer's
    // byte-encoded blocks; stored rows go to the descriptor past it.
    static char out_buffer[OUTPUT_BUFFER_BYTES];
    std::setvbuf(output.f, out_buffer, _IOFBF, sizeof out_buffer);

    rastwrite_job job;
    int status = rastwrite_begin(&job, in, output.f, type, colormap_option);
    if (status == RASTWRITE_OK) {
        // A rasterfile has no alpha plane; say so rather than lose it silently.
        pm_message("writing depth-%d %s rasterfile%s%s", int(job.depth), type_label(type),
                   job.indexed ? " with colormap" : "",
                   job.pnm.alpha ? " (alpha channel dropped)" : "");
        status = rastwrite_write(&job);
    }
    if (status != RASTWRITE_OK) pm_error("%s", rastwrite_strerror(&job, status));  // abandons
    rastwrite_end(&job);
    pm_close(in);
    if (const int committed = pm_output_commit(&output, sync_option); committed != PM_OUTPUT_OK)
        pm_error("%s", pm_output_strerror(&output, committed));
    return EXIT_SUCCESS;
}
