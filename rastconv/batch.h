// SPDX-License-Identifier: MIT
// Converting many rasterfiles at once: files named, directories walked, or
// a list read from a file, into an output directory. Each file is converted
// in a process of its own, so that nothing one file does (a crash, a
// signal, memory or time running out) reaches another or the batch; a
// worker that dies is reported and replaced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert.h"
#include "formats.h"

// Outcomes of one input, in the order the summary gives them.
constexpr int RASTCONV_CONVERTED = 0;  // converted as written
constexpr int RASTCONV_MENDED = 1;     // converted, with quirks a careful writer avoids
constexpr int RASTCONV_SKIPPED = 2;    // its output exists already (no --force)
constexpr int RASTCONV_REFUSED = 3;    // damaged, hostile or not a rasterfile: retrying will not help
constexpr int RASTCONV_FAILED = 4;     // reading or writing failed: retrying may help

// Exit statuses of a batch.
constexpr int RASTCONV_EXIT_OK = 0;       // every input converted, mended or skipped
constexpr int RASTCONV_EXIT_REFUSED = 1;  // some input is damaged or not a rasterfile
constexpr int RASTCONV_EXIT_USAGE = 2;
constexpr int RASTCONV_EXIT_IO = 3;       // some input or output failed to read or write

struct rastconv_batch {
    const char* dir;          // the output directory, created if missing
    bool recursive;           // walk directories, mirroring them under dir
    const char* files_from;   // a list of inputs, "-" for standard input, or nullptr
    bool force;               // replace existing outputs
    int jobs;                 // conversions at once; 0 for the number of CPUs
    uint64_t max_pixels;      // 0 for RASTER_MAX_PIXELS
    const char* report;       // JSON lines, one per input, or nullptr
    bool checksum;            // SHA-256 of input and output in the report
    bool quiet;               // no progress, no summary, no line per refused file
    bool sync;                // outputs reach the disk before they count as done
    rastconv_writer writer;   // the outputs' format and its options
    uint32_t shard;           // with shards > 1: convert only the shard-th share, 1 to shards
    uint32_t shards;          // 0 or 1: every input
};

// Which of `shards` shares an input belongs to, from 1 to shards: the
// first eight bytes of the SHA-256 of its path relative to the root it was
// found under (a file named or listed: its name as given), read as a
// big-endian number, modulo shards. The same input lands in the same share
// on every machine, whatever the roots are mounted as.
[[nodiscard]] uint32_t rastconv_shard_of(const char* relative_path, uint32_t shards);

// Converts the inputs (files, or directories with recursive) and those
// listed in files_from. Returns the batch's exit status; a usage error
// (a directory without recursive, no output directory) is reported on
// standard error with RASTCONV_EXIT_USAGE before anything is converted.
[[nodiscard]] int rastconv_run_batch(const rastconv_batch& batch, char* const* inputs, int count);
