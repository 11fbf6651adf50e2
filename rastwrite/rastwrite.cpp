// SPDX-License-Identifier: MIT
// rastwrite: writes a PBM, PGM, PPM or PAM image as a Sun rasterfile.
//
//   rastwrite [-t standard|rgb|encoded] [-c] [pnmfile]
//
// Reads the named file, or standard input, and writes the rasterfile on
// standard output: depth 1 for PBM, depth 8 for PGM, depth 24 for PPM (PAM
// as the one its tuple type matches), or depth 8 with a colormap when asked.
//
// The image passes through in bands, in constant memory. Everything that
// can refuse it is checked before the first byte is written, so a refused
// image leaves standard output empty: a regular file is read again for each
// look the output needs first (its size against the header, samples above
// maxval, the colours for a colormap, the byte-encoded length); input from
// a pipe, and plain input, is held as it arrives in its raw form, which is
// no larger than the file, and then read from memory the same way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "raster/raster.h"
#include "store.h"
#include "support/tavrel.h"

namespace {

constexpr const char* USAGE = "[-t standard|rgb|encoded] [-c] [pnmfile]";

struct type_name {
    const char* name;
    int32_t type;
};

constexpr type_name TYPE_NAMES[] = {
    {"standard", RASTER_TYPE_STANDARD},
    {"rgb", RASTER_TYPE_RGB},
    {"encoded", RASTER_TYPE_BYTE_ENCODED},
};

int32_t parse_type(const char* name)
{
    for (const type_name& t : TYPE_NAMES)
        if (std::strcmp(t.name, name) == 0) return t.type;
    pm_error("unknown rasterfile type '%s': use standard, rgb or encoded", name);
}

const char* type_label(int32_t type)
{
    return type == RASTER_TYPE_RGB ? "RGB" : type == RASTER_TYPE_BYTE_ENCODED ? "byte-encoded"
                                                                                 : "standard";
}

// The program's memory beside the code: a band of input and one of stored
// rows, a quarter of a megabyte each, and the writer's encoding buffer.
// Reads and writes that large cost few system calls, and a band and the
// kernel's copy of it still fit in the second-level cache. A row wider
// than half a band goes through in stretches of pixels.
constexpr size_t BAND_BYTES = size_t(256) << 10;
// Pixels per stretch: a multiple of 16, so that stretches of bits start on
// a byte, and at most 8 bytes each (four 16-bit samples).
constexpr size_t STRETCH_PIXELS = size_t(1) << 15;
constexpr size_t STRETCH_BYTES = STRETCH_PIXELS * 8;

// Standard output's stdio buffer: a file this small still meets a full
// disk when it is closed, as it always has.
constexpr size_t OUTPUT_BUFFER_BYTES = size_t(16) << 10;

using block_ptr = std::unique_ptr<uint8_t, decltype(&std::free)>;

block_ptr new_block(size_t bytes)
{
    block_ptr b(static_cast<uint8_t*>(std::malloc(bytes)), &std::free);
    if (!b) pm_error("out of memory");
    return b;
}

// Where the raw samples come from on each pass: a regular file, read again
// from its first sample, or the samples held in memory.
struct sample_source {
    int fd;                // -1 when held
    off_t offset;          // the first sample's place in the file
    uint8_t* held;
    uint64_t bytes;        // raw samples in all
};

// Hands out the raw samples in order, a band or a stretch at a time. The
// bytes handed out are the caller's to change until the next call.
struct sample_reader {
    const sample_source* source;
    uint8_t* buffer;       // BAND_BYTES + STRETCH_BYTES
    size_t begin, end;     // bytes read but not handed out
    uint64_t read;         // bytes read from the source so far
};

// The next n bytes (at most BAND_BYTES + STRETCH_BYTES), or nullptr when
// the file ends early or cannot be read. A file is read for exactly what
// is missing, so that bands of the same size never leave a remainder to
// move.
uint8_t* take(sample_reader* r, size_t n)
{
    const sample_source& s = *r->source;
    if (s.fd < 0) {
        uint8_t* p = s.held + r->read;
        r->read += n;
        return p;
    }
    if (r->end - r->begin < n) {
        std::memmove(r->buffer, r->buffer + r->begin, r->end - r->begin);
        r->end -= r->begin;
        r->begin = 0;
        while (r->end < n) {
            const ssize_t got =
                pread(s.fd, r->buffer + r->end, n - r->end, s.offset + off_t(r->read));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return nullptr;
            r->end += size_t(got);
            r->read += uint64_t(got);
        }
    }
    uint8_t* p = r->buffer + r->begin;
    r->begin += n;
    return p;
}

// What becomes of the stored rows on one pass.
enum class sink_kind { check, count, write };

struct row_sink {
    sink_kind kind;
    raster_encode_state* counter;
    raster_writer* writer;
};

// Why a pass stopped.
enum class pass_status { ok, sample, colours, read, write };

pass_status gather_failed(int status)
{
    return status == -1 ? pass_status::sample : pass_status::colours;
}

int pass_flush(const row_sink& sink, const uint8_t* band, size_t bytes)
{
    if (sink.kind == sink_kind::count) raster_encode_count(sink.counter, band, bytes);
    if (sink.kind == sink_kind::write) return raster_write_rows(sink.writer, band, bytes);
    return 0;
}

// The blocks every pass works in, obtained once before anything is
// written: a band of input read from a file, and a band of stored rows,
// each BAND_BYTES + STRETCH_BYTES.
struct pass_blocks {
    uint8_t* in;
    uint8_t* out;
};

// One pass over the image, which it takes a band of whole rows at a time,
// or a row wider than half a band in stretches of pixels. Each band's
// stored rows go to the sink; or, with a palette to gather, the pass only
// gathers the colours. Where stored rows are exactly as long as the input
// rows and the plan allows, they are stored over the input in place (the
// samples in memory only on the last look, as later passes need them).

pass_status run_pass(const pnm_image& pnm, const store_plan& plan, const sample_source& source,
                     const pass_blocks& blocks, const row_sink& sink, store_palette* gather,
                     bool last_look)
{
    const size_t cols = size_t(pnm.cols);
    const size_t rows = size_t(pnm.rows);
    const size_t in_row = store_input_bytes(plan, cols);
    const size_t stored_row = size_t(raster_linebytes(pnm.cols, plan.depth));
    const size_t padding = stored_row - store_output_bytes(plan, cols);
    const bool stretches = std::max(in_row, stored_row) > BAND_BYTES / 2;
    const size_t band_rows = stretches ? 1 : BAND_BYTES / std::max(in_row, stored_row);
    const bool in_place = !gather && !stretches && plan.in_place && in_row == stored_row &&
                          (source.fd >= 0 || last_look);

    uint8_t* const out = blocks.out;
    sample_reader reader = {&source, blocks.in, 0, 0, 0};

    if (stretches) {
        size_t fill = 0;
        for (size_t y = 0; y < rows; ++y) {
            for (size_t x = 0; x < cols; x += STRETCH_PIXELS) {
                const size_t pixels = std::min(STRETCH_PIXELS, cols - x);
                const uint8_t* samples = take(&reader, store_input_bytes(plan, pixels));
                if (!samples) return pass_status::read;
                if (gather) {
                    const int status = store_gather_colours(plan, samples, pixels, gather);
                    if (status != 0) return gather_failed(status);
                    continue;
                }
                // Room for this stretch and the row's padding byte.
                if (fill > BAND_BYTES - 1) {
                    if (pass_flush(sink, out, fill) != 0) return pass_status::write;
                    fill = 0;
                }
                if (plan.store(plan, samples, pixels, out + fill) != 0)
                    return pass_status::sample;
                fill += store_output_bytes(plan, pixels);
            }
            // Rows are padded with zeros to a whole number of 16-bit units.
            if (!gather && padding > 0) out[fill++] = 0;
        }
        if (!gather && fill > 0 && pass_flush(sink, out, fill) != 0)
            return pass_status::write;
        return pass_status::ok;
    }

    for (size_t y = 0; y < rows; y += band_rows) {
        const size_t n = std::min(band_rows, rows - y);
        uint8_t* const samples = take(&reader, n * in_row);
        if (!samples) return pass_status::read;
        uint8_t* const stored = in_place ? samples : out;
        for (size_t r = 0; r < n; ++r) {
            const uint8_t* row = samples + r * in_row;
            if (gather) {
                const int status = store_gather_colours(plan, row, cols, gather);
                if (status != 0) return gather_failed(status);
                continue;
            }
            uint8_t* const to = stored + r * stored_row;
            if (plan.store(plan, row, cols, to) != 0) return pass_status::sample;
            if (padding > 0) to[stored_row - 1] = 0;
        }
        if (!gather && pass_flush(sink, stored, n * stored_row) != 0) return pass_status::write;
    }
    return pass_status::ok;
}

// Rows stored exactly as the file holds them can go from file to file
// inside the kernel: one copy, where reading and writing them make two.
// Returns false, with nothing written, where the kernel cannot (another
// system, a pipe, an output in append mode); the caller then writes the
// rows itself.
bool copy_rows(const sample_source& source, raster_writer* writer, pass_status* status)
{
#if defined(__linux__) && !defined(RASTCONV_PORTABLE)
    *status = pass_status::ok;
    if (std::fflush(stdout) != 0) {
        *status = pass_status::write;
        return true;
    }
    off_t from = source.offset;
    for (uint64_t left = source.bytes; left > 0;) {
        const size_t want = size_t(std::min<uint64_t>(left, uint64_t(1) << 30));
        const ssize_t n = copy_file_range(source.fd, &from, fileno(stdout), nullptr, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && left == source.bytes &&
            (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EBADF ||
             errno == EOPNOTSUPP))
            return false;
        // A file that ends early has changed since its size was checked.
        if (n <= 0) *status = n < 0 ? pass_status::write : pass_status::read;
        if (n > 0 && raster_write_rows_copied(writer, size_t(n)) != 0) *status = pass_status::write;
        if (*status != pass_status::ok) return true;
        left -= uint64_t(n);
    }
    return true;
#else
    (void)source;
    (void)writer;
    (void)status;
    return false;
#endif
}

[[noreturn]] void refuse(pass_status status)
{
    if (status == pass_status::colours)
        pm_error("the image has more than 256 colours, too many for a colormap");
    pm_error("unable to read the PNM image: %s",
             pnm_strerror(status == pass_status::sample ? PNM_ERR_SAMPLE : PNM_ERR_TRUNCATED));
}

[[noreturn]] void write_failed()
{
    const int err = errno;
    pm_error("unable to write the rasterfile%s%s", err ? ": " : "", err ? std::strerror(err) : "");
}

// The length word is written after the data only into a regular file, and
// one the writer can write back into (not one in append mode).
bool output_can_seek()
{
    struct stat st;
    return fstat(fileno(stdout), &st) == 0 && S_ISREG(st.st_mode) &&
           raster_write_can_patch(stdout);
}

struct colormap_tables {
    uint8_t red[256];
    uint8_t green[256];
    uint8_t blue[256];
};

// A grey ramp: index i is the grey level i, so the stored bytes stay the
// grey levels whether or not a reader applies the map.
void grey_ramp(colormap_tables* tables, raster_colormap* map)
{
    for (int i = 0; i < 256; ++i) tables->red[i] = tables->green[i] = tables->blue[i] = uint8_t(i);
    *map = {RASTER_MAP_EQUAL_RGB, 256, {tables->red, tables->green, tables->blue}};
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* type_option = nullptr;
    bool colormap_option = false;
    const pm_option options[] = {
        {'t', "type", &type_option, nullptr},
        {'c', "colormap", nullptr, &colormap_option},
    };
    pm_proginfo(USAGE,
                "Writes a PBM, PGM, PPM or PAM image (or standard input) as a Sun rasterfile\n"
                "on standard output: PBM as depth 1, PGM as depth 8, PPM as depth 24, with\n"
                "samples of up to 16 bits scaled to 8 and any alpha plane dropped.\n\n"
                "options:\n"
                "  -t, --type TYPE standard (the default), rgb, or encoded (run-length)\n"
                "  -c, --colormap  write PGM, and PPM of at most 256 colours, as depth 8\n"
                "                  with a colormap; PBM stays depth 1 without one\n",
                options, 2, 0);  // writes no PNM, so -p/--plain has no place
    pnm_init(&argc, argv);
    // Bands go to the kernel as they are: a small stdio buffer takes the
    // header and colormap, and a large write passes it by almost whole.
    static char out_buffer[OUTPUT_BUFFER_BYTES];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    const int32_t type = type_option ? parse_type(type_option) : RASTER_TYPE_STANDARD;

    FILE* in = stdin;
    int expected_argc = 1;
    if (argc > 1) {
        in = pm_openr(argv[1]);
        expected_argc = 2;
    }
    if (argc != expected_argc) pm_usage(USAGE);

    // The header decides the rasterfile's size: refuse an image too large
    // for one before reading its samples.
    pnm_image pnm;
    int status = pnm_readpnminit(in, &pnm);
    if (status != PNM_OK)
        pm_error("unable to read the PNM image: %s", pnm_error_text(&pnm, status));
    const bool indexed = colormap_option && pnm.format != PBM_FORMAT;
    const bool indexed_colour = indexed && pnm.format == PPM_FORMAT;
    const int32_t depth =
        pnm.format == PBM_FORMAT ? 1 : pnm.format == PPM_FORMAT && !indexed ? 24 : 8;
    // The header's length word is signed 32-bit, which bounds the stored rows.
    const int64_t image_bytes = raster_image_bytes(pnm.cols, pnm.rows, depth);
    if (image_bytes < 0 || image_bytes > INT32_MAX)
        pm_error("a %d x %d image is too large for a depth-%d rasterfile", pnm.cols, pnm.rows,
                 depth);

    // pnm_readpnminit has bounded the samples, so their bytes fit in 64 bits.
    const uint64_t raw_bytes = pnm_rawlayout(&pnm).row_bytes * uint64_t(pnm.rows);
    sample_source source = {-1, 0, nullptr, raw_bytes};
    block_ptr held(nullptr, &std::free);
    struct stat st;
    const off_t offset = pnm.raw ? ftello(in) : -1;
    if (pnm.raw && offset >= 0 && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size < offset || uint64_t(st.st_size - offset) < raw_bytes)
            pm_error("unable to read the PNM image: %s", pnm_strerror(PNM_ERR_TRUNCATED));
        source.fd = fileno(in);
        source.offset = offset;
    } else {
        uint8_t* data = nullptr;
        status = pnm_readpnmraw(in, &pnm, &data);
        if (status != PNM_OK)
            pm_error("unable to read the PNM image: %s", pnm_error_text(&pnm, status));
        held.reset(data);
        source.held = data;
    }

    // Every block is obtained before the first byte of output.
    const block_ptr in_block = new_block(source.fd >= 0 ? BAND_BYTES + STRETCH_BYTES : 1);
    const block_ptr out_block = new_block(BAND_BYTES + STRETCH_BYTES);
    const pass_blocks blocks = {in_block.get(), out_block.get()};

    static store_palette palette;
    static store_plan plan;
    store_plan_init(&plan, &pnm, type, indexed_colour ? &palette : nullptr);

    // The looks the output needs before its first byte.
    const bool encoded = type == RASTER_TYPE_BYTE_ENCODED;
    const bool patched = encoded && output_can_seek() &&
                         raster_encoded_bound(uint64_t(image_bytes)) <= uint64_t(INT32_MAX);
    if (indexed_colour) {
        const row_sink nothing = {sink_kind::check, nullptr, nullptr};
        const pass_status gathered = run_pass(pnm, plan, source, blocks, nothing, &palette, false);
        if (gathered != pass_status::ok) refuse(gathered);
        if (!store_palette_sort(&palette)) refuse(pass_status::colours);
    }
    int64_t length = RASTER_LENGTH_PATCHED;
    if (encoded && !patched) {
        raster_encode_state counter = {};
        const pass_status counted = run_pass(pnm, plan, source, blocks,
                                             {sink_kind::count, &counter, nullptr}, nullptr, false);
        if (counted != pass_status::ok) refuse(counted);
        length = int64_t(raster_encode_count_end(&counter));
        if (length > INT32_MAX) pm_error("unable to write the rasterfile");
    } else if (plan.check && !indexed_colour) {
        const pass_status checked = run_pass(pnm, plan, source, blocks,
                                             {sink_kind::check, nullptr, nullptr}, nullptr, false);
        if (checked != pass_status::ok) refuse(checked);
    }

    static colormap_tables tables;
    raster_colormap map{};
    if (indexed_colour) {
        for (uint32_t i = 0; i < palette.count; ++i) {
            tables.red[i] = uint8_t(palette.colours[i] >> 16);
            tables.green[i] = uint8_t(palette.colours[i] >> 8);
            tables.blue[i] = uint8_t(palette.colours[i]);
        }
        map = {RASTER_MAP_EQUAL_RGB, int32_t(palette.count),
               {tables.red, tables.green, tables.blue}};
    } else if (indexed) {
        grey_ramp(&tables, &map);
    }

    // A rasterfile has no alpha plane; say so rather than lose it silently.
    pm_message("writing depth-%d %s rasterfile%s%s", int(depth), type_label(type),
               indexed ? " with colormap" : "", pnm.alpha ? " (alpha channel dropped)" : "");
    errno = 0;
    raster_writer writer;
    if (raster_write_begin(&writer, stdout, pnm.cols, pnm.rows, depth, indexed ? &map : nullptr,
                           type, length) != 0) {
        (void)raster_write_end(&writer);
        write_failed();
    }
    pass_status written = pass_status::ok;
    const bool copied = plan.verbatim && source.fd >= 0 && !encoded &&
                        copy_rows(source, &writer, &written);
    if (!copied)
        written = run_pass(pnm, plan, source, blocks, {sink_kind::write, nullptr, &writer},
                           nullptr, true);
    const int ended = raster_write_end(&writer);
    if (written == pass_status::write || (written == pass_status::ok && ended != 0))
        write_failed();
    if (written != pass_status::ok) refuse(written);

    // Leave a named file or standard input just past the image, as reading
    // it through would.
    if (source.fd >= 0) (void)fseeko(in, offset + off_t(raw_bytes), SEEK_SET);
    pm_close(in);
    pm_close(stdout);
    return EXIT_SUCCESS;
}
