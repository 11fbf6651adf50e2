// SPDX-License-Identifier: MIT
// The row loop behind every encoder (encode/encoder.h), driven with an
// encoder of a tiny space: rows split into many pieces, each piece's space
// made by a flush, must give the bytes the PNM writer's large block gives;
// and the rasterfile encoder, which must give back the file it was given.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "encode/convert.h"
#include "encode/encoder.h"
#include "encode/plain.h"
#include "encode/raster_encoder.h"
#include "fixtures.h"

namespace {

// Keeps what it is given; its space holds 8 pixels of 4 bytes.
struct collector {
    uint8_t space[32 + PACK_SLACK];
    bytes kept;
    int rows = 0;
    int flushes = 0;
    int status = 1;
};

int collect_begin(void* self, raster_input* image, encode_rows* rows, char*, size_t)
{
    collector* c = static_cast<collector*>(self);
    pack_plan_for(&rows->plan, image, PACK_AS_PNM);
    rows->at = c->space;
    rows->limit = c->space + 32;
    rows->piece_bytes = 32;
    return 0;
}

int collect_flush(void* self, encode_rows* rows)
{
    collector* c = static_cast<collector*>(self);
    c->kept.insert(c->kept.end(), c->space, rows->at);
    rows->at = c->space;
    ++c->flushes;
    return 0;
}

int collect_row(void* self, encode_rows*)
{
    ++static_cast<collector*>(self)->rows;
    return 0;
}

int collect_end(void* self, encode_rows* rows, int status, int, const raster_rows*, char*,
                size_t)
{
    collector* c = static_cast<collector*>(self);
    c->kept.insert(c->kept.end(), c->space, rows->at);
    c->status = status;
    return status == ENCODE_DONE ? 0 : -1;
}

constexpr encoder COLLECTOR = {collect_begin, collect_flush, nullptr, collect_row, collect_end};

// The raw PNM's rows, its header left out.
bytes pnm_rows(const bytes& raster)
{
    pm_source src;
    pm_source_open_memory(&src, raster.data(), raster.size(), true);
    file_ptr out(std::tmpfile(), &std::fclose);
    char message[256];
    EXPECT_EQ(rastconv_convert(&src, out.get(), false, message, sizeof message), 0) << message;
    pm_source_close(&src);
    // The raw rows went past stdio, to the descriptor.
    std::fseek(out.get(), 0, SEEK_END);
    bytes pnm(size_t(std::ftell(out.get())));
    std::rewind(out.get());
    EXPECT_EQ(std::fread(pnm.data(), 1, pnm.size(), out.get()), pnm.size());
    // Three header lines: the magic number, the size, the maxval (none for PBM).
    size_t lines = pnm.size() > 1 && pnm[1] == '4' ? 2 : 3, at = 0;
    while (lines > 0 && at < pnm.size())
        if (pnm[at++] == '\n') --lines;
    return bytes(pnm.begin() + long(at), pnm.end());
}

bytes counting(size_t n, uint8_t from)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + 7 * i);
    return b;
}

}  // namespace

TEST(Encode, PiecesAndFlushesGiveTheWholeRows)
{
    const struct {
        const char* name;
        raster_fixture f;
    } cases[] = {
        // 301 pixels: pieces of 8, and 5 with filler bits set in the stored byte.
        {"depth 1, odd width", {.width = 301, .height = 3, .depth = 1, .data = counting(3 * 38, 0x35)}},
        // 21 pixels of 3 bytes and a padding byte a row, blue first.
        {"depth 24, padded rows", {.width = 21, .height = 2, .depth = 24, .data = counting(2 * 64, 1)}},
        {"depth 8, grey map",
         {.width = 19, .height = 2, .depth = 8, .maptype = 1, .map = counting(3 * 4, 0) ,
          .data = counting(2 * 20, 0)}},
        // Runs of 0x80 0x05 0x11 (six bytes), escapes and literals.
        {"byte-encoded",
         {.width = 20, .height = 2, .depth = 8, .type = 2,
          .data = {0x80, 0x05, 0x11, 0x80, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes raster = make_raster(c.f);
        const bytes expected = pnm_rows(raster);
        pm_source src;
        pm_source_open_memory(&src, raster.data(), raster.size(), true);
        static raster_input image;
        char message[256];
        ASSERT_EQ(raster_input_prepare(&src, &image, message, sizeof message), 0) << message;
        collector col;
        EXPECT_EQ(encode_image(&COLLECTOR, &col, &src, &image, message, sizeof message), 0)
            << message;
        raster_input_release(&image);
        pm_source_close(&src);
        EXPECT_EQ(col.status, ENCODE_DONE);
        EXPECT_EQ(col.rows, c.f.height);
        EXPECT_GT(col.flushes, 0);  // more than the space holds: flushed between pieces
        EXPECT_EQ(col.kept, expected);
    }
}

namespace {

// The raw bytes of `pixels` samples of a PNM format.
size_t pnm_bytes(int format, size_t pixels)
{
    return format == PBM_FORMAT ? (pixels + 7) / 8 : format == PGM_FORMAT ? pixels : 3 * pixels;
}

// The plain text of a packed row, through plain_format in pieces of
// `piece` pixels (a multiple of 8; 0 for the whole row) and a text buffer
// of `room` bytes, with the instructions `simd` allows.
std::string formatted(const std::vector<uint8_t>& packed, size_t cols, int format, size_t piece,
                      size_t room, int simd)
{
    std::string text;
    std::vector<char> buffer(room);
    plain_row row{};
    row.simd = simd;
    if (piece == 0) piece = cols;
    for (size_t x = 0; x < cols; x += piece) {
        const uint8_t* at = packed.data() + pnm_bytes(format, x);
        for (size_t left = std::min(piece, cols - x); left > 0;) {
            size_t used;
            const size_t n = plain_format(&row, format, at, left, buffer.data(), room, &used);
            if (n == 0) return "no progress";
            text.append(buffer.data(), used);
            at += pnm_bytes(format, n);
            left -= n;
        }
    }
    text.append(buffer.data(), plain_end_row(&row, buffer.data()));
    return text;
}

// Today's plain writer of the support layer, which plain_format must match.
std::string printed(const std::vector<uint8_t>& packed, size_t cols, int format)
{
    file_ptr f(std::tmpfile(), &std::fclose);
    pnm_plain_row row{};
    pnm_writeplainpixels(f.get(), &row, packed.data(), cols, format);
    pnm_writeplainend(f.get(), &row);
    std::string text(size_t(std::ftell(f.get())), '\0');
    std::rewind(f.get());
    if (std::fread(text.data(), 1, text.size(), f.get()) != text.size()) text.clear();
    return text;
}

// The whole contents of a stream written partly past stdio.
bytes contents(FILE* f)
{
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    bytes b(size_t(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
    return b;
}

}  // namespace

// Plain text by table is the plain writer's text, byte for byte: every
// width to 300 (rows and pieces ending anywhere on a line) and a few
// longer, whole and in pieces, through the smallest text buffer and a
// large one; samples of one, two and three digits, and PBM filler bits
// set; with each set of instructions the processor offers, and none.
TEST(Encode, PlainTextAsThePlainWriterPrintsIt)
{
    std::mt19937 random(7);
    std::vector<size_t> widths;
    for (size_t cols = 1; cols <= 300; ++cols) widths.push_back(cols);
    for (const size_t cols : {1000, 4099, 70001}) widths.push_back(cols);
    for (const int format : {PBM_FORMAT, PGM_FORMAT, PPM_FORMAT}) {
        for (const size_t cols : widths) {
            for (const int most : {255, 9, 99}) {
                std::vector<uint8_t> packed(pnm_bytes(format, cols));
                for (uint8_t& b : packed)
                    b = uint8_t(format == PBM_FORMAT ? random() : random() % (most + 1));
                const std::string want = printed(packed, cols, format);
                for (const size_t piece : {size_t(0), size_t(8), size_t(40), size_t(4096)})
                    for (const size_t room : {PLAIN_MIN_ROOM, size_t(64) << 10})
                        for (const int simd : {PLAIN_SIMD_ALL, PLAIN_SIMD_SSSE3, PLAIN_SIMD_NONE}) {
                            SCOPED_TRACE("format " + std::to_string(format) + ", " +
                                         std::to_string(cols) + " pixels, pieces of " +
                                         std::to_string(piece) + ", room " +
                                         std::to_string(room) + ", simd " + std::to_string(simd));
                            if (cols > 4099 && room == PLAIN_MIN_ROOM) continue;
                            ASSERT_EQ(formatted(packed, cols, format, piece, room, simd), want);
                        }
                if (format == PBM_FORMAT) break;  // one kind of bits
            }
        }
    }
}

// A rasterfile written from a rasterfile keeps its header, colormap and
// stored rows, whichever way its rows travel: packed by the identity plan
// with each row's padding written after it, written from the input's
// window, or copied by the kernel from a file (the writer counting the
// rows that went past it). The filler bits after a row's last pixel come
// out cleared; byte-encoded rows are encoded again, the length written back.
TEST(Encode, ARasterfileIsWrittenBackAsItWasStored)
{
    const bytes encoded_rows = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x80, 1, 2, 3,
                                4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const struct {
        const char* name;
        raster_fixture in;
        raster_fixture out;  // as `in` unless width is 0
    } cases[] = {
        // 19 pixels: 3 bytes a row and a padding byte; filler bits set.
        {"depth 1, padded rows",
         {.width = 19, .height = 3, .depth = 1,
          .data = {0xff, 0xff, 0xff, 0, 0xaa, 0x55, 0x3f, 0, 1, 2, 0x20, 0}},
         {.width = 19, .height = 3, .depth = 1,
          .data = {0xff, 0xff, 0xe0, 0, 0xaa, 0x55, 0x20, 0, 1, 2, 0x20, 0}}},
        // Rows of whole 16-bit words, nothing between them.
        {"depth 1, no padding", {.width = 32, .height = 5, .depth = 1, .data = counting(20, 3)}, {.width = 0}},
        {"depth 8, colormap",
         {.width = 7, .height = 4, .depth = 8, .maptype = 1, .map = counting(3 * 5, 9),
          .data = [] {
              bytes d = counting(32, 0);
              for (size_t i = 7; i < 32; i += 8) d[i] = 0;  // padding
              return d;
          }()},
         {.width = 0}},
        {"depth 24, RGB", {.width = 40, .height = 3, .depth = 24, .type = 3, .data = counting(360, 5)}, {.width = 0}},
        {"depth 32", {.width = 3, .height = 2, .depth = 32, .data = counting(24, 1)}, {.width = 0}},
        {"byte-encoded",
         {.width = 10, .height = 2, .depth = 8, .type = 2,
          .data = {0x80, 0x05, 0x11, 0x80, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
         {.width = 10, .height = 2, .depth = 8, .type = 2,
          .data = [&] {
              bytes out(raster_encoded_bound(encoded_rows.size()));
              out.resize(raster_encode(encoded_rows.data(), encoded_rows.size(), out.data()));
              return out;
          }()}},
    };
    // From memory that can seek and that cannot (a pipe's way), and from a file.
    for (const auto& c : cases)
        for (int from = 0; from < 3; ++from) {
            SCOPED_TRACE(std::string(c.name) + ", from " + std::to_string(from));
            const bytes raster = make_raster(c.in);
            const bytes expected = c.out.width ? make_raster(c.out) : raster;
            file_ptr in(std::tmpfile(), &std::fclose);
            ASSERT_EQ(std::fwrite(raster.data(), 1, raster.size(), in.get()), raster.size());
            ASSERT_EQ(std::fflush(in.get()), 0);
            ASSERT_EQ(lseek(fileno(in.get()), 0, SEEK_SET), 0);
            pm_source src;
            if (from < 2)
                pm_source_open_memory(&src, raster.data(), raster.size(), from == 0);
            else
                ASSERT_EQ(pm_source_open(&src, fileno(in.get())), 0);
            static raster_input image;
            char message[256];
            ASSERT_EQ(raster_input_prepare(&src, &image, message, sizeof message), 0) << message;
            file_ptr out(std::tmpfile(), &std::fclose);
            EXPECT_EQ(rastconv_write_raster(&src, &image, out.get(), message, sizeof message), 0)
                << message;
            raster_input_release(&image);
            pm_source_close(&src);
            EXPECT_EQ(contents(out.get()), expected);
        }
}
