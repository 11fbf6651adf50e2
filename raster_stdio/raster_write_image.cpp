// SPDX-License-Identifier: MIT
// A whole image written to a FILE*: the codec's band writer over one band,
// ending the program on the types and map types the format rejects, as it
// always has.

#include <cstdint>

#include "raster_stdio.h"
#include "support/tavrel.h"

namespace {

[[noreturn]] void refuse_fatally(int status) { pm_error("%s", raster_strerror(status)); }

}  // namespace

int raster_write(const raster_image* image, FILE* f, const raster_colormap* map, int32_t type)
{
    if (const int status = raster_type_status(type); status != 0) refuse_fatally(status);
    const int32_t linebytes = image->data->linebytes;
    if (linebytes < 0 || image->height < 0) return -1;
    // Both factors are below 2^31, so the product fits in 64 bits.
    const uint64_t image_bytes = uint64_t(linebytes) * uint64_t(image->height);
    if (image_bytes > SIZE_MAX) return -1;
    const uint8_t* rows = image->data->image;

    int64_t length = int64_t(image_bytes);
    if (type == RASTER_TYPE_BYTE_ENCODED) {
        raster_encode_state counter = {};
        raster_encode_count(&counter, rows, size_t(image_bytes));
        length = int64_t(raster_encode_count_end(&counter));
    }
    // The header's length word is signed 32-bit: larger image data cannot
    // be described, so the file would not read back.
    if (length > INT32_MAX) return -1;

    raster_writer w;
    const int status =
        raster_write_begin_sized(&w, f, image->width, image->height, image->depth, int64_t(image_bytes), map, type,
              length);
    if (status < -1) {
        (void)raster_write_end(&w);
        refuse_fatally(status);
    }
    if (status != 0 || raster_write_rows(&w, rows, size_t(image_bytes)) != 0) {
        (void)raster_write_end(&w);
        return -1;
    }
    return raster_write_end(&w);
}
