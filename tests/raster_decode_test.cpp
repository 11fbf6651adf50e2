// SPDX-License-Identifier: MIT
// The decoder over caller-held bytes: every section of a file fed in
// pieces of every size, into output room of every size, and counted; and
// each refusal with its code and message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "raster/raster.h"

namespace {

// Drives the push-style decoder through its header, colormap and image steps. The caller supplies
// input through next_in and avail_in, and output room through next_out and avail_out. The tests
// check that the result does not depend on how either is cut up. decode() hands in input only when
// a step asks for it and appends whatever the step wrote; with no room it passes a null next_out
// and reads the count from total_out. The other tests check each refusal's status and
// raster_strerror text, that refusals persist, that steps out of order are refused, and that a
// huge image costs only the room given.
struct decoded {
    int status = 0;
    raster_header header{};
    bytes map;
    bytes rows;
    uint64_t total_in = 0;
    uint64_t counted = 0;
    uint32_t quirks = 0;
};

// Runs the decoder over `file` handed in `in_piece` bytes at a time, with
// `out_piece` bytes of room at a time (0: count instead of writing).
decoded decode(const bytes& file, size_t in_piece, size_t out_piece)
{
    // Holds the status of the last step run plus what the decoder reported; the later fields stay
    // zero when a step is refused before they are copied.
    decoded r;
    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    // Bytes of the file handed to the decoder so far; each refill() advances it by one piece.
    size_t fed = 0;
    // Hands in the next piece once the decoder has used the last.
    auto refill = [&] {
        // The last piece is whatever is left: a 40-byte file in pieces of 17 goes in as 17, 17 and
        // 6, and a call after the end gives n = 0.
        const size_t n = std::min(in_piece, file.size() - fed);
        d.next_in = file.data() + fed;
        d.avail_in = n;
        fed += n;
        // Set with the final piece, not after it, so the decoder learns the input is complete
        // while it still holds those bytes; an empty file gets it on the first refill, since fed
        // and size are both 0.
        d.last_input = fed == file.size();
    };
    // Repeats one decoder step, refilling input and renewing output room as the step asks, until
    // it returns anything other than a request; that status is the step's result.
    auto run = [&](int (*step)(raster_decoder*), bytes* out) {
        // 64 bytes is the largest room any case uses; larger out_piece values are capped to it
        // here and when the written bytes are measured.
        uint8_t room[64];
        for (;;) {
            if (out_piece > 0) {
                d.next_out = room;
                d.avail_out = std::min(out_piece, sizeof room);
            } else {
                // A null next_out with out_piece 0 has the decoder count its output in total_out
                // instead of writing it.
                d.next_out = nullptr;
            }
            const int status = step(&d);
            // The bytes written are the room given minus what is left: with room 16 and avail_out
            // 10 after the step, six bytes are appended. The header step passes no buffer and
            // collects nothing.
            if (out_piece > 0 && out)
                out->insert(out->end(), room, room + (std::min(out_piece, sizeof room) - d.avail_out));
            if (status == RASTER_NEED_INPUT) {
                // -100 is none of the statuses the tests expect, so leftover input makes the case
                // fail.
                if (d.avail_in != 0) return -100;  // must use all it was given
                refill();
                continue;
            }
            // The room is full; the loop gives fresh room and calls the same step again.
            if (status == RASTER_NEED_OUTPUT) continue;
            return status;
        }
    };
    refill();
    // Anything but RASTER_DONE from the header step ends decode() with that status, before the
    // colormap or image step runs.
    r.status = run(raster_decode_header, nullptr);
    if (r.status != RASTER_DONE) return r;
    // The parsed header is copied out only once the step has finished it.
    r.header = d.header;
    // The colormap step runs only for a nonzero map length; a map-type-0 header with a section
    // still goes through it to pass over those bytes.
    if (d.header.maplength != 0) {
        r.status = run(raster_decode_colormap, &r.map);
        if (r.status != RASTER_DONE) return r;
    }
    r.status = run(raster_decode_image, &r.rows);
    // Read after the image step, so they cover the whole file: total_in is bytes the decoder used,
    // total_out image bytes written or counted.
    r.total_in = d.total_in;
    r.counted = d.total_out;
    r.quirks = d.quirks;
    return r;
}

// A buffer of n copies of b.
bytes repeat(size_t n, uint8_t b) { return bytes(n, b); }

}  // namespace

TEST(RasterDecode, EverySectionInPiecesOfEverySize)
{
    struct {
        const char* name;
        raster_fixture file;
        bytes rows;      // the stored rows expected
        bytes map;       // the colormap bytes expected
        // The 32-byte header plus what the colormap and image take: 40 in the first case is 32 + 8
        // rows, leaving the trailing 9, 9 unused; 39 in the raw-map case is 32 + 5 + 2.
        size_t used;     // bytes of the file the decoder uses
        // Quirk flags expected for tolerated damage, 0 for a clean file.
        uint32_t quirks;
    } const cases[] = {
        {"standard rows, with bytes after the image left unused",
         {.width = 3, .height = 2, .data = {1, 2, 3, 0, 4, 5, 6, 0, 9, 9}},
         {1, 2, 3, 0, 4, 5, 6, 0}, {}, 40, 0},
        {"an equal-RGB map of 7 bytes leaves its last byte to the image",
         {.width = 2, .height = 1, .maptype = 1, .map = {10, 11, 20, 21, 30, 31, 0x44}, .data = {0x55}},
         {0x44, 0x55}, {10, 11, 20, 21, 30, 31}, 40, 0},
        {"a raw map is passed on whole",
         {.width = 2, .height = 1, .maptype = 2, .map = {1, 2, 3, 4, 5}, .data = {7, 8}},
         {7, 8}, {1, 2, 3, 4, 5}, 39, 0},
        {"map type 0 passes over its section",
         {.width = 2, .height = 1, .maptype = 0, .map = {1, 2, 3}, .data = {7, 8}}, {7, 8}, {}, 37, 0},
        {"literals, a quoted escape and a run",
         {.width = 6, .height = 1, .type = 2, .data = {0x41, 0x80, 0x00, 0x80, 0x03, 0x42}},
         {0x41, 0x80, 0x42, 0x42, 0x42, 0x42}, {}, 38, 0},
        {"a run crossing rows",
         {.width = 2, .height = 3, .type = 2, .data = {0x80, 0x05, 0x07}}, repeat(6, 7), {}, 35, 0},
        {"long literal stretches and 256-byte runs",
         {.width = 300, .height = 2, .type = 2,
          .data = bytes{0x80, 0xff, 0x01, 0x80, 0xff, 0x02} + repeat(88, 0x33)},
         repeat(256, 1) + repeat(256, 2) + repeat(88, 0x33), {}, 32 + 94, 0},
        {"data that ends early leaves zero rows",
         {.width = 4, .height = 2, .type = 2, .data = {0x80, 0x02, 0x09}},
         {9, 9, 9, 0, 0, 0, 0, 0}, {}, 35, RASTER_QUIRK_ZERO_FILLED},
        {"length 0 is an image of zeros",
         {.width = 2, .height = 2, .type = 2, .data = {}}, repeat(4, 0), {}, 32,
         RASTER_QUIRK_ZERO_FILLED},
        {"a run past the image is cut, the rest of the length used",
         {.width = 2, .height = 1, .type = 2, .data = {0x80, 0x09, 0x07, 0x11, 0x22}},
         {7, 7}, {}, 37, RASTER_QUIRK_RUN_CUT},
        {"an escape cut off by the end of the length ends the data",
         {.width = 4, .height = 1, .type = 2, .data = {0x11, 0x80, 0x03}},
         {0x11, 0, 0, 0}, {}, 35, RASTER_QUIRK_ESCAPE_CUT | RASTER_QUIRK_ZERO_FILLED},
        {"a lone escape at the end",
         {.width = 2, .height = 1, .type = 2, .data = {0x11, 0x80}},
         {0x11, 0}, {}, 34, RASTER_QUIRK_ESCAPE_CUT | RASTER_QUIRK_ZERO_FILLED},
        {"a length larger than the data that fills the image",
         {.width = 2, .height = 1, .length = 1000, .type = 2, .data = {0x80, 0x01, 0x05}},
         {5, 5}, {}, 35, RASTER_QUIRK_LENGTH_LONG},
        {"the bytes after the length belong to the next file",
         {.width = 2, .height = 1, .length = 2, .type = 2, .data = {0x61, 0x62, 0x80, 0x05, 0x07}},
         {0x61, 0x62}, {}, 34, 0},
    };
    // Each case runs under every pairing of input piece size and output room and must give the
    // same result in all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = make_raster(c.file);
        // Pieces of 1 split every escape and header word; the last size gives the whole file at
        // once.
        for (size_t in_piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(17), file.size()}) {
            // Room 0 counts instead of writing; room 1 forces a NEED_OUTPUT after every byte.
            for (size_t out_piece : {size_t(0), size_t(1), size_t(3), size_t(16), size_t(64)}) {
                SCOPED_TRACE("input pieces of " + std::to_string(in_piece) + ", room of " +
                             std::to_string(out_piece));
                const decoded r = decode(file, in_piece, out_piece);
                ASSERT_EQ(r.status, RASTER_DONE);
                // Only written output has contents to compare; counting is still checked below.
                if (out_piece > 0) {
                    EXPECT_EQ(r.rows, c.rows);
                    EXPECT_EQ(r.map, c.map);
                }
                // The count must equal the expected row bytes whether they were written or
                // counted.
                EXPECT_EQ(r.counted, c.rows.size());
                // Bytes used must not depend on piece size, so bytes past the image or past the
                // length are never counted as used, whatever piece they arrive in.
                EXPECT_EQ(r.total_in, c.used);
                EXPECT_EQ(r.quirks, c.quirks);
            }
        }
    }
}

TEST(RasterDecode, RefusalsHaveACodeAndAMessage)
{
    raster_fixture wrong_magic;
    wrong_magic.magic = 0x956aa659;  // a little-endian header
    struct {
        const char* name;
        bytes file;
        int status;
        const char* message;
    } const cases[] = {
        {"a wrong magic number", make_raster(wrong_magic), RASTER_ERR_HEADER,
         "unable to read in rasterfile header"},
        {"a header cut short", bytes{0x59, 0xa6, 0x6a, 0x95, 0, 0, 0}, RASTER_ERR_HEADER,
         "unable to read in rasterfile header"},
        {"an empty file", bytes{}, RASTER_ERR_HEADER, "unable to read in rasterfile header"},
        {"a colormap cut short", make_raster({.maptype = 1, .maplength = 6, .map = {1, 2, 3}}),
         RASTER_ERR_COLORMAP, "unable to skip colormap data"},
        {"a negative raw map", make_raster({.maptype = 2, .maplength = -1}), RASTER_ERR_COLORMAP,
         "unable to skip colormap data"},
        {"a negative equal-RGB map", make_raster({.maptype = 1, .maplength = -3}),
         RASTER_ERR_COLORMAP, "unable to skip colormap data"},
        {"an unknown map type", make_raster({.maptype = 3, .map = {1, 2, 3}}),
         RASTER_ERR_MAPTYPE_UNKNOWN, "unknown colormap type"},
        {"stored rows cut short", make_raster({.width = 4, .data = {1, 2, 3}}), RASTER_ERR_IMAGE,
         "unable to read in the image from the rasterfile"},
        {"encoded data that ends before the image",
         make_raster({.width = 4, .length = 10, .type = 2, .data = {0x80, 0x01, 0x05}}),
         RASTER_ERR_IMAGE, "unable to read in the image from the rasterfile"},
        {"an escape cut off by the end of the input",
         make_raster({.width = 4, .length = 10, .type = 2, .data = {0x80, 0x01}}), RASTER_ERR_IMAGE,
         "unable to read in the image from the rasterfile"},
        {"a negative length", make_raster({.length = -1, .type = 2, .data = {1, 2}}),
         RASTER_ERR_IMAGE, "unable to read in the image from the rasterfile"},
        {"an image too large", make_raster({.width = 0x7fffffff, .height = 0x7fffffff, .depth = 32}),
         RASTER_ERR_TOO_LARGE, "unable to read in the image from the rasterfile: the image is too large"},
        {"type 0", make_raster({.type = 0}), RASTER_ERR_TYPE_OLD, "old rasterfile type is not supported"},
        {"type 4", make_raster({.type = 4}), RASTER_ERR_TYPE_TIFF, "tiff rasterfile type is not supported"},
        {"type 5", make_raster({.type = 5}), RASTER_ERR_TYPE_IFF, "iff rasterfile type is not supported"},
        {"type 0xffff", make_raster({.type = 0xffff}), RASTER_ERR_TYPE_EXPERIMENTAL,
         "experimental rasterfile type is not supported"},
        {"type 7", make_raster({.type = 7}), RASTER_ERR_TYPE_UNKNOWN, "unknown rasterfile type"},
        {"type -1", make_raster({.type = -1}), RASTER_ERR_TYPE_UNKNOWN, "unknown rasterfile type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal must come back with the same status whether the image is being written or
        // counted.
        for (size_t out_piece : {size_t(0), size_t(16)}) {
            // Pieces of 5 split the 32-byte header and every later section across calls.
            const decoded r = decode(c.file, 5, out_piece);
            EXPECT_EQ(r.status, c.status);
        }
        // The message depends only on the status, so it is checked once per case.
        EXPECT_STREQ(raster_strerror(c.status), c.message);
    }
}

TEST(RasterDecode, AWrongMagicNumberUsesOnlyItsFourBytes)
{
    // The magic number's bytes in reverse order, followed by eight more bytes.
    const bytes file = {0x95, 0x6a, 0xa6, 0x59, 1, 2, 3, 4, 5, 6, 7, 8};
    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    d.next_in = file.data();
    d.avail_in = file.size();
    EXPECT_EQ(raster_decode_header(&d), RASTER_ERR_HEADER);
    // Of the 12 bytes given, only the four of the magic number count as used.
    EXPECT_EQ(d.total_in, 4u);
    EXPECT_EQ(raster_decode_header(&d), RASTER_ERR_HEADER);  // refusals stay
    // The image step after a refused header repeats that refusal instead of giving an order error.
    EXPECT_EQ(raster_decode_image(&d), RASTER_ERR_HEADER);
}

TEST(RasterDecode, CallsOutOfOrderAreRefused)
{
    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    // A freshly initialised decoder has read no header, so the later steps are refused with
    // RASTER_ERR_ORDER.
    EXPECT_EQ(raster_decode_image(&d), RASTER_ERR_ORDER);
    EXPECT_EQ(raster_decode_colormap(&d), RASTER_ERR_ORDER);
}

// A terabyte of zero rows from three bytes: counting takes no time and no
// memory, and writing fills only the room it is given.
TEST(RasterDecode, AHugeImageFromAFewBytesCostsOnlyTheRoomGiven)
{
    // A 2^20 by 2^20 image at depth 8 is 2^40 bytes; its three data bytes are a run of 256 sevens,
    // and the rest is zero-filled.
    const bytes file = make_raster(
        {.width = 1 << 20, .height = 1 << 20, .depth = 8, .type = 2, .data = {0x80, 0xff, 0x07}});
    // Counting with the whole file in one piece reports all 2^40 bytes.
    EXPECT_EQ(decode(file, file.size(), 0).counted, uint64_t(1) << 40);

    raster_decoder d;
    raster_decoder_init(&d, nullptr);
    d.next_in = file.data();
    d.avail_in = file.size();
    d.last_input = true;
    ASSERT_EQ(raster_decode_header(&d), RASTER_DONE);
    uint8_t room[300];
    // 0xee marks bytes the decoder must leave alone.
    std::memset(room, 0xee, sizeof room);
    d.next_out = room;
    // Room for the 256-byte run plus one zero-filled byte.
    d.avail_out = 257;
    // More image remains once the room is full, so the step asks for output instead of finishing.
    EXPECT_EQ(raster_decode_image(&d), RASTER_NEED_OUTPUT);
    EXPECT_EQ(d.total_out, 257u);
    // Index 255 holds the run's last byte and index 256 the first filled zero.
    EXPECT_EQ(room[255], 7);
    EXPECT_EQ(room[256], 0);
    EXPECT_EQ(room[257], 0xee);  // nothing written past the room
    EXPECT_EQ(room[299], 0xee);
}
