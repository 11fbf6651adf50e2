// SPDX-License-Identifier: MIT
// A record written out: aligned lines for people, or one JSON object per
// line for programs.

#include <sys/stat.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "record/record.h"
#include "support/names.h"
#include "support/pnm_kind.h"
#include "support/tavrel.h"

namespace {

constexpr const char* FORMAT_NAME = "Sun rasterfile";
constexpr const char* FORMAT_PRONOM = "x-fmt/184";
constexpr const char* FORMAT_MIME = "image/x-sun-raster";

// Any value other than appended or trailing reads "nothing", so the JSON and CSV "after" field
// always holds one of three words.
const char* after_name(int after)
{
    return after == RASTER_AFTER_APPENDED ? "appended"
           : after == RASTER_AFTER_TRAILING ? "trailing"
                                            : "nothing";
}

// The PNM image rastconv writes of these pixels.
const char* format_name(const raster_pixels& pixels)
{
    // Only PBM and PGM are tested; every other kind that pnm_kind_of reports is named PPM.
    const int format = pnm_kind_of(pixels).format;
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// Only a valid or mended rasterfile is converted, so only these two verdicts get the occupancy,
// after and output fields in every writer.
bool converts(const rastinfo_record* r)
{
    return r->verdict == RASTER_VERDICT_VALID || r->verdict == RASTER_VERDICT_MENDED;
}

bool is_raster(const rastinfo_record* r)
{
    // Every verdict except not-a-rasterfile and unreadable counts as a rasterfile here, so a
    // refused or failed input still reports the Sun format, PRONOM and MIME.
    return r->verdict != RASTER_VERDICT_NOT_RASTERFILE && r->verdict != RASTER_VERDICT_UNREADABLE;
}

void json_string(FILE* out, const char* text) { std::fputs(pm_json_string(text).c_str(), out); }

// The 32 digest bytes become 64 hex digits plus a terminator, quoted as a JSON string.
void json_sha256(FILE* out, const uint8_t (&sha256)[32])
{
    char hex[2 * sizeof sha256 + 1];
    pm_hex(sha256, sizeof sha256, hex);
    std::fprintf(out, "\"%s\"", hex);
}

// A name for people, escaped as every name shown to a person is.
void text_name(FILE* out, const char* text) { std::fputs(pm_shown_name(text).c_str(), out); }

// Two spaces, the name left-aligned in ten columns, then a space: each value starts at column 13,
// which the header's second line matches with "%13s".
void label(FILE* out, const char* name) { std::fprintf(out, "  %-10s ", name); }

// Only exactly 1 takes the singular, so 0 reads "0 bytes".
const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

std::string finding_id(const raster_finding& f)
{
    // Eight bytes hold an id such as "RAS-003", which is seven characters plus the terminator.
    char id[8];
    raster_finding_id(f.code, id);
    return id;
}

// "RAS-003 run-cut, offset 40, row 2"
std::string finding_text(const raster_finding& f)
{
    // The offset and row are added only when the finding has them; a negative row means none.
    std::string text = finding_id(f) + " " + raster_finding_name(f.code);
    if (f.has_offset) text += ", offset " + std::to_string(f.offset);
    if (f.row >= 0) text += ", row " + std::to_string(f.row);
    return text;
}

std::string hex_of(const uint8_t (&digest)[32])
{
    char hex[2 * sizeof digest + 1];
    pm_hex(digest, sizeof digest, hex);
    return hex;
}

// The findings' ids, and their offsets ("-" for none), each list separated by spaces.
std::string finding_ids(const rastinfo_record* r)
{
    // Ids and offsets are built in the same order with one entry per finding, so the k-th id pairs
    // with the k-th offset, e.g. "RAS-003 RAS-007" with "40 -".
    std::string ids;
    for (int i = 0; i < r->finding_count; ++i) {
        if (i) ids += ' ';
        ids += finding_id(r->findings[i]);
    }
    return ids;
}

std::string finding_offsets(const rastinfo_record* r)
{
    std::string offsets;
    for (int i = 0; i < r->finding_count; ++i) {
        const raster_finding& f = r->findings[i];
        offsets += i ? " " : "";
        offsets += f.has_offset ? std::to_string(f.offset) : "-";
    }
    return offsets;
}

// The separator sits between name and version; every caller in this file passes a space.
std::string tool(const char* separator)
{
    return std::string(rastinfo_tool_name()) + separator + rastinfo_tool_version();
}

}  // namespace

// One block per input: the shown name, then labelled lines that appear only when the record has
// the data for them, and a blank line after.
void rastinfo_write_text(FILE* out, const char* name, const rastinfo_record* r)
{
    text_name(out, name);
    std::fputc('\n', out);
    // The size line is left out entirely, not printed as zero, when the file's size could not be
    // known.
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
        // "%13s" with an empty string writes 13 spaces, the width of a label, so this continuation
        // lines up under the first header line's values.
        std::fprintf(out, "%13stype %d (%s), maptype %d (%s), maplength %d\n", "", h.type,
                     raster_type_name(h.type), h.maptype, raster_maptype_name(h.maptype),
                     h.maplength);
        // The limit line sits inside the header block because the pixel count is computed from the
        // header.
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
        // With 2 appended and 5 trailing bytes this prints "2 rasterfiles appended, then 5
        // trailing bytes"; with trailing bytes alone the ", then " is left out.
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
        // 64 hex digits and a terminator: twice the digest's size plus one.
        char hex[2 * sizeof r->sha256 + 1];
        pm_hex(r->sha256, sizeof r->sha256, hex);
        std::fputs(hex, out);
        std::fputc('\n', out);
    }
    if (r->has_pixels_sha256) {
        label(out, "pixels");
        std::fprintf(out, "%s\n", hex_of(r->pixels_sha256).c_str());
    }
    label(out, "verdict");
    // For an input that is not a rasterfile only the message is shown; otherwise the verdict name
    // leads, followed by the message when there is one.
    if (r->verdict == RASTER_VERDICT_NOT_RASTERFILE)
        std::fprintf(out, "%s\n", r->message);
    else if (r->message[0])
        std::fprintf(out, "%s: %s\n", raster_verdict_name(r->verdict), r->message);
    else
        std::fprintf(out, "%s\n", raster_verdict_name(r->verdict));
    // Quirks are a bit mask; every set bit below RASTER_QUIRK_COUNT gets its own line, lowest bit
    // first.
    for (int i = 0; i < RASTER_QUIRK_COUNT; ++i) {
        const uint32_t bit = 1u << i;
        if (!(r->quirks & bit)) continue;
        label(out, "quirk");
        std::fprintf(out, "%s: %s\n", raster_quirk_name(bit), raster_quirk_text(bit));
    }
    for (int i = 0; i < r->finding_count; ++i) {
        label(out, "finding");
        std::fprintf(out, "%s\n", finding_text(r->findings[i]).c_str());
    }
    std::fputc('\n', out);
}

// One JSON object on one line per input. Every key is written for every record, as null when the
// record lacks the data, so readers see the same keys whatever the verdict.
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
        // A max_pixels of 0 gives null rather than false, so a zero limit is never reported as
        // under the limit.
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
    // Tracks whether a quirk has been written, so that commas go only between names.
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
    std::fputs(",\"findings\":[", out);
    for (int i = 0; i < r->finding_count; ++i) {
        const raster_finding& f = r->findings[i];
        // The leading comma is skipped for the first finding; the offset and row are then written
        // as numbers, or as null when absent.
        std::fprintf(out, "%s{\"id\":\"%s\",\"name\":\"%s\",\"offset\":", i ? "," : "",
                     finding_id(f).c_str(), raster_finding_name(f.code));
        if (f.has_offset)
            std::fprintf(out, "%" PRIu64, f.offset);
        else
            std::fputs("null", out);
        // A negative row means the finding has none.
        if (f.row >= 0)
            std::fprintf(out, ",\"row\":%" PRId64 "}", f.row);
        else
            std::fputs(",\"row\":null}", out);
    }
    std::fputs("],\"pixels_sha256\":", out);
    if (r->has_pixels_sha256)
        json_sha256(out, r->pixels_sha256);
    else
        std::fputs("null", out);
    std::fputs(",\"tool\":", out);
    json_string(out, rastinfo_tool_name());
    std::fputs(",\"tool_version\":", out);
    json_string(out, rastinfo_tool_version());
    std::fputs("}\n", out);
}

namespace {

// The contents of the JSON string of text, without its quotes.
std::string escaped(const char* text)
{
    const std::string json = pm_json_string(text);
    // pm_json_string returns a quoted JSON string; dropping its first and last characters leaves
    // the escaped body, so a name holding a quote keeps it as \".
    return json.substr(1, json.size() - 2);
}

// One CSV field: quoted when it must be, or always.
void csv_field(FILE* out, const std::string& value, bool first, bool always_quoted)
{
    if (!first) std::fputc(',', out);
    // A field is quoted only when it contains a comma, a quote, CR or LF, unless every field must
    // be quoted; inside quotes each quote is doubled, so He said "hi" becomes "He said ""hi""".
    if (!always_quoted && value.find_first_of(",\"\r\n") == std::string::npos) {
        std::fputs(value.c_str(), out);
        return;
    }
    std::fputc('"', out);
    for (const char c : value) {
        if (c == '"') std::fputc('"', out);
        std::fputc(c, out);
    }
    std::fputc('"', out);
}

void csv_row(FILE* out, const std::string* fields, size_t n, bool always_quoted)
{
    for (size_t i = 0; i < n; ++i) csv_field(out, fields[i], i == 0, always_quoted);
    // Each row ends in CRLF, including the header row.
    std::fputs("\r\n", out);
}

constexpr const char* CSV_COLUMNS[] = {
    "file", "size", "verdict", "message", "format", "pronom", "mime", "width", "height",
    "depth", "length", "type", "maptype", "maplength", "output", "raster_bytes", "data_bytes",
    "after", "appended", "trailing_bytes", "quirks", "finding_ids", "finding_offsets",
    "sha256", "pixels_sha256", "tool", "tool_version"};
// Both counts follow their arrays, so a new column name changes the count, and the matching fields
// array must then gain a value at the same position.
constexpr size_t CSV_COUNT = sizeof CSV_COLUMNS / sizeof CSV_COLUMNS[0];

constexpr const char* DROID_COLUMNS[] = {
    "ID", "PARENT_ID", "URI", "FILE_PATH", "NAME", "METHOD", "STATUS", "SIZE", "TYPE", "EXT",
    "LAST_MODIFIED", "EXTENSION_MISMATCH", "SHA256_HASH", "FORMAT_COUNT", "PUID", "MIME_TYPE",
    "FORMAT_NAME", "FORMAT_VERSION",
    // Added after DROID's own:
    "VERDICT", "FINDING_IDS", "FINDING_OFFSETS", "MESSAGE", "PIXELS_SHA256", "TOOL"};
constexpr size_t DROID_COUNT = sizeof DROID_COLUMNS / sizeof DROID_COLUMNS[0];

// Extensions a rasterfile is known by: Sun's own, by depth included.
constexpr const char* RASTER_EXTENSIONS[] = {"ras", "rast", "rs", "sun", "im1", "im8", "im24", "im32"};

// The extension is what follows the last dot, lowercased: "Photo.RAS" gives "ras". A name with no
// dot, or whose only dot comes first as in ".ras", has none.
std::string extension_of(const std::string& base)
{
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = base.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

// A path as a file: URI, every byte but the unreserved ones and '/'
// percent-encoded (so a name that is not UTF-8 is kept exactly).
std::string file_uri(const char* path)
{
    std::string uri = "file:";
    // The loop stops at the terminator, so strchr is never asked about byte 0, which it would
    // match. "/a b" becomes "file:/a%20b".
    for (const char* p = path; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("-._~/", c)) {
            uri += char(c);
        } else {
            char hex[4];
            // A percent sign, two upper-case hex digits and a terminator fill the four bytes; a
            // byte such as 0xE9 becomes %E9.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    return uri;
}

std::string number(uint64_t n) { return std::to_string(n); }
std::string number(int32_t n) { return std::to_string(n); }

}  // namespace

// "-" leaves the record with only its id. realpath's allocation is copied into storage and freed,
// and absolute_path points into storage, so storage must outlive file. A failed realpath or stat
// just leaves that part absent.
void rastinfo_csv_file_of(const char* name, uint64_t id, rastinfo_csv_file* file,
                          std::string* storage)
{
    *file = rastinfo_csv_file{id, nullptr, false, 0};
    if (std::strcmp(name, "-") == 0) return;
    if (char* real = realpath(name, nullptr)) {
        *storage = real;
        std::free(real);
        file->absolute_path = storage->c_str();
    }
    struct stat st;
    if (stat(name, &st) == 0) {
        file->has_mtime = true;
        file->mtime = int64_t(st.st_mtime);
    }
}

void rastinfo_write_csv_field(FILE* out, const std::string& value, bool first)
{
    csv_field(out, value, first, false);
}

void rastinfo_write_csv_header(FILE* out, int columns)
{
    // DROID's header and rows are always quoted; the plain CSV quotes a field only when it must.
    const bool droid = columns == RASTINFO_CSV_DROID;
    const char* const* names = droid ? DROID_COLUMNS : CSV_COLUMNS;
    const size_t n = droid ? DROID_COUNT : CSV_COUNT;
    // Sized for the longer column list so that either header fits in the same array.
    std::string fields[DROID_COUNT > CSV_COUNT ? DROID_COUNT : CSV_COUNT];
    for (size_t i = 0; i < n; ++i) fields[i] = names[i];
    csv_row(out, fields, n, droid);
}

void rastinfo_write_csv(FILE* out, const char* name, const rastinfo_record* r, int columns,
                        const rastinfo_csv_file* file)
{
    const bool raster = is_raster(r);
    const bool whole = converts(r);
    const std::string sha = r->has_sha256 ? hex_of(r->sha256) : "";
    const std::string pixels = r->has_pixels_sha256 ? hex_of(r->pixels_sha256) : "";
    const std::string size = r->size_known ? number(r->file_bytes) : "";
    if (columns == RASTINFO_CSV_DROID) {
        // Without file data the DROID row still has every column: id 0, and no path, URI or
        // modification time.
        const rastinfo_csv_file none{0, nullptr, false, 0};
        if (!file) file = &none;
        const char* slash = std::strrchr(name, '/');
        // The base name follows the last slash; when nothing follows it, as in "dir/", the whole
        // name is kept.
        const std::string base = slash && slash[1] ? slash + 1 : name;
        const std::string ext = extension_of(base);
        bool known_extension = false;
        // The input is flagged as having an extension mismatch only when it is a rasterfile and
        // its lowercased extension is none of the listed ones.
        for (const char* e : RASTER_EXTENSIONS) known_extension |= ext == e;
        char modified[32] = "";
        if (file->has_mtime) {
            const time_t t = time_t(file->mtime);
            struct tm utc;
            // The modification time is written in UTC, as in 2000-01-02T03:04:05; it stays empty
            // when there is none or gmtime_r fails.
            if (gmtime_r(&t, &utc)) std::strftime(modified, sizeof modified, "%Y-%m-%dT%H:%M:%S", &utc);
        }
        // Only an unreadable input gets the Error status; any other verdict is Done.
        const bool unreadable = r->verdict == RASTER_VERDICT_UNREADABLE;
        // Values follow DROID_COLUMNS one for one, the tool name and version joined by a space in
        // the last column.
        const std::string fields[DROID_COUNT] = {
            number(file->id),
            "",
            file->absolute_path ? file_uri(file->absolute_path) : "",
            file->absolute_path ? escaped(file->absolute_path) : "",
            escaped(base.c_str()),
            raster ? "Signature" : "",
            unreadable ? "Error" : "Done",
            size,
            "File",
            escaped(ext.c_str()),
            modified,
            raster && !known_extension ? "true" : "false",
            sha,
            raster ? "1" : "0",
            raster ? FORMAT_PRONOM : "",
            raster ? FORMAT_MIME : "",
            raster ? FORMAT_NAME : "",
            "",
            raster_verdict_name(r->verdict),
            finding_ids(r),
            finding_offsets(r),
            escaped(r->message),
            pixels,
            tool(" "),
        };
        csv_row(out, fields, DROID_COUNT, true);
        return;
    }
    const raster_header& h = r->header;
    const bool header = r->has_header;
    std::string quirks;
    // Set quirk names are joined by spaces, lowest bit first, as in the text writer.
    for (int i = 0; i < RASTER_QUIRK_COUNT; ++i) {
        if (!(r->quirks & (1u << i))) continue;
        if (!quirks.empty()) quirks += ' ';
        quirks += raster_quirk_name(1u << i);
    }
    // Values follow CSV_COLUMNS one for one; header and conversion fields are empty strings when
    // the record lacks them.
    const std::string fields[CSV_COUNT] = {
        escaped(name),
        size,
        raster_verdict_name(r->verdict),
        escaped(r->message),
        raster ? FORMAT_NAME : "",
        raster ? FORMAT_PRONOM : "",
        raster ? FORMAT_MIME : "",
        header ? number(h.width) : "",
        header ? number(h.height) : "",
        header ? number(h.depth) : "",
        header ? number(h.length) : "",
        header ? number(h.type) : "",
        header ? number(h.maptype) : "",
        header ? number(h.maplength) : "",
        whole ? format_name(r->pixels) : "",
        whole ? number(r->raster_bytes) : "",
        whole ? number(r->data_bytes) : "",
        whole ? after_name(r->after) : "",
        whole ? number(r->appended) : "",
        whole ? number(r->trailing_bytes) : "",
        quirks,
        finding_ids(r),
        finding_offsets(r),
        sha,
        pixels,
        rastinfo_tool_name(),
        rastinfo_tool_version(),
    };
    csv_row(out, fields, CSV_COUNT, false);
}

namespace {

// text as the body of a Python string literal in single quotes: UTF-8 as
// it is, a quote or backslash escaped, control characters as \xNN, and
// each byte that is not part of well-formed UTF-8 as \udcNN, the code
// Python's "surrogateescape" decoding gives it.
std::string python_text(const std::string& text)
{
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    // Each step uses one byte or one whole UTF-8 sequence, so i always lands on a sequence start.
    for (size_t i = 0; i < n;) {
        const uint8_t c = s[i];
        char esc[8];
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += char(c);
            ++i;
        } else if (const size_t k = pm_utf8_sequence(s + i, n - i); k > 0) {
            out.append(text, i, k);
            i += k;
        } else {
            std::snprintf(esc, sizeof esc, "\\udc%02x", c);
            out += esc;
            ++i;
        }
    }
    return out;
}

}  // namespace

void rastinfo_write_archivematica(FILE* out, const char* name, const rastinfo_record* r)
{
    // Valid passes, mended partly passes, and every other verdict fails.
    const char* outcome = r->verdict == RASTER_VERDICT_VALID    ? "pass"
                          : r->verdict == RASTER_VERDICT_MENDED ? "partial pass"
                                                                : "fail";
    std::string note;
    if (r->verdict == RASTER_VERDICT_VALID) {
        note = std::string("valid ") + FORMAT_NAME + " (" + FORMAT_PRONOM + "): converts as written";
    } else if (r->verdict == RASTER_VERDICT_MENDED) {
        note = std::string("mended ") + FORMAT_NAME + " (" + FORMAT_PRONOM + "): converts with ";
        for (int i = 0; i < r->finding_count; ++i) {
            const raster_finding& f = r->findings[i];
            // A finding's code, counted from RASTER_FINDING_LENGTH_LONG, selects the quirk bit
            // whose text explains the mend: the code two above it gives bit 4.
            note += (i ? "; " : "") + finding_text(f) + " (" +
                    raster_quirk_text(1u << (f.code - RASTER_FINDING_LENGTH_LONG)) + ")";
        }
    } else {
        // A failing note is the verdict name and message, followed by each finding in parentheses.
        note = std::string(raster_verdict_name(r->verdict)) + ": " + r->message;
        for (int i = 0; i < r->finding_count; ++i) note += " (" + finding_text(r->findings[i]) + ")";
    }
    // The record is written as a Python dict literal on one line; the note, name and tool go
    // through python_text so that quotes and odd bytes survive inside its single-quoted strings.
    std::fprintf(out,
                 "{'eventOutcomeInformation': '%s', 'eventOutcomeDetailNote': '%s', "
                 "'file': '%s', 'format': '%s', 'pronom': '%s', 'verdict': '%s', "
                 "'findings': '%s', 'tool': '%s'}\n",
                 outcome, python_text(note).c_str(), python_text(name).c_str(),
                 is_raster(r) ? FORMAT_NAME : "", is_raster(r) ? FORMAT_PRONOM : "",
                 raster_verdict_name(r->verdict), finding_ids(r).c_str(), python_text(tool(" ")).c_str());
}
