// SPDX-License-Identifier: MIT
// Start-up: the program name, the options every tool shares and the
// program's own, --help and --version, and standard output's buffer.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavrel.h"
#include "tavrel_private.h"

using namespace tavrel_internal;

namespace {

const char* usage_text = "";
const char* help_text = nullptr;
const pm_option* own_options = nullptr;
int own_option_count = 0;

#ifndef RASTCONV_VERSION
#define RASTCONV_VERSION "unknown"
#endif

// Large enough that stdio hands whole rows to the kernel in few writes.
constexpr size_t OUTPUT_BUFFER_BYTES = 1 << 20;

}  // namespace

void pm_proginfo(const char* usage, const char* help, const pm_option* options, int count)
{
    usage_text = usage;
    help_text = help;
    own_options = options;
    own_option_count = count;
}

namespace {

// A command-line mistake is reported like every other error, on one line,
// with the usage appended so the reader sees at once what was expected.
[[noreturn]] void bad_option(const char* format, const char* option)
{
    std::fprintf(stderr, "%s: ", progname);
    std::fprintf(stderr, format, option);
    std::fprintf(stderr, "; usage: %s %s\n", progname, usage_text);
    std::exit(EXIT_FAILURE);
}

[[noreturn]] void show_help()
{
    std::printf("usage: %s %s\n\n", progname, usage_text);
    if (help_text) std::fputs(help_text, stdout);
    std::fputs("  -q, --quiet     no informational message\n"
               "  -p, --plain     write plain (ASCII) PNM instead of raw\n"
               "  -h, --help      show this help and exit\n"
               "  -V, --version   show the version and exit\n",
               stdout);
    pm_close(stdout);
    std::exit(EXIT_SUCCESS);
}

// Three lines, as GNU tools print them: name and version, copyright, licence.
[[noreturn]] void show_version()
{
    std::printf("%s %s\n"
                "Copyright (C) 2026 The rastconv authors\n"
                "License: MIT\n",
                progname, RASTCONV_VERSION);
    pm_close(stdout);
    std::exit(EXIT_SUCCESS);
}

// Handles one option; `arg` is the whole argument. Short options may be
// grouped (-qp) and take their value attached (-tencoded) or from the next
// argument; long ones as --name=value or --name value. Returns how many
// extra arguments were used as the option's value.
int take_option(const char* arg, char* next)
{
    if (arg[1] == '-') {
        const char* name = arg + 2;
        const char* eq = std::strchr(name, '=');
        const size_t len = eq ? size_t(eq - name) : std::strlen(name);
        auto is = [&](const char* n) { return std::strlen(n) == len && !std::strncmp(n, name, len); };
        // "--name" without its "=value", for messages about the option itself.
        const std::string option(arg, size_t(2) + len);
        if (is("help") || is("version") || is("quiet") || is("plain")) {
            if (eq) bad_option("option '%s' takes no value", option.c_str());
            if (is("help")) show_help();
            if (is("version")) show_version();
            if (is("quiet")) return quiet = true, 0;
            return plain_output = true, 0;
        }
        for (int i = 0; i < own_option_count; ++i) {
            const pm_option& o = own_options[i];
            if (!o.long_name || !is(o.long_name)) continue;
            if (!o.value) {
                if (eq) bad_option("option '%s' takes no value", option.c_str());
                *o.flag = true;
                return 0;
            }
            if (eq) return *o.value = eq + 1, 0;
            if (!next) bad_option("option '%s' needs a value", arg);
            *o.value = next;
            return 1;
        }
        bad_option("unknown option '%s'", arg);
    }
    for (const char* p = arg + 1; *p; ++p) {
        switch (*p) {
        case 'h': show_help();
        case 'V': show_version();
        case 'q': quiet = true; continue;
        case 'p': plain_output = true; continue;
        }
        const pm_option* o = nullptr;
        for (int i = 0; i < own_option_count; ++i)
            if (own_options[i].short_name == *p) o = &own_options[i];
        if (!o) {
            const char option[3] = {'-', *p, 0};
            bad_option("unknown option '%s'", option);
        }
        if (!o->value) {
            *o->flag = true;
            continue;
        }
        if (p[1]) return *o->value = p + 1, 0;
        if (!next) {
            const char option[3] = {'-', *p, 0};
            bad_option("option '%s' needs a value", option);
        }
        *o->value = next;
        return 1;
    }
    return 0;
}

}  // namespace

void pnm_init(int* argc, char* argv[])
{
    static char* out_buffer = static_cast<char*>(std::malloc(OUTPUT_BUFFER_BYTES));
    if (out_buffer) std::setvbuf(stdout, out_buffer, _IOFBF, OUTPUT_BUFFER_BYTES);

    // Messages from here on use progname, which argv[0] may replace.
    progname = pm_progname();
    // A program started without even argv[0] has nothing to consume, and no
    // room behind argv[0] for the terminating null written below.
    if (*argc < 1) return;
    if (argv[0] && *argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }

    // Options may come before or after operands, until "--".
    int kept = 1;
    bool options_done = false;
    for (int i = 1; i < *argc; ++i) {
        char* arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == 0) {
            argv[kept++] = arg;
        } else if (!std::strcmp(arg, "--")) {
            options_done = true;
        } else {
            i += take_option(arg, i + 1 < *argc ? argv[i + 1] : nullptr);
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
}

