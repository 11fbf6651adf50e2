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
// inspection would have. Does nothing otherwise.
void raster_inspection_rows_read(raster_inspection* record, const raster_input* image);

// Names: "valid", "mended", "invalid", "not-rasterfile", "unreadable".
[[nodiscard]] const char* raster_verdict_name(int verdict);

// The record of an input that could not be opened or read: UNREADABLE,
// with the reason for errno `error`.
void raster_inspection_unreadable(raster_inspection* record, int error);
