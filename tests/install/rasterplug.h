// SPDX-License-Identifier: MIT
// rasterplug: the pixel count of a rasterfile, or -1 when it cannot be read.
#pragma once

extern "C" long rasterplug_pixels(const char* path);
