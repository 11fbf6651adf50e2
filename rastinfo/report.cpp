// SPDX-License-Identifier: MIT
// A record written out: aligned lines for people, or one JSON object per
// line for programs.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "examine.h"
#include "support/names.h"
#include "support/tavrel.h"

namespace {

// The format's name, PRONOM identifier and MIME type, printed by both writers only for records
// that is_raster accepts, INVALID ones included.
constexpr const char* FORMAT_NAME = "Sun rasterfile";
constexpr const char* FORMAT_PRONOM = "x-fmt/184";
constexpr const char* FORMAT_MIME = "image/x-sun-raster";

// One row of QUIRKS: a single RASTINFO_QUIRK_* bit, the short name used in text and JSON, and the
// phrase people read.
struct quirk_info {
    uint32_t bit;
    const char* name;
    const char* text;
};

// This order, bit 0 upward, is the order quirks are printed in both forms. rastinfo_quirk_name and
// rastinfo_quirk_text compare whole values, so a value with two bits set, or with none, matches no
// row and gets "".
constexpr quirk_info QUIRKS[RASTINFO_QUIRK_COUNT] = {
    {RASTINFO_QUIRK_LENGTH_LONG, "length-long",
     "the file ends before the length word's count of encoded bytes; the data fills the image"},
    {RASTINFO_QUIRK_LENGTH_ZERO, "length-zero",
     "byte-encoded with a length word of 0: the image reads as zeros"},
    {RASTINFO_QUIRK_RUN_CUT, "run-cut",
     "the encoded data reaches past the end of the image; the rest is dropped"},
    {RASTINFO_QUIRK_ESCAPE_CUT, "escape-cut",
     "an escape is cut off by the end of the encoded data"},
    {RASTINFO_QUIRK_ZERO_FILLED, "zero-filled",
     "the encoded data ends before the image; the rows it does not reach are zero"},
    {RASTINFO_QUIRK_MAP_REMAINDER, "map-remainder",
     "the equal-RGB colormap length is not a multiple of 3; what is left over is image data"},
    {RASTINFO_QUIRK_ROW_PADDING, "row-padding",
     "the filler at the end of the stored rows is not zero"},
};

// Any value other than APPENDED or TRAILING is reported as "nothing".
const char* after_name(int after)
{
    return after == RASTINFO_AFTER_APPENDED ? "appended"
           : after == RASTINFO_AFTER_TRAILING ? "trailing"
                                              : "nothing";
}

// Every format but PBM and PGM reads as "PPM", including the 0 that output_format holds for
// records that do not convert; both writers call this only when converts() holds.
const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// Only VALID and MENDED records fill the occupancy and output fields, so both writers print them
// only when this holds.
bool converts(const rastinfo_record* r)
{
    return r->verdict == RASTINFO_VALID || r->verdict == RASTINFO_MENDED;
}

// INVALID counts as a rasterfile: rastconv refuses it, but it is still named as the format.
bool is_raster(const rastinfo_record* r)
{
    return r->verdict != RASTINFO_NOT_RASTERFILE && r->verdict != RASTINFO_UNREADABLE;
}

void json_string(FILE* out, const char* text) { std::fputs(pm_json_string(text).c_str(), out); }

// Each byte becomes two lowercase hex digits inside quotes, so the 32-byte SHA-256 becomes a
// 64-character string.
void json_hex(FILE* out, const uint8_t* bytes, size_t n)
{
    std::fputc('"', out);
    for (size_t i = 0; i < n; ++i) std::fprintf(out, "%02x", unsigned(bytes[i]));
    std::fputc('"', out);
}

// A name for people: printable UTF-8 as it is, a backslash doubled, every
// other byte as \xNN.
void text_name(FILE* out, const char* text)
{
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    // n counts the bytes left. Each pass consumes either a whole sequence of k bytes or a single
    // escaped byte, so the loop always ends.
    for (size_t n = std::strlen(text); n > 0;) {
        const size_t k = pm_utf8_sequence(s, n);
        // A k of 0 is taken as no valid sequence at s. Bytes below 0x20 and DEL are escaped even
        // though they are valid one-byte UTF-8, so a newline in a name prints as \x0a and cannot
        // break the record's lines.
        if (k == 0 || s[0] < 0x20 || s[0] == 0x7f) {
            std::fprintf(out, "\\x%02x", unsigned(s[0]));
            ++s;
            --n;
            continue;
        }
        // Doubling the backslash keeps a real one apart from the \xNN escapes: a name holding \x41
        // literally prints as \\x41.
        if (s[0] == '\\') std::fputc('\\', out);
        std::fwrite(s, 1, k, out);
        s += k;
        n -= k;
    }
}

// The label is left-aligned in 10 columns between two spaces and one, so every value starts after
// 13 characters.
void label(FILE* out, const char* name) { std::fprintf(out, "  %-10s ", name); }

const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

// UNREADABLE and any value outside the five verdicts both fall to the default.
const char* rastinfo_verdict_name(int verdict)
{
    switch (verdict) {
    case RASTINFO_VALID: return "valid";
    case RASTINFO_MENDED: return "mended";
    case RASTINFO_INVALID: return "invalid";
    case RASTINFO_NOT_RASTERFILE: return "not-rasterfile";
    default: return "unreadable";
    }
}

const char* rastinfo_quirk_name(uint32_t quirk)
{
    for (const quirk_info& q : QUIRKS)
        if (q.bit == quirk) return q.name;
    return "";
}

const char* rastinfo_quirk_text(uint32_t quirk)
{
    for (const quirk_info& q : QUIRKS)
        if (q.bit == quirk) return q.text;
    return "";
}

const char* rastinfo_type_name(int32_t type)
{
    switch (type) {
    case RASTER_TYPE_OLD: return "old";
    case RASTER_TYPE_STANDARD: return "standard";
    case RASTER_TYPE_BYTE_ENCODED: return "byte-encoded";
    case RASTER_TYPE_RGB: return "rgb";
    case RASTER_TYPE_TIFF: return "tiff";
    case RASTER_TYPE_IFF: return "iff";
    case RASTER_TYPE_EXPERIMENTAL: return "experimental";
    default: return "unknown";
    }
}

const char* rastinfo_maptype_name(int32_t maptype)
{
    switch (maptype) {
    case RASTER_MAP_NONE: return "none";
    case RASTER_MAP_EQUAL_RGB: return "equal-rgb";
    case RASTER_MAP_RAW: return "raw";
    default: return "unknown";
    }
}

// Lines appear only where they apply: size when known, format when is_raster, header when the file
// held one, occupancy and output when the record converts, sha256 when taken. The verdict line and
// the closing blank line are always written.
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
        // The 13 spaces line "type" up under the values of the labelled line above.
        std::fprintf(out, "%13stype %d (%s), maptype %d (%s), maplength %d\n", "", h.type,
                     rastinfo_type_name(h.type), h.maptype, rastinfo_maptype_name(h.maptype),
                     h.maplength);
        // Set only after rastinfo_apply_limit has found more pixels than its limit; it is printed
        // under the header it was measured from.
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
        // The value is assembled from parts: 2 appended and 5 trailing print "2 rasterfiles
        // appended, then 5 trailing bytes", and after NOTHING prints "nothing".
        if (r->appended > 0)
            std::fprintf(out, "%" PRIu64 " %s appended", r->appended,
                         plural(r->appended, "rasterfile", "rasterfiles"));
        if (r->trailing_bytes > 0)
            std::fprintf(out, "%s%" PRIu64 " trailing %s%s", r->appended > 0 ? ", then " : "",
                         r->trailing_bytes, plural(r->trailing_bytes, "byte", "bytes"),
                         r->trailing_magic ? ", a rasterfile cut short or refused" : "");
        if (r->after == RASTINFO_AFTER_NOTHING) std::fputs("nothing", out);
        std::fputc('\n', out);
        label(out, "output");
        std::fprintf(out, "%s\n", format_name(r->output_format));
    }
    if (r->has_sha256) {
        label(out, "sha256");
        for (const uint8_t b : r->sha256) std::fprintf(out, "%02x", unsigned(b));
        std::fputc('\n', out);
    }
    label(out, "verdict");
    // NOT_RASTERFILE prints its message alone, since the message says what the file is instead.
    // The other verdicts prefix their name when a message exists, as in "invalid: " and then
    // rastconv's message.
    if (r->verdict == RASTINFO_NOT_RASTERFILE)
        std::fprintf(out, "%s\n", r->message);
    else if (r->message[0])
        std::fprintf(out, "%s: %s\n", rastinfo_verdict_name(r->verdict), r->message);
    else
        std::fprintf(out, "%s\n", rastinfo_verdict_name(r->verdict));
    // One line for each set bit, in table order.
    for (const quirk_info& q : QUIRKS) {
        if (!(r->quirks & q.bit)) continue;
        label(out, "quirk");
        std::fprintf(out, "%s: %s\n", q.name, q.text);
    }
    // The empty line separates this record from the next.
    std::fputc('\n', out);
}

// Every key is written for every record, in the same order, with null where the text form would
// leave a line out, so each line parses into the same fields.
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
                     h.width, h.height, h.depth, h.length, h.type, rastinfo_type_name(h.type),
                     h.maptype, rastinfo_maptype_name(h.maptype), h.maplength);
        // rastinfo_pixels gives 0 when the header holds no positive sizes; a 640 by 480 header
        // gives 307200.
        std::fprintf(out, ",\"pixels\":%" PRIu64, rastinfo_pixels(h));
        // A max_pixels of 0 means no limit was applied, so over_max_pixels is null rather than
        // false.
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
                     format_name(r->output_format));
    else
        std::fputs(",\"raster_bytes\":null,\"data_bytes\":null,\"after\":null,\"appended\":null,"
                   "\"trailing_bytes\":null,\"trailing_magic\":null,\"output\":null",
                   out);
    // quirks is always an array, [] when no bit is set. first decides whether a comma goes before
    // each name.
    std::fprintf(out, ",\"verdict\":\"%s\",\"quirks\":[", rastinfo_verdict_name(r->verdict));
    bool first = true;
    for (const quirk_info& q : QUIRKS) {
        if (!(r->quirks & q.bit)) continue;
        std::fprintf(out, "%s\"%s\"", first ? "" : ",", q.name);
        first = false;
    }
    std::fputs("],\"message\":", out);
    // An empty message is written as null rather than "".
    if (r->message[0])
        json_string(out, r->message);
    else
        std::fputs("null", out);
    std::fputs(",\"sha256\":", out);
    if (r->has_sha256)
        json_hex(out, r->sha256, sizeof r->sha256);
    else
        std::fputs("null", out);
    // The closing brace and newline end the object on its one line, so each input gives exactly
    // one JSON line.
    std::fputs("}\n", out);
}
