// SPDX-License-Identifier: MIT
// Stored-row sources: windows of a mapped file, blocks read with pread(),
// memory, and bands decoded from a byte-encoded stream.

#include "source.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/tavrel.h"

// Mapping with MAP_POPULATE is the fast way in: pages are mapped in one go
// and write() copies straight from them. Elsewhere files are read.
#if defined(MAP_POPULATE) && !defined(RASTCONV_PORTABLE)
#define SOURCE_MAPS 1
#endif

namespace {

// A mapping window: large enough that mapping costs little per byte, small
// enough to keep the resident set well under 16 MiB.
constexpr size_t WINDOW_BYTES = 8 << 20;
// Blocks read when the file is not mapped, and decoded bands: they stay in
// the cache beside the 1 MiB output block.
constexpr size_t READ_BYTES = 256 << 10;
constexpr size_t BAND_BYTES = 256 << 10;

[[noreturn]] void source_failed(int err)
{
    pm_error("unable to read in the image from the rasterfile: %s", std::strerror(err));
}

void refill_nothing(row_source*, size_t) { source_lost(); }

// Makes the buffer hold at least `bytes`, keeping its contents.
void grow_buffer(row_source* s, size_t bytes)
{
    if (bytes <= s->capacity) return;
    const size_t next = size_t(s->next - s->buffer), end = size_t(s->end - s->buffer);
    auto* grown = static_cast<uint8_t*>(std::realloc(s->buffer, bytes));
    if (!grown) source_failed(ENOMEM);
    s->buffer = grown;
    s->capacity = bytes;
    s->next = grown + next;
    s->end = grown + end;
}

// Moves the bytes not yet consumed to the start of the buffer, with room
// for `need` bytes in all. Returns the bytes kept.
size_t keep_unconsumed(row_source* s, size_t need)
{
    const size_t kept = size_t(s->end - s->next);
    std::memmove(s->buffer, s->next, kept);
    s->next = s->buffer;
    s->end = s->buffer + kept;
    grow_buffer(s, need);
    return kept;
}

void refill_read(row_source* s, size_t need)
{
    size_t have = keep_unconsumed(s, need);
    while (have < need) {
        const size_t want = size_t(std::min<uint64_t>(s->capacity - have, s->stop - s->offset));
        const ssize_t n = pread(s->fd, s->buffer + have, want, off_t(s->offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) source_failed(errno);
        if (n == 0) source_lost();
        have += size_t(n);
        s->offset += uint64_t(n);
    }
    s->end = s->buffer + have;
}

#ifdef SOURCE_MAPS
void refill_mapped(row_source* s, size_t need)
{
    const uint64_t at = s->offset - uint64_t(s->end - s->next);  // file offset of next
    if (s->map) munmap(s->map, s->map_bytes);
    s->map = nullptr;
    s->next = s->end = nullptr;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t start = at - at % page;
    const uint64_t bytes =
        std::min(std::max<uint64_t>(WINDOW_BYTES, at - start + need), s->stop - start);
    void* m = mmap(nullptr, size_t(bytes), PROT_READ, MAP_PRIVATE | MAP_POPULATE, s->fd,
                   off_t(start));
    if (m == MAP_FAILED) source_failed(errno);
    s->map = static_cast<uint8_t*>(m);
    s->map_bytes = size_t(bytes);
    s->next = s->map + (at - start);
    s->end = s->map + bytes;
    s->offset = start + bytes;
}
#endif

void refill_stream(row_source* s, size_t need)
{
    size_t have = keep_unconsumed(s, need);
    while (have < need) {
        const int32_t rows = int32_t(std::min<uint64_t>(
            uint64_t(s->rows_left), std::max<uint64_t>(1, (s->capacity - have) / s->linebytes)));
        if (rows == 0) source_lost();
        grow_buffer(s, size_t(have + rows * s->linebytes));
        if (raster_stream_read(s->stream, s->buffer + have, s->capacity - have, rows) != 0) {
            if (std::ferror(s->file)) source_failed(errno ? errno : EIO);
            source_lost();
        }
        have += size_t(rows * s->linebytes);
        s->rows_left -= rows;
    }
    s->end = s->buffer + have;
}

row_source empty_source()
{
    row_source s{};
    s.refill = refill_nothing;
    s.fd = -1;
    return s;
}

const row_source* guarded = nullptr;
sigjmp_buf* guard_target = nullptr;

void on_sigbus(int sig, siginfo_t* info, void*)
{
    const auto* addr = static_cast<const uint8_t*>(info->si_addr);
    if (guard_target && guarded && guarded->map && addr >= guarded->map &&
        addr < guarded->map + guarded->map_bytes)
        siglongjmp(*guard_target, 1);
    // Not ours: die of it as if nobody had been listening.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void source_from_memory(row_source* s, const uint8_t* data, size_t bytes)
{
    *s = empty_source();
    s->next = data;
    s->end = data + bytes;
}

bool source_map_file(row_source* s, int fd, uint64_t start, uint64_t bytes)
{
    *s = empty_source();
#ifdef SOURCE_MAPS
    s->fd = fd;
    s->offset = start;
    s->stop = start + bytes;
    s->refill = refill_mapped;
    s->mapped = true;
    if (bytes == 0) return true;
    // The first window shows whether this file can be mapped at all.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t first = start - start % page;
    void* m = mmap(nullptr, size_t(std::min<uint64_t>(s->stop - first, WINDOW_BYTES)), PROT_READ,
                   MAP_PRIVATE, fd, off_t(first));
    if (m == MAP_FAILED) {
        *s = empty_source();
        return false;
    }
    munmap(m, size_t(std::min<uint64_t>(s->stop - first, WINDOW_BYTES)));
    return true;
#else
    (void)fd;
    (void)start;
    (void)bytes;
    return false;
#endif
}

bool source_read_file(row_source* s, int fd, uint64_t start, uint64_t bytes,
                      uint64_t largest_need)
{
    *s = empty_source();
    s->fd = fd;
    s->offset = start;
    s->stop = start + bytes;
    s->refill = refill_read;
    // Obtained whole now, so that no refill has to grow it once output has begun.
    const uint64_t capacity = std::max<uint64_t>(READ_BYTES, std::min(largest_need, bytes));
    if (capacity > SIZE_MAX) return false;
    s->capacity = size_t(capacity);
    s->buffer = static_cast<uint8_t*>(std::malloc(s->capacity));
    s->next = s->end = s->buffer;
    return s->buffer != nullptr;
}

bool source_from_stream(row_source* s, raster_stream* stream, FILE* file, int32_t height,
                        uint64_t linebytes)
{
    *s = empty_source();
    s->stream = stream;
    s->file = file;
    s->linebytes = linebytes;
    s->rows_left = height;
    s->refill = refill_stream;
    // Whole rows, as the stream hands them out: one at least.
    const uint64_t band = std::max<uint64_t>(1, BAND_BYTES / linebytes) * linebytes;
    if (band > SIZE_MAX) return false;
    s->capacity = size_t(band);
    s->buffer = static_cast<uint8_t*>(std::malloc(s->capacity));
    s->next = s->end = s->buffer;
    return s->buffer != nullptr;
}

void source_close(row_source* s)
{
    if (s->map) munmap(s->map, s->map_bytes);
    std::free(s->buffer);
    *s = empty_source();
}

void source_guard(const row_source* s, sigjmp_buf* target)
{
    guarded = s;
    guard_target = target;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (target) {
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
    } else {
        action.sa_handler = SIG_DFL;
    }
    sigaction(SIGBUS, &action, nullptr);
}

void source_lost()
{
    pm_error("unable to read in the image from the rasterfile: "
             "the file shrank while it was being converted");
}
