// SPDX-License-Identifier: MIT
// Rasterfiles read from and written to a FILE*, for programs written
// against the classic interface: each function a thin layer over the codec
// (raster/raster.h), which never ends its caller. Here types and map types
// the format rejects end the program through pm_error, as they always
// have; a caller that must never be ended uses the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "raster/raster.h"
#include "raster/raster_source.h"

// Reads the 32-byte header. Returns -1 on a short read or a wrong magic
// number (after consuming only those four bytes), 0 otherwise. No field but
// the magic number is checked.
[[nodiscard]] int raster_read_header(FILE* f, raster_header* header);

// Consumes the colormap section. With map nullptr or maptype RASTER_MAP_NONE
// the section is skipped and map is untouched. Otherwise fills map with
// tables the caller then owns (free() each distinct table). Returns -1 on a
// short read or when a table cannot be obtained (a negative size included),
// releasing whatever the call obtained. An unknown map type is fatal.
// An equal-RGB section whose size is not a multiple of 3 leaves its last one
// or two bytes unread.
[[nodiscard]] int raster_read_colormap(FILE* f, const raster_header* header, raster_colormap* map);

// Reads the image data into a new image the caller owns. Returns nullptr on
// a short read, when the image is larger than RASTER_DEFAULT_MAX_IMAGE_BYTES or when
// memory cannot be obtained. Unsupported and unknown types are fatal (after
// the size check, before anything is read or obtained).
//
// Memory follows the bytes that arrive, never the header's claim alone. From
// a regular file whose size shows all the data there, the image is read into
// one block; stored rows that are missing fail before anything is obtained.
// Otherwise (a pipe, or byte-encoded data shorter than `length`) the block
// grows with the bytes read, and byte-encoded data is extended to the whole
// image, with zero rows, only once it has ended.
//
// Byte-encoded data (see raster_stream_read for the exact rules) consumes at
// most `length` bytes: all of them when the stream holds them, else up to the
// end of the stream.
[[nodiscard]] raster_image* raster_read_image(FILE* f, const raster_header* header);

// Reading the image data a band of rows at a time into the caller's memory,
// for every type, byte-encoded included. raster_read_image is built on it.
// Memory held: a fixed input block for byte-encoded data, nothing otherwise,
// whatever size the header claims.
//
//   raster_stream s;
//   if (raster_stream_open(&s, f, &header) != 0) ...;
//   for (int32_t y = 0; y < header.height; y += band) {
//       const int32_t count = std::min(band, header.height - y);
//       if (raster_stream_read(&s, rows, rows_bytes, count) != 0) ...;
//   }
//   raster_stream_close(&s);
//
// The fields are private to the module: set by raster_stream_open, changed
// only by raster_stream_read and raster_stream_close. The stream is read
// through the codec's exact byte source, which refers to itself: an open
// raster_stream is not copied or moved.
struct raster_stream {
    raster_source source;      // f, read no further than the data section
    raster_decoder decoder;
    int32_t height;
    int32_t rows_read;         // rows handed to the caller so far
    bool opened;               // source holds a window to release
    bool failed;               // a read failed: every later read fails
    uint8_t spare[8];          // the window of stored rows, which are read straight to the caller
};

// Size of the input window a byte-encoded stream holds.
constexpr size_t RASTER_STREAM_BLOCK_BYTES = RASTER_SOURCE_EXACT_WINDOW_BYTES;

// Prepares to read the image data of the header's image from f, which stands
// after the colormap section (raster_read_header, raster_read_colormap).
// Reads nothing. Returns 0, or -1 when the image is larger than
// RASTER_DEFAULT_MAX_IMAGE_BYTES (raster_image_bytes < 0), the header's `length` is
// negative for byte-encoded data, or the input block cannot be obtained.
// Unsupported and unknown types are fatal, with nothing obtained. After -1,
// s is safe to close.
[[nodiscard]] int raster_stream_open(raster_stream* s, FILE* f, const raster_header* header);

// Writes the next `count` stored rows, top row first, into
// rows[0 .. count * linebytes); rows_bytes is the size of that buffer.
// Returns 0, or -1 when count is negative, goes past the image's last row or
// the buffer is too small (nothing read in those cases), or when the data
// ends too early (the rows then hold what arrived). After a short read every
// later call returns -1.
//
// Standard and RGB types: the rows are the next bytes of f.
// Byte-encoded data: runs and escapes may cross rows, bands and reads; the
// decoding state is kept in s between calls. At most `length` bytes are
// consumed. Output past the end of the image is dropped; an escape cut off by
// the end of the `length` bytes ends the data; rows the full `length` bytes
// do not reach are zero. The stream may end before `length` bytes (image
// editors store the decoded size there): that is no error as long as the
// data read fills the rows asked for, and an error for the first band it
// does not fill. The call that hands out the last row consumes the rest of
// the `length` bytes, or up to the end of the stream, so f is left behind
// the image data. For an image of no rows that is a call with count 0.
[[nodiscard]] int raster_stream_read(raster_stream* s, uint8_t* rows, size_t rows_bytes,
                                     int32_t count);

// Releases what raster_stream_open obtained. Safe after a failed open and
// when called twice. Never closes f.
void raster_stream_close(raster_stream* s);

// Writes image, with map (or nullptr for none), as a rasterfile of the given
// type: RASTER_TYPE_STANDARD, RASTER_TYPE_RGB or RASTER_TYPE_BYTE_ENCODED.
// Returns -1 when a write fails (what was written stays on the stream), and
// with nothing written when the encoding buffer cannot be obtained or the
// image data or colormap is too large for the header's 32-bit words. Never
// flushes or closes the stream, and never changes the image or the map.
// Other types and unknown map types are fatal before anything is written.
[[nodiscard]] int raster_write(const raster_image* image, FILE* f, const raster_colormap* map,
                               int32_t type);
