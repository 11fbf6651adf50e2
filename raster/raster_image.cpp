// SPDX-License-Identifier: MIT
// In-memory images: sizes, creation and release.

#include <cstdlib>
#include <memory>

#include "raster.h"
#include "raster_private.h"

int64_t raster_linebytes(int32_t width, int32_t depth)
{
    if (width < 0 || depth < 0) return -1;
    // Both factors are below 2^31, so the product fits easily in 64 bits.
    const int64_t linebytes = 2 * ((int64_t(width) * depth + 15) / 16);
    return linebytes > INT32_MAX ? -1 : linebytes;
}

int64_t raster_stored_bytes(int32_t width, int32_t height, int32_t depth)
{
    const int64_t linebytes = raster_linebytes(width, depth);
    if (linebytes < 0 || height < 0) return -1;
    // linebytes and height are below 2^31: the product is below 2^62.
    return linebytes * height;
}

int64_t raster_image_bytes(int32_t width, int32_t height, int32_t depth)
{
    const int64_t bytes = raster_stored_bytes(width, height, depth);
    return uint64_t(bytes) > RASTER_DEFAULT_MAX_IMAGE_BYTES ? -1 : bytes;
}

raster_image* raster_image_adopt(int32_t width, int32_t height, int32_t depth, uint8_t* rows)
{
    const int64_t bytes = raster_image_bytes(width, height, depth);
    if (bytes < 0 || uint64_t(bytes) > SIZE_MAX) return nullptr;

    using block = std::unique_ptr<void, decltype(&std::free)>;
    block image(std::malloc(sizeof(raster_image)), &std::free);
    if (!image) return nullptr;
    block data(std::malloc(sizeof(raster_image_data)), &std::free);
    if (!data) return nullptr;

    auto* d = static_cast<raster_image_data*>(data.release());
    d->linebytes = int32_t(raster_linebytes(width, depth));
    d->image = rows;
    auto* im = static_cast<raster_image*>(image.release());
    im->width = width;
    im->height = height;
    im->depth = depth;
    im->data = d;
    return im;
}

raster_image* raster_image_create(int32_t width, int32_t height, int32_t depth)
{
    const int64_t bytes = raster_image_bytes(width, height, depth);
    if (bytes < 0 || uint64_t(bytes) > SIZE_MAX) return nullptr;
    // An image with no rows still gets a block of its own, so `image` is
    // never null for a created image.
    std::unique_ptr<uint8_t, decltype(&std::free)> rows(
        static_cast<uint8_t*>(std::malloc(bytes > 0 ? size_t(bytes) : 1)), &std::free);
    if (!rows) return nullptr;
    raster_image* image = raster_image_adopt(width, height, depth, rows.get());
    if (image) (void)rows.release();
    return image;
}

void raster_image_free(raster_image* image)
{
    if (!image) return;
    if (image->data) std::free(image->data->image);
    std::free(image->data);
    std::free(image);
}
