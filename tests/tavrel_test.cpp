// SPDX-License-Identifier: MIT
// The support layer: big-endian words and PNM output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "fixtures.h"
#include "support/lasting.h"
#include "support/library.h"
#include "support/tavrel.h"

namespace {

// Runs write(f) against a memory stream and returns what it wrote.
template <typename Write>
std::string written(Write write)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    write(f);
    std::fclose(f);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}

}  // namespace

TEST(Tavrel, BigEndianWordsRoundTrip)
{
    const std::string out = written([](FILE* f) {
        EXPECT_EQ(pm_writebiglong(f, 0x59a66a95), 0);
        EXPECT_EQ(pm_writebiglong(f, -2), 0);
    });
    EXPECT_EQ(out, std::string("\x59\xa6\x6a\x95\xff\xff\xff\xfe", 8));

    FILE* in = fmemopen(const_cast<char*>(out.data()), out.size(), "rb");
    int32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(pm_readbiglong(in, &a), 0);
    EXPECT_EQ(pm_readbiglong(in, &b), 0);
    EXPECT_EQ(pm_readbiglong(in, &c), -1);
    EXPECT_EQ(a, 0x59a66a95);
    EXPECT_EQ(b, -2);
    std::fclose(in);
}

// A library opened on demand names what is missing: the library itself, or
// the first function it lacks; functions it has are found.
TEST(Tavrel, LibraryOpenedWhenNeeded)
{
    char message[256];
    pm_library none;
    pm_library_open(&none, "libnot-installed-here.so.9");
    void (*f)() = nullptr;
    none.find(&f, "anything");
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(pm_library_check(&none, "unable to write", message, sizeof message), -1);
    EXPECT_THAT(message, testing::StartsWith("unable to write: cannot load libnot-installed-here.so.9: "));
    pm_library_open(&none, "libnot-installed-here.so.9");
    EXPECT_EQ(pm_library_check(&none, nullptr, message, sizeof message), -1);
    EXPECT_THAT(message, testing::StartsWith("cannot load libnot-installed-here.so.9: "));

    pm_library c;
    pm_library_open(&c, "libc.so.6");
    size_t (*length)(const char*) = nullptr;
    c.find(&length, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(pm_library_check(&c, "x", message, sizeof message), 0);
    c.find(&f, "no_such_function_here");
    c.find(&length, "strlen");
    EXPECT_EQ(pm_library_check(&c, "x", message, sizeof message), -1);
    EXPECT_THAT(message, testing::HasSubstr("no_such_function_here"));
}

TEST(Tavrel, WritesRawAndPlainPnm)
{
    // Nine pixels, so a PBM row spills into a second byte.
    pnm_pixel row[9];
    for (int i = 0; i < 9; ++i) row[i] = {uint32_t(i), uint32_t(10 + i), uint32_t(i % 2)};
    pnm_pixel grey[3] = {{0, 0, 0}, {0, 0, 128}, {0, 0, 255}};
    pnm_pixel wide[2] = {{0, 0, 0x1234}, {0, 0, 7}};
    pnm_pixel five[5] = {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}, {0, 0, 255}};
    pnm_pixel deep[1] = {{65535, 1000, 999}};
    pnm_pixel white[37], light[20];
    for (auto& p : white) p = {0, 0, 1};
    for (auto& p : light) p = {0, 0, 255};

    struct {
        const char* name;
        const pnm_pixel* row;
        int cols;
        uint32_t maxval;
        int format;
        int plain;
        std::string expected;
    } const cases[] = {
        // PBM: value 0 is black, a set bit; the last byte is padded with 0 bits.
        {"raw PBM", row, 9, 1, PBM_FORMAT, 0, std::string("P4\n9 1\n\xaa\x80", 9)},
        {"plain PBM", row, 9, 1, PBM_FORMAT, 1, "P1\n9 1\n1 0 1 0 1 0 1 0 1\n"},
        {"raw PGM", grey, 3, 255, PGM_FORMAT, 0, "P5\n3 1\n255\n\x00\x80\xff"s},
        {"plain PGM", grey, 3, 255, PGM_FORMAT, 1, "P2\n3 1\n255\n0 128 255\n"},
        {"raw PPM", row, 2, 255, PPM_FORMAT, 0, "P6\n2 1\n255\n\x00\x0a\x00\x01\x0b\x01"s},
        {"plain PPM", row, 2, 255, PPM_FORMAT, 1, "P3\n2 1\n255\n0 10 0 1 11 1\n"},
        {"raw PGM, two bytes a sample", wide, 2, 65535, PGM_FORMAT, 0,
         "P5\n2 1\n65535\n\x12\x34\x00\x07"s},
        {"raw PGM, four samples and one", five, 5, 255, PGM_FORMAT, 0,
         "P5\n5 1\n255\n\x01\x02\x03\x04\xff"},
        {"raw PPM, two bytes a sample", deep, 1, 65535, PPM_FORMAT, 0,
         "P6\n1 1\n65535\n\xff\xff\x03\xe8\x03\xe7"},
        {"plain PPM, four and five digits", deep, 1, 65535, PPM_FORMAT, 1,
         "P3\n1 1\n65535\n65535 1000 999\n"},
        // Lines are filled up to 70 characters: 35 one-character samples
        // make 69, seventeen 3-digit samples 67.
        {"plain PBM, full lines", white, 37, 1, PBM_FORMAT, 1,
         "P1\n37 1\n0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n0 0\n"},
        {"plain PGM, full lines", light, 20, 255, PGM_FORMAT, 1,
         "P2\n20 1\n255\n"
         "255 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255\n255 255 255\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written([&](FILE* f) {
                      pnm_writepnminit(f, c.cols, 1, c.maxval, c.format, c.plain);
                      pnm_writepnmrow(f, c.row, c.cols, c.maxval, c.format, c.plain);
                  }),
                  c.expected);
    }
}

TEST(Tavrel, PlainLinesStayShort)
{
    pnm_pixel row[100];
    for (auto& p : row) p = {255, 255, 255};
    const std::string out = written([&](FILE* f) { pnm_writepnmrow(f, row, 100, 255, PPM_FORMAT, 1); });
    size_t start = 0, samples = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        EXPECT_LE(nl - start, 70u);
        const std::string line = out.substr(start, nl - start);
        samples += size_t(std::count(line.begin(), line.end(), ' ')) + 1;
    }
    EXPECT_EQ(start, out.size());
    EXPECT_EQ(samples, 300u);
}

namespace {

// Writes a packed row in pieces of `piece` pixels (a multiple of 8), or
// whole when piece is 0.
void plain_in_pieces(FILE* f, const std::vector<uint8_t>& packed, int cols, int format,
                     size_t piece)
{
    const size_t bytes_per_8 = format == PBM_FORMAT ? 1 : format == PGM_FORMAT ? 8 : 24;
    const size_t n = size_t(cols);
    if (piece == 0) piece = n;
    pnm_plain_row text{};
    for (size_t x = 0; x < n; x += piece)
        pnm_writeplainpixels(f, &text, packed.data() + x / 8 * bytes_per_8, std::min(piece, n - x),
                             format);
    pnm_writeplainend(f, &text);
}

}  // namespace

// Plain output from packed raw bytes is the pixel writer's plain output,
// byte for byte, whole or in pieces: every width up to 100, so rows and
// pieces end anywhere on a line, and one of 5000, whose text is written in
// several blocks; samples of one, two and three digits, and PBM filler
// bits set that must not be read.
TEST(Tavrel, PlainRowFromPackedBytes)
{
    std::mt19937 random(5);
    std::vector<int> widths;
    for (int cols = 1; cols <= 100; ++cols) widths.push_back(cols);
    widths.push_back(5000);
    for (const int format : {PBM_FORMAT, PGM_FORMAT, PPM_FORMAT}) {
        const uint32_t maxval = format == PBM_FORMAT ? 1 : 255;
        for (const int cols : widths) {
            SCOPED_TRACE("P" + std::string(1, char(format & 0xff)) + ", width " +
                         std::to_string(cols));
            std::vector<pnm_pixel> row(static_cast<size_t>(cols));
            const auto sample = [&]() -> uint32_t {
                if (maxval == 1) return random() % 2;
                const uint32_t top[3] = {10, 100, 256};
                return random() % top[random() % 3];
            };
            for (pnm_pixel& p : row)
                p = format == PPM_FORMAT ? pnm_pixel{sample(), sample(), sample()}
                                         : pnm_pixel{0, 0, sample()};
            // The raw bytes of the same pixels.
            std::vector<uint8_t> packed;
            if (format == PBM_FORMAT) {
                packed.assign(size_t(cols + 7) / 8, 0);
                for (int x = 0; x < cols; ++x)
                    if (row[size_t(x)].b == 0) packed[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
                if (cols % 8) packed.back() |= uint8_t(0xff >> (cols % 8));
            } else {
                for (const pnm_pixel& p : row) {
                    if (format == PPM_FORMAT) {
                        packed.push_back(uint8_t(p.r));
                        packed.push_back(uint8_t(p.g));
                    }
                    packed.push_back(uint8_t(p.b));
                }
            }
            const std::string expected = written(
                [&](FILE* f) { pnm_writepnmrow(f, row.data(), cols, maxval, format, 1); });
            for (const size_t piece : {size_t(0), size_t(8), size_t(24)}) {
                SCOPED_TRACE("pieces of " + std::to_string(piece));
                EXPECT_EQ(written([&](FILE* f) { plain_in_pieces(f, packed, cols, format, piece); }),
                          expected);
            }
        }
    }
}

#ifdef __linux__
namespace {

// In a child process: limits the address space to what the process holds
// plus 16 MiB, writes the row to /dev/null, and exits with 0.
template <typename Write>
[[noreturn]] void write_under_limit(Write write)
{
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t allowed = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(16) << 20);
    const rlimit limit{allowed, allowed};
    setrlimit(RLIMIT_AS, &limit);
    FILE* null = std::fopen("/dev/null", "wb");
    write(null);
    std::_Exit(std::fclose(null) == 0 ? 0 : 2);
}

}  // namespace

// Plain rows far wider than the memory allowed: the text of a whole row is
// never held, whichever writer is used (the text of each row below takes
// 40 MB or more).
TEST(TavrelDeathTest, PlainRowsNeedNoRowOfText)
{
#ifdef RASTCONV_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow memory rules out an address-space limit";
#endif
    const int pbm_cols = 20'000'000;
    const std::vector<uint8_t> bits(size_t(pbm_cols) / 8, 0x5a);
    EXPECT_EXIT(write_under_limit([&](FILE* f) {
                    plain_in_pieces(f, bits, pbm_cols, PBM_FORMAT, 0);
                }),
                testing::ExitedWithCode(0), "");
    const int ppm_cols = 2'500'000;
    const std::vector<pnm_pixel> row(size_t(ppm_cols), pnm_pixel{65535, 65535, 65535});
    EXPECT_EXIT(write_under_limit([&](FILE* f) {
                    pnm_writepnmrow(f, row.data(), ppm_cols, 65535, PPM_FORMAT, 1);
                }),
                testing::ExitedWithCode(0), "");
}
#endif

TEST(TavrelDeathTest, AFailedWriteIsFatal)
{
    pnm_pixel row[4] = {};
    EXPECT_EXIT(
        {
            FILE* full = std::fopen("/dev/full", "wb");
            std::setvbuf(full, nullptr, _IONBF, 0);
            pnm_writepnminit(full, 4, 1, 255, PGM_FORMAT, 0);
            pnm_writepnmrow(full, row, 4, 255, PGM_FORMAT, 0);
        },
        testing::ExitedWithCode(1), testing::HasSubstr("No space left on device"));
}

// The raw block writers go straight to the descriptor: the header the stream
// buffers must come out first, pieces in order, across more than one
// writev() call and past empty pieces.
TEST(Tavrel, RawBlocksFollowTheBufferedHeader)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    pnm_writepnminit(f, 3, 1, 255, PGM_FORMAT, 0);
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    std::vector<iovec> pieces;
    std::string expected = "P5\n3 1\n255\n";
    for (size_t i = 0; i < 3000; ++i) {
        const size_t n = i % 4;  // every fourth piece is empty
        pieces.push_back({const_cast<char*>(text.data() + i % 20), n});
        expected += text.substr(i % 20, n);
    }
    EXPECT_EQ(pnm_writepnmpieces(f, pieces.data(), pieces.size()), 0);
    const uint8_t tail[3] = {1, 2, 3};
    pnm_writepnmbytes(f, tail, 3);
    expected += "\x01\x02\x03";

    std::fflush(f);
    std::rewind(f);
    std::string out(expected.size() + 1, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    EXPECT_EQ(out, expected);
}

TEST(Tavrel, UnreadablePieceIsReported)
{
    // A page that cannot be read stands for a mapping of a file that shrank.
    const long page = sysconf(_SC_PAGESIZE);
    void* hole = mmap(nullptr, size_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const iovec pieces[2] = {{const_cast<char*>("ok"), 2}, {hole, 16}};
    errno = 0;
    EXPECT_EQ(pnm_writepnmpieces(f, pieces, 2), -1);
    EXPECT_EQ(errno, EFAULT);
    std::fclose(f);
    munmap(hole, size_t(page));
}

TEST(TavrelDeathTest, AFailedRawWriteIsFatal)
{
    const uint8_t block[8] = {};
    EXPECT_EXIT(
        {
            FILE* full = std::fopen("/dev/full", "wb");
            pnm_writepnmbytes(full, block, sizeof block);
        },
        testing::ExitedWithCode(1), testing::HasSubstr("error writing output: No space left on device"));
}

// A lasting block is lent to one borrower at a time and kept for the next:
// two writers of one conversion never pack into the same memory, and a
// second conversion faults in no new pages.
TEST(Tavrel, ALastingBlockIsLentToOneBorrowerAtATime)
{
    bool lasting_a = false, lasting_b = false;
    void* a = pm_lasting_borrow(300 << 10, &lasting_a);
    void* b = pm_lasting_borrow(300 << 10, &lasting_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_TRUE(lasting_a);
    pm_lasting_return(a, lasting_a);
    bool again = false;
    void* c = pm_lasting_borrow(200 << 10, &again);
    EXPECT_EQ(c, a);  // the free block that fits, not a new one
    EXPECT_TRUE(again);
    pm_lasting_return(c, again);
    pm_lasting_return(b, lasting_b);
    pm_lasting_return(nullptr, false);
}
