// SPDX-License-Identifier: MIT
// The byte source: one window of input, refilled from the caller's reads
// (positioned ones for a seekable input, in order otherwise), or pointing
// into memory.

#include "raster_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The window's memory: the caller's when it is large enough, else malloc's.
bool take_window(raster_source* s, size_t capacity, uint8_t* buffer, size_t buffer_bytes)
{
    s->owned = !(buffer && buffer_bytes >= capacity);
    s->buffer = s->owned ? static_cast<uint8_t*>(std::malloc(capacity)) : buffer;
    if (!s->buffer) return false;
    s->capacity = s->owned ? capacity : buffer_bytes;
    s->window = s->buffer;
    return true;
}

// Grows the buffer as raster_grown_capacity says, once or until it holds
// `bytes`, never past `limit`. On failure the buffer is unchanged and the
// source carries ENOMEM.
bool grow(raster_source* s, uint64_t bytes, size_t limit = SIZE_MAX)
{
    size_t capacity = s->capacity;
    do {
        const size_t grown = raster_grown_capacity(capacity, limit);
        if (grown == capacity) {
            s->error = ENOMEM;
            return false;
        }
        capacity = grown;
    } while (capacity < bytes);
    void* p = s->owned ? std::realloc(s->buffer, capacity) : std::malloc(capacity);
    if (!p) {
        s->error = ENOMEM;
        return false;
    }
    if (!s->owned) std::memcpy(p, s->buffer, s->capacity);
    s->owned = true;
    s->buffer = static_cast<uint8_t*>(p);
    s->capacity = capacity;
    s->window = s->buffer;
    return true;
}

// Moves the window's bytes from position `from` on to the front of the
// buffer, dropping those before it. from lies inside the window.
void drop_before(raster_source* s, uint64_t from)
{
    const size_t dropped = size_t(from - s->window_pos);
    if (dropped == 0) return;
    s->window_bytes -= dropped;
    std::memmove(s->buffer, s->buffer + dropped, s->window_bytes);
    s->window_pos = from;
}

// A seekable input: the window is re-read from any offset as needed, so
// only the bytes from pos on are worth keeping. The input is read as far
// as the size it had when the source was opened.
void fill_seekable(raster_source* s, size_t want)
{
    const uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
    const uint64_t need = std::min<uint64_t>(want, left);
    const uint64_t end = s->window_pos + s->window_bytes;
    if (s->pos >= s->window_pos && s->pos <= end) {
        if (end - s->pos >= need) {
            if (end == s->size) s->ended = true;
            return;
        }
        drop_before(s, s->pos);
    } else {
        s->window_pos = s->pos;
        s->window_bytes = 0;
    }
    if (need > s->capacity && !grow(s, need)) return;
    while (s->window_bytes < need && s->error == 0) {
        const uint64_t at = s->window_pos + s->window_bytes;
        // need <= left, so the input's size lies beyond `at`.
        const size_t room = size_t(std::min<uint64_t>(s->capacity - s->window_bytes, s->size - at));
        const int64_t got = s->io->read_at(s->user, s->buffer + s->window_bytes, room, at);
        if (got < 0) {
            s->error = int(-got);
            break;
        }
        if (got == 0) {
            s->shrank = true;
            s->ended = true;
            break;
        }
        s->window_bytes += size_t(got);
    }
    if (s->window_pos + s->window_bytes == s->size) s->ended = true;
}

// Input read in order: bytes before pos go when the window moves on,
// unless raster_source_keep asked for them. The buffer grows only when it
// is full of bytes that must stay, so memory follows what has arrived,
// never what was asked for; and no further than the peek needs when that
// is more than twice the buffer (a whole section asked for at once).
void fill_in_order(raster_source* s, size_t want)
{
    if (s->window_pos + s->window_bytes - s->pos >= want || s->ended || s->error) return;
    drop_before(s, std::min(s->pos, s->keep_from));
    // pos - window_pos is at most the buffer's size, so this cannot wrap.
    const uint64_t need = (s->pos - s->window_pos) + uint64_t(want);
    const size_t limit = size_t(std::min<uint64_t>(
        std::max<uint64_t>(need, uint64_t(s->capacity) * 2), SIZE_MAX));
    while (s->window_bytes < need && !s->ended && s->error == 0) {
        if (s->window_bytes == s->capacity && !grow(s, 0, limit)) break;
        size_t room = s->capacity - s->window_bytes;
        if (s->exact) room = size_t(std::min<uint64_t>(room, need - s->window_bytes));
        const int64_t got = s->io->read(s->user, s->buffer + s->window_bytes, room);
        if (got < 0) {
            s->error = int(-got);
            break;
        }
        if (got == 0) s->ended = true;
        s->window_bytes += size_t(got);
    }
}

// Memory that behaves as a pipe: the window is what "reading" has reached
// so far, from the first byte still kept, so a caller that reaches back
// further than a pipe allows finds nothing there.
void fill_memory_in_order(raster_source* s, size_t want)
{
    const uint8_t* const base = s->window - s->window_pos;
    uint64_t end = s->window_pos + s->window_bytes;
    const uint64_t target = s->pos + std::min<uint64_t>(want, s->size - s->pos);
    end = std::max(end, target);
    if (end == s->size) s->ended = true;
    const uint64_t from = std::min(s->pos, s->keep_from);
    s->window = base + from;
    s->window_pos = from;
    s->window_bytes = size_t(end - from);
}

int64_t fd_read(void* user, uint8_t* buf, size_t n)
{
    const int fd = static_cast<raster_source*>(user)->fd;
    for (;;) {
        const ssize_t got = read(fd, buf, n);
        if (got >= 0) return got;
        if (errno != EINTR) return -int64_t(errno);
    }
}

int64_t fd_read_at(void* user, uint8_t* buf, size_t n, uint64_t offset)
{
    const auto* s = static_cast<raster_source*>(user);
    for (;;) {
        const ssize_t got = pread(s->fd, buf, n, off_t(s->start + offset));
        if (got >= 0) return got;
        if (errno != EINTR) return -int64_t(errno);
    }
}

int64_t file_read(void* user, uint8_t* buf, size_t n)
{
    FILE* f = static_cast<raster_source*>(user)->file;
    const size_t got = std::fread(buf, 1, n, f);
    if (got == 0 && std::ferror(f)) return -int64_t(errno ? errno : EIO);
    return int64_t(got);
}

constexpr raster_io FD_IO = {fd_read, fd_read_at};
constexpr raster_io FILE_IO = {file_read, nullptr};

}  // namespace

int raster_source_open(raster_source* s, const raster_io* io, void* user, int64_t size,
                       uint8_t* buffer, size_t buffer_bytes)
{
    *s = {};
    s->io = io;
    s->user = user;
    s->fd = -1;
    s->keep_from = UINT64_MAX;
    size_t capacity = RASTER_SOURCE_WINDOW_BYTES;
    if (size >= 0 && io->read_at) {
        s->seekable = true;
        s->size = uint64_t(size);
        // A small file gets a window of its own size.
        capacity = size_t(std::clamp<uint64_t>(s->size, 1, RASTER_SOURCE_WINDOW_BYTES));
    }
    return take_window(s, capacity, buffer, buffer_bytes) ? 0 : -1;
}

int raster_source_open_fd(raster_source* s, int fd, uint8_t* buffer, size_t buffer_bytes)
{
    struct stat st;
    int64_t size = -1;
    off_t at = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (at = lseek(fd, 0, SEEK_CUR)) >= 0)
        size = st.st_size > at ? int64_t(st.st_size - at) : 0;
    const int status = raster_source_open(s, &FD_IO, s, size, buffer, buffer_bytes);
    s->fd = fd;
    s->start = size >= 0 ? uint64_t(at) : 0;
    return status;
}

int raster_source_open_file(raster_source* s, FILE* f)
{
    const int status = raster_source_open(s, &FILE_IO, s, -1, nullptr, 0);
    s->file = f;
    return status;
}

int raster_source_open_file_exact(raster_source* s, FILE* f, uint8_t* buffer, size_t buffer_bytes)
{
    if (!buffer && buffer_bytes == 0) buffer_bytes = RASTER_SOURCE_EXACT_WINDOW_BYTES;
    *s = {};
    s->io = &FILE_IO;
    s->user = s;
    s->fd = -1;
    s->file = f;
    s->exact = true;
    s->keep_from = UINT64_MAX;
    // A regular file's size tells its reader at once whether a section is
    // all there, before anything is read or obtained for it.
    const int fd = fileno(f);
    struct stat st;
    off_t at = -1;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (at = ftello(f)) >= 0) {
        s->sized = true;
        s->size = st.st_size > at ? uint64_t(st.st_size - at) : 0;
    }
    return take_window(s, buffer_bytes > 0 ? buffer_bytes : 1, buffer, buffer_bytes) ? 0 : -1;
}

void raster_source_open_memory(raster_source* s, const uint8_t* data, size_t bytes, bool seekable)
{
    *s = {};
    s->fd = -1;
    s->seekable = seekable;
    s->size = bytes;
    s->keep_from = UINT64_MAX;
    s->window = data;
    s->window_bytes = seekable ? bytes : 0;
    s->ended = seekable || bytes == 0;
}

size_t raster_source_peek(raster_source* s, size_t want, const uint8_t** data)
{
    if (!s->io) {
        if (!s->seekable) fill_memory_in_order(s, want);
    } else if (s->seekable) {
        fill_seekable(s, want);
    } else {
        fill_in_order(s, want);
    }
    const uint64_t end = s->window_pos + s->window_bytes;
    if (s->pos < s->window_pos || s->pos >= end) {
        *data = nullptr;
        return 0;
    }
    *data = s->window + (s->pos - s->window_pos);
    return size_t(end - s->pos);
}

size_t raster_source_read(raster_source* s, uint8_t* to, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // Input read in order goes straight into `to` once the bytes at
        // hand are used and none must be kept.
        const bool drained = s->pos == s->window_pos + s->window_bytes;
        if (s->io && !s->seekable && drained && s->keep_from == UINT64_MAX) {
            if (s->ended || s->error) break;
            const int64_t got = s->io->read(s->user, to + done, n - done);
            if (got < 0) {
                s->error = int(-got);
                break;
            }
            if (got == 0) s->ended = true;
            done += size_t(got);
            s->pos += uint64_t(got);
            s->window_pos = s->pos;
            s->window_bytes = 0;
            continue;
        }
        const uint8_t* at = nullptr;
        const size_t want = std::min(n - done, RASTER_SOURCE_WINDOW_BYTES);
        const size_t got = std::min(raster_source_peek(s, want, &at), n - done);
        if (got == 0) break;
        std::memcpy(to + done, at, got);
        raster_source_consume(s, got);
        done += got;
    }
    return done;
}

int64_t raster_source_left(const raster_source* s)
{
    if (!s->seekable && !s->sized) return -1;
    return s->pos < s->size ? int64_t(s->size - s->pos) : 0;
}

int raster_source_seek(raster_source* s, uint64_t pos)
{
    if (s->seekable) {
        if (pos > s->size) return -1;
        s->pos = pos;
        return 0;
    }
    // Back only as far as the bytes kept; forward only over bytes read.
    const bool kept = s->keep_from != UINT64_MAX && pos >= s->keep_from;
    if (pos > s->window_pos + s->window_bytes || (pos < s->pos && !kept)) return -1;
    s->pos = pos;
    return 0;
}

void raster_source_close(raster_source* s)
{
    if (s->fd >= 0 && s->seekable) (void)lseek(s->fd, off_t(s->start + s->pos), SEEK_SET);
    if (s->owned) std::free(s->buffer);
    s->buffer = nullptr;
    s->owned = false;
    s->capacity = 0;
    s->window = nullptr;
    s->window_bytes = 0;
}
