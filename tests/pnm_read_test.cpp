// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fixtures.h"
#include "support/tavrel.h"

namespace {

struct read_result {
    int status;
    pnm_image image;
    bytes samples;  // copied out, so the image's block can be released here
    std::string rest;  // what the reader left on the stream
};

read_result read_pnm(const bytes& input)
{
    // fmemopen wants a buffer even for empty input.
    bytes copy = input;
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), input.size(), "rb");
    if (!f) throw std::runtime_error("fmemopen failed");
    read_result r{};
    r.status = pnm_readpnm(f, &r.image);
    if (r.image.samples) {
        const size_t n = size_t(r.image.cols) * size_t(r.image.rows) *
                         (r.image.format == PPM_FORMAT ? 3 : 1);
        r.samples.assign(r.image.samples, r.image.samples + n);
        std::free(r.image.samples);
    }
    for (int c; (c = std::getc(f)) != EOF;) r.rest.push_back(char(c));
    std::fclose(f);
    return r;
}

}  // namespace

TEST(PnmRead, ReadsEveryKindAndForm)
{
    struct {
        const char* name;
        bytes input;
        int format;
        int32_t cols, rows;
        uint32_t maxval;
        bytes samples;
        std::string rest = "";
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_pnm(c.input);
        ASSERT_EQ(r.status, PNM_OK) << pnm_strerror(r.status);
        EXPECT_EQ(r.image.format, c.format);
        EXPECT_EQ(r.image.cols, c.cols);
        EXPECT_EQ(r.image.rows, c.rows);
        EXPECT_EQ(r.image.maxval, c.maxval);
        EXPECT_EQ(r.samples, c.samples);
        EXPECT_EQ(r.rest, c.rest);
    }
}

TEST(PnmRead, RefusesMalformedInput)
{
    struct {
        const char* name;
        bytes input;
        int status;
    } const cases[] = {
        {"empty", {}, PNM_ERR_MAGIC},
        {"not P", from_string("Q5 1 1 255\n"), PNM_ERR_MAGIC},
        {"P7", from_string("P7 1 1 255\n"), PNM_ERR_MAGIC},
        {"magic runs on", from_string("P61 1 255\n"), PNM_ERR_MAGIC},
        {"zero width", from_string("P5 0 1 255\n"), PNM_ERR_HEADER},
        {"negative height", from_string("P5 1 -1 255\n"), PNM_ERR_HEADER},
        {"letters", from_string("P5 a 1 255\n"), PNM_ERR_HEADER},
        {"junk after a number", from_string("P5 1x 1 255\n"), PNM_ERR_HEADER},
        {"header cut short", from_string("P5 1 1"), PNM_ERR_HEADER},
        {"zero maxval", from_string("P5 1 1 0\n\x00"), PNM_ERR_HEADER},
        {"comment instead of the raw separator", from_string("P5 1 1 255#c\n\x01"),
         PNM_ERR_HEADER},
        {"maxval 256", from_string("P5 1 1 256\n\x01\x00"), PNM_ERR_MAXVAL},
        {"16-bit PPM", from_string("P6 1 1 65535\n"), PNM_ERR_MAXVAL},
        {"width past 32 bits", from_string("P5 3000000000 1 255\n"), PNM_ERR_TOO_LARGE},
        {"width past 64 bits", from_string("P5 99999999999999999999999 1 255\n"),
         PNM_ERR_TOO_LARGE},
        {"too many samples", from_string("P6 2000000000 2000000000 255\n"), PNM_ERR_TOO_LARGE},
        {"raw data cut short", from_string("P5 2 2 255\n\x01\x02\x03"), PNM_ERR_TRUNCATED},
        {"raw PBM cut short", from_string("P4 9 2\n\x01\x02\x03"), PNM_ERR_TRUNCATED},
        {"no separator before raw data", from_string("P5 1 1 255"), PNM_ERR_TRUNCATED},
        {"large header, little data", from_string("P5 60000 60000 255\n\x01\x02"),
         PNM_ERR_TRUNCATED},
        {"plain data cut short", from_string("P2 2 1 255 7"), PNM_ERR_TRUNCATED},
        {"plain junk", from_string("P2 2 1 255 7 x"), PNM_ERR_DATA},
        {"negative plain sample", from_string("P2 2 1 255 7 -1"), PNM_ERR_DATA},
        {"plain PBM digit 2", from_string("P1 2 1 0 2"), PNM_ERR_DATA},
        {"plain sample above maxval", from_string("P3 1 1 100 7 101 0"), PNM_ERR_SAMPLE},
        {"raw sample above maxval", from_string("P5 2 1 100\n\x07\x65"), PNM_ERR_SAMPLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_pnm(c.input);
        EXPECT_EQ(r.status, c.status) << pnm_strerror(r.status);
        EXPECT_EQ(r.image.samples, nullptr);
    }
}

TEST(PnmRead, ReportsTheMaxvalItRefuses)
{
    EXPECT_EQ(read_pnm(from_string("P2 1 1 65535 0")).image.maxval, 65535u);
    EXPECT_EQ(read_pnm(from_string("P2 1 1 99999999999999 0")).image.maxval, UINT32_MAX);
}

// Large raw images arrive in several blocks; none of them may be lost.
TEST(PnmRead, ReadsRawDataAcrossBlocks)
{
    std::mt19937 rng(3);
    bytes data(3 * 1000 * 1100);
    for (uint8_t& b : data) b = uint8_t(rng());
    const read_result r = read_pnm(from_string("P6 1000 1100 255\n") + data);
    ASSERT_EQ(r.status, PNM_OK);
    EXPECT_EQ(r.samples, data);
}
