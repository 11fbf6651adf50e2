// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through rastconv's whole conversion, exactly
// as the program runs it: the byte source, the decoder, the completeness
// check, the colormap tables, the output kind, the packers and the writers.
//
// The last input byte chooses options; the bytes before it are the file.
//   bits 0-1: where the bytes come from: 0 memory that can be read again,
//             as a regular file can; 1 memory read once, as from a pipe;
//             2 a real file, through its descriptor
//   bit 2:    plain PNM instead of raw
// The output goes to /dev/null; the fuzz build caps images at 4 MiB.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rastconv/convert.h"
#include "support/source.h"
#include "support/tavrel.h"

namespace {

FILE* null_output()
{
    static FILE* out = [] {
        // Informational lines off, as -q turns them off.
        static char name[] = "read_fuzz";
        static char quiet[] = "-q";
        char* argv[] = {name, quiet, nullptr};
        int argc = 2;
        pm_proginfo("", nullptr, nullptr, 0);
        pnm_init(&argc, argv);
        return std::fopen("/dev/null", "wb");
    }();
    return out;
}

// A real file holding the bytes, its descriptor at the start; -1 on failure.
int file_of(const uint8_t* data, size_t size)
{
    FILE* f = std::tmpfile();
    if (!f) return -1;
    const int fd = dup(fileno(f));
    const bool written = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
    std::fclose(f);
    if (fd < 0 || !written || lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const unsigned options = data[size - 1];
    const size_t file_bytes = size - 1;
    FILE* out = null_output();
    if (!out) return 0;

    pm_source src;
    int fd = -1;
    switch (options & 3) {
    case 2:
        fd = file_of(data, file_bytes);
        if (fd < 0 || pm_source_open(&src, fd) != 0) {
            if (fd >= 0) close(fd);
            return 0;
        }
        break;
    case 1:
        pm_source_open_memory(&src, data, file_bytes, false);
        break;
    default:
        pm_source_open_memory(&src, data, file_bytes, true);
        break;
    }
    char message[256];
    (void)rastconv_convert(&src, out, options & 4, message, sizeof message);
    pm_source_close(&src);
    if (fd >= 0) close(fd);
    return 0;
}
