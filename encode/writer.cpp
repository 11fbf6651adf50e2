// SPDX-License-Identifier: MIT
// The choice of writer for a prepared image, above the writers themselves.

#include <cstdio>

#include "formats.h"
#include "image_rows.h"
#include "support/tavrel.h"

// PNG and TIFF go to their own writers, each with its options from the writer; any other format is
// written as PNM, where only writer->plain matters.
int rastconv_write(const rastconv_writer* writer, pm_source* in, raster_input* image, FILE* out,
                   char* message, size_t message_bytes)
{
    switch (writer->format) {
    case RASTCONV_FORMAT_PNG:
        return rastconv_write_png(in, image, out, &writer->png, message, message_bytes);
    case RASTCONV_FORMAT_TIFF:
        return rastconv_write_tiff(in, image, out, &writer->tiff, message, message_bytes);
    default:
        return rastconv_write_pnm(in, image, out, writer->plain, message, message_bytes);
    }
}

const char* rastconv_extension(int format, const raster_input* image)
{
    if (format == RASTCONV_FORMAT_PNG) return ".png";
    if (format == RASTCONV_FORMAT_TIFF) return ".tif";
    // For PNM the extension follows the pixels' kind: PBM gives ".pbm", PGM ".pgm", anything else
    // ".ppm".
    const int kind = pnm_kind_of(image->pixels).format;
    return kind == PBM_FORMAT ? ".pbm" : kind == PGM_FORMAT ? ".pgm" : ".ppm";
}

// Fills the caller's buffer and returns it, so the call can stand directly as a pm_message
// argument; only the bilevel wording and palettes differ between formats.
const char* rastconv_form_name(const pack_plan* plan, int format,
                               char (&name)[RASTCONV_FORM_NAME_BYTES])
{
    const bool png = format == RASTCONV_FORMAT_PNG;
    switch (plan->kind) {
    case PACK_BILEVEL:
        std::snprintf(name, sizeof name, "%s", png ? "1-bit grey" : "1-bit bilevel");
        break;
    case PACK_GREY: std::snprintf(name, sizeof name, "8-bit grey"); break;
    case PACK_RGB: std::snprintf(name, sizeof name, "8-bit RGB"); break;
    default:
        // PNG palettes take the fewest bits their colours need; TIFF's 1 or 8.
        if (png)
            std::snprintf(name, sizeof name, "%d-bit palette of %d colours", plan->bit_depth,
                          plan->entries);
        else
            std::snprintf(name, sizeof name, "%d-bit palette", plan->bit_depth == 1 ? 1 : 8);
        break;
    }
    return name;
}

// Returns true, with the message written, when one packed row passes RASTCONV_MAX_ROW_BYTES; both
// TIFF writers call it before opening their output, so a too-wide image leaves nothing written.
bool rastconv_too_wide(const char* what, const raster_input* image, const pack_plan* plan,
                       char* message, size_t message_bytes)
{
    if (pack_plan_output_bytes(*plan, uint64_t(image->header.width)) <= RASTCONV_MAX_ROW_BYTES)
        return false;
    // The limit is shown in KiB, rounded down by the shift.
    std::snprintf(message, message_bytes,
                  "%s: rows of %d pixels are too wide (at most %llu KiB a row)", what,
                  int(image->header.width), (unsigned long long)(RASTCONV_MAX_ROW_BYTES >> 10));
    return true;
}

void rastconv_writer_failed(const char* what, const raster_rows* rows, bool rows_lost,
                            const char* error, const char* warning, char* message,
                            size_t message_bytes)
{
    // The input's loss takes precedence over any write error; the warning is added in parentheses
    // only when it is not empty, and the one-pass TIFF writer always passes an empty one.
    if (rows_lost)
        raster_rows_lost(rows, message, message_bytes);
    else if (warning[0])
        std::snprintf(message, message_bytes, "%s: %s (%s)", what, error, warning);
    else
        std::snprintf(message, message_bytes, "%s: %s", what, error);
}
