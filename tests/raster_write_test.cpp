// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"

namespace {

using image_ptr = std::unique_ptr<raster_image, decltype(&raster_image_free)>;

// An image whose stored rows (padding included) are `rows`.
image_ptr make_image(int32_t width, int32_t height, int32_t depth, const bytes& rows)
{
    // The deleter travels with the pointer, so the image is freed on every way out, including the
    // two throws below.
    image_ptr image(raster_image_create(width, height, depth), &raster_image_free);
    if (!image) throw std::runtime_error("raster_image_create failed");
    // Computed in size_t from the image's own linebytes, so the fixture must give every stored row
    // with its padding. At width 3 and depth 8 that is 4 bytes a row.
    const size_t size = size_t(image->data->linebytes) * size_t(height);
    if (rows.size() != size) throw std::runtime_error("fixture rows do not fill the image");
    // Skipped at height 0, where rows.data() may be null and memcpy must not get a null pointer
    // even for zero bytes.
    if (size > 0) std::memcpy(image->data->image, rows.data(), size);
    return image;
}

// Everything raster_write puts on a stream.
bytes write_raster(const raster_image* image, const raster_colormap* map, int32_t type,
                   int* status)
{
    // open_memstream allocates and grows buffer itself and sets buffer and size. The caller must
    // release the buffer with free.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    *status = raster_write(image, f, map, type);
    // buffer and size are only sure to be current after the stream is flushed or closed, so the
    // close comes before they are read.
    std::fclose(f);
    // The bytes are copied out so the memstream buffer can be freed here and the caller owns a
    // plain vector.
    bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }

// The encoding exactly as the format's writers describe it, one byte at a
// time, kept deliberately naive so the fast encoder has something to be
// checked against.
bytes reference_encode(const bytes& in)
{
    // Encoding of a byte sequence: a run of three or more equal bytes becomes 0x80, count - 1,
    // byte. One or two other bytes are copied as they are. A lone 0x80 becomes 0x80 0x00, and a
    // pair of 0x80 becomes 0x80 0x01 0x80.
    bytes out;
    // run_byte is only read while count > 0, so its starting 0 never reaches the output.
    int run_byte = 0;
    int count = 0;
    auto flush = [&] {
        const uint8_t b = uint8_t(run_byte);
        // A single escape byte cannot stand as itself, because a reader would take it for the
        // start of an item.
        if (count == 1 && b == RASTER_ESCAPE) {
            out.insert(out.end(), {0x80, 0x00});
        } else if (count > 2 || b == RASTER_ESCAPE) {
            out.insert(out.end(), {0x80, uint8_t(count - 1), b});
        } else {
            // One or two ordinary bytes are cheaper as literals than as a three-byte item.
            for (int i = 0; i < count; ++i) out.push_back(b);
        }
    };
    for (const uint8_t c : in) {
        // A different byte closes the current run. The new byte then starts a run of its own
        // below.
        if (count > 0 && c != run_byte) {
            flush();
            count = 0;
        }
        run_byte = c;
        // The count byte holds count - 1, so 256 is the longest run one item can carry. The item
        // is written at once and counting restarts. With 257 bytes of 0x07 this gives 80 ff 07 and
        // then a literal 07 from the final flush.
        if (++count == 256) {
            out.insert(out.end(), {0x80, 0xff, c});
            count = 0;
        }
    }
    // The last run is still open when the input ends.
    if (count > 0) flush();
    return out;
}

bytes encode(const bytes& in)
{
    // The buffer is sized to the encoder's worst case first and then shrunk to the count
    // raster_encode returns.
    bytes out(raster_encoded_bound(in.size()));
    out.resize(raster_encode(in.data(), in.size(), out.data()));
    return out;
}

// Bytes that exercise the encoder: runs of every length up to past 256,
// many 0x80 bytes alone and in runs, and plain noise.
bytes random_stored_bytes(std::mt19937& rng, size_t n)
{
    bytes out;
    out.reserve(n);
    // The output is built from runs of one byte. A quarter of them are 0x80, and a quarter are 0,
    // 1 or 2, so that neighbouring runs often repeat a value and merge into longer runs.
    while (out.size() < n) {
        const unsigned kind = rng() % 4;
        const uint8_t b = kind == 0   ? RASTER_ESCAPE
                          : kind == 1 ? uint8_t(rng() % 3)
                                      : uint8_t(rng());
        // One run in eight is 1 to 600 bytes long, which crosses the 256 and 512 item limits. The
        // rest are 1 to 4 bytes, the lengths where literal and item forms differ.
        const size_t run = rng() % 8 == 0 ? rng() % 600 + 1 : rng() % 4 + 1;
        // The last run is cut short so exactly n bytes come back.
        for (size_t i = 0; i < run && out.size() < n; ++i) out.push_back(b);
    }
    return out;
}

}  // namespace

// Each case pins the exact bytes for one boundary: the step from literal to item at three bytes,
// the escape forms, and runs just under, at and over 256.
TEST(RasterEncode, ProducesTheExactItems)
{
    struct {
        const char* name;
        bytes in;
        bytes out;
    } const cases[] = {
        {"empty", {}, {}},
        {"one literal", {0x07}, {0x07}},
        {"two stay literal", {0x07, 0x07}, {0x07, 0x07}},
        {"three become an item", {0x07, 0x07, 0x07}, {0x80, 0x02, 0x07}},
        {"four", {0x07, 0x07, 0x07, 0x07}, {0x80, 0x03, 0x07}},
        {"zeros", {0x00, 0x00, 0x00, 0x00, 0x00}, {0x80, 0x04, 0x00}},
        {"lone escape", {0x80}, {0x80, 0x00}},
        {"escape then literal", {0x80, 0x07}, {0x80, 0x00, 0x07}},
        {"literal then escape", {0x01, 0x80}, {0x01, 0x80, 0x00}},
        {"two escapes", {0x80, 0x80}, {0x80, 0x01, 0x80}},
        {"three escapes", {0x80, 0x80, 0x80}, {0x80, 0x02, 0x80}},
        {"mixed runs", {0x41, 0x42, 0x42, 0x43, 0x43, 0x43, 0x41},
         {0x41, 0x42, 0x42, 0x80, 0x02, 0x43, 0x41}},
        {"run of 256", repeat(0x07, 256), {0x80, 0xff, 0x07}},
        {"run of 257", repeat(0x07, 257), {0x80, 0xff, 0x07, 0x07}},
        {"run of 258", repeat(0x07, 258), {0x80, 0xff, 0x07, 0x07, 0x07}},
        {"run of 259", repeat(0x07, 259), {0x80, 0xff, 0x07, 0x80, 0x02, 0x07}},
        {"run of 512", repeat(0x07, 512), {0x80, 0xff, 0x07, 0x80, 0xff, 0x07}},
        {"257 escapes then a literal", repeat(0x80, 257) + bytes{0x07},
         {0x80, 0xff, 0x80, 0x80, 0x00, 0x07}},
        {"258 escapes", repeat(0x80, 258), {0x80, 0xff, 0x80, 0x80, 0x01, 0x80}},
        // The worst cases reach 1.5 bytes per input byte exactly.
        {"alternating escapes", {0x80, 0x41, 0x80, 0x41}, {0x80, 0x00, 0x41, 0x80, 0x00, 0x41}},
        {"escape pairs", {0x80, 0x80, 0x41, 0x80, 0x80, 0x41},
         {0x80, 0x01, 0x80, 0x41, 0x80, 0x01, 0x80, 0x41}},
    };
    // SCOPED_TRACE names the failing case, because the table is checked in a single loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.in), c.out);
    }
}

TEST(RasterEncode, MatchesTheNaiveEncoderAndStaysWithinItsBound)
{
    // A fixed seed makes every input the same on each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 2000; ++i) {
        // Input lengths run from 0 to 1499 bytes, empty input included.
        const bytes in = random_stored_bytes(rng, rng() % 1500);
        SCOPED_TRACE(testing::Message() << "input " << i << ", " << in.size() << " bytes");
        const bytes out = encode(in);
        // ASSERT stops at the first mismatch rather than reporting up to 2000 of them.
        ASSERT_EQ(out, reference_encode(in));
        // The bound is checked on every random input, not only on the worst cases in the table
        // above.
        ASSERT_LE(out.size(), raster_encoded_bound(in.size()));
    }
}

TEST(RasterWrite, WritesHeaderColormapAndData)
{
    // 3 x 2 pixels at depth 8: rows of 4 bytes, the last one padding.
    const bytes rows = {0x01, 0x80, 0x80, 0x00, 0x07, 0x07, 0x07, 0x00};
    // Each channel is filled differently, so a swapped channel order in the written colormap would
    // show.
    uint8_t red[256], green[256], blue[256];
    for (int i = 0; i < 256; ++i) {
        red[i] = uint8_t(i);
        green[i] = uint8_t(255 - i);
        blue[i] = uint8_t(i * 7);
    }
    // An equal-RGB map of 256 entries is written as 768 bytes: all of red, then green, then blue.
    const raster_colormap equal_rgb{RASTER_MAP_EQUAL_RGB, 256, {red, green, blue}};
    // A raw map writes only its length in bytes, taken from map[0], so maplength is 10 and not 30.
    const raster_colormap raw{RASTER_MAP_RAW, 10, {blue, blue, blue}};
    const bytes map_768 =
        bytes(red, red + 256) + bytes(green, green + 256) + bytes(blue, blue + 256);
    // Both rows are encoded as one sequence, padding included. 01 stays literal, 80 80 becomes 80
    // 01 80, 00 stays literal, 07 07 07 becomes 80 02 07, and the last 00 stays literal: 9 bytes.
    const bytes encoded = {0x01, 0x80, 0x01, 0x80, 0x00, 0x80, 0x02, 0x07, 0x00};

    struct {
        const char* name;
        int32_t type;
        const raster_colormap* map;
        raster_fixture expected;
    } const cases[] = {
        {"standard, no colormap", RASTER_TYPE_STANDARD, nullptr,
         {.width = 3, .height = 2, .type = 1, .maptype = 0, .data = rows}},
        {"rgb, equal-RGB colormap", RASTER_TYPE_RGB, &equal_rgb,
         {.width = 3, .height = 2, .type = 3, .maptype = 1, .maplength = 768, .map = map_768,
          .data = rows}},
        {"byte-encoded, raw colormap", RASTER_TYPE_BYTE_ENCODED, &raw,
         {.width = 3, .height = 2, .type = 2, .maptype = 2, .maplength = 10,
          .map = bytes(blue, blue + 10), .data = encoded}},
    };
    // One image serves all three cases. Only the type and the colormap change what is written.
    const image_ptr image = make_image(3, 2, 8, rows);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        // The written bytes must equal what make_raster gives for the expected header fields, map
        // and data.
        EXPECT_EQ(write_raster(image.get(), c.map, c.type, &status), make_raster(c.expected));
        EXPECT_EQ(status, 0);
    }
}

// Width 2 at depth 8 needs no padding, so "01 80" encodes only the two stored bytes. At width 3
// each row has a pad byte, so 8 bytes of 05 become 80 07 05.
TEST(RasterWrite, EncodedDataIsExactlyTheItems)
{
    struct {
        const char* name;
        int32_t width, height;
        bytes rows;
        bytes data;
    } const cases[] = {
        {"01 80", 2, 1, {0x01, 0x80}, {0x01, 0x80, 0x00}},
        // Runs cross row boundaries: the padding and the next row join in.
        {"run across rows", 3, 2, {0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05},
         {0x80, 0x07, 0x05}},
        {"no rows", 5, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own image, because the width, height and rows differ.
        const image_ptr image = make_image(c.width, c.height, 8, c.rows);
        int status = -1;
        const bytes file = write_raster(image.get(), nullptr, RASTER_TYPE_BYTE_ENCODED, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(file, make_raster({.width = c.width, .height = c.height, .type = 2,
                                     .data = c.data}));
    }
}

TEST(RasterWrite, FailedWritesReturnMinusOne)
{
    const bytes rows = {0x10, 0x20, 0x30, 0x00};
    // A 1 x 1 image at depth 24 stores 3 bytes plus one pad byte. Its bytes have no runs and no
    // 0x80, so the byte-encoded data is the same 4 bytes and whole_file holds for both types.
    const image_ptr image = make_image(1, 1, 24, rows);
    uint8_t table[2] = {0x00, 0xff};
    const raster_colormap map{RASTER_MAP_EQUAL_RGB, 2, {table, table, table}};
    // 32 header bytes, 6 colormap bytes (2 entries times 3 channels) and 4 data bytes.
    const size_t whole_file = 32 + 6 + 4;

    // A stream that takes only so many bytes; unbuffered, so each fwrite
    // meets the limit itself.
    struct {
        const char* name;
        size_t room;
        int status;
    } const cases[] = {
        {"header", 5, -1},
        {"colormap", 34, -1},
        {"image data", whole_file - 1, -1},
        {"all of it", whole_file, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int32_t type : {RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED}) {
            std::string buffer(c.room, '\0');
            // fmemopen in "w" mode writes into the fixed buffer and fails once it is full, so room
            // limits how much the writer can put out.
            FILE* f = fmemopen(buffer.data(), buffer.size(), "w");
            ASSERT_NE(f, nullptr);
            // With buffering on, the writes could all succeed into the stdio buffer and the
            // overflow would show only at fclose.
            std::setvbuf(f, nullptr, _IONBF, 0);
            EXPECT_EQ(raster_write(image.get(), f, &map, type), c.status);
            // The stream is still open and ours to close.
            EXPECT_EQ(std::fclose(f), 0);
        }
    }
}

TEST(RasterWrite, RefusesWhatTheHeaderWordsCannotDescribe)
{
    // Records built by hand: the writer must refuse before it reads the
    // rows or the tables, so none are behind these pointers.
    raster_image_data huge_data{INT32_MAX - 1, nullptr};
    const raster_image huge{INT32_MAX / 8, 2, 8, &huge_data};
    uint8_t row[2] = {};
    raster_image_data small_data{2, row};
    const raster_image small{1, 1, 8, &small_data};
    // 715827883 entries times 3 is 2147483649 bytes, just over INT32_MAX.
    const raster_colormap huge_map{RASTER_MAP_EQUAL_RGB, INT32_MAX / 3 + 1, {}};
    const raster_colormap negative_map{RASTER_MAP_RAW, -1, {}};

    struct {
        const char* name;
        const raster_image* image;
        const raster_colormap* map;
        int32_t type;
    } const cases[] = {
        {"image data over 2^31 - 1 bytes", &huge, nullptr, RASTER_TYPE_STANDARD},
        {"same, rgb", &huge, nullptr, RASTER_TYPE_RGB},
        {"colormap over 2^31 - 1 bytes", &small, &huge_map, RASTER_TYPE_STANDARD},
        {"negative colormap length", &small, &negative_map, RASTER_TYPE_BYTE_ENCODED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        // An empty result means the writer refused before the header went out, not partway
        // through.
        EXPECT_EQ(write_raster(c.image, c.map, c.type, &status), bytes{});
        EXPECT_EQ(status, -1);
    }
}

TEST(RasterWriteDeathTest, RejectedTypesAreFatalBeforeAnythingIsWritten)
{
    const bytes rows = {0x01, 0x02};
    const image_ptr image = make_image(2, 1, 8, rows);
    uint8_t table[1] = {0};
    // An image with a colormap whose type is RASTER_MAP_NONE is rejected as an unknown colormap
    // type.
    const raster_colormap no_map{RASTER_MAP_NONE, 1, {table, table, table}};
    const raster_colormap odd_map{7, 1, {table, table, table}};

    struct {
        int32_t type;
        const raster_colormap* map;
        const char* message;
    } const cases[] = {
        {RASTER_TYPE_OLD, nullptr, "old rasterfile type is not supported"},
        {RASTER_TYPE_TIFF, nullptr, "tiff rasterfile type is not supported"},
        {RASTER_TYPE_IFF, nullptr, "iff rasterfile type is not supported"},
        {RASTER_TYPE_EXPERIMENTAL, nullptr, "experimental rasterfile type is not supported"},
        {9, nullptr, "unknown rasterfile type"},
        {-1, nullptr, "unknown rasterfile type"},
        {RASTER_TYPE_STANDARD, &no_map, "unknown colormap type"},
        {RASTER_TYPE_BYTE_ENCODED, &odd_map, "unknown colormap type"},
    };
    // One path is shared by every case. Each child reopens it with "wb", which truncates it, so
    // its size afterwards is what that child alone wrote.
    const std::string path = write_temp_file("fatal.ras", {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The dying child's exit flushes its stream, so anything the writer
        // had put there would reach the file.
        EXPECT_EXIT(
            {
                FILE* f = std::fopen(path.c_str(), "wb");
                (void)raster_write(image.get(), f, c.map, c.type);
            },
            testing::ExitedWithCode(1), c.message);
        // The size is checked in the parent after the child has died with exit code 1 and the
        // expected message on stderr.
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
    }
}

// Every image written as standard, byte-encoded or RGB reads back with the
// same header, colormap and stored rows, padding included.
TEST(RasterWrite, RandomImagesReadBackUnchanged)
{
    // Every depth and type is tried with random widths, heights, rows and colormaps. Trial 0 of
    // each pair has height 0, so an image with no rows is always covered.
    std::mt19937 rng(7);
    for (const int32_t depth : {1, 8, 24, 32}) {
        for (const int32_t type :
             {RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED, RASTER_TYPE_RGB}) {
            for (int trial = 0; trial < 40; ++trial) {
                const int32_t width = int32_t(rng() % 70) + 1;
                // Widths of 1 to 70 give both odd and padded row lengths at depth 1.
                const int32_t height = trial == 0 ? 0 : int32_t(rng() % 12) + 1;
                SCOPED_TRACE(testing::Message() << "depth " << depth << " type " << type << " "
                                                << width << "x" << height << " trial " << trial);
                // The image is not filled through make_image here, because the row bytes are
                // generated to the size the image reports.
                image_ptr image(raster_image_create(width, height, depth), &raster_image_free);
                ASSERT_TRUE(image);
                const size_t size = size_t(image->data->linebytes) * size_t(height);
                const bytes rows = random_stored_bytes(rng, size);
                if (size > 0) std::memcpy(image->data->image, rows.data(), size);

                // No colormap, an equal-RGB one or a raw one, of any length.
                const int32_t map_length = int32_t(rng() % 300);
                bytes tables = random_stored_bytes(rng, 3 * size_t(map_length));
                uint8_t* t = tables.data();
                // The equal-RGB map uses three different slices of tables. The raw map points all
                // three channels at the first slice, since only map[0] is written.
                const raster_colormap maps[] = {
                    {RASTER_MAP_EQUAL_RGB, map_length, {t, t + map_length, t + 2 * map_length}},
                    {RASTER_MAP_RAW, map_length, {t, t, t}},
                };
                const unsigned which = rng() % 3;
                const raster_colormap* map = which < 2 ? &maps[which] : nullptr;

                int status = -1;
                const bytes file = write_raster(image.get(), map, type, &status);
                ASSERT_EQ(status, 0);

                // fmemopen takes a non-const pointer, but in "rb" mode the written bytes are only
                // read.
                FILE* f = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
                ASSERT_NE(f, nullptr);
                raster_header h{};
                ASSERT_EQ(raster_read_header(f, &h), 0);
                EXPECT_EQ(h.width, width);
                EXPECT_EQ(h.height, height);
                EXPECT_EQ(h.depth, depth);
                EXPECT_EQ(h.type, type);
                EXPECT_EQ(h.maptype, map ? map->type : RASTER_MAP_NONE);
                // A raw colormap takes maplength bytes and an equal-RGB one takes three times as
                // many. That is the count between the header and the data.
                const size_t map_bytes = !map                          ? 0
                                         : map->type == RASTER_MAP_RAW ? size_t(map_length)
                                                                       : 3 * size_t(map_length);
                EXPECT_EQ(h.maplength, int32_t(map_bytes));
                // The length word must equal everything after the 32-byte header and the colormap.
                EXPECT_EQ(size_t(h.length), file.size() - 32 - map_bytes);
                // For the types that store rows as they are, the length is the stored size.
                // Byte-encoded data has its own length.
                if (type != RASTER_TYPE_BYTE_ENCODED) {
                    EXPECT_EQ(size_t(h.length), size);
                }

                raster_colormap back{};
                ASSERT_EQ(raster_read_colormap(f, &h, &back), 0);
                if (map) {
                    EXPECT_EQ(back.length, map_length);
                    // A raw map read back has to match in all three channels, because all three
                    // written channel pointers refer to the same slice.
                    for (int c = 0; c < 3; ++c)
                        EXPECT_EQ(bytes(back.map[c], back.map[c] + map_length),
                                  bytes(map->map[c], map->map[c] + map_length));
                    // A raw map is freed through map[0] alone, while each channel of an equal-RGB
                    // map is freed separately.
                    std::free(back.map[0]);
                    if (back.type == RASTER_MAP_EQUAL_RGB) {
                        std::free(back.map[1]);
                        std::free(back.map[2]);
                    }
                }
                const image_ptr read(raster_read_image(f, &h), &raster_image_free);
                ASSERT_TRUE(read);
                EXPECT_EQ(bytes(read->data->image, read->data->image + size), rows);
                // EOF here shows that the reader used exactly the bytes the header described and
                // that the writer put nothing after them.
                EXPECT_EQ(std::getc(f), EOF);  // nothing written beyond the image data
                std::fclose(f);
            }
        }
    }
}

namespace {

// Everything the streaming writer puts on f for rows given in pieces of the
// sizes listed (the last size repeats), with the length word from a
// counting pass over the same pieces, or patched.
int write_in_pieces(FILE* f, int32_t width, int32_t height, int32_t depth, const bytes& rows,
                    int32_t type, const raster_colormap* map, const std::vector<size_t>& pieces,
                    bool patched)
{
    // A patched length leaves the length word to raster_write_end. Otherwise the length must be
    // known before raster_write_begin writes the header.
    int64_t length = RASTER_LENGTH_PATCHED;
    if (!patched) {
        raster_encode_state counter{};
        // The counting pass cuts the rows into exactly the pieces the writing loop below uses. The
        // last listed size is reused through pieces.size() - 1, and a piece never runs past the
        // end of rows.
        for (size_t at = 0, k = 0; at < rows.size(); ++k) {
            const size_t n = std::min(pieces[std::min(k, pieces.size() - 1)], rows.size() - at);
            raster_encode_count(&counter, rows.data() + at, n);
            at += n;
        }
        // raster_encode_count_end gives the total encoded length, which becomes the length word
        // passed to the writer.
        length = int64_t(raster_encode_count_end(&counter));
    }
    raster_writer w;
    int status = raster_write_begin(&w, f, width, height, depth, map, type, length);
    // Writing stops at the first failing call. The end call below still runs, so the writer is
    // always finished.
    for (size_t at = 0, k = 0; status == 0 && at < rows.size(); ++k) {
        const size_t n = std::min(pieces[std::min(k, pieces.size() - 1)], rows.size() - at);
        status = raster_write_rows(&w, rows.data() + at, n);
        at += n;
    }
    const int end = raster_write_end(&w);
    // The first failure from begin or rows takes priority. Otherwise the result of end decides.
    return status == 0 ? end : status;
}

// The whole content of a seekable temporary stream.
bytes stream_bytes(FILE* f)
{
    // The flush pushes buffered bytes into the file before the rewind and the read back. The
    // stream is left at its end.
    std::fflush(f);
    std::rewind(f);
    bytes out;
    for (int c; (c = std::getc(f)) != EOF;) out.push_back(uint8_t(c));
    return out;
}

}  // namespace

// Rows given in pieces, however they fall, make the file one raster_write
// makes; byte-encoded runs carry across the piece boundaries, with the
// length word from a counting pass in the same pieces or patched at the end.
TEST(RasterWriteStream, PiecesMakeTheSameFile)
{
    // 300 bytes of 0x07, three bytes of 0x80, one 0x41, and four 0x42 padding the total to 308,
    // which is two rows of 154 bytes at depth 8.
    bytes long_run = repeat(0x07, 300) + repeat(0x80, 3) + bytes{0x41};
    long_run.resize(308, 0x42);
    uint8_t table[3] = {1, 2, 3};
    // Every case writes the same raw 3-byte map, so the colormap sits between the header and the
    // data each time.
    const raster_colormap map{RASTER_MAP_RAW, 3, {table, table, table}};
    struct {
        const char* name;
        int32_t width, height, depth;
        bytes rows;
        std::vector<size_t> pieces;
        bytes data;  // byte-encoded
    } const cases[] = {
        {"a run split between pieces", 2, 2, 8, {0x07, 0x07, 0x07, 0x07}, {2}, {0x80, 0x03, 0x07}},
        {"byte by byte", 2, 2, 8, {0x07, 0x07, 0x07, 0x07}, {1}, {0x80, 0x03, 0x07}},
        {"an escape pair split", 2, 1, 8, {0x80, 0x80}, {1}, {0x80, 0x01, 0x80}},
        {"a lone escape ending a piece", 4, 1, 8, {0x41, 0x80, 0x42, 0x42}, {2},
         {0x41, 0x80, 0x00, 0x42, 0x42}},
        {"a run of 300 split at 255, 256 and 257", 154, 2, 8, long_run, {255, 1, 1, 51},
         {0x80, 0xff, 0x07, 0x80, 0x2b, 0x07, 0x80, 0x02, 0x80, 0x41, 0x80, 0x03, 0x42}},
        {"no rows", 3, 0, 8, {}, {5}, {}},
    };
    for (const auto& c : cases) {
        for (const int32_t type : {RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED}) {
            for (const bool patched : {false, true}) {
                // A patched length is tried only for the byte-encoded type.
                if (patched && type != RASTER_TYPE_BYTE_ENCODED) continue;
                SCOPED_TRACE(testing::Message() << c.name << ", type " << type
                                                << (patched ? ", patched" : ""));
                FILE* f = std::tmpfile();
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(write_in_pieces(f, c.width, c.height, c.depth, c.rows, type, &map,
                                          c.pieces, patched),
                          0);
                // The standard type stores the rows as they are, so only byte-encoded cases expect
                // the encoded data.
                const bytes data = type == RASTER_TYPE_BYTE_ENCODED ? c.data : c.rows;
                EXPECT_EQ(stream_bytes(f),
                          make_raster({.width = c.width, .height = c.height, .depth = c.depth,
                                       .type = type, .maptype = RASTER_MAP_RAW,
                                       .map = {1, 2, 3}, .data = data}));
                std::fclose(f);
            }
        }
    }
}

// The writer into a caller's sink, memory here: the same file as through a
// FILE*, the length word patched into the bytes already given; a sink that
// cannot patch refuses a patched length before anything is written, and a
// sink that fails fails the writer.
TEST(RasterWriteStream, WritesIntoTheCallersSink)
{
    struct memory {
        bytes out;
        size_t fail_after = SIZE_MAX;  // bytes taken before writes fail
        // Takes nothing from a call that would go past fail_after, so failure never leaves a
        // partial write in out.
        static int write(void* user, const uint8_t* b, size_t n)
        {
            auto* m = static_cast<memory*>(user);
            if (m->out.size() + n > m->fail_after) return -1;
            m->out.insert(m->out.end(), b, b + n);
            return 0;
        }
        // Refuses any range that has not been written yet. Otherwise it overwrites the bytes in
        // place, which is how the length word is filled in after the data.
        static int patch(void* user, uint64_t offset, const uint8_t* b, size_t n)
        {
            auto* m = static_cast<memory*>(user);
            if (offset + n > m->out.size()) return -1;
            std::copy_n(b, n, m->out.begin() + ptrdiff_t(offset));
            return 0;
        }
    };
    // 304 bytes, two rows of 152. The 300 bytes of 0x07 encode as 80 ff 07 and 80 2b 07. Then come
    // 80 00 for the lone escape, two literal 41, and 00: 11 bytes, the counted length below.
    const bytes rows = repeat(0x07, 300) + bytes{0x80, 0x41, 0x41, 0x00};
    const bytes expected = make_raster({.width = 152, .height = 2, .depth = 8, .type = 2,
                                        .data = {0x80, 0xff, 0x07, 0x80, 0x2b, 0x07, 0x80,
                                                 0x00, 0x41, 0x41, 0x00}});
    struct {
        const char* name;
        bool can_patch;
        int64_t length;
        size_t fail_after;
        int begun, ended;
    } const cases[] = {
        {"patched", true, RASTER_LENGTH_PATCHED, SIZE_MAX, 0, 0},
        {"counted", false, 11, SIZE_MAX, 0, 0},
        {"patched, no patch", false, RASTER_LENGTH_PATCHED, SIZE_MAX, -1, -1},
        {"the header fails", true, RASTER_LENGTH_PATCHED, 31, -1, -1},
        {"the data fails", true, RASTER_LENGTH_PATCHED, 35, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory m;
        m.fail_after = c.fail_after;
        // A null patch callback marks a sink that cannot write back. With a patched length that
        // makes begin fail.
        const raster_sink sink{memory::write, c.can_patch ? memory::patch : nullptr, &m};
        raster_writer w;
        // The stored row size, 304 here, is passed in with the sink.
        EXPECT_EQ(raster_write_begin_to(&w, &sink, 152, 2, 8, int64_t(rows.size()), nullptr,
                                        RASTER_TYPE_BYTE_ENCODED, c.length),
                  c.begun);
        if (c.begun == 0) {
            EXPECT_EQ(raster_write_rows(&w, rows.data(), 150), 0);
            EXPECT_EQ(raster_write_rows(&w, rows.data() + 150, rows.size() - 150), 0);
        } else {
            EXPECT_EQ(m.out.size(), 0u);
        }
        // raster_write_end is called even after begin failed, and then returns -1.
        EXPECT_EQ(raster_write_end(&w), c.ended);
        if (c.ended == 0) {
            EXPECT_EQ(m.out, expected);
        }
    }
}

// Random stored bytes in random pieces encode exactly as the naive encoder
// does over the whole sequence, at every depth; the first image is larger
// than what the writer gathers before one write.
TEST(RasterWriteStream, RandomPiecesMatchTheNaiveEncoder)
{
    std::mt19937 rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t depth = std::array<int32_t, 4>{1, 8, 24, 32}[rng() % 4];
        // Trial 0 is 3001 by 1000, larger than what the writer gathers before one write. The other
        // trials include height 0.
        const int32_t width = trial == 0 ? 3001 : int32_t(rng() % 200) + 1;
        const int32_t height = trial == 0 ? 1000 : int32_t(rng() % 8);
        const size_t size = size_t(raster_linebytes(width, depth)) * size_t(height);
        const bytes rows = random_stored_bytes(rng, size);
        std::vector<size_t> pieces;
        // About a third of the pieces are 0 to 3 bytes, so zero-byte calls and tiny splits are
        // also covered.
        for (int k = 0; k < 6; ++k) pieces.push_back(rng() % 3 == 0 ? rng() % 4 : rng() % 700 + 1);
        // The last piece, which repeats until the rows run out, is at least 1 byte, so the loops
        // in write_in_pieces always move forward.
        pieces.push_back(rng() % 300 + 1);
        const bool patched = rng() % 2 == 0;
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << size << " bytes");
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(write_in_pieces(f, width, height, depth, rows, RASTER_TYPE_BYTE_ENCODED,
                                  nullptr, pieces, patched),
                  0);
        // The whole file must equal a header and the naive encoding of all the rows at once,
        // whatever the pieces were.
        ASSERT_EQ(stream_bytes(f), make_raster({.width = width, .height = height, .depth = depth,
                                                .type = 2, .data = reference_encode(rows)}));
        std::fclose(f);
    }
}

// The length word is patched where the file started, not at the start of
// the stream.
TEST(RasterWriteStream, PatchesTheLengthWhereTheFileStarted)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Six bytes already stand in the stream, so the file starts at offset 6 and its length word is
    // 22 bytes into the stream.
    ASSERT_NE(std::fputs("before", f), EOF);
    ASSERT_EQ(write_in_pieces(f, 3, 1, 8, {0x09, 0x09, 0x09, 0x00}, RASTER_TYPE_BYTE_ENCODED,
                              nullptr, {3}, true),
              0);
    // The prefix must survive and the length word must show the 4 data bytes (80 02 09 00), not be
    // written at offset 16 of the stream.
    EXPECT_EQ(stream_bytes(f), from_string("before") + make_raster({.width = 3, .type = 2,
                                                                     .data = {0x80, 0x02, 0x09,
                                                                              0x00}}));
    std::fclose(f);
}

// A patched length needs a stream that writes where it has seeked to: a
// pipe cannot seek, and a file in append mode writes every byte at its
// end. Both are refused before anything is written.
TEST(RasterWriteStream, PatchingRefusesStreamsThatCannotWriteBack)
{
    // What reached the destination after the stream is closed.
    struct destination {
        FILE* f;
        int pipe_end;  // the pipe's read end, or -1
        std::string path;
    };
    struct {
        const char* name;
        destination (*open)();
        bytes before;  // what the destination held
    } const cases[] = {
        {"a pipe",
         [] {
             int ends[2] = {-1, -1};
             // A failed pipe call gives a null stream, which the ASSERT below reports.
             if (pipe(ends) != 0) return destination{nullptr, -1, ""};
             return destination{fdopen(ends[1], "wb"), ends[0], ""};
         },
         {}},
        {"a file opened for appending",
         [] {
             // The file already holds "before", so anything the writer put on it would show after
             // those bytes.
             const std::string path = write_temp_file("append.ras", from_string("before"));
             return destination{std::fopen(path.c_str(), "ab"), -1, path};
         },
         from_string("before")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const destination d = c.open();
        ASSERT_NE(d.f, nullptr);
        // raster_write_can_patch lets a caller learn in advance that this stream cannot take a
        // patched length.
        EXPECT_FALSE(raster_write_can_patch(d.f));
        raster_writer w;
        EXPECT_EQ(raster_write_begin(&w, d.f, 3, 1, 8, nullptr, RASTER_TYPE_BYTE_ENCODED,
                                     RASTER_LENGTH_PATCHED),
                  -1);
        EXPECT_EQ(raster_write_end(&w), -1);
        // Closing the write end before reading makes read return 0 once the pipe is drained,
        // rather than block.
        EXPECT_EQ(std::fclose(d.f), 0);
        bytes reached;
        if (d.pipe_end >= 0) {
            uint8_t buffer[64];
            for (ssize_t n; (n = read(d.pipe_end, buffer, sizeof buffer)) > 0;)
                reached.insert(reached.end(), buffer, buffer + n);
            close(d.pipe_end);
        } else {
            FILE* back = std::fopen(d.path.c_str(), "rb");
            ASSERT_NE(back, nullptr);
            reached = stream_bytes(back);
            std::fclose(back);
        }
        // Only what was there before may reach either destination, so nothing was written before
        // the refusal.
        EXPECT_EQ(reached, c.before);
    }
}

// Until raster_write_end writes it, a patched length word is 0xffffffff,
// which no reader takes for a length: a file cut short, or whose rows
// never all came, is refused rather than read as a blank image.
TEST(RasterWriteStream, APatchedLengthIsNegativeUntilTheDataIsComplete)
{
    // The rows encode as 80 02 07, 00, 80 00, 01, 02, 00, which is 9 bytes, the length word of the
    // complete case.
    const bytes rows = {0x07, 0x07, 0x07, 0x00, 0x80, 0x01, 0x02, 0x00};  // 3 x 2, depth 8
    struct {
        const char* name;
        size_t given;  // bytes of rows given
        bool ended;    // raster_write_end called
        bytes length_word;
    } const cases[] = {
        {"the header alone", 0, false, {0xff, 0xff, 0xff, 0xff}},
        {"cut off after a row", 4, false, {0xff, 0xff, 0xff, 0xff}},
        {"ended with a row missing", 4, true, {0xff, 0xff, 0xff, 0xff}},
        {"every row, ended", 8, true, {0x00, 0x00, 0x00, 0x09}},  // 80 02 07 00 80 00 01 02 00
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        raster_writer w;
        ASSERT_EQ(raster_write_begin(&w, f, 3, 2, 8, nullptr, RASTER_TYPE_BYTE_ENCODED,
                                     RASTER_LENGTH_PATCHED),
                  0);
        // Zero bytes given is a call that succeeds and writes nothing.
        ASSERT_EQ(raster_write_rows(&w, rows.data(), c.given), 0);
        if (c.ended) {
            EXPECT_EQ(raster_write_end(&w), c.given == rows.size() ? 0 : -1);
        }
        // The header is in the stream after begin alone, so the length word can be read in every
        // case, even before any row has been given.
        const bytes file = stream_bytes(f);
        ASSERT_GE(file.size(), 32u);
        // Bytes 16 to 19 of the header hold the length word, most significant byte first.
        EXPECT_EQ(bytes(file.begin() + 16, file.begin() + 20), c.length_word);
        // Cases that stopped early still end the writer after the check, so its state is released.
        if (!c.ended) (void)raster_write_end(&w);
        std::fclose(f);
    }
}

// Types and map types the writer does not write are refused with their
// codes, with nothing written; the program decides what becomes of that.
TEST(RasterWriteStream, RefusesTypesAndMapTypesWithTheirCodes)
{
    uint8_t table[1] = {0};
    const raster_colormap no_map{RASTER_MAP_NONE, 1, {table, table, table}};
    const raster_colormap odd_map{7, 1, {table, table, table}};
    struct {
        int32_t type;
        const raster_colormap* map;
        int status;
    } const cases[] = {
        {RASTER_TYPE_OLD, nullptr, RASTER_ERR_TYPE_OLD},
        {RASTER_TYPE_TIFF, nullptr, RASTER_ERR_TYPE_TIFF},
        {RASTER_TYPE_IFF, nullptr, RASTER_ERR_TYPE_IFF},
        {RASTER_TYPE_EXPERIMENTAL, nullptr, RASTER_ERR_TYPE_EXPERIMENTAL},
        {9, nullptr, RASTER_ERR_TYPE_UNKNOWN},
        {-1, nullptr, RASTER_ERR_TYPE_UNKNOWN},
        {RASTER_TYPE_STANDARD, &no_map, RASTER_ERR_MAPTYPE_UNKNOWN},
        {RASTER_TYPE_BYTE_ENCODED, &odd_map, RASTER_ERR_MAPTYPE_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", status " << c.status);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        raster_writer w;
        // Unlike raster_write, which exits the process for the same types, the streaming begin
        // returns a distinct code for each.
        EXPECT_EQ(raster_write_begin(&w, f, 2, 1, 8, c.map, c.type, RASTER_LENGTH_PATCHED),
                  c.status);
        // After a refused begin, end is -1 too, and the stream stays empty.
        EXPECT_EQ(raster_write_end(&w), -1);
        EXPECT_EQ(stream_bytes(f), bytes{});
        std::fclose(f);
    }
}

// Misuse and sizes the header cannot carry are -1; the ones found before
// the header leave the stream empty, and a failed writer stays failed.
TEST(RasterWriteStream, RefusesWhatItCannotWrite)
{
    bytes rows = {0x07, 0x07, 0x07, 0x00};  // 3 x 1, depth 8: encodes to 80 02 07 00
    // Only the first four bytes are the image. The rest let a call give more bytes than the image
    // holds.
    rows.resize(8, 0);                       // room to give too much
    struct {
        const char* name;
        int32_t width, height, type;
        int64_t length;
        size_t first, second;  // bytes given in two calls
        int begin, first_status, second_status, end;
        size_t file_bytes;
    } const cases[] = {
        {"the length from a count", 3, 1, 2, 4, 2, 2, 0, 0, 0, 0, 36},
        {"a length that differs from the data", 3, 1, 2, 3, 2, 2, 0, 0, 0, -1, 36},
        {"more bytes than the image", 3, 1, 1, 0, 4, 1, 0, 0, -1, -1, 36},
        {"fewer bytes than the image", 3, 1, 1, 0, 2, 0, 0, 0, 0, -1, 34},
        {"a call after a failure", 3, 1, 2, 4, 5, 4, 0, -1, -1, -1, 32},
        {"a length over 2^31 - 1", 3, 1, 2, int64_t(INT32_MAX) + 1, 0, 0, -1, -1, -1, -1, 0},
        {"a negative length", 3, 1, 2, -2, 0, 0, -1, -1, -1, -1, 0},
        {"stored rows over 2^31 - 1 bytes", 65536, 32768, 1, 0, 0, 0, -1, -1, -1, -1, 0},
        {"a patched length that might not fit", 65536, 30000, 2, RASTER_LENGTH_PATCHED, 0, 0,
         -1, -1, -1, -1, 0},
        {"a negative height", 3, -1, 1, 0, 0, 0, -1, -1, -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        raster_writer w;
        EXPECT_EQ(raster_write_begin(&w, f, c.width, c.height, 8, nullptr, c.type, c.length),
                  c.begin);
        // Calls after a failed begin return -1 even for zero bytes.
        EXPECT_EQ(raster_write_rows(&w, rows.data(), c.first), c.first_status);
        EXPECT_EQ(raster_write_rows(&w, rows.data() + c.first, c.second), c.second_status);
        EXPECT_EQ(raster_write_end(&w), c.end);
        // The file size shows how far each case got: 0 when begin refused, and the header plus
        // whatever data was taken otherwise.
        EXPECT_EQ(stream_bytes(f).size(), c.file_bytes);
        std::fclose(f);
    }
}

// Rows the caller puts on the stream itself count as written for the
// types that store rows as they are; the byte-encoded type must see them.
TEST(RasterWriteStream, CountsRowsTheCallerCopied)
{
    const bytes rows = {0x07, 0x07, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00};  // 3 x 2, depth 8
    struct {
        const char* name;
        int32_t type;
        size_t copied;
        int status, end;
    } const cases[] = {
        {"standard, all rows", RASTER_TYPE_STANDARD, 8, 0, 0},
        {"rgb, one row short", RASTER_TYPE_RGB, 4, 0, -1},
        {"more than the image", RASTER_TYPE_STANDARD, 9, -1, -1},
        {"byte-encoded", RASTER_TYPE_BYTE_ENCODED, 8, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        raster_writer w;
        // The length 6 passed here does not match the 8 stored bytes, yet the standard case still
        // ends with 0.
        ASSERT_EQ(raster_write_begin(&w, f, 3, 2, 8, nullptr, c.type, 6), 0);
        // The header has to reach the file before the rows written straight to the descriptor, or
        // the rows would land ahead of it.
        ASSERT_EQ(std::fflush(f), 0);
        // At most 8 bytes go to the file. The case that reports 9 bytes copied claims one more
        // than was written.
        ASSERT_EQ(write(fileno(f), rows.data(), std::min(c.copied, rows.size())),
                  ssize_t(std::min(c.copied, rows.size())));
        // For the byte-encoded type, rows it has not seen cannot be encoded, so reporting copied
        // bytes fails.
        EXPECT_EQ(raster_write_rows_copied(&w, c.copied), c.status);
        EXPECT_EQ(raster_write_end(&w), c.end);
        // Only runs that ended well have a complete file to compare.
        if (c.end == 0) {
            EXPECT_EQ(stream_bytes(f), make_raster({.width = 3, .height = 2, .type = c.type,
                                                    .data = rows}));
        }
        std::fclose(f);
    }
}
