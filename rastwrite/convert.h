// SPDX-License-Identifier: MIT
// rastwrite's conversion: a PBM, PGM, PPM, PAM or PNG image read from one
// stream, written as a rasterfile on another.
//
// The image passes through in bands, in constant memory. Everything that
// can refuse it is checked by rastwrite_begin, before the first byte is
// written, so a refused image leaves the output empty: a regular file is
// read again for each look the output needs first (its size against the
// header, samples above maxval, the colours for a colormap, the
// byte-encoded length); raw input from a pipe is kept whole by the byte
// source as it arrives, and plain input held in its raw form, which is no
// larger than the file, and then read from memory the same way.
// rastwrite_write then writes the rasterfile.
//
// A PNG image (pngin.h) is told from PNM by its first byte and decoded
// whole on every look, the first of which always checks all of it: its
// rows go through the same storing as PNM samples. A palette image is
// written at depth 8 with its palette as the colormap and its indexes as
// the stored bytes.
//
//   rastwrite_job job;
//   int status = rastwrite_begin(&job, in, out, RASTER_TYPE_STANDARD, false);
//   if (status == RASTWRITE_OK) status = rastwrite_write(&job);
//   if (status != RASTWRITE_OK) report(rastwrite_strerror(&job, status));
//   rastwrite_end(&job);
//
// Nothing here ends the program or prints anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "encode/raster_encoder.h"
#include "pngin.h"
#include "raster/raster.h"
#include "store.h"
#include "support/source.h"
#include "support/tavrel.h"

// Results; rastwrite_strerror words each one.
constexpr int RASTWRITE_OK = 0;
constexpr int RASTWRITE_ERR_PNM = -1;        // the PNM image is refused; pnm_status says why
constexpr int RASTWRITE_ERR_TOO_LARGE = -2;  // too large for a rasterfile of its depth
constexpr int RASTWRITE_ERR_COLOURS = -3;    // more than 256 colours for a colormap
constexpr int RASTWRITE_ERR_MEMORY = -4;
constexpr int RASTWRITE_ERR_WRITE = -5;      // writing failed; write_errno says why, when known
constexpr int RASTWRITE_ERR_PNG = -6;        // the PNG image is refused; png_in.reason says why

struct rastwrite_job {
    // Set by rastwrite_begin, for the caller to read: what is written.
    pnm_image pnm;        // the PNM header, or a PNG's rows as one; pnm.alpha: alpha is dropped
    bool png;             // the input is a PNG image
    int32_t type;         // RASTER_TYPE_STANDARD, RASTER_TYPE_RGB or RASTER_TYPE_BYTE_ENCODED
    int32_t depth;        // 1, 8 or 24
    bool indexed;         // depth 8 with a colormap
    // Why a call failed.
    int pnm_status;       // for RASTWRITE_ERR_PNM: the PNM_ERR_* code
    int write_errno;      // for RASTWRITE_ERR_WRITE: errno, or 0
    char message[256];    // filled by rastwrite_strerror
    // Private to the conversion.
    FILE* in;
    FILE* out;
    pm_source source;     // the raw samples: the input file, a pipe's kept bytes, or `held`
    bool from_file;
    uint8_t* held;        // plain samples read into memory in the raw form, or nullptr
    uint64_t raw_bytes;   // raw samples in all
    int64_t length;       // the length word, or RASTER_LENGTH_PATCHED
    raster_file_encoder encoder;  // the output, and the block stored rows gather in
    store_plan* plan;
    store_palette* palette;  // a colour image written with a colormap, or nullptr
    raster_colormap map;
    uint8_t tables[3][256];  // the colormap's red, green and blue
    pngin_reader png_in;  // a PNG image's decoding
};

// Reads the PNM or PNG header from `in`, decides the rasterfile (type, with
// a colormap when asked and the image is not PBM or one-bit grey PNG, or
// when it is a palette PNG), makes every check and look that comes before
// the output, and obtains every block. Writes nothing to `out`, which must
// be the stream rastwrite_write writes on.
// An image of more than max_samples samples is refused as too large for
// the reader (PNM_ERR_TOO_LARGE, or the PNG reader's words).
// Returns RASTWRITE_OK or a refusal. In every case the job must be passed
// to rastwrite_end.
[[nodiscard]] int rastwrite_begin(rastwrite_job* job, FILE* in, FILE* out, int32_t type,
                                  bool colormap, uint64_t max_samples = PNM_MAX_SAMPLES);

// Writes the rasterfile on `out` after a successful rastwrite_begin.
// Returns RASTWRITE_OK, RASTWRITE_ERR_WRITE, or a refusal of samples that
// changed since they were checked (a file cut short meanwhile); what was
// written then stays. Never flushes or closes `out` beyond what the
// writer and the kernel's copy of rows need.
[[nodiscard]] int rastwrite_write(rastwrite_job* job);

// Releases what the job holds. After a whole conversion from a stream
// that can seek, its descriptor is left just after the image's last
// sample, so that a program run next on the same standard input reads
// on from there. Never closes `in` or `out`.
void rastwrite_end(rastwrite_job* job);

// The message of a result, kept in job->message: "unable to read the PNM
// image: premature end of image data", "unable to read the PNG image:
// IDAT: CRC error", and so on; "" for RASTWRITE_OK.
const char* rastwrite_strerror(rastwrite_job* job, int status);
