// SPDX-License-Identifier: MIT
// Reading rasterfiles through the module: header, colormap section, image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"

namespace {

// Tests the stdio-based rasterfile reader: row padding, image allocation limits, the 32-byte
// header and the colormap section by map type. It also tests whole-image reads of standard, RGB
// and byte-encoded data, and the streaming reader that hands out rows in bands between
// raster_stream_open and raster_stream_close. Each read is checked for what it returns and for
// where it leaves the stream, so bytes after a section must stay unread. Unsupported types are
// checked as process exits. Files and pipes are both used, and a child process under an
// address-space limit checks that a header's size claim alone obtains no memory.
bytes header_bytes(const raster_fixture& f)
{
    raster_fixture h = f;
    h.map.clear();
    h.data.clear();
    // Lengths are resolved from the fixture's own content before the copy drops it; left as
    // FROM_CONTENT on the emptied copy they would describe empty sections.
    if (f.maplength == FROM_CONTENT) h.maplength = int32_t(f.map.size());
    if (f.length == FROM_CONTENT) h.length = int32_t(f.data.size());
    return make_raster(h);
}

// Takes the value first and the count second.
bytes repeat(uint8_t value, size_t count) { return bytes(count, value); }

// Lets unique_ptr release images through raster_image_free.
struct image_deleter {
    void operator()(raster_image* image) const { raster_image_free(image); }
};
using image_ptr = std::unique_ptr<raster_image, image_deleter>;

image_ptr read_image(FILE* f, const raster_header& h) { return image_ptr(raster_read_image(f, &h)); }

// The buffer holds linebytes for every row, pad bytes included.
bytes stored_bytes(const raster_image& image)
{
    const uint8_t* p = image.data->image;
    return bytes(p, p + size_t(image.data->linebytes) * size_t(image.height));
}

}  // namespace

TEST(RasterLinebytes, RowsArePaddedTo16Bits)
{
    // Rows round up to whole 16-bit units: width 17 at depth 1 is 17 bits, two units, 4 bytes;
    // width 7 at depth 24 is 21 bytes, padded to 22.
    struct {
        int32_t width, depth;
        int64_t linebytes;
    } const cases[] = {
        {1, 1, 2}, {16, 1, 2}, {17, 1, 4}, {3, 8, 4}, {2, 8, 2}, {1, 24, 4}, {1, 32, 4},
        {7, 24, 22}, {0, 8, 0}, {-1, 8, -1}, {INT32_MAX, 1, 268435456}, {INT32_MAX, 8, -1},
    };
    // A negative width or a row past int32 gives -1; INT32_MAX bits round up to 2^31 bits,
    // 268435456 bytes, which still fits.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.depth);
        EXPECT_EQ(raster_linebytes(c.width, c.depth), c.linebytes);
    }
}

TEST(RasterImageCreate, RefusesSizesThatDoNotFit)
{
    // Negative sizes are refused.
    EXPECT_EQ(raster_image_create(-1, 1, 8), nullptr);
    EXPECT_EQ(raster_image_create(1, -1, 8), nullptr);
    EXPECT_EQ(raster_image_create(INT32_MAX, 1, 32), nullptr);        // row beyond int32
    EXPECT_EQ(raster_image_create(INT32_MAX / 8, INT32_MAX, 8), nullptr);  // over the limit
    // Height 0 is allowed: the row length is still computed, 5 bytes padded to 6, and the buffer
    // pointer is not null.
    image_ptr empty(raster_image_create(5, 0, 8));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->data->linebytes, 6);
    EXPECT_NE(empty->data->image, nullptr);
}

TEST(RasterReadHeader, ReadsEightBigEndianWords)
{
    // Magic, then width 2, height 1, depth 8, length 2, type 1, map type 0, and map length
    // 0xfffffffe, which reads as -2.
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
    // The read stops right after the eighth word.
    EXPECT_EQ(std::ftell(f.get()), 32);
}

TEST(RasterReadHeader, FailsOnWrongMagicOrShortHeader)
{
    const bytes good = header_bytes({});
    struct {
        const char* name;
        bytes input;
        // Bytes the failed read took from the stream: a wrong magic stops after its four bytes, a
        // short header after all it had.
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
        // Expected contents of the three tables on success.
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
    // Equal-RGB sections hold three tables of maplength / 3 entries. So 7 bytes give 2 entries and
    // leave one byte unread, -2 truncates to 0 entries and reads nothing, and -6 gives -2 and
    // fails. A raw map is one table of maplength entries shared by all three.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f = stream_of(bytes(section.begin(), section.begin() + long(c.available)));
        raster_header h{};
        h.maptype = c.maptype;
        h.maplength = c.maplength;
        // -7 in both fields shows whether the reader filled the record.
        raster_colormap map{-7, -7, {nullptr, nullptr, nullptr}};
        EXPECT_EQ(raster_read_colormap(f.get(), &h, &map), c.result);
        EXPECT_EQ(std::ftell(f.get()), c.consumed);
        // Map type 0 only skips the section and leaves the record as it was.
        if (c.maptype == RASTER_MAP_NONE) {
            EXPECT_EQ(map.type, -7) << "record must be left untouched";
            EXPECT_EQ(map.length, -7);
        } else {
            EXPECT_EQ(map.type, c.maptype);
            EXPECT_EQ(map.length, c.length);
        }
        // Contents exist only for a successful read of a real map.
        if (c.result != 0 || c.maptype == RASTER_MAP_NONE) continue;
        const size_t n = size_t(c.length);
        EXPECT_EQ(bytes(map.map[0], map.map[0] + n), c.red);
        EXPECT_EQ(bytes(map.map[1], map.map[1] + n), c.green);
        EXPECT_EQ(bytes(map.map[2], map.map[2] + n), c.blue);
        // A raw map's three pointers are the same block, so it is freed once; equal-RGB tables are
        // three separate blocks.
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
    // With a null record an equal-RGB section is still consumed, 6 bytes here, leaving the
    // seventh.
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
    // Exit status 1 with the message on standard error; the death test runs the call in a child
    // process.
    EXPECT_EXIT((void)raster_read_colormap(f.get(), &h, &map), testing::ExitedWithCode(1),
                testing::HasSubstr(": unknown colormap type\n"));
}

TEST(RasterReadImage, StandardAndRgbReadAllStoredRows)
{
    // Width 3 at depth 8 stores 4 bytes a row; the pad bytes are kept.
    const bytes rows = {1, 2, 3, 0xaa, 4, 5, 6, 0xbb};
    for (int32_t type : {RASTER_TYPE_STANDARD, RASTER_TYPE_RGB}) {
        SCOPED_TRACE(type);
        // One extra byte after the rows shows the read stops at linebytes times height.
        file_ptr f = stream_of(rows + bytes{0x99});
        raster_header h{};
        h.width = 3, h.height = 2, h.depth = 8, h.type = type, h.length = 0;  // length ignored
        image_ptr image = read_image(f.get(), h);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->data->linebytes, 4);
        EXPECT_EQ(stored_bytes(*image), rows);
        EXPECT_EQ(std::ftell(f.get()), 8);

        file_ptr short_f = stream_of(bytes(rows.begin(), rows.end() - 1));
        // A stream one byte short of the last row gives no image.
        EXPECT_EQ(read_image(short_f.get(), h), nullptr);
    }
}

TEST(RasterReadImage, DecodesByteEncodedData)
{
    // In byte-encoded data 0x80 n v is a run of n + 1 copies of v and 0x80 0x00 a literal 0x80;
    // other bytes are literals, so 0x80 0xff 0x07 gives 256 sevens.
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
    // Width 3 stores 4 bytes a row, so a run of 8 fills both rows and their pads; width 11 stores
    // 12, so a run of 15 is cut to 12.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f = stream_of(c.encoded + c.extra);
        raster_header h{};
        h.width = c.width, h.height = c.height, h.depth = 8;
        h.type = RASTER_TYPE_BYTE_ENCODED;
        // The length is exactly the encoded size, so the read must stop there and leave `extra`
        // unread.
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
        // A run of five 0x22 and a quoted 0x80 that cross the 65536-byte mark at one offset or
        // another as the prefix grows.
        const bytes encoded = repeat(0x11, prefix) + bytes{0x80, 0x04, 0x22, 0x80, 0x00, 0x33};
        const bytes stored = repeat(0x11, prefix) + repeat(0x22, 5) + bytes{0x80, 0x33};
        raster_header h{};
        // A single row as wide as the decoded data.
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

    h.length = 6;  // the stream holds only three, short of the image
    file_ptr f = stream_of({1, 2, 3});
    EXPECT_EQ(read_image(f.get(), h), nullptr);

    h.length = -1;  // a buffer of negative size cannot be obtained
    file_ptr g = stream_of({1, 2, 3, 4});
    EXPECT_EQ(read_image(g.get(), h), nullptr);
    // The refused read takes nothing from the stream.
    EXPECT_EQ(std::ftell(g.get()), 0);
}

TEST(RasterReadImage, ImageIsCreatedBeforeTheTypeIsExamined)
{
    file_ptr f = stream_of({});
    raster_header h{};
    // INT32_MAX at depth 32 is a row too long to create the image, so the read returns null
    // without the fatal TIFF handling shown below.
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
    // Each unsupported or unknown type ends the process with status 1 and a message naming it.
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
    // Raw maps of one table around 65536 bytes, and equal-RGB maps whose tables are 65536 and
    // 70001 entries each.
    struct {
        int32_t maptype, maplength;
    } const cases[] = {
        {2, 1}, {2, 65535}, {2, 65536}, {2, 65537}, {2, 200001}, {1, 3 * 65536}, {1, 3 * 70001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "maptype " << c.maptype << " maplength " << c.maplength);
        bytes section(size_t(c.maplength));
        // Position-dependent values, so a table read from the wrong offset does not match.
        for (size_t i = 0; i < section.size(); ++i) section[i] = uint8_t(i * 7 % 251);
        // Fields in order: magic, width 1, height 1, depth 8, length 0, type 1, then the case's
        // map type and length.
        const raster_header h{RASTER_MAGIC, 1, 1, 8, 0, 1, c.maptype, c.maplength};

        file_ptr short_by_one = stream_of(bytes(section.begin(), section.end() - 1));
        raster_colormap unused{};
        // One byte short of the section fails.
        EXPECT_EQ(raster_read_colormap(short_by_one.get(), &h, &unused), -1);

        file_ptr f = stream_of(section);
        raster_colormap map{};
        ASSERT_EQ(raster_read_colormap(f.get(), &h, &map), 0);
        const int tables = c.maptype == 1 ? 3 : 1;
        // Equal-RGB splits maplength into three equal tables and raw keeps one; 3 times 70001
        // gives 70001 entries each.
        ASSERT_EQ(map.length, c.maplength / tables);
        for (int t = 0; t < tables; ++t) {
            // Table t is the t-th stretch of map.length bytes of the section.
            const uint8_t* expected = section.data() + size_t(t) * size_t(map.length);
            EXPECT_TRUE(std::equal(expected, expected + map.length, map.map[t]));
            std::free(map.map[t]);
        }
    }
}

namespace {

// The bytes on a pipe, whose size the reader cannot learn. A thread feeds
// it, so any amount fits; it stops quietly when the reader closes early.
std::shared_ptr<FILE> pipe_of(const bytes& content)
{
    // ends[0] is the read end and ends[1] the write end.
    int ends[2];
    // If the pipe cannot be made, the caller gets a null stream.
    if (pipe(ends) != 0) return nullptr;
    // The thread gets the write end and its own copy of the content, independent of the caller's
    // buffer.
    auto feeder = std::make_shared<std::thread>([fd = ends[1], content] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // SIGPIPE is blocked in this thread, so a write after the reader has closed fails with an
        // error instead of ending the process.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (size_t done = 0; done < content.size();) {
            const ssize_t n = write(fd, content.data() + done, content.size() - done);
            // A result of 0 or less ends the feed; partial writes continue from where they
            // stopped.
            if (n <= 0) break;
            done += size_t(n);
        }
        // Closing the write end gives the reader end of file.
        close(fd);
    });
    // The deleter closes the read end before joining: a feeder blocked on a full pipe then gets an
    // error and exits, where joining first would wait forever.
    return std::shared_ptr<FILE>(fdopen(ends[0], "rb"), [feeder](FILE* f) {
        if (f) std::fclose(f);
        feeder->join();
    });
}

std::shared_ptr<FILE> source_of(bool pipe, const bytes& content)
{
    if (pipe) return pipe_of(content);
    // Moves the stream out of stream_of's owner into a shared_ptr that closes it, so both sources
    // have one type.
    return std::shared_ptr<FILE>(stream_of(content).release(), &std::fclose);
}

const char* source_name(bool pipe) { return pipe ? "pipe" : "file"; }

raster_header image_header(int32_t width, int32_t height, int32_t depth, int32_t type,
                           int32_t length)
{
    // No colormap, so these headers describe only the image section.
    return {RASTER_MAGIC, width, height, depth, length, type, RASTER_MAP_NONE, 0};
}

// What a streaming read of a whole image gave: the rows that arrived, and
// how many bands succeeded before the first failure.
struct banded {
    bytes rows;
    int32_t bands_read = 0;
    bool failed = false;
};

// Reads the image in bands of `band` rows, each into a buffer of exactly its
// size, stopping at the first failure.
banded read_in_bands(FILE* f, const raster_header& h, int32_t band)
{
    banded got;
    raster_stream s;
    // A refused open counts as a failure with no rows.
    if (raster_stream_open(&s, f, &h) != 0) {
        got.failed = true;
        return got;
    }
    // Each band is sized from the padded row length.
    const size_t linebytes = size_t(raster_linebytes(h.width, h.depth));
    for (int32_t y = 0; y < h.height; y += band) {
        // The last band may be shorter: 5 rows in bands of 3 are read as 3 then 2.
        const int32_t count = std::min(band, h.height - y);
        bytes rows(size_t(count) * linebytes);
        if (raster_stream_read(&s, rows.data(), rows.size(), count) != 0) {
            got.failed = true;
            // Later calls fail too, even for no rows.
            EXPECT_EQ(raster_stream_read(&s, rows.data(), rows.size(), 0), -1);
            break;
        }
        // Rows are kept only from successful bands.
        got.rows.insert(got.rows.end(), rows.begin(), rows.end());
        ++got.bands_read;
    }
    raster_stream_close(&s);
    raster_stream_close(&s);  // closing twice is harmless
    return got;
}

// Stored rows holding literal stretches, runs and 0x80 bytes, so that their
// encoded form has every kind of item.
bytes varied_rows(size_t n)
{
    bytes out(n);
    // Every 11th byte from index 3 is 0x80; the others step by 29, wrapping at 256, every 6 bytes,
    // so stretches of equal bytes meet changes and escapes.
    for (size_t i = 0; i < n; ++i) out[i] = i % 11 == 3 ? 0x80 : uint8_t(i / 6 * 29);
    return out;
}

bytes encode(const bytes& stored)
{
    // Sized to the encoder's bound, then shrunk to the length raster_encode returns.
    bytes out(size_t(raster_encoded_bound(stored.size())));
    out.resize(raster_encode(stored.data(), stored.size(), out.data()));
    return out;
}

constexpr uint8_t AFTER_IMAGE = 0x5a;  // a byte placed behind the image data

}  // namespace

TEST(RasterStream, BandsOfAnySizeGiveTheStoredRows)
{
    // Padded rows: 9 bits make 2 bytes, 7 bytes make 8, three 24-bit pixels make 9 bytes padded to
    // 10, one 32-bit pixel is 4.
    struct {
        int32_t width, depth;
        size_t linebytes;
    } const shapes[] = {{9, 1, 2}, {7, 8, 8}, {3, 24, 10}, {1, 32, 4}};
    constexpr int32_t height = 5;
    for (int32_t type : {RASTER_TYPE_STANDARD, RASTER_TYPE_BYTE_ENCODED, RASTER_TYPE_RGB}) {
        for (const auto& shape : shapes) {
            const bytes stored = varied_rows(shape.linebytes * height);
            // Only byte-encoded headers get encoded data; the length field is its size.
            const bytes data = type == RASTER_TYPE_BYTE_ENCODED ? encode(stored) : stored;
            const raster_header h =
                image_header(shape.width, height, shape.depth, type, int32_t(data.size()));
            for (bool pipe : {false, true}) {
                for (int32_t band : {1, 2, 3, height}) {
                    SCOPED_TRACE(testing::Message() << "type " << type << ", depth " << shape.depth
                                                    << ", " << source_name(pipe) << ", bands of "
                                                    << band);
                    auto f = source_of(pipe, data + bytes{AFTER_IMAGE});
                    const banded got = read_in_bands(f.get(), h, band);
                    EXPECT_FALSE(got.failed);
                    EXPECT_EQ(got.rows, stored);
                    // The byte after the image must still be on the stream.
                    EXPECT_EQ(std::getc(f.get()), AFTER_IMAGE);
                }
                // The same data read whole with raster_read_image must match too.
                SCOPED_TRACE(testing::Message() << "raster_read_image, type " << type
                                                << ", depth " << shape.depth << ", "
                                                << source_name(pipe));
                auto f = source_of(pipe, data + bytes{AFTER_IMAGE});
                image_ptr image = read_image(f.get(), h);
                ASSERT_NE(image, nullptr);
                EXPECT_EQ(stored_bytes(*image), stored);
                EXPECT_EQ(std::getc(f.get()), AFTER_IMAGE);
            }
        }
    }
}

// Runs and escapes cut by a band's end or by the end of an input block
// carry over to the next band exactly.
TEST(RasterStream, ItemsSplitAcrossBandsAndBlocks)
{
    struct split_case {
        std::string name;
        int32_t width, height, band;  // depth 8
        bytes encoded;
        bytes stored;
    };
    // Width 4 gives 4-byte rows, so a run of 11 0x41 and a literal 0x42 fill three one-row bands.
    // Width 1 gives 2-byte rows, so 256 sevens fill 128 rows and the last two rows hold 0x44 0x55
    // and two zeros.
    std::vector<split_case> cases = {
        {"a run crosses three bands", 4, 3, 1, {0x80, 0x0a, 0x41, 0x42},
         repeat(0x41, 11) + bytes{0x42}},
        {"a quoted escape starts a band", 2, 2, 1, {0x11, 0x22, 0x80, 0x00, 0x33},
         {0x11, 0x22, 0x80, 0x33}},
        {"a 256-byte run over 128 one-row bands", 1, 130, 1, {0x80, 0xff, 0x07, 0x44, 0x55},
         repeat(0x07, 256) + bytes{0x44, 0x55, 0, 0}},
        {"a run ends a band exactly", 3, 2, 1, {0x80, 0x03, 0x09, 0x80, 0x03, 0x0a},
         repeat(0x09, 4) + repeat(0x0a, 4)},
    };
    // Every offset of a run and a quoted escape around the end of the first
    // input block, read a 4-byte row at a time.
    for (size_t prefix = 65530; prefix <= 65538; ++prefix) {
        const bytes tail_stored = repeat(0x22, 5) + bytes{0x80, 0x33} + repeat(0x44, 3);
        bytes stored = repeat(0x11, prefix) + tail_stored;
        // Width 3 at depth 8 stores 4 bytes a row.
        stored.resize((stored.size() + 3) / 4 * 4);  // zeros fill the last row
        cases.push_back({"block boundary after " + std::to_string(prefix) + " literals", 3,
                         int32_t(stored.size() / 4), 1,
                         repeat(0x11, prefix) +
                             bytes{0x80, 0x04, 0x22, 0x80, 0x00, 0x33, 0x80, 0x02, 0x44},
                         stored});
    }
    for (const auto& c : cases) {
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(c.name + ", " + source_name(pipe));
            const raster_header h = image_header(c.width, c.height, 8, RASTER_TYPE_BYTE_ENCODED,
                                                 int32_t(c.encoded.size()));
            auto f = source_of(pipe, c.encoded + bytes{AFTER_IMAGE});
            const banded got = read_in_bands(f.get(), h, c.band);
            EXPECT_FALSE(got.failed);
            EXPECT_EQ(got.rows, c.stored);
            EXPECT_EQ(std::getc(f.get()), AFTER_IMAGE);
        }
    }
}

// Data that ends early, and byte-encoded files whose `length` holds more than
// the stream does (image editors store the decoded size there): the image is
// complete when the data that arrived fills it. Read a row at a time, and
// whole with raster_read_image.
TEST(RasterStream, ShortDataAndTheLengthOfByteEncodedData)
{
    // With length 5 and data 1, 2, 3, 0x80, 0x05, the escape's third byte would lie past the
    // length, so the data ends and the fourth byte is zero. With length 6 and a 4-byte image the
    // reader still consumes bytes 5 and 6, leaving AFTER_IMAGE next.
    struct {
        const char* name;
        raster_header header;
        bytes data;
        bytes after;          // behind the data: left unread on success
        int32_t rows_read;    // rows that arrive before the first failure
        bytes stored;         // those rows
    } const cases[] = {
        {"standard rows one byte short", image_header(2, 3, 8, RASTER_TYPE_STANDARD, 0),
         {1, 2, 3, 4, 5}, {}, 2, {1, 2, 3, 4}},
        {"RGB rows with no data", image_header(1, 2, 24, RASTER_TYPE_RGB, 0), {}, {}, 0, {}},
        {"stream ends before length, image filled", image_header(2, 2, 8, 2, 100),
         {0x80, 0x03, 0x09}, {}, 2, repeat(0x09, 4)},
        {"stream ends before length inside an escape, image filled",
         image_header(2, 2, 8, 2, 50), {1, 2, 3, 4, 0x80}, {}, 2, {1, 2, 3, 4}},
        {"stream ends before length, image not filled", image_header(2, 2, 8, 2, 10),
         {1, 2, 3}, {}, 1, {1, 2}},
        {"stream ends before length inside an escape, image not filled",
         image_header(2, 2, 8, 2, 10), {1, 2, 3, 0x80, 0x05}, {}, 1, {1, 2}},
        {"escape cut off by length: the rest is zero", image_header(2, 2, 8, 2, 5),
         {1, 2, 3, 0x80, 0x05}, {AFTER_IMAGE}, 2, {1, 2, 3, 0}},
        {"data past the image is consumed up to length", image_header(2, 2, 8, 2, 6),
         {1, 2, 3, 4, 5, 6}, {AFTER_IMAGE}, 2, {1, 2, 3, 4}},
        {"length 0: zero rows", image_header(2, 2, 8, 2, 0), {}, {AFTER_IMAGE}, 2, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A case is complete when every row arrives; only then must the whole-image read succeed
        // and the bytes after the data stay unread.
        const bool complete = c.rows_read == c.header.height;
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + ", " + source_name(pipe));
            auto f = source_of(pipe, c.data + c.after);
            // Read one row at a time.
            const banded got = read_in_bands(f.get(), c.header, 1);
            EXPECT_EQ(got.failed, !complete);
            EXPECT_EQ(got.bands_read, c.rows_read);
            EXPECT_EQ(got.rows, c.stored);
            if (complete) {
                // EOF when nothing follows the data.
                EXPECT_EQ(std::getc(f.get()), c.after.empty() ? EOF : c.after[0]);
            }

            auto g = source_of(pipe, c.data + c.after);
            image_ptr image = read_image(g.get(), c.header);
            ASSERT_EQ(image != nullptr, complete);
            if (!complete) continue;
            EXPECT_EQ(stored_bytes(*image), c.stored);
            EXPECT_EQ(std::getc(g.get()), c.after.empty() ? EOF : c.after[0]);
        }
    }
}

TEST(RasterStream, RefusesCallsOutsideTheImageWithoutReading)
{
    const raster_header h = image_header(2, 2, 8, RASTER_TYPE_STANDARD, 0);
    file_ptr f = stream_of({1, 2, 3, 4});
    raster_stream s;
    ASSERT_EQ(raster_stream_open(&s, f.get(), &h), 0);
    uint8_t rows[4] = {};
    // The first row, bytes 1 and 2, is read, leaving the stream at offset 2.
    ASSERT_EQ(raster_stream_read(&s, rows, 2, 1), 0);
    // A negative count, a count past the one remaining row, and a buffer smaller than one 2-byte
    // row.
    struct {
        const char* name;
        int32_t count;
        size_t rows_bytes;
    } const cases[] = {
        {"negative count", -1, 4},
        {"past the last row", 2, 4},
        {"buffer one byte short", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raster_stream_read(&s, rows, c.rows_bytes, c.count), -1);
        // Each refused call leaves the stream where it was.
        EXPECT_EQ(std::ftell(f.get()), 2);
    }
    // The stream still reads the second row afterward.
    ASSERT_EQ(raster_stream_read(&s, rows, 2, 1), 0);
    EXPECT_EQ(bytes(rows, rows + 2), (bytes{3, 4}));
    raster_stream_close(&s);
}

TEST(RasterStream, OpenRefusesWhatCannotBeRead)
{
    // INT32_MAX at depth 32 overflows a row; width -1 with the TIFF type must be refused by size,
    // not end the process.
    struct {
        const char* name;
        raster_header header;
    } const cases[] = {
        {"row too long", image_header(INT32_MAX, 1, 32, RASTER_TYPE_STANDARD, 0)},
        {"image over the limit", image_header(INT32_MAX / 8, INT32_MAX, 8, RASTER_TYPE_RGB, 0)},
        {"size checked before the type", image_header(-1, 1, 8, RASTER_TYPE_TIFF, 0)},
        {"negative byte-encoded length", image_header(2, 1, 8, RASTER_TYPE_BYTE_ENCODED, -1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f = stream_of({1, 2, 3, 4});
        raster_stream s;
        EXPECT_EQ(raster_stream_open(&s, f.get(), &c.header), -1);
        raster_stream_close(&s);
        // A refused open reads nothing, and closing after it is allowed.
        EXPECT_EQ(std::ftell(f.get()), 0);
    }
}

TEST(RasterStreamDeathTest, UnsupportedTypesAreFatal)
{
    file_ptr f = stream_of({1, 2});
    const raster_header h = image_header(2, 1, 8, RASTER_TYPE_IFF, 2);
    raster_stream s;
    // An IFF header ends the process at open, before any row is asked for.
    EXPECT_EXIT((void)raster_stream_open(&s, f.get(), &h), testing::ExitedWithCode(1),
                testing::HasSubstr(": iff rasterfile type is not supported\n"));
}

// raster_read_image holds the image in a block that grows with the data
// when the stream's size is unknown, and in one block otherwise: images
// just past each step of growth come back whole, and zero-filled where
// byte-encoded data ends early.
TEST(RasterReadImage, ImagesOfEverySizeFromFilesAndPipes)
{
    // Width 999 at depth 8 pads to 1000-byte rows.
    for (int32_t height : {65, 66, 262, 263, 1049}) {
        constexpr int32_t width = 999;  // rows of 1000 bytes at depth 8
        const bytes stored = varied_rows(size_t(height) * 1000);
        // The first height / 2 rows, encoded alone to make data that ends early.
        const bytes top_half(stored.begin(), stored.begin() + long(height / 2) * 1000);
        const bytes encoded = encode(stored);
        const bytes encoded_top = encode(top_half);
        // The decoded size in bytes, used as a length larger than the encoded data.
        const int32_t full = int32_t(stored.size());
        // With the decoded size as length, the full data still fills the image and is read. The
        // top half alone leaves the stream short of the length and the image unfilled, so it
        // fails. With its exact length the top half is read, and the rows below it are zero.
        struct {
            const char* name;
            int32_t type, length;
            bytes data;
            bool read;
            bytes expected;
        } const cases[] = {
            {"standard", RASTER_TYPE_STANDARD, 0, stored, true, stored},
            {"standard, one byte short", RASTER_TYPE_STANDARD, 0,
             bytes(stored.begin(), stored.end() - 1), false, {}},
            {"byte-encoded", 2, int32_t(encoded.size()), encoded, true, stored},
            {"byte-encoded, length holding the decoded size", 2, full, encoded, true, stored},
            {"byte-encoded top half: zero rows below", 2, int32_t(encoded_top.size()), encoded_top,
             true, top_half + bytes(stored.size() - top_half.size(), 0)},
            {"byte-encoded top half, stream short of length", 2, full, encoded_top, false, {}},
        };
        for (const auto& c : cases) {
            for (bool pipe : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << height << " rows, "
                                                << source_name(pipe));
                auto f = source_of(pipe, c.data);
                const raster_header h = image_header(width, height, 8, c.type, c.length);
                image_ptr image = read_image(f.get(), h);
                ASSERT_EQ(image != nullptr, c.read);
                if (c.read) {
                    EXPECT_TRUE(stored_bytes(*image) == c.expected);
                }
            }
        }
    }
}

#ifdef __linux__
namespace {

// In a child process: limits the address space to what the process holds
// plus 256 MiB, reads the image, and exits with 0 when the read failed with
// the stream where it should be.
[[noreturn]] void read_under_limit(const raster_header& h, bool pipe, const bytes& data,
                                   long consumed)
{
    // The first field of /proc/self/statm is the process's total size in pages; 0 if it cannot be
    // read.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    // The limit is that size in bytes plus 256 MiB, far below the header's claim.
    const rlim_t allowed = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
    const rlimit limit{allowed, allowed};
    // RLIMIT_AS caps the address space of this child from here on.
    setrlimit(RLIMIT_AS, &limit);
    auto f = source_of(pipe, data);
    const bool refused = raster_read_image(f.get(), &h) == nullptr;
    // A pipe must have been read to its end; a file must be at the expected offset.
    const bool at_end = pipe ? std::getc(f.get()) == EOF : std::ftell(f.get()) == consumed;
    // _Exit ends the child at once, with 0 for the expected outcome and 2 otherwise.
    std::_Exit(refused && at_end ? 0 : 2);
}

}  // namespace

// Memory follows the data, not the header: under an address-space limit far
// below the 24 GiB a header claims, the reader still gets as far as the data
// goes before it fails. A regular file shows that its rows are missing
// before anything is read.
TEST(RasterReadImageDeathTest, AClaimAloneObtainsNoMemory)
{
#ifdef RASTCONV_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow memory rules out an address-space limit";
#endif
    // 160000 rows of 160000 bytes claim about 24 GiB, against 200000 bytes of data.
    const raster_header standard = image_header(160000, 160000, 8, RASTER_TYPE_STANDARD, 0);
    // INT32_MAX as the encoded length claims far more than the data holds.
    const raster_header encoded =
        image_header(160000, 160000, 8, RASTER_TYPE_BYTE_ENCODED, INT32_MAX);
    const bytes data = varied_rows(200000);
    // From a regular file the standard read fails without reading, while the byte-encoded read
    // takes all 200000 bytes before failing; a pipe is read to its end in both.
    struct {
        const char* name;
        const raster_header& header;
        bool pipe;
        long consumed;  // for the file; a pipe is read to its end
    } const cases[] = {
        {"standard, regular file", standard, false, 0},
        {"standard, pipe", standard, true, 0},
        {"byte-encoded, regular file", encoded, false, long(data.size())},
        {"byte-encoded, pipe", encoded, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in its own child and must exit with 0.
        EXPECT_EXIT(read_under_limit(c.header, c.pipe, data, c.consumed),
                    testing::ExitedWithCode(0), "");
    }
}
#endif
