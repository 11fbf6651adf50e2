// SPDX-License-Identifier: MIT
// The rasterfile as an encoder (encoder.h), over the codec's writer
// (raster/raster.h): the header and colormap through the stream, then the
// stored rows gathered in a block of a megabyte and written past the
// stream with one write() a block (stdio would copy the first 16 KiB of
// every block into its buffer and write it apart), or copied by the
// kernel; byte-encoded rows go through the writer's encoder and the
// stream. The writer is told of rows that went past it, so its count of
// the stored bytes stays whole.
//
// Two callers drive it: encode_image, for a rasterfile written from a
// rasterfile (rastconv_write_raster), with the identity plan of its depth
// and each row's padding written after it; and rastwrite, which stores PNM
// samples as rows itself (rows padded already) into the space begin
// offers, and calls flush and end through the same table.
//
//   raster_file_encoder r{};
//   if (raster_encoder_open(&r, out, image_bytes) != 0) refuse("out of memory");
//   ... looks at the input that may refuse it, nothing written yet ...
//   encode_rows rows{};
//   if (raster_encoder_start(&r, &image, true, &rows) != 0) ... r.error ...
//   ... stored rows at rows.at, RASTER_FILE_ENCODER.flush when full ...
//   RASTER_FILE_ENCODER.end(&r, &rows, ENCODE_DONE, 0, nullptr, message, size);
//
// Nothing here prints or ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "encoder.h"
#include "raster/raster.h"
#include "raster/raster_input.h"
#include "support/sink.h"
#include "support/source.h"

// The block stored rows are gathered in. Every write() into a new file
// costs the kernel a fixed few microseconds on top of its bytes, so few
// large ones beat many small ones.
constexpr size_t RASTER_ENCODER_BLOCK_BYTES = size_t(1) << 20;
// The block is written up to a whole number of these of output, what is
// left over moving to its front: every write but the first then starts on
// a page of the file.
constexpr size_t RASTER_ENCODER_GRAIN = size_t(64) << 10;

// The rasterfile to write.
struct raster_encoder_image {
    int32_t width;
    int32_t height;
    int32_t depth;                // 1, 8, 24 or 32
    int32_t type;                 // standard, RGB or byte-encoded
    int64_t length;               // byte-encoded: the counted length, or RASTER_LENGTH_PATCHED
    const raster_colormap* map;   // nullptr for none
};

struct raster_file_encoder {
    FILE* out;                    // the stream, set by raster_encoder_open
    // Why a call failed: the errno of a write (also left in errno), or 0
    // when none is known; no_memory for the block.
    int error;
    bool no_memory;
    // Private.
    raster_writer writer;
    bool writer_open;
    pm_sink sink;                 // past the stream, for the standard and RGB types
    bool direct;
    int sink_error;               // why the sink could not be opened (its flush failed), or 0
    uint8_t* block;               // RASTER_ENCODER_BLOCK_BYTES + PACK_SLACK
    bool lasting;
    uint64_t before;              // the output's position at block[0]
    size_t padding;               // zero bytes to write after each row, for encode_image
    uint64_t linebytes;
    raster_colormap map;          // a colormap taken from an input image
    uint8_t tables[3][256];
};

// Obtains the block, before anything is written, for stored rows of
// image_bytes bytes in all (a large image's from the lasting block of
// support/lasting.h). Returns 0, or -1 (no_memory). The caller may gather
// rows in r->block (RASTER_ENCODER_BLOCK_BYTES) for looks of its own until
// raster_encoder_start.
[[nodiscard]] int raster_encoder_open(raster_file_encoder* r, FILE* out, uint64_t image_bytes);

// Writes the header and colormap and fills rows: the block as the space
// for stored rows, the identity plan of the depth, and the sink past the
// stream as `verbatim` (for the standard and RGB types when the stream has
// a descriptor). padded: the caller's rows carry their padding; else row
// writes it. Returns 0, or -1 with r->error (the writer's refusal of the
// header's words gives 0). Either way end must be called.
[[nodiscard]] int raster_encoder_start(raster_file_encoder* r, const raster_encoder_image* image,
                                       bool padded, encode_rows* rows);

// The encoder: begin (from a prepared rasterfile, its own type and
// colormap; byte-encoded only into a stream that can take the length word
// back), flush, row (padding), end (the last block, the rows counted past
// it, the writer's end, the block given back; "unable to write the
// rasterfile: <reason>" or the input's loss as message). Its self is a
// raster_file_encoder whose `out` is set (open is called by begin when the
// caller has not).
extern const encoder RASTER_FILE_ENCODER;

// Writes a prepared rasterfile as a rasterfile of its own type on `out`
// through encode_image. Returns 0, or -1 with the reason in message.
[[nodiscard]] int rastconv_write_raster(pm_source* in, raster_input* image, FILE* out,
                                        char* message, size_t message_bytes);
