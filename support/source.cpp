// SPDX-License-Identifier: MIT
// The byte source: one window of input, refilled with pread() from a
// regular file or read() from anything else, or pointing into memory.

#include "source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lasting.h"

namespace {

// The read buffer: reads this large cost few system calls, and a band of
// rows taken from it still fits in the second-level cache beside the
// band it becomes. A small regular file gets a buffer of its own size.
constexpr size_t WINDOW_BYTES = size_t(256) << 10;

// The window of WINDOW_BYTES that sources take in turn, its pages faulted
// in once for all of them (support/lasting.h); a source opened while
// another holds it takes one from malloc.
pm_lasting_slot lasting_window{WINDOW_BYTES, nullptr, false};

uint8_t* take_window(pm_source* s, size_t capacity)
{
    s->lasting = false;
    if (capacity == WINDOW_BYTES) return static_cast<uint8_t*>(pm_lasting_take(&lasting_window, &s->lasting));
    return static_cast<uint8_t*>(std::malloc(capacity));
}

void give_back(pm_source* s)
{
    pm_lasting_give_back(&lasting_window, s->buffer, s->lasting);
    s->lasting = false;
}

// Doubles the buffer until it holds at least `bytes`. On failure the
// buffer is unchanged and the source carries ENOMEM.
bool grow(pm_source* s, uint64_t bytes)
{
    uint64_t capacity = s->capacity;
    while (capacity < bytes) {
        if (capacity > SIZE_MAX / 2) {
            s->error = ENOMEM;
            return false;
        }
        capacity *= 2;
    }
    void* p = s->lasting ? std::malloc(size_t(capacity))
                         : std::realloc(s->buffer, size_t(capacity));
    if (!p) {
        s->error = ENOMEM;
        return false;
    }
    if (s->lasting) {
        std::memcpy(p, s->buffer, s->capacity);
        give_back(s);
    }
    s->buffer = static_cast<uint8_t*>(p);
    s->capacity = size_t(capacity);
    s->window = s->buffer;
    return true;
}

// Moves the window's bytes from file position `from` on to the front of
// the buffer, dropping those before it. from lies inside the window.
void drop_before(pm_source* s, uint64_t from)
{
    const size_t dropped = size_t(from - s->window_pos);
    if (dropped == 0) return;
    s->window_bytes -= dropped;
    std::memmove(s->buffer, s->buffer + dropped, s->window_bytes);
    s->window_pos = from;
}

// A regular file: the window is re-read from any offset as needed, so
// only the bytes from pos on are worth keeping. The file is read as far
// as the size it had when the source was opened.
void fill_file(pm_source* s, size_t want)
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
        // need <= left, so the file's size lies beyond `at`.
        const size_t room = size_t(std::min<uint64_t>(s->capacity - s->window_bytes, s->size - at));
        const ssize_t got = pread(s->fd, s->buffer + s->window_bytes, room, off_t(s->start + at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            s->error = errno;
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

// A pipe or anything else read in order: bytes before pos go when the
// window moves on, unless pm_source_keep asked for them. The buffer grows
// only when it is full of bytes that must stay, so memory follows what
// has arrived, never what was asked for.
void fill_pipe(pm_source* s, size_t want)
{
    if (s->window_pos + s->window_bytes - s->pos >= want || s->ended || s->error) return;
    drop_before(s, std::min(s->pos, s->keep_from));
    // pos - window_pos is at most the buffer's size, so this cannot wrap.
    const uint64_t need = (s->pos - s->window_pos) + uint64_t(want);
    while (s->window_bytes < need && !s->ended && s->error == 0) {
        if (s->window_bytes == s->capacity && !grow(s, uint64_t(s->capacity) * 2)) break;
        const ssize_t got = read(s->fd, s->buffer + s->window_bytes, s->capacity - s->window_bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            s->error = errno;
            break;
        }
        if (got == 0) s->ended = true;
        s->window_bytes += size_t(got);
    }
}

// Memory that behaves as a pipe: the window is what "reading" has reached
// so far, from the first byte still kept, so a caller that reaches back
// further than a pipe allows finds nothing there.
void fill_memory_in_order(pm_source* s, size_t want)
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

}  // namespace

int pm_source_open(pm_source* s, int fd)
{
    *s = {};
    s->fd = fd;
    s->keep_from = UINT64_MAX;
    struct stat st;
    size_t capacity = WINDOW_BYTES;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            s->seekable = true;
            s->start = uint64_t(at);
            s->size = st.st_size > at ? uint64_t(st.st_size - at) : 0;
            capacity = size_t(std::clamp<uint64_t>(s->size, 1, WINDOW_BYTES));
        }
    }
    s->buffer = take_window(s, capacity);
    if (!s->buffer) return -1;
    s->capacity = capacity;
    s->window = s->buffer;
    return 0;
}

void pm_source_open_memory(pm_source* s, const uint8_t* data, size_t bytes, bool seekable)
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

size_t pm_source_peek(pm_source* s, size_t want, const uint8_t** data)
{
    if (s->fd < 0 && !s->seekable)
        fill_memory_in_order(s, want);
    else if (s->fd >= 0 && s->seekable)
        fill_file(s, want);
    else if (s->fd >= 0)
        fill_pipe(s, want);
    const uint64_t end = s->window_pos + s->window_bytes;
    if (s->pos < s->window_pos || s->pos >= end) {
        *data = nullptr;
        return 0;
    }
    *data = s->window + (s->pos - s->window_pos);
    return size_t(end - s->pos);
}

void pm_source_consume(pm_source* s, size_t bytes) { s->pos += bytes; }

int64_t pm_source_left(const pm_source* s)
{
    if (!s->seekable) return -1;
    return s->pos < s->size ? int64_t(s->size - s->pos) : 0;
}

void pm_source_keep(pm_source* s) { s->keep_from = s->pos; }

void pm_source_forget(pm_source* s) { s->keep_from = UINT64_MAX; }

int pm_source_seek(pm_source* s, uint64_t pos)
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

void pm_source_close(pm_source* s)
{
    if (s->fd >= 0 && s->seekable) (void)lseek(s->fd, off_t(s->start + s->pos), SEEK_SET);
    give_back(s);
    s->buffer = nullptr;
    s->capacity = 0;
    s->window = nullptr;
    s->window_bytes = 0;
}
