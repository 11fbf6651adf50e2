// SPDX-License-Identifier: MIT
// An input read a window at a time, for the programs: a regular file (named,
// or standard input redirected from one) is read with pread() and can be
// read again from any offset; a pipe or a terminal is read with read(), and
// keeps in memory what a caller marks to be read again; bytes the caller
// holds are used as they are. Memory follows the bytes actually read: a
// window of a few hundred KiB, plus what a pipe must keep.
#pragma once

#include <cstddef>
#include <cstdint>

struct pm_source {
    int fd;                  // -1 for bytes in memory
    bool seekable;           // any offset can be read again: a regular file, or memory
    bool ended;              // the input's end has been seen
    bool shrank;             // a regular file ended before the size it had when opened
    int error;               // errno of a failed read, or 0
    uint64_t start;          // file offset of the source's first byte
    uint64_t size;           // bytes from start to the end when opened: a regular file, or memory
    uint64_t pos;            // the next byte to consume, counted from start
    // The bytes at hand: window[0 .. window_bytes) are the bytes from
    // window_pos on.
    const uint8_t* window;
    size_t window_bytes;
    uint64_t window_pos;
    uint64_t keep_from;      // not seekable: bytes from here on are kept; UINT64_MAX for none
    uint8_t* buffer;         // owned; nullptr for memory
    size_t capacity;
    bool lasting;            // buffer is the lasting window (support/lasting.h), not malloc's
};

// Opens a source on fd from its current offset (0 for a pipe). Returns 0,
// or -1 when the read buffer cannot be obtained.
[[nodiscard]] int pm_source_open(pm_source* s, int fd);

// A source over data[0 .. bytes), which must outlive it. seekable false
// makes it behave as a pipe does, for tests and fuzzing.
void pm_source_open_memory(pm_source* s, const uint8_t* data, size_t bytes, bool seekable);

// Makes at least `want` bytes from s->pos on available, unless the input
// ends or a read fails first (s->ended, s->error), and returns how many are
// at hand, at *data. They stay valid until the next call on s other than
// pm_source_consume. want may be up to a few MiB.
[[nodiscard]] size_t pm_source_peek(pm_source* s, size_t want, const uint8_t** data);

// Moves s->pos on by `bytes`, at most what the last pm_source_peek gave.
void pm_source_consume(pm_source* s, size_t bytes);

// Bytes from s->pos to the end when that is known (a regular file or
// memory); -1 otherwise.
[[nodiscard]] int64_t pm_source_left(const pm_source* s);

// Keeps every byte from s->pos on, so that pm_source_seek may come back to
// it: a pipe holds them in memory from now on.
void pm_source_keep(pm_source* s);

// Undoes pm_source_keep: a pipe drops the bytes before s->pos again as it
// reads on, so memory no longer grows with what has been read.
void pm_source_forget(pm_source* s);

// Moves s->pos to pos: any offset for a seekable source, otherwise one at
// or after the position pm_source_keep was called at and not past what has
// been read. Returns 0, or -1 when pos cannot be reached.
[[nodiscard]] int pm_source_seek(pm_source* s, uint64_t pos);

// Releases what the source holds. A seekable descriptor is left at the
// offset just after the last byte consumed, so that a caller sharing it (a
// shell running one program after another on the same standard input)
// finds the next byte there. Never closes fd.
void pm_source_close(pm_source* s);
