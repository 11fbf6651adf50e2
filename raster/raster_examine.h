// SPDX-License-Identifier: MIT
// What one input holds, without converting it: a verdict (converts as
// written, converts mended, refused, not a rasterfile, unreadable), the
// quirks it mends, and how much of the input the image occupies and what
// follows it. One pass over a byte source, each byte shown to the caller
// as it passes (to hash it, say); nothing printed, nothing ended.
//
//   raster_inspection record;
//   raster_inspect(&source, &options, &record);   // reads the source once, to its end
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster.h"
#include "raster_input.h"
#include "raster_pixels.h"
#include "raster_source.h"

// Verdicts, from the best to the worst.
constexpr int RASTER_VERDICT_VALID = 0;           // it converts as written
constexpr int RASTER_VERDICT_MENDED = 1;          // it converts; `quirks` names what is mended
constexpr int RASTER_VERDICT_INVALID = 2;         // a reader refuses it, with `message`
constexpr int RASTER_VERDICT_NOT_RASTERFILE = 3;  // `message` says what it is instead
constexpr int RASTER_VERDICT_UNREADABLE = 4;      // reading failed, for the reason in `message`

// What follows the image data.
constexpr int RASTER_AFTER_NOTHING = 0;
constexpr int RASTER_AFTER_TRAILING = 1;  // bytes that are no whole rasterfile
constexpr int RASTER_AFTER_APPENDED = 2;  // whole rasterfiles, maybe then trailing bytes

// Findings: every quirk of a mended input and the reason an input is
// refused, each with a stable number, written RAS-NNN (raster_finding_id),
// and the byte offset of the input where it was found. A number is never
// given to another finding, so a list of ids known to be harmless stays
// true from one release to the next.
constexpr int RASTER_FINDING_LENGTH_LONG = 1;        // quirks: 1 + the quirk's bit number
constexpr int RASTER_FINDING_LENGTH_ZERO = 2;
constexpr int RASTER_FINDING_RUN_CUT = 3;
constexpr int RASTER_FINDING_ESCAPE_CUT = 4;
constexpr int RASTER_FINDING_ZERO_FILLED = 5;
constexpr int RASTER_FINDING_MAP_REMAINDER = 6;
constexpr int RASTER_FINDING_ROW_PADDING = 7;
constexpr int RASTER_FINDING_HEADER = 101;           // invalid: the reader's refusals
constexpr int RASTER_FINDING_COLS = 102;
constexpr int RASTER_FINDING_ROWS = 103;
constexpr int RASTER_FINDING_PIXEL_LIMIT = 104;
constexpr int RASTER_FINDING_MAPTYPE = 105;
constexpr int RASTER_FINDING_COLORMAP_CUT = 106;
constexpr int RASTER_FINDING_COLORMAP_SHAPE = 107;
constexpr int RASTER_FINDING_DEPTH = 108;
constexpr int RASTER_FINDING_TOO_LARGE = 109;
constexpr int RASTER_FINDING_TYPE_OLD = 110;
constexpr int RASTER_FINDING_TYPE_TIFF = 111;
constexpr int RASTER_FINDING_TYPE_IFF = 112;
constexpr int RASTER_FINDING_TYPE_EXPERIMENTAL = 113;
constexpr int RASTER_FINDING_TYPE_UNKNOWN = 114;
constexpr int RASTER_FINDING_LENGTH_NEGATIVE = 115;
constexpr int RASTER_FINDING_DATA_CUT = 116;
constexpr int RASTER_FINDING_EMPTY = 201;            // not a rasterfile
constexpr int RASTER_FINDING_NOT_RASTER = 202;
constexpr int RASTER_FINDING_LITTLE_ENDIAN = 203;
constexpr int RASTER_FINDING_SHORT = 204;
constexpr int RASTER_FINDING_READ_FAILED = 301;      // unreadable
constexpr int RASTER_FINDING_SHRANK = 302;

// Each quirk, a refusal, and a note of the caller's (a batch's pixel limit).
constexpr int RASTER_MAX_FINDINGS = RASTER_QUIRK_COUNT + 2;

struct raster_finding {
    int code;          // RASTER_FINDING_*
    bool has_offset;   // false only where no byte of the input is at fault (a read failed)
    uint64_t offset;   // from the input's first byte
    int64_t row;       // the image row it concerns (zero-filled, row-padding), else -1
};

struct raster_inspection {
    int verdict;
    // INVALID: the reader's message; NOT_RASTERFILE: what the input is
    // ("empty file", "not a rasterfile", ...); UNREADABLE: the reason. Else "".
    char message[256];
    bool size_known;             // false when reading failed
    uint64_t file_bytes;         // the input's size: from a pipe, the bytes it gave
    bool has_header;             // the input has a whole rasterfile header
    raster_header header;        // the header words as stored
    // VALID and MENDED only, 0 otherwise:
    raster_pixels pixels;        // what a reader presents
    uint32_t quirks;             // RASTER_QUIRK_* (MENDED: at least one)
    uint64_t raster_bytes;       // header, colormap section and image data as decoded
    uint64_t data_bytes;         // the image data's part of raster_bytes
    int after;                   // RASTER_AFTER_*
    uint64_t appended;           // whole rasterfiles that follow the image, back to back
    uint64_t trailing_bytes;     // bytes after the image and the rasterfiles appended
    bool trailing_magic;         // they begin with the magic number: a rasterfile cut short
    // The stored rows' filler was left for the caller, who reads the rows
    // anyway, to look at (see raster_inspection_rows_read); the record is
    // not whole until then.
    bool filler_unchecked;
    // Each quirk (in the order of their bits), then the refusal of an
    // INVALID, NOT_RASTERFILE or UNREADABLE record: where each was found.
    raster_finding findings[RASTER_MAX_FINDINGS];
    int finding_count;
};

// How to inspect. Zero-initialised: no bytes shown, every row looked at.
struct raster_inspect_options {
    // Shown every byte of the input, in order, once: the caller hashes them.
    void (*seen)(void* user, const uint8_t* bytes, size_t n);
    void* user;
    // For a caller that reads the stored rows anyway, watching their filler
    // (raster_input.watch_filler): stored rows with filler in a seekable
    // input are stepped over when nothing is to be seen, as rows without
    // filler are, and record->filler_unchecked says so.
    bool filler_later;
    // The limits the reader's checks apply (raster_input.limits).
    raster_limits limits;
};

// Reads the input from the source's position to its end, once, each byte
// as it passes: the header and colormap through raster_input_check (the
// reader's checks, in its order, with its messages), the image data
// through the decoder (decoding byte-encoded data only when rows have
// padding to check), then each rasterfile that follows through the
// decoder again, counting. Memory stays within a few hundred KiB beside
// the source's window, except that a pipe holds a colormap section while
// it is checked. A read that fails, memory that cannot be had, or a
// seekable input that shrinks while it is read, makes the record
// UNREADABLE. Returns the verdict, also in record->verdict; the source is
// left at the end of the input.
[[nodiscard]] int raster_inspect(raster_source* in, const raster_inspect_options* options,
                                 raster_inspection* record);

// Completes a record whose filler was left unchecked, once the caller has
// read the rows of `image` (prepared with watch_filler set from
// record->filler_unchecked): a nonzero filler makes it MENDED, as the
// inspection would have, with the quirk, and leaves filler_unchecked set,
// since the finding's offset is not known until the input is inspected
// again with filler_later false (a mended file's price). Clears
// filler_unchecked otherwise.
void raster_inspection_rows_read(raster_inspection* record, const raster_input* image);

// A finding's id, "RAS-001" ... (at least 8 bytes), and its short name:
// the quirk's name ("run-cut"), or a word for a refusal ("invalid-depth").
// Unknown codes give "RAS-000" and "".
void raster_finding_id(int code, char (&id)[8]);
[[nodiscard]] const char* raster_finding_name(int code);

// Names: "valid", "mended", "invalid", "not-rasterfile", "unreadable".
[[nodiscard]] const char* raster_verdict_name(int verdict);

// The record of an input that could not be opened or read: UNREADABLE,
// with the reason for errno `error`.
void raster_inspection_unreadable(raster_inspection* record, int error);
