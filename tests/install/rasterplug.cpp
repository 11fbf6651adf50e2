// SPDX-License-Identifier: MIT
// rasterplug: a shared library with the installed static libraries linked
// into it, which only links when they were built position-independent.

#include <cstdio>
#include <memory>

#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"
#include "rasterplug.h"
#include "support/tavrel.h"

long rasterplug_pixels(const char* path)
{
    const int previous_mode = pm_error_mode(PM_ERROR_THROW);
    long pixels = -1;
    try {
        std::unique_ptr<FILE, decltype(&std::fclose)> in(pm_openr(path), &std::fclose);
        raster_header header;
        if (raster_read_header(in.get(), &header) == 0 &&
            raster_read_colormap(in.get(), &header, nullptr) == 0) {
            raster_image* image = raster_read_image(in.get(), &header);
            if (image) pixels = long(image->width) * image->height;
            raster_image_free(image);
        }
    } catch (const pm_failure&) {
        pixels = -1;
    }
    (void)pm_error_mode(previous_mode);
    return pixels;
}
