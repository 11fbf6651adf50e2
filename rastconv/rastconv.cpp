// SPDX-License-Identifier: MIT
// rastconv: converts a Sun rasterfile into a PBM, PGM or PPM image.
//
//   rastconv [-qp] [-o file] [--sync] [--] [rastfile]
//   rastconv [-qp] -d dir [-r] [-j n] [--force] [--report file] [--checksum]
//            [--max-pixels n] [--files-from list] [--sync] [--] [input...]
//
// Reads the named file, or standard input, and writes the image on standard
// output, or into the file -o names: PBM for plain bilevel images, PGM for
// grey ones, PPM for colour. Given an output directory, several inputs,
// directories (-r) or a list of inputs, it converts them all in a batch.

#include <cstdio>
#include <cstdlib>

#include "batch.h"
#include "convert.h"
#include "support/output.h"
#include "support/source.h"
#include "support/tavrel.h"

namespace {

// A mistake on a batch's command line: exit status 2, as scripts expect.
[[noreturn]] void batch_usage(const char* message)
{
    std::fprintf(stderr, "%s: %s\n", pm_progname(), message);
    std::exit(RASTCONV_EXIT_USAGE);
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* output_option = nullptr;
    bool sync_option = false;
    rastconv_batch batch{};
    const char* jobs_option = nullptr;
    const char* max_pixels_option = nullptr;
    const pm_option options[] = {
        {'o', "output", &output_option, nullptr},
        {0, "sync", nullptr, &sync_option},
        {'d', "directory", &batch.dir, nullptr},
        {'r', "recursive", nullptr, &batch.recursive},
        {'j', "jobs", &jobs_option, nullptr},
        {0, "force", nullptr, &batch.force},
        {0, "report", &batch.report, nullptr},
        {0, "checksum", nullptr, &batch.checksum},
        {0, "max-pixels", &max_pixels_option, nullptr},
        {0, "files-from", &batch.files_from, nullptr},
    };
    pm_proginfo("[rastfile]",
                "Converts a Sun rasterfile to PBM, PGM or PPM on standard output.\n"
                "With no rastfile, or when it is -, reads standard input.\n\noptions:\n"
                "  -o, --output FILE\n"
                "                  write FILE instead of standard output (- for standard\n"
                "                  output); FILE is replaced only once the image is whole\n"
                "      --sync      flush the output to the disk before finishing\n"
                "\nbatch conversion (several inputs, -d, -r or --files-from):\n"
                "  -d, --directory DIR  write each output into DIR, named after its input\n"
                "  -r, --recursive      convert the files below directories, mirroring them\n"
                "      --files-from LIST  also convert the files LIST names, one a line or\n"
                "                       NUL-separated (- for standard input)\n"
                "  -j, --jobs N         convert N files at once (default: the CPUs)\n"
                "      --force          replace outputs that exist (default: skip them)\n"
                "      --report FILE    write one JSON record per input into FILE\n"
                "      --checksum       add the SHA-256 of input and output to the report\n"
                "      --max-pixels N   refuse inputs describing more pixels (default 2^34)\n",
                options, int(sizeof options / sizeof options[0]));
    pnm_init(&argc, argv);

    if (batch.dir || batch.recursive || batch.files_from || argc > 2) {
        if (output_option) batch_usage("-o names one output: use -d DIR for several");
        char* end = nullptr;
        if (jobs_option) {
            const long jobs = std::strtol(jobs_option, &end, 10);
            if (*jobs_option == '\0' || *end != '\0' || jobs < 1 || jobs > 1024)
                batch_usage("-j takes a number of jobs from 1 to 1024");
            batch.jobs = int(jobs);
        }
        if (max_pixels_option) {
            const unsigned long long pixels = std::strtoull(max_pixels_option, &end, 10);
            if (*max_pixels_option == '\0' || *end != '\0' || pixels == 0)
                batch_usage("--max-pixels takes a positive number of pixels");
            batch.max_pixels = pixels;
        }
        batch.sync = sync_option;
        batch.plain = pnm_plainoutput(0);
        batch.quiet = pm_quiet();
        return rastconv_run_batch(batch, argv + 1, argc - 1);
    }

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
