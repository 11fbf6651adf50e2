// SPDX-License-Identifier: MIT
// The library inside a program of its own, which must survive a bad file.
// This executable never runs pnm_init. Under the sanitizer build
// LeakSanitizer checks at exit that every call that threw had released what
// it obtained.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fixtures.h"
#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"
#include "support/tavrel.h"

namespace {

// Reads a whole rasterfile as an embedding program would, owning each
// result as soon as it has it.
void read_rasterfile(const bytes& file)
{
    file_ptr f = stream_of(file);
    raster_header header;
    ASSERT_EQ(raster_read_header(f.get(), &header), 0);
    raster_colormap map{};
    if (header.maplength != 0) {
        ASSERT_EQ(raster_read_colormap(f.get(), &header, &map), 0);
    }
    std::unique_ptr<uint8_t, decltype(&std::free)> tables[] = {
        {map.map[0], &std::free},
        {map.map[1] != map.map[0] ? map.map[1] : nullptr, &std::free},
        {map.map[2] != map.map[0] ? map.map[2] : nullptr, &std::free}};
    raster_image_free(raster_read_image(f.get(), &header));
}

// Open streams live on the C library's list of files, where LeakSanitizer
// cannot see them leak: the count of open descriptors shows one left open.
int open_descriptors()
{
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
}

struct image_deleter {
    void operator()(raster_image* image) const { raster_image_free(image); }
};

class Embed : public testing::Test {
protected:
    void SetUp() override { previous_mode = pm_error_mode(PM_ERROR_THROW); }
    void TearDown() override { (void)pm_error_mode(previous_mode); }
    int previous_mode = PM_ERROR_EXIT;
};

}  // namespace

TEST_F(Embed, FatalErrorsBecomeFailuresTheCallerCatches)
{
    // 3 x 2 at depth 8: rows of 4 bytes, so every call has something to hold.
    const bytes rows(8, 0x41);
    std::unique_ptr<raster_image, image_deleter> image(raster_image_create(3, 2, 8));
    ASSERT_TRUE(image);
    std::memcpy(image->data->image, rows.data(), rows.size());
    uint8_t table[2] = {0, 255};
    const raster_colormap map_of_type_none{RASTER_MAP_NONE, 2, {table, table, table}};
    const std::string long_name = "/nonexistent/" + std::string(300, 'x') + ".ras";
    const std::string directory = testing::TempDir();

    struct {
        const char* name;
        std::function<void(FILE* out)> call;
        std::string message;
    } const cases[] = {
        {"tiff image",
         [&](FILE*) { read_rasterfile(make_raster({.width = 3, .height = 2, .type = 4, .data = rows})); },
         "tiff rasterfile type is not supported"},
        {"unknown image type, after a colormap",
         [&](FILE*) {
             read_rasterfile(make_raster({.width = 3, .height = 2, .type = 7, .maptype = 1,
                                          .map = {1, 2, 3, 4, 5, 6}, .data = rows}));
         },
         "unknown rasterfile type"},
        {"unknown colormap type",
         [&](FILE*) { read_rasterfile(make_raster({.maptype = 3, .map = {1, 2, 3}, .data = {0, 0}})); },
         "unknown colormap type"},
        {"streaming an image of the old type",
         [&](FILE*) {
             file_ptr f = stream_of(rows);
             const raster_header h{RASTER_MAGIC, 3, 2, 8, 8, RASTER_TYPE_OLD, 0, 0};
             raster_stream s;
             (void)raster_stream_open(&s, f.get(), &h);
             raster_stream_close(&s);
         },
         "old rasterfile type is not supported"},
        {"writing an iff image",
         [&](FILE* out) { (void)raster_write(image.get(), out, nullptr, RASTER_TYPE_IFF); },
         "iff rasterfile type is not supported"},
        {"byte-encoding with a colormap of type none",
         [&](FILE* out) {
             (void)raster_write(image.get(), out, &map_of_type_none, RASTER_TYPE_BYTE_ENCODED);
         },
         "unknown colormap type"},
        {"a file that does not exist",
         [&](FILE*) { (void)pm_openr("/nonexistent/in.ras"); },
         "cannot open '/nonexistent/in.ras': No such file or directory"},
        {"a directory", [&](FILE*) { (void)pm_openr(directory.c_str()); },
         "cannot open '" + directory + "': Is a directory"},
        {"a message longer than the record, cut short",
         [&](FILE*) { (void)pm_openr(long_name.c_str()); },
         ("cannot open '" + long_name + "': No such file or directory").substr(0, 255)},
        {"output to a full disk",
         [&](FILE*) {
             file_ptr full(std::fopen("/dev/full", "wb"), &std::fclose);
             ASSERT_TRUE(full);
             std::setvbuf(full.get(), nullptr, _IONBF, 0);
             const pnm_pixel row[3] = {};
             pnm_writepnmrow(full.get(), row, 3, 255, PGM_FORMAT, 0);
         },
         "error writing output: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr out(std::tmpfile(), &std::fclose);
        const int descriptors = open_descriptors();
        testing::internal::CaptureStderr();
        std::string caught;
        try {
            c.call(out.get());
            ADD_FAILURE() << "returned instead of throwing";
        } catch (const pm_failure& failure) {
            caught = failure.message;
        }
        // The caller decides what to say: nothing is printed, nothing written.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(caught, c.message);
        EXPECT_EQ(std::ftell(out.get()), 0);
        EXPECT_EQ(open_descriptors(), descriptors) << "a stream was left open";
    }
}

TEST(EmbedDeathTest, ExitIsTheDefaultAndMessagesNameTheProcess)
{
    // Without pnm_init the prefix is the process's own name.
    EXPECT_STREQ(pm_progname(), "embed_test");
    const bytes tiff = make_raster({.width = 3, .height = 2, .type = 4, .data = bytes(8, 0)});
    EXPECT_EXIT(read_rasterfile(tiff), testing::ExitedWithCode(1),
                testing::Eq("embed_test: tiff rasterfile type is not supported\n"));

    // Each switch reports the mode it replaces; switching back exits again.
    EXPECT_EQ(pm_error_mode(PM_ERROR_THROW), PM_ERROR_EXIT);
    EXPECT_THROW(read_rasterfile(tiff), pm_failure);
    EXPECT_EQ(pm_error_mode(PM_ERROR_EXIT), PM_ERROR_THROW);
    EXPECT_EXIT(read_rasterfile(tiff), testing::ExitedWithCode(1),
                testing::Eq("embed_test: tiff rasterfile type is not supported\n"));
}
