// SPDX-License-Identifier: MIT
// rastconv's input paths end to end: a named file, standard input from a
// file and from a pipe must give the same bytes for images whose rows pass
// through unchanged, need a fix-up, or span more than one window of the
// input; and a file that shrinks while it is converted ends with a message.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fixtures.h"
#include "same_pixels.h"
#include "raster/raster.h"
#include "raster/raster_input.h"

namespace {

// An image of random stored bytes, filler included.
raster_fixture random_image(int32_t width, int32_t height, int32_t depth, int32_t type,
                            uint32_t seed)
{
    const int32_t linebytes = 2 * ((width * depth + 15) / 16);
    std::mt19937 random(seed);
    raster_fixture f{.width = width, .height = height, .depth = depth, .type = type};
    f.data.resize(size_t(linebytes) * size_t(height));
    for (uint8_t& b : f.data) b = uint8_t(random());
    return f;
}

// The raw PNM the image must convert to, worked out pixel by pixel.
std::string expected_pnm(const raster_fixture& f)
{
    const size_t linebytes = size_t(2 * ((f.width * f.depth + 15) / 16));
    std::string out = f.depth == 1   ? "P4\n"
                      : f.depth == 8 ? "P5\n"
                                     : "P6\n";
    out += std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
    if (f.depth != 1) out += "255\n";
    for (size_t y = 0; y < size_t(f.height); ++y) {
        const uint8_t* row = f.data.data() + y * linebytes;
        if (f.depth == 1) {
            for (int32_t x = 0; x < f.width; x += 8) {
                const int bits = std::min(8, f.width - x);
                out += char(row[x / 8] & (0xff00 >> bits));  // filler bits out as 0
            }
        } else if (f.depth == 8) {
            out.append(reinterpret_cast<const char*>(row), size_t(f.width));
        } else {
            const size_t stride = size_t(f.depth / 8);
            for (size_t x = 0; x < size_t(f.width); ++x) {
                const uint8_t* p = row + x * stride + stride - 3;
                const bool rgb = f.type == 3;
                out += char(rgb ? p[0] : p[2]);
                out += char(p[1]);
                out += char(rgb ? p[2] : p[0]);
            }
        }
    }
    return out;
}

}  // namespace

TEST(RastconvInput, EverySourceGivesTheSameBytes)
{
    const struct {
        const char* name;
        raster_fixture file;
    } cases[] = {
        {"1-bit rows of 513 bytes with filler bits set",
         random_image(4100, 3, 1, RASTER_TYPE_STANDARD, 1)},
        {"1-bit rows without filler", random_image(1024, 4, 1, RASTER_TYPE_STANDARD, 2)},
        {"8-bit grey, odd width", random_image(1001, 5, 8, RASTER_TYPE_STANDARD, 3)},
        {"24-bit RGB type, rows back to back", random_image(200, 6, 24, RASTER_TYPE_RGB, 4)},
        {"24-bit RGB type, padded rows", random_image(201, 6, 24, RASTER_TYPE_RGB, 5)},
        {"32-bit, odd width", random_image(333, 7, 32, RASTER_TYPE_STANDARD, 6)},
        // More than one 8 MiB window of the input, rows across its edges.
        {"24-bit, 9 MB", random_image(1501, 2100, 24, RASTER_TYPE_STANDARD, 7)},
        {"8-bit grey, 9 MB", random_image(4501, 2100, 8, RASTER_TYPE_STANDARD, 8)},
        // Rows wider than the pieces they are read, decoded and packed in.
        {"24-bit rows of 70001 pixels", random_image(70001, 3, 24, RASTER_TYPE_STANDARD, 9)},
        {"1-bit rows of 300001 pixels", random_image(300001, 3, 1, RASTER_TYPE_STANDARD, 10)},
        {"byte-encoded 32-bit rows of 90001 pixels", [] {
             // Literal bytes only: no 0x80, so the data is the stored rows.
             raster_fixture f = random_image(90001, 2, 32, RASTER_TYPE_BYTE_ENCODED, 11);
             for (uint8_t& b : f.data) b &= 0x7f;
             return f;
         }()},
    };
    for (const auto& c : cases) {
        const bytes file = make_raster(c.file);
        const std::string expected = expected_pnm(c.file);
        const std::string path = write_temp_file("same-bytes.ras", file);
        const struct {
            const char* name;
            std::vector<std::string> argv;
            run_options options;
        } sources[] = {
            {"named file", {RASTCONV_PATH, "-q", path}, {}},
            {"standard input from a file", {RASTCONV_PATH, "-q"}, {}},
            {"standard input from a pipe", {RASTCONV_PATH, "-q"}, {.stdin_pipe = true}},
        };
        for (const auto& s : sources) {
            SCOPED_TRACE(std::string(c.name) + ", " + s.name);
            const run_result r = run_program(s.argv, file, s.options);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out == expected) << "output differs, " << r.out.size() << " bytes";
        }
        // PNG and TIFF take the rows the PNM writer takes, whatever the
        // source: once is enough.
        SCOPED_TRACE(c.name);
        expect_same_pixels(expected, {RASTCONV_PATH, "-q", path}, file);
    }
}

// Another program truncates the file while rastconv is converting it. With
// standard output a pipe that the test reads only a little of, rastconv is
// held in a write() with most of the file still ahead of it when the file
// shrinks to its header: whatever way the rows are read, the next ones are
// gone, and the run must end with a message and status 1, not a signal.
TEST(RastconvInput, FileTruncatedDuringConversion)
{
    // Literal bytes only: no 0x80, so nothing is an escape.
    raster_fixture encoded = random_image(4000, 1000, 24, RASTER_TYPE_BYTE_ENCODED, 13);
    for (uint8_t& b : encoded.data) b &= 0x7f;
    const raster_fixture packed = random_image(4001, 1000, 24, RASTER_TYPE_STANDARD, 11);
    const raster_fixture stored = random_image(4000, 1000, 24, RASTER_TYPE_RGB, 12);
    // The file shrinks to its header, or loses only its last 100 bytes: less
    // than a page, which a mapping of the file would have read as zeros.
    // PNG is written as the rows come, so it meets the loss the same way.
    const struct {
        const char* name;
        const raster_fixture& file;
        size_t lost;  // bytes cut from the end; 0 for all but the header
        const char* format;
    } cases[] = {
        {"rows packed", packed, 0, "pnm"},
        {"rows packed, the last 100 bytes lost", packed, 100, "pnm"},
        {"rows written as they are stored", stored, 0, "pnm"},
        {"rows written as they are stored, the last 100 bytes lost", stored, 100, "pnm"},
        {"byte-encoded", encoded, 0, "pnm"},
        {"byte-encoded, the last 100 bytes lost", encoded, 100, "pnm"},
        {"PNG, the last 100 bytes lost", packed, 100, "png"},
        {"PNG, byte-encoded", encoded, 0, "png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = make_raster(c.file);
        const std::string path = write_temp_file("shrinking.ras", file);
        const std::string err_path = path + ".err";
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out[1], 1);
            dup2(err, 2);
            close(out[0]);
            execl(RASTCONV_PATH, RASTCONV_PATH, "-q", "-f", c.format, path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);

        // Some output shows that every check has passed; then the file shrinks.
        char chunk[64 << 10];
        size_t received = 0;
        while (received < sizeof chunk) {
            const ssize_t n = read(out[0], chunk, sizeof chunk - received);
            if (n <= 0) break;
            received += size_t(n);
        }
        ASSERT_EQ(received, sizeof chunk);
        ASSERT_EQ(truncate(path.c_str(), c.lost ? off_t(file.size() - c.lost) : 32), 0);
        for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) received += size_t(n);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);

        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        FILE* err = std::fopen(err_path.c_str(), "r");
        ASSERT_NE(err, nullptr);
        char message[256] = {};
        EXPECT_NE(std::fgets(message, sizeof message, err), nullptr);
        std::fclose(err);
        EXPECT_STREQ(message, "rastconv: unable to read in the image from the rasterfile: "
                              "the file shrank while it was being converted\n");
        EXPECT_LT(received, c.file.data.size());
    }
}

// The limits a caller sets on the context: the image's stored bytes (in
// place of the default, raised or lowered) and its pixels, each refused
// with its message in the checks' order, before any image byte is read; a
// context reused for the next image keeps them.
TEST(RastconvInput, LimitsSetOnTheContext)
{
    // 10 x 4 at depth 8: 40 pixels, 40 stored bytes; and a byte-encoded
    // file of 35 bytes describing 1.5 TiB of stored rows at depth 24.
    const bytes small = make_raster(random_image(10, 4, 8, 1, 3));
    const bytes huge = make_raster({.width = 1 << 20, .height = 1 << 19, .depth = 24,
                                    .type = 2, .data = {0x80, 0, 0}});
    const char* const too_large = "unable to read in the image from the rasterfile: ";
    struct {
        const char* name;
        const bytes* file;
        raster_limits limits;
        std::string message;  // "" when it is accepted
    } const cases[] = {
        {"defaults", &small, {0, 0}, ""},
        {"at both limits", &small, {40, 40}, ""},
        {"a byte too many", &small, {39, 0},
         std::string(too_large) + "10 x 4 pixels at depth 8 is too large"},
        {"a pixel too many", &small, {0, 39},
         "the image describes 40 pixels, more than the limit of 39"},
        {"pixels before bytes", &small, {1, 1},
         "the image describes 40 pixels, more than the limit of 1"},
        {"beyond the default", &huge, {0, 0},
         std::string(too_large) + "1048576 x 524288 pixels at depth 24 is too large"},
        {"default raised", &huge, {uint64_t(1) << 41, 0}, ""},
    };
    raster_input image{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raster_source source;
        raster_source_open_memory(&source, c.file->data(), c.file->size(), true);
        image.limits = c.limits;
        char message[256];
        const int status = raster_input_prepare(&source, &image, message, sizeof message);
        EXPECT_EQ(status, c.message.empty() ? 0 : -1);
        EXPECT_EQ(status == 0 ? "" : std::string(message), c.message);
        EXPECT_EQ(image.limits.max_image_bytes, c.limits.max_image_bytes);
        raster_source_close(&source);
    }
    raster_input_release(&image);
}
