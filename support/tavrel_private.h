// SPDX-License-Identifier: MIT
// Shared state of the support layer, private to support/.
#pragma once

#include <cstdio>

namespace tavrel_internal {

extern const char* progname;  // prefix of every message
extern bool quiet;            // no informational messages
extern bool plain_output;     // plain (ASCII) PNM output

// "error writing standard output: <reason>" (or "output"), then exit.
[[noreturn]] void write_failed(FILE* f);

}  // namespace tavrel_internal
