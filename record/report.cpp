// SPDX-License-Identifier: MIT
// A record written out: aligned lines for people, or one JSON object per
// line for programs.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "record/record.h"
#include "support/names.h"
#include "support/pnm_kind.h"
#include "support/tavrel.h"

namespace {

constexpr const char* FORMAT_NAME = "Sun rasterfile";
constexpr const char* FORMAT_PRONOM = "x-fmt/184";
constexpr const char* FORMAT_MIME = "image/x-sun-raster";

const char* after_name(int after)
{
    return after == RASTER_AFTER_APPENDED ? "appended"
           : after == RASTER_AFTER_TRAILING ? "trailing"
                                            : "nothing";
}

// The PNM image rastconv writes of these pixels.
const char* format_name(const raster_pixels& pixels)
{
    const int format = pnm_kind_of(pixels).format;
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

bool converts(const rastinfo_record* r)
{
    return r->verdict == RASTER_VERDICT_VALID || r->verdict == RASTER_VERDICT_MENDED;
}

bool is_raster(const rastinfo_record* r)
{
    return r->verdict != RASTER_VERDICT_NOT_RASTERFILE && r->verdict != RASTER_VERDICT_UNREADABLE;
}

void json_string(FILE* out, const char* text) { std::fputs(pm_json_string(text).c_str(), out); }

void json_sha256(FILE* out, const uint8_t (&sha256)[32])
{
    char hex[2 * sizeof sha256 + 1];
    pm_hex(sha256, sizeof sha256, hex);
    std::fprintf(out, "\"%s\"", hex);
}

// A name for people, escaped as every name shown to a person is.
void text_name(FILE* out, const char* text) { std::fputs(pm_shown_name(text).c_str(), out); }

void label(FILE* out, const char* name) { std::fprintf(out, "  %-10s ", name); }

const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

void rastinfo_write_text(FILE* out, const char* name, const rastinfo_record* r)
{
    text_name(out, name);
    std::fputc('\n', out);
    if (r->size_known) {
        label(out, "size");
        std::fprintf(out, "%" PRIu64 " %s\n", r->file_bytes,
                     plural(r->file_bytes, "byte", "bytes"));
    }
    if (is_raster(r)) {
        label(out, "format");
        std::fprintf(out, "%s, PRONOM %s, MIME %s\n", FORMAT_NAME, FORMAT_PRONOM, FORMAT_MIME);
    }
    if (r->has_header) {
        const raster_header& h = r->header;
        label(out, "header");
        std::fprintf(out, "width %d, height %d, depth %d, length %d\n", h.width, h.height,
                     h.depth, h.length);
        std::fprintf(out, "%13stype %d (%s), maptype %d (%s), maplength %d\n", "", h.type,
                     raster_type_name(h.type), h.maptype, raster_maptype_name(h.maptype),
                     h.maplength);
        if (r->over_max_pixels) {
            label(out, "limit");
            std::fprintf(out,
                         "%" PRIu64 " pixels, more than the %" PRIu64
                         " a batch converts (--max-pixels)\n",
                         rastinfo_pixels(h), r->max_pixels);
        }
    }
    if (converts(r)) {
        label(out, "occupies");
        std::fprintf(out, "%" PRIu64 " bytes, %" PRIu64 " of them image data\n", r->raster_bytes,
                     r->data_bytes);
        label(out, "after");
        if (r->appended > 0)
            std::fprintf(out, "%" PRIu64 " %s appended", r->appended,
                         plural(r->appended, "rasterfile", "rasterfiles"));
        if (r->trailing_bytes > 0)
            std::fprintf(out, "%s%" PRIu64 " trailing %s%s", r->appended > 0 ? ", then " : "",
                         r->trailing_bytes, plural(r->trailing_bytes, "byte", "bytes"),
                         r->trailing_magic ? ", a rasterfile cut short or refused" : "");
        if (r->after == RASTER_AFTER_NOTHING) std::fputs("nothing", out);
        std::fputc('\n', out);
        label(out, "output");
        std::fprintf(out, "%s\n", format_name(r->pixels));
    }
    if (r->has_sha256) {
        label(out, "sha256");
        char hex[2 * sizeof r->sha256 + 1];
        pm_hex(r->sha256, sizeof r->sha256, hex);
        std::fputs(hex, out);
        std::fputc('\n', out);
    }
    label(out, "verdict");
    if (r->verdict == RASTER_VERDICT_NOT_RASTERFILE)
        std::fprintf(out, "%s\n", r->message);
    else if (r->message[0])
        std::fprintf(out, "%s: %s\n", raster_verdict_name(r->verdict), r->message);
    else
        std::fprintf(out, "%s\n", raster_verdict_name(r->verdict));
    for (int i = 0; i < RASTER_QUIRK_COUNT; ++i) {
        const uint32_t bit = 1u << i;
        if (!(r->quirks & bit)) continue;
        label(out, "quirk");
        std::fprintf(out, "%s: %s\n", raster_quirk_name(bit), raster_quirk_text(bit));
    }
    std::fputc('\n', out);
}

void rastinfo_write_json(FILE* out, const char* name, const rastinfo_record* r)
{
    std::fputs("{\"file\":", out);
    json_string(out, name);
    if (r->size_known)
        std::fprintf(out, ",\"size\":%" PRIu64, r->file_bytes);
    else
        std::fputs(",\"size\":null", out);
    if (is_raster(r))
        std::fprintf(out, ",\"format\":\"%s\",\"pronom\":\"%s\",\"mime\":\"%s\"", FORMAT_NAME,
                     FORMAT_PRONOM, FORMAT_MIME);
    else
        std::fputs(",\"format\":null,\"pronom\":null,\"mime\":null", out);
    if (r->has_header) {
        const raster_header& h = r->header;
        std::fprintf(out,
                     ",\"header\":{\"width\":%d,\"height\":%d,\"depth\":%d"
                     ",\"length\":%d,\"type\":%d,\"type_name\":\"%s\",\"maptype\":%d"
                     ",\"maptype_name\":\"%s\",\"maplength\":%d}",
                     h.width, h.height, h.depth, h.length, h.type, raster_type_name(h.type),
                     h.maptype, raster_maptype_name(h.maptype), h.maplength);
        std::fprintf(out, ",\"pixels\":%" PRIu64, rastinfo_pixels(h));
        if (r->max_pixels)
            std::fprintf(out, ",\"over_max_pixels\":%s", r->over_max_pixels ? "true" : "false");
        else
            std::fputs(",\"over_max_pixels\":null", out);
    } else {
        std::fputs(",\"header\":null,\"pixels\":null,\"over_max_pixels\":null", out);
    }
    if (converts(r))
        std::fprintf(out,
                     ",\"raster_bytes\":%" PRIu64 ",\"data_bytes\":%" PRIu64
                     ",\"after\":\"%s\",\"appended\":%" PRIu64 ",\"trailing_bytes\":%" PRIu64
                     ",\"trailing_magic\":%s,\"output\":\"%s\"",
                     r->raster_bytes, r->data_bytes, after_name(r->after), r->appended,
                     r->trailing_bytes, r->trailing_magic ? "true" : "false",
                     format_name(r->pixels));
    else
        std::fputs(",\"raster_bytes\":null,\"data_bytes\":null,\"after\":null,\"appended\":null,"
                   "\"trailing_bytes\":null,\"trailing_magic\":null,\"output\":null",
                   out);
    std::fprintf(out, ",\"verdict\":\"%s\",\"quirks\":[", raster_verdict_name(r->verdict));
    bool first = true;
    for (int i = 0; i < RASTER_QUIRK_COUNT; ++i) {
        const uint32_t bit = 1u << i;
        if (!(r->quirks & bit)) continue;
        std::fprintf(out, "%s\"%s\"", first ? "" : ",", raster_quirk_name(bit));
        first = false;
    }
    std::fputs("],\"message\":", out);
    if (r->message[0])
        json_string(out, r->message);
    else
        std::fputs("null", out);
    std::fputs(",\"sha256\":", out);
    if (r->has_sha256)
        json_sha256(out, r->sha256);
    else
        std::fputs("null", out);
    std::fputs("}\n", out);
}
