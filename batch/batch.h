// SPDX-License-Identifier: MIT
// Converting many files at once: files named, directories walked, or a list
// read from a file, into an output directory. Each file is converted in a
// process of its own, so that nothing one file does (a crash, a signal,
// memory or time running out) reaches another or the batch; a worker that
// dies is reported and replaced.
//
// The module knows nothing of the conversion itself: the program supplies
// it (batch_conversion), and the batch gathers the inputs, names their
// outputs, runs the workers, writes the report and shows the progress. Each
// part below is a function of its own, so that it can be tried without a
// real conversion:
//
//   discovery   the inputs, their output names, clashes between them, shards
//   protocol    the length-prefixed frames between a worker and the batch
//   report      one JSON record per input, over a small JSON emitter
//   progress    the line a terminal shows while the batch runs
//   run         all of it, with the worker pool
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/exit_status.h"

// ---------------------------------------------------------------------------
// Outcomes and exit statuses

// Outcomes of one input, in the order the summary gives them.
constexpr int BATCH_CONVERTED = 0;  // converted as written
constexpr int BATCH_MENDED = 1;     // converted, with quirks a careful writer avoids
constexpr int BATCH_SKIPPED = 2;    // its output exists already (no --force)
constexpr int BATCH_REFUSED = 3;    // damaged, hostile or not a rasterfile: retrying will not help
constexpr int BATCH_FAILED = 4;     // reading or writing failed: retrying may help
constexpr int BATCH_OUTCOMES = 5;

// Exit statuses of a batch: the programs' own (support/exit_status.h),
// under the names the batch's callers know.
constexpr int BATCH_EXIT_OK = PM_EXIT_OK;
constexpr int BATCH_EXIT_REFUSED = PM_EXIT_REFUSED;
constexpr int BATCH_EXIT_USAGE = PM_EXIT_USAGE;
constexpr int BATCH_EXIT_IO = PM_EXIT_IO;

// The pixels (width times height) an input may describe before the batch
// refuses it, unless --max-pixels says otherwise: 2^28, a 16384 x 16384
// image. The largest real rasterfiles are workstation screens and scans of
// a few tens of millions of pixels, and image libraries refuse at about 89
// to 179 million by default; a byte-encoded file of a few dozen bytes can
// describe billions of pixels, and a batch meets files nobody has looked
// at. The single-file filter converts whatever it is given.
constexpr uint64_t BATCH_MAX_PIXELS = uint64_t(1) << 28;

// "converted", "mended", "skipped", "refused", "failed".
[[nodiscard]] const char* batch_outcome_name(int outcome);

// ---------------------------------------------------------------------------
// The conversion, supplied by the program

// One input to convert, as a worker is given it.
struct batch_job {
    const char* path;         // the input, as given or found
    const char* output_stem;  // its output's path without the extension
    bool force;               // replace an output that exists
    bool checksum;            // the record wants the input's SHA-256
    uint64_t max_pixels;      // refuse an input describing more pixels
    bool all_images;          // also convert the rasterfiles appended to it
    bool csv;                 // the report is CSV: info is CSV fields, not JSON
};

// What the conversion found. outcome is one of the five above; output is
// the file written (or found, when skipped), "" when none; info is a JSON
// value describing the input for the report, "" for null (with job.csv,
// the fields of a CSV row, without its line end, as many as the
// conversion's csv_info_header names).
struct batch_result {
    int outcome;
    std::string message;
    std::string output;
    std::string info;
    bool has_sha256;     // of the input, taken while it was read
    uint8_t sha256[32];
    // With checksum, once an output is written: the SHA-256 of the input's
    // pixels and of the output's, read back, both in the form rastconv's
    // PNM holds them; lossless 1 when they agree, 0 when not (or the output
    // could not be read back), -1 when not known.
    bool has_pixels_sha256 = false;
    uint8_t pixels_sha256[32] = {};
    bool has_output_pixels_sha256 = false;
    uint8_t output_pixels_sha256[32] = {};
    int lossless = -1;
    // The SHA-256 of the output file, taken from the bytes read back for
    // its pixels; when not, the batch reads the file for it.
    bool has_output_sha256 = false;
    uint8_t output_sha256[32] = {};
    // With all_images: the results of the rasterfiles appended, the second
    // image first, each with its own output (the stem, '-', its number).
    std::vector<batch_result> more;
};

// Where a conversion tells the batch, while it works, what it may leave
// behind: see batch_tell_temp and batch_tell_rename.
struct batch_sink {
    int fd;
};

// Tells the batch the name of a temporary file about to be made, before it
// is made: should the worker die, at whatever moment, the batch removes
// it. The batch takes only names it would have built itself for the job's
// output (its directory, '.', the output's name, '.', six letters or
// digits); any other name is never removed.
void batch_tell_temp(batch_sink* sink, const char* temp);

// Tells the batch, just before the rename, that the file (device, inode)
// is about to replace the target with this outcome: a worker ended just
// after the rename is then known to have converted its input.
void batch_tell_rename(batch_sink* sink, int outcome, uint64_t device, uint64_t inode,
                       const char* target);

// The conversion runs in a worker process, one job after another; it
// reports every failure in *result and never ends the process.
// `extensions` lists every extension an output may get (".pgm", ".png"),
// ending with nullptr: the batch names, checks and cleans up outputs with
// them.
// The tool and tool_version, when given, name the maker in every record;
// csv_info_header names the columns of a CSV info (nullptr: no CSV report).
struct batch_conversion {
    void (*convert)(void* context, const batch_job* job, batch_sink* sink, batch_result* result);
    void* context;
    const char* const* extensions;
    const char* tool = nullptr;
    const char* tool_version = nullptr;
    const char* csv_info_header = nullptr;
};

// ---------------------------------------------------------------------------
// Options

struct batch_input;

struct batch_options {
    const char* dir;          // the output directory, created if missing
    bool recursive;           // walk directories, mirroring them under dir
    const char* files_from;   // a list of inputs, "-" for standard input, or nullptr
    bool force;               // replace existing outputs
    int jobs;                 // conversions at once; 0 for the number of CPUs
    uint64_t max_pixels;      // 0 for BATCH_MAX_PIXELS
    const char* report;       // JSON lines, one per input, or nullptr
    const char* review;       // the review page's directory (never an input), or nullptr
    bool checksum;            // SHA-256 of input and output in the report
    bool quiet;               // no progress, no summary, no line per refused file
    uint32_t shard;           // with shards > 1: convert only the shard-th share, 1 to shards
    uint32_t shards;          // 0 or 1: every input
    bool keep_extension;      // every output keeps its input's whole name (a.ras.pgm)
    bool all_images;          // every rasterfile appended to an input is converted too
    // Called in the batch's process with each input's final record, as
    // the report gets it, or nullptr: index is the input's position.
    void (*finished)(void* context, size_t index, const batch_input& input, int outcome,
                     const std::string& record);
    void* finished_context;
};

// ---------------------------------------------------------------------------
// Discovery

struct batch_input {
    std::string path;  // as given or found
    std::string key;   // the path relative to its root, which chooses its shard
    std::string stem;  // the output's path under the output directory, without extension
    uint64_t bytes;    // the file's size when gathered, for the progress line
    bool clash;        // another input claims the same output name
    // The output's path with the input's whole name kept (its extension
    // too), "" when it is the stem: see batch_keep_whole_names.
    std::string whole;
};

// name without its extension: from the last '.' of its last component on,
// unless that '.' begins the component (a hidden file has no extension).
[[nodiscard]] std::string batch_strip_extension(const std::string& name);

// The last component of path, trailing slashes ignored.
[[nodiscard]] std::string batch_base_name(const std::string& path);

// Gathers the inputs: the names given, those listed in options.files_from,
// and with options.recursive every entry below the directories among them
// (in a stable order, stems mirroring the tree). Every entry met becomes an
// input, whatever it is (a named pipe, a directory that cannot be opened,
// an entry that cannot be looked at), so that each gets a record; symbolic
// links to directories are not followed. The output directory, the review
// directory and the report, found in a tree, are left out. Returns BATCH_EXIT_OK, or
// BATCH_EXIT_USAGE or BATCH_EXIT_IO with *message set, having written
// nothing: a directory without recursive, a tree that is the output
// or the review directory, an input that is the report or that its own output would
// replace, a list that cannot be read.
[[nodiscard]] int batch_discover(const batch_options& options, const char* const* extensions,
                                 char* const* names, int count, std::vector<batch_input>* inputs,
                                 std::string* message);

// Names outputs after their inputs' whole names where stems alone would
// collide: Sun's own habit gave one picture a file per depth (count.im8
// beside count.im24), which would all become count.pgm. Every input whose
// stem another input with a different whole name shares takes its whole
// name as its stem (count.im8.pgm, count.im24.pgm), again until no such
// stem is left, since a whole name may be a third input's stem; with
// `every`, every input takes it. With `numbered` (the images appended to
// an input are named stem-2, stem-3, ...) a stem ending in '-' and a
// number shares the stem before it: count.ras and count-2.ras become
// count.ras and count-2.ras, their outputs count.ras.pgm, count.ras-2.pgm
// and count-2.ras.pgm. Decided from the whole set of inputs, so that
// every shard and every rerun names the outputs alike. Inputs whose whole
// names are the same (one name under two roots) are left to
// batch_find_clashes.
void batch_keep_whole_names(std::vector<batch_input>* inputs, bool every, bool numbered = false);

// Marks each input whose output could collide with an earlier one's: the
// same stem, or an output (stem plus any of `extensions`) that is a
// directory on the way to another output. The first to claim a name keeps
// it, so the same inputs are refused on every run and in every shard.
void batch_find_clashes(std::vector<batch_input>* inputs, const char* const* extensions);

// Which of `shards` shares an input belongs to, from 1 to shards: the
// first eight bytes of the SHA-256 of its path relative to the root it was
// found under (a file named or listed: its name as given), read as a
// big-endian number, modulo shards. The same input lands in the same share
// on every machine, whatever the roots are mounted as.
[[nodiscard]] uint32_t batch_shard_of(const char* relative_path, uint32_t shards);

// Whether `name` is one the batch builds for the output `output_stem`
// plus one of `extensions`: the output itself (is_temp false), or its
// temporary file (is_temp true): the same directory, '.', the output's
// name (its first 200 bytes), '.', then six letters or digits. With
// `numbered`, the outputs of the images appended (the stem, '-', a number
// from 2 on) are the batch's too.
[[nodiscard]] bool batch_own_name(const std::string& output_stem, const char* const* extensions,
                                  const std::string& name, bool is_temp, bool numbered = false);

// The output stem of image `image` of an input: the stem itself for the
// first, then "stem-2", "stem-3", ...
[[nodiscard]] std::string batch_image_stem(const std::string& stem, uint64_t image);

// Removes the temporary files an earlier run left for these inputs'
// outputs (a batch killed as a whole, by SIGKILL, cannot remove them
// itself): in each output directory that exists, the names
// batch_own_name recognises as temporary, and nothing else. Inputs that
// clash own no output. With `numbered`, those of the images appended too.
// Returns how many were removed.
size_t batch_remove_stale(const std::string& dir, const std::vector<batch_input>& inputs,
                          const char* const* extensions, bool numbered = false);

// ---------------------------------------------------------------------------
// Protocol between a worker and the batch
//
// A frame is a type byte, a payload length (32 bits, big-endian) and the
// payload; any byte may appear in a payload, so any name is safe. A frame
// longer than BATCH_FRAME_MAX_BYTES, of an unknown type, or whose payload
// does not have its type's exact form is malformed, and is never taken in
// part.

constexpr uint8_t BATCH_FRAME_JOB = 1;     // batch to worker: the input's index (u64)
constexpr uint8_t BATCH_FRAME_TEMP = 2;    // a temporary file's path, before it is made
constexpr uint8_t BATCH_FRAME_RENAME = 3;  // outcome (u8), device, inode (u64 each), target
constexpr uint8_t BATCH_FRAME_RESULT = 4;  // outcome (u8), message (u32 length, bytes), record
constexpr uint8_t BATCH_FRAME_IMAGE = 5;   // an appended image's result, as RESULT; the job goes on
constexpr size_t BATCH_FRAME_HEADER_BYTES = 5;
constexpr uint32_t BATCH_FRAME_MAX_BYTES = uint32_t(1) << 20;

constexpr int BATCH_FRAME_OK = 0;
constexpr int BATCH_FRAME_SHORT = 1;  // not yet whole: wait for more bytes
constexpr int BATCH_FRAME_BAD = -1;   // malformed: nothing more from this stream can be trusted

struct batch_frame {
    uint8_t type;
    const uint8_t* payload;
    size_t payload_bytes;
};

// Appends a frame of `type` to *out.
void batch_frame_append(std::string* out, uint8_t type, const void* payload, size_t payload_bytes);

// The first frame of data[0 .. bytes): BATCH_FRAME_OK with *frame set
// (pointing into data) and *used its size, BATCH_FRAME_SHORT, or
// BATCH_FRAME_BAD.
[[nodiscard]] int batch_frame_next(const uint8_t* data, size_t bytes, batch_frame* frame,
                                   size_t* used);

// Payloads. Each decoder checks the frame's type and the exact form:
// returns false for anything else. Paths are not empty and hold no NUL.
[[nodiscard]] std::string batch_encode_job(uint64_t index);
[[nodiscard]] bool batch_decode_job(const batch_frame& frame, uint64_t* index);
[[nodiscard]] bool batch_decode_temp(const batch_frame& frame, std::string* temp);
[[nodiscard]] std::string batch_encode_rename(int outcome, uint64_t device, uint64_t inode,
                                              const std::string& target);
[[nodiscard]] bool batch_decode_rename(const batch_frame& frame, int* outcome, uint64_t* device,
                                       uint64_t* inode, std::string* target);
// A result's outcome byte also carries `differs`: the output written does
// not hold the input's pixels.
[[nodiscard]] std::string batch_encode_result(int outcome, const std::string& message,
                                              const std::string& record, bool differs = false);
[[nodiscard]] bool batch_decode_result(const batch_frame& frame, int* outcome,
                                       std::string* message, std::string* record,
                                       bool* differs = nullptr);
// The same payload in a frame of type BATCH_FRAME_IMAGE.
[[nodiscard]] std::string batch_encode_image(int outcome, const std::string& message,
                                             const std::string& record, bool differs = false);
[[nodiscard]] bool batch_decode_image(const batch_frame& frame, int* outcome,
                                      std::string* message, std::string* record,
                                      bool* differs = nullptr);

// ---------------------------------------------------------------------------
// Report

// A small JSON emitter: one object at a time, keys in the order written.
struct batch_json {
    std::string text;
    bool first;  // no member written yet
};

void batch_json_begin(batch_json* j);
void batch_json_string(batch_json* j, const char* key, const std::string& value);
void batch_json_null(batch_json* j, const char* key);
void batch_json_number(batch_json* j, const char* key, double value, int decimals);
// A value already in JSON (another writer's object), written as it is.
void batch_json_raw(batch_json* j, const char* key, const std::string& json);
void batch_json_end(batch_json* j);

// One input's record in the report. Null where a field is not known:
// output "" when none; seconds < 0 when no conversion reported; the
// checksums "" when not taken (checksum false leaves them out); info "".
struct batch_record {
    std::string file;
    int outcome;
    std::string message;
    std::string output;
    double seconds;
    bool checksum;
    std::string sha256;         // hexadecimal
    std::string output_sha256;  // hexadecimal
    std::string info;           // a JSON value
    // With checksum: of the pixels, input and output (see batch_result).
    std::string pixels_sha256;
    std::string output_pixels_sha256;
    int lossless = -1;          // null when -1
    int image = 0;              // the image's number with --all-images; no key when 0
    const char* tool = nullptr;          // the maker, when named
    const char* tool_version = nullptr;
};

// The record as one line of JSON, without the newline.
[[nodiscard]] std::string batch_record_json(const batch_record& record);

// A CSV report (RFC 4180, CRLF line ends): the batch's own columns, then
// the conversion's info columns, each prefixed "info_". Text fields hold
// what the JSON string would (its escapes, \udc80 to \udcff for bytes
// that are not UTF-8), so every name can be recovered; a field is quoted
// when it holds a comma or a quote.
extern const char* const BATCH_CSV_COLUMNS;  // "file,image,outcome,..."
[[nodiscard]] std::string batch_csv_header(const char* info_header);
// The record's row without its line end: its info field is the info's own
// fields, or `info_columns` empty ones when info is "".
[[nodiscard]] std::string batch_record_csv(const batch_record& record, size_t info_columns);
// The fields of one CSV row (no line end), quotes undone.
[[nodiscard]] std::vector<std::string> batch_csv_fields(const std::string& row);

// The SHA-256 of a file in hexadecimal, or "" when it cannot be read.
[[nodiscard]] std::string batch_sha256_of_file(const char* path);

// ---------------------------------------------------------------------------
// Verification of a sharded batch's reports

// The members of the JSON object on one line, each value as written (a
// string with its quotes and escapes): a report's record, read back. Only
// the outermost object's members; {} for a line that is no object.
[[nodiscard]] std::map<std::string, std::string> batch_json_members(const std::string& line);

// Numbers as a job array's --array takes them: "1,3-5,8". Two in a row
// are written "1,2".
[[nodiscard]] std::string batch_array_ranges(const std::set<uint32_t>& numbers);

// What the reports say of the inputs of a batch split into shards.
struct batch_coverage {
    size_t complete;                    // inputs recorded once
    std::vector<std::string> missing;   // inputs without a record
    std::vector<std::string> repeated;  // inputs with more than one
    std::vector<std::string> failed;    // recorded once, as failed (worth retrying)
    size_t strangers;                   // records of files that are not inputs
    std::set<uint32_t> rerun;           // the shards that hold any of the three lists
};

// Looks for each input's record among `reports` (JSON lines, or CSV rows
// after the batch's CSV header, concatenated in any order; lines without a
// "file" are passed over, and with
// --all-images only the first image's record counts). The record's file
// is compared as the report writes it, so a name that is not UTF-8 is
// found as surely as any other.
void batch_check_reports(const std::vector<batch_input>& inputs, uint32_t shards,
                         const std::string& reports, batch_coverage* coverage);

// rastconv --audit-reports: gathers the inputs as batch_run would, reads
// the reports concatenated in options.report ("-" for standard input),
// says on standard error which inputs have no record, more than one, or
// failed, and writes the shards to run again on standard output. Returns
// BATCH_EXIT_OK when every input has exactly one record and none failed,
// BATCH_EXIT_REFUSED when not, BATCH_EXIT_USAGE or BATCH_EXIT_IO when the
// inputs or reports cannot be read.
[[nodiscard]] int batch_verify(const batch_options& options, const char* const* extensions,
                               char* const* names, int count, uint32_t shards);

// ---------------------------------------------------------------------------
// Progress

// The progress line, without the carriage return that rewrites it:
// "[#####...............] 3/12 files, 1.0/4.0 MiB, 2.0 MiB/s, 0:02 left".
[[nodiscard]] std::string batch_progress_line(size_t done, size_t total, uint64_t done_bytes,
                                              uint64_t total_bytes, double elapsed_seconds);

// ---------------------------------------------------------------------------
// Run

// Converts the inputs (files, or directories with recursive) and those
// listed in files_from through `conversion`. Returns the batch's exit
// status; a usage error is reported on standard error with
// BATCH_EXIT_USAGE before anything is written.
[[nodiscard]] int batch_run(const batch_options& options, const batch_conversion& conversion,
                            char* const* names, int count);
