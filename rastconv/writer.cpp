// SPDX-License-Identifier: MIT
// The choice of writer for a prepared image, above the writers themselves.

#include "formats.h"
#include "support/tavrel.h"

// Passes the image to the writer that writer->format names and returns that writer's result as it
// is; message and message_bytes go along unchanged.
int rastconv_write(const rastconv_writer* writer, pm_source* in, raster_input* image, FILE* out,
                   char* message, size_t message_bytes)
{
    switch (writer->format) {
    case RASTCONV_FORMAT_PNG:
        return rastconv_write_png(in, image, out, &writer->png, message, message_bytes);
    case RASTCONV_FORMAT_TIFF:
        return rastconv_write_tiff(in, image, out, &writer->tiff, message, message_bytes);
    default:
        // Any format but PNG and TIFF, unknown values included, falls to PNM.
        return rastconv_write_pnm(in, image, out, writer->plain, message, message_bytes);
    }
}

const char* rastconv_extension(int format, const raster_input* image)
{
    if (format == RASTCONV_FORMAT_PNG) return ".png";
    if (format == RASTCONV_FORMAT_TIFF) return ".tif";
    // Other formats take their extension from the image's pixels, not from format.
    const int kind = pnm_kind_of(image->pixels).format;
    // Any kind other than PBM and PGM, not only PPM, gets ".ppm".
    return kind == PBM_FORMAT ? ".pbm" : kind == PGM_FORMAT ? ".pgm" : ".ppm";
}
