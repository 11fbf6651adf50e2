// SPDX-License-Identifier: MIT
// The output formats besides PNM: PNG on zlib (png_write.cpp) and TIFF through
// libtiff, written from a prepared image (convert.h) a row or a strip at a
// time, so memory stays the same whatever the image's height. Whatever the
// format, the output holds the pixels the PNM output holds: the PNM kind
// decides, and each format gets the smallest of its own forms that keeps
// them exactly.
//
//   kind, depth        PNG                              TIFF
//   PBM, 1             1-bit grey                       1-bit, 0 is white
//   PGM/PPM, 1 + map   1-bit palette of the 2 colours   1-bit palette of the 2 colours
//   PGM, 8             8-bit grey                       8-bit grey, 0 is black
//   PPM, 8 + map       palette of the map's colours     8-bit palette of 256 colours
//   PPM, 24 and 32     8-bit RGB                        8-bit RGB
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert.h"
#include "support/source.h"

// Output formats, and the refusal of a name that gives none.
constexpr int RASTCONV_FORMAT_PNM = 0;
constexpr int RASTCONV_FORMAT_PNG = 1;
constexpr int RASTCONV_FORMAT_TIFF = 2;
constexpr int RASTCONV_FORMAT_UNKNOWN = -1;

// The format a -f word names: "pnm", "png" or "tiff", in any case; else
// RASTCONV_FORMAT_UNKNOWN.
[[nodiscard]] int rastconv_format_from_word(const char* word);

// The extension of the last component of path: from its last '.' on, or ""
// when it has none (a leading '.' names a hidden file, not an extension).
[[nodiscard]] const char* rastconv_name_extension(const char* path);

// The format an output file's name asks for, by its extension in any case:
// .png; .tif and .tiff; .pbm, .pgm, .ppm and .pnm (PNM of the kind the
// image needs, whichever of the four is written) and no extension at all
// give PNM. Any other extension gives RASTCONV_FORMAT_UNKNOWN.
[[nodiscard]] int rastconv_format_from_name(const char* path);

// The format to write: the -f word when there is one (it wins over the
// name), else the output file's extension when there is a file (nullptr for
// standard output), else PNM. Returns the format, or RASTCONV_FORMAT_UNKNOWN
// with "unknown output format 'jpg': use png, tiff or pnm" or "unknown
// output format '.jpg': use -f png, tiff or pnm" in message[0 ..
// message_bytes).
[[nodiscard]] int rastconv_choose_format(const char* word, const char* path, char* message,
                                         size_t message_bytes);

// How each output row is held before it is handed to the library: PNG and
// TIFF keep a row, or a strip of at least one row, in memory, so an image
// whose rows would take more than this is refused before anything is
// written. 1 MiB is a row of 349525 colour pixels, 1 Mi grey or 8 Mi
// bilevel ones, and keeps a conversion within 16 MiB with the PNG writer's own row
// buffers beside it.
constexpr uint64_t RASTCONV_MAX_ROW_BYTES = uint64_t(1) << 20;

// zlib's levels: 0 stores, 1 is fastest, 9 smallest. 4, the first level
// that defers matches, measured the best trade on the bench images: 6 %
// larger than zlib's own default of 6 over all of them, in a third of the
// time (README.md).
constexpr int RASTCONV_PNG_DEFAULT_LEVEL = 4;

// -z fast: ISA-L's igzip instead of zlib (png_write.cpp), about a third of
// level 4's time for a few per cent more bytes (README.md).
constexpr int RASTCONV_PNG_LEVEL_FAST = -1;

struct rastconv_png_options {
    int level = RASTCONV_PNG_DEFAULT_LEVEL;  // 0 to 9, or RASTCONV_PNG_LEVEL_FAST
    // Threads that deflate one image (png_pieces.h); the output is the
    // same for any number. A batch's workers keep 1: they are the
    // parallelism.
    int threads = 1;
};

// Writes a prepared image as PNG on `out` through stdio, row by row, with
// no time stamp or other chunk that varies: the same input gives the same
// bytes. Announces its form with pm_message once the header is written.
// Returns 0 once every byte has reached `out` (flushed); -1 with the reason
// in message ("unable to write the PNG image: No space left on device",
// or the input's loss as raster_rows_lost words it) otherwise, having
// written nothing when the image's rows are too wide, and a part otherwise.
[[nodiscard]] int rastconv_write_png(pm_source* in, raster_input* image, FILE* out,
                                     const rastconv_png_options* options, char* message,
                                     size_t message_bytes);

constexpr int RASTCONV_TIFF_NONE = 0;
constexpr int RASTCONV_TIFF_LZW = 1;
constexpr int RASTCONV_TIFF_DEFLATE = 2;

// The compression a --tiff-compression word names ("none", "lzw",
// "deflate"), or -1.
[[nodiscard]] int rastconv_tiff_compression_from_word(const char* word);

struct rastconv_tiff_options {
    int compression = RASTCONV_TIFF_NONE;
    bool bigtiff = false;  // BigTIFF even when the classic form would do
};

// Uncompressed strips hold about this much: a strip's buffer stays small
// and the strip tables short, and each strip is one write. 64 KiB strips
// made a 72 MB TIFF 12 % slower to write than these (bench/run).
constexpr uint64_t RASTCONV_TIFF_STRIP_BYTES = 256 << 10;

// Whether an image of `rows` rows of row_bytes bytes each (as the TIFF
// holds them) needs BigTIFF: whether the file could pass 4 GiB, decided from
// the largest size the compression can reach, before anything is written.
[[nodiscard]] bool rastconv_tiff_needs_bigtiff(uint64_t rows, uint64_t row_bytes, int compression);

// Writes a prepared image as a baseline TIFF (LZW and Deflate add their
// compression tag) in strips of about RASTCONV_TIFF_STRIP_BYTES, with no
// date or other field that varies. Uncompressed, it is written in one pass
// without libtiff, onto anything (tiff_stream.h). Compressed, libtiff
// writes the directory after the strips, with offsets back into the file,
// so a regular file is written in place, from its descriptor's offset on,
// and left at the TIFF's end; into anything else (a pipe) the TIFF is
// first written into an unlinked temporary file in $TMPDIR or /tmp, then
// copied out. Announces its form with pm_message.
// Returns 0 once every byte is written, or -1 with the reason in message
// ("unable to write the TIFF image: <reason>").
[[nodiscard]] int rastconv_write_tiff(pm_source* in, raster_input* image, FILE* out,
                                      const rastconv_tiff_options* options, char* message,
                                      size_t message_bytes);

// Everything that chooses how a prepared image is written.
struct rastconv_writer {
    int format = RASTCONV_FORMAT_PNM;
    bool plain = false;  // PNM's plain forms
    rastconv_png_options png;
    rastconv_tiff_options tiff;
};

// Writes a prepared image in the writer's format on `out`: rastconv_write_pnm,
// rastconv_write_png or rastconv_write_tiff. Returns 0, or -1 with the reason
// in message.
[[nodiscard]] int rastconv_write(const rastconv_writer* writer, pm_source* in,
                                 raster_input* image, FILE* out, char* message,
                                 size_t message_bytes);

// The extension of an output of this format (".png", ".tif"), or for PNM
// of the image's kind (".pbm", ".pgm", ".ppm").
[[nodiscard]] const char* rastconv_extension(int format, const raster_input* image);
