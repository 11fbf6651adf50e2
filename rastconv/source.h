// SPDX-License-Identifier: MIT
// Where the converter's stored rows come from, a window at a time: a
// regular file mapped (or read) in pieces, data held in memory, or
// byte-encoded data decoded a band of rows at a time. Every source is opened
// only once its data is known to be complete, so a source that runs short
// later means the file changed under us: that ends the program with a
// message, never with a crash.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "raster/raster.h"

struct row_source {
    const uint8_t* next;  // the first stored byte not yet consumed
    const uint8_t* end;   // the end of the bytes at hand
    // Makes at least `need` bytes available at next, keeping those not yet
    // consumed. Never asked for more than the image still holds.
    void (*refill)(row_source* s, size_t need);
    bool mapped;          // next and end point into a mapping of the file

    // Regular files: the descriptor and the stored bytes' place in it.
    int fd;
    uint64_t offset;      // file offset of `end`
    uint64_t stop;        // file offset just past the image data
    uint8_t* map;         // the current mapping, or nullptr
    size_t map_bytes;
    // Buffer of the read and decoding sources.
    uint8_t* buffer;
    size_t capacity;
    // Byte-encoded data.
    raster_stream* stream;
    FILE* file;           // the stream's input
    uint64_t linebytes;
    int32_t rows_left;    // rows the stream has not yet decoded
};

// Bytes at hand, or brought in: a pointer to at least `need` stored bytes.
inline const uint8_t* source_need(row_source* s, size_t need)
{
    if (size_t(s->end - s->next) < need) s->refill(s, need);
    return s->next;
}

// The stored bytes are data[0 .. bytes), all of them.
void source_from_memory(row_source* s, const uint8_t* data, size_t bytes);

// The stored bytes are bytes [start, start + bytes) of the regular file fd,
// mapped a few MiB at a time. Returns false, with nothing held, where
// mapping is not to be had (or is turned off); the caller then reads.
// Touching a mapping of a file that has shrunk raises SIGBUS: run the
// conversion under source_guard.
[[nodiscard]] bool source_map_file(row_source* s, int fd, uint64_t start, uint64_t bytes);

// As source_map_file, reading with pread() into a buffer large enough for
// `largest_need` bytes at once. Returns false when the buffer cannot be
// obtained.
[[nodiscard]] bool source_read_file(row_source* s, int fd, uint64_t start, uint64_t bytes,
                                    uint64_t largest_need);

// Rows decoded from the stream open on `file` a band at a time (at least
// one whole row): the image's `height` rows of `linebytes` bytes. The
// stream is read, never closed. Returns false when the band cannot be
// obtained.
[[nodiscard]] bool source_from_stream(row_source* s, raster_stream* stream, FILE* file,
                                      int32_t height, uint64_t linebytes);

// Releases what the source holds.
void source_close(row_source* s);

// Makes a SIGBUS raised by touching s's mapping jump to `target` (set with
// sigsetjmp) instead of ending the process; a null target restores the
// default. Nothing between sigsetjmp and the fault may own resources: the
// jump skips destructors.
void source_guard(const row_source* s, sigjmp_buf* target);

// Ends the program: the stored data ran out after it was found complete, so
// the file shrank while it was being converted.
[[noreturn]] void source_lost();
