// SPDX-License-Identifier: MIT
// What the PNG and TIFF writers share around the rows they are given,
// packed as the plan their begin chose (pack_plan_for in pack.h): a row,
// or a strip of rows, held in memory at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert.h"
#include "encoder.h"
#include "pack.h"

// The name of the packed pixels in the writer's announcement, in format's
// words (RASTCONV_FORMAT_PNG or RASTCONV_FORMAT_TIFF): "8-bit RGB", "1-bit grey"
// or "1-bit bilevel", "4-bit palette of 12 colours" or "8-bit palette".
// Kept in name, which it returns.
constexpr size_t RASTCONV_FORM_NAME_BYTES = 48;
const char* rastconv_form_name(const pack_plan* plan, int format,
                               char (&name)[RASTCONV_FORM_NAME_BYTES]);

// Whether the plan's rows are too wide for a writer that holds a row in
// memory (RASTCONV_MAX_ROW_BYTES): then "WHAT: rows of N pixels are too
// wide (at most 1024 KiB a row)" is in message.
[[nodiscard]] bool rastconv_too_wide(const char* what, const raster_input* image,
                                     const pack_plan* plan, char* message,
                                     size_t message_bytes);

// The message of a writer that failed: the input's loss as
// raster_rows_lost words it when rows_lost, else "WHAT: ERROR", or
// "WHAT: ERROR (WARNING)" when a warning came first that may explain it.
void rastconv_writer_failed(const char* what, const raster_rows* rows, bool rows_lost,
                            const char* error, const char* warning, char* message,
                            size_t message_bytes);
