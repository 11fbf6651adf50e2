// SPDX-License-Identifier: MIT
// Module-internal helpers shared by reading and writing.
#pragma once

#include <cstdint>

// Returns for RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED and
// RASTER_TYPE_RGB; every other type ends the program with its message.
void raster_check_type(int32_t type);
