// SPDX-License-Identifier: MIT
// rastwrite's PNG input: a PNG image decoded by libpng into rows in the raw
// form of a PNM image's samples (pnm_rawlayout), so that the storing of PNM
// samples serves PNG as well:
//
//   grey, 1 bit         PBM: eight pixels a byte, 1 for black
//   grey, 2 and 4 bits  PGM of maxval 3 and 15, a byte a sample
//   grey, 8 and 16 bits PGM of maxval 255 and 65535
//   grey and alpha      PAM GRAYSCALE_ALPHA, maxval 255 or 65535
//   RGB, RGBA           PPM, PAM RGB_ALPHA, maxval 255 or 65535
//   palette             PGM of maxval 255 whose samples are the indexes,
//                       a byte each at every depth; the palette beside it
//
// Sixteen-bit samples stay as the file holds them, most significant byte
// first, as in PNM. Every ancillary chunk but tRNS is skipped unread (gamma,
// colour profiles, text), and tRNS is left unused.
//
// The image is decoded once, on the first pass over it; later passes read
// the rows it decoded. A non-interlaced image is decoded a few rows at a
// time, and the rows are kept as they come: in memory up to
// PNGIN_KEEP_IN_MEMORY_BYTES, beyond that in an unnamed temporary file (in
// TMPDIR, or /tmp), so memory stays a few rows whatever the height. An
// interlaced image is complete only after its last pass, so its first pass
// decodes it whole into memory, and later passes read it there.
//
// Where rows cannot be kept (no room for the temporary file), each pass
// decodes the image again: the bytes come through the programs' byte
// source (support/source.h), from a regular file read again from its
// start, or from any other stream, whose bytes the source keeps as they
// arrive (memory then follows the bytes received) and gives again; the
// header read again must be the same.
//
//   pngin_reader r = {};
//   int status = pngin_open(&r, in);                // the header
//   if (status == PNGIN_OK) status = pngin_start(&r, largest_take);
//   for (each pass) {
//       pngin_rewind(&r); pngin_take(&r, n) ...; pngin_finish(&r);
//   }
//   pngin_close(&r);
//
// libpng's errors and warnings never reach the terminal: an error ends the
// call with its reason in `reason`, a warning is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/source.h"
#include "support/tavrel.h"

struct png_struct_def;
struct png_info_def;

// Results.
constexpr int PNGIN_OK = 0;
constexpr int PNGIN_ERR_SIGNATURE = -1;  // the input does not start with PNG's signature
constexpr int PNGIN_ERR_IMAGE = -2;      // the image is refused; `reason` says why
constexpr int PNGIN_ERR_MEMORY = -3;

// libpng decodes a whole row at a time, into two rows of its own and one
// of ours: rows of at most 16 MiB decoded (2 million 16-bit RGBA pixels,
// 134 million at one bit) keep that within about 50 MiB.
constexpr uint64_t PNGIN_MAX_ROW_BYTES = uint64_t(16) << 20;
// The decoded rows of a non-interlaced image up to this size are kept in
// memory, larger ones in a temporary file.
constexpr uint64_t PNGIN_KEEP_IN_MEMORY_BYTES = uint64_t(4) << 20;
// An interlaced image is held whole as decoded: at most 256 MiB, about
// 9000 x 9000 8-bit RGB. Its rows come through every pass, so there is no
// holding less of it.
constexpr uint64_t PNGIN_MAX_INTERLACED_BYTES = uint64_t(256) << 20;

struct pngin_reader {
    // Set by pngin_open: what the samples delivered are, as a PNM header
    // (raw, no samples), and what else the file holds.
    pnm_image pnm;
    uint32_t bit_depth;        // of the file's samples: 1, 2, 4, 8 or 16
    bool interlaced;
    uint32_t palette_entries;  // a palette image's entries, 1 to 256; 0 for any other
    uint8_t palette[3][256];   // red, green, blue
    // Why a call failed: libpng's message ("IDAT: CRC error") or ours.
    char reason[192];
    char warning[128];         // libpng's first warning about this reading
    bool out_of_memory;        // the failure was memory refused
    // Private to the reader.
    png_struct_def* png;
    png_info_def* info;
    uint32_t colour_type;      // the file's colour type, to check a reread header against
    size_t row_bytes;          // a decoded row
    pm_source input;           // the file from its first byte (a stream's bytes kept),
                               // its position the next byte libpng reads
    uint8_t* rows;             // decoded rows: rows[rows_pos .. rows_fill) not yet taken;
                               // for an interlaced image, rows_pos is the place in `image`
    size_t rows_capacity;
    size_t rows_fill;
    size_t rows_pos;
    uint64_t rows_left;        // rows of this pass not yet decoded
    uint8_t* image;            // an interlaced image, whole, once decoded
    bool image_done;
    uint8_t* kept;             // a non-interlaced image's rows as decoded, in memory,
    bool kept_in_file;         // or in the temporary file kept_fd; neither when they cannot be kept
    int kept_fd;
    uint64_t kept_bytes;       // rows kept so far
    bool kept_whole;           // every row is kept: passes after the first read them there
    uint64_t kept_pos;         // the next kept byte a pass takes
    bool fresh;                // libpng is before the first row of the image
    bool finished;             // the chunks after the image data are read
};

// Reads the signature and the chunks up to the image data from `in`,
// whose next byte must be the signature's first, and fills the
// description. From a regular file the reading goes on at the descriptor
// from the stream's place. Returns PNGIN_OK, PNGIN_ERR_SIGNATURE with
// nothing obtained but the file's window, PNGIN_ERR_IMAGE (a malformed or
// cut header) or PNGIN_ERR_MEMORY. r must be zero-initialised before, and
// passed to pngin_close after, whatever the result.
[[nodiscard]] int pngin_open(pngin_reader* r, FILE* in);

// Checks the image against the limits above and max_samples, sets up
// the decoding and obtains every block the passes need, for takes of at
// most largest_take bytes. Returns PNGIN_OK, PNGIN_ERR_IMAGE for an image
// above a limit, or PNGIN_ERR_MEMORY.
[[nodiscard]] int pngin_start(pngin_reader* r, size_t largest_take,
                              uint64_t max_samples = PNM_MAX_SAMPLES);

// Goes back to the first row. The first call after pngin_start, and any
// call once the rows are kept whole or an interlaced image is held, costs
// nothing; otherwise the image is read again from its signature on, and
// its header must not have changed. Returns 0, or -1 with the reason set.
[[nodiscard]] int pngin_rewind(pngin_reader* r);

// The next `bytes` bytes of decoded rows, at most largest_take, and not
// past the image's last row: whole rows, or parts of one row that are
// taken in order up to its end. They stay valid until the next call.
// Returns nullptr, with the reason set, when the image cannot be decoded
// (a fault in its data, or a palette index past the palette).
[[nodiscard]] const uint8_t* pngin_take(pngin_reader* r, size_t bytes);

// After the last row: reads the chunks after the image data, through IEND,
// so that a fault there is found too, and a regular file is left just
// after IEND. Returns 0, or -1 with the reason set.
[[nodiscard]] int pngin_finish(pngin_reader* r);

// Releases what the reader holds. A regular file is left just after the
// last byte read. Never closes the stream.
void pngin_close(pngin_reader* r);
