// SPDX-License-Identifier: MIT
// tavrel: the support layer shared by the rasterfile tools.
//
// Start-up and options, opening and closing streams, messages and fatal
// errors, big-endian integers, PBM/PGM/PPM output and input. Every fatal error
// prints one line on standard error and exits with status 1, unless the
// program has chosen PM_ERROR_THROW (see pm_error_mode).
//
// A program that only uses the library need not call pnm_init: nothing here
// touches its command line or its standard output's buffering unless it
// does, and messages then carry the process's own name.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One output pixel. Components are brightnesses: 0 is black, maxval white.
// Bilevel and greyscale images carry their value in `b`; `r` and `g` are 0.
struct pnm_pixel {
    uint32_t r;
    uint32_t g;
    uint32_t b;
};

// Output format codes: 'P' in the high byte, the format's digit in the low.
constexpr int PBM_FORMAT = 0x5031;
constexpr int PGM_FORMAT = 0x5032;
constexpr int PPM_FORMAT = 0x5033;

constexpr uint32_t PNM_MAXVAL_MAX = 65535;

// An option of the program's own, beside the ones every tool shares.
struct pm_option {
    char short_name;        // 'x' for -x, or 0
    const char* long_name;  // "name" for --name, or nullptr
    const char** value;     // receives the option's argument; nullptr for a flag
    bool* flag;             // set to true when a flag is given
};

// Shared options that only some programs take, for pm_proginfo.
constexpr unsigned PM_OPTION_PLAIN = 1;  // -p/--plain: the program writes PNM

// Describes the program to pnm_init, which must come after: the usage text
// that follows the program name, a help text listing the program's own
// options (nullptr for none), those options, and which optional shared
// options apply. Tools without options of their own still call it for --help.
void pm_proginfo(const char* usage, const char* help, const pm_option* options, int count,
                 unsigned shared = PM_OPTION_PLAIN);

// Takes the program name from argv[0] and consumes every option: the shared
// ones (-h/--help, -V/--version, -q/--quiet, and -p/--plain when enabled),
// the program's own, and "--", which ends them. What remains in argv (with
// *argc updated) are the operands; a lone "-" is an operand. Also gives
// standard output a large buffer. For the tools: a program with a command
// line of its own leaves it out.
//
// A long option may be typed with one dash or two and shortened to any
// prefix that names only it (-pl, --qu, -type=rgb, --ty rgb). A single-dash
// word is tried as a long name first, unless it is a single letter that is
// an option itself; when no long name begins with it, it is grouped
// single-letter options (-qp, -tencoded). An unknown or ambiguous option, a
// value given to a flag, or a missing value ends the program with a one-line
// message and the usage, whatever the error mode.
void pnm_init(int* argc, char* argv[]);

// Opens a file for reading in binary mode; "-" is standard input. Ends the
// program with a message naming the file and the reason when it cannot be
// opened or is a directory.
FILE* pm_openr(const char* name);

// Closes an input stream, or flushes and closes standard output. A stream
// that was opened for writing and saw an error ends the program.
void pm_close(FILE* f);

// "usage: <program> <usage>" on standard error, then exit status 1, or the
// status pm_usage_status chose.
[[noreturn]] void pm_usage(const char* usage);

// Sets the exit status of pm_usage and of pnm_init's option errors, 1 until
// a program chooses another (before pnm_init). A program that reports on
// many files and keeps 1 for a damaged one gives its command-line mistakes
// a status of their own, such as 2.
void pm_usage_status(int status);

// "<program>: <message>" on standard error, then exit status 1; in
// PM_ERROR_THROW mode, throws a pm_failure instead and prints nothing.
[[noreturn]] void pm_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How pm_error ends: by printing its message and exiting (the default, which
// the tools rely on), or by throwing a pm_failure for the caller to catch.
// Every library call that can reach pm_error releases what it obtained
// before the exception leaves it. pm_usage and pnm_init's option errors
// always exit: they are about the program's own command line.
constexpr int PM_ERROR_EXIT = 0;
constexpr int PM_ERROR_THROW = 1;

// What pm_error throws: its formatted message, without the program-name
// prefix, cut to fit if longer.
struct pm_failure {
    char message[256];
};

// Chooses how pm_error ends, for the whole process, and returns the mode it
// replaces. Any value but PM_ERROR_THROW selects PM_ERROR_EXIT.
int pm_error_mode(int mode);

// "<program>: <message>" on standard error, unless messages are turned off.
void pm_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether informational messages are turned off (-q).
[[nodiscard]] bool pm_quiet();

// The program name used as the prefix of every message: from argv[0] once
// pnm_init has run; before that the process's name as the C library knows
// it, or "rastconv" where it knows none.
const char* pm_progname();

// Four bytes, most significant first. Both return -1 on failure, 0 on success.
[[nodiscard]] int pm_readbiglong(FILE* f, int32_t* value);
[[nodiscard]] int pm_writebiglong(FILE* f, int32_t value);

// PNM output. `forceplain` non-zero, or the plain-output option, selects the
// plain (ASCII) forms P1-P3; otherwise the raw forms P4-P6 are written.
// maxval must be 1 to 65535 and every sample at most maxval. A failed write
// ends the program.
void pnm_writepnminit(FILE* f, int cols, int rows, uint32_t maxval, int format, int forceplain);

// Whether rows are written in the plain forms: forceplain non-zero, or the
// plain-output option given. Writers that pack raw rows themselves
// (pnm_writepnmbytes) pass rows of pixels to pnm_writepnmrow instead when it
// is true.
[[nodiscard]] bool pnm_plainoutput(int forceplain);
void pnm_writepnmrow(FILE* f, const pnm_pixel* row, int cols, uint32_t maxval, int format,
                     int forceplain);

// Raw PNM data already packed by the caller (the bytes of whole rows of a
// P4-P6 image), for writers that fill large blocks themselves instead of
// passing rows of pixels. What f buffers goes first; then the bytes go
// straight to f's file descriptor in as few write() calls as it takes. When
// f is a pipe it is first widened to pnm_rawblockbytes where the system
// allows. A failed write ends the program as above.
void pnm_writepnmbytes(FILE* f, const uint8_t* bytes, size_t count);

// The block size to gather before each pnm_writepnmbytes call: 1 MiB for a
// file (few, large writes), 256 KiB for a pipe (its reader gets data sooner).
[[nodiscard]] size_t pnm_rawblockbytes(FILE* f);

// As pnm_writepnmbytes for `count` bytes that lie in the file in_fd from
// `offset` on, copied by the kernel without passing through the process
// (Linux; elsewhere nothing is copied). Returns 0 once all are written, -1
// with nothing written when the kernel cannot copy between these two
// descriptors (the caller then writes the bytes itself), or 1 when the file
// ends before `count` bytes. A failed write ends the program as above.
[[nodiscard]] int pnm_writepnmcopy(FILE* f, int in_fd, uint64_t offset, uint64_t count);

// Plain output from raw bytes: the pixels of a P4, P5 or P6 row (maxval 1
// or 255), packed as the raw forms hold them (PBM: the first pixel in the
// most significant bit, 1 for black, filler bits not read), printed exactly
// as pnm_writepnmrow prints them in the plain forms. A row may come in
// pieces, each a multiple of 8 pixels but the last, and the text goes out a
// few KiB at a time, so memory never depends on the row's width:
// zero-initialise a pnm_plain_row, pass every piece in order, then end the
// row. A failed write ends the program as above.
struct pnm_plain_row {
    uint64_t pixels;     // pixels printed so far
    size_t line_chars;   // characters on the current line
};
void pnm_writeplainpixels(FILE* f, pnm_plain_row* row, const uint8_t* packed, size_t pixels,
                          int format);
void pnm_writeplainend(FILE* f, pnm_plain_row* row);

// The PNM header for an output sink (support/sink.h), a failed write kept
// as a value rather than ending the program, as a writer that must say why
// it failed needs (a batch worker's record): the text is gathered in the
// caller's block (where the encoder formats plain rows too) and written
// through the sink when it fills and at pnm_text_flush. After a failure nothing more
// is written and `error` keeps its errno; each call returns `error`. With
// no sink (a stream with no descriptor) the text goes to `f` through
// stdio, its failure kept the same way.
struct pm_sink;
struct pnm_text_sink {
    pm_sink* sink;
    FILE* f;
    char* block;
    size_t block_bytes;
    size_t fill;
    int error;
};
[[nodiscard]] int pnm_writepnminit_text(pnm_text_sink* out, int cols, int rows, uint32_t maxval,
                                        int format, int forceplain);
[[nodiscard]] int pnm_text_flush(pnm_text_sink* out);

// As pnm_writepnmbytes, gathering `count` pieces in order (writev). Returns
// 0, or -1 with errno EFAULT when a piece cannot be read, as happens to
// memory mapped from a file that shrank since; every other failure ends the
// program as above.
[[nodiscard]] int pnm_writepnmpieces(FILE* f, const iovec* pieces, size_t count);

// PNM input. A PBM, PGM or PPM image in its plain (P1-P3) or raw (P4-P6)
// form, or a PAM image (P7) of the tuple types BLACKANDWHITE, GRAYSCALE or
// RGB, each with or without an alpha plane, held whole in memory with one
// byte per sample, rows top first. maxval may be up to 65535; raw samples
// above 255 take two bytes, most significant first.
constexpr int PNM_DETAIL_BYTES = 96;

struct pnm_image {
    int format;        // PBM_FORMAT, PGM_FORMAT or PPM_FORMAT: what the samples hold
    bool raw;          // P4-P7
    bool pam;          // P7; its tuple type chose the format
    bool alpha;        // the PAM image had an alpha plane, which the samples leave out
    int32_t cols;
    int32_t rows;
    uint32_t maxval;   // as given in the file; 1 for PBM
    uint8_t* samples;  // cols * rows samples, three per pixel (red, green, blue) for PPM
    // What a failed read found, for a message that names it ("PAM tuple
    // type 'CMYK' is not supported"); empty when the status says it all.
    char detail[PNM_DETAIL_BYTES];
};

// Largest image, in samples, the reader holds unless told otherwise: far
// more than a rasterfile's 32-bit length word can describe, while a hostile
// header cannot ask for the address space. A caller that must stay small (a
// fuzz target) passes a lower limit to the _within readers.
constexpr uint64_t PNM_MAX_SAMPLES = uint64_t(1) << 32;

// Results of the PNM readers; pnm_error_text gives each one's message, and
// the image's detail says more where it can.
constexpr int PNM_OK = 0;
constexpr int PNM_ERR_MAGIC = -1;        // not P1 to P7
constexpr int PNM_ERR_HEADER = -2;       // a header field missing or malformed, or zero
constexpr int PNM_ERR_MAXVAL = -3;       // maxval 0 or above 65535
constexpr int PNM_ERR_TOO_LARGE = -4;    // more samples than the limit
constexpr int PNM_ERR_TRUNCATED = -5;    // the stream ends inside the image data
constexpr int PNM_ERR_DATA = -6;         // plain data that is not a number (or not 0/1 for PBM)
constexpr int PNM_ERR_SAMPLE = -7;       // a sample above maxval
constexpr int PNM_ERR_MEMORY = -8;
constexpr int PNM_ERR_UNSUPPORTED = -9;  // a PAM tuple type or depth not listed above

// Reads an image's header from f, leaving the stream at its first sample,
// whose samples pnm_readpnmraw (below) then reads. Comments ('#' to the
// end of the line) may stand wherever whitespace separates header fields
// or plain samples, and straight after the last header number of a raw
// image, whose data then starts after the comment's line. A PAM header is
// lines of a keyword and its value (WIDTH, HEIGHT, DEPTH, MAXVAL,
// TUPLTYPE) ending with ENDHDR; without TUPLTYPE the depth alone decides
// (1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha). Returns PNM_OK
// or one of the errors above; the fields parsed before a failure are
// filled in, and samples is null.
[[nodiscard]] int pnm_readpnminit(FILE* f, pnm_image* image);

// pnm_readpnminit refusing an image of more than max_samples samples
// (pnm_readpnminit's limit is PNM_MAX_SAMPLES).
[[nodiscard]] int pnm_readpnminit_within(FILE* f, pnm_image* image, uint64_t max_samples);

// Reads one whole image, header and samples, consuming nothing past its
// last sample, with one byte per sample in `samples`: PBM samples, and
// those of PAM BLACKANDWHITE, are 0 or 1, 1 being black; all others are
// scaled from maxval to 0-255 as pnm_scaletable does, and an alpha plane
// is dropped. The samples are read through pnm_readpnmraw, so every check
// is the same. Returns PNM_OK, the caller then owning samples (free()), or
// one of the errors above with samples null.
[[nodiscard]] int pnm_readpnm(FILE* f, pnm_image* image);

// pnm_readpnm refusing an image of more than max_samples samples.
[[nodiscard]] int pnm_readpnm_within(FILE* f, pnm_image* image, uint64_t max_samples);

// The raw form of an image's samples, which pnm_readpnmraw delivers for
// either form of input: `rows` rows of row_bytes bytes, top row first.
// PBM (P1, P4) rows hold eight pixels to a byte, the first in the most
// significant bit, 1 for black, each row padded to a whole byte. All
// others hold `channels` samples per pixel in the order of the file (an
// alpha plane included, last), each of sample_bytes bytes, most significant
// first, unscaled; PAM BLACKANDWHITE keeps its 1 for white.
struct pnm_raw_layout {
    uint64_t row_bytes;
    uint32_t channels;      // samples per pixel; 1 for PBM
    uint32_t sample_bytes;  // 1, or 2 when maxval is above 255; 0 for PBM's bits
};

// The layout of an image whose header pnm_readpnminit has read.
[[nodiscard]] pnm_raw_layout pnm_rawlayout(const pnm_image* image);

// Reads the samples after pnm_readpnminit into a new block of rows *
// row_bytes bytes in the raw form above, consuming nothing past the last
// one, and sets *data to it (the caller frees it). Raw input is taken as it
// is, unchecked; plain input is converted, every number checked against
// maxval. Returns PNM_OK, or PNM_ERR_TRUNCATED, PNM_ERR_DATA,
// PNM_ERR_SAMPLE or PNM_ERR_MEMORY with *data null. Memory grows with the
// data that arrives, so a header that promises more than the stream holds
// costs only what is there.
[[nodiscard]] int pnm_readpnmraw(FILE* f, pnm_image* image, uint8_t** data);

// Fills table[0 .. maxval] (maxval 1 to 65535) with each sample's value
// scaled to 0-255, rounded to the nearest, halves up: round(v * 255 /
// maxval). pnm_readpnm and rastwrite both scale through it.
void pnm_scaletable(uint32_t maxval, uint8_t* table);

// The image's detail when it has one, otherwise a short lower-case
// message for the PNM reader's result `status`.
const char* pnm_error_text(const pnm_image* image, int status);
