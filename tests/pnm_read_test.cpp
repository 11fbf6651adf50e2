// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fixtures.h"
#include "support/tavrel.h"

namespace {

// Holds what one call to the reader leaves behind, so a test can compare the status, the header
// fields, the scaled samples and the unread tail after the stream and the sample block are gone.
struct read_result {
    // The code pnm_readpnm_within returned: PNM_OK, or one of the PNM_ERR_ codes the refusal tests
    // expect.
    int status;
    // Header fields as the reader set them. After read_pnm returns, the samples pointer only tells
    // whether a block was handed over, because that block has already been freed; only compare it
    // with null.
    pnm_image image;
    bytes samples;  // copied out, so the image's block can be released here
    // Compared as text, so a raw image's trailing bytes show whether the reader stopped exactly at
    // the end of its data.
    std::string rest;  // what the reader left on the stream
};

// Runs the reader on an in-memory stream of input and passes max_samples through, so a test can
// set its own limit; without one the library's PNM_MAX_SAMPLES applies.
read_result read_pnm(const bytes& input, uint64_t max_samples = PNM_MAX_SAMPLES)
{
    // fmemopen wants a buffer even for empty input.
    bytes copy = input;
    // The extra zero keeps copy non-empty, but fmemopen is given input.size(), so the reader never
    // sees that byte.
    copy.push_back(0);
    // With the length of input as the stream size, reads hit EOF exactly where input ends; the
    // truncation cases depend on this.
    FILE* f = fmemopen(copy.data(), input.size(), "rb");
    if (!f) throw std::runtime_error("fmemopen failed");
    // Value-initialised, so fields the reader leaves alone on an early refusal read as zero and
    // null, as the refusal test's samples check relies on.
    read_result r{};
    r.status = pnm_readpnm_within(f, &r.image, max_samples);
    // A sample block is only expected after a successful read; on refusal the pointer stays null
    // and nothing is copied.
    if (r.image.samples) {
        // Values are cols × rows × channels: 3 for PPM_FORMAT and 1 otherwise, with no alpha kept.
        // A 2 × 1 RGB_ALPHA PAM gives 2 × 1 × 3 = 6 bytes. The size_t casts keep the product out
        // of int range.
        const size_t n = size_t(r.image.cols) * size_t(r.image.rows) *
                         (r.image.format == PPM_FORMAT ? 3 : 1);
        // Copied before the free, so the comparisons work on bytes the result owns.
        r.samples.assign(r.image.samples, r.image.samples + n);
        // Released with std::free here, so no test has to free it.
        std::free(r.image.samples);
    }
    // Drains what the reader left unread, from the exact point where it stopped: "tail" after the
    // raw PPM, or the final "\n" after the last plain sample.
    for (int c; (c = std::getc(f)) != EOF;) r.rest.push_back(char(c));
    std::fclose(f);
    return r;
}

}  // namespace

// Each case gives the input together with the expected format, size, maxval, 0–255 samples, unread
// tail and alpha flag; every one of these must match.
TEST(PnmRead, ReadsEveryKindAndForm)
{
    struct {
        const char* name;
        bytes input;
        // One of the three reader formats; every PAM is reported as PBM_FORMAT, PGM_FORMAT or
        // PPM_FORMAT according to its tuple type or depth.
        int format;
        int32_t cols, rows;
        uint32_t maxval;
        // Already scaled to 0–255, one byte a channel, with alpha left out.
        bytes samples;
        // Empty for most raw cases, which consume exactly their data; plain inputs that end in a
        // newline leave that newline behind.
        std::string rest = "";
        // True only for PAM types that carry alpha, and for a depth-2 PAM without a tuple type,
        // which counts as grey plus alpha.
        bool alpha = false;
    } const cases[] = {
        {"plain PBM", from_string("P1\n3 2\n1 0 1\n0 1 1\n"), PBM_FORMAT, 3, 2, 1,
         {1, 0, 1, 0, 1, 1}, "\n"},
        {"plain PBM bits need no separator", from_string("P1 3 1 101"), PBM_FORMAT, 3, 1, 1,
         {1, 0, 1}},
        {"raw PBM, rows start on a new byte",
         from_string("P4\n# comment\n10 2\n") + bytes{0xa5, 0xc0, 0xff, 0x40}, PBM_FORMAT, 10, 2,
         1, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}},
        {"plain PGM with comments", from_string("P2\n# one\n2 2 # two\n255\n0 255\n128 7\n"),
         PGM_FORMAT, 2, 2, 255, {0, 255, 128, 7}, "\n"},
        {"comment straight after the magic number", from_string("P2#x\n1 1 255 9"), PGM_FORMAT, 1,
         1, 255, {9}},
        {"raw PGM", from_string("P5 3 1 255\n") + bytes{0x00, 0x80, 0xff}, PGM_FORMAT, 3, 1, 255,
         {0x00, 0x80, 0xff}},
        {"raw data that looks like whitespace and comments",
         from_string("P5 2 1 255\n") + bytes{'\n', '#'}, PGM_FORMAT, 2, 1, 255, {'\n', '#'}},
        {"maxval 100 scales to 255, rounded",
         from_string("P5 5 1 100\n") + bytes{0, 1, 50, 99, 100}, PGM_FORMAT, 5, 1, 100,
         {0, 3, 128, 252, 255}},
        {"plain maxval 1", from_string("P2 2 1 1 0 1"), PGM_FORMAT, 2, 1, 1, {0, 255}},
        {"plain PPM", from_string("P3\n2 1\n255\n255 0 0  1 2 3\n"), PPM_FORMAT, 2, 1, 255,
         {255, 0, 0, 1, 2, 3}, "\n"},
        {"raw PPM leaves what follows", from_string("P6 1 1 255\n\x10\x20\x30tail"), PPM_FORMAT,
         1, 1, 255, {0x10, 0x20, 0x30}, "tail"},
        // A comment may stand straight after any header number; after the
        // last one of a raw image the data starts on the next line.
        {"comment straight after maxval", from_string("P5 3 1 255#note\n") + bytes{'#', 1, 2},
         PGM_FORMAT, 3, 1, 255, {'#', 1, 2}},
        {"comments straight after every number",
         from_string("P6#a\n1#b\n1#c\n255#d\n\x10\x20\x30"), PPM_FORMAT, 1, 1, 255,
         {0x10, 0x20, 0x30}},
        {"raw PBM, comment straight after the height",
         from_string("P4 9 1#c\n") + bytes{0x80, 0x80, 0xff}, PBM_FORMAT, 9, 1, 1,
         {1, 0, 0, 0, 0, 0, 0, 0, 1}, "\xff"},
        {"16-bit PGM, most significant byte first",
         from_string("P5 3 1 65535\n") + bytes{0x00, 0x81, 0x80, 0x00, 0xff, 0xff}, PGM_FORMAT, 3,
         1, 65535, {1, 128, 255}},
        {"16-bit plain PPM", from_string("P3 1 1 1000 0 500 1000"), PPM_FORMAT, 1, 1, 1000,
         {0, 128, 255}},
        {"PAM GRAYSCALE with comments and blank lines",
         from_string("P7\n# made by hand\n\nWIDTH 2\n  HEIGHT\t1 \nDEPTH 1\nMAXVAL 255\n"
                     "TUPLTYPE GRAYSCALE\nENDHDR\n\x05\x06tail"),
         PGM_FORMAT, 2, 1, 255, {5, 6}, "tail"},
        {"PAM RGB", from_string("P7\nTUPLTYPE RGB\nDEPTH 3\nMAXVAL 255\nHEIGHT 1\nWIDTH 1\nENDHDR\n"
                                "\x10\x20\x30"),
         PPM_FORMAT, 1, 1, 255, {0x10, 0x20, 0x30}},
        {"PAM BLACKANDWHITE: 1 is white there, black here",
         from_string("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") +
             bytes{1, 0, 1},
         PBM_FORMAT, 3, 1, 1, {0, 1, 0}, "", false},
        {"PAM BLACKANDWHITE_ALPHA drops the alpha",
         from_string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\n"
                     "ENDHDR\n") +
             bytes{0, 1, 1, 0},
         PBM_FORMAT, 2, 1, 1, {1, 0}, "", true},
        {"PAM GRAYSCALE_ALPHA, maxval 15",
         from_string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 15\nTUPLTYPE GRAYSCALE_ALPHA\n"
                     "ENDHDR\n") +
             bytes{15, 0, 7, 15},
         PGM_FORMAT, 2, 1, 15, {255, 119}, "", true},
        {"PAM RGB_ALPHA, 16-bit",
         from_string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
             bytes{0xff, 0xff, 0, 0, 0x80, 0, 0x12, 0x34, 0, 0x80, 0, 0x81, 0, 0xff, 0xff, 0xff},
         PPM_FORMAT, 2, 1, 65535, {255, 0, 128, 0, 1, 1}, "", true},
        {"PAM without a tuple type: depth 3 is colour",
         from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x01\x02\x03"),
         PPM_FORMAT, 1, 1, 255, {1, 2, 3}},
        {"PAM without a tuple type: depth 2 is grey and alpha",
         from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nENDHDR\n") + bytes{1, 0},
         PGM_FORMAT, 1, 1, 1, {255}, "", true},
    };
    for (const auto& c : cases) {
        // All cases share one loop, so the name tells which case a failure belongs to.
        SCOPED_TRACE(c.name);
        const read_result r = read_pnm(c.input);
        // ASSERT returns from the whole test, so a failed read skips the cases after it. The text
        // from pnm_error_text, built from the image and status, explains why.
        ASSERT_EQ(r.status, PNM_OK) << pnm_error_text(&r.image, r.status);
        EXPECT_EQ(r.image.format, c.format);
        EXPECT_EQ(r.image.cols, c.cols);
        EXPECT_EQ(r.image.rows, c.rows);
        EXPECT_EQ(r.image.maxval, c.maxval);
        // Values arrive scaled: in "maxval 100 scales to 255, rounded", 50 gives round(50 × 255 /
        // 100) = round(127.5) = 128, and 99 gives round(252.45) = 252.
        EXPECT_EQ(r.samples, c.samples);
        // A width of 9 needs two bytes a row in raw PBM, so "raw PBM, comment straight after the
        // height" reads two bytes and leaves the third, 0xff.
        EXPECT_EQ(r.rest, c.rest);
        EXPECT_EQ(r.image.alpha, c.alpha);
    }
}

// Each malformed input must give its status, leave no sample block and set detail to exactly the
// expected text, which is "" where a case names none.
TEST(PnmRead, RefusesMalformedInput)
{
    // A PAM header: the lines given, then ENDHDR.
    auto pam = [](const std::string& lines) { return from_string("P7\n" + lines + "ENDHDR\n"); };
    struct {
        const char* name;
        bytes input;
        int status;
        // Most cases check only the status; detail must then be an empty string.
        std::string detail = "";
    } const cases[] = {
        {"empty", {}, PNM_ERR_MAGIC},
        {"not P", from_string("Q5 1 1 255\n"), PNM_ERR_MAGIC},
        {"P8", from_string("P8 1 1 255\n"), PNM_ERR_MAGIC},
        {"P7 with numbers on its line is another format", from_string("P7 332\n"),
         PNM_ERR_MAGIC},
        {"magic runs on", from_string("P61 1 255\n"), PNM_ERR_MAGIC},
        {"zero width", from_string("P5 0 1 255\n"), PNM_ERR_HEADER},
        {"negative height", from_string("P5 1 -1 255\n"), PNM_ERR_HEADER},
        {"letters", from_string("P5 a 1 255\n"), PNM_ERR_HEADER},
        {"junk after a number", from_string("P5 1x 1 255\n"), PNM_ERR_HEADER},
        {"header cut short", from_string("P5 1 1"), PNM_ERR_HEADER},
        {"zero maxval", from_string("P5 1 1 0\n\x00"), PNM_ERR_MAXVAL,
         "maxval 0 is out of range (1 to 65535)"},
        {"maxval 65536", from_string("P5 1 1 65536\n\x01\x00"), PNM_ERR_MAXVAL,
         "maxval 65536 is out of range (1 to 65535)"},
        {"huge maxval", from_string("P2 1 1 99999999999999999999 0"), PNM_ERR_MAXVAL},
        {"comment after maxval runs to the end", from_string("P5 1 1 255#c"), PNM_ERR_TRUNCATED},
        {"width past 32 bits", from_string("P5 3000000000 1 255\n"), PNM_ERR_TOO_LARGE},
        {"width past 64 bits", from_string("P5 99999999999999999999999 1 255\n"),
         PNM_ERR_TOO_LARGE},
        {"too many samples", from_string("P6 2000000000 2000000000 255\n"), PNM_ERR_TOO_LARGE},
        {"raw data cut short", from_string("P5 2 2 255\n\x01\x02\x03"), PNM_ERR_TRUNCATED},
        {"16-bit data cut short", from_string("P6 1 1 65535\n\x01\x02\x03\x04\x05"),
         PNM_ERR_TRUNCATED},
        {"raw PBM cut short", from_string("P4 9 2\n\x01\x02\x03"), PNM_ERR_TRUNCATED},
        {"no separator before raw data", from_string("P5 1 1 255"), PNM_ERR_TRUNCATED},
        {"large header, little data", from_string("P5 60000 60000 255\n\x01\x02"),
         PNM_ERR_TRUNCATED},
        {"plain data cut short", from_string("P2 2 1 255 7"), PNM_ERR_TRUNCATED},
        {"plain junk", from_string("P2 2 1 255 7 x"), PNM_ERR_DATA},
        {"negative plain sample", from_string("P2 2 1 255 7 -1"), PNM_ERR_DATA},
        {"plain PBM digit 2", from_string("P1 2 1 0 2"), PNM_ERR_DATA},
        {"plain sample above maxval", from_string("P3 1 1 100 7 101 0"), PNM_ERR_SAMPLE},
        {"plain 16-bit sample above maxval", from_string("P2 1 1 300 301"), PNM_ERR_SAMPLE},
        {"raw sample above maxval", from_string("P5 2 1 100\n\x07\x65"), PNM_ERR_SAMPLE},
        {"16-bit sample above maxval", from_string("P5 1 1 1000\n\x03\xe9"), PNM_ERR_SAMPLE},
        {"PAM alpha above maxval",
         pam("WIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 7\nTUPLTYPE GRAYSCALE_ALPHA\n") + bytes{7, 8},
         PNM_ERR_SAMPLE},
        {"PAM BLACKANDWHITE sample 2",
         pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n") + bytes{2},
         PNM_ERR_SAMPLE},
        {"PAM data cut short", pam("WIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n") +
                                   bytes{1, 2, 3, 4, 5},
         PNM_ERR_TRUNCATED},
        {"PAM tuple type not supported",
         pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n"), PNM_ERR_UNSUPPORTED,
         "PAM tuple type 'CMYK' is not supported"},
        {"PAM tuple type given on two lines",
         pam("WIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nTUPLTYPE RGB\n"),
         PNM_ERR_UNSUPPORTED, "PAM tuple type 'RGB RGB' is not supported"},
        {"PAM depth not the tuple type's",
         pam("WIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"),
         PNM_ERR_UNSUPPORTED, "PAM tuple type 'GRAYSCALE_ALPHA' needs depth 2, not 3"},
        {"PAM depth without a tuple type", pam("WIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\n"),
         PNM_ERR_UNSUPPORTED, "PAM depth 5 without a tuple type is not supported"},
        {"PAM BLACKANDWHITE with maxval 255",
         pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\n"),
         PNM_ERR_UNSUPPORTED, "PAM tuple type 'BLACKANDWHITE' needs maxval 1, not 255"},
        {"PAM without DEPTH", pam("WIDTH 1\nHEIGHT 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n"),
         PNM_ERR_HEADER, "PAM header has no DEPTH line"},
        {"PAM width 0", pam("WIDTH 0\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n"), PNM_ERR_HEADER,
         "PAM WIDTH is 0"},
        {"PAM height not a number", pam("WIDTH 1\nHEIGHT 1x\nDEPTH 1\nMAXVAL 255\n"),
         PNM_ERR_HEADER, "PAM HEIGHT '1x' is not a number"},
        {"PAM keyword not known", pam("WIDTH 1\nheight 1\n"), PNM_ERR_HEADER,
         "PAM header keyword 'height' is not understood"},
        {"PAM header without ENDHDR", from_string("P7\nWIDTH 1\nHEIGHT 1\n"), PNM_ERR_HEADER,
         "PAM header ends before ENDHDR"},
        {"PAM header line too long", pam("TUPLTYPE " + std::string(200, 'X') + "\n"),
         PNM_ERR_HEADER, "PAM header line 'TUPLTYPE XXXXXXXXXXX...' is too long"},
        {"PAM maxval 0", pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 0\n"), PNM_ERR_MAXVAL,
         "maxval 0 is out of range (1 to 65535)"},
        {"PAM width past 32 bits", pam("WIDTH 2147483648\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\n"),
         PNM_ERR_TOO_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_pnm(c.input);
        // EXPECT rather than ASSERT, so every case runs even after one gives the wrong status.
        EXPECT_EQ(r.status, c.status) << pnm_error_text(&r.image, r.status);
        // No case may leave a block allocated, whatever stage the refusal came from.
        EXPECT_EQ(r.image.samples, nullptr);
        // EXPECT_STREQ treats a null pointer as different from "", so the reader has to set detail
        // to a string even where it is empty.
        EXPECT_STREQ(r.image.detail, c.detail.c_str());
    }
}

// Samples are scaled to 0-255 by round(v * 255 / maxval), halves up; the
// same values arrive raw (two bytes above maxval 255) and plain.
// The limit is the caller's: an image of exactly that many samples is read,
// one more is refused before its data, whatever form and channels.
TEST(PnmRead, TheSampleLimitIsTheCallers)
{
    // Builds a PAM header from the given lines plus ENDHDR, as in the refusal test.
    auto pam = [](const std::string& lines) { return from_string("P7\n" + lines + "ENDHDR\n"); };
    const struct {
        const char* name;
        bytes input;
        // The limit passed to pnm_readpnm_within. It counts channel values, not pixels.
        uint64_t max_samples;
        int status;
    } cases[] = {
        {"grey at the limit", from_string("P5 3 2 255\n") + bytes(6, 7), 6, PNM_OK},
        {"grey past it", from_string("P5 3 2 255\n") + bytes(6, 7), 5, PNM_ERR_TOO_LARGE},
        {"colour counts three a pixel", from_string("P6 2 1 255\n") + bytes(6, 7), 5,
         PNM_ERR_TOO_LARGE},
        {"PAM alpha counts", pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n") +
                                 bytes(4, 7),
         3, PNM_ERR_TOO_LARGE},
        {"plain past it", from_string("P1 2 2 0 1 1 0"), 3, PNM_ERR_TOO_LARGE},
        {"the default holds 60000 x 60000", from_string("P5 60000 60000 255\n"),
         PNM_MAX_SAMPLES, PNM_ERR_TRUNCATED},
    };
    // "colour counts three a pixel" is 2 × 1 × 3 = 6 > 5. For RGB_ALPHA the DEPTH 4 counts, so 4 >
    // 3. Plain P1 2 × 2 gives 4 > 3. With the default, 60000 × 60000 = 3.6e9 values is accepted,
    // so the missing data then gives TRUNCATED.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the status is checked; a refused image ends before its data is read.
        EXPECT_EQ(read_pnm(c.input, c.max_samples).status, c.status);
    }
}

// Each maxval's values go in both as raw P5 and as plain P2, and both must scale to the
// hand-worked bytes. At 65535, 128 gives 0.498 → 0 and 129 gives 0.502 → 1; at maxval 3, 1 gives
// 85.
TEST(PnmRead, ScalesSamplesToEightBits)
{
    struct {
        uint32_t maxval;
        std::vector<uint32_t> values;
        // round(v × 255 / maxval), with halves going up.
        bytes scaled;  // worked out by hand
    } const cases[] = {
        {65535, {0, 128, 129, 257, 32767, 32768, 65406, 65407, 65535},
         {0, 0, 1, 1, 127, 128, 254, 255, 255}},
        {257, {0, 1, 128, 129, 256, 257}, {0, 1, 127, 128, 254, 255}},
        {256, {1, 128, 129, 255, 256}, {1, 128, 128, 254, 255}},
        {1000, {1, 2, 500, 998, 999, 1000}, {0, 1, 128, 254, 255, 255}},
        {300, {1, 2, 150, 299, 300}, {1, 2, 128, 254, 255}},
        {255, {0, 1, 254, 255}, {0, 1, 254, 255}},
        {3, {0, 1, 2, 3}, {0, 85, 170, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxval);
        // The width is the number of values and the height is 1, so the samples form a single row.
        const std::string header = "P5 " + std::to_string(c.values.size()) + " 1 " +
                                   std::to_string(c.maxval) + "\n";
        bytes raw = from_string(header);
        // substr(3) drops "P5 ", so the plain header keeps the same size and maxval: "P5 4 1 3\n"
        // becomes "P2 4 1 3\n".
        std::string plain = "P2 " + header.substr(3);
        for (const uint32_t v : c.values) {
            // Above 255 each raw sample takes two bytes, most significant first, so 32768 is
            // written as 0x80, 0x00.
            if (c.maxval > 255) raw.push_back(uint8_t(v >> 8));
            raw.push_back(uint8_t(v));
            // A space follows each plain value; the last one is left unread, and the unread tail
            // is not checked here.
            plain += std::to_string(v) + " ";
        }
        // Both forms go through the same status and sample checks.
        for (const bytes& input : {raw, from_string(plain)}) {
            const read_result r = read_pnm(input);
            ASSERT_EQ(r.status, PNM_OK) << pnm_error_text(&r.image, r.status);
            EXPECT_EQ(r.samples, c.scaled);
        }
    }
}

// The image keeps the maxval from the header even when it is refused; a value too big for 32 bits
// is reported as UINT32_MAX.
TEST(PnmRead, ReportsTheMaxvalItRefuses)
{
    // 65535 is the largest maxval accepted, and it comes back unchanged.
    EXPECT_EQ(read_pnm(from_string("P2 1 1 65535 0")).image.maxval, 65535u);
    EXPECT_EQ(read_pnm(from_string("P2 1 1 99999999999999 0")).image.maxval, UINT32_MAX);
}

// Large raw images arrive in several blocks; none of them may be lost.
TEST(PnmRead, ReadsRawDataAcrossBlocks)
{
    // A fixed seed gives the same patternless bytes on every run.
    std::mt19937 rng(3);
    // 3 × 1000 × 1100 = 3,300,000 bytes, the full P6 body of a 1000 × 1100 image.
    bytes data(3 * 1000 * 1100);
    for (uint8_t& b : data) b = uint8_t(rng());
    const read_result r = read_pnm(from_string("P6 1000 1100 255\n") + data);
    ASSERT_EQ(r.status, PNM_OK);
    // With maxval 255, scaling is v × 255 / 255 = v, so the samples must equal the input byte for
    // byte.
    EXPECT_EQ(r.samples, data);
}
