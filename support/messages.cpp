// SPDX-License-Identifier: MIT
// Messages and fatal errors: one line each on standard error, prefixed with
// the program name.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "tavrel.h"
#include "tavrel_private.h"

namespace tavrel_internal {

const char* progname = nullptr;
bool quiet = false;
int usage_status = EXIT_FAILURE;

void write_failed(FILE* f)
{
    char message[PM_OUTPUT_PATH_BYTES + 128];
    pm_output_write_error(f, errno, message, sizeof message);
    pm_error("%s", message);
}

}  // namespace tavrel_internal

using namespace tavrel_internal;

namespace {

int error_mode = PM_ERROR_EXIT;

// The name the C library took from argv[0] at start-up, for programs that
// never call pnm_init; null where the platform does not tell.
const char* process_name()
{
#if defined(__GLIBC__)
    return program_invocation_short_name;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    return getprogname();
#else
    return nullptr;
#endif
}

// The program ends: a half-written output file must not outlive it.
[[noreturn]] void end_program(int status = EXIT_FAILURE)
{
    if (open_output) pm_output_abandon(open_output);
    std::exit(status);
}

void vreport(const char* format, va_list args)
{
    std::fprintf(stderr, "%s: ", pm_progname());
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

bool pm_quiet() { return quiet; }

const char* pm_progname()
{
    if (progname) return progname;
    const char* name = process_name();
    return name && *name ? name : "rastconv";
}

int pm_error_mode(int mode)
{
    const int previous = error_mode;
    error_mode = mode == PM_ERROR_THROW ? PM_ERROR_THROW : PM_ERROR_EXIT;
    return previous;
}

void pm_usage(const char* usage)
{
    std::fprintf(stderr, "usage: %s %s\n", pm_progname(), usage);
    end_program(usage_status);
}

void pm_usage_status(int status) { usage_status = status; }

void pm_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (error_mode == PM_ERROR_THROW) {
        pm_failure failure;
        std::vsnprintf(failure.message, sizeof failure.message, format, args);
        va_end(args);
        throw failure;
    }
    vreport(format, args);
    va_end(args);
    end_program();
}

void pm_message(const char* format, ...)
{
    if (quiet) return;
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

