// SPDX-License-Identifier: MIT
// The codec's byte source: input read a window at a time from whatever the
// caller has. The caller gives a read callback (a pipe, a socket, a
// decompressor), with a positioned read and a size for a regular file's
// fast path, or bytes it holds, used where they lie. A source that can
// read any offset again (a file, memory) is seekable; any other keeps in
// memory what a caller marks to be read again. Memory follows the bytes
// actually read: a window of a few hundred KiB, plus what a pipe must keep.
//
//   raster_source s;
//   raster_source_open_memory(&s, bytes, n, true);        // or _fd, _file, _io
//   const uint8_t* p; size_t got = raster_source_peek(&s, 4096, &p);
//   raster_source_consume(&s, got);
//   raster_source_close(&s);
//
// Nothing here prints or ends the program: a failed read is s.error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// How a source reads the caller's input. read is required; read_at, with a
// size given to raster_source_open, makes the source seekable.
struct raster_io {
    // Up to n bytes into buf: the count, 0 at the end of the input, or a
    // negative errno value when the read fails.
    int64_t (*read)(void* user, uint8_t* buf, size_t n);
    // Up to n bytes from `offset` (counted from the source's first byte).
    int64_t (*read_at)(void* user, uint8_t* buf, size_t n, uint64_t offset);
};

// The fields are read by callers; only the functions below change them.
struct raster_source {
    const raster_io* io;     // nullptr for bytes in memory
    void* user;
    int fd;                  // the descriptor adapter's; -1 otherwise
    FILE* file;              // the FILE* adapter's; nullptr otherwise
    uint64_t start;          // the descriptor adapter's: offset of the first byte
    bool seekable;           // any offset can be read again: a regular file, or memory
    bool exact;              // reads stop at the bytes asked for (raster_source_open_file_exact)
    bool sized;              // not seekable, yet `size` is known: a regular file read in order
    bool ended;              // the input's end has been seen
    bool shrank;             // a regular file ended before the size it had when opened
    int error;               // errno of a failed read, or 0
    uint64_t size;           // bytes from the first to the end when opened: seekable or sized
    uint64_t pos;            // the next byte to consume
    // The bytes at hand: window[0 .. window_bytes) are the bytes from
    // window_pos on.
    const uint8_t* window;
    size_t window_bytes;
    uint64_t window_pos;
    uint64_t keep_from;      // not seekable: bytes from here on are kept; UINT64_MAX for none
    uint8_t* buffer;         // nullptr for memory
    size_t capacity;
    bool owned;              // buffer came from malloc here; else it is the caller's
};

// The window a source reads into: reads this large cost few system calls,
// and a band of rows taken from it still fits in the second-level cache.
constexpr size_t RASTER_SOURCE_WINDOW_BYTES = size_t(256) << 10;

// The first block of memory that collects bytes as they arrive: large
// enough for block reads, small enough that a header's claim alone costs
// little.
constexpr size_t RASTER_FIRST_BLOCK_BYTES = size_t(64) << 10;

// The one rule by which memory that collects input grows, here (the bytes
// a pipe keeps) and in the readers that gather a whole image from a stream:
// a block is grown only when it is full of bytes that arrived, to twice its
// size (RASTER_FIRST_BLOCK_BYTES when it has none), so that growing it many
// times copies less than it holds; and never past `limit`, the most its
// bytes can honestly come to (the size a header gives, SIZE_MAX when
// nothing bounds them). So a block stays below twice the bytes read,
// whatever a header claims. Returns the new size, which is `capacity`
// itself when that is `limit` already.
[[nodiscard]] constexpr size_t raster_grown_capacity(size_t capacity, size_t limit)
{
    const size_t doubled = capacity == 0           ? RASTER_FIRST_BLOCK_BYTES
                           : capacity > SIZE_MAX / 2 ? SIZE_MAX
                                                     : 2 * capacity;
    return doubled < limit ? doubled : limit > capacity ? limit : capacity;
}

// A source over io. size >= 0 with io->read_at: a seekable input of that
// many bytes; otherwise read in order with io->read. buffer, when given,
// is the caller's memory of buffer_bytes for the window, used when large
// enough (RASTER_SOURCE_WINDOW_BYTES, or the whole of a smaller file) and
// never freed here. Returns 0, or -1 when a window cannot be obtained.
[[nodiscard]] int raster_source_open(raster_source* s, const raster_io* io, void* user,
                                     int64_t size, uint8_t* buffer, size_t buffer_bytes);

// The adapters. A descriptor from its current offset: a regular file is
// read with pread() and is seekable, anything else with read(). A FILE*
// is read in order with fread(). Memory data[0 .. bytes), which must
// outlive the source, is used where it lies; seekable false makes it
// behave as a pipe does, for tests and fuzzing.
[[nodiscard]] int raster_source_open_fd(raster_source* s, int fd, uint8_t* buffer,
                                        size_t buffer_bytes);
[[nodiscard]] int raster_source_open_file(raster_source* s, FILE* f);
void raster_source_open_memory(raster_source* s, const uint8_t* data, size_t bytes, bool seekable);

// A FILE* read in order and never further than asked: each peek reads only
// the bytes missing from `want`, and raster_source_read only what it is
// told to, so a caller that asks for no more than a section holds leaves
// the stream right behind that section, for whoever reads it next. The
// window is buffer[0 .. buffer_bytes) when given (never freed here), else
// buffer_bytes from malloc (RASTER_SOURCE_EXACT_WINDOW_BYTES for 0); it
// grows only when full of bytes read (raster_grown_capacity). A regular
// file's bytes left from its current offset are known
// (raster_source_left); nothing seeks. Returns 0, or -1 when the window
// cannot be obtained.
[[nodiscard]] int raster_source_open_file_exact(raster_source* s, FILE* f, uint8_t* buffer,
                                                size_t buffer_bytes);
constexpr size_t RASTER_SOURCE_EXACT_WINDOW_BYTES = size_t(64) << 10;

// Makes at least `want` bytes from s->pos on available, unless the input
// ends or a read fails first (s->ended, s->error), and returns how many are
// at hand, at *data. They stay valid until the next call on s other than
// raster_source_consume. want may be up to a few MiB.
[[nodiscard]] size_t raster_source_peek(raster_source* s, size_t want, const uint8_t** data);

// Moves s->pos on by `bytes`, at most what the last peek gave.
inline void raster_source_consume(raster_source* s, size_t bytes) { s->pos += bytes; }

// Copies the next n bytes into to and moves past them; returns how many
// came, fewer only when the input ends or a read fails first. An in-order
// source reads them straight into `to` once the bytes at hand are used.
[[nodiscard]] size_t raster_source_read(raster_source* s, uint8_t* to, size_t n);

// Bytes from s->pos to the end when that is known (seekable or sized); -1
// otherwise.
[[nodiscard]] int64_t raster_source_left(const raster_source* s);

// Keeps every byte from s->pos on, so that raster_source_seek may come
// back to it: a pipe holds them in memory from now on, in the window,
// which grows as raster_grown_capacity says: it doubles, and a peek that
// asks for more than twice what the window held gets just what it asks
// (a whole section whose size is known, read at once). This is where
// every reader keeps input it must read again.
inline void raster_source_keep(raster_source* s) { s->keep_from = s->pos; }

// Undoes raster_source_keep: a pipe drops the bytes before s->pos again as
// it reads on, so memory no longer grows with what has been read.
inline void raster_source_forget(raster_source* s) { s->keep_from = UINT64_MAX; }

// Moves s->pos to pos: any offset for a seekable source, otherwise one at
// or after the position raster_source_keep was called at and not past what
// has been read. Returns 0, or -1 when pos cannot be reached.
[[nodiscard]] int raster_source_seek(raster_source* s, uint64_t pos);

// Releases what the source obtained. A seekable descriptor is left at the
// offset just after the last byte consumed, so that a caller sharing it (a
// shell running one program after another on the same standard input)
// finds the next byte there. Never closes a descriptor or a FILE*.
void raster_source_close(raster_source* s);
