// SPDX-License-Identifier: MIT
// The byte source over each kind of input: a regular file, memory read in
// any order or as a pipe would be, and a real pipe.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include "fixtures.h"
#include "support/source.h"

namespace {

// Besides the programs' inputs, the codec's own adapters: a caller's read
// callback giving short reads, the same with positioned reads and a size,
// a FILE*, and a regular file's FILE* read no further than asked.
enum class kind { file, memory, memory_in_order, pipe, callback, callback_at, stdio, stdio_exact };

const char* kind_name(kind k)
{
    switch (k) {
    case kind::file: return "regular file";
    case kind::memory: return "memory";
    case kind::memory_in_order: return "memory read as a pipe";
    case kind::pipe: return "pipe";
    case kind::callback: return "read callback";
    case kind::callback_at: return "positioned read callback";
    case kind::stdio: return "FILE*";
    case kind::stdio_exact: return "FILE* of a file, read exactly";
    }
    return "";
}

// A source over `content` and what it stands on: a descriptor, and for a
// pipe the process writing into it.
struct opened_source {
    pm_source s;
    int fd = -1;
    pid_t writer = -1;
    const bytes* content = nullptr;  // the callbacks' input
    size_t at = 0;                   // where the in-order callback stands
    FILE* file = nullptr;
};

// Reads of at most 1000 bytes, so that every fill takes several.
int64_t read_some(void* user, uint8_t* buf, size_t n)
{
    auto* o = static_cast<opened_source*>(user);
    const size_t k = std::min({n, size_t(1000), o->content->size() - o->at});
    std::copy_n(o->content->data() + o->at, k, buf);
    o->at += k;
    return int64_t(k);
}

int64_t read_some_at(void* user, uint8_t* buf, size_t n, uint64_t offset)
{
    auto* o = static_cast<opened_source*>(user);
    if (offset >= o->content->size()) return 0;
    const size_t k = std::min({n, size_t(1000), o->content->size() - size_t(offset)});
    std::copy_n(o->content->data() + offset, k, buf);
    return int64_t(k);
}

constexpr raster_io CALLBACKS = {read_some, read_some_at};

void open_source(opened_source* o, kind k, const bytes& content)
{
    if (k == kind::memory || k == kind::memory_in_order) {
        pm_source_open_memory(&o->s, content.data(), content.size(), k == kind::memory);
        return;
    }
    if (k == kind::callback || k == kind::callback_at) {
        pm_source_open_memory(&o->s, nullptr, 0, true);  // nothing lent
        o->content = &content;
        const int64_t size = k == kind::callback_at ? int64_t(content.size()) : -1;
        ASSERT_EQ(raster_source_open(&o->s, &CALLBACKS, o, size, nullptr, 0), 0);
        return;
    }
    if (k == kind::stdio) {
        pm_source_open_memory(&o->s, nullptr, 0, true);
        o->file = fmemopen(const_cast<uint8_t*>(content.data()), content.size(), "rb");
        ASSERT_NE(o->file, nullptr);
        ASSERT_EQ(raster_source_open_file(&o->s, o->file), 0);
        return;
    }
    if (k == kind::stdio_exact) {
        pm_source_open_memory(&o->s, nullptr, 0, true);
        o->file = std::fopen(write_temp_file("exact.bin", content).c_str(), "rb");
        ASSERT_NE(o->file, nullptr);
        ASSERT_EQ(raster_source_open_file_exact(&o->s, o->file, nullptr, 0), 0);
        return;
    }
    if (k == kind::file) {
        o->fd = open(write_temp_file("source.bin", content).c_str(), O_RDONLY);
    } else {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        o->writer = fork();
        ASSERT_GE(o->writer, 0);
        if (o->writer == 0) {
            // A reader that stops early ends this process with SIGPIPE.
            close(ends[0]);
            for (size_t done = 0; done < content.size();) {
                const ssize_t n = write(ends[1], content.data() + done, content.size() - done);
                if (n <= 0) _exit(1);
                done += size_t(n);
            }
            _exit(0);
        }
        close(ends[1]);
        o->fd = ends[0];
    }
    ASSERT_GE(o->fd, 0);
    ASSERT_EQ(pm_source_open(&o->s, o->fd), 0);
}

void close_source(opened_source* o)
{
    pm_source_close(&o->s);
    if (o->file) std::fclose(o->file);
    if (o->fd >= 0) close(o->fd);
    if (o->writer > 0) waitpid(o->writer, nullptr, 0);
}

bytes random_bytes(size_t n)
{
    std::mt19937 rng(17);
    bytes out(n);
    for (uint8_t& b : out) b = uint8_t(rng());
    return out;
}

// The bytes the source has at hand from pos, at least `want` of them
// unless it ends, checked against the content there.
size_t peek_and_check(pm_source* s, size_t want, const bytes& content)
{
    const uint8_t* data = nullptr;
    const size_t got = pm_source_peek(s, want, &data);
    const size_t at = size_t(s->pos);
    EXPECT_LE(got, content.size() - at);
    if (got > 0 && !testing::Test::HasFailure()) {
        EXPECT_TRUE(bytes(data, data + got) == bytes(content.begin() + ptrdiff_t(at),
                                                     content.begin() + ptrdiff_t(at + got)))
            << "at " << at;
    }
    return got;
}

constexpr kind EVERY_KIND[] = {kind::file,     kind::memory,      kind::memory_in_order,
                               kind::pipe,     kind::callback,    kind::callback_at,
                               kind::stdio,    kind::stdio_exact};

}  // namespace

// One walk through 600 KiB, over every kind of input: a small peek, one
// larger than the read buffer, a kept position read again after the
// window has moved far past it, the end met by a peek that asks too much,
// and seeks that only a seekable source allows.
TEST(Source, ReadsKeepsAndSeeksOnEveryKindOfInput)
{
    const bytes content = random_bytes(600 << 10);
    for (const kind k : EVERY_KIND) {
        SCOPED_TRACE(kind_name(k));
        const bool seekable = k == kind::file || k == kind::memory || k == kind::callback_at;
        opened_source o;
        open_source(&o, k, content);
        if (HasFatalFailure()) return;
        pm_source* s = &o.s;
        EXPECT_EQ(s->seekable, seekable);

        EXPECT_GE(peek_and_check(s, 10, content), 10u);
        pm_source_consume(s, 10);
        const bool sized = seekable || k == kind::stdio_exact;
        EXPECT_EQ(pm_source_left(s), sized ? int64_t(content.size() - 10) : -1);
        EXPECT_GE(peek_and_check(s, 300 << 10, content), size_t(300 << 10));
        pm_source_consume(s, 300 << 10);

        const uint64_t kept = s->pos;
        pm_source_keep(s);
        EXPECT_GE(peek_and_check(s, 100, content), 100u);
        pm_source_consume(s, 50);
        const size_t rest = content.size() - size_t(s->pos);
        EXPECT_EQ(peek_and_check(s, 400 << 10, content), rest);
        EXPECT_TRUE(s->ended);
        EXPECT_EQ(s->error, 0);
        pm_source_consume(s, rest);
        const uint8_t* data = nullptr;
        EXPECT_EQ(pm_source_peek(s, 1, &data), 0u);

        // Past the end, or past what a pipe has read, is out of reach.
        EXPECT_EQ(pm_source_seek(s, content.size() + 1), -1);
        ASSERT_EQ(pm_source_seek(s, kept), 0);
        EXPECT_GE(peek_and_check(s, 20, content), 20u);
        // Before the kept position only a seekable source can go.
        EXPECT_EQ(pm_source_seek(s, 5), seekable ? 0 : -1);
        EXPECT_GE(peek_and_check(s, 20, content), 20u);
        close_source(&o);
    }
}

// Input shorter than a peek asks for: what there is, the end seen, no
// error; nothing at all for empty input.
TEST(Source, ShortInputGivesWhatItHas)
{
    for (const size_t size : {0, 5}) {
        const bytes content = random_bytes(size);
        for (const kind k : EVERY_KIND) {
            SCOPED_TRACE(testing::Message() << kind_name(k) << ", " << size << " bytes");
            opened_source o;
            open_source(&o, k, content);
            if (HasFatalFailure()) return;
            EXPECT_EQ(peek_and_check(&o.s, 10, content), size);
            EXPECT_TRUE(o.s.ended);
            EXPECT_EQ(o.s.error, 0);
            EXPECT_FALSE(o.s.shrank);
            pm_source_consume(&o.s, size);
            const uint8_t* data = nullptr;
            EXPECT_EQ(pm_source_peek(&o.s, 10, &data), 0u);
            close_source(&o);
        }
    }
}

// A pipe's memory follows what must stay: a peek far larger than what
// arrives obtains nothing for the claim, and reading on without a kept
// position holds one buffer, while every byte after a kept one stays; a
// whole section asked for at once gets no more room than it needs.
TEST(Source, PipeMemoryFollowsTheBytesKept)
{
    struct {
        const char* name;
        size_t content_bytes;
        bool keep;
        size_t first_peek;
        bool grows;        // to 1 MiB or more
        size_t first_room; // the buffer's size after the first peek
    } const cases[] = {
        {"a peek of 4 MiB where 100 bytes arrive", 100, false, 4 << 20, false,
         RASTER_SOURCE_WINDOW_BYTES},
        {"3 MiB in steps of 1 KiB", 3 << 20, false, 1024, false, RASTER_SOURCE_WINDOW_BYTES},
        {"3 MiB in steps of 1 KiB, the first byte kept", 3 << 20, true, 1024, true,
         RASTER_SOURCE_WINDOW_BYTES},
        {"600 KiB + 1 asked at once, the first byte kept", (600 << 10) + 1, true, (600 << 10) + 1,
         true, (600 << 10) + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes content = random_bytes(c.content_bytes);
        opened_source o;
        open_source(&o, kind::pipe, content);
        if (HasFatalFailure()) return;
        if (c.keep) pm_source_keep(&o.s);
        EXPECT_GE(peek_and_check(&o.s, c.first_peek, content),
                  std::min(c.first_peek, content.size()));
        EXPECT_EQ(o.s.capacity, c.first_room);
        while (peek_and_check(&o.s, 1024, content) >= 1024) pm_source_consume(&o.s, 1024);
        EXPECT_EQ(o.s.pos, content.size() - content.size() % 1024);
        EXPECT_EQ(o.s.capacity >= size_t(1) << 20, c.grows);
        if (c.keep) {
            ASSERT_EQ(pm_source_seek(&o.s, 0), 0);
            EXPECT_EQ(peek_and_check(&o.s, content.size(), content), content.size());
        }
        close_source(&o);
    }
}

// A regular file is a window onto the file from the offset its descriptor
// had; closing the source leaves the descriptor just after the bytes
// consumed, where the next program sharing it reads on.
TEST(Source, CloseLeavesAFileAfterTheBytesConsumed)
{
    const bytes content = random_bytes(400 << 10);
    const std::string path = write_temp_file("offset.bin", content);
    struct {
        const char* name;
        off_t start;
        size_t consumed;
        int64_t back_to;  // where to seek before closing, or -1
    } const cases[] = {
        {"from the first byte", 0, 300 << 10, -1},
        {"from an offset", 1000, 7, -1},
        {"read on, then back", 1000, 300 << 10, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
        pm_source s;
        ASSERT_EQ(pm_source_open(&s, fd), 0);
        EXPECT_EQ(s.start, uint64_t(c.start));
        EXPECT_EQ(pm_source_left(&s), int64_t(content.size()) - c.start);
        const uint8_t* data = nullptr;
        ASSERT_GE(pm_source_peek(&s, 300 << 10, &data), size_t(300 << 10));
        EXPECT_EQ(data[0], content[size_t(c.start)]);
        pm_source_consume(&s, c.consumed);
        if (c.back_to >= 0) {
            ASSERT_EQ(pm_source_seek(&s, uint64_t(c.back_to)), 0);
        }
        pm_source_close(&s);
        const size_t after = c.back_to >= 0 ? size_t(c.back_to) : c.consumed;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.start + off_t(after));
        uint8_t next = 0;
        ASSERT_EQ(read(fd, &next, 1), 1);
        EXPECT_EQ(next, content[size_t(c.start) + after]);
        close(fd);
    }
}

// The exact FILE* source reads only what is asked of it, so the stream
// stands right behind the bytes peeked or read, for whoever reads it next;
// a read it is told to make goes straight to the caller's memory.
TEST(Source, ExactFileSourceReadsNoFurtherThanAsked)
{
    const bytes content = random_bytes(200 << 10);
    for (const bool regular : {true, false}) {
        SCOPED_TRACE(regular ? "regular file" : "memory stream");
        FILE* f = regular ? std::fopen(write_temp_file("exact.bin", content).c_str(), "rb")
                          : fmemopen(const_cast<uint8_t*>(content.data()), content.size(), "rb");
        ASSERT_NE(f, nullptr);
        raster_source s;
        uint8_t window[16];
        ASSERT_EQ(raster_source_open_file_exact(&s, f, window, sizeof window), 0);
        EXPECT_EQ(raster_source_left(&s), regular ? int64_t(content.size()) : -1);
        const uint8_t* data = nullptr;
        ASSERT_EQ(raster_source_peek(&s, 10, &data), 10u);
        EXPECT_EQ(std::ftell(f), 10);
        raster_source_consume(&s, 4);
        // Six bytes at hand, then the rest straight from the stream.
        bytes read(150 << 10);
        ASSERT_EQ(raster_source_read(&s, read.data(), read.size()), read.size());
        EXPECT_TRUE(std::equal(read.begin(), read.end(), content.begin() + 4));
        EXPECT_EQ(std::ftell(f), 4 + long(read.size()));
        // A peek past the window's 16 bytes grows it to the bytes read.
        ASSERT_EQ(raster_source_peek(&s, 100, &data), 100u);
        EXPECT_EQ(data[0], content[4 + read.size()]);
        EXPECT_EQ(std::ftell(f), 104 + long(read.size()));
        raster_source_close(&s);
        std::fclose(f);
    }
}

// A file that shrinks after it was opened, and descriptors that cannot be
// read: the source says which, and gives what it has.
TEST(Source, ReportsAShrunkFileAndFailedReads)
{
    const bytes content = random_bytes(1000);
    const std::string path = write_temp_file("shrinking.bin", content);
    const std::string dir = path.substr(0, path.rfind('/'));
    struct {
        const char* name;
        std::string path;
        int flags;
        off_t truncate_to;  // after opening, or -1
        size_t got;
        bool shrank;
        int error;
    } const cases[] = {
        {"a file cut to 400 bytes", path, O_RDONLY, 400, 400, true, 0},
        {"a file open for writing only", path, O_WRONLY, -1, 0, false, EBADF},
        {"a directory", dir, O_RDONLY, -1, 0, false, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_temp_file("shrinking.bin", content);
        const int fd = open(c.path.c_str(), c.flags);
        ASSERT_GE(fd, 0);
        pm_source s;
        ASSERT_EQ(pm_source_open(&s, fd), 0);
        if (c.truncate_to >= 0) {
            ASSERT_EQ(truncate(path.c_str(), c.truncate_to), 0);
        }
        const uint8_t* data = nullptr;
        EXPECT_EQ(pm_source_peek(&s, content.size(), &data), c.got);
        EXPECT_EQ(s.shrank, c.shrank);
        EXPECT_EQ(s.error, c.error);
        pm_source_close(&s);
        close(fd);
    }
}

// A caller's read callback that fails: the source carries its errno and
// hands out the bytes that came before, in order or positioned.
TEST(Source, CallbackFailureIsTheSourcesError)
{
    struct failing {
        static int64_t read(void* user, uint8_t* buf, size_t n)
        {
            size_t* left = static_cast<size_t*>(user);
            if (*left == 0) return -EIO;
            const size_t k = std::min(n, *left);
            std::fill_n(buf, k, uint8_t(7));
            *left -= k;
            return int64_t(k);
        }
        static int64_t read_at(void* user, uint8_t* buf, size_t n, uint64_t offset)
        {
            return offset >= 100 ? -EIO : read(user, buf, std::min<size_t>(n, 100 - offset));
        }
    };
    static constexpr raster_io io = {failing::read, failing::read_at};
    for (const int64_t size : {int64_t(-1), int64_t(1000)}) {
        SCOPED_TRACE(size < 0 ? "in order" : "positioned");
        size_t left = 100;
        raster_source s;
        ASSERT_EQ(raster_source_open(&s, &io, &left, size, nullptr, 0), 0);
        const uint8_t* data = nullptr;
        EXPECT_EQ(raster_source_peek(&s, 500, &data), 100u);
        EXPECT_EQ(s.error, EIO);
        EXPECT_EQ(data[99], 7);
        raster_source_close(&s);
    }
}
