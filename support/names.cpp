// SPDX-License-Identifier: MIT
#include "names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool pm_read_names(const char* from, std::vector<std::string>* names)
{
    // Standard input is read but never closed.
    FILE* f = std::strcmp(from, "-") == 0 ? stdin : std::fopen(from, "rb");
    if (!f) return false;
    std::string all;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) all.append(chunk, n);
    const bool failed = std::ferror(f);
    // errno is saved before fclose can change it; EIO stands in when the failed read left it 0.
    const int error = errno;
    if (f != stdin) std::fclose(f);
    if (failed) {
        errno = error ? error : EIO;
        return false;
    }
    // One NUL anywhere makes NUL the only separator, so "a\nb\0c" gives the two names "a\nb" and
    // "c".
    const char separator = all.find('\0') != std::string::npos ? '\0' : '\n';
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(separator, start);
        if (end == std::string::npos) end = all.size();
        // Consecutive separators, or one at the start or end, yield no empty name.
        if (end > start) names->push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

size_t pm_utf8_sequence(const uint8_t* s, size_t n)
{
    const uint8_t c = s[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    // 0xc0 and 0xc1 are refused because they can only begin overlong two-byte forms; bytes past
    // 0xf4 would exceed U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3fu);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, so it is
    // overlong; ED A0 80 decodes to 0xd800, a surrogate.
    if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return 0;
    return len;
}

std::string pm_json_string(const std::string& text)
{
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
    std::string out = "\"";
    char escape[8];
    for (size_t n = text.size(); n > 0;) {
        const size_t k = pm_utf8_sequence(s, n);
        const uint8_t c = s[0];
        if (k == 0) {
            std::snprintf(escape, sizeof escape, "\\udc%02x", unsigned(c));
            out += escape;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else {
            out.append(reinterpret_cast<const char*>(s), k);
        }
        // A byte not part of well-formed UTF-8 is consumed alone, and the next byte is tried as a
        // new sequence.
        s += k ? k : 1;
        n -= k ? k : 1;
    }
    return out + "\"";
}

bool pm_read_count(const char* text, uint64_t* value)
{
    if (*text == '\0') return false;
    uint64_t n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        const unsigned digit = unsigned(*c - '0');
        // Refuses the digit that would overflow: after 1844674407370955161 a 5 gives 2^64 - 1, but
        // a 6 fails because n exceeds (2^64 - 1 - 6) / 10 = 1844674407370955160.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

std::string pm_shown_name(const std::string& text)
{
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (size_t n = text.size(); n > 0;) {
        const size_t k = pm_utf8_sequence(s, n);
        // Escaped one byte at a time, so a broken three-byte sequence shows as up to three \xNN.
        if (k == 0 || s[0] < 0x20 || s[0] == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(s[0]));
            out += escape;
            ++s;
            --n;
            continue;
        }
        // Doubling the backslash keeps a name that literally holds "\x41" apart from the escape of
        // a byte.
        if (s[0] == '\\') out += '\\';
        out.append(reinterpret_cast<const char*>(s), k);
        s += k;
        n -= k;
    }
    return out;
}

void pm_hex(const uint8_t* bytes, size_t count, char* text)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    // text must hold 2 * count + 1 bytes.
    text[2 * count] = '\0';
}
