// SPDX-License-Identifier: MIT
// What one input holds, without converting it: the inspection as a function
// that fills a record, and the record written for people or as JSON. The
// program's main() chooses the inputs and the form; tests and the fuzz
// target call these the same way.
//
//   rastinfo_record record;
//   rastinfo_inspect(&source, checksum, &record);     // reads the source once, to its end
//   rastinfo_write_json(stdout, name, &record);
//   status = std::max(status, rastinfo_exit_status(record.verdict));
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "raster/raster.h"
#include "support/source.h"

// Pixels an input may describe in a batch unless --max-pixels says
// otherwise: 2^34, a 128k x 128k image, far beyond any real rasterfile,
// while a byte-encoded file of a few bytes that describes a terabyte of
// zero rows is refused instead of filling the disk.
constexpr uint64_t RASTINFO_MAX_PIXELS = uint64_t(1) << 34;
// The batch's name for it, until the batch defines its own default.
constexpr uint64_t RASTER_MAX_PIXELS = RASTINFO_MAX_PIXELS;

// Verdicts, from the best to the worst.
constexpr int RASTINFO_VALID = 0;           // rastconv converts it as written
constexpr int RASTINFO_MENDED = 1;          // rastconv converts it; `quirks` names what it mends
constexpr int RASTINFO_INVALID = 2;         // rastconv refuses it, with `message`
constexpr int RASTINFO_NOT_RASTERFILE = 3;  // `message` says what it is instead
constexpr int RASTINFO_UNREADABLE = 4;      // reading failed, for the reason in `message`

// What a careful writer would not have written, yet converts; the record
// gathers them in `quirks`. The byte-encoded ones are the decoder's own
// RASTER_QUIRK_* findings.
constexpr uint32_t RASTINFO_QUIRK_LENGTH_LONG = 1u << 0;    // the file ends before `length` bytes
constexpr uint32_t RASTINFO_QUIRK_LENGTH_ZERO = 1u << 1;    // byte-encoded, length 0: all zero
constexpr uint32_t RASTINFO_QUIRK_RUN_CUT = 1u << 2;        // data past the end of the image
constexpr uint32_t RASTINFO_QUIRK_ESCAPE_CUT = 1u << 3;     // an escape cut off by `length`
constexpr uint32_t RASTINFO_QUIRK_ZERO_FILLED = 1u << 4;    // the data ends early: rows of zeros
constexpr uint32_t RASTINFO_QUIRK_MAP_REMAINDER = 1u << 5;  // equal-RGB maplength % 3 != 0
constexpr uint32_t RASTINFO_QUIRK_ROW_PADDING = 1u << 6;    // filler bits or bytes not zero
constexpr int RASTINFO_QUIRK_COUNT = 7;

// What follows the image data.
constexpr int RASTINFO_AFTER_NOTHING = 0;
constexpr int RASTINFO_AFTER_TRAILING = 1;  // bytes that are no whole rasterfile
constexpr int RASTINFO_AFTER_APPENDED = 2;  // whole rasterfiles, maybe then trailing bytes

struct rastinfo_record {
    int verdict;
    // INVALID: rastconv's message; NOT_RASTERFILE: what the file is ("empty
    // file", "not a rasterfile", ...); UNREADABLE: the reason. Else "".
    char message[256];
    bool size_known;             // false when reading failed
    uint64_t file_bytes;         // the input's size: from a pipe, the bytes it gave
    bool has_header;             // the file has a whole rasterfile header
    raster_header header;        // the header words as stored
    // VALID and MENDED only, 0 otherwise:
    int output_format;           // PBM_FORMAT, PGM_FORMAT or PPM_FORMAT: what rastconv writes
    uint32_t quirks;             // RASTINFO_QUIRK_* (MENDED: at least one)
    uint64_t raster_bytes;       // header, colormap section and image data as decoded
    uint64_t data_bytes;         // the image data's part of raster_bytes
    int after;                   // RASTINFO_AFTER_*
    uint64_t appended;           // whole rasterfiles that follow the image, back to back
    uint64_t trailing_bytes;     // bytes after the image and the rasterfiles appended
    bool trailing_magic;         // they begin with the magic number: a rasterfile cut short
    // Set by rastinfo_apply_limit.
    uint64_t max_pixels;         // the limit applied; 0 for none
    bool over_max_pixels;        // the header describes more pixels than that
    // Set by a checksum request, whatever the verdict but UNREADABLE.
    bool has_sha256;
    uint8_t sha256[32];          // of every byte of the input
    // Set when the inspection left the stored rows' filler for the caller
    // to look at (rastinfo_filler_seen); the record is not whole until then.
    bool filler_unchecked;
};

// Reads the input from the source's position to its end, once, each byte
// as it passes: the header and colormap through raster_input_check (rastconv's
// checks, in its order, with its messages), the image data through the
// decoder (decoding byte-encoded data only when rows have padding to
// check), then each rasterfile that follows through the decoder again,
// counting. With checksum, the SHA-256 of every byte is taken from the
// same reads. Memory stays within a few hundred KiB beside the source's
// window, except that a pipe holds a colormap section while it is checked.
// A read that fails, or a regular file that shrinks while it is read,
// makes the record UNREADABLE. Returns the verdict, also in
// record->verdict; the source is left at the end of the input. The
// module's buffers are its own: one inspection at a time.
//
// With filler_later, for a caller that reads the stored rows anyway (a
// conversion watching their filler: raster_input's watch_filler), stored
// rows with filler in a regular file are stepped over when no checksum is
// asked for, as rows without filler are, and record->filler_unchecked
// says so.
[[nodiscard]] int rastinfo_inspect(pm_source* in, bool checksum, rastinfo_record* record,
                                   bool filler_later = false);

// Completes a record whose filler was left unchecked: a nonzero filler
// makes it MENDED, as the inspection would have. Does nothing otherwise.
void rastinfo_filler_seen(rastinfo_record* record, bool nonzero);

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

// The exit status a verdict calls for: 0 for VALID and MENDED, 1 for
// INVALID and NOT_RASTERFILE (reading again will not help), 3 for
// UNREADABLE (it may).
[[nodiscard]] int rastinfo_exit_status(int verdict);

// Names: "valid", "mended", "invalid", "not-rasterfile", "unreadable"; a
// quirk's ("length-long", ...) and a phrase saying what it means; the
// header's type ("standard", ..., "unknown") and maptype ("none",
// "equal-rgb", "raw", "unknown").
[[nodiscard]] const char* rastinfo_verdict_name(int verdict);
[[nodiscard]] const char* rastinfo_quirk_name(uint32_t quirk);
[[nodiscard]] const char* rastinfo_quirk_text(uint32_t quirk);
[[nodiscard]] const char* rastinfo_type_name(int32_t type);
[[nodiscard]] const char* rastinfo_maptype_name(int32_t maptype);

// The record for people: the name on a line of its own, then a few
// indented lines, label and value aligned, then an empty line. Bytes of
// the name that are not printable UTF-8 are shown as \xNN.
void rastinfo_write_text(FILE* out, const char* name, const rastinfo_record* record);

// The record as one JSON object on one line, with the same keys in the
// same order every time ("null" where a value does not apply). A byte of
// the name that is not part of valid UTF-8 is written as an escape from
// \udc80 to \udcff, so that the exact name can be recovered.
void rastinfo_write_json(FILE* out, const char* name, const rastinfo_record* record);
