// The support layer: start-up, streams, messages, big-endian words and
// PNM output.

#include "tavrel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* progname = "rastconv";
bool plain_output = false;
bool quiet = false;

const char* usage_text = "";
const char* help_text = nullptr;
const pm_option* own_options = nullptr;
int own_option_count = 0;

#ifndef RASTCONV_VERSION
#define RASTCONV_VERSION "unknown"
#endif

// Large enough that stdio hands whole rows to the kernel in few writes.
constexpr size_t OUTPUT_BUFFER_BYTES = 1 << 20;

void vreport(const char* format, va_list args)
{
    std::fprintf(stderr, "%s: ", progname);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

[[noreturn]] void write_failed(FILE* f)
{
    const int err = errno;
    pm_error("error writing %s: %s", f == stdout ? "standard output" : "output",
             err ? std::strerror(err) : "write error");
}

void write_bytes(FILE* f, const void* bytes, size_t count)
{
    if (count > 0 && std::fwrite(bytes, 1, count, f) != count) write_failed(f);
}

// Row buffer for packing output samples; grows to the widest row once.
std::vector<char>& row_buffer(size_t bytes)
{
    static std::vector<char> buffer;
    if (buffer.size() < bytes) buffer.resize(bytes);
    return buffer;
}

// Decimal forms of 0 to 999 for the plain writer: up to three digits, the
// digit count in the fourth byte. Samples are mostly below 1000, and one
// 4-byte copy per sample beats dividing by ten.
struct decimal_table {
    char entry[1000][4];
};

const decimal_table& decimals()
{
    static const decimal_table table = [] {
        decimal_table t;
        for (int v = 0; v < 1000; ++v) {
            const int n = v < 10 ? 1 : v < 100 ? 2 : 3;
            for (int i = n - 1, u = v; i >= 0; --i, u /= 10) t.entry[v][i] = char('0' + u % 10);
            for (int i = n; i < 3; ++i) t.entry[v][i] = 0;
            t.entry[v][3] = char(n);
        }
        return t;
    }();
    return table;
}

// Plain output: decimal samples separated by spaces, lines kept under 70
// characters as readers of the plain formats expect.
void write_plain_row(FILE* f, const pnm_pixel* row, int cols, int format)
{
    const decimal_table& table = decimals();
    const int per_pixel = format == PPM_FORMAT ? 3 : 1;
    // Six characters at most per sample and a final newline; the rest is
    // room for the last 4-byte copy.
    std::vector<char>& out = row_buffer(size_t(cols) * per_pixel * 7 + 2);
    char* p = out.data();
    char* line_start = p;
    auto put = [&](uint32_t v) {
        char digits[8];
        const char* text = digits;
        int n = 0;
        if (v < 1000) {
            text = table.entry[v];
            n = table.entry[v][3];
        } else {
            char* d = digits + sizeof digits;
            do *--d = char('0' + v % 10), ++n; while ((v /= 10) != 0);
            text = d;
        }
        if (p != line_start) {
            if (p - line_start + 1 + n > 70) {
                *p++ = '\n';
                line_start = p;
            } else {
                *p++ = ' ';
            }
        }
        if (n <= 3)
            std::memcpy(p, text, 4);  // the fourth byte is overwritten next
        else
            std::memcpy(p, text, size_t(n));
        p += n;
    };
    if (format == PBM_FORMAT) {
        // One character a pixel, so full lines hold 35 of them (69 characters).
        for (int x = 0; x < cols; ++x) {
            if (x > 0) *p++ = x % 35 == 0 ? '\n' : ' ';
            *p++ = row[x].b == 0 ? '1' : '0';  // in PBM 1 is black
        }
    } else if (format == PGM_FORMAT) {
        for (int x = 0; x < cols; ++x) put(row[x].b);
    } else {
        for (int x = 0; x < cols; ++x) {
            put(row[x].r);
            put(row[x].g);
            put(row[x].b);
        }
    }
    *p++ = '\n';
    write_bytes(f, out.data(), size_t(p - out.data()));
}

// Raw rows: one loop per form, each sample already at most maxval.
void pack_pbm(const pnm_pixel* row, size_t cols, uint8_t* q)
{
    // Eight pixels to a byte, the first in the most significant bit. A 0
    // sample is black, which PBM writes as a 1 bit.
    size_t x = 0;
    for (; cols - x >= 8; x += 8, row += 8)
        *q++ = uint8_t((row[0].b == 0) << 7 | (row[1].b == 0) << 6 | (row[2].b == 0) << 5 |
                       (row[3].b == 0) << 4 | (row[4].b == 0) << 3 | (row[5].b == 0) << 2 |
                       (row[6].b == 0) << 1 | (row[7].b == 0));
    if (x < cols) {
        unsigned byte = 0;
        for (int bit = 7; x < cols; ++x, --bit, ++row) byte |= unsigned(row->b == 0) << bit;
        *q = uint8_t(byte);
    }
}

void pack_pgm(const pnm_pixel* row, size_t cols, uint8_t* q)
{
    // Four at a time: GCC's vectorised form of the one-sample loop runs
    // several times slower than this (bench_micro write_row/PGM).
    size_t x = 0;
    for (; cols - x >= 4; x += 4) {
        q[x] = uint8_t(row[x].b);
        q[x + 1] = uint8_t(row[x + 1].b);
        q[x + 2] = uint8_t(row[x + 2].b);
        q[x + 3] = uint8_t(row[x + 3].b);
    }
    for (; x < cols; ++x) q[x] = uint8_t(row[x].b);
}

void pack_ppm(const pnm_pixel* row, size_t cols, uint8_t* q)
{
    for (size_t x = 0; x < cols; ++x, q += 3) {
        q[0] = uint8_t(row[x].r);
        q[1] = uint8_t(row[x].g);
        q[2] = uint8_t(row[x].b);
    }
}

// Samples above 255 take two bytes, most significant first.
void pack_wide(const pnm_pixel* row, size_t cols, bool colour, uint8_t* q)
{
    auto put = [&](uint32_t v) {
        *q++ = uint8_t(v >> 8);
        *q++ = uint8_t(v);
    };
    for (size_t x = 0; x < cols; ++x) {
        if (colour) {
            put(row[x].r);
            put(row[x].g);
        }
        put(row[x].b);
    }
}

void write_raw_row(FILE* f, const pnm_pixel* row, int cols, uint32_t maxval, int format)
{
    const size_t n = size_t(cols);
    size_t bytes;
    if (format == PBM_FORMAT)
        bytes = (n + 7) / 8;
    else
        bytes = (format == PPM_FORMAT ? 3 * n : n) * (maxval > 255 ? 2 : 1);
    auto* q = reinterpret_cast<uint8_t*>(row_buffer(bytes).data());
    if (format == PBM_FORMAT)
        pack_pbm(row, n, q);
    else if (maxval > 255)
        pack_wide(row, n, format == PPM_FORMAT, q);
    else if (format == PGM_FORMAT)
        pack_pgm(row, n, q);
    else
        pack_ppm(row, n, q);
    write_bytes(f, q, bytes);
}

}  // namespace

const char* pm_progname() { return progname; }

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

[[noreturn]] void show_version()
{
    std::printf("%s %s\n", progname, RASTCONV_VERSION);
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

FILE* pm_openr(const char* name)
{
    if (std::strcmp(name, "-") == 0) return stdin;
    FILE* f = std::fopen(name, "rb");
    if (!f) pm_error("cannot open '%s': %s", name, std::strerror(errno));
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
        pm_error("cannot open '%s': %s", name, std::strerror(EISDIR));
    return f;
}

void pm_close(FILE* f)
{
    if (f == stdout) {
        errno = 0;
        if (std::fflush(f) != 0 || std::ferror(f)) write_failed(f);
        // f is gone once closed: name the stream without looking at it.
        if (std::fclose(f) != 0) write_failed(stdout);
        return;
    }
    std::fclose(f);
}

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

int pm_readbiglong(FILE* f, int32_t* value)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = std::getc(f);
        if (c == EOF) return -1;
        v = (v << 8) | uint32_t(c);
    }
    *value = int32_t(v);
    return 0;
}

int pm_writebiglong(FILE* f, int32_t value)
{
    const uint32_t v = uint32_t(value);
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return std::fwrite(bytes, 1, 4, f) == 4 ? 0 : -1;
}

void* pm_allocrow(int cols, int size)
{
    if (cols < 0 || size <= 0) pm_error("invalid row size: %d items of %d bytes", cols, size);
    void* row = std::calloc(cols > 0 ? size_t(cols) : 1, size_t(size));
    if (!row) pm_error("out of memory allocating a row of %d items", cols);
    return row;
}

void pnm_writepnminit(FILE* f, int cols, int rows, uint32_t maxval, int format, int forceplain)
{
    const bool plain = forceplain || plain_output;
    const int digit = (format & 0xff) - '0' + (plain ? 0 : 3);
    int n;
    if (format == PBM_FORMAT)
        n = std::fprintf(f, "P%d\n%d %d\n", digit, cols, rows);
    else
        n = std::fprintf(f, "P%d\n%d %d\n%u\n", digit, cols, rows, unsigned(maxval));
    if (n < 0) write_failed(f);
}

void pnm_writepnmrow(FILE* f, const pnm_pixel* row, int cols, uint32_t maxval, int format,
                     int forceplain)
{
    if (forceplain || plain_output)
        write_plain_row(f, row, cols, format);
    else
        write_raw_row(f, row, cols, maxval, format);
}
