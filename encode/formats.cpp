// SPDX-License-Identifier: MIT
// Choosing the output format.

#include "formats.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

namespace {

struct format_name {
    const char* name;
    int format;
};

constexpr format_name WORDS[] = {
    {"pnm", RASTCONV_FORMAT_PNM},
    {"png", RASTCONV_FORMAT_PNG},
    {"tiff", RASTCONV_FORMAT_TIFF},
};

// PNM's four extensions all give the kind the image needs: a grey image
// named .ppm is written as PGM, as it would be on standard output.
constexpr format_name EXTENSIONS[] = {
    {"", RASTCONV_FORMAT_PNM},     {".pnm", RASTCONV_FORMAT_PNM},
    {".pbm", RASTCONV_FORMAT_PNM}, {".pgm", RASTCONV_FORMAT_PNM},
    {".ppm", RASTCONV_FORMAT_PNM}, {".png", RASTCONV_FORMAT_PNG},
    {".tif", RASTCONV_FORMAT_TIFF}, {".tiff", RASTCONV_FORMAT_TIFF},
};

// A straight scan in table order, comparing case-insensitively; the first matching entry wins, and
// a word no entry matches gives RASTCONV_FORMAT_UNKNOWN.
int look_up(const format_name* names, size_t count, const char* word)
{
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(names[i].name, word) == 0) return names[i].format;
    return RASTCONV_FORMAT_UNKNOWN;
}

}  // namespace

int rastconv_format_from_word(const char* word)
{
    return look_up(WORDS, std::size(WORDS), word);
}

const char* rastconv_name_extension(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = std::strrchr(base, '.');
    // A dot at the start of the base name is not an extension. For example, "out/.cache" returns
    // base's end, the "" that EXTENSIONS maps to PNM, while "dir.d/x.PNG" returns ".PNG", found as
    // ".png".
    return dot && dot != base ? dot : base + std::strlen(base);
}

int rastconv_format_from_name(const char* path)
{
    return look_up(EXTENSIONS, std::size(EXTENSIONS), rastconv_name_extension(path));
}

int rastconv_choose_format(const char* word, const char* path, char* message,
                           size_t message_bytes)
{
    // Cleared first, so a caller that gets a known format back also sees an empty message.
    if (message_bytes > 0) message[0] = '\0';
    // A -f word decides alone, even when the path's extension names another format.
    if (word) {
        const int format = rastconv_format_from_word(word);
        if (format == RASTCONV_FORMAT_UNKNOWN)
            std::snprintf(message, message_bytes,
                          "unknown output format '%s': use png, tiff or pnm", word);
        return format;
    }
    // No path is standard output, which always gets PNM.
    if (!path) return RASTCONV_FORMAT_PNM;
    const int format = rastconv_format_from_name(path);
    if (format == RASTCONV_FORMAT_UNKNOWN)
        std::snprintf(message, message_bytes,
                      "unknown output format '%s': use -f png, tiff or pnm",
                      rastconv_name_extension(path));
    return format;
}
