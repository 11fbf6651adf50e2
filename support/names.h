// SPDX-License-Identifier: MIT
// File names as the programs that take many of them read and report them:
// a list of names from a file or standard input, and a name written into
// JSON so that every byte of it can be recovered. A Unix file name may hold
// any byte but '/' and NUL, so it need not be UTF-8. And the counts these
// programs take as option values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads a list of names from the file `from` ("-" for standard input):
// NUL-separated when it holds a NUL byte (as find -print0 writes), else one
// a line; empty entries are left out. Returns false with errno set when the
// list cannot be read.
[[nodiscard]] bool pm_read_names(const char* from, std::vector<std::string>* names);

// The length of the well-formed UTF-8 sequence at s[0 .. n), or 0 when
// there is none (a stray byte, an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short).
[[nodiscard]] size_t pm_utf8_sequence(const uint8_t* s, size_t n);

// text as a JSON string, quotes included. UTF-8 stays as it is; quotes,
// backslashes and control characters are escaped; each byte that is not
// part of well-formed UTF-8 becomes one of the escapes \udc80 to \udcff,
// the lone low surrogates that stand for the bytes 0x80 to 0xff (as
// Python's "surrogateescape" does), so that a reader can recover the exact
// bytes.
[[nodiscard]] std::string pm_json_string(const std::string& text);

// Reads text as a count: decimal digits only (no sign, space or other
// base), the whole of it, at most 2^64 - 1. Returns false, with *value
// unchanged, for anything else; the caller checks the range it allows.
[[nodiscard]] bool pm_read_count(const char* text, uint64_t* value);

// text as a person is shown it, on a terminal or in a log: printable UTF-8
// as it is, a backslash doubled, and every other byte (control characters,
// escape sequences, bytes that are not part of well-formed UTF-8) as \xNN,
// so that a hostile name cannot move the cursor, clear the screen or set a
// window's title. Every name a program prints for people goes through it.
[[nodiscard]] std::string pm_shown_name(const std::string& text);

// The `count` bytes at `bytes` in lower-case hexadecimal, two digits each:
// 2 * count characters at `text`, then a terminating NUL.
void pm_hex(const uint8_t* bytes, size_t count, char* text);
