// SPDX-License-Identifier: MIT
// The batch's parts one by one (batch/batch.h): the protocol's frames, the
// names it builds and will remove, clashes, discovery, the report's
// records, and the worker pool driven by conversions that are only stand-ins,
// so that a worker can be made to die or lie at will.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "fixtures.h"
#include "support/names.h"

namespace {

// Tests for the batch layer, each driving one piece directly. Frames are built with
// batch_frame_append and the encoders, then read back through batch_frame_next and the decoders.
// The name checks get tables of (stem, name) cases. Discovery, stale cleanup and batch_run work on
// real files under a scratch_dir. The pool tests give batch_run a conversion that acts according
// to the input's base name, so one run sees workers killed, aborted, over the size limit or
// writing bad bytes, beside one that converts. PNM, the NULL-terminated extension list of the
// output format, is passed to every name check, discovery and run.
const char* const PNM[] = {".pbm", ".pgm", ".ppm", nullptr};

// Writes content as the whole file, replacing any earlier one. The temporary stream is flushed and
// closed at the end of the statement, so the bytes are on disk before put returns. A failure to
// open is silent, so only a later check notices it.
void put(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a symbolic link counts as present even when its target is gone, and no link is
// followed.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Lists the names directly inside dir, without the dot entries. A directory that cannot be opened
// yields an empty set.
std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) found.insert(e->d_name);
        closedir(d);
    }
    return found;
}

// Views the string's bytes as unsigned without copying. The pointer is valid only while s is
// unchanged.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The one frame at the start of `bytes`, or the status that says why not.
int first_frame(const std::string& bytes, batch_frame* frame)
{
    // used is discarded, because callers of first_frame look only at one frame and its status.
    size_t used = 0;
    return batch_frame_next(u8(bytes), bytes.size(), frame, &used);
}

// Builds a single frame with any type byte, including ones the protocol does not define. The
// refusal cases use this to forge frames the encoders would never produce.
std::string frame_of(uint8_t type, const std::string& payload)
{
    std::string out;
    batch_frame_append(&out, type, payload.data(), payload.size());
    return out;
}

}  // namespace

// Names that broke the line protocol: a newline, a line that looks like
// another record, bytes that are not UTF-8, a frame's own header.
TEST(BatchProtocol, AnyNameComesBackWholeAndOnlyWhole)
{
    // The third name is built from a 10-byte literal that holds a NUL, which is why the length is
    // passed explicitly. It is cut to its first four bytes ("out/") before the non-UTF-8 bytes are
    // added.
    const std::string names[] = {
        "out/x\nT ../victim.ppm",
        "out/a\nE\nb.pgm",
        std::string("out/\x01\x04\x00\x00\x00\x02zz", 10).substr(0, 4) + "\xff\x80.ppm",
        std::string(4000, 'n') + "\nE\n",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // One stream of three frames (temp, rename, result) all carry the same name. A name that
        // leaked past its frame would shift every later frame.
        std::string stream = frame_of(BATCH_FRAME_TEMP, name);
        stream += batch_encode_rename(BATCH_MENDED, 0xfedcba9876543210u, 42, name);
        stream += batch_encode_result(BATCH_REFUSED, "cannot open '" + name + "'", "{\"file\":1}");
        // Cut anywhere, the bytes so far give whole frames or none.
        for (size_t cut = 0; cut < stream.size(); cut += cut < 64 ? 1 : 97) {
            // Every cut below 64 is tried byte by byte; after that the cut steps by 97. For
            // example, the cuts run 0, 1, …, 63, 64, 161, 258, which keeps the long name's stream
            // to a modest number of cuts.
            size_t at = 0, frames = 0, used = 0;
            batch_frame frame;
            // Frames are taken while they are whole, so at stops at the first byte of the frame
            // the cut splits.
            while (batch_frame_next(u8(stream) + at, cut - at, &frame, &used) == BATCH_FRAME_OK) {
                at += used;
                ++frames;
            }
            // What remains before the cut must read as SHORT, never BAD or OK: a partial frame is
            // waiting for more bytes and is not malformed. This includes the case where nothing is
            // left, when cut equals at.
            EXPECT_EQ(batch_frame_next(u8(stream) + at, cut - at, &frame, &used), BATCH_FRAME_SHORT);
            // The cut is always before the stream's end, so the last frame is never whole and at
            // most the first two can be.
            EXPECT_LE(frames, 2u);
        }
        batch_frame frame;
        size_t at = 0, used = 0;
        std::string temp, target, message, record;
        int outcome = -1;
        uint64_t device = 0, inode = 0;
        // With the whole stream available, the three frames decode in order and each gives back
        // the name byte for byte.
        ASSERT_EQ(batch_frame_next(u8(stream), stream.size(), &frame, &used), BATCH_FRAME_OK);
        ASSERT_TRUE(batch_decode_temp(frame, &temp));
        EXPECT_EQ(temp, name);
        at += used;
        ASSERT_EQ(batch_frame_next(u8(stream) + at, stream.size() - at, &frame, &used), BATCH_FRAME_OK);
        ASSERT_TRUE(batch_decode_rename(frame, &outcome, &device, &inode, &target));
        EXPECT_EQ(target, name);
        EXPECT_EQ(outcome, BATCH_MENDED);
        // The device value sets bits in every byte of its 64, so every byte of the field is
        // checked.
        EXPECT_EQ(device, 0xfedcba9876543210u);
        EXPECT_EQ(inode, 42u);
        at += used;
        ASSERT_EQ(batch_frame_next(u8(stream) + at, stream.size() - at, &frame, &used), BATCH_FRAME_OK);
        ASSERT_TRUE(batch_decode_result(frame, &outcome, &message, &record));
        EXPECT_EQ(outcome, BATCH_REFUSED);
        EXPECT_EQ(message, "cannot open '" + name + "'");
        EXPECT_EQ(record, "{\"file\":1}");
        // The three frames account for the whole stream, with no bytes left over.
        EXPECT_EQ(at + used, stream.size());
    }
    uint64_t index = 0;
    batch_frame frame;
    const std::string job = batch_encode_job(1234567);
    ASSERT_EQ(first_frame(job, &frame), BATCH_FRAME_OK);
    ASSERT_TRUE(batch_decode_job(frame, &index));
    EXPECT_EQ(index, 1234567u);
}

TEST(BatchProtocol, MalformedFramesAreRefused)
{
    // rename_head is a zero byte followed by sixteen 0x01 bytes. The cases cut it to 16 bytes, use
    // it whole with nothing after it, or replace its first byte with 5 and add a target.
    const std::string rename_head = std::string(1, '\0') + std::string(16, '\x01');
    const struct {
        const char* name;
        std::string bytes;
        int status;  // of batch_frame_next; when OK, the decoder refuses the payload
    } cases[] = {
        {"unknown type 0", frame_of(0, "x"), BATCH_FRAME_BAD},
        {"unknown type 9", frame_of(9, "x"), BATCH_FRAME_BAD},
        {"longer than the limit", std::string("\x02\x00\x10\x00\x01", 5) + "x", BATCH_FRAME_BAD},
        {"length past 2^31", std::string("\x02\xff\xff\xff\xff", 5), BATCH_FRAME_BAD},
        {"empty temporary name", frame_of(BATCH_FRAME_TEMP, ""), BATCH_FRAME_OK},
        {"NUL in a temporary name", frame_of(BATCH_FRAME_TEMP, std::string("a\0b", 3)), BATCH_FRAME_OK},
        {"rename cut short", frame_of(BATCH_FRAME_RENAME, rename_head.substr(0, 16)), BATCH_FRAME_OK},
        {"rename without a target", frame_of(BATCH_FRAME_RENAME, rename_head), BATCH_FRAME_OK},
        {"rename of outcome 5", frame_of(BATCH_FRAME_RENAME, "\x05" + rename_head.substr(1) + "t"),
         BATCH_FRAME_OK},
        {"result of outcome -1", frame_of(BATCH_FRAME_RESULT, std::string("\xff\0\0\0\0{}", 7)),
         BATCH_FRAME_OK},
        {"result's message past its end", frame_of(BATCH_FRAME_RESULT, std::string("\0\0\0\0\x09{}", 7)),
         BATCH_FRAME_OK},
        {"result without a record", frame_of(BATCH_FRAME_RESULT, std::string("\0\0\0\0\x02ok", 7)),
         BATCH_FRAME_OK},
        {"record of two lines", frame_of(BATCH_FRAME_RESULT, std::string("\0\0\0\0\0{}\n{}", 11)),
         BATCH_FRAME_OK},
        {"job of seven bytes", frame_of(BATCH_FRAME_JOB, "1234567"), BATCH_FRAME_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        batch_frame frame;
        // A status other than OK ends the case here. Only frames that pass the framing go on to
        // the decoders.
        ASSERT_EQ(first_frame(c.bytes, &frame), c.status);
        if (c.status != BATCH_FRAME_OK) continue;
        std::string a, b;
        int outcome = 0;
        uint64_t x = 0, y = 0;
        // Every decoder must refuse every such frame, not only the decoder of the frame's own
        // type.
        EXPECT_FALSE(batch_decode_temp(frame, &a));
        EXPECT_FALSE(batch_decode_rename(frame, &outcome, &x, &y, &a));
        EXPECT_FALSE(batch_decode_result(frame, &outcome, &a, &b));
        EXPECT_FALSE(batch_decode_job(frame, &x));
    }
}

// The batch removes a name only when it is one it built for the input's
// output: whatever else a worker names is left alone.
TEST(BatchNames, OnlyTheBatchsOwnNamesAreRemovable)
{
    const std::string stem = "out/sub/a";
    // The base name is 250 bytes, longer than the 200 bytes a temporary name keeps.
    const std::string long_stem = "out/" + std::string(250, 'L');
    // A temporary name is the stem's directory, a dot, the base name, a dot, one of PNM's
    // extensions, a dot, then six characters that are neither '/' nor '.'. For example, out/sub/a
    // gives out/sub/.a.pgm.Ab3xYz. The long cases show that a base cut to 200 bytes also loses its
    // extension.
    const struct {
        std::string stem;
        std::string name;
        bool is_temp;
        bool own;
    } cases[] = {
        {stem, "out/sub/.a.pgm.Ab3xYz", true, true},
        {stem, "out/sub/.a.ppm.000000", true, true},
        {stem, "out/sub/.a.png.Ab3xYz", true, false},   // not an extension of this format
        {stem, "out/sub/.a.pgm.Ab3xY", true, false},    // five characters
        {stem, "out/sub/.a.pgm.Ab3x/z", true, false},
        {stem, "out/sub/.a.pgm.Ab3x.z", true, false},
        {stem, "out/.a.pgm.Ab3xYz", true, false},       // another directory
        {stem, "out/sub/../.a.pgm.Ab3xYz", true, false},
        {stem, "../victim.ppm", true, false},
        {stem, "out/sub/.b.pgm.Ab3xYz", true, false},
        {stem, "out/sub/a.pgm", true, false},
        {stem, "out/sub/a.pgm", false, true},
        {stem, "out/sub/a.ppm", false, true},
        {stem, "out/sub/a.pgm.Ab3xYz", false, false},
        {stem, "../victim.ppm", false, false},
        {"out/x\nT ..", "../victim.ppm", true, false},
        {"out/x\nT ..", "out/.x\nT ...ppm.abcdef", true, true},
        // A long name's temporary file keeps its first 200 bytes.
        {long_stem, "out/." + std::string(200, 'L') + ".aaaaaa", true, true},
        {long_stem, "out/." + std::string(250, 'L') + ".pgm.aaaaaa", true, false},
    };
    // Each name is checked as a string against the stem; no file is made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem + " / " + c.name);
        EXPECT_EQ(batch_own_name(c.stem, PNM, c.name, c.is_temp), c.own);
    }
}

TEST(BatchNames, ClashesAreFoundBeforeConverting)
{
    const struct {
        const char* name;
        std::vector<std::string> stems;
        std::vector<bool> clash;
    } cases[] = {
        {"different names", {"a", "b", "sub/a"}, {false, false, false}},
        {"the same name", {"a", "sub/a", "a"}, {false, false, true}},
        // in/a.ppm/b.ras sorts before in/a.ras: a.ras's output would be
        // the other's directory.
        {"a directory first", {"a.ppm/b", "a"}, {false, true}},
        {"a file first", {"a", "a.pgm/b"}, {false, true}},
        {"a directory with another extension", {"a.txt/b", "a"}, {false, false}},
        {"deeper", {"x/a.pbm/c/d", "x/a"}, {false, true}},
        {"a refused input claims nothing", {"a", "a", "a.ppm/b"}, {false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<batch_input> inputs;
        // Each stem fills all three name fields of its input, and clash starts cleared, so only
        // the stems decide the result.
        for (const std::string& stem : c.stems) inputs.push_back({stem, stem, stem, 0, false});
        // An input is marked when its output is already claimed by an earlier input, either by the
        // same stem or by a path that runs through a directory named like an output. The last case
        // shows that a marked input leaves the first input's claim in place, so a third input
        // still clashes with the first.
        batch_find_clashes(&inputs, PNM);
        for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i].clash, c.clash[i]) << i;
    }
}

// Stems that clash take whole names, decided from every input at once:
// (stem, whole) pairs in, stems out.
TEST(BatchNames, StemsThatClashTakeWholeNames)
{
    // every and numbered are passed straight to batch_keep_whole_names. stems lists, in input
    // order, the stem each input must end with.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> inputs;
        bool every;
        bool numbered;
        std::vector<std::string> stems;
    } cases[] = {
        {"no clash", {{"a", "a.ras"}, {"b", "b.ras"}}, false, false, {"a", "b"}},
        {"one picture by depth",
         {{"count", "count.im1"}, {"count", "count.im8"}, {"count", "count.im24"}, {"x", "x.ras"}},
         false, false, {"count.im1", "count.im8", "count.im24", "x"}},
        {"the same whole name from two roots stays", {{"a", "a.ras"}, {"a", "a.ras"}}, false, false,
         {"a", "a"}},
        {"a file without an extension keeps its name", {{"a", "a"}, {"a", "a.ras"}}, false, false,
         {"a", "a.ras"}},
        {"a whole name that is a third input's stem",
         {{"a", "a.b"}, {"a", "a.c"}, {"a.b", "a.b.ras"}}, false, false, {"a.b", "a.c", "a.b.ras"}},
        {"only in the same directory", {{"x/a", "x/a.ras"}, {"y/a", "y/a.im8"}}, false, false,
         {"x/a", "y/a"}},
        {"every input", {{"a", "a.ras"}, {"b", "b"}}, true, false, {"a.ras", "b"}},
        {"an image's number", {{"s", "s.ras"}, {"s-2", "s-2.ras"}, {"s-x", "s-x.ras"}}, false, true,
         {"s.ras", "s-2.ras", "s-x"}},
        {"numbers only with numbered images", {{"s", "s.ras"}, {"s-2", "s-2.ras"}}, false, false,
         {"s", "s-2"}},
        {"-1 and -02 are no image's", {{"s", "s.ras"}, {"s-1", "s-1.ras"}, {"s-02", "s-02.ras"}},
         false, true, {"s", "s-1", "s-02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<batch_input> inputs;
        // Every name field carries the whole name except the stem, so the call sees only the stem
        // and the whole name.
        for (const auto& [stem, whole] : c.inputs) inputs.push_back({whole, whole, stem, 0, false, whole});
        // For example, the three inputs with stem count clash and take count.im1, count.im8 and
        // count.im24, while x keeps its stem. With numbered set, s-2 could be image 2 of s, so
        // both take whole names, while s-x keeps its stem.
        batch_keep_whole_names(&inputs, c.every, c.numbered);
        std::vector<std::string> stems;
        for (const batch_input& in : inputs) stems.push_back(in.stem);
        EXPECT_EQ(stems, c.stems);
    }
}

// The outputs of the images appended to an input, and their temporary
// files, are the batch's own only when it numbers them.
TEST(BatchNames, NumberedImagesAreOurs)
{
    const struct {
        std::string name;
        bool is_temp;
        bool own;
    } cases[] = {
        {"out/a-2.pgm", false, true},
        {"out/a-17.ppm", false, true},
        {"out/.a-3.pbm.Ab3xYz", true, true},
        {"out/a-1.pgm", false, false},
        {"out/a-02.pgm", false, false},
        {"out/a-.pgm", false, false},
        {"out/a-2.png", false, false},
        {"out/.a-2.pgm.Ab3x", true, false},
        {"out/b-2.pgm", false, false},
        {"out/a-2/x.pgm", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the last argument true, a-N counts as the batch's own only when N is 2 or more with
        // no leading zero, the name is in the stem's own directory, and the extension is one of
        // PNM's. With it false, no numbered name is ever the batch's own.
        EXPECT_EQ(batch_own_name("out/a", PNM, c.name, c.is_temp, true), c.own);
        EXPECT_EQ(batch_own_name("out/a", PNM, c.name, c.is_temp, false), false);
    }
    // Image 1 keeps the stem unchanged, while later images add -N; for example, out/a with image
    // 12 gives out/a-12.
    EXPECT_EQ(batch_image_stem("out/a", 1), "out/a");
    EXPECT_EQ(batch_image_stem("out/a", 12), "out/a-12");
}

TEST(BatchNames, ShardsAndStems)
{
    // With one shard, every key lands in shard 1; shards are counted from 1.
    EXPECT_EQ(batch_shard_of("anything", 1), 1u);
    std::set<uint32_t> seen;
    // The 64 keys "0" to "63" spread over three shards must reach each of 1, 2 and 3. This checks
    // spread only, not balance.
    for (int i = 0; i < 64; ++i) {
        const uint32_t k = batch_shard_of(std::to_string(i).c_str(), 3);
        EXPECT_GE(k, 1u);
        EXPECT_LE(k, 3u);
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 3u);
    // Only the last component's extension is stripped. A dot in a directory name or the leading
    // dot of a hidden file is kept, and x.tar.ras loses only .ras.
    EXPECT_EQ(batch_strip_extension("a/b.c/d"), "a/b.c/d");
    EXPECT_EQ(batch_strip_extension("a/.hidden"), "a/.hidden");
    EXPECT_EQ(batch_strip_extension("a/x.tar.ras"), "a/x.tar");
    // Trailing slashes, even doubled ones, are ignored before the last component is taken.
    EXPECT_EQ(batch_base_name("dir/sub//"), "sub");
}

// Names shown to a person cannot drive the terminal.
TEST(BatchNames, ShownNamesAreEscaped)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"plain.ras", "plain.ras"},
        {"caf\xc3\xa9.ras", "caf\xc3\xa9.ras"},
        {"caf\xe9.ras", "caf\\xe9.ras"},
        {"\x1b[2J.ras", "\\x1b[2J.ras"},
        {"\x1b]0;title\x07.ras", "\\x1b]0;title\\x07.ras"},
        {"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
        {"back\\slash", "back\\\\slash"},
    };
    // Valid UTF-8 passes unchanged. A stray byte, a control character or DEL becomes \xHH, and a
    // backslash is doubled, so no escape sequence reaches the terminal and a literal backslash
    // cannot be mistaken for an escape.
    for (const auto& c : cases) EXPECT_EQ(pm_shown_name(c.name), c.shown) << c.shown;
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Two lowercase hex digits per byte plus a NUL, so 4 bytes need 9 chars.
    char hex[9];
    pm_hex(bytes, sizeof bytes, hex);
    EXPECT_STREQ(hex, "000fa5ff");
}

TEST(BatchReport, RecordsAreJsonWithEveryKey)
{
    batch_record bare{"in/x\n\xff.ras", BATCH_FAILED, "ended \"here\"", "", -1, false, "", "", ""};
    EXPECT_EQ(batch_record_json(bare),
              "{\"file\":\"in/x\\n\\udcff.ras\",\"outcome\":\"failed\",\"message\":\"ended "
              "\\\"here\\\"\",\"output\":null,\"seconds\":null,\"info\":null}");
    // This record adds a time and its flag, so the hash keys appear, with each empty hash written
    // as null. info is inserted as raw JSON, not as a quoted string.
    batch_record whole{"a.ras", BATCH_MENDED, "", "out/a.pgm", 0.25, true, "ab", "", "{\"v\":1}"};
    EXPECT_EQ(batch_record_json(whole),
              "{\"file\":\"a.ras\",\"outcome\":\"mended\",\"message\":\"\",\"output\":\"out/a.pgm\","
              "\"seconds\":0.250000,\"sha256\":\"ab\",\"output_sha256\":null,\"pixels_sha256\":null,"
              "\"output_pixels_sha256\":null,\"lossless\":null,\"info\":{\"v\":1}}");
    whole.pixels_sha256 = "cd";
    whole.output_pixels_sha256 = "ce";
    whole.lossless = 0;
    // Setting image adds an image key right after file, and lossless set to 0 is written as false
    // where it was null before.
    whole.image = 3;
    EXPECT_EQ(batch_record_json(whole),
              "{\"file\":\"a.ras\",\"image\":3,\"outcome\":\"mended\",\"message\":\"\","
              "\"output\":\"out/a.pgm\",\"seconds\":0.250000,\"sha256\":\"ab\",\"output_sha256\":null,"
              "\"pixels_sha256\":\"cd\",\"output_pixels_sha256\":\"ce\",\"lossless\":false,"
              "\"info\":{\"v\":1}}");
    // 5 of 20 files fills 5 of the 20 bar cells. 1 MiB done of 4 in 1.0 second gives 1.0 MiB/s,
    // and the remaining 3 MiB at that rate give 0:03.
    EXPECT_EQ(batch_progress_line(5, 20, 1 << 20, 4 << 20, 1.0),
              "[#####...............] 5/20 files, 1.0/4.0 MiB, 1.0 MiB/s, 0:03 left");
}

// The shards to run again, as a job array takes them, and the reports'
// records found again by the names the report writes.
TEST(BatchAudit, RecordsAreMatchedToInputs)
{
    // Shard numbers become the comma list a job array takes. A run of three or more is joined with
    // a dash, while a pair such as 1,2 stays listed.
    EXPECT_EQ(batch_array_ranges({}), "");
    EXPECT_EQ(batch_array_ranges({3}), "3");
    EXPECT_EQ(batch_array_ranges({1, 2}), "1,2");
    EXPECT_EQ(batch_array_ranges({1, 3, 4, 5, 8, 9, 10, 12}), "1,3-5,8-10,12");

    // Top-level members are split apart with each value kept as raw text. Commas, braces and
    // escaped quotes inside strings or nested values do not split a member, and input that is not
    // an object gives an empty map.
    EXPECT_EQ(batch_json_members("{\"a\":\"x,}\\\"\",\"b\":{\"c\":[1,{\"d\":2}]},\"e\":null}"),
              (std::map<std::string, std::string>{
                  {"a", "\"x,}\\\"\""}, {"b", "{\"c\":[1,{\"d\":2}]}"}, {"e", "null"}}));
    EXPECT_TRUE(batch_json_members("not json").empty());

    std::vector<batch_input> inputs;
    for (const char* name : {"a.ras", "b.ras", "c.ras", "d.ras", "caf\xe9.ras"})
        inputs.push_back({std::string("in/") + name, name, "", 0, false, ""});
    // Any outcome starting with 'f' is failed and all others are converted. info names in/d.ras,
    // so matching on a file name found inside info would count d as reported.
    auto record = [](const std::string& file, const char* outcome, int image = 0) {
        batch_record r{};
        r.file = file;
        r.outcome = outcome[0] == 'f' ? BATCH_FAILED : BATCH_CONVERTED;
        r.image = image;
        r.info = "{\"file\":\"in/d.ras\"}";  // another file's name, inside: not the record's
        return batch_record_json(r) + "\n";
    };
    // The header line has no file and is not counted. in/z.ras matches no input and is a stranger,
    // and b is reported twice. The non-UTF-8 input's two image records count as that input
    // reported once, not as a repeat.
    const std::string reports = "{\"tool\":\"rastconv 1\"}\n" + record("in/a.ras", "c") +
                                record("in/b.ras", "c") + record("in/b.ras", "c") +
                                record("in/c.ras", "failed") + record("in/caf\xe9.ras", "c", 1) +
                                record("in/caf\xe9.ras", "c", 2) + record("in/z.ras", "c");
    batch_coverage c;
    // 5 is the shard count used to map each input that must run again to its shard.
    batch_check_reports(inputs, 5, reports, &c);
    // a and the non-UTF-8 input are complete, c failed, b is repeated and d is missing. Repeated,
    // failed and missing inputs all go to rerun, and their shards come from their keys, not the
    // in/ paths.
    EXPECT_EQ(c.complete, 2u);
    EXPECT_EQ(c.missing, std::vector<std::string>{"in/d.ras"});
    EXPECT_EQ(c.repeated, std::vector<std::string>{"in/b.ras"});
    EXPECT_EQ(c.failed, std::vector<std::string>{"in/c.ras"});
    EXPECT_EQ(c.strangers, 1u);
    std::set<uint32_t> shards;
    for (const char* key : {"b.ras", "c.ras", "d.ras"}) shards.insert(batch_shard_of(key, 5));
    EXPECT_EQ(c.rerun, shards);
}

// The output directory and the report are never inputs; a report or an
// output that is one of the inputs named is refused before anything is
// written.
TEST(BatchDiscovery, OutputsAndTheReportAreNeverInputs)
{
    const scratch_dir scratch;
    const std::string in = scratch / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/sub").c_str(), 0755), 0);
    put(in + "/a.ras", "a");
    put(in + "/out/a.pgm", "converted before");
    put(in + "/report.json", "{}\n");
    put(in + "/sub/b.ras", "b");
    ASSERT_EQ(mkfifo((in + "/sub/fifo").c_str(), 0644), 0);
    // The output directory and the report both lie inside the tree being walked, so the walk
    // itself must leave them out.
    const std::string out = in + "/out", report = in + "/report.json";

    batch_options b{};
    b.dir = out.c_str();
    b.recursive = true;
    b.report = report.c_str();
    std::vector<batch_input> inputs;
    std::string message;
    char* names[] = {const_cast<char*>(in.c_str())};
    // Keys are paths relative to the named directory, and here they come back in sorted order.
    ASSERT_EQ(batch_discover(b, PNM, names, 1, &inputs, &message), BATCH_EXIT_OK) << message;
    std::vector<std::string> found;
    for (const batch_input& i : inputs) found.push_back(i.key);
    // Every entry met but the output directory and the report; the named
    // pipe too, which its conversion refuses.
    EXPECT_EQ(found, (std::vector<std::string>{"a.ras", "sub/b.ras", "sub/fifo"}));

    const std::string own = in + "/out/a.pgm";
    // Each refused case names a path directly instead of reaching it through a walk: the report
    // file, the output directory walked as a tree, and a file already inside it.
    const struct {
        const char* name;
        std::string input;
        bool recursive;
    } refused[] = {
        {"the report named", report, false},
        {"the tree is the output directory", out, true},
        {"an output named in its own place", own, false},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        b.recursive = r.recursive;
        inputs.clear();
        message.clear();
        char* named[] = {const_cast<char*>(r.input.c_str())};
        // Each case must end with the usage status and a non-empty message.
        EXPECT_EQ(batch_discover(b, PNM, named, 1, &inputs, &message), BATCH_EXIT_USAGE);
        EXPECT_NE(message, "");
    }
    // Nothing was written before the refusals, so the report and the earlier output keep their
    // bytes.
    EXPECT_EQ(slurp(report), "{}\n");
    EXPECT_EQ(slurp(own), "converted before");
}

// An entry that cannot be looked at still becomes an input, to be reported.
// Root searches any directory, so as root the walk runs as nobody.
TEST(BatchDiscovery, EntriesOfADirectoryThatCannotBeSearchedAreKept)
{
    const scratch_dir scratch;
    // The scratch directory is opened to everyone so the child can still reach the tree after it
    // changes to uid 65534.
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    const std::string in = scratch / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/locked").c_str(), 0755), 0);
    put(in + "/locked/a.ras", "a");
    put(in + "/b.ras", "b");
    ASSERT_EQ(chmod((in + "/locked").c_str(), 0644), 0);  // listed, not searched
    // Discovery runs in a forked child so the change of user does not stay with the test process.
    // The child answers through its exit status: 0 passes, 1 fails, and 2 means root could not be
    // dropped.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Permissions would not stop root from searching, so the child changes ids first. The
        // group comes before the user because setgid is not allowed once the uid is no longer
        // root.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        batch_options b{};
        b.dir = "unused";
        b.recursive = true;
        std::vector<batch_input> inputs;
        std::string message;
        char* names[] = {const_cast<char*>(in.c_str())};
        const bool ok = batch_discover(b, PNM, names, 1, &inputs, &message) == BATCH_EXIT_OK &&
                        inputs.size() == 2 && inputs[0].key == "b.ras" &&
                        inputs[1].key == "locked/a.ras";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Search permission is restored before any assertion can end the test early.
    chmod((in + "/locked").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the entry below the locked directory has no input";
}

// What a run killed as a whole left behind, its own names only.
TEST(BatchDiscovery, StaleTemporaryFilesOfOursAreRemoved)
{
    const scratch_dir scratch;
    const std::string out = scratch / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out + "/sub").c_str(), 0755), 0);
    const std::vector<std::string> ours = {".a.pgm.AbC123", ".a.ppm.zzzzzz", "sub/.b.pbm.000000"};
    // Each name in others differs from a removable one in one point: a five- or seven-character
    // tail, an extension not in PNM, another stem, no leading dot, a stem marked as clashing, or a
    // directory that is not the stem's.
    const std::vector<std::string> others = {
        ".a.pgm.AbC12",  ".a.png.AbC123", ".c.pgm.AbC123", "a.pgm.AbC123", "a.pgm",
        ".clash.pgm.AbC123", "sub/.a.pgm.AbC123", ".a.pgm.AbC123x"};
    for (const std::string& name : ours) put(out + "/" + name, "left");
    for (const std::string& name : others) put(out + "/" + name, "someone else's");
    // The clash.ras input is marked as clashing, so its temporary file stays. The directory new is
    // not present under out.
    std::vector<batch_input> inputs = {{"a.ras", "a.ras", "a", 0, false},
                                       {"b.ras", "sub/b.ras", "sub/b", 0, false},
                                       {"clash.ras", "clash.ras", "clash", 0, true},
                                       {"new/d.ras", "new/d.ras", "new/d", 0, false}};
    // The return value counts the files removed, 3 here.
    EXPECT_EQ(batch_remove_stale(out, inputs, PNM), ours.size());
    for (const std::string& name : ours) EXPECT_FALSE(exists(out + "/" + name)) << name;
    for (const std::string& name : others) EXPECT_TRUE(exists(out + "/" + name)) << name;
}

// ---------------------------------------------------------------------------
// The worker pool, over stand-in conversions.

namespace {

// What a stand-in conversion does, chosen by its input's name.
void stand_in(void* context, const batch_job* job, batch_sink* sink, batch_result* r)
{
    const std::string path = job->path;
    const std::string victim = static_cast<const char*>(context);
    const std::string name = batch_base_name(path);
    const std::string stem = job->output_stem;
    const size_t slash = stem.rfind('/');
    // The temporary name follows the batch's own pattern for the job's stem; for example, stem
    // out/dies gives out/.dies.pgm.Q1w2E3.
    const std::string temp = stem.substr(0, slash + 1) + "." + stem.substr(slash + 1) + ".pgm.Q1w2E3";
    if (name == "lies.ras") {
        // Names a file that is not its own, then dies: the file stays.
        batch_tell_temp(sink, victim.c_str());
        batch_tell_rename(sink, BATCH_CONVERTED, 1, 2, victim.c_str());
        raise(SIGKILL);
    }
    if (name == "dies.ras") {
        // Names its own temporary file, makes it, and dies.
        batch_tell_temp(sink, temp.c_str());
        put(temp, "half");
        raise(SIGKILL);
    }
    if (name == "too-big.ras") {
        // An output past the file size limit, its signal not ignored.
        signal(SIGXFSZ, SIG_DFL);
        raise(SIGXFSZ);
    }
    if (name == "crashes.ras") abort();  // a fault of its own (sanitizers catch SIGSEGV)
    // Writes straight to the sink's descriptor without using the encoders, then waits with no end.
    // The job can finish only when the batch rejects these bytes.
    if (name == "garbles.ras") {
        const char garbage[] = "\x04\xff\xff\xff\xff";
        if (write(sink->fd, garbage, 5) != 5) _exit(1);
        pause();
    }
    // Any other name converts, writing the output at the stem plus .pgm directly, with no
    // temporary file.
    r->outcome = BATCH_CONVERTED;
    r->output = std::string(job->output_stem) + ".pgm";
    put(r->output, "image");
}

struct pool_case {
    const char* input;
    const char* outcome;
    // message is matched as a substring of the report line, so an empty one always matches.
    const char* message;  // a part of it
};

}  // namespace

TEST(BatchRun, WorkersThatDieOrLieAreReportedAndCleanedUpAfter)
{
    const scratch_dir scratch;
    const std::string out = scratch / "out", report = scratch / "report.json";
    const std::string victim = scratch / "victim.ppm";
    put(victim, "precious");
    // A worker ended by abort is expected as refused, while workers ended by SIGKILL, by SIGXFSZ
    // or by bad bytes are expected as failed. Each message must name the signal's number or the
    // malformed frame.
    const pool_case cases[] = {
        {"lies.ras", "failed", "signal 9"},
        {"dies.ras", "failed", "signal 9"},
        {"too-big.ras", "failed", "signal 25"},
        {"crashes.ras", "refused", "signal 6"},
        {"garbles.ras", "failed", "malformed"},
        {"fine.ras", "converted", ""},
    };
    std::vector<std::string> paths;
    for (const pool_case& c : cases) {
        paths.push_back(scratch / c.input);
        // The inputs are empty files, because stand_in decides what to do by name alone.
        put(paths.back(), "");
    }
    std::vector<char*> names;
    // names points into the buffers of paths, so paths must stay unchanged while batch_run uses
    // them.
    for (std::string& p : paths) names.push_back(p.data());
    batch_options b{};
    b.dir = out.c_str();
    b.report = report.c_str();
    b.jobs = 2;
    b.quiet = true;
    // The context is the path of victim, which lies.ras names both as its temporary file and as
    // its rename target.
    const batch_conversion conversion{stand_in, const_cast<char*>(victim.c_str()), PNM};
    // With failures among the inputs, the run returns BATCH_EXIT_IO, not OK.
    EXPECT_EQ(batch_run(b, conversion, names.data(), int(names.size())), BATCH_EXIT_IO);
    // The three signals are set back to their default action, so nothing batch_run set for them
    // stays in force for later tests.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);

    const std::string lines = slurp(report);
    for (const pool_case& c : cases) {
        SCOPED_TRACE(c.input);
        // Each input's record is found by its file key with the full path, and the record's line
        // runs to the next newline.
        const size_t at = lines.find(std::string("\"file\":\"") + (scratch / c.input) + "\"");
        ASSERT_NE(at, std::string::npos) << lines;
        const std::string line = lines.substr(at, lines.find('\n', at) - at);
        EXPECT_NE(line.find(std::string("\"outcome\":\"") + c.outcome + "\""), std::string::npos)
            << line;
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
    }
    // The file that lies.ras named is unchanged. out holds only fine's output, so the temporary
    // file that dies.ras made is gone.
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(entries(out), (std::set<std::string>{"fine.pgm"}));
}

// A report that cannot be written is said, with the status worth retrying.
TEST(BatchRun, AReportThatCannotBeWrittenFails)
{
    const scratch_dir scratch;
    const std::string out = scratch / "out", input = scratch / "fine.ras";
    put(input, "");
    char* names[] = {const_cast<char*>(input.c_str())};
    batch_options b{};
    b.dir = out.c_str();
    // /dev/full can be opened, but every write to it fails for lack of space, so only writing the
    // report fails.
    b.report = "/dev/full";
    b.quiet = true;
    const batch_conversion conversion{stand_in, const_cast<char*>(""), PNM};
    // stderr is captured so the message can be checked for the report's name.
    testing::internal::CaptureStderr();
    const int status = batch_run(b, conversion, names, 1);
    const std::string said = testing::internal::GetCapturedStderr();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(status, BATCH_EXIT_IO);
    EXPECT_NE(said.find("error writing the report '/dev/full'"), std::string::npos) << said;
}
