// SPDX-License-Identifier: MIT
// The programs' byte source: the codec's (raster/raster_source.h) over a
// descriptor, its window the lasting block of support/lasting.h, whose
// pages are faulted in once for every source a program opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "raster/raster_source.h"

struct pm_source : raster_source {
    uint8_t* lent;       // the block lent to the codec's source
    bool lent_lasting;   // it is the lasting window, not malloc's
};

// Opens a source on fd from its current offset (0 for a pipe). Returns 0,
// or -1 when the read buffer cannot be obtained.
[[nodiscard]] int pm_source_open(pm_source* s, int fd);

// Opens a source on a stream that is not a regular file (a pipe) from the
// stream's place: read in order and no further than asked
// (raster_source_open_file_exact), so nothing past the image is taken from
// the stream, and a pipe's bytes that must be read again are kept here, as
// raster_source_keep says. Returns 0, or -1 when the read buffer cannot be
// obtained.
[[nodiscard]] int pm_source_open_stream(pm_source* s, FILE* f);

// A source over data[0 .. bytes), which must outlive it. seekable false
// makes it behave as a pipe does, for tests and fuzzing.
void pm_source_open_memory(pm_source* s, const uint8_t* data, size_t bytes, bool seekable);

// Releases what the source holds, leaving a seekable descriptor just after
// the last byte consumed. Never closes fd.
void pm_source_close(pm_source* s);

// The rest is the codec's source under the programs' names.
[[nodiscard]] inline size_t pm_source_peek(pm_source* s, size_t want, const uint8_t** data)
{
    return raster_source_peek(s, want, data);
}
inline void pm_source_consume(pm_source* s, size_t bytes) { raster_source_consume(s, bytes); }
[[nodiscard]] inline int64_t pm_source_left(const pm_source* s) { return raster_source_left(s); }
inline void pm_source_keep(pm_source* s) { raster_source_keep(s); }
inline void pm_source_forget(pm_source* s) { raster_source_forget(s); }
[[nodiscard]] inline int pm_source_seek(pm_source* s, uint64_t pos) { return raster_source_seek(s, pos); }
