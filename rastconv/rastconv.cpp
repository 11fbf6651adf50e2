// SPDX-License-Identifier: MIT
// rastconv: converts a Sun rasterfile into a PBM, PGM or PPM image.
//
//   rastconv [rastfile]
//
// Reads the named file, or standard input, and writes the image on standard
// output: PBM for plain bilevel images, PGM for grey ones, PPM for colour.
//
// Every check that can refuse a file is made before the first output byte,
// the completeness of the image data included. Then the stored rows go
// straight into output bytes, a window of the input and a block of the
// output at a time, so memory stays small and fixed whatever the image size:
// a regular file is mapped (or read) a few MiB at a time; a pipe's data is
// held as it arrives, since only its end shows whether it is complete.

#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "expand.h"
#include "pack.h"
#include "raster/raster.h"
#include "source.h"
#include "support/tavrel.h"

namespace {

struct output_kind {
    uint32_t maxval;
    int format;
    pnm_pixel zero_pixel;  // depth 1 only
    pnm_pixel one_pixel;
};

// Chooses PBM, PGM or PPM from the depth and the colormap, or ends the
// program for a combination this converter does not handle.
// map is the colormap read, or nullptr when none was.
output_kind choose_output(const raster_header& h, const raster_colormap* map, bool grayscale)
{
    const long maptype = h.maptype;
    const long maplength = h.maplength;
    switch (h.depth) {
    case 1:
        if (maptype == RASTER_MAP_NONE && maplength == 0)
            return {1, PBM_FORMAT, {0, 0, 1}, {0, 0, 0}};
        if (maptype == RASTER_MAP_EQUAL_RGB && maplength == 6) {
            // Two entries per table: the colours of 0 and 1 bits.
            const uint8_t* const* t = map->map;
            if (grayscale) return {255, PGM_FORMAT, {0, 0, t[0][0]}, {0, 0, t[0][1]}};
            return {255, PPM_FORMAT, {t[0][0], t[1][0], t[2][0]}, {t[0][1], t[1][1], t[2][1]}};
        }
        pm_error("this depth-1 rasterfile has a non-standard colormap - type %ld length %ld",
                 maptype, maplength);
    case 8:
        if (grayscale) return {255, PGM_FORMAT, {}, {}};
        if (maptype == RASTER_MAP_EQUAL_RGB) return {255, PPM_FORMAT, {}, {}};
        pm_error("this depth-8 rasterfile has a non-standard colormap - type %ld length %ld",
                 maptype, maplength);
    case 24:
    case 32:
        if ((maptype == RASTER_MAP_NONE && maplength == 0) || maptype == RASTER_MAP_RAW ||
            maplength == 768)
            return {255, PPM_FORMAT, {}, {}};
        pm_error("this depth-%d rasterfile has a non-standard colormap - type %ld length %ld",
                 h.depth, maptype, maplength);
    default:
        pm_error("invalid depth: %d.  Can only handle depth 1, 8, 24, or 32.", h.depth);
    }
}

const char* format_name(int format)
{
    return format == PBM_FORMAT ? "PBM" : format == PGM_FORMAT ? "PGM" : "PPM";
}

// The output block: filled with whole rows and written in one call, its
// size set by where the output goes (pnm_rawblockbytes), 1 MiB at most.
// Larger blocks no longer fit the cache beside the input.
constexpr size_t MAX_BLOCK_BYTES = 1 << 20;
// Rows up to this size are written straight from a mapping of the input
// when their bytes need no change.
constexpr uint64_t PASSTHROUGH_MAX_ROW_BYTES = 1 << 20;

// Rows longer than a quarter of the block are packed in pieces: every
// depth and output kind takes at most 4 bytes a pixel either side, and a
// multiple of 8 pixels starts each piece on a byte.
uint64_t piece_pixels(size_t block_bytes) { return block_bytes / 4 / 8 * 8; }

using block_ptr = std::unique_ptr<uint8_t, decltype(&std::free)>;

// The stored data from a pipe, held as it arrives: up to `limit` bytes, in a
// block that doubles as they come, so memory follows the bytes received and
// never the header's claim. Sets *got to the bytes read; null when memory
// runs out.
block_ptr hold_input(FILE* in, uint64_t limit, uint64_t* got)
{
    constexpr size_t FIRST_BYTES = 64 << 10;
    *got = 0;
    if (limit > SIZE_MAX) limit = SIZE_MAX;
    size_t capacity = size_t(std::min<uint64_t>(limit, FIRST_BYTES));
    block_ptr held(static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1)), &std::free);
    size_t have = 0;
    while (held) {
        have += std::fread(held.get() + have, 1, capacity - have, in);
        if (have < capacity || capacity == limit) break;  // the end, or all we want
        const size_t grown_capacity = size_t(std::min<uint64_t>(limit, 2 * uint64_t(capacity)));
        auto* grown = static_cast<uint8_t*>(std::realloc(held.get(), grown_capacity));
        if (!grown) return block_ptr(nullptr, &std::free);  // `held` frees the old block
        (void)held.release();
        held.reset(grown);
        capacity = grown_capacity;
    }
    *got = have;
    return held;
}

// Bytes from the input's position to the end, when it is a regular file
// (standard input redirected from one included); -1 otherwise.
int64_t regular_bytes_left(FILE* in, int64_t* position)
{
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    *position = ftello(in);
    if (*position < 0) return -1;
    return *position < st.st_size ? st.st_size - *position : 0;
}

// Everything that opening the stored rows may hold, released at the end.
struct input_state {
    raster_stream stream;
    block_ptr held{nullptr, &std::free};
    FILE* held_file = nullptr;  // the held byte-encoded data as a stream
};

// Checks that the image data is complete and opens the source of its rows,
// which will be asked for at most `largest_need` bytes at once. Returns
// false, with nothing written, for data that ends short of the image, or
// when memory for what must be held cannot be obtained. `in` stands at the
// image data and s->stream is open on it.
bool open_rows(FILE* in, const raster_header& h, uint64_t image_bytes, uint64_t largest_need,
               input_state* state, row_source* src)
{
    const uint64_t linebytes = uint64_t(raster_linebytes(h.width, h.depth));
    int64_t position = 0;
    const int64_t left = regular_bytes_left(in, &position);

    if (h.type != RASTER_TYPE_BYTE_ENCODED) {
        if (left >= 0) {
            // The file's size shows at once whether every row is there.
            if (uint64_t(left) < image_bytes) return false;
            if (!source_map_file(src, fileno(in), uint64_t(position), image_bytes))
                return source_read_file(src, fileno(in), uint64_t(position), image_bytes,
                                        largest_need);
            return true;
        }
        uint64_t got = 0;
        state->held = hold_input(in, image_bytes, &got);
        if (!state->held || got < image_bytes) return false;
        source_from_memory(src, state->held.get(), size_t(image_bytes));
        return true;
    }

    if (left >= 0) {
        // A file that holds all `length` bytes is complete: rows the data
        // does not reach are zero. One that ends early (as image editors
        // write them, with the decoded size as length) is complete only if
        // what it holds fills the image, which takes a decoding pass.
        if (left < h.length) {
            if (!source_from_stream(src, &state->stream, in, h.height, linebytes)) return false;
            for (int32_t y = 0; y < h.height;) {
                const int32_t band = int32_t(std::min<uint64_t>(
                    uint64_t(h.height - y), std::max<uint64_t>(1, src->capacity / linebytes)));
                if (raster_stream_read(&state->stream, src->buffer, src->capacity, band) != 0) {
                    source_close(src);
                    return false;
                }
                y += band;
            }
            source_close(src);
            raster_stream_close(&state->stream);
            if (fseeko(in, position, SEEK_SET) != 0 ||
                raster_stream_open(&state->stream, in, &h) != 0)
                return false;
        }
        return source_from_stream(src, &state->stream, in, h.height, linebytes);
    }

    uint64_t got = 0;
    state->held = hold_input(in, uint64_t(h.length), &got);
    if (!state->held) return false;
    if (got < uint64_t(h.length) && 0 * (got + 
 image_bytes) < image_bytes)
        return false;
    if (got > 0) {
        // Decoded from memory from here on.
        state->held_file = fmemopen(state->held.get(), size_t(got), "r");
        raster_stream_close(&state->stream);
        if (!state->held_file || raster_stream_open(&state->stream, state->held_file, &h) != 0)
            return false;
    }
    return source_from_stream(src, &state->stream, state->held_file ? state->held_file : in,
                              h.height, linebytes);
}

// Rows whose bytes need no change, written straight from the mapping, a
// window at a time: one piece per row, or per run of rows without padding
// between them. A PBM row whose filler bits are set gets its last byte from
// `tails`, cleared.
void write_passthrough(const pack_plan& plan, row_source* src, uint64_t cols, int32_t rows,
                       uint64_t linebytes, size_t block_bytes)
{
    constexpr size_t MAX_PIECES = 1024;
    iovec pieces[MAX_PIECES];
    uint8_t tails[MAX_PIECES];
    const uint64_t row_bytes = pack_output_bytes(plan.format, cols);
    const unsigned mask = plan.depth == 1 && cols % 8 ? 0xff00u >> (cols % 8) : 0xffu;
    for (int32_t y = 0; y < rows;) {
        const uint8_t* at = source_need(src, size_t(linebytes));
        const int32_t window_rows =
            int32_t(std::min<uint64_t>(uint64_t(rows - y), uint64_t(src->end - at) / linebytes));
        size_t n = 0, batch_bytes = 0;
        for (int32_t i = 0; i < window_rows; ++i, at += linebytes) {
            if (n + 2 > MAX_PIECES || batch_bytes >= block_bytes) {
                if (pnm_writepnmpieces(stdout, pieces, n) != 0) source_lost();
                n = 0;
                batch_bytes = 0;
            }
            batch_bytes += size_t(row_bytes);
            const uint8_t last = at[row_bytes - 1];
            if ((last & ~mask) != 0) {
                pieces[n++] = {const_cast<uint8_t*>(at), size_t(row_bytes - 1)};
                tails[n] = uint8_t(last & mask);
                pieces[n] = {&tails[n], 1};
                ++n;
            } else if (n > 0 && static_cast<uint8_t*>(pieces[n - 1].iov_base) +
                                        pieces[n - 1].iov_len == at) {
                pieces[n - 1].iov_len += size_t(row_bytes);
            } else {
                pieces[n++] = {const_cast<uint8_t*>(at), size_t(row_bytes)};
            }
        }
        // Written before the next window replaces this one.
        if (pnm_writepnmpieces(stdout, pieces, n) != 0) source_lost();
        src->next = at;
        y += window_rows;
    }
}

// Rows packed into the output block, which is written whenever the next
// piece would not fit. Rows too long for a quarter of the block are packed
// in pieces of a whole number of bytes.
void write_packed(const pack_plan& plan, row_source* src, uint64_t cols, int32_t rows,
                  uint64_t linebytes, uint8_t* block, size_t block_bytes)
{
    const uint64_t piece = piece_pixels(block_bytes);
    const uint64_t row_out = pack_output_bytes(plan.format, cols);
    const uint64_t row_stored = pack_stored_bytes(plan.depth, cols);
    uint8_t* out = block;
    uint8_t* const limit = block + block_bytes;
    for (int32_t y = 0; y < rows; ++y) {
        if (cols <= piece) {
            if (uint64_t(limit - out) < row_out) {
                pnm_writepnmbytes(stdout, block, size_t(out - block));
                out = block;
            }
            out = plan.pack(plan, source_need(src, size_t(linebytes)), size_t(cols), out);
            src->next += linebytes;
            continue;
        }
        for (uint64_t x = 0; x < cols; x += piece) {
            const uint64_t n = std::min(piece, cols - x);
            if (uint64_t(limit - out) < pack_output_bytes(plan.format, n)) {
                pnm_writepnmbytes(stdout, block, size_t(out - block));
                out = block;
            }
            const size_t stored = size_t(pack_stored_bytes(plan.depth, n));
            out = plan.pack(plan, source_need(src, stored), size_t(n), out);
            src->next += stored;
        }
        const size_t padding = size_t(linebytes - row_stored);
        source_need(src, padding);
        src->next += padding;
    }
    pnm_writepnmbytes(stdout, block, size_t(out - block));
}

// Plain output: each row through pixels and the support layer's writer.
void write_plain(const expand_plan& plan, row_source* src, int cols, int32_t rows,
                 uint64_t linebytes, pnm_pixel* row, const output_kind& kind)
{
    for (int32_t y = 0; y < rows; ++y) {
        expand_row(plan, source_need(src, size_t(linebytes)), cols, row);
        src->next += linebytes;
        pnm_writepnmrow(stdout, row, cols, kind.maxval, kind.format, 0);
    }
}

sigjmp_buf input_lost;

}  // namespace

int main(int argc, char* argv[])
{
    pm_proginfo("[rastfile]",
                "Converts a Sun rasterfile to PBM, PGM or PPM on standard output.\n"
                "With no rastfile, or when it is -, reads standard input.\n\noptions:\n",
                nullptr, 0);
    pnm_init(&argc, argv);

    FILE* in = stdin;
    int expected_argc = 1;
    if (argc > 1) {
        in = pm_openr(argv[1]);
        expected_argc = 2;
    }
    if (argc != expected_argc) pm_usage("[rastfile]");

    raster_header header;
    if (raster_read_header(in, &header) == -1) pm_error("unable to read in rasterfile header");
    const int cols = header.width;
    const int rows = header.height;
    const int depth = header.depth;
    if (cols <= 0) pm_error("invalid cols: %d", cols);
    if (rows <= 0) pm_error("invalid rows: %d", rows);

    // A colormap section with map type 0 is skipped and fills no record:
    // such an image is treated as having no colormap, so it counts as grey
    // and its samples are used as they are.
    raster_colormap map{};
    const raster_colormap* tables = nullptr;
    bool grayscale = true;
    if (header.maplength != 0) {
        if (raster_read_colormap(in, &header, &map) == -1)
            pm_error("unable to skip colormap data");
        if (header.maptype != RASTER_MAP_NONE) {
            tables = &map;
            for (int32_t i = 0; i < header.maplength / 3 && i < map.length; ++i) {
                if (map.map[0][i] != map.map[1][i] || map.map[0][i] != map.map[2][i]) {
                    grayscale = false;
                    break;
                }
            }
        }
    }

    const output_kind kind = choose_output(header, tables, grayscale);

    const int64_t image_bytes = raster_image_bytes(cols, rows, depth);
    if (image_bytes < 0)
        pm_error("unable to read in the image from the rasterfile: "
                 "%d x %d pixels at depth %d is too large",
                 cols, rows, depth);
    const bool plain = pnm_plainoutput(0);
    const uint64_t linebytes = uint64_t(raster_linebytes(cols, depth));
    // Plain output expands whole rows; raw output packs rows, or pieces of
    // long ones.
    const size_t block_bytes = std::min(pnm_rawblockbytes(stdout), MAX_BLOCK_BYTES);
    const uint64_t piece = piece_pixels(block_bytes);
    const uint64_t largest_need =
        plain || uint64_t(cols) <= piece ? linebytes : pack_stored_bytes(depth, piece);
    input_state state;
    row_source src;
    if (raster_stream_open(&state.stream, in, &header) != 0 ||
        !open_rows(in, header, uint64_t(image_bytes), largest_need, &state, &src))
        pm_error("unable to read in the image from the rasterfile");

    pnm_writepnminit(stdout, cols, rows, kind.maxval, kind.format, 0);
    // Raw output needs no pixel row, but obtaining it on every path keeps
    // the limit on a row's width the same for raw and plain output.
    auto* row = static_cast<pnm_pixel*>(pm_allocrow(cols, sizeof(pnm_pixel)));
    pm_message("writing %s file", format_name(kind.format));

    if (src.mapped) {
        // The file may shrink under the mapping; touching the lost pages
        // then lands here instead of ending the program with SIGBUS.
        if (sigsetjmp(input_lost, 1) != 0) source_lost();
        source_guard(&src, &input_lost);
    }
    if (plain) {
        static expand_plan plan;
        expand_plan_init(&plan, depth, header.type, tables, grayscale, kind.zero_pixel,
                         kind.one_pixel);
        write_plain(plan, &src, cols, rows, linebytes, row, kind);
    } else {
        static pack_plan plan;
        pack_plan_init(&plan, depth, header.type, tables, kind.format, kind.zero_pixel,
                       kind.one_pixel, true);
        const uint64_t row_bytes = pack_output_bytes(kind.format, uint64_t(cols));
        const bool contiguous = linebytes == row_bytes && (depth != 1 || cols % 8 == 0);
        if (plan.passthrough && src.mapped && linebytes <= PASSTHROUGH_MAX_ROW_BYTES &&
            (row_bytes >= 512 || contiguous)) {
            write_passthrough(plan, &src, uint64_t(cols), rows, linebytes, block_bytes);
        } else {
            // Static, so it can never be missing; untouched pages cost nothing.
            static uint8_t block[MAX_BLOCK_BYTES + PACK_SLACK];
            write_packed(plan, &src, uint64_t(cols), rows, linebytes, block, block_bytes);
        }
    }
    source_guard(&src, nullptr);
    source_close(&src);
    raster_stream_close(&state.stream);
    if (state.held_file) std::fclose(state.held_file);
    pm_close(in);
    pm_close(stdout);
    return EXIT_SUCCESS;
}
