// SPDX-License-Identifier: MIT
// Shared state of the support layer, private to support/.
#pragma once

#include <cstdio>

namespace tavrel_internal {

extern const char* progname;  // the name pnm_init took from argv[0], or null
extern bool quiet;            // no informational messages
extern bool plain_output;     // plain (ASCII) PNM output
extern int usage_status;      // exit status of command-line mistakes

// "error writing standard output: <reason>" (or "output"), then exit.
[[noreturn]] void write_failed(FILE* f);

}  // namespace tavrel_internal
