// SPDX-License-Identifier: MIT
// The fixity of an image's pixels: the SHA-256 of the decoded image as the
// raw PNM samples rastconv writes after its header (PBM rows packed 8
// pixels to a byte, 1 for black, each row ending on a byte; PGM a byte a
// pixel; PPM red, green and blue bytes), so that anyone can recompute it
// from `rastconv FILE | tail -c +N` with N one past the header's length,
// and compare it with the same digest of any copy decoded by other means
// (a PNG, a TIFF made from the file).
//
//   uint8_t digest[32];
//   if (rastinfo_pixels_sha256(&source, digest, message, sizeof message) != 0) refuse(message);
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster_input.h"
#include "support/source.h"

// Reads the rasterfile from the source's position (raster_input_prepare's
// checks, then its rows through the same packing as rastconv's PNM output)
// and puts the SHA-256 of the samples in digest. Returns 0, or -1 with the
// reason in message: the reader's refusal, word for word rastconv's, or
// the rows lost after the checks.
[[nodiscard]] int rastinfo_pixels_sha256(pm_source* in, uint8_t (&digest)[32], char* message,
                                         size_t message_bytes);

// The same for an image already prepared from `in` (raster_input_prepare),
// the source at its image data: for a caller that chose its own limits.
[[nodiscard]] int rastinfo_pixels_sha256_prepared(pm_source* in, raster_input* image,
                                                  uint8_t (&digest)[32], char* message,
                                                  size_t message_bytes);
