// SPDX-License-Identifier: MIT
// The record of one input that rastinfo prints and rastconv's batch puts in
// its report: the codec's inspection (raster/raster_examine.h) with the
// SHA-256 of the input and the pixel limit, written for people or as JSON.
// Both programs, the tests and the fuzz target fill and write it the same
// way.
//
//   rastinfo_record record;
//   rastinfo_inspect(&source, checksum, &record);     // reads the source once, to its end
//   rastinfo_write_json(stdout, name, &record);
//   status = std::max(status, rastinfo_exit_status(record.verdict));
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "raster/raster_examine.h"
#include "support/source.h"

// Pixels an input may describe in a batch unless --max-pixels says
// otherwise: 2^34, a 128k x 128k image, far beyond any real rasterfile,
// while a byte-encoded file of a few bytes that describes a terabyte of
// zero rows is refused instead of filling the disk.
constexpr uint64_t RASTINFO_MAX_PIXELS = uint64_t(1) << 34;


struct rastinfo_record : raster_inspection {
    // Set by rastinfo_apply_limit.
    uint64_t max_pixels;         // the limit applied; 0 for none
    bool over_max_pixels;        // the header describes more pixels than that
    // Set by a checksum request, whatever the verdict but UNREADABLE.
    bool has_sha256;
    uint8_t sha256[32];          // of every byte of the input
};

// raster_inspect over the source, with the SHA-256 of every byte taken
// from the same reads when checksum is set. filler_later: see
// raster_inspect_options.
[[nodiscard]] int rastinfo_inspect(pm_source* in, bool checksum, rastinfo_record* record,
                                   bool filler_later = false);

// Notes whether the header describes more than max_pixels pixels (width
// times height), the limit beyond which a batch refuses an input: a file of
// a few bytes can describe a terabyte of zero rows. The verdict stays what
// it was: such a file is valid, and rastconv converts it alone.
void rastinfo_apply_limit(rastinfo_record* record, uint64_t max_pixels);

// width times height, 0 when the header holds no positive sizes.
[[nodiscard]] uint64_t rastinfo_pixels(const raster_header& header);

// The record of an input that could not be opened: UNREADABLE, with the
// reason for errno `error`.
void rastinfo_unreadable(int error, rastinfo_record* record);

// The exit status a verdict calls for (support/exit_status.h): PM_EXIT_OK
// for VALID and MENDED, PM_EXIT_REFUSED for INVALID and NOT_RASTERFILE
// (reading again will not help), PM_EXIT_IO for UNREADABLE (it may).
[[nodiscard]] int rastinfo_exit_status(int verdict);

// The record for people: the name on a line of its own, then a few
// indented lines, label and value aligned, then an empty line. Bytes of
// the name that are not printable UTF-8 are shown as \xNN.
void rastinfo_write_text(FILE* out, const char* name, const rastinfo_record* record);

// The record as one JSON object on one line, with the same keys in the
// same order every time ("null" where a value does not apply). A byte of
// the name that is not part of valid UTF-8 is written as an escape from
// \udc80 to \udcff, so that the exact name can be recovered.
void rastinfo_write_json(FILE* out, const char* name, const rastinfo_record* record);
