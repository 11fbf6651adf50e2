// SPDX-License-Identifier: MIT
// One conversion: a rasterfile from a byte source into an image. The
// program's main() chooses the input and prints what this reports; tests,
// fuzz targets and other writers call it the same way.
//
//   rastconv_image image;
//   if (rastconv_prepare(&source, &image, message, size) != 0) refuse(message);
//   ... write the output's header from image.kind ...
//   rastconv_rows rows;
//   rastconv_rows_open(&rows, &source, &image);
//   for each row, in pieces: p = rastconv_rows_need(&rows, n); pack p; rastconv_rows_consume(&rows, n);
//
// rastconv_convert does all of this for PNM output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "output_kind.h"
#include "raster/raster.h"
#include "support/source.h"

// Pixels an input may describe in a batch unless --max-pixels says
// otherwise: 2^34, a 128k x 128k image, far beyond any real rasterfile,
// while a byte-encoded file of a few bytes that describes a terabyte of
// zero rows is refused instead of filling the disk.
constexpr uint64_t RASTCONV_MAX_PIXELS = uint64_t(1) << 34;

// What the checks found: everything a writer needs before the first row.
struct rastconv_image {
    raster_header header;
    output_kind kind;            // PBM, PGM or PPM and the depth-1 pixels
    bool has_tables;             // a colormap was read (map type 1 or 2)
    bool grayscale;              // every colormap entry has equal red, green and blue
    uint8_t tables[3][256];      // the first 256 entries of each table, 0 past a short one
    uint64_t data_start;         // source position of the image data
    raster_decoder decoder;      // standing at the image data, checks made
};

// Reads the header and the colormap and makes every check that can refuse
// the file, in the order the messages are promised: the header, the width
// and the height, the colormap, the output kind, the image's size, its type
// and length, and the completeness of the image data. A file's size shows
// the last at once, unless byte-encoded data ends before its length; then,
// and from a pipe, one counting pass of the decoder over the same source
// decides, and the source comes back to the image data (a pipe holds what
// it read). Returns 0 with the source at the image data, or -1 with the
// refusal in message[0 .. message_bytes).
[[nodiscard]] int rastconv_prepare(pm_source* in, rastconv_image* image, char* message,
                                   size_t message_bytes);

// rastconv_prepare without its last check, for a caller that reads the
// image data anyway and so sees in its own pass whether the data is
// complete (the decoder refuses it with RASTER_ERR_IMAGE): nothing is held
// or read twice for it. Returns 0 with the source at the image data and
// image->decoder ready for it, or -1 with the refusal in message. A pipe
// may still keep the colormap section's bytes (pm_source_forget ends that).
[[nodiscard]] int rastconv_check(pm_source* in, rastconv_image* image, char* message,
                                 size_t message_bytes);

// The message rastconv_prepare gives when the image data ends before the
// image, with the reason of a failed read of `in` when there was one.
void rastconv_image_cut(const pm_source* in, char* message, size_t message_bytes);

// The stored rows of a prepared image, handed out a piece at a time: from
// the source's own window for standard and RGB data, or decoded into a
// band for byte-encoded data. Memory is one band whatever the image's size.
struct rastconv_rows {
    pm_source* src;
    raster_decoder* decoder;
    bool encoded;
    uint8_t* band;               // byte-encoded data: decoded rows not yet handed out
    size_t next, end;
};

// The largest piece rastconv_rows_need hands out.
constexpr size_t RASTCONV_PIECE_BYTES = 256 << 10;

void rastconv_rows_open(rastconv_rows* rows, pm_source* in, rastconv_image* image);

// A pointer to the next `bytes` stored bytes (at most RASTCONV_PIECE_BYTES),
// valid until the next call; nullptr when the input has lost data it was
// found to hold (it shrank, or a read failed: see in->error).
[[nodiscard]] const uint8_t* rastconv_rows_need(rastconv_rows* rows, size_t bytes);
void rastconv_rows_consume(rastconv_rows* rows, size_t bytes);

// The message for rows that ran short after output began.
void rastconv_rows_lost(const rastconv_rows* rows, char* message, size_t message_bytes);

// Writes a prepared image as PNM on `out`, in the raw forms unless plain,
// announcing its kind with pm_message after the header. Rows whose stored
// bytes are the output go from file to output inside the kernel. Returns 0,
// or -1 with the reason in message when the input lost data after output
// began. A failed write of `out` ends the program, as the support layer's
// writers do.
[[nodiscard]] int rastconv_write_pnm(pm_source* in, rastconv_image* image, FILE* out, bool plain,
                                     char* message, size_t message_bytes);

// rastconv_prepare, then rastconv_write_pnm: the whole conversion into
// PBM, PGM or PPM. Nothing is written for a refused file.
[[nodiscard]] int rastconv_convert(pm_source* in, FILE* out, bool plain, char* message,
                                   size_t message_bytes);
