// SPDX-License-Identifier: MIT
// Messages and fatal errors: one line each on standard error, prefixed with
// the program name.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tavrel.h"
#include "tavrel_private.h"

namespace tavrel_internal {

const char* progname = "rastconv";
bool quiet = false;

void write_failed(FILE* f)
{
    const int err = errno;
    pm_error("error writing %s: %s", f == stdout ? "standard output" : "output",
             err ? std::strerror(err) : "write error");
}

}  // namespace tavrel_internal

using namespace tavrel_internal;

namespace {

void vreport(const char* format, va_list args)
{
    std::fprintf(stderr, "%s: ", progname);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

const char* pm_progname() { return progname; }

void pm_usage(const char* usage)
{
    std::fprintf(stderr, "usage: %s %s\n", progname, usage);
    std::exit(EXIT_FAILURE);
}

void pm_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    std::exit(EXIT_FAILURE);
}

void pm_message(const char* format, ...)
{
    if (quiet) return;
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

