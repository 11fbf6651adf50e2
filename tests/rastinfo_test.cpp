// SPDX-License-Identifier: MIT
// rastinfo: the inspection over files made in code, each verdict checked
// against what rastconv itself does with the same bytes, and the built
// program's records, names, checksums and exit statuses.

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "record/record.h"
#include "support/source.h"

namespace {

// The record of bytes read as a regular file does (seekable) or as a pipe.
rastinfo_record inspect(const bytes& file, bool seekable, bool checksum = false)
{
    // Each call builds its own source over the caller's buffer, so a record read as a regular file
    // and one read as a pipe start from the same bytes and can be compared field by field.
    pm_source source;
    pm_source_open_memory(&source, file.data(), file.size(), seekable);
    // The status the inspection returns is discarded with a cast; every test reads the outcome
    // from the record's verdict, message and findings instead.
    rastinfo_record record;
    (void)rastinfo_inspect(&source, checksum, &record);
    pm_source_close(&source);
    return record;
}

// Every field of a record, as the JSON writer puts them.
std::string json_of(const rastinfo_record& record, const char* name = "f")
{
    char* text = nullptr;
    size_t size = 0;
    // open_memstream grows a heap buffer behind the FILE; text and size hold the final output only
    // once the stream is flushed or closed, which is why the string is built after fclose.
    FILE* out = open_memstream(&text, &size);
    rastinfo_write_json(out, name, &record);
    std::fclose(out);
    std::string s(text, size);
    // The buffer open_memstream made belongs to the caller and is released with free, not delete.
    std::free(text);
    return s;
}

// Walks the quirk bits from 0 up to RASTER_QUIRK_COUNT - 1 and joins the name of each set bit with
// single spaces, so the text follows flag order: bits 2 and 5 set give the name of bit 2, a space,
// then that of bit 5. Bits at or above the count are never looked at, and 0 gives an empty string.
std::string quirk_names(uint32_t quirks)
{
    std::string names;
    for (int i = 0; i < RASTER_QUIRK_COUNT; ++i)
        if (quirks & (1u << i))
            names += std::string(names.empty() ? "" : " ") + raster_quirk_name(1u << i);
    return names;
}

// Two lowercase hex digits per byte; the three-char buffer holds both digits and snprintf's
// terminating NUL, so {0x0a, 0xff} gives "0aff".
std::string hex(const uint8_t* b, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", unsigned(b[i]));
        s += two;
    }
    return s;
}

// The digest of the whole buffer with nettle's SHA-256, as 64 lowercase hex characters, the form
// the JSON and CSV fields are compared against.
std::string sha256_hex(const bytes& b)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, b.size(), b.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return hex(digest, sizeof digest);
}

// The value of "key" in a JSON line: a string's contents as written, or
// the bare value.
std::string json_value(const std::string& line, const std::string& key)
{
    // The first match of "key": anywhere in the line wins, one inside a nested object included, so
    // callers ask only for keys that appear once; a key not found gives the marker "<missing>",
    // which no expected value equals.
    const std::string k = "\"" + key + "\":";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "<missing>";
    size_t from = at + k.size();
    // A bare value runs to the next comma or closing brace: "size":40, gives 40, and a JSON null
    // comes back as the text null, which the tests compare against directly.
    if (line[from] != '"') return line.substr(from, line.find_first_of(",}", from) - from);
    std::string value;
    for (++from; from < line.size() && line[from] != '"'; ++from) {
        // A backslash and the character after it are both copied, so an escaped quote does not end
        // the value and escapes stay as written: the value a\"b comes back as a\"b, not a"b.
        if (line[from] == '\\') value += line[from++];
        value += line[from];
    }
    return value;
}

// Splits on newlines and drops them; a final newline adds no empty element while empty lines in
// between do, so "a\n\nb\n" gives a, an empty string, and b.
std::vector<std::string> lines_of(const std::string& s)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < s.size();) {
        const size_t end = s.find('\n', at);
        lines.push_back(s.substr(at, end - at));
        // When no newline remains, end is npos, the last substring takes the rest and the position
        // jumps to the end, which stops the loop.
        at = end == std::string::npos ? s.size() : end + 1;
    }
    return lines;
}

// The given magic word followed by words - 1 words of 1; with the fixtures' words, 4 of them make
// the 16 bytes the "magic number and 12 bytes" case reports.
bytes header_bytes(int32_t magic, size_t words)
{
    bytes b;
    put_word(b, magic);
    for (size_t i = 1; i < words; ++i) put_word(b, 1);
    return b;
}

// The start of rastconv's message for any failure to read the image itself; the too-large case
// adds its own detail after a colon.
const std::string IMAGE = "unable to read in the image from the rasterfile";
// Three 8-bit pixels a row and two rows; each row is stored as four bytes, the last a zero filler,
// so the file is 32 header bytes plus 8, the 40 the JSON test expects.
const bytes GREY = make_raster({.width = 3, .height = 2, .data = {1, 2, 3, 0, 4, 5, 6, 0}});
// Byte-encoded, five wide and two high, so 6 bytes a row with the filler, 12 decoded. Traced:
// 0x41; 0x80 0x00 is one literal 0x80; 0x80 0x02 0x42 is three 0x42; 0x00 ends row 0 as 41 80 42
// 42 42 00; 0x80 0x04 0x43 is five 0x43 and the final 0x00 is row 1's filler. Its 11 data bytes
// are the data_bytes checked later.
const bytes ENCODED = make_raster(
    {.width = 5, .height = 2, .type = 2,
     .data = {0x41, 0x80, 0x00, 0x80, 0x02, 0x42, 0x00, 0x80, 0x04, 0x43, 0x00}});

// One row of the verdict table: the bytes, the verdict and quirks expected from the inspection,
// and what rastconv prints for the same input.
struct verdict_case {
    const char* name;
    bytes file;
    int verdict;
    std::string quirks;   // their names, in the order of the flags
    std::string output;   // PBM, PGM or PPM when the file converts
    std::string message;  // rastconv's for an invalid file; what the file is for the others
    std::string findings; // "RAS-NNN@offset", or "RAS-NNN@offset/row", separated by spaces
};

// The findings of a record as the table above writes them.
std::string findings_of(const rastinfo_record& r)
{
    // Each finding becomes its ID, an @, the offset or - when it has none, and /row when the row
    // is not negative: a row-padding finding at byte 38 in row 0 reads RAS-007@38/0. Findings are
    // joined with single spaces in record order.
    std::string text;
    for (int i = 0; i < r.finding_count; ++i) {
        const raster_finding& f = r.findings[i];
        // Eight chars hold a seven-character RAS-NNN ID and its terminator.
        char id[8];
        raster_finding_id(f.code, id);
        text += (i ? " " : "") + std::string(id) + "@" +
                (f.has_offset ? std::to_string(f.offset) : "-") +
                (f.row >= 0 ? "/" + std::to_string(f.row) : "");
    }
    return text;
}

// The SHA-256 of what rastconv writes after its PNM header: the header
// ends at the newline after the maxval (or, for PBM, after the sizes).
std::string pnm_samples_sha256(const std::string& pnm)
{
    // PBM (P4) has two header lines, magic and sizes; PGM and PPM add a maxval line, so three
    // newlines are skipped. "P5\n3 2\n255\n" followed by six samples hashes just those six bytes.
    // The count takes the header to have no comment lines.
    size_t at = 0;
    const int lines = pnm.compare(0, 2, "P4") == 0 ? 2 : 3;
    for (int i = 0; i < lines; ++i) at = pnm.find('\n', at) + 1;
    return sha256_hex(from_string(pnm.substr(at)));
}

}  // namespace

// Each verdict, each quirk and each refusal, the same from a file and from
// a pipe, and what rastconv does with the same bytes: converts what is
// valid or mended into the output named, refuses the rest with the same
// message.
TEST(Rastinfo, VerdictsAgreeWithRastconv)
{
    // Grouped by verdict: valid, mended, invalid, not a rasterfile. Finding offsets are file
    // offsets: the header words sit at 0 (magic), 4 width, 8 height, 12 depth, 16 length, 20 type,
    // 24 maptype and 28 maplength, and the colormap or data begin at 32. So RAS-103@8 points at
    // the height, RAS-001@16 at the length, and RAS-006@38 at the seventh byte of a 7-byte
    // equal-RGB map, the one left over once each third takes two.
    const verdict_case cases[] = {
        {"depth 1, 17 wide, filler zero",
         make_raster({.width = 17, .height = 2, .depth = 1,
                      .data = {0xff, 0xff, 0x80, 0x00, 0x12, 0x34, 0x80, 0x00}}),
         RASTER_VERDICT_VALID, "", "PBM", "", ""},
        {"depth 1 with a colour map",
         make_raster({.width = 2, .depth = 1, .maptype = 1, .map = {255, 0, 0, 0, 0, 255},
                      .data = {0x40, 0}}),
         RASTER_VERDICT_VALID, "", "PPM", "", ""},
        {"depth 8 grey, odd width, filler zero", GREY, RASTER_VERDICT_VALID, "", "PGM", "", ""},
        {"depth 8, colour equal-RGB map",
         make_raster({.width = 2, .maptype = 1, .map = {5, 6, 5, 7, 5, 6}, .data = {1, 0}}),
         RASTER_VERDICT_VALID, "", "PPM", "", ""},
        {"depth 8, raw map",
         make_raster({.width = 2, .maptype = 2, .map = {10, 20, 30}, .data = {2, 0}}),
         RASTER_VERDICT_VALID, "", "PGM", "", ""},
        {"depth 24", make_raster({.depth = 24, .data = {0x10, 0x20, 0x30, 0}}), RASTER_VERDICT_VALID, "",
         "PPM", "", ""},
        {"depth 24, RGB type", make_raster({.depth = 24, .type = 3, .data = {0x10, 0x20, 0x30, 0}}),
         RASTER_VERDICT_VALID, "", "PPM", "", ""},
        {"depth 32: the first byte of a pixel is no filler",
         make_raster({.width = 2, .depth = 32, .data = {0x99, 1, 2, 3, 0x99, 4, 5, 6}}),
         RASTER_VERDICT_VALID, "", "PPM", "", ""},
        {"byte-encoded, length exact", ENCODED, RASTER_VERDICT_VALID, "", "PGM", "", ""},

        {"length holds the decoded size",
         make_raster({.width = 4, .height = 2, .length = 8, .type = 2, .data = {0x80, 0x07, 0x41}}),
         RASTER_VERDICT_MENDED, "length-long", "PGM", "", "RAS-001@16"},
        {"byte-encoded, length 0", make_raster({.width = 4, .length = 0, .type = 2}),
         RASTER_VERDICT_MENDED, "length-zero", "PGM", "", "RAS-002@16"},
        {"a run past the end of the image",
         make_raster({.width = 4, .type = 2, .data = {0x80, 0x05, 0x41}}), RASTER_VERDICT_MENDED,
         "run-cut", "PGM", "", "RAS-003@32"},
        {"bytes past the image, after a run that fills it",
         make_raster({.width = 4, .type = 2, .data = {0x80, 0x03, 0x41, 0x42}}), RASTER_VERDICT_MENDED,
         "run-cut", "PGM", "", "RAS-003@35"},
        {"a run split between two pieces of input, past the image and over its filler",
         make_raster({.width = 262145, .type = 2,
                      .data = bytes(262143, 1) + bytes{0x80, 0x05, 0x41}}),
         RASTER_VERDICT_MENDED, "run-cut row-padding", "PGM", "", "RAS-003@262175 RAS-007@262175/0"},
        {"an escape cut off, the rest zero",
         make_raster({.width = 4, .type = 2, .data = {0x41, 0x80}}), RASTER_VERDICT_MENDED,
         "escape-cut zero-filled", "PGM", "", "RAS-004@33 RAS-005@34/0"},
        {"data ends before the image, rows zero",
         make_raster({.width = 4, .height = 2, .type = 2, .data = {0x41, 0x42}}), RASTER_VERDICT_MENDED,
         "zero-filled", "PGM", "", "RAS-005@34/0"},
        {"equal-RGB maplength 7: one byte left over for the image",
         make_raster({.width = 2, .maptype = 1, .map = {1, 2, 1, 2, 1, 2, 0xaa}, .data = {1}}),
         RASTER_VERDICT_MENDED, "map-remainder", "PGM", "", "RAS-006@38"},
        {"depth 1, a filler bit set",
         make_raster({.width = 9, .depth = 1, .data = {0xff, 0xc0}}), RASTER_VERDICT_MENDED,
         "row-padding", "PBM", "", "RAS-007@33/0"},
        {"depth 1, a whole filler byte set",
         make_raster({.width = 1, .depth = 1, .data = {0x80, 0x01}}), RASTER_VERDICT_MENDED,
         "row-padding", "PBM", "", "RAS-007@33/0"},
        {"depth 8, the filler of the second row set",
         make_raster({.width = 3, .height = 2, .data = {1, 2, 3, 0, 4, 5, 6, 7}}),
         RASTER_VERDICT_MENDED, "row-padding", "PGM", "", "RAS-007@39/1"},
        {"depth 24, filler set",
         make_raster({.depth = 24, .data = {1, 2, 3, 9}}), RASTER_VERDICT_MENDED, "row-padding", "PPM", "", "RAS-007@35/0"},
        {"byte-encoded, a run over the filler",
         make_raster({.width = 3, .height = 2, .type = 2, .data = {0x80, 0x07, 0x41}}),
         RASTER_VERDICT_MENDED, "row-padding", "PGM", "", "RAS-007@32/0"},

        {"width 0", make_raster({.width = 0}), RASTER_VERDICT_INVALID, "", "", "invalid cols: 0", "RAS-102@4"},
        {"height -3", make_raster({.height = -3}), RASTER_VERDICT_INVALID, "", "", "invalid rows: -3", "RAS-103@8"},
        {"colormap cut short", make_raster({.maptype = 2, .maplength = 10, .map = {1, 2, 3}}),
         RASTER_VERDICT_INVALID, "", "", "unable to skip colormap data", "RAS-106@35"},
        {"colormap type 5", make_raster({.maptype = 5, .map = {1, 2, 3}, .data = {7, 0}}),
         RASTER_VERDICT_INVALID, "", "", "unknown colormap type", "RAS-105@24"},
        {"depth 16", make_raster({.depth = 16, .data = {0, 0}}), RASTER_VERDICT_INVALID, "", "",
         "invalid depth: 16.  Can only handle depth 1, 8, 24, or 32.", "RAS-108@12"},
        {"depth 24 with a map of one entry",
         make_raster({.depth = 24, .maptype = 1, .map = {1, 2, 3}, .data = {0, 0, 0, 0}}),
         RASTER_VERDICT_INVALID, "", "", "this depth-24 rasterfile has a non-standard colormap - type 1 length 3", "RAS-107@24"},
        {"old type", make_raster({.type = 0, .data = {7, 0}}), RASTER_VERDICT_INVALID, "", "",
         "old rasterfile type is not supported", "RAS-110@20"},
        {"TIFF type", make_raster({.type = 4, .data = {7, 0}}), RASTER_VERDICT_INVALID, "", "",
         "tiff rasterfile type is not supported", "RAS-111@20"},
        {"IFF type", make_raster({.type = 5, .data = {7, 0}}), RASTER_VERDICT_INVALID, "", "",
         "iff rasterfile type is not supported", "RAS-112@20"},
        {"experimental type", make_raster({.type = 0xffff, .data = {7, 0}}), RASTER_VERDICT_INVALID, "",
         "", "experimental rasterfile type is not supported", "RAS-113@20"},
        {"type 9", make_raster({.type = 9, .data = {7, 0}}), RASTER_VERDICT_INVALID, "", "",
         "unknown rasterfile type", "RAS-114@20"},
        {"too large", make_raster({.width = INT32_MAX, .height = 1000000}), RASTER_VERDICT_INVALID, "",
         "", IMAGE + ": 2147483647 x 1000000 pixels at depth 8 is too large", "RAS-109@4"},
        {"byte-encoded, negative length", make_raster({.length = -1, .type = 2, .data = {7, 0}}),
         RASTER_VERDICT_INVALID, "", "", IMAGE, "RAS-115@16"},
        {"stored rows cut short", make_raster({.width = 3, .height = 2, .data = {1, 2, 3}}),
         RASTER_VERDICT_INVALID, "", "", IMAGE, "RAS-116@35"},
        {"byte-encoded data ends before the image and before its length",
         make_raster({.width = 4, .height = 2, .length = 20, .type = 2, .data = {0x41, 0x42}}),
         RASTER_VERDICT_INVALID, "", "", IMAGE, "RAS-116@34"},

        {"empty", {}, RASTER_VERDICT_NOT_RASTERFILE, "", "", "empty file", "RAS-201@0"},
        {"a PPM image", from_string("P6\n1 1\n255\n\x01\x02\x03"), RASTER_VERDICT_NOT_RASTERFILE, "", "",
         "not a rasterfile", "RAS-202@0"},
        {"byte-swapped magic number", header_bytes(int32_t(0x956aa659), 8) + bytes{7, 0},
         RASTER_VERDICT_NOT_RASTERFILE, "", "", "rasterfile with a little-endian header, not supported", "RAS-203@0"},
        {"the magic number and 12 bytes", header_bytes(RASTER_MAGIC, 4), RASTER_VERDICT_NOT_RASTERFILE,
         "", "", "shorter than a rasterfile header (16 bytes)", "RAS-204@16"},
        {"the magic number's first byte", {0x59}, RASTER_VERDICT_NOT_RASTERFILE, "", "",
         "shorter than a rasterfile header (1 byte)", "RAS-204@1"},
        {"two bytes that are not it", {0x59, 0x00}, RASTER_VERDICT_NOT_RASTERFILE, "", "",
         "not a rasterfile", "RAS-202@0"},
    };
    // Traced for the split run: 262143 bytes of 1 fill offsets 32 to 262174, so the escape starts
    // at 262175; width 262145 is odd, so a row holds 262146 bytes with the filler last, and the
    // six 0x41 of 0x80 0x05 0x41 would need 262149, overrunning the row (run-cut) and writing 0x41
    // into the filler (row-padding).
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rastinfo_record r = inspect(c.file, true);
        // Verdicts are compared by name so that a mismatch prints words rather than enum numbers.
        EXPECT_STREQ(raster_verdict_name(r.verdict), raster_verdict_name(c.verdict));
        // For the cut escape, 0x41 sits at 32 and 0x80 at 33 lacks its count, so escape-cut is at
        // 33 and the zero fill of row 0 begins at 34.
        EXPECT_EQ(quirk_names(r.quirks), c.quirks);
        EXPECT_EQ(r.message, c.message);
        // file_bytes counts every byte of the input: 0 for the empty file, and bytes past the
        // image too.
        EXPECT_EQ(r.file_bytes, c.file.size());
        // Only the verdicts ordered at or below MENDED, valid and mended, the ones the table gives
        // an output for, are checked for the output name.
        if (c.verdict <= RASTER_VERDICT_MENDED) {
            EXPECT_EQ(json_value(json_of(r), "output"), c.output);
        }
        EXPECT_EQ(findings_of(r), c.findings);
        // The record read without seeking must write the same JSON, byte for byte, as the seekable
        // one, so every field, offset and finding agrees between a file and a pipe.
        EXPECT_EQ(json_of(inspect(c.file, false)), json_of(r)) << "read as a pipe";

        const run_result conv = run_program({RASTCONV_PATH}, c.file);
        if (c.verdict <= RASTER_VERDICT_MENDED) {
            EXPECT_EQ(conv.status, 0);
            // rastconv names the kind of PNM it writes on standard error even when it succeeds.
            EXPECT_EQ(conv.err, "rastconv: writing " + c.output + " file\n");
            // The pixels' digest is that of rastconv's samples.
            pm_source source;
            pm_source_open_memory(&source, c.file.data(), c.file.size(), true);
            // The pixel digest is added to a copy so r stays as inspected; the source is opened
            // again because the one inside inspect was already closed.
            rastinfo_record hashed = r;
            rastinfo_hash_pixels(&source, 0, &hashed);
            pm_source_close(&source);
            ASSERT_TRUE(hashed.has_pixels_sha256);
            // The digest over the decoded pixels must match rastconv's samples after its PNM
            // header, so for mended files it covers the pixels as rastconv writes them, not as
            // stored.
            EXPECT_EQ(hex(hashed.pixels_sha256, 32), pnm_samples_sha256(conv.out));
        } else {
            // For a file that is not a rasterfile rastconv gives only its generic header message;
            // for an invalid one it gives the very message the record carries.
            const std::string message = c.verdict == RASTER_VERDICT_INVALID
                                            ? c.message
                                            : "unable to read in rasterfile header";
            EXPECT_EQ(conv.status, 1);
            EXPECT_EQ(conv.err, "rastconv: " + message + "\n");
        }
    }
}

// What lies after the image: nothing, bytes, or rasterfiles back to back,
// each read through the decoder to find where the next one begins.
TEST(Rastinfo, FindsWhatFollowsTheImage)
{
    // A complete header of type 4, a refused type, which is never counted as an appended image.
    const bytes tiff = make_raster({.type = 4, .data = {7, 0}});
    // after is the JSON summary; appended counts whole rasterfiles after the first; trailing
    // counts the bytes left after those; magic says whether the leftover bytes begin with the
    // rasterfile magic number.
    struct {
        const char* name;
        bytes file;
        std::string after;
        uint64_t appended;
        uint64_t trailing;
        bool magic;
    } const cases[] = {
        {"nothing", GREY, "nothing", 0, 0, false},
        {"five bytes", GREY + from_string("hello"), "trailing", 0, 5, false},
        {"two rasterfiles", GREY + ENCODED + GREY, "appended", 2, 0, false},
        {"a rasterfile, then bytes", GREY + ENCODED + bytes{1, 2, 3}, "appended", 1, 3, false},
        {"a rasterfile cut short", GREY + bytes(GREY.begin(), GREY.begin() + 20), "trailing", 0,
         20, true},
        {"a whole one, then one of a refused type", ENCODED + GREY + tiff, "appended", 1,
         tiff.size(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rastinfo_record r = inspect(c.file, true);
        // Every file here starts with GREY or ENCODED, so the verdict is the first image's and
        // stays valid whatever follows.
        EXPECT_EQ(r.verdict, RASTER_VERDICT_VALID);
        const std::string json = json_of(r);
        // after is nothing, trailing or appended; a file with appended rasterfiles and leftover
        // bytes says appended, with the bytes still counted in trailing_bytes.
        EXPECT_EQ(json_value(json, "after"), c.after);
        EXPECT_EQ(r.appended, c.appended);
        EXPECT_EQ(r.trailing_bytes, c.trailing);
        EXPECT_EQ(r.trailing_magic, c.magic);
        // Reading as a pipe must find the same boundaries between images.
        EXPECT_EQ(json_of(inspect(c.file, false)), json) << "read as a pipe";
        // The pixels are the first image's, whatever follows it.
        pm_source source;
        pm_source_open_memory(&source, c.file.data(), c.file.size(), true);
        rastinfo_record hashed = r;
        rastinfo_hash_pixels(&source, 0, &hashed);
        pm_source_close(&source);
        // rastconv converts only the first image, so the digest of its samples stands for the
        // first image's pixels.
        EXPECT_EQ(hex(hashed.pixels_sha256, 32),
                  pnm_samples_sha256(run_program({RASTCONV_PATH}, c.file).out));
    }
    // The boundary comes from decoding: ENCODED's header and its 11 encoded bytes end the first
    // file, and the GREY after it is an appended rasterfile, not part of the image.
    const rastinfo_record first_encoded = inspect(ENCODED + GREY, true);
    EXPECT_EQ(first_encoded.raster_bytes, ENCODED.size());
    EXPECT_EQ(first_encoded.data_bytes, 11u);
}

TEST(Rastinfo, TextRecord)
{
    // 32 header bytes, a 6-byte equal-RGB colormap and 3 data bytes make 41, then GREY's 40 and
    // "xy" make 83. The run 0x80 0x07 0x01 is eight 0x01 bytes for two 4-byte rows of three
    // pixels, so each row's filler is 1: row-padding at offset 38, where the run starts after the
    // map.
    const std::string path = write_temp_file(
        "text.ras", make_raster({.width = 3, .height = 2, .type = 2, .maptype = 1,
                                 .map = {1, 2, 1, 2, 1, 2}, .data = {0x80, 0x07, 0x01}}) +
                        GREY + from_string("xy"));
    // The text form: the file name alone on a line, labelled fields indented below it, and a blank
    // line closing the record.
    const run_result r = run_program({RASTINFO_PATH, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, path + "\n"
                     "  size       83 bytes\n"
                     "  format     Sun rasterfile, PRONOM x-fmt/184, MIME image/x-sun-raster\n"
                     "  header     width 3, height 2, depth 8, length 3\n"
                     "             type 2 (byte-encoded), maptype 1 (equal-rgb), maplength 6\n"
                     "  occupies   41 bytes, 3 of them image data\n"
                     "  after      1 rasterfile appended, then 2 trailing bytes\n"
                     "  output     PGM\n"
                     "  verdict    mended\n"
                     "  quirk      row-padding: the filler at the end of the stored rows is not zero\n"
                     "  finding    RAS-007 row-padding, offset 38, row 0\n"
                     "\n");
}

// One object per line, the same keys in the same order whatever the
// verdict, strings escaped; standard input read from a file and a pipe.
TEST(Rastinfo, JsonLines)
{
    const std::string valid = write_temp_file("valid.ras", GREY);
    // Length 10 claims more than the 4 data bytes; 0x80 0x03 0x41 fills the 4-wide row, so 0x78
    // lies past the image, giving length-long and run-cut, and nothing after.
    const std::string mended = write_temp_file(
        "mended.ras",
        make_raster({.width = 4, .length = 10, .type = 2, .data = {0x80, 0x03, 0x41, 0x78}}));
    const std::string invalid =
        write_temp_file("invalid.ras", make_raster({.type = 9, .data = {7, 0}}));
    // A name with a quote, a backslash and a tab, to check JSON escaping; "hello" is not a
    // rasterfile.
    const std::string quoted = write_temp_file("a \"quoted\"\\name\t.ras", from_string("hello"));
    const std::string missing = valid + ".missing";
    // One record per argument, the missing file's included, and "-" reading GREY from standard
    // input, here without stdin_pipe set.
    const run_result r =
        run_program({RASTINFO_PATH, "--json", valid, mended, invalid, quoted, missing, "-"}, GREY);
    // The missing file sets the status to 3, the worst of the inputs, and is the only thing
    // written to standard error.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "rastinfo: " + missing + ": No such file or directory\n");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u);

    // The keys every record carries, in the order written, whatever the verdict.
    const char* keys[] = {"file", "size", "format", "pronom", "mime", "header", "pixels",
                          "over_max_pixels", "raster_bytes", "data_bytes", "after", "appended", "trailing_bytes",
                          "trailing_magic", "output", "verdict", "quirks", "message", "sha256",
                          "findings", "pixels_sha256", "tool", "tool_version"};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        size_t at = 0;
        for (const char* key : keys) {
            const size_t found = line.find(std::string("\"") + key + "\":", at);
            EXPECT_NE(found, std::string::npos) << key;
            // Each key is searched from the previous key's match, which also checks their order;
            // when one is not found the position stays, so the keys after it are still checked.
            at = found == std::string::npos ? at : found;
        }
    }
    EXPECT_EQ(json_value(lines[0], "verdict"), "valid");
    EXPECT_EQ(json_value(lines[0], "pronom"), "x-fmt/184");
    EXPECT_EQ(json_value(lines[0], "mime"), "image/x-sun-raster");
    // The header object is written in full, type and maptype each followed by their names.
    EXPECT_NE(lines[0].find("\"header\":{\"width\":3,\"height\":2,\"depth\":8,\"length\":8,\"type\":1,"
                            "\"type_name\":\"standard\",\"maptype\":0,\"maptype_name\":\"none\","
                            "\"maplength\":0}"),
              std::string::npos);
    EXPECT_EQ(json_value(lines[0], "size"), "40");
    // Without a checksum option the whole-file digest is written as null.
    EXPECT_EQ(json_value(lines[0], "sha256"), "null");

    EXPECT_EQ(json_value(lines[1], "verdict"), "mended");
    // Quirks are an array of names in flag order.
    EXPECT_NE(lines[1].find("\"quirks\":[\"length-long\",\"run-cut\"]"), std::string::npos);
    EXPECT_EQ(json_value(lines[1], "after"), "nothing");

    EXPECT_EQ(json_value(lines[2], "verdict"), "invalid");
    EXPECT_EQ(json_value(lines[2], "message"), "unknown rasterfile type");
    EXPECT_EQ(json_value(lines[2], "output"), "null");

    EXPECT_NE(lines[3].find("a \\\"quoted\\\"\\\\name\\t.ras\""), std::string::npos);
    EXPECT_EQ(json_value(lines[3], "verdict"), "not-rasterfile");
    // A file that is not a rasterfile has no format.
    EXPECT_EQ(json_value(lines[3], "format"), "null");
    EXPECT_EQ(json_value(lines[3], "message"), "not a rasterfile");

    EXPECT_EQ(json_value(lines[4], "verdict"), "unreadable");
    // A file that could not be opened has no size.
    EXPECT_EQ(json_value(lines[4], "size"), "null");

    EXPECT_EQ(json_value(lines[5], "file"), "-");
    EXPECT_EQ(json_value(lines[5], "verdict"), "valid");
    // Standard input as a pipe, with the short flag -j, must give the same line as the run above,
    // where stdin_pipe was not set.
    const run_result piped = run_program({RASTINFO_PATH, "-j", "-"}, GREY, {.stdin_pipe = true});
    EXPECT_EQ(piped.out, lines[5] + "\n");
}

// A name that is not UTF-8 comes back byte for byte from the \udcXX
// escapes that stand for its stray bytes; the text form shows them as \xNN.
TEST(Rastinfo, NamesThatAreNotUtf8)
{
    // 0xe9 and 0xff are bytes that cannot stand alone in UTF-8.
    const std::string path = write_temp_file("caf\xe9-\xff.ras", GREY);
    const run_result j = run_program({RASTINFO_PATH, "-j", path});
    EXPECT_EQ(j.status, 0);
    const std::string file = json_value(j.out, "file");
    EXPECT_EQ(file.substr(file.size() - 20), "caf\\udce9-\\udcff.ras");
    std::string name;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file.compare(i, 4, "\\udc") == 0 && i + 6 <= file.size()) {
            name += char(std::stoi(file.substr(i + 4, 2), nullptr, 16));
            i += 5;
        } else {
            name += file[i];
        }
    }
    // Undoing the escapes gives back the name rastinfo was given, byte for byte.
    EXPECT_EQ(name, path);

    const run_result t = run_program({RASTINFO_PATH, path});
    // The path's last 10 bytes, "caf", two stray bytes, "-" and ".ras", print as 16 characters in
    // the text form, so the escaped part starts where those bytes started.
    EXPECT_EQ(lines_of(t.out)[0].substr(path.size() - 10), "caf\\xe9-\\xff.ras");

    const std::string utf8 = write_temp_file("caf\xc3\xa9.ras", GREY);
    const run_result u = run_program({RASTINFO_PATH, "-j", utf8});
    // Valid UTF-8, here é as two bytes, comes back unescaped.
    EXPECT_EQ(json_value(u.out, "file"), utf8);
}

// Files listed rather than named, and a file of a few bytes that describes
// far more pixels than a batch converts: rastconv alone converts it, so its
// verdict stands, and it is named as beyond the limit.
TEST(Rastinfo, ListedFilesAndThePixelLimit)
{
    const std::string small = write_temp_file("small.ras", GREY);
    // 2^20 by 2^20 pixels is 2^40 = 1099511627776; 0x80 0xff 0x00 is a run of 256 zero bytes, and
    // the rows past the data are zero-filled, so three bytes stand for the whole image.
    const std::string zeros = write_temp_file(
        "zeros.ras",
        make_raster({.width = 1 << 20, .height = 1 << 20, .type = 2, .data = {0x80, 0xff, 0}}));
    // --files-from takes names each ended by a NUL byte, here read from standard input.
    const std::string list = small + '\0' + zeros + '\0';
    const run_result j = run_program({RASTINFO_PATH, "-j", "--files-from", "-"}, from_string(list));
    EXPECT_EQ(j.status, 0) << j.err;
    const std::vector<std::string> lines = lines_of(j.out);
    ASSERT_EQ(lines.size(), 2u);
    // GREY's 6 pixels are within the default limit.
    EXPECT_EQ(json_value(lines[0], "over_max_pixels"), "false");
    EXPECT_EQ(json_value(lines[1], "verdict"), "mended");  // rows past the data are zero
    EXPECT_EQ(json_value(lines[1], "pixels"), "1099511627776");
    EXPECT_EQ(json_value(lines[1], "over_max_pixels"), "true");
    const run_result t = run_program({RASTINFO_PATH, zeros});
    EXPECT_NE(t.out.find("  limit      1099511627776 pixels, more than the 17179869184 a batch "
                         "converts (--max-pixels)\n"),
              std::string::npos)
        << t.out;
    // GREY's 6 pixels exceed a limit of 5; the finding points at offset 4, the width, and has no
    // row.
    const run_result lower = run_program({RASTINFO_PATH, "-j", "--max-pixels", "5", small});
    EXPECT_EQ(json_value(lower.out, "over_max_pixels"), "true");
    EXPECT_NE(lower.out.find("\"findings\":[{\"id\":\"RAS-104\",\"name\":\"pixel-limit\","
                             "\"offset\":4,\"row\":null}]"),
              std::string::npos)
        << lower.out;

    // Zero, a negative number, no number, an empty string, and 2^64, one past the largest 64-bit
    // unsigned value, are refused as command-line errors with nothing on standard output.
    for (const char* bad : {"0", "-1", "x", "", "18446744073709551616"}) {
        SCOPED_TRACE(bad);
        const run_result r = run_program({RASTINFO_PATH, "--max-pixels", bad, small});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
    }
    // An unreadable list counts as an input that cannot be read: status 3.
    const run_result unlisted = run_program({RASTINFO_PATH, "--files-from", small + ".missing"});
    EXPECT_EQ(unlisted.status, 3);
    EXPECT_NE(unlisted.err.find("cannot read the list of files"), std::string::npos);
}

// The SHA-256 of the whole file, from the reads the inspection makes: of a
// small fixed file (worked out with sha256sum), and of files whose
// colormap and image data span several of the source's windows, from a
// file and from a pipe, whatever the verdict.
TEST(Rastinfo, ChecksumOfTheWholeFile)
{
    // GREY's 40 bytes and the 4 of "tail", 44 bytes in all.
    const bytes small = GREY + from_string("tail");
    const std::string known = "5d4a84a89da5ec9253363392c6b7edf75d41ae54f6086223560edaec36ba9496";
    // -jc joins -j and -c in one argument.
    const run_result s = run_program({RASTINFO_PATH, "-jc", write_temp_file("small.ras", small)});
    EXPECT_EQ(json_value(s.out, "sha256"), known);
    const run_result t =
        run_program({RASTINFO_PATH, "--checksum", "-"}, small, {.stdin_pipe = true});
    // The text form prints the digest on its own labelled line, here read from a pipe.
    EXPECT_NE(t.out.find("\n  sha256     " + known + "\n"), std::string::npos);

    bytes big_map(300000);
    // Map bytes from i * 7 + 3 reduced modulo 256, so neighbouring bytes always differ by 7 modulo
    // 256.
    for (size_t i = 0; i < big_map.size(); ++i) big_map[i] = uint8_t(i * 7 + 3);
    // 601 pixels a row and one byte of filler, zero.
    bytes rows(602 * 1000);
    // Column 601 of each 602-byte row is the filler and set to 0; the rest follow i * 13 + 1
    // modulo 256.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i % 602 == 601 ? 0 : i * 13 + 1);
    // 32 + 300000 + 602000 bytes of the first file, then GREY and 70000 bytes of 0x5a.
    const bytes large = make_raster({.width = 601, .height = 1000, .maptype = 2, .map = big_map,
                                     .data = rows}) +
                        GREY + bytes(70000, 0x5a);
    // The cut case keeps 500000 - 32 - 300000 = 199968 of the 602000 row bytes, so the map is
    // whole and the rows short; the 0x42 file and the empty one fail at the header.
    struct {
        const char* name;
        bytes file;
        const char* verdict;
    } const cases[] = {
        {"valid, a 300 KB colormap, 600 KB of rows, a rasterfile and 70 KB after", large, "valid"},
        {"invalid: the rows cut short", bytes(large.begin(), large.begin() + 500000), "invalid"},
        {"not a rasterfile", bytes(400000, 0x42), "not-rasterfile"},
        {"empty", {}, "not-rasterfile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pixels' digest, also from a pipe (read again from a copy).
        const run_result conv = run_program({RASTCONV_PATH}, c.file);
        const std::string pixels =
            conv.status == 0 ? pnm_samples_sha256(conv.out) : std::string("null");
        // The same bytes given as a file and as a pipe must yield the same size, whole-file digest
        // and pixel digest.
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(pipe ? "from a pipe" : "from a file");
            const run_result r =
                run_program({RASTINFO_PATH, "-jc", "-"}, c.file, {.stdin_pipe = pipe});
            EXPECT_EQ(json_value(r.out, "verdict"), c.verdict);
            EXPECT_EQ(json_value(r.out, "size"), std::to_string(c.file.size()));
            EXPECT_EQ(json_value(r.out, "sha256"), sha256_hex(c.file));
            EXPECT_EQ(json_value(r.out, "pixels_sha256"), pixels);
        }
    }
}

// A pipe is read in the memory of its window: the colormap held for its
// check is let go before the image data arrives.
TEST(Rastinfo, PipeInBoundedMemory)
{
    bytes map(768);
    // Only the first 256 bytes, the red third of a 768-byte map, count up; green and blue stay
    // zero, so the entries are not grey and the output is PPM.
    for (size_t i = 0; i < 256; ++i) map[i] = uint8_t(i);  // red only: a colour map
    // 4096 × 12288 one-byte pixels are 48 MiB of image data, more than the 32 MiB memory limit, so
    // the image cannot be held whole; 4096 is even, so the rows have no filler.
    const bytes file = make_raster({.width = 4096, .height = 12288, .maptype = 1, .map = map,
                                    .data = bytes(size_t(4096) * 12288, 0x11)});
    const run_options limits = {.memory_bytes = 32 << 20, .cpu_seconds = 20, .stdin_pipe = true};
    const run_result r = run_program({RASTINFO_PATH, "-j", "-"}, file, limits);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json_value(r.out, "verdict"), "valid");
    EXPECT_EQ(json_value(r.out, "output"), "PPM");
}

// Headers that claim huge images or colormaps with nothing behind them
// cost neither time nor memory: the rows a byte-encoded image of length 0
// stands for are counted, not made.
TEST(Rastinfo, HugeClaimsInBoundedTimeAndMemory)
{
#ifdef RASTCONV_TEST_ASAN
    constexpr int cpu_seconds = 5;
#else
    constexpr int cpu_seconds = 1;
#endif
    // Width 1048575 is odd, so each row carries a filler byte, and with length 0 there is no data:
    // over 10^12 bytes of rows must be counted, not produced. 160000 squared is 25.6 × 10^9 bytes,
    // about 24 GiB, against 2 present.
    struct {
        const char* name;
        bytes file;
        const char* verdict;
    } const cases[] = {
        {"a TB of byte-encoded rows with filler, length 0",
         make_raster({.width = 1048575, .height = 1048000, .length = 0, .type = 2}), "mended"},
        {"24 GiB of stored rows claimed, 2 bytes there",
         make_raster({.width = 160000, .height = 160000, .data = {1, 2}}), "invalid"},
        {"a raw colormap of INT32_MAX bytes claimed, 3 there",
         make_raster({.maptype = 2, .maplength = INT32_MAX, .map = {1, 2, 3}}), "invalid"},
        {"byte-encoded length INT32_MAX, 2 bytes there",
         make_raster({.width = 3, .length = INT32_MAX, .type = 2, .data = {1, 2}}), "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(pipe ? "from a pipe" : "from a file");
            const run_options limits = {
                .memory_bytes = 32 << 20, .cpu_seconds = cpu_seconds, .stdin_pipe = pipe};
            // Each claim must reach its verdict under a 32 MiB memory limit and the CPU budget,
            // read as a file and as a pipe.
            const run_result r = run_program({RASTINFO_PATH, "-jc", "-"}, c.file, limits);
            EXPECT_EQ(json_value(r.out, "verdict"), c.verdict);
        }
    }
}

// The worst input decides: 0 when all convert, 1 when one is damaged or no
// rasterfile, 3 when one cannot be read (or the records cannot be
// written), 2 for the command line; never a status a signal would give.
TEST(Rastinfo, ExitStatuses)
{
    const std::string valid = write_temp_file("s-valid.ras", GREY);
    // Byte-encoded with length 0: mended, which still counts as converting.
    const std::string mended =
        write_temp_file("s-mended.ras", make_raster({.width = 4, .length = 0, .type = 2}));
    const std::string invalid =
        write_temp_file("s-invalid.ras", make_raster({.depth = 16, .data = {0, 0}}));
    const std::string other = write_temp_file("s-other.txt", from_string("text"));
    const std::string missing = valid + ".missing";
    // The status is the worst over all inputs: a missing file (3) outranks an invalid one (1)
    // whatever the order, and mended counts as converting (0). No file, an unknown option, a value
    // attached to a flag, two record forms at once, and --archivematica with two files give 2;
    // --help gives 0.
    struct {
        const char* name;
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {"valid", {valid}, 0},
        {"valid and mended", {valid, mended}, 0},
        {"valid and invalid", {valid, invalid, valid}, 1},
        {"not a rasterfile first", {other, valid}, 1},
        {"valid and missing", {valid, missing}, 3},
        {"invalid, missing, valid", {invalid, missing, valid}, 3},
        {"no file", {}, 2},
        {"unknown option", {"--frobnicate", valid}, 2},
        {"a value for a flag", {"--json=yes", valid}, 2},
        {"help", {"--help"}, 0},
        {"two forms of record", {"--csv", "--json", valid}, 2},
        {"Archivematica's validation of two files", {"--archivematica", valid, invalid}, 2},
        {"CSV: the worst file decides", {"--droid", valid, invalid}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {RASTINFO_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run_program(argv).status, c.status);
    }

    // Standard output is a pipe already closed: the failed write must end in status 3 with a
    // message, not a death by SIGPIPE.
    const run_result closed = run_program({RASTINFO_PATH, valid}, {}, {.stdout_closed_pipe = true});
    EXPECT_EQ(closed.status, 3);
    EXPECT_EQ(closed.err, "rastinfo: error writing standard output: Broken pipe\n");
    // /dev/full fails every write with ENOSPC, reported the same way.
    const run_result full = run_program({RASTINFO_PATH, valid}, {}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(full.status, 3);
    EXPECT_EQ(full.err, "rastinfo: error writing standard output: No space left on device\n");
}

// CSV rows: quoted only where RFC 4180 needs it, the name recoverable
// whatever its bytes (a comma, a quote, a byte that is not UTF-8), and
// DROID's columns in DROID's order, every field quoted, the verdict and
// findings after them.
TEST(Rastinfo, CsvRows)
{
    // Byte-encoded, 4 wide: the run 0x80 0x05 0x41 gives six bytes for a four-byte row, so it is
    // cut; inspected with the checksum on, so sha256 has a value.
    const bytes cut = make_raster({.width = 4, .type = 2, .data = {0x80, 0x05, 0x41}});
    rastinfo_record r = inspect(cut, true, true);
    // The lambda captures r by reference, so reassigning r later changes what it writes.
    auto csv = [&](const char* name, int columns, const rastinfo_csv_file* file) {
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        rastinfo_write_csv_header(out, columns);
        rastinfo_write_csv(out, name, &r, columns, file);
        std::fclose(out);
        std::string s(text, size);
        std::free(text);
        return s;
    };
    const std::string sha = sha256_hex(cut);
    EXPECT_EQ(csv("a,\"b\xff.ras", RASTINFO_CSV, nullptr),
              "file,size,verdict,message,format,pronom,mime,width,height,depth,length,type,"
              "maptype,maplength,output,raster_bytes,data_bytes,after,appended,trailing_bytes,"
              "quirks,finding_ids,finding_offsets,sha256,pixels_sha256,tool,tool_version\r\n"
              "\"a,\\\"\"b\\udcff.ras\",35,mended,,Sun rasterfile,x-fmt/184,image/x-sun-raster,"
              "4,1,8,3,2,0,0,PGM,35,3,nothing,0,0,run-cut,RAS-003,32," +
                  sha + ",," + rastinfo_tool_name() + "," + rastinfo_tool_version() + "\r\n");

    // DROID file details: the ID 7, a full path with a space and an upper-case extension, and a
    // modification time of 86400 seconds.
    const rastinfo_csv_file file{7, "/archive/x y/icon.IM8", true, 86400};
    const std::vector<std::string> rows = lines_of(csv("x y/icon.IM8", RASTINFO_CSV_DROID, &file));
    EXPECT_EQ(rows[0],
              "\"ID\",\"PARENT_ID\",\"URI\",\"FILE_PATH\",\"NAME\",\"METHOD\",\"STATUS\",\"SIZE\","
              "\"TYPE\",\"EXT\",\"LAST_MODIFIED\",\"EXTENSION_MISMATCH\",\"SHA256_HASH\","
              "\"FORMAT_COUNT\",\"PUID\",\"MIME_TYPE\",\"FORMAT_NAME\",\"FORMAT_VERSION\","
              "\"VERDICT\",\"FINDING_IDS\",\"FINDING_OFFSETS\",\"MESSAGE\",\"PIXELS_SHA256\","
              "\"TOOL\"\r");
    // The URI is the path with its space as %20; NAME is the last component; EXT is lowercased;
    // the seconds become a timestamp; every field is quoted; TOOL joins name and version with a
    // space. Rows end in \r because lines_of splits at \n alone.
    EXPECT_EQ(rows[1], "\"7\",\"\",\"file:/archive/x%20y/icon.IM8\",\"/archive/x y/icon.IM8\","
                       "\"icon.IM8\",\"Signature\",\"Done\",\"35\",\"File\",\"im8\","
                       "\"1970-01-02T00:00:00\",\"false\",\"" + sha + "\",\"1\",\"x-fmt/184\","
                       "\"image/x-sun-raster\",\"Sun rasterfile\",\"\",\"mended\",\"RAS-003\","
                       "\"32\",\"\",\"\",\"" + std::string(rastinfo_tool_name()) + " " +
                       rastinfo_tool_version() + "\"\r");

    // A writer's own columns before the record's.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // The last argument says whether the field comes first: true writes no comma before it, false
    // writes one.
    rastinfo_write_csv_field(out, "refused", true);
    rastinfo_write_csv_field(out, "a \"b\", c", false);
    rastinfo_write_csv_field(out, "line\r\nbreak", false);
    std::fclose(out);
    // Plain text stays bare; a quote, a comma or CR LF make the field quoted, with each quote
    // doubled and the line break kept inside the quotes.
    EXPECT_EQ(std::string(text, size), "refused,\"a \"\"b\"\", c\",\"line\r\nbreak\"");
    std::free(text);

    // Not a rasterfile: no format, and an extension that says nothing.
    r = inspect(from_string("text"), true);
    // The same DROID file details with a record that is not a rasterfile.
    const std::string other = lines_of(csv("notes.txt", RASTINFO_CSV_DROID, &file))[1];
    // METHOD is empty, SIZE is 4 and EXT is txt.
    EXPECT_NE(other.find("\"\",\"Done\",\"4\",\"File\",\"txt\""), std::string::npos) << other;
    // No checksum was asked for this inspection, so SHA256_HASH is empty; FORMAT_COUNT is 0 and
    // the four format columns are empty before the verdict and RAS-202 at offset 0.
    EXPECT_NE(other.find("\"false\",\"\",\"0\",\"\",\"\",\"\",\"\",\"not-rasterfile\",\"RAS-202\",\"0\""),
              std::string::npos) << other;
}
