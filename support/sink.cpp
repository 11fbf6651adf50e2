// SPDX-License-Identifier: MIT
// The output sink: blocks, pieces and kernel copies past the stream, and a
// place to seek in.

#include "sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(RASTCONV_PORTABLE)
#include <sys/sendfile.h>
#define PM_SINK_KERNEL_COPY 1
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output.h"

namespace {

// Most pieces one writev() call takes; POSIX promises at least 16.
#ifdef IOV_MAX
constexpr int PIECES_PER_CALL = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
constexpr int PIECES_PER_CALL = 16;
#endif

int errno_or(int fallback) { return errno ? errno : fallback; }

#ifdef PM_SINK_KERNEL_COPY
// The page size the kernel's copies between files work in.
constexpr uint64_t PAGE_BYTES = 4096;

// Errors that say this pair of descriptors cannot be copied between at
// all, as opposed to a copy that failed.
bool cannot_copy(int err)
{
    return err == ENOSYS || err == EXDEV || err == EINVAL || err == EBADF || err == EOPNOTSUPP;
}
#endif

// Copies the first `end` bytes of fd to the sink through memory.
int copy_through(pm_sink* s, int fd, uint64_t end)
{
    constexpr size_t BLOCK_BYTES = size_t(256) << 10;
    const std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[BLOCK_BYTES]);
    if (!block) return ENOMEM;
    for (uint64_t at = 0; at < end;) {
        const ssize_t got =
            pread(fd, block.get(), size_t(std::min<uint64_t>(BLOCK_BYTES, end - at)), off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : EIO;
        if (const int err = pm_sink_write(s, block.get(), size_t(got)); err != 0) return err;
        at += uint64_t(got);
    }
    return 0;
}

}  // namespace

int pm_sink_open(pm_sink* s, FILE* f)
{
    *s = pm_sink{f, -1, false, false};
    errno = 0;
    if (std::fflush(f) != 0) return errno_or(EIO);
    s->fd = fileno(f);
    if (s->fd < 0) return EBADF;  // a stream in memory has no descriptor
    struct stat st;
    if (fstat(s->fd, &st) == 0) {
        s->pipe = S_ISFIFO(st.st_mode);
        s->regular = S_ISREG(st.st_mode);
    }
#if defined(F_SETPIPE_SZ) && !defined(RASTCONV_PORTABLE)
    if (s->pipe && fcntl(s->fd, F_GETPIPE_SZ) < int(PM_SINK_PIPE_BYTES))
        (void)fcntl(s->fd, F_SETPIPE_SZ, int(PM_SINK_PIPE_BYTES));
#endif
    return 0;
}

size_t pm_sink_block_bytes(const pm_sink* s) { return s->pipe ? PM_SINK_PIPE_BYTES : 1 << 20; }

int pm_sink_write(pm_sink* s, const void* bytes, size_t count)
{
    return pm_write_all(s->fd, bytes, count);
}

int pm_sink_write_pieces(pm_sink* s, const iovec* pieces, size_t count)
{
    // The caller's pieces are written as they stand (writev takes empty
    // ones), at most PIECES_PER_CALL a call; a piece written in part has
    // its rest written alone. No copy of them is made: one on the stack
    // would have its pages faulted in, a few each run, for nothing.
    while (count > 0) {
        const int n = int(std::min<size_t>(count, PIECES_PER_CALL));
        errno = 0;
        ssize_t done = writev(s->fd, pieces, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno == EFAULT) return PM_SINK_UNREADABLE;
        if (done < 0) return errno_or(EIO);
        if (done == 0) {
            // Nothing written: only empty pieces were given, or the file took none.
            size_t empty = 0;
            while (empty < size_t(n) && pieces[empty].iov_len == 0) ++empty;
            if (empty == 0) return EIO;
            pieces += empty;
            count -= empty;
            continue;
        }
        // Step over the pieces written whole, and finish one written in part.
        for (; count > 0 && size_t(done) >= pieces->iov_len; ++pieces, --count)
            done -= ssize_t(pieces->iov_len);
        if (done > 0) {
            const auto* rest = static_cast<const uint8_t*>(pieces->iov_base) + done;
            const size_t left = pieces->iov_len - size_t(done);
            if (const int err = pm_write_all(s->fd, rest, left); err != 0)
                return err == EFAULT ? PM_SINK_UNREADABLE : err;
            ++pieces;
            --count;
        }
    }
    return 0;
}

int pm_sink_copy(pm_sink* s, int in_fd, uint64_t offset, uint64_t count, uint64_t* copied)
{
    *copied = 0;
#ifdef PM_SINK_KERNEL_COPY
    // A file takes copy_file_range; a pipe, a terminal or a socket sendfile.
    bool by_range = s->regular;
    // Between files the kernel copies whole pages only where the bytes
    // stand at the same place in a page of each; elsewhere it assembles
    // every page of the output from two of the input, and measured 1.1 to
    // 1.2 times the CPU of reading and writing them through memory (72 MB:
    // 1.27 times a copy through a 1 MiB buffer, where the same copy at
    // matching places took 0.9 times). A converter's header seldom has
    // the size of the input's, so the copy is left to the caller then.
    if (by_range) {
        const off_t out_at = lseek(s->fd, 0, SEEK_CUR);
        if (out_at < 0 || (uint64_t(out_at) ^ offset) % PAGE_BYTES != 0) return PM_SINK_CANNOT_COPY;
    }
    auto at = off_t(offset);
    for (uint64_t left = count; left > 0;) {
        const size_t want = size_t(std::min<uint64_t>(left, uint64_t(1) << 30));
        errno = 0;
        const ssize_t n = by_range ? copy_file_range(in_fd, &at, s->fd, nullptr, want, 0)
                                   : sendfile(s->fd, in_fd, &at, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && *copied == 0 && cannot_copy(errno)) {
            if (!by_range) return PM_SINK_CANNOT_COPY;
            by_range = false;  // another file system, an old kernel: try sendfile
            continue;
        }
        if (n < 0) return errno_or(EIO);
        if (n == 0) return PM_SINK_INPUT_ENDED;
        *copied += uint64_t(n);
        left -= uint64_t(n);
    }
    return 0;
#else
    (void)s;
    (void)in_fd;
    (void)offset;
    (void)count;
    return PM_SINK_CANNOT_COPY;
#endif
}

int pm_sink_place_open(pm_sink* s, pm_sink_place* place, char* dir, size_t dir_bytes)
{
    const int flags = fcntl(s->fd, F_GETFL);
    const off_t at = lseek(s->fd, 0, SEEK_CUR);
    if (s->regular && flags >= 0 && !(flags & O_APPEND) && at >= 0) {
        *place = {s->fd, uint64_t(at), false};
        return 0;
    }
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    std::snprintf(dir, dir_bytes, "%s", tmp);
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/rastconv-XXXXXX", tmp);
    const int spool = mkstemp(path);
    if (spool < 0) return errno_or(EIO);
    unlink(path);
    *place = {spool, 0, true};
    return 0;
}

int pm_sink_place_close(pm_sink* s, pm_sink_place* place, uint64_t end, bool keep)
{
    int err = 0;
    if (keep && place->spooled) {
        uint64_t copied = 0;
        err = pm_sink_copy(s, place->fd, 0, end, &copied);
        if (err == PM_SINK_CANNOT_COPY) err = copy_through(s, place->fd, end);
        if (err == PM_SINK_INPUT_ENDED) err = EIO;
    } else if (keep && lseek(s->fd, off_t(place->base + end), SEEK_SET) < 0) {
        err = errno_or(EIO);
    }
    if (place->spooled) close(place->fd);
    place->fd = -1;
    return err;
}
