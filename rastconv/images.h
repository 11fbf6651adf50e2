// SPDX-License-Identifier: MIT
// Rasterfiles appended back to back in one file (HyperLook keeps a strip of
// 25 so): finding the N-th, the way rastinfo counts them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster_source.h"

// Moves the source from its position (the start of the first image) to
// the start of image `image` (1 for the first, which is where it stands):
// each image before it is passed through the decoder, header, colormap and
// image data, as rastinfo passes the rasterfiles appended, and must be
// whole. Returns 0 with the source at image `image`'s magic number, or -1
// with "there is no image N: the input holds K" (K the images found) in
// message.
[[nodiscard]] int rastconv_seek_image(raster_source* src, uint64_t image, char* message,
                                      size_t message_bytes);
