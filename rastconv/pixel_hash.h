// SPDX-License-Identifier: MIT
// An output read back: the pixels of a PNM, PNG or TIFF file the batch
// wrote, decoded by the format's own library (libpng, libtiff; a PNM's
// samples are read as they stand) and hashed in the form rastconv's PNM
// holds them after its header: PBM rows packed eight pixels to a byte, 1
// for black, PGM a byte a pixel, PPM red, green and blue bytes. Compared
// with the same hash of the input's pixels, it shows that the output holds
// the very pixels the rasterfile does, whatever the format's encoding.
#pragma once

#include <cstddef>
#include <cstdint>


// What the output is expected to hold: the PNM kind of the input's pixels
// (PBM_FORMAT, PGM_FORMAT or PPM_FORMAT) and its size.
struct rastconv_pixel_shape {
    int pnm_format;
    uint32_t width;
    uint32_t height;
};

// What reading outputs back keeps from one output to the next: the
// libraries' functions, once found, and the memory a TIFF is read into
// (at most the largest output read whole). For one process at a time, as
// a batch worker converts one input after another.
struct rastconv_readback;
[[nodiscard]] rastconv_readback* rastconv_readback_new();
void rastconv_readback_free(rastconv_readback* keep);

// Opens the library that reads outputs of `format` (RASTCONV_FORMAT_*)
// into keep, and loads nettle, ahead of the first output. Returns 0, or -1 with the reason in
// message.
[[nodiscard]] int rastconv_readback_open(rastconv_readback* keep, int format, char* message,
                                         size_t message_bytes);

// Decodes the output at `path`, written in `format` (RASTCONV_FORMAT_*),
// and puts the SHA-256 of its pixels in the PNM form of `expected` into
// digest, and that of the file's bytes, as read for the decoding, into
// file_digest: the file is read once for both. *same_shape is false when
// the output's size differs, or a pixel cannot be held by that form (a
// PGM's pixel in colour, a PBM's neither black nor white): the pixels then
// differ whatever the hash says. keep may be nullptr (nothing kept).
// Returns 0, or -1 with the reason in message when the output cannot be
// decoded (libpng or libtiff missing, a file cut short).
[[nodiscard]] int rastconv_output_pixels(rastconv_readback* keep, const char* path, int format,
                                         const rastconv_pixel_shape& expected, uint8_t digest[32],
                                         uint8_t file_digest[32], bool* same_shape, char* message,
                                         size_t message_bytes);
