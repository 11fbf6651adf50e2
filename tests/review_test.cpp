// SPDX-License-Identifier: MIT
// The review page's choices (which inputs, which sample), its thumbnails
// (read back with libpng) and the files it writes. The page itself is
// tried in a browser by review_browser.py.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "decoded_image.h"
#include "fixtures.h"
#include "review/review.h"

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const bytes& content)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                std::streamsize(content.size()));
}

TEST(Review, TheSampleIsItsShareAndTheSeedChoosesIt)
{
    auto picked = [](uint64_t seed, double percent) {
        std::set<int> keys;
        for (int i = 0; i < 10000; ++i)
            if (review_sampled("scans/" + std::to_string(i) + ".ras", seed, percent)) keys.insert(i);
        return keys;
    };
    EXPECT_TRUE(picked(0, 0).empty());
    EXPECT_EQ(picked(0, 100).size(), 10000u);
    const std::set<int> ten = picked(0, 10);
    EXPECT_GT(ten.size(), 900u);
    EXPECT_LT(ten.size(), 1100u);
    EXPECT_EQ(picked(0, 10), ten);  // the same seed, the same inputs
    const std::set<int> other = picked(1, 10);
    size_t both = 0;
    for (const int k : other) both += ten.count(k);
    EXPECT_LT(both, 200u);  // another seed: about 10 % of them again, by chance
    const size_t small = picked(7, 0.5).size();
    EXPECT_GT(small, 20u);
    EXPECT_LT(small, 90u);
}

TEST(Review, FlaggedInputs)
{
    const struct {
        const char* outcome;
        const char* record;
        bool flagged;
    } cases[] = {
        {"converted", R"({"file":"a"})", false},
        {"skipped", R"({"file":"a"})", false},
        {"converted", R"({"file":"a","lossless":true})", false},
        {"converted", R"({"file":"a","lossless":false})", true},
        {"converted", R"({"file":"\"lossless\":false"})", false},  // a name, not the field
        {"mended", R"({"file":"a"})", true},
        {"refused", R"({"file":"a"})", true},
        {"failed", R"({"file":"a"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.outcome) + " " + c.record);
        EXPECT_EQ(review_flagged({"a", "a", c.outcome, c.record, 0}), c.flagged);
    }
}

// Depth 1, each row `pattern` repeated: 1 bits black.
bytes bilevel(int32_t width, int32_t height, uint8_t pattern)
{
    raster_fixture f;
    f.width = width;
    f.height = height;
    f.depth = 1;
    const size_t linebytes = size_t(2 * ((width + 15) / 16));
    f.data.assign(linebytes * size_t(height), pattern);
    return make_raster(f);
}

TEST(Review, ThumbnailsAverageTheAreaTheyCover)
{
    scratch_dir dir;
    const std::string png = dir / "t.png";
    char message[256];
    struct expected {
        const char* name;
        bytes file;
        uint32_t width, height;
        std::vector<uint8_t> first_pixels;  // RGB of the first pixels
    };
    // Depth 8 with a colour map of three entries: indexes 2 0 1 / 1 2 0.
    raster_fixture mapped;
    mapped.width = 3;
    mapped.height = 2;
    mapped.maptype = 1;
    mapped.map = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    mapped.data = {2, 0, 1, 0, 1, 2, 0, 0};
    const expected cases[] = {
        // Columns alternate white and black: every 2 x 2 bin is half of each.
        {"bilevel 512 x 4 halves", bilevel(512, 4, 0x55), 256, 2, {128, 128, 128, 128, 128, 128}},
        // Small images keep their exact pixels; a bilevel one becomes grey.
        {"bilevel 9 x 3", bilevel(9, 3, 0xf0), 9, 3, {0, 0, 0, 0, 0, 0}},
        {"colour map", make_raster(mapped), 3, 2, {30, 60, 90, 10, 40, 70, 20, 50, 80}},
        // A tall image: 1 x 1000 becomes 1 x 256.
        {"bilevel 1 x 1000", bilevel(1, 1000, 0x80), 1, 256, {0, 0, 0}},
    };
    for (const expected& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir / "in.ras";
        write_file(input, c.file);
        ASSERT_EQ(review_thumbnail(input.c_str(), png.c_str(), 0, message, sizeof message), 0)
            << message;
        const decoded_image d = decode_png(read_file(png));
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        ASSERT_GE(d.rgb.size(), c.first_pixels.size());
        EXPECT_EQ(std::vector<uint8_t>(d.rgb.begin(), d.rgb.begin() + long(c.first_pixels.size())),
                  c.first_pixels);
    }
}

TEST(Review, NoThumbnailForWhatCannotBeDecoded)
{
    scratch_dir dir;
    const std::string png = dir / "t.png";
    raster_fixture huge;  // byte-encoded: a few bytes describe 2^32 pixels
    huge.width = 65536;
    huge.height = 65536;
    huge.type = 2;
    huge.data = {0x80, 0xff, 0};
    const bytes cut = bilevel(64, 64, 0xaa);
    const struct {
        const char* name;
        bytes file;
    } cases[] = {
        {"not a rasterfile", from_string("hello, world: not an image at all")},
        {"cut short", bytes(cut.begin(), cut.begin() + 40)},
        {"over the pixel limit", make_raster(huge)},
    };
    char message[256];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir / "in.ras";
        write_file(input, c.file);
        EXPECT_EQ(review_thumbnail(input.c_str(), png.c_str(), uint64_t(1) << 28, message,
                                   sizeof message),
                  -1);
        EXPECT_FALSE(exists(png));
        EXPECT_FALSE(exists(png + ".tmp"));
    }
    EXPECT_EQ(review_thumbnail(dir.path.c_str(), png.c_str(), 0, message, sizeof message), -1);
}

TEST(Review, ThePageShowsTheFlaggedInputsGroupedWorstFirst)
{
    scratch_dir dir;
    const std::string good = dir / "good.ras";
    write_file(good, bilevel(16, 2, 0x0f));
    const std::string review = dir / "review";
    // A record is embedded as a string the page parses: whatever it
    // holds cannot end the script around it.
    const std::string hostile = R"({"file":"x","note":"\"]);window.hacked=1;//</script>"})";
    std::vector<review_entry> entries = {
        {good, "good.ras", "converted", R"({"file":"good.ras"})", 0},
        {good, "mended.ras", "mended", R"({"file":"mended.ras"})", 1},
        {dir / "gone.ras", "gone.ras", "failed", R"({"file":"gone.ras"})", 2},
        {good, "diff.ras", "converted", R"({"file":"diff.ras","lossless":false})", 3},
        {dir / "bad.ras", "bad.ras", "refused", hostile, 4},
        {dir / "bad2.ras", "bad2.ras", "refused", R"({"file":"bad2.ras"})", 5},
    };
    std::string message;
    ASSERT_EQ(review_write({review.c_str(), 0, 0, 0, 2}, entries, &message), 0) << message;
    const std::string data = read_file(review + "/data.js");
    EXPECT_NE(data.find(R"("groups":[["not lossless",0,1],["refused",1,2],["failed",3,1],["mended",4,1]])"),
              std::string::npos)
        << data;
    const std::string records = read_file(review + "/records/0.js");
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // The good input is not flagged and the sample is empty: the only
    // input converted is the one that is not lossless.
    EXPECT_EQ(count(records, R"(,"converted",)"), 1u);
    EXPECT_TRUE(exists(review + "/thumbs/0.png"));   // not lossless, decoded
    EXPECT_FALSE(exists(review + "/thumbs/1.png"));  // refused
    EXPECT_FALSE(exists(review + "/thumbs/3.png"));  // failed, and gone
    EXPECT_TRUE(exists(review + "/thumbs/4.png"));   // mended
    EXPECT_NE(records.find(R"(,"mended",1,1,)"), std::string::npos);  // flagged, thumbnail
    EXPECT_NE(records.find(R"("{\"file\":\"x\",\"note\":\"\\\"]);window.hacked=1;//</script>\"}")"),
              std::string::npos)
        << records;
    EXPECT_TRUE(exists(review + "/index.html"));
    EXPECT_TRUE(exists(review + "/review.js"));

    // Everything sampled: the good input joins, after the flagged ones.
    ASSERT_EQ(review_write({review.c_str(), 100, 0, 0, 1}, entries, &message), 0) << message;
    EXPECT_NE(read_file(review + "/data.js").find(R"(["converted",5,1]])"), std::string::npos);
    EXPECT_EQ(count(read_file(review + "/records/0.js"), R"(,"converted",)"), 2u);

    // A review directory that cannot be made is reported.
    const std::string blocked = dir / "file";
    write_file(blocked, {1});
    EXPECT_EQ(review_write({(blocked + "/review").c_str(), 10, 0, 0, 1}, entries, &message), -1);
    EXPECT_NE(message.find("cannot create the review directory"), std::string::npos) << message;
}

}  // namespace
