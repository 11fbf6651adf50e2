// SPDX-License-Identifier: MIT
// Start-up: the program name, the options every tool shares and the
// program's own, --help and --version, and standard output's buffer.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrel.h"
#include "tavrel_private.h"

using namespace tavrel_internal;

namespace {

const char* usage_text = "";
const char* help_text = nullptr;
const pm_option* own_options = nullptr;
int own_option_count = 0;
unsigned shared_options = PM_OPTION_PLAIN;

#ifndef RASTCONV_VERSION
#define RASTCONV_VERSION "unknown"
#endif

// Large enough that stdio hands whole rows to the kernel in few writes.
constexpr size_t OUTPUT_BUFFER_BYTES = 1 << 20;

}  // namespace

void pm_proginfo(const char* usage, const char* help, const pm_option* options, int count,
                 unsigned shared)
{
    usage_text = usage;
    help_text = help;
    own_options = options;
    own_option_count = count;
    shared_options = shared;
}

namespace {

enum option_id { OPTION_QUIET, OPTION_PLAIN, OPTION_HELP, OPTION_VERSION, OPTION_OWN };

// One option the program takes, shared or its own.
struct known_option {
    char short_name;        // or 0
    const char* long_name;  // or nullptr
    option_id id;
    const pm_option* own;   // OPTION_OWN only
};

struct shared_option {
    known_option option;
    unsigned needs;         // the pm_proginfo bit that enables it, or 0 for always
    const char* help;
};

constexpr shared_option SHARED_OPTIONS[] = {
    {{'q', "quiet", OPTION_QUIET, nullptr}, 0, "  -q, --quiet     no informational message\n"},
    {{'p', "plain", OPTION_PLAIN, nullptr}, PM_OPTION_PLAIN,
     "  -p, --plain     write plain (ASCII) PNM instead of raw\n"},
    {{'h', "help", OPTION_HELP, nullptr}, 0, "  -h, --help      show this help and exit\n"},
    {{'V', "version", OPTION_VERSION, nullptr}, 0,
     "  -V, --version   show the version and exit\n"},
};

// The shared options the program enabled, then its own.
std::vector<known_option> known_options()
{
    std::vector<known_option> all;
    for (const shared_option& s : SHARED_OPTIONS)
        if ((s.needs & shared_options) == s.needs) all.push_back(s.option);
    for (int i = 0; i < own_option_count; ++i)
        all.push_back({own_options[i].short_name, own_options[i].long_name, OPTION_OWN,
                       &own_options[i]});
    return all;
}

// A command-line mistake is reported like every other error, on one line,
// with the usage appended so the reader sees at once what was expected.
[[noreturn]] void bad_option(const char* format, const char* option)
{
    std::fprintf(stderr, "%s: ", progname);
    std::fprintf(stderr, format, option);
    std::fprintf(stderr, "; usage: %s %s\n", progname, usage_text);
    std::exit(usage_status);
}

[[noreturn]] void show_help()
{
    std::printf("usage: %s %s\n\n", progname, usage_text);
    if (help_text) std::fputs(help_text, stdout);
    for (const shared_option& s : SHARED_OPTIONS)
        if ((s.needs & shared_options) == s.needs) std::fputs(s.help, stdout);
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

// Acts on a flag.
void set_flag(const known_option& o)
{
    switch (o.id) {
    case OPTION_QUIET: quiet = true; return;
    case OPTION_PLAIN: plain_output = true; return;
    case OPTION_HELP: show_help();
    case OPTION_VERSION: show_version();
    case OPTION_OWN: *o.own->flag = true; return;
    }
}

bool takes_value(const known_option& o) { return o.id == OPTION_OWN && o.own->value; }

// The long option called `name` (its first `len` characters), or else the
// only one whose name begins with them. nullptr when none does; several
// end the program, naming them.
const known_option* find_long(const std::vector<known_option>& all, const char* name,
                              size_t len, const char* typed)
{
    const known_option* found = nullptr;
    int matches = 0;
    for (const known_option& o : all) {
        if (!o.long_name || std::strncmp(o.long_name, name, len) != 0) continue;
        if (o.long_name[len] == 0) return &o;
        found = &o;
        ++matches;
    }
    if (matches <= 1) return found;
    std::string message = "option '%s' is ambiguous; possibilities:";
    for (const known_option& o : all)
        if (o.long_name && std::strncmp(o.long_name, name, len) == 0)
            message += std::string(" '--") + o.long_name + "'";
    bad_option(message.c_str(), typed);
}

// A long option, given as "--name", "--name=value" or "--name value" (one
// dash works as well as two). Returns how many extra arguments were used.
int take_long(const known_option& o, const char* eq, char* next)
{
    // The option's whole name, for messages, however it was typed.
    const std::string option = std::string("--") + o.long_name;
    if (!takes_value(o)) {
        if (eq) bad_option("option '%s' takes no value", option.c_str());
        set_flag(o);
        return 0;
    }
    if (eq) return *o.own->value = eq + 1, 0;
    if (!next) bad_option("option '%s' needs a value", option.c_str());
    *o.own->value = next;
    return 1;
}

// Grouped single-letter options, as in -qp; the first one that takes a value
// takes the rest of the word (-tencoded) or else the next argument.
int take_short(const std::vector<known_option>& all, const char* arg, char* next)
{
    for (const char* p = arg + 1; *p; ++p) {
        const known_option* o = nullptr;
        for (const known_option& k : all)
            if (k.short_name == *p) o = &k;
        if (!o) {
            // A word whose first letter is no option is shown whole.
            const std::string option = p == arg + 1 ? std::string(arg) : std::string{'-', *p};
            bad_option("unknown option '%s'", option.c_str());
        }
        if (!takes_value(*o)) {
            set_flag(*o);
            continue;
        }
        if (p[1]) return *o->own->value = p + 1, 0;
        if (!next) {
            const char option[3] = {'-', *p, 0};
            bad_option("option '%s' needs a value", option);
        }
        *o->own->value = next;
        return 1;
    }
    return 0;
}

// Handles one option; `arg` is the whole argument. "--word" is a long option
// named in full or by an unambiguous prefix. "-word" is read the same way
// first, unless it is a single letter that is an option of its own (so -p,
// -q and -t keep their meaning whatever long names begin with them); when
// no long name begins with the word, its letters are grouped short options.
// Returns how many extra arguments were used as the option's value.
int take_option(const std::vector<known_option>& all, const char* arg, char* next)
{
    const bool two_dashes = arg[1] == '-';
    const char* name = arg + (two_dashes ? 2 : 1);
    const char* eq = std::strchr(name, '=');
    const size_t len = eq ? size_t(eq - name) : std::strlen(name);
    // What was typed, without any "=value", for messages.
    const std::string typed(arg, size_t(name - arg) + len);

    bool single_letter_option = false;
    if (!two_dashes && name[1] == 0)
        for (const known_option& o : all) single_letter_option |= o.short_name == name[0];
    if (len > 0 && !single_letter_option) {
        if (const known_option* o = find_long(all, name, len, typed.c_str()))
            return take_long(*o, eq, next);
    }
    if (two_dashes) bad_option("unknown option '%s'", arg);
    return take_short(all, arg, next);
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
    const std::vector<known_option> options = known_options();
    int kept = 1;
    bool options_done = false;
    for (int i = 1; i < *argc; ++i) {
        char* arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == 0) {
            argv[kept++] = arg;
        } else if (!std::strcmp(arg, "--")) {
            options_done = true;
        } else {
            i += take_option(options, arg, i + 1 < *argc ? argv[i + 1] : nullptr);
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
}

