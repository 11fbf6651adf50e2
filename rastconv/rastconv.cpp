// SPDX-License-Identifier: MIT
// rastconv: converts a Sun rasterfile into a PBM, PGM or PPM image.
//
//   rastconv [-qp] [--] [rastfile]
//
// Reads the named file, or standard input, and writes the image on standard
// output: PBM for plain bilevel images, PGM for grey ones, PPM for colour.

#include <cstdio>
#include <cstdlib>

#include "convert.h"
#include "support/source.h"
#include "support/tavrel.h"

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

    // Read through the descriptor, from where a shell that shares it left it.
    pm_source source;
    if (pm_source_open(&source, fileno(in)) != 0) pm_error("out of memory");
    char message[256];
    if (rastconv_convert(&source, stdout, pnm_plainoutput(0), message, sizeof message) != 0)
        pm_error("%s", message);
    pm_source_close(&source);
    pm_close(in);
    pm_close(stdout);
    return EXIT_SUCCESS;
}
