// SPDX-License-Identifier: MIT
// One conversion into PBM, PGM or PPM: a prepared rasterfile (see
// raster/raster_input.h) written from a byte source. The program's main()
// chooses the input and prints what this reports; tests and fuzz targets
// call it the same way.
#pragma once

#include <cstddef>
#include <cstdio>

#include "raster/raster_input.h"
#include "support/pnm_kind.h"
#include "support/source.h"

// Writes a prepared image as PNM on `out`, in the raw forms unless plain,
// announcing its kind with pm_message after the header. The header and
// rows go past stdio through an output sink (support/sink.h); rows whose
// stored bytes are the output go from file to output inside the kernel.
// Returns 0, or -1 with the reason in message when the input lost data
// after output began, or a write failed ("error writing 'x.ppm': No space
// left on device", as the support layer words it).
[[nodiscard]] int rastconv_write_pnm(pm_source* in, raster_input* image, FILE* out, bool plain,
                                     char* message, size_t message_bytes);

// raster_input_prepare, then rastconv_write_pnm: the whole conversion into
// PBM, PGM or PPM. Nothing is written for a refused file.
[[nodiscard]] int rastconv_convert(pm_source* in, FILE* out, bool plain, char* message,
                                   size_t message_bytes);
