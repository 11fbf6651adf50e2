// SPDX-License-Identifier: MIT
// Choosing the output format, and the rows PNG and TIFF are written from.

#include "formats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "image_rows.h"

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

int look_up(const format_name* names, size_t count, const char* word)
{
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(names[i].name, word) == 0) return names[i].format;
    return RASTCONV_FORMAT_UNKNOWN;
}

bool is_black(const uint8_t tables[3][256], int i)
{
    return tables[0][i] == 0 && tables[1][i] == 0 && tables[2][i] == 0;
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
    return dot && dot != base ? dot : base + std::strlen(base);
}

int rastconv_format_from_name(const char* path)
{
    return look_up(EXTENSIONS, std::size(EXTENSIONS), rastconv_name_extension(path));
}

int rastconv_choose_format(const char* word, const char* path, char* message,
                           size_t message_bytes)
{
    if (message_bytes > 0) message[0] = '\0';
    if (word) {
        const int format = rastconv_format_from_word(word);
        if (format == RASTCONV_FORMAT_UNKNOWN)
            std::snprintf(message, message_bytes,
                          "unknown output format '%s': use png, tiff or pnm", word);
        return format;
    }
    if (!path) return RASTCONV_FORMAT_PNM;
    const int format = rastconv_format_from_name(path);
    if (format == RASTCONV_FORMAT_UNKNOWN)
        std::snprintf(message, message_bytes,
                      "unknown output format '%s': use -f png, tiff or pnm",
                      rastconv_name_extension(path));
    return format;
}

void rastconv_choose_form(const raster_input* image, bool smallest, rastconv_form* form,
                          pack_plan* plan)
{
    // Depth 1 packs PBM's bits: a 1 bit is black, as stored.
    const auto packed = [&](int format, const uint8_t(*tables)[256]) {
        pack_plan_init(plan, image->header.depth, image->header.type, tables, format, {0, 0, 1},
                       {0, 0, 0}, true);
    };
    const raster_header& h = image->header;
    const pnm_kind kind = pnm_kind_of(image->pixels);
    const uint64_t cols = uint64_t(h.width);
    *form = rastconv_form{};
    form->bits = 8;
    if (h.depth == 1) {
        // The stored bits are the indexes of the two colours, or PBM's bits
        // where there is no colormap: packed as they are, filler cleared.
        form->bits = 1;
        form->row_bytes = (cols + 7) / 8;
        packed(PBM_FORMAT, nullptr);
        if (kind.format == PBM_FORMAT) {
            form->type = RASTCONV_FORM_BILEVEL;
            return;
        }
        form->type = RASTCONV_FORM_PALETTE;
        form->entries = 2;
        const bool grey = kind.format == PGM_FORMAT;  // grey levels are kept in `b`
        const pnm_pixel pixels[2] = {kind.zero_pixel, kind.one_pixel};
        for (int i = 0; i < 2; ++i) {
            form->palette[i][0] = uint8_t(grey ? pixels[i].b : pixels[i].r);
            form->palette[i][1] = uint8_t(grey ? pixels[i].b : pixels[i].g);
            form->palette[i][2] = uint8_t(pixels[i].b);
        }
        return;
    }
    if (kind.format == PGM_FORMAT) {
        form->type = RASTCONV_FORM_GREY;
        form->row_bytes = cols;
        packed(PGM_FORMAT, image->has_tables ? image->tables : nullptr);
        return;
    }
    if (h.depth != 8) {
        form->type = RASTCONV_FORM_RGB;
        form->row_bytes = 3 * cols;
        packed(kind.format, image->has_tables ? image->tables : nullptr);
        return;
    }

    // A depth-8 colour image: its indexes, one to a byte.
    form->type = RASTCONV_FORM_PALETTE;
    form->byte_indexes = true;
    form->row_bytes = cols;
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) form->palette[i][c] = image->tables[c][i];
    // The tables hold 0 past a short map, so 256 entries show every index
    // as the PNM output does.
    form->entries = 256;
    const int map_entries = int(std::min<int64_t>(h.maplength / 3, 256));
    if (!smallest || map_entries == 256) {
        packed(PGM_FORMAT, nullptr);
        return;
    }
    int black = 0;
    while (black < map_entries && !is_black(image->tables, black)) ++black;
    form->entries = std::max(map_entries, black + 1);  // black == map_entries: one added
    if (form->entries < 256) {
        uint8_t remap[3][256];  // the index written for each stored index
        for (int i = 0; i < 256; ++i)
            remap[0][i] = remap[1][i] = remap[2][i] = uint8_t(i < map_entries ? i : black);
        packed(PGM_FORMAT, remap);
    } else {
        packed(PGM_FORMAT, nullptr);
    }
    form->bits = form->entries <= 2 ? 1 : form->entries <= 4 ? 2 : form->entries <= 16 ? 4 : 8;
}
