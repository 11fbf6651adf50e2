// SPDX-License-Identifier: MIT
// One conversion: a rasterfile from a byte source into a PBM, PGM or PPM
// image. The program's main() chooses the input and prints what this
// reports; tests and fuzz targets call it the same way.
#pragma once

#include <cstddef>
#include <cstdio>

#include "support/source.h"

// Converts the rasterfile read from `in` into a PNM image on `out`: PBM for
// plain bilevel images, PGM for grey ones, PPM for colour, in the raw forms
// unless plain. Every check that can refuse the file, the completeness of
// the image data included, is made before the first output byte; the
// output's kind is then announced with pm_message. Memory stays a few MiB
// whatever the image's size and the width of its rows, apart from what a
// pipe must hold until its end shows that the data is complete.
//
// Returns 0, or -1 with the reason in message[0 .. message_bytes): a
// refusal (nothing written), or an input that shrank or failed to read
// after output began. A failed write of `out` ends the program, as the
// support layer's writers do.
[[nodiscard]] int rastconv_convert(pm_source* in, FILE* out, bool plain, char* message,
                                   size_t message_bytes);
