// SPDX-License-Identifier: MIT
// One zlib stream deflated in pieces on several threads, as pigz does:
// the data is cut every PNG_PIECE_BYTES bytes, whatever the number of
// threads, and each piece is deflated alone with the 32 KiB before it as
// its dictionary and ended on a byte (a sync flush; the last one ends the
// stream). Pieces joined in order, after a zlib header and before the
// Adler-32 of the whole (combined from the pieces'), are one valid zlib
// stream, and the same bytes for any number of threads: a hair larger
// than one deflate of the whole, since no block spans a cut.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the data is cut. Every piece in flight holds this much input and
// its deflated bytes: at most 8 of them, with the threads' own zlib state
// (about 270 KiB each), stay near 10 MiB however many threads run.
constexpr size_t PNG_PIECE_BYTES = size_t(512) << 10;
constexpr int PNG_PIECES_MAX_THREADS = 8;

// The stream's bytes, in order, as each piece is done: returns 0, or
// nonzero to stop (a failed write).
using png_pieces_out = int (*)(void* user, const uint8_t* data, size_t bytes);

struct png_pieces;

// Begins a zlib stream at this level (1 to 9) and strategy (zlib's) on up to
// `threads` threads (1 deflates on the caller's; at most
// PNG_PIECES_MAX_THREADS are used), writing the header through out. Returns
// the stream, or nullptr with the reason in error.
[[nodiscard]] png_pieces* png_pieces_start(int level, int strategy, int threads,
                                           png_pieces_out out, void* user, char* error,
                                           size_t error_bytes);

// Adds data to the stream; full pieces go to the threads and finished ones
// out. Returns 0, or -1 (the reason in error) after which only
// png_pieces_free may be called.
[[nodiscard]] int png_pieces_add(png_pieces* p, const uint8_t* data, size_t bytes, char* error,
                                 size_t error_bytes);

// Ends the stream: the last piece, everything still out, the Adler-32.
// Returns 0, or -1 with the reason in error.
[[nodiscard]] int png_pieces_finish(png_pieces* p, char* error, size_t error_bytes);

// Stops the threads and releases everything; p may be nullptr.
void png_pieces_free(png_pieces* p);
