// SPDX-License-Identifier: MIT
// The Sun rasterfile format: constants, in-memory records, reading, writing.
//
// A rasterfile is a 32-byte header of eight signed big-endian 32-bit words,
// then a colormap section of `maplength` bytes, then the image data. Stored
// rows are padded to a whole number of 16-bit units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int32_t RASTER_MAGIC = 0x59a66a95;
constexpr int RASTER_HEADER_BYTES = 32;

// Rasterfile types (the header's `type`).
constexpr int32_t RASTER_TYPE_OLD = 0;
constexpr int32_t RASTER_TYPE_STANDARD = 1;
constexpr int32_t RASTER_TYPE_BYTE_ENCODED = 2;  // run-length encoded, see below
constexpr int32_t RASTER_TYPE_RGB = 3;           // 24/32-bit pixels in red, green, blue order
constexpr int32_t RASTER_TYPE_TIFF = 4;
constexpr int32_t RASTER_TYPE_IFF = 5;
constexpr int32_t RASTER_TYPE_EXPERIMENTAL = 0xffff;

// Colormap types (the header's `maptype`).
constexpr int32_t RASTER_MAP_NONE = 0;
constexpr int32_t RASTER_MAP_EQUAL_RGB = 1;  // red, green and blue tables of maplength / 3
constexpr int32_t RASTER_MAP_RAW = 2;        // one table of maplength bytes

// Byte-encoded data: a byte other than 0x80 stands for itself; 80 00 is one
// 0x80; 80 n c is n + 1 copies of c (n from 1 to 255).
constexpr uint8_t RASTER_ESCAPE = 0x80;

// Largest stored image the module will allocate. Far beyond any real
// rasterfile, but it keeps a hostile header from asking for more than the
// address space; builds that must stay small (fuzzing) set it lower.
#ifndef RASTER_MAX_IMAGE_BYTES
#define RASTER_MAX_IMAGE_BYTES (uint64_t(1) << 40)
#endif

// The header exactly as stored: every word signed, nothing validated.
struct raster_header {
    int32_t magic;
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t length;     // bytes of image data; read only for byte-encoded files
    int32_t type;
    int32_t maptype;
    int32_t maplength;  // bytes of the colormap section
};

struct raster_colormap {
    int32_t type;     // RASTER_MAP_EQUAL_RGB or RASTER_MAP_RAW
    int32_t length;   // entries in each table
    uint8_t* map[3];  // red, green, blue; a raw map has one table behind all three
};

struct raster_image_data {
    int32_t linebytes;  // bytes per stored row, padding included
    uint8_t* image;     // height rows of linebytes bytes, top row first
};

struct raster_image {
    int32_t width;
    int32_t height;
    int32_t depth;
    raster_image_data* data;
};

// Bytes per stored row: width * depth bits rounded up to 16 bits. Returns -1
// when width or depth is negative or the row does not fit in an int32_t.
[[nodiscard]] int64_t raster_linebytes(int32_t width, int32_t depth);

// Total stored bytes of a width x height image of this depth, or -1 when
// the values are negative or the image is larger than RASTER_MAX_IMAGE_BYTES.
[[nodiscard]] int64_t raster_image_bytes(int32_t width, int32_t height, int32_t depth);

// A new image with uninitialised rows, or nullptr when the sizes are out of
// range or memory cannot be obtained. Release it with raster_image_free.
[[nodiscard]] raster_image* raster_image_create(int32_t width, int32_t height, int32_t depth);

// Releases the rows, the data record and the image. Accepts nullptr.
void raster_image_free(raster_image* image);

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
// a short read or when the image cannot be obtained. Unsupported and unknown
// types are fatal, after the image has been created.
//
// Byte-encoded data is decoded as it is read and exactly `length` bytes are
// consumed. Output past the end of the image is dropped, an escape cut off by
// the end of the data ends it, and rows the data does not reach are zero.
[[nodiscard]] raster_image* raster_read_image(FILE* f, const raster_header* header);

// Upper bound on the byte-encoded size of `bytes` input bytes: every run
// costs at most 1.5 bytes per input byte except a lone 0x80 (two bytes), and
// two lone 0x80 runs always have a cheaper run between them. For an even
// count (every stored image) this is exactly 3 * bytes / 2.
constexpr uint64_t raster_encoded_bound(uint64_t bytes) { return bytes + (bytes + 1) / 2; }

// Byte-encodes in[0..n) into out, treating the input as one sequence (runs
// cross row boundaries), and returns the number of bytes written. out must
// hold raster_encoded_bound(n) bytes and must not overlap in.
[[nodiscard]] size_t raster_encode(const uint8_t* in, size_t n, uint8_t* out);

// Writes image, with map (or nullptr for none), as a rasterfile of the given
// type: RASTER_TYPE_STANDARD, RASTER_TYPE_RGB or RASTER_TYPE_BYTE_ENCODED.
// Returns -1 when a write fails (what was written stays on the stream), and
// with nothing written when the encoding buffer cannot be obtained or the
// image data or colormap is too large for the header's 32-bit words. Never
// flushes or closes the stream, and never changes the image or the map.
// Other types and unknown map types are fatal before anything is written.
[[nodiscard]] int raster_write(const raster_image* image, FILE* f, const raster_colormap* map,
                               int32_t type);
