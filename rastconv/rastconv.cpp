// SPDX-License-Identifier: MIT
// rastconv: converts a Sun rasterfile into a PBM, PGM or PPM image.
//
//   rastconv [-qp] [-o file] [--sync] [--] [rastfile]
//
// Reads the named file, or standard input, and writes the image on standard
// output, or into the file -o names: PBM for plain bilevel images, PGM for
// grey ones, PPM for colour.

#include <cstdio>
#include <cstdlib>

#include "convert.h"
#include "support/output.h"
#include "support/source.h"
#include "support/tavrel.h"

int main(int argc, char* argv[])
{
    const char* output_option = nullptr;
    bool sync_option = false;
    const pm_option options[] = {
        {'o', "output", &output_option, nullptr},
        {0, "sync", nullptr, &sync_option},
    };
    pm_proginfo("[rastfile]",
                "Converts a Sun rasterfile to PBM, PGM or PPM on standard output.\n"
                "With no rastfile, or when it is -, reads standard input.\n\noptions:\n"
                "  -o, --output FILE\n"
                "                  write FILE instead of standard output (- for standard\n"
                "                  output); FILE is replaced only once the image is whole\n"
                "      --sync      flush the output to the disk before finishing\n",
                options, int(sizeof options / sizeof options[0]));
    pnm_init(&argc, argv);

    FILE* in = stdin;
    int expected_argc = 1;
    if (argc > 1) {
        in = pm_openr(argv[1]);
        expected_argc = 2;
    }
    if (argc != expected_argc) pm_usage("[rastfile]");

    pm_output output;
    if (const int status = pm_output_open(&output, output_option); status != PM_OUTPUT_OK)
        pm_error("%s", pm_output_strerror(&output, status));
    // The same large buffer standard output has, so that a file named
    // takes the plain forms in as few writes.
    static char file_buffer[1 << 20];
    if (output.f != stdout) std::setvbuf(output.f, file_buffer, _IOFBF, sizeof file_buffer);

    // Read through the descriptor, from where a shell that shares it left it.
    pm_source source;
    if (pm_source_open(&source, fileno(in)) != 0) pm_error("out of memory");
    char message[256];
    if (rastconv_convert(&source, output.f, pnm_plainoutput(0), message, sizeof message) != 0)
        pm_error("%s", message);  // which abandons the output
    pm_source_close(&source);
    pm_close(in);
    if (const int status = pm_output_commit(&output, sync_option); status != PM_OUTPUT_OK)
        pm_error("%s", pm_output_strerror(&output, status));
    return EXIT_SUCCESS;
}
