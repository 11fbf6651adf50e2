// SPDX-License-Identifier: MIT
// A zlib stream deflated in pieces on several threads (png_pieces.h).
//
// The caller's thread fills pieces and writes the finished ones in order;
// the others deflate. Piece k lives in slot k % slots: it is filled once
// piece k - slots is written, so the slots bound the memory whatever runs
// ahead or behind.

#include "png_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr size_t DICTIONARY_BYTES = size_t(32) << 10;  // deflate's window

struct piece {
    uint8_t* buffer = nullptr;  // the dictionary, then the input
    size_t dictionary_bytes = 0;
    size_t input_bytes = 0;
    uint8_t* out = nullptr;     // the deflated bytes
    size_t out_bytes = 0;
    uLong adler = 0;            // of the input alone
    bool last = false;
    bool done = false;
    int status = Z_OK;          // Z_OK, or zlib's failure

    uint8_t* input() const { return buffer + DICTIONARY_BYTES; }
};

}  // namespace

struct png_pieces {
    int level = 0;
    int strategy = 0;
    png_pieces_out out = nullptr;
    void* user = nullptr;
    std::vector<piece> slots;
    size_t out_capacity = 0;    // of each piece's deflated bytes
    uint64_t filling = 0;       // the piece being filled
    uint64_t submitted = 0;     // pieces handed over: [written, submitted)
    uint64_t taken = 0;         // pieces a thread has begun
    uint64_t written = 0;       // pieces written out
    uLong adler = 1;            // of everything written
    bool failed = false;        // a write failed: nothing more goes out

    // The caller's stream when it deflates alone, else unused.
    z_stream own{};
    bool own_open = false;

    std::mutex lock;
    std::condition_variable work;  // a piece was submitted, or stopping
    std::condition_variable done;  // a piece was deflated
    bool stopping = false;
    std::vector<std::thread> threads;

    piece& slot(uint64_t k) { return slots[size_t(k % slots.size())]; }
};

namespace {

int open_stream(z_stream* z, int level, int strategy)
{
    *z = z_stream{};
    // Raw deflate: the pieces share the one header and trailer.
    return deflateInit2(z, level, Z_DEFLATED, -15, 8, strategy);
}

// Deflates one piece with z; sets its status and adler.
void deflate_piece(z_stream* z, piece* s, size_t out_capacity)
{
    s->adler = adler32(1, s->input(), uInt(s->input_bytes));
    int status = deflateReset(z);
    if (status == Z_OK && s->dictionary_bytes > 0)
        status = deflateSetDictionary(z, s->input() - s->dictionary_bytes, uInt(s->dictionary_bytes));
    if (status == Z_OK && !s->out) {
        s->out = static_cast<uint8_t*>(std::malloc(out_capacity));
        if (!s->out) status = Z_MEM_ERROR;
    }
    if (status == Z_OK) {
        z->next_in = s->input();
        z->avail_in = uInt(s->input_bytes);
        z->next_out = s->out;
        z->avail_out = uInt(out_capacity);
        status = deflate(z, s->last ? Z_FINISH : Z_SYNC_FLUSH);
        // Room for the whole bound, so one call finishes; a flush that
        // filled the room exactly might not have.
        const bool whole = s->last ? status == Z_STREAM_END : status == Z_OK && z->avail_out > 0;
        if (whole)
            status = z->avail_in == 0 ? Z_OK : Z_BUF_ERROR;
        else if (status == Z_OK || status == Z_STREAM_END)
            status = Z_BUF_ERROR;
        s->out_bytes = out_capacity - z->avail_out;
    }
    s->status = status;
}

void run_thread(png_pieces* p)
{
    z_stream z;
    const int opened = open_stream(&z, p->level, p->strategy);
    std::unique_lock<std::mutex> held(p->lock);
    for (;;) {
        p->work.wait(held, [p] { return p->stopping || p->taken < p->submitted; });
        if (p->taken >= p->submitted) break;  // stopping, nothing left
        piece* s = &p->slot(p->taken++);
        held.unlock();
        if (opened == Z_OK)
            deflate_piece(&z, s, p->out_capacity);
        else
            s->status = opened;
        held.lock();
        s->done = true;
        p->done.notify_all();
    }
    if (opened == Z_OK) deflateEnd(&z);
}

void say(char* error, size_t error_bytes, const char* text)
{
    std::snprintf(error, error_bytes, "%s", text);
}

int zlib_failed(int status, char* error, size_t error_bytes)
{
    say(error, error_bytes, status == Z_MEM_ERROR ? "out of memory" : "deflate failed");
    return -1;
}

// Writes the finished pieces that come next in order; with wait_for, waits
// until piece wait_for is written. Returns 0 or -1.
int write_done(png_pieces* p, uint64_t wait_for, bool wait, char* error, size_t error_bytes)
{
    while (p->written < p->submitted) {
        piece* s = &p->slot(p->written);
        {
            std::unique_lock<std::mutex> held(p->lock);
            if (!s->done) {
                if (!wait || p->written > wait_for) return 0;
                p->done.wait(held, [s] { return s->done; });
            }
        }
        if (s->status != Z_OK) return zlib_failed(s->status, error, error_bytes);
        if (p->out(p->user, s->out, s->out_bytes) != 0) {
            p->failed = true;
            return -1;  // the writer keeps why
        }
        p->adler = adler32_combine(p->adler, s->adler, z_off_t(s->input_bytes));
        s->done = false;
        ++p->written;
    }
    return 0;
}

// Hands the piece being filled over.
int submit(png_pieces* p, bool last, char* error, size_t error_bytes)
{
    piece* s = &p->slot(p->filling);
    s->last = last;
    if (p->threads.empty()) {
        deflate_piece(&p->own, s, p->out_capacity);
        s->done = true;
        ++p->submitted;
        p->taken = p->submitted;
    } else {
        std::lock_guard<std::mutex> held(p->lock);
        ++p->submitted;
        p->work.notify_one();
    }
    ++p->filling;
    return write_done(p, 0, false, error, error_bytes);
}

// Makes piece `filling` ready to fill: its slot written out, and the end
// of the piece before it as its dictionary.
int begin_piece(png_pieces* p, char* error, size_t error_bytes)
{
    const uint64_t k = p->filling;
    if (k >= p->slots.size() && write_done(p, k - p->slots.size(), true, error, error_bytes) != 0)
        return -1;
    piece* s = &p->slot(k);
    s->dictionary_bytes = 0;
    if (k > 0) {
        // Every piece but the last is whole, and larger than the window.
        // With one slot the piece before is this one.
        const piece& before = p->slot(k - 1);
        std::memmove(s->buffer, before.input() + PNG_PIECE_BYTES - DICTIONARY_BYTES,
                     DICTIONARY_BYTES);
        s->dictionary_bytes = DICTIONARY_BYTES;
    }
    s->input_bytes = 0;
    return 0;
}

}  // namespace

png_pieces* png_pieces_start(int level, int strategy, int threads, png_pieces_out out, void* user,
                             char* error, size_t error_bytes)
{
    png_pieces* p = new (std::nothrow) png_pieces();
    if (!p) {
        say(error, error_bytes, "out of memory");
        return nullptr;
    }
    p->level = level;
    p->strategy = strategy;
    p->out = out;
    p->user = user;
    threads = std::clamp(threads, 1, PNG_PIECES_MAX_THREADS);
    // One slot filling while the threads deflate the others.
    const size_t slots = threads == 1 ? 1 : size_t(std::min(threads + 1, PNG_PIECES_MAX_THREADS));
    // The stream's parameters give the bound of a piece's deflated bytes.
    const int opened = open_stream(&p->own, level, strategy);
    if (opened != Z_OK) {
        zlib_failed(opened, error, error_bytes);
        png_pieces_free(p);
        return nullptr;
    }
    p->own_open = true;
    p->out_capacity = deflateBound(&p->own, PNG_PIECE_BYTES) + 64;
    p->slots.resize(slots);
    for (piece& s : p->slots) {
        s.buffer = static_cast<uint8_t*>(std::malloc(DICTIONARY_BYTES + PNG_PIECE_BYTES));
        if (!s.buffer) {
            say(error, error_bytes, "out of memory");
            png_pieces_free(p);
            return nullptr;
        }
    }
    // Fewer threads than asked for when the system refuses some: the
    // bytes are the same.
    if (threads > 1) {
        try {
            for (int i = 0; i < threads; ++i) p->threads.emplace_back(run_thread, p);
        } catch (const std::system_error&) {
        }
    }
    // The zlib header: deflate, a 32 KiB window, the level's hint, and the
    // check that makes the two bytes a multiple of 31.
    const unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned cmf = 0x78;
    unsigned flg = hint << 6;
    flg += 31 - (cmf << 8 | flg) % 31;
    const uint8_t header[2] = {uint8_t(cmf), uint8_t(flg)};
    if (begin_piece(p, error, error_bytes) != 0 || out(user, header, 2) != 0) {
        p->failed = true;
        png_pieces_free(p);
        return nullptr;
    }
    return p;
}

int png_pieces_add(png_pieces* p, const uint8_t* data, size_t bytes, char* error,
                   size_t error_bytes)
{
    while (bytes > 0) {
        piece* s = &p->slot(p->filling);
        if (s->input_bytes == PNG_PIECE_BYTES) {
            // Full: handed over only now that more follows, so that the
            // last piece is never empty.
            if (submit(p, false, error, error_bytes) != 0 || begin_piece(p, error, error_bytes) != 0)
                return -1;
            s = &p->slot(p->filling);
        }
        const size_t n = std::min(bytes, PNG_PIECE_BYTES - s->input_bytes);
        std::memcpy(s->input() + s->input_bytes, data, n);
        s->input_bytes += n;
        data += n;
        bytes -= n;
    }
    return 0;
}

int png_pieces_finish(png_pieces* p, char* error, size_t error_bytes)
{
    if (submit(p, true, error, error_bytes) != 0 ||
        write_done(p, p->submitted, true, error, error_bytes) != 0)
        return -1;
    const uint8_t trailer[4] = {uint8_t(p->adler >> 24), uint8_t(p->adler >> 16),
                                uint8_t(p->adler >> 8), uint8_t(p->adler)};
    return p->out(p->user, trailer, 4) != 0 ? -1 : 0;
}

void png_pieces_free(png_pieces* p)
{
    if (!p) return;
    {
        std::lock_guard<std::mutex> held(p->lock);
        p->stopping = true;
        // Pieces not yet begun are dropped.
        p->submitted = p->taken;
    }
    p->work.notify_all();
    for (std::thread& t : p->threads) t.join();
    if (p->own_open) deflateEnd(&p->own);
    for (piece& s : p->slots) {
        std::free(s.buffer);
        std::free(s.out);
    }
    delete p;
}
