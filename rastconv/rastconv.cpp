// SPDX-License-Identifier: MIT
// rastconv: converts a Sun rasterfile into a PBM, PGM, PPM, PNG or TIFF image.
//
//   rastconv [-qp] [-f pnm|png|tiff] [-z LEVEL] [--tiff-compression=none|lzw|deflate]
//            [--] [rastfile]
//
// Reads the named file, or standard input, and writes the image on standard
// output: PBM for plain bilevel images, PGM for grey ones, PPM for colour,
// or the same pixels as PNG or TIFF.

#include <cstdio>
#include <cstdlib>

#include "convert.h"
#include "formats.h"
#include "support/source.h"
#include "support/tavrel.h"

namespace {

// An option that only one format reads is refused with the others, so that
// a mistyped format does not go unnoticed.
void check_applies(bool given, const char* option, int format, int wanted, const char* name)
{
    if (given && format != wanted) pm_error("option '%s' applies to %s output only", option, name);
}

int parse_level(const char* word)
{
    if (word[0] >= '0' && word[0] <= '9' && word[1] == 0) return word[0] - '0';
    pm_error("invalid PNG compression level '%s': use 0 to 9", word);
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* format_option = nullptr;
    const char* level_option = nullptr;
    const char* compression_option = nullptr;
    const pm_option options[] = {
        {'f', "format", &format_option, nullptr},
        {'z', "png-level", &level_option, nullptr},
        {0, "tiff-compression", &compression_option, nullptr},
    };
    pm_proginfo("[rastfile]",
                "Converts a Sun rasterfile to PBM, PGM or PPM on standard output, or to\n"
                "PNG or TIFF holding the same pixels.\n"
                "With no rastfile, or when it is -, reads standard input.\n\noptions:\n"
                "  -f, --format F  pnm (the default), png or tiff\n"
                "  -z, --png-level N\n"
                "                  PNG compression, 0 (none) to 9 (smallest); 4 by default\n"
                "  --tiff-compression C\n"
                "                  TIFF compression: none (the default), lzw or deflate\n",
                options, 3);
    pnm_init(&argc, argv);

    // The output file's name chooses the format when -f does not.
    const char* output_path = nullptr;
    char message[256];
    const int format = rastconv_choose_format(format_option, output_path, message, sizeof message);
    if (format == RASTCONV_FORMAT_UNKNOWN) pm_error("%s", message);
    const bool plain = pnm_plainoutput(0);
    check_applies(plain, "--plain", format, RASTCONV_FORMAT_PNM, "PNM");
    check_applies(level_option, "--png-level", format, RASTCONV_FORMAT_PNG, "PNG");
    check_applies(compression_option, "--tiff-compression", format, RASTCONV_FORMAT_TIFF, "TIFF");
    rastconv_png_options png;
    if (level_option) png.level = parse_level(level_option);
    rastconv_tiff_options tiff;
    if (compression_option) {
        tiff.compression = rastconv_tiff_compression_from_word(compression_option);
        if (tiff.compression < 0)
            pm_error("unknown TIFF compression '%s': use none, lzw or deflate", compression_option);
    }

    FILE* in = stdin;
    int expected_argc = 1;
    if (argc > 1) {
        in = pm_openr(argv[1]);
        expected_argc = 2;
    }
    if (argc != expected_argc) pm_usage("[rastfile]");

    // Read through the descriptor, from where a shell that shares it left it.
    pm_source source;
    if (pm_source_open(&source, fileno(in)) != 0) pm_error("out of memory");
    static rastconv_image image;
    if (rastconv_prepare(&source, &image, message, sizeof message) != 0) pm_error("%s", message);
    int status = 0;
    switch (format) {
    case RASTCONV_FORMAT_PNG:
        status = rastconv_write_png(&source, &image, stdout, &png, message, sizeof message);
        break;
    case RASTCONV_FORMAT_TIFF:
        status = rastconv_write_tiff(&source, &image, stdout, &tiff, message, sizeof message);
        break;
    default:
        status = rastconv_write_pnm(&source, &image, stdout, plain, message, sizeof message);
        break;
    }
    if (status != 0) pm_error("%s", message);
    pm_source_close(&source);
    pm_close(in);
    pm_close(stdout);
    return EXIT_SUCCESS;
}
