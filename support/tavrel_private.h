// SPDX-License-Identifier: MIT
// Shared state of the support layer, private to support/.
#pragma once

#include <cstdio>

struct pm_output;

namespace tavrel_internal {

extern const char* progname;  // the name pnm_init took from argv[0], or null
extern bool quiet;            // no informational messages
extern bool plain_output;     // plain (ASCII) PNM output
extern int usage_status;      // exit status of command-line mistakes

// The output pm_output_open opened into a file, or null: a fatal error
// abandons it, and a failed write names it.
extern pm_output* open_output;

// "error writing standard output: <reason>" (or the output's file name,
// or "output"), then exit.
[[noreturn]] void write_failed(FILE* f);

}  // namespace tavrel_internal
