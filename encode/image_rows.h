// SPDX-License-Identifier: MIT
// What the PNG and TIFF writers share: the form of the pixels they write,
// chosen from the PNM kind, and the stored rows packed into that form a
// whole row at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert.h"
#include "encoder.h"
#include "pack.h"

constexpr int RASTCONV_FORM_BILEVEL = 0;  // 1 bit a pixel, 1 for black, as PBM holds them
constexpr int RASTCONV_FORM_GREY = 1;     // a byte a pixel
constexpr int RASTCONV_FORM_RGB = 2;      // red, green and blue bytes
constexpr int RASTCONV_FORM_PALETTE = 3;  // an index into `palette` a pixel

// The pixels as PNG and TIFF hold them; how the stored pixels become them
// is the pack plan chosen with the form.
struct rastconv_form {
    int type;                 // RASTCONV_FORM_*
    int bits;                 // bits of a sample or an index in the file: 1, 2, 4 or 8
    int entries;              // palette entries
    uint8_t palette[256][3];  // red, green, blue of each entry; 0 past `entries`
    bool byte_indexes;        // depth 8, palette: indexes one to a byte, whatever `bits` is
    uint64_t row_bytes;       // a packed row: bits packed 8 to a byte, first pixel in the
                              // most significant bit; indexes of a depth-8 image one to a
                              // byte whatever `bits` is; other samples a byte each
};

// Chooses the form for a prepared image, and the plan that packs its stored
// rows into it. A depth-8 colour image keeps its
// colormap as the palette: with smallest false, all 256 entries (black
// past the end of a short map, which is what an index past it shows), the
// stored indexes written as they are; with smallest true, only the map's
// entries, and one black entry more when the map holds none and is
// shorter than 256, every index past the map written as that black entry,
// in the fewest bits (1, 2, 4 or 8) that hold them all.
void rastconv_choose_form(const raster_input* image, bool smallest, rastconv_form* form,
                          pack_plan* plan);

// What the PNG and TIFF writers share around the rows.

// The form's name in the writer's announcement, in format's words
// (RASTCONV_FORMAT_PNG or RASTCONV_FORMAT_TIFF): "8-bit RGB", "1-bit grey"
// or "1-bit bilevel", "4-bit palette of 12 colours" or "8-bit palette".
// Kept in name, which it returns.
constexpr size_t RASTCONV_FORM_NAME_BYTES = 48;
const char* rastconv_form_name(const rastconv_form* form, int format,
                               char (&name)[RASTCONV_FORM_NAME_BYTES]);

// Whether the form's rows are too wide for a writer that holds a row in
// memory (RASTCONV_MAX_ROW_BYTES): then "WHAT: rows of N pixels are too
// wide (at most 1024 KiB a row)" is in message.
[[nodiscard]] bool rastconv_too_wide(const char* what, const raster_input* image,
                                     const rastconv_form* form, char* message,
                                     size_t message_bytes);

// The message of a writer that failed: the input's loss as
// raster_rows_lost words it when rows_lost, else "WHAT: ERROR", or
// "WHAT: ERROR (WARNING)" when a warning came first that may explain it.
void rastconv_writer_failed(const char* what, const raster_rows* rows, bool rows_lost,
                            const char* error, const char* warning, char* message,
                            size_t message_bytes);
