// SPDX-License-Identifier: MIT
// An output sink: the descriptor behind an output stream, written past the
// stream in large blocks, the counterpart of the byte source (source.h).
//
// A writer that fills blocks of its own gains nothing from stdio, which
// copies the first part of every large write into its buffer and writes it
// apart. So once the stream has written what it holds (a header, a
// colormap), the bytes go straight to its descriptor: a block at a time,
// pieces gathered with writev(), a file's bytes copied by the kernel, or,
// for a format whose offsets point back into the file (TIFF), a place the
// writer can seek in, which for a pipe is a temporary file copied out at
// the end. The stream itself is left with nothing buffered, so that more
// may be written through it after the sink's bytes (a trailer), and
// flushing or closing it moves nothing.
//
//   pm_sink sink;
//   int err = pm_sink_open(&sink, out);          // after the header went to `out`
//   if (err == 0) err = pm_sink_write(&sink, block, bytes);
//   if (err != 0) report(strerror(err));
//
// Every failure is returned as a value, an errno; nothing here prints or
// ends the program.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct pm_sink {
    FILE* f;       // the stream the sink writes past
    int fd;        // its descriptor
    bool pipe;     // a pipe, widened to PM_SINK_PIPE_BYTES where the system allows
    bool regular;  // a regular file
};

// A pipe holds 64 KiB by default, so its reader would be woken for every
// 64 KiB; 256 KiB, the size of the blocks written into it, lets both sides
// move whole blocks.
constexpr size_t PM_SINK_PIPE_BYTES = size_t(256) << 10;

// Writes what f buffers, then takes its descriptor: a pipe is widened (Linux;
// a refusal changes nothing). Returns 0, or the errno of the failed flush
// (EIO when none is known), or EBADF for a stream with no descriptor
// (open_memstream).
[[nodiscard]] int pm_sink_open(pm_sink* s, FILE* f);

// The block to gather before each pm_sink_write: 1 MiB for a file (few,
// large writes), PM_SINK_PIPE_BYTES for a pipe (its reader gets data sooner).
[[nodiscard]] size_t pm_sink_block_bytes(const pm_sink* s);

// Writes all `count` bytes. Returns 0 or the errno of the failure.
[[nodiscard]] int pm_sink_write(pm_sink* s, const void* bytes, size_t count);

// Writes `count` pieces in order (writev, empty ones skipped). Returns 0,
// PM_SINK_UNREADABLE when a piece cannot be read (EFAULT: memory mapped
// from a file that shrank since), or the errno of another failure.
constexpr int PM_SINK_UNREADABLE = -1;
[[nodiscard]] int pm_sink_write_pieces(pm_sink* s, const iovec* pieces, size_t count);

// Copies `count` bytes of the file in_fd from `offset` on, inside the
// kernel (Linux: copy_file_range into a file, which a file system may turn
// into sharing the blocks, sendfile into anything else). *copied counts
// the bytes written. Returns 0 once all are; PM_SINK_CANNOT_COPY with
// nothing written where the kernel cannot copy between these descriptors
// (another system, the portable build, an output in append mode) or would
// copy slower than reading and writing (from file to file, the output's
// place and `offset` at different places in a page), and the caller
// writes the bytes itself; PM_SINK_INPUT_ENDED when in_fd ends
// before `count` bytes; or the errno of a failed write.
constexpr int PM_SINK_CANNOT_COPY = -1;
constexpr int PM_SINK_INPUT_ENDED = -2;
[[nodiscard]] int pm_sink_copy(pm_sink* s, int in_fd, uint64_t offset, uint64_t count,
                               uint64_t* copied);

// A place a writer can seek in and read back from: the sink's own file
// from where its descriptor stands, when it is a regular file not in
// append mode (which would put every write at the end), or an unlinked
// temporary file in $TMPDIR or /tmp, copied to the sink at the end.
struct pm_sink_place {
    int fd;         // pread and pwrite here, at base + offset
    uint64_t base;
    bool spooled;   // fd is the temporary file
};

// Opens the place. Returns 0, or the errno of a temporary file that could
// not be made, with the directory tried in dir[0 .. dir_bytes).
[[nodiscard]] int pm_sink_place_open(pm_sink* s, pm_sink_place* place, char* dir,
                                     size_t dir_bytes);

// The place's first `end` bytes are the output: with keep, a temporary
// file is copied to the sink, or the sink's file left just after them;
// either way the place is released. Returns 0 or the errno of the copy or
// the seek (none is made without keep).
[[nodiscard]] int pm_sink_place_close(pm_sink* s, pm_sink_place* place, uint64_t end,
                                      bool keep);
