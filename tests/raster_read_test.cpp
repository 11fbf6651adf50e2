// SPDX-License-Identifier: MIT
// Reading rasterfiles through the module: header, colormap section, image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixtures.h"
#include "raster/raster.h"

namespace {

using file_ptr = std::unique_ptr<FILE, decltype(&std::fclose)>;

// A stream holding exactly these bytes (a temporary file, so empty works too).
file_ptr stream_of(const bytes& content)
{
    file_ptr f(std::tmpfile(), &std::fclose);
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f.get());
    std::rewind(f.get());
    return f;
}

bytes header_bytes(const raster_fixture& f)
{
    raster_fixture h = f;
    h.map.clear();
    h.data.clear();
    if (f.maplength == FROM_CONTENT) h.maplength = int32_t(f.map.size());
    if (f.length == FROM_CONTENT) h.length = int32_t(f.data.size());
    return make_raster(h);
}

bytes repeat(uint8_t value, size_t count) { return bytes(count, value); }

struct image_deleter {
    void operator()(raster_image* image) const { raster_image_free(image); }
};
using image_ptr = std::unique_ptr<raster_image, image_deleter>;

image_ptr read_image(FILE* f, const raster_header& h) { return image_ptr(raster_read_image(f, &h)); }

bytes stored_bytes(const raster_image& image)
{
    const uint8_t* p = image.data->image;
    return bytes(p, p + size_t(image.data->linebytes) * size_t(image.height));
}

}  // namespace

TEST(RasterLinebytes, RowsArePaddedTo16Bits)
{
    struct {
        int32_t width, depth;
        int64_t linebytes;
    } const cases[] = {
        {1, 1, 2}, {16, 1, 2}, {17, 1, 4}, {3, 8, 4}, {2, 8, 2}, {1, 24, 4}, {1, 32, 4},
        {7, 24, 22}, {0, 8, 0}, {-1, 8, -1}, {INT32_MAX, 1, 268435456}, {INT32_MAX, 8, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.depth);
        EXPECT_EQ(raster_linebytes(c.width, c.depth), c.linebytes);
    }
}

TEST(RasterImageCreate, RefusesSizesThatDoNotFit)
{
    EXPECT_EQ(raster_image_create(-1, 1, 8), nullptr);
    EXPECT_EQ(raster_image_create(1, -1, 8), nullptr);
    EXPECT_EQ(raster_image_create(INT32_MAX, 1, 32), nullptr);        // row beyond int32
    EXPECT_EQ(raster_image_create(INT32_MAX / 8, INT32_MAX, 8), nullptr);  // over the limit
    image_ptr empty(raster_image_create(5, 0, 8));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->data->linebytes, 6);
    EXPECT_NE(empty->data->image, nullptr);
}

TEST(RasterReadHeader, ReadsEightBigEndianWords)
{
    const bytes file = {0x59, 0xa6, 0x6a, 0x95, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 8,
                        0,    0,    0,    2,    0, 0, 0, 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe};
    file_ptr f = stream_of(file);
    raster_header h{};
    ASSERT_EQ(raster_read_header(f.get(), &h), 0);
    EXPECT_EQ(h.magic, RASTER_MAGIC);
    EXPECT_EQ(h.width, 2);
    EXPECT_EQ(h.height, 1);
    EXPECT_EQ(h.depth, 8);
    EXPECT_EQ(h.length, 2);
    EXPECT_EQ(h.type, RASTER_TYPE_STANDARD);
    EXPECT_EQ(h.maptype, RASTER_MAP_NONE);
    EXPECT_EQ(h.maplength, -2);
    EXPECT_EQ(std::ftell(f.get()), 32);
}

TEST(RasterReadHeader, FailsOnWrongMagicOrShortHeader)
{
    const bytes good = header_bytes({});
    struct {
        const char* name;
        bytes input;
        long consumed;
    } const cases[] = {
        {"wrong magic stops after four bytes", bytes{0x95, 0x6a, 0xa6, 0x59} + bytes(28, 0), 4},
        {"empty stream", {}, 0},
        {"ends after the magic number", bytes(good.begin(), good.begin() + 4), 4},
        {"ends inside the last word", bytes(good.begin(), good.begin() + 31), 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f = stream_of(c.input);
        raster_header h{};
        EXPECT_EQ(raster_read_header(f.get(), &h), -1);
        EXPECT_EQ(std::ftell(f.get()), c.consumed);
    }
}

TEST(RasterReadColormap, ConsumesTheSectionByMapType)
{
    const bytes section = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct {
        const char* name;
        int32_t maptype, maplength;
        size_t available;  // bytes of `section` on the stream
        int result;
        long consumed;
        int32_t length;      // table entries, when the record is filled
        bytes red, green, blue;
    } const cases[] = {
        {"no map skips the section", 0, 5, 10, 0, 5, -7, {}, {}, {}},
        {"no map, section cut short", 0, 5, 4, -1, 4, -7, {}, {}, {}},
        {"no map, negative length skips nothing", 0, -3, 10, 0, 0, -7, {}, {}, {}},
        {"equal RGB", 1, 6, 10, 0, 6, 2, {1, 2}, {3, 4}, {5, 6}},
        {"equal RGB leaves the remainder unread", 1, 7, 10, 0, 6, 2, {1, 2}, {3, 4}, {5, 6}},
        {"equal RGB cut short in the blue table", 1, 6, 5, -1, 5, 2, {}, {}, {}},
        {"equal RGB with empty tables", 1, -2, 10, 0, 0, 0, {}, {}, {}},
        {"equal RGB with negative tables", 1, -6, 10, -1, 0, -2, {}, {}, {}},
        {"raw map is one shared table", 2, 10, 10, 0, 10, 10, section, section, section},
        {"raw map cut short", 2, 10, 9, -1, 9, 10, {}, {}, {}},
        {"raw map of negative size", 2, -1, 10, -1, 0, -1, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f = stream_of(bytes(section.begin(), section.begin() + long(c.available)));
        raster_header h{};
        h.maptype = c.maptype;
        h.maplength = c.maplength;
        raster_colormap map{-7, -7, {nullptr, nullptr, nullptr}};
        EXPECT_EQ(raster_read_colormap(f.get(), &h, &map), c.result);
        EXPECT_EQ(std::ftell(f.get()), c.consumed);
        if (c.maptype == RASTER_MAP_NONE) {
            EXPECT_EQ(map.type, -7) << "record must be left untouched";
            EXPECT_EQ(map.length, -7);
        } else {
            EXPECT_EQ(map.type, c.maptype);
            EXPECT_EQ(map.length, c.length);
        }
        if (c.result != 0 || c.maptype == RASTER_MAP_NONE) continue;
        const size_t n = size_t(c.length);
        EXPECT_EQ(bytes(map.map[0], map.map[0] + n), c.red);
        EXPECT_EQ(bytes(map.map[1], map.map[1] + n), c.green);
        EXPECT_EQ(bytes(map.map[2], map.map[2] + n), c.blue);
        if (c.maptype == RASTER_MAP_RAW) {
            EXPECT_EQ(map.map[0], map.map[1]);
            EXPECT_EQ(map.map[0], map.map[2]);
            std::free(map.map[0]);
        } else {
            for (uint8_t* t : map.map) std::free(t);
        }
    }
}

TEST(RasterReadColormap, WithoutARecordTheSectionIsSkipped)
{
    file_ptr f = stream_of({1, 2, 3, 4, 5, 6, 7});
    raster_header h{};
    h.maptype = RASTER_MAP_EQUAL_RGB;
    h.maplength = 6;
    EXPECT_EQ(raster_read_colormap(f.get(), &h, nullptr), 0);
    EXPECT_EQ(std::ftell(f.get()), 6);
}

TEST(RasterReadColormapDeathTest, UnknownMapTypeIsFatal)
{
    file_ptr f = stream_of({1, 2, 3});
    raster_header h{};
    h.maptype = 3;
    h.maplength = 3;
    raster_colormap map{};
    EXPECT_EXIT((void)raster_read_colormap(f.get(), &h, &map), testing::ExitedWithCode(1),
                testing::HasSubstr(": unknown colormap type\n"));
}

TEST(RasterReadImage, StandardAndRgbReadAllStoredRows)
{
    // Width 3 at depth 8 stores 4 bytes a row; the pad bytes are kept.
    const bytes rows = {1, 2, 3, 0xaa, 4, 5, 6, 0xbb};
    for (int32_t type : {RASTER_TYPE_STANDARD, RASTER_TYPE_RGB}) {
        SCOPED_TRACE(type);
        file_ptr f = stream_of(rows + bytes{0x99});
        raster_header h{};
        h.width = 3, h.height = 2, h.depth = 8, h.type = type, h.length = 0;  // length ignored
        image_ptr image = read_image(f.get(), h);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->data->linebytes, 4);
        EXPECT_EQ(stored_bytes(*image), rows);
        EXPECT_EQ(std::ftell(f.get()), 8);

        file_ptr short_f = stream_of(bytes(rows.begin(), rows.end() - 1));
        EXPECT_EQ(read_image(short_f.get(), h), nullptr);
    }
}

TEST(RasterReadImage, DecodesByteEncodedData)
{
    struct {
        const char* name;
        int32_t width, height;  // depth 8
        bytes encoded;
        bytes extra;    // bytes after the data, which must stay unread
        bytes stored;   // expected rows
    } const cases[] = {
        {"literals, a quoted escape and a run", 6, 1, {0x41, 0x80, 0x00, 0x80, 0x03, 0x42}, {7},
         {0x41, 0x80, 0x42, 0x42, 0x42, 0x42}},
        {"pair of escapes", 2, 1, {0x80, 0x01, 0x80}, {}, {0x80, 0x80}},
        {"256-byte run", 256, 1, {0x80, 0xff, 0x07}, {}, repeat(0x07, 256)},
        {"run crosses rows and pads", 3, 2, {0x80, 0x07, 0x41}, {}, repeat(0x41, 8)},
        {"run past the image is dropped", 2, 1, {0x80, 0x05, 0x41}, {9}, {0x41, 0x41}},
        {"long run past the image is dropped", 11, 1, {0x80, 0x0e, 0x41}, {9}, repeat(0x41, 12)},
        {"literals past the image are dropped", 2, 1, {1, 2, 3, 4}, {9}, {1, 2}},
        {"short data leaves zeros", 4, 2, {0x80, 0x02, 0x55}, {}, {0x55, 0x55, 0x55, 0, 0, 0, 0, 0}},
        {"a final lone escape ends the data", 4, 1, {0x11, 0x80}, {9}, {0x11, 0, 0, 0}},
        {"a cut-off run ends the data", 4, 1, {0x11, 0x80, 0x03}, {9}, {0x11, 0, 0, 0}},
        {"no data at all", 2, 1, {}, {9}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f = stream_of(c.encoded + c.extra);
        raster_header h{};
        h.width = c.width, h.height = c.height, h.depth = 8;
        h.type = RASTER_TYPE_BYTE_ENCODED;
        h.length = int32_t(c.encoded.size());
        image_ptr image = read_image(f.get(), h);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(stored_bytes(*image), c.stored);
        EXPECT_EQ(std::ftell(f.get()), long(c.encoded.size())) << "exactly length bytes consumed";
    }
}

TEST(RasterReadImage, EscapesStraddlingReadChunksDecode)
{
    // Encoded data is read in blocks; escapes that a block boundary splits
    // must decode exactly as whole ones. Slide a run and a quoted escape over
    // every offset near the 64 KiB boundary.
    for (size_t prefix = 65530; prefix <= 65538; ++prefix) {
        SCOPED_TRACE(prefix);
        const bytes encoded = repeat(0x11, prefix) + bytes{0x80, 0x04, 0x22, 0x80, 0x00, 0x33};
        const bytes stored = repeat(0x11, prefix) + repeat(0x22, 5) + bytes{0x80, 0x33};
        raster_header h{};
        h.width = int32_t(stored.size()), h.height = 1, h.depth = 8;
        h.type = RASTER_TYPE_BYTE_ENCODED;
        h.length = int32_t(encoded.size());
        file_ptr f = stream_of(encoded);
        image_ptr image = read_image(f.get(), h);
        ASSERT_NE(image, nullptr);
        bytes got = stored_bytes(*image);
        got.resize(stored.size());  // drop the row's pad byte, if any
        EXPECT_EQ(got, stored);
    }
}

TEST(RasterReadImage, ByteEncodedFailures)
{
    raster_header h{};
    h.width = 4, h.height = 1, h.depth = 8, h.type = RASTER_TYPE_BYTE_ENCODED;

    h.length = 6;  // the stream holds only five
    file_ptr f = stream_of({1, 2, 3, 4, 5});
    EXPECT_EQ(read_image(f.get(), h), nullptr);

    h.length = -1;  // a buffer of negative size cannot be obtained
    file_ptr g = stream_of({1, 2, 3, 4});
    EXPECT_EQ(read_image(g.get(), h), nullptr);
    EXPECT_EQ(std::ftell(g.get()), 0);
}

TEST(RasterReadImage, ImageIsCreatedBeforeTheTypeIsExamined)
{
    file_ptr f = stream_of({});
    raster_header h{};
    h.width = INT32_MAX, h.height = 1, h.depth = 32, h.type = RASTER_TYPE_TIFF;
    EXPECT_EQ(read_image(f.get(), h), nullptr);
}

TEST(RasterReadImageDeathTest, UnsupportedTypesAreFatal)
{
    struct {
        int32_t type;
        const char* message;
    } const cases[] = {
        {0, ": old rasterfile type is not supported\n"},
        {4, ": tiff rasterfile type is not supported\n"},
        {5, ": iff rasterfile type is not supported\n"},
        {0xffff, ": experimental rasterfile type is not supported\n"},
        {7, ": unknown rasterfile type\n"},
        {-1, ": unknown rasterfile type\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        file_ptr f = stream_of({1, 2});
        raster_header h{};
        h.width = 2, h.height = 1, h.depth = 8, h.type = c.type;
        EXPECT_EXIT((void)raster_read_image(f.get(), &h), testing::ExitedWithCode(1),
                    testing::HasSubstr(c.message));
    }
}

// Colormap tables are read in growing blocks: every size around the block
// boundaries must come back whole, and one byte short must fail.
TEST(RasterReadColormap, TablesOfEverySizeComeBackWhole)
{
    struct {
        int32_t maptype, maplength;
    } const cases[] = {
        {2, 1}, {2, 65535}, {2, 65536}, {2, 65537}, {2, 200001}, {1, 3 * 65536}, {1, 3 * 70001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "maptype " << c.maptype << " maplength " << c.maplength);
        bytes section(size_t(c.maplength));
        for (size_t i = 0; i < section.size(); ++i) section[i] = uint8_t(i * 7 % 251);
        const raster_header h{RASTER_MAGIC, 1, 1, 8, 0, 1, c.maptype, c.maplength};

        file_ptr short_by_one = stream_of(bytes(section.begin(), section.end() - 1));
        raster_colormap unused{};
        EXPECT_EQ(raster_read_colormap(short_by_one.get(), &h, &unused), -1);

        file_ptr f = stream_of(section);
        raster_colormap map{};
        ASSERT_EQ(raster_read_colormap(f.get(), &h, &map), 0);
        const int tables = c.maptype == 1 ? 3 : 1;
        ASSERT_EQ(map.length, c.maplength / tables);
        for (int t = 0; t < tables; ++t) {
            const uint8_t* expected = section.data() + size_t(t) * size_t(map.length);
            EXPECT_TRUE(std::equal(expected, expected + map.length, map.map[t]));
            std::free(map.map[t]);
        }
    }
}
