// SPDX-License-Identifier: MIT
// A rasterfile read from a byte source, the way every program here reads
// one: the checks that can refuse it, in the order their messages are
// promised, then its stored rows a piece at a time. raster_input is the
// context of one image: its header, pixels and colormap, the decoder's
// state, the limits the caller sets and the memory rows are decoded into.
//
//   raster_input image{};                  // zeroed before its first use
//   image.limits.max_image_bytes = ...;    // optional: 0 keeps the default
//   if (raster_input_prepare(&source, &image, message, size) != 0) refuse(message);
//   ... write the output's header from image.pixels ...
//   raster_rows rows;
//   raster_rows_open(&rows, &source, &image);
//   for each row, in pieces: p = raster_rows_need(&rows, n); pack p; raster_rows_consume(&rows, n);
//   raster_input_release(&image);          // or reuse it for the next image
//
// Nothing here prints or ends the program: every refusal comes back as a
// status and a message for the caller to print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster.h"
#include "raster_pixels.h"
#include "raster_source.h"

// What the caller lets one image cost; 0 for a field keeps its default.
struct raster_limits {
    uint64_t max_image_bytes;    // stored rows; default RASTER_DEFAULT_MAX_IMAGE_BYTES
    uint64_t max_pixels;         // width times height; default none
};

// What the checks found: everything a writer needs before the first row.
// The caller sets `limits` and `watch_filler`; the rest is the module's.
struct raster_input {
    raster_limits limits;        // kept from one image to the next
    raster_header header;
    raster_pixels pixels;        // two-level, grey or colour, and the depth-1 colours
    bool has_tables;             // a colormap was read (map type 1 or 2)
    bool grayscale;              // every colormap entry has equal red, green and blue
    uint8_t tables[3][256];      // the first 256 entries of each table, 0 past a short one
    uint64_t data_start;         // source position of the image data
    raster_decoder decoder;      // standing at the image data, checks made
    // Set by the caller before the rows are opened: look at the filler of
    // each stored row as it passes (see raster_filler), and say in
    // filler_nonzero whether any was not zero. Byte-encoded rows are not
    // looked at.
    bool watch_filler;
    bool filler_nonzero;
    uint8_t* band;               // byte-encoded rows are decoded here; kept for the next image
};

// Releases the memory the context obtained; it may be used again after.
void raster_input_release(raster_input* image);

// The filler at the end of each stored row: the bits after the last pixel
// at depth 1, and a byte when the pixels end on an odd byte, since rows
// are stored in whole 16-bit words. A careful writer zeroes it. Depth 32's
// first byte of each pixel is no filler: some writers keep alpha there.
struct raster_filler {
    uint64_t linebytes;  // 0: the rows have no filler
    uint64_t pad_from;   // the first byte of a row that holds filler
    uint8_t first_mask;  // the filler bits of that byte
    uint64_t at;         // offset of the next byte in its row
    bool nonzero;        // some filler seen so far was not zero
};

// The filler of rows of this header, `linebytes` long, the first byte of
// a row next.
[[nodiscard]] raster_filler raster_filler_of(const raster_header& h, uint64_t linebytes);

// Looks at the filler among the next n bytes of stored rows.
void raster_filler_check(raster_filler* f, const uint8_t* bytes, size_t n);

// Reads the header and the colormap and makes every check that can refuse
// the file, in the order the messages are promised: the header, the width
// and the height (and their product against limits.max_pixels), the
// colormap, the pixels, the image's size, its type
// and length, and the completeness of the image data. A file's size shows
// the last at once, unless byte-encoded data ends before its length; then,
// and from a pipe, one counting pass of the decoder over the same source
// decides, and the source comes back to the image data (a pipe holds what
// it read). Returns 0 with the source at the image data, or -1 with the
// refusal in message[0 .. message_bytes).
[[nodiscard]] int raster_input_prepare(raster_source* in, raster_input* image, char* message,
                                   size_t message_bytes);

// raster_input_prepare without its last check, for a caller that reads the
// image data anyway and so sees in its own pass whether the data is
// complete (the decoder refuses it with RASTER_ERR_IMAGE): nothing is held
// or read twice for it. Returns 0 with the source at the image data and
// image->decoder ready for it, or -1 with the refusal in message. A pipe
// may still keep the colormap section's bytes (raster_source_forget ends that).
[[nodiscard]] int raster_input_check(raster_source* in, raster_input* image, char* message,
                                 size_t message_bytes);

// The message raster_input_prepare gives when the image data ends before the
// image, with the reason of a failed read of `in` when there was one.
void raster_input_cut(const raster_source* in, char* message, size_t message_bytes);

// The stored rows of a prepared image, handed out a piece at a time: from
// the source's own window for standard and RGB data, or decoded into a
// band for byte-encoded data. Memory is one band whatever the image's size.
struct raster_rows {
    raster_source* src;
    raster_decoder* decoder;
    bool encoded;
    uint8_t* band;               // byte-encoded data: decoded rows not yet handed out (the image's)
    size_t next, end;
    raster_input* image;         // told of nonzero filler when it watches for it
    raster_filler filler;        // linebytes 0 when not watched
    const uint8_t* handed;       // stored rows: where the bytes to consume next lie
};

// The largest piece raster_rows_need hands out.
constexpr size_t RASTER_PIECE_BYTES = 256 << 10;

// Opens the rows of a prepared image. When the band for byte-encoded rows
// cannot be obtained, the source carries ENOMEM and no piece is handed out.
void raster_rows_open(raster_rows* rows, raster_source* in, raster_input* image);

// A pointer to the next `bytes` stored bytes (at most RASTER_PIECE_BYTES),
// valid until the next call; nullptr when the input has lost data it was
// found to hold (it shrank, or a read failed: see in->error).
[[nodiscard]] const uint8_t* raster_rows_need(raster_rows* rows, size_t bytes);
void raster_rows_consume(raster_rows* rows, size_t bytes);

// The message for rows that ran short after output began.
void raster_rows_lost(const raster_rows* rows, char* message, size_t message_bytes);

// Runs one section's decoding step (raster_decode_header, _colormap or
// _image) over the source until it needs no more input: RASTER_DONE,
// RASTER_NEED_OUTPUT (when d has room set) or a refusal. The source's
// position follows the bytes the decoder used; `seen`, when given, is shown
// each run of them (to hash them, say) before the source moves past them.
using raster_input_seen = void (*)(void* context, const uint8_t* bytes, size_t n);
[[nodiscard]] int raster_input_decode(raster_source* in, raster_decoder* d,
                                      int (*step)(raster_decoder*),
                                      raster_input_seen seen = nullptr, void* context = nullptr);
