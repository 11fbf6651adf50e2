// SPDX-License-Identifier: MIT
// Module-internal helpers shared by reading and writing.
#pragma once

#include <cstdint>

struct raster_image;

// 0 for RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED and RASTER_TYPE_RGB;
// the RASTER_ERR_TYPE_* code of every other type.
[[nodiscard]] int raster_type_status(int32_t type);

// A new image record around `rows`, a malloc'd block of the image's stored
// rows, which the image then owns. nullptr when the sizes are out of range or
// a record cannot be obtained; rows then stay the caller's.
[[nodiscard]] raster_image* raster_image_adopt(int32_t width, int32_t height, int32_t depth,
                                               uint8_t* rows);
