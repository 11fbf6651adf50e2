// SPDX-License-Identifier: MIT
// Streams: opening input, closing input and output, big-endian words and
// row storage.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "big_endian.h"
#include "tavrel.h"
#include "tavrel_private.h"

using namespace tavrel_internal;

FILE* pm_openr(const char* name)
{
    if (std::strcmp(name, "-") == 0) return stdin;
    FILE* f = std::fopen(name, "rb");
    if (!f) pm_error("cannot open '%s': %s", name, std::strerror(errno));
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);  // pm_error may throw to a caller who carries on
        pm_error("cannot open '%s': %s", name, std::strerror(EISDIR));
    }
    return f;
}

void pm_close(FILE* f)
{
    if (f == stdout) {
        errno = 0;
        if (std::fflush(f) != 0 || std::ferror(f)) write_failed(f);
        // f is gone once closed: name the stream without looking at it.
        if (std::fclose(f) != 0) write_failed(stdout);
        return;
    }
    std::fclose(f);
}

int pm_readbiglong(FILE* f, int32_t* value)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = std::getc(f);
        if (c == EOF) return -1;
        v = (v << 8) | uint32_t(c);
    }
    *value = int32_t(v);
    return 0;
}

int pm_writebiglong(FILE* f, int32_t value)
{
    uint8_t bytes[4];
    pm_put_be32(bytes, uint32_t(value));
    return std::fwrite(bytes, 1, 4, f) == 4 ? 0 : -1;
}

