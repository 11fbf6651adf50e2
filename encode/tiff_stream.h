// SPDX-License-Identifier: MIT
// Uncompressed TIFF written in one pass, without libtiff.
//
// Every offset of an uncompressed baseline TIFF follows from the width,
// the height and the form of the pixels: the strips are the rows, one
// after another, right behind the header, and the directory comes after
// them at an offset known before the first row. So the header goes first,
// the rows straight after it (through the output block, or from the input
// as they are stored, as PNM's rows go), and the directory last, in the
// layout libtiff gives the same tags: the bytes are those libtiff writes,
// but nothing is seeked, nothing spooled into a temporary file, and
// libtiff and its dozen libraries are not loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "raster/raster_input.h"
#include "support/source.h"

// Writes a prepared image as an uncompressed baseline TIFF on `out`, in
// the form and with the tags rastconv_write_tiff gives it (formats.h),
// BigTIFF when bigtiff is set or the file could pass 4 GiB. `out` need not
// be seekable. Announces its form with pm_message once the header is
// written. Returns 0 once every byte is written, or -1 with the reason in
// message ("unable to write the TIFF image: <reason>", or the input's
// loss as raster_rows_lost words it), having written nothing when the
// image's rows are too wide, and a part otherwise.
[[nodiscard]] int rastconv_write_tiff_stream(pm_source* in, raster_input* image, FILE* out,
                                             bool bigtiff, char* message, size_t message_bytes);
