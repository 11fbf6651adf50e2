// SPDX-License-Identifier: MIT
// Module-internal helpers shared by reading and writing.
#pragma once

#include <cstdint>

struct raster_image;

// Stored bytes of a width x height image of this depth, whatever its size;
// -1 when a value is negative or a row does not fit in an int32_t.
[[nodiscard]] int64_t raster_stored_bytes(int32_t width, int32_t height, int32_t depth);

