// SPDX-License-Identifier: MIT
// Raw PNM bytes copied from a file straight to the output by the kernel:
// one copy, where reading and writing them make two.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(RASTCONV_PORTABLE)
#include <sys/sendfile.h>
#define PNM_KERNEL_COPY 1
#endif

#include <algorithm>
#include <cerrno>

#include "tavrel.h"
#include "tavrel_private.h"

using namespace tavrel_internal;

namespace {

#ifdef PNM_KERNEL_COPY
// Errors that say this pair of descriptors cannot be copied between at
// all, as opposed to a copy that failed.
bool cannot_copy(int err)
{
    return err == ENOSYS || err == EXDEV || err == EINVAL || err == EBADF || err == EOPNOTSUPP;
}
#endif

}  // namespace

int pnm_writepnmcopy(FILE* f, int in_fd, uint64_t offset, uint64_t count)
{
#ifdef PNM_KERNEL_COPY
    if (std::fflush(f) != 0) write_failed(f);
    const int out_fd = fileno(f);
    struct stat st;
    // A file takes copy_file_range (which a file system may turn into
    // sharing the blocks); a pipe, a terminal or a socket takes sendfile.
    bool by_range = fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode);
    bool started = false;
    auto at = off_t(offset);
    for (uint64_t left = count; left > 0;) {
        const size_t want = size_t(std::min<uint64_t>(left, uint64_t(1) << 30));
        errno = 0;
        const ssize_t n = by_range ? copy_file_range(in_fd, &at, out_fd, nullptr, want, 0)
                                   : sendfile(out_fd, in_fd, &at, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !started && cannot_copy(errno)) {
            if (!by_range) return -1;
            by_range = false;  // another file system, an old kernel: try sendfile
            continue;
        }
        if (n < 0) write_failed(f);
        if (n == 0) return 1;  // the input ended early
        started = true;
        left -= uint64_t(n);
    }
    return 0;
#else
    (void)f;
    (void)in_fd;
    (void)offset;
    (void)count;
    return -1;
#endif
}
