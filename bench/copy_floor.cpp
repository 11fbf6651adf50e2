// SPDX-License-Identifier: MIT
// copy_floor: the least any converter that changes bytes must pay. Reads
// a file through a 1 MiB buffer and writes the same bytes onto standard
// output, a new file: every byte passes through user space once, as a
// converter's must, with no work on it. cat pays less, copying inside the
// kernel (copy_file_range), which no converter that changes bytes can do.
//
//   copy_floor [FILE] > out       (standard input without FILE)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: copy_floor [FILE]\n");
        return 2;
    }
    const char* name = argc == 2 ? argv[1] : "standard input";
    const int in = argc == 2 ? open(argv[1], O_RDONLY) : 0;
    if (in < 0) {
        std::fprintf(stderr, "copy_floor: cannot open %s\n", name);
        return 1;
    }
    constexpr size_t BLOCK_BYTES = 1 << 20;
    static char block[BLOCK_BYTES];
    for (;;) {
        ssize_t got = read(in, block, BLOCK_BYTES);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "copy_floor: cannot read %s\n", name);
            return 1;
        }
        if (got == 0) return 0;
        for (const char* p = block; got > 0;) {
            const ssize_t put = write(1, p, size_t(got));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                std::fprintf(stderr, "copy_floor: cannot write\n");
                return 1;
            }
            p += put;
            got -= put;
        }
    }
}
