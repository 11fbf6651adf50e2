// SPDX-License-Identifier: MIT
// One interface for every output format: an encoder begins (writes what
// comes before the pixels and says how it wants them), takes the rows and
// ends. The row loop over the input is written once (encode_image): it
// packs each piece of a stored row into the space the encoder offers, or,
// for an encoder that takes the stored bytes as they are, hands them to the
// encoder's sink, from file to output inside the kernel where it can.
//
//   encoder            begin                     rows                     end
//   PNM (convert.h)    header, announcement      into the output block    the last block
//   PNG (formats.h)    libpng's header           a row to libpng          libpng's end, flush
//   TIFF (formats.h)   tags, a strip buffer      a strip to libtiff       directory, copy out
//   rasterfile         header, colormap          into the output block,   the last block,
//   (raster_encoder.h)                           padding after each row   the length word
#pragma once

#include <cstddef>
#include <cstdint>

#include "pack.h"
#include "raster/raster_input.h"
#include "support/sink.h"
#include "support/source.h"

// What begin tells the row loop.
struct encode_rows {
    // The bytes the encoder takes, and how stored pixels become them
    // (pack.h): begin fills it, with pack_plan_for for an image's pixels.
    pack_plan plan;
    // The space the packed bytes go into: [at, limit), PACK_SLACK more
    // bytes writable behind limit. Pieces are packed at `at`, which moves
    // on; when a piece would not fit, the encoder's flush makes room.
    uint8_t* at;
    uint8_t* limit;
    // The space a piece may take, at least 32: pieces of a row are a
    // multiple of 8 pixels of at most a quarter of this many output bytes
    // (a pixel takes at most 4 bytes either side).
    size_t piece_bytes;
    // When set, the encoder takes the stored bytes of a row as they are
    // whenever plan.passthrough allows: they go to this sink, and the
    // encoder's per-row functions are not called.
    pm_sink* verbatim;
    // Stored bytes that reached `verbatim` past the encoder, counted by
    // whoever wrote them (the row loop, or a caller driving the encoder
    // itself): written from the input's window, or copied by the kernel.
    // An encoder that keeps account of its output (the rasterfile writer)
    // takes them from here.
    uint64_t verbatim_bytes;
};

// Why the rows stopped.
constexpr int ENCODE_DONE = 0;
constexpr int ENCODE_ROWS_LOST = -1;     // the input lost data it was found to hold
constexpr int ENCODE_FAILED = -2;        // the encoder failed; it keeps why
constexpr int ENCODE_SINK_FAILED = -3;   // a verbatim write failed; its errno is kept

struct encoder {
    // Writes what precedes the rows and fills *rows. Returns 0, or -1 with
    // the reason in message, having written nothing of the rows (end is
    // then not called).
    int (*begin)(void* self, raster_input* image, encode_rows* rows, char* message,
                 size_t message_bytes);
    // Makes room for a piece of `bytes`: writes what [start, rows->at)
    // holds and moves rows->at back. Returns 0 or nonzero (failed).
    int (*flush)(void* self, encode_rows* rows);
    // After each piece of `pixels` pixels packed at `packed`, or nullptr.
    // Returns 0 or nonzero (failed).
    int (*piece)(void* self, encode_rows* rows, const uint8_t* packed, size_t pixels);
    // After each whole row, or nullptr. Returns 0 or nonzero (failed).
    int (*row)(void* self, encode_rows* rows);
    // Finishes the image after the rows stopped with `status` (ENCODE_*,
    // with the errno of a failed verbatim write in sink_error) and releases
    // what begin obtained. Returns 0, or -1 with the reason in message; the
    // input's loss is worded by raster_rows_lost on `input`.
    int (*end)(void* self, encode_rows* rows, int status, int sink_error,
               const raster_rows* input, char* message, size_t message_bytes);
};

// What an encoder's end says about rows that stopped with `status`, for an
// encoder with one reason of its own to fail (`why`, "out of memory"):
// 0 when they are done, else -1 with the input's loss as raster_rows_lost
// words it, or `why`, in message.
int encode_stopped(int status, const raster_rows* input, const char* why, char* message,
                   size_t message_bytes);

// Writes a prepared image from `src` through the encoder: begin, the rows,
// end. Returns 0, or -1 with the reason in message.
[[nodiscard]] int encode_image(const encoder* e, void* self, pm_source* src, raster_input* image,
                               char* message, size_t message_bytes);
