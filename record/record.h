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
#include <string>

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
    // Set by rastinfo_hash_pixels (or by a caller that hashed the pixels as
    // record/pixels.h does), VALID and MENDED only.
    bool has_pixels_sha256;
    uint8_t pixels_sha256[32];   // of the decoded image's raw PNM samples
};

// raster_inspect over the source, with the SHA-256 of every byte taken
// from the same reads when checksum is set. filler_later: see
// raster_inspect_options.
[[nodiscard]] int rastinfo_inspect(pm_source* in, bool checksum, rastinfo_record* record,
                                   bool filler_later = false);

// Notes whether the header describes more than max_pixels pixels (width
// times height), the limit beyond which a batch refuses an input: a file of
// a few bytes can describe a terabyte of zero rows. The verdict stays what
// it was: such a file is valid, and rastconv converts it alone; the
// finding RAS-104 (pixel-limit) is added, the one a batch refuses it by.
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

// Adds the digest of the decoded pixels (record/pixels.h) to a VALID or
// MENDED record, reading the input again from `start`, the position it
// began at; the source must be seekable. Does nothing for other verdicts
// or a record over its pixel limit (rastinfo_apply_limit first: a file of
// a few bytes may describe a terabyte of rows), and leaves
// has_pixels_sha256 false when the input can no longer be read.
void rastinfo_hash_pixels(pm_source* in, uint64_t start, rastinfo_record* record);

// What records name as their maker: "rastinfo", whose record this is
// wherever it is written (a batch report holds it under "info", and names
// rastconv itself), and the version of this build ("1.0.0").
[[nodiscard]] const char* rastinfo_tool_name();
[[nodiscard]] const char* rastinfo_tool_version();

// The record for people: the name on a line of its own, then a few
// indented lines, label and value aligned, then an empty line. Bytes of
// the name that are not printable UTF-8 are shown as \xNN.
void rastinfo_write_text(FILE* out, const char* name, const rastinfo_record* record);

// The record as one JSON object on one line, with the same keys in the
// same order every time ("null" where a value does not apply). A byte of
// the name that is not part of valid UTF-8 is written as an escape from
// \udc80 to \udcff, so that the exact name can be recovered. After the
// keys rastinfo 1.0 wrote come "findings" (objects of "id", "name",
// "offset", "row"), "pixels_sha256", "tool" and "tool_version".
void rastinfo_write_json(FILE* out, const char* name, const rastinfo_record* record);

// CSV (RFC 4180: CRLF line ends, a field quoted when it holds a comma, a
// quote, CR or LF, its quotes doubled), one row a record after one header
// row. Names and messages are written as the contents of the JSON string
// rastinfo_write_json writes (its escapes: \" \\ \n ... and \udc80 to
// \udcff for bytes that are not UTF-8), so that every name can be
// recovered exactly.
//
// RASTINFO_CSV: file, size, verdict, message, format, pronom, mime, width,
// height, depth, length, type, maptype, maplength, output, raster_bytes,
// data_bytes, after, appended, trailing_bytes, quirks, finding_ids,
// finding_offsets, sha256, pixels_sha256, tool, tool_version; lists
// separated by spaces, empty where JSON has null, "-" for a finding with
// no offset.
// RASTINFO_CSV_DROID: DROID's columns ID, PARENT_ID, URI, FILE_PATH, NAME,
// METHOD, STATUS, SIZE, TYPE, EXT, LAST_MODIFIED, EXTENSION_MISMATCH,
// SHA256_HASH, FORMAT_COUNT, PUID, MIME_TYPE, FORMAT_NAME, FORMAT_VERSION,
// then VERDICT, FINDING_IDS, FINDING_OFFSETS, MESSAGE, PIXELS_SHA256 and
// TOOL; every field quoted, as DROID writes them.
constexpr int RASTINFO_CSV = 0;
constexpr int RASTINFO_CSV_DROID = 1;

// What DROID's columns say of the file beyond the record.
struct rastinfo_csv_file {
    uint64_t id;                 // the row's ID, from 1
    const char* absolute_path;   // nullptr when there is none (standard input)
    bool has_mtime;
    int64_t mtime;               // seconds since 1970, written in UTC
};

// Fills *file for the file `name` (its absolute path kept in `storage`,
// which must outlive *file; "-" has none) and the row `id`.
void rastinfo_csv_file_of(const char* name, uint64_t id, rastinfo_csv_file* file,
                          std::string* storage);

void rastinfo_write_csv_header(FILE* out, int columns);

// One field of a CSV row, as the rows above quote theirs, preceded by a
// comma unless it is the row's first: for a writer that puts columns of
// its own before the record's (writing the comma between them, then
// rastinfo_write_csv). A name is best given as its JSON string's contents
// (pm_json_string without the quotes), as the record's own are.
void rastinfo_write_csv_field(FILE* out, const std::string& value, bool first);
// file may be nullptr for RASTINFO_CSV; DROID's columns need it.
void rastinfo_write_csv(FILE* out, const char* name, const rastinfo_record* record, int columns,
                        const rastinfo_csv_file* file);

// The record as the Python dict literal Archivematica's validation
// command prints (string values only): eventOutcomeInformation "pass"
// (VALID), "partial pass" (MENDED; the note names every quirk with its id
// and offset) or "fail" (the note gives the message and the finding), and
// eventOutcomeDetailNote, then format, pronom, verdict, findings, tool.
void rastinfo_write_archivematica(FILE* out, const char* name, const rastinfo_record* record);
