// SPDX-License-Identifier: MIT
// PNM or PNG in, rasterfile out: the passes over the samples and the writing.

#include "convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/lasting.h"
#include "support/output.h"
#include "support/sink.h"

namespace {

// The conversion's memory beside the source's window. Samples are taken
// from the input a band of whole rows (a quarter of a megabyte) at a time,
// or a row wider than half a band in stretches of pixels, and stored into
// the rasterfile encoder's block of a megabyte (encode/raster_encoder.h),
// written a block at a time (a 72 MB PPM: 83 writes, against 576 when
// bands of a quarter of a megabyte went through stdio, which writes the
// first 16 KiB of each apart; 8 to 10 % of its time on a virtual machine).
constexpr size_t BAND_BYTES = size_t(256) << 10;
constexpr size_t BLOCK_BYTES = RASTER_ENCODER_BLOCK_BYTES;
// Pixels per stretch: a multiple of 16, so that stretches of bits start on
// a byte, and at most 8 bytes each (four 16-bit samples).
constexpr size_t STRETCH_PIXELS = size_t(1) << 15;
static_assert(STRETCH_PIXELS * 8 <= BAND_BYTES);
// The encoder writes its block up to a whole number of grains, so after a
// flush a band has room.
static_assert(BAND_BYTES <= BLOCK_BYTES - RASTER_ENCODER_GRAIN);

// What becomes of the stored rows on one pass.
enum class sink_kind { check, count, write };

struct row_sink {
    sink_kind kind;
    raster_encode_state* counter;
    // write: the rasterfile encoder, and the space and sink its start gave.
    raster_file_encoder* encoder;
    encode_rows* rows;
};

// The first byte of PNG's signature: no PNM image starts with it.
constexpr int PNG_FIRST_BYTE = 0x89;

// Why a pass stopped.
enum class pass_status { ok, sample, colours, read, write };

pass_status gather_failed(int status)
{
    return status == -1 ? pass_status::sample : pass_status::colours;
}

// Stored rows that are the input's bytes as they are, handed on from the
// input: counted, or written past the encoder, which is told of them.
int pass_verbatim(const row_sink& sink, const uint8_t* rows, size_t bytes)
{
    if (sink.kind == sink_kind::count) raster_encode_count(sink.counter, rows, bytes);
    if (sink.kind == sink_kind::write) {
        if (const int err = pm_sink_write(sink.rows->verbatim, rows, bytes); err != 0) {
            errno = err;
            return -1;
        }
        sink.rows->verbatim_bytes += bytes;
    }
    return 0;
}

// Makes room for `bytes` more stored bytes in the space: the encoder
// writes what it holds (up to a whole number of grains), a count takes
// it in, a check forgets it. At the end, what is left is counted; the
// encoder's end writes its own.
int make_room(const row_sink& sink, encode_rows* space, uint8_t* block, size_t bytes,
              bool end = false)
{
    if (!end && uint64_t(space->limit - space->at) >= bytes) return 0;
    if (sink.kind == sink_kind::write)
        return end ? 0 : RASTER_FILE_ENCODER.flush(sink.encoder, space);
    if (sink.kind == sink_kind::count)
        raster_encode_count(sink.counter, block, size_t(space->at - block));
    space->at = block;
    return 0;
}

// The next n raw sample bytes, or a PNG's decoded rows, or nullptr when
// the input ends early or cannot be read or decoded. They stay valid until
// the next call.
const uint8_t* take(rastwrite_job* job, size_t n)
{
    if (job->png) return pngin_take(&job->png_in, n);
    const uint8_t* data = nullptr;
    if (pm_source_peek(&job->source, n, &data) < n) return nullptr;
    pm_source_consume(&job->source, n);
    return data;
}

// Back to the first sample.
bool rewind_samples(rastwrite_job* job)
{
    if (job->png) return pngin_rewind(&job->png_in) == 0;
    return pm_source_seek(&job->source, 0) == 0;
}

// The rows of one pass over the image from its first sample, which it
// takes a band of whole rows at a time, or a row wider than half a band in
// stretches of pixels. The stored rows go to the sink a block at a time;
// or, with a palette to gather, the pass only gathers the colours. Rows
// stored exactly as the input holds them go to the sink straight from the
// input.
pass_status run_rows(rastwrite_job* job, const row_sink& sink, store_palette* gather)
{
    const store_plan& plan = *job->plan;
    const size_t cols = size_t(job->pnm.cols);
    const size_t rows = size_t(job->pnm.rows);
    const size_t in_row = store_input_bytes(plan, cols);
    const size_t stored_row = size_t(raster_linebytes(job->pnm.cols, plan.depth));
    const size_t padding = stored_row - store_output_bytes(plan, cols);
    const bool stretches = std::max(in_row, stored_row) > BAND_BYTES / 2;
    const size_t band_rows = stretches ? 1 : BAND_BYTES / std::max(in_row, stored_row);
    // The stored rows go into the encoder's space, or for a look of our
    // own into its block.
    uint8_t* const block = job->encoder.block;
    encode_rows local{};
    local.at = block;
    local.limit = block + BLOCK_BYTES;
    encode_rows* const space = sink.kind == sink_kind::write ? sink.rows : &local;
    // Rows stored as the input holds them are handed on from the input,
    // where the encoder takes them so; into a file they are gathered in
    // the block all the same, since a few writes of its size cost the file
    // system less than one of each input window (measured: 0.93 times the
    // CPU for a 72 MB image).
    const bool verbatim = plan.verbatim && !gather &&
                          (sink.kind != sink_kind::write ||
                           (sink.rows->verbatim && !sink.rows->verbatim->regular));
    if (!rewind_samples(job)) return pass_status::read;

    if (stretches) {
        for (size_t y = 0; y < rows; ++y) {
            for (size_t x = 0; x < cols; x += STRETCH_PIXELS) {
                const size_t pixels = std::min(STRETCH_PIXELS, cols - x);
                const uint8_t* samples = take(job, store_input_bytes(plan, pixels));
                if (!samples) return pass_status::read;
                if (gather) {
                    const int status = store_gather_colours(plan, samples, pixels, gather);
                    if (status != 0) return gather_failed(status);
                    continue;
                }
                // Room for this stretch and the row's padding byte.
                const size_t stored = store_output_bytes(plan, pixels);
                if (make_room(sink, space, block, stored + 1) != 0) return pass_status::write;
                if (plan.store(plan, samples, pixels, space->at) != 0) return pass_status::sample;
                space->at += stored;
            }
            // Rows are padded with zeros to a whole number of 16-bit units.
            if (!gather && padding > 0) *space->at++ = 0;
        }
    } else {
        for (size_t y = 0; y < rows; y += band_rows) {
            const size_t n = std::min(band_rows, rows - y);
            const uint8_t* const samples = take(job, n * in_row);
            if (!samples) return pass_status::read;
            if (verbatim) {
                if (pass_verbatim(sink, samples, n * stored_row) != 0) return pass_status::write;
                continue;
            }
            if (!gather && make_room(sink, space, block, n * stored_row) != 0)
                return pass_status::write;
            for (size_t r = 0; r < n; ++r) {
                const uint8_t* row = samples + r * in_row;
                if (gather) {
                    const int status = store_gather_colours(plan, row, cols, gather);
                    if (status != 0) return gather_failed(status);
                    continue;
                }
                uint8_t* const to = space->at;
                if (plan.store(plan, row, cols, to) != 0) return pass_status::sample;
                if (padding > 0) to[stored_row - 1] = 0;
                space->at += stored_row;
            }
        }
    }
    if (make_room(sink, space, block, 0, true) != 0) return pass_status::write;
    return pass_status::ok;
}

// One pass over the image: its rows, and a PNG's chunks after them, where
// a fault is as much a fault of the image as one in its rows.
pass_status run_pass(rastwrite_job* job, const row_sink& sink, store_palette* gather)
{
    const pass_status status = run_rows(job, sink, gather);
    if (status == pass_status::ok && job->png && pngin_finish(&job->png_in) != 0)
        return pass_status::read;
    return status;
}

// Rows stored exactly as the file holds them can go from file to file
// inside the kernel: one copy, where reading and writing them make two.
// Returns false, with nothing written, where the kernel cannot (another
// system, a pipe, an output in append mode); the caller then writes the
// rows itself.
bool copy_rows(rastwrite_job* job, encode_rows* rows, pass_status* status)
{
    *status = pass_status::ok;
    // A stream whose header could not be written out has failed.
    if (const int err = job->encoder.sink_error; err != 0) {
        errno = err;
        *status = pass_status::write;
        return true;
    }
    // Into a file only (not a stream in memory): rows sent into a pipe are
    // written by the pass, which reads them ahead of the kernel's copy.
    pm_sink* const sink = rows->verbatim;
    if (!sink || !sink->regular) return false;
    uint64_t copied = 0;
    const int copy = pm_sink_copy(sink, job->source.fd, job->source.start, job->raw_bytes, &copied);
    if (copy == PM_SINK_CANNOT_COPY) return false;
    // The encoder counts them with the rest at its end.
    rows->verbatim_bytes += copied;
    // A file that ends early has changed since its size was checked.
    if (copy == PM_SINK_INPUT_ENDED) {
        *status = pass_status::read;
        return true;
    }
    if (copy != 0) {
        errno = copy;
        *status = pass_status::write;
        return true;
    }
    // The rows are consumed, as reading them through would have.
    if (pm_source_seek(&job->source, job->raw_bytes) != 0) *status = pass_status::read;
    return true;
}

// The result of a pass that did not finish.
int refused(rastwrite_job* job, pass_status status)
{
    if (status == pass_status::colours) return RASTWRITE_ERR_COLOURS;
    if (job->png) return job->png_in.out_of_memory ? RASTWRITE_ERR_MEMORY : RASTWRITE_ERR_PNG;
    job->pnm_status = status == pass_status::sample ? PNM_ERR_SAMPLE : PNM_ERR_TRUNCATED;
    return RASTWRITE_ERR_PNM;
}

int pnm_refused(rastwrite_job* job, int pnm_status)
{
    job->pnm_status = pnm_status;
    return RASTWRITE_ERR_PNM;
}

int png_refused(rastwrite_job* job, int png_status)
{
    if (png_status == PNGIN_ERR_SIGNATURE) return pnm_refused(job, PNM_ERR_MAGIC);
    return png_status == PNGIN_ERR_MEMORY ? RASTWRITE_ERR_MEMORY : RASTWRITE_ERR_PNG;
}

int write_failed(rastwrite_job* job)
{
    job->write_errno = errno;
    return RASTWRITE_ERR_WRITE;
}

// The length word is written after the data only into a regular file, and
// one the writer can write back into (not one in append mode).
bool output_can_seek(FILE* out)
{
    struct stat st;
    return fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode) && raster_write_can_patch(out);
}

// Opens the samples where they are: a raw image in a regular file is read
// from the file itself, from the first sample on; a raw image from any
// other stream is read whole before the first look, kept by the source for
// every look after; a plain image is read into memory whole, in its raw
// form.
int open_samples(rastwrite_job* job)
{
    pnm_image& pnm = job->pnm;
    FILE* const in = job->in;
    struct stat st;
    const off_t offset = pnm.raw ? ftello(in) : -1;
    if (pnm.raw && offset >= 0 && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
        // stdio has read ahead of the first sample: give the descriptor
        // back the stream's place (which also empties stdio's buffer, so
        // that closing the stream later moves nothing), and read on there.
        (void)std::fflush(in);
        if (lseek(fileno(in), offset, SEEK_SET) != offset)
            return pnm_refused(job, PNM_ERR_TRUNCATED);
        if (pm_source_open(&job->source, fileno(in)) != 0) return RASTWRITE_ERR_MEMORY;
        job->from_file = true;
        const int64_t left = pm_source_left(&job->source);
        if (left < 0 || uint64_t(left) < job->raw_bytes)
            return pnm_refused(job, PNM_ERR_TRUNCATED);
        return RASTWRITE_OK;
    }
    if (pnm.raw) {
        // Memory follows the samples that arrive, never the header alone.
        pm_source* const src = &job->source;
        if (pm_source_open_stream(src, in) != 0) return pnm_refused(job, PNM_ERR_MEMORY);
        pm_source_keep(src);
        const uint8_t* samples = nullptr;
        if (pm_source_peek(src, size_t(job->raw_bytes), &samples) < job->raw_bytes)
            return pnm_refused(job, src->error == ENOMEM ? PNM_ERR_MEMORY : PNM_ERR_TRUNCATED);
        return RASTWRITE_OK;
    }
    const int status = pnm_readpnmraw(in, &pnm, &job->held);
    if (status != PNM_OK) return pnm_refused(job, status);
    pm_source_open_memory(&job->source, job->held, size_t(job->raw_bytes), true);
    return RASTWRITE_OK;
}

}  // namespace

int rastwrite_begin(rastwrite_job* job, FILE* in, FILE* out, int32_t type, bool colormap,
                    uint64_t max_samples)
{
    *job = {};
    job->in = in;
    job->out = out;
    job->type = type;
    pm_source_open_memory(&job->source, nullptr, 0, true);

    // The header decides the rasterfile's size: refuse an image too large
    // for one before reading its samples. No PNM image starts with the
    // first byte of PNG's signature, so one byte tells the two apart.
    pnm_image& pnm = job->pnm;
    const int first = std::getc(in);
    if (first != EOF) (void)std::ungetc(first, in);
    job->png = first == PNG_FIRST_BYTE;
    if (job->png) {
        const int status = pngin_open(&job->png_in, in);
        if (status != PNGIN_OK) return png_refused(job, status);
        pnm = job->png_in.pnm;
    } else {
        const int status = pnm_readpnminit_within(in, &pnm, max_samples);
        if (status != PNM_OK) return pnm_refused(job, status);
    }
    const bool palette = job->png && job->png_in.palette_entries > 0;
    job->indexed = palette || (colormap && pnm.format != PBM_FORMAT);
    const bool indexed_colour = job->indexed && pnm.format == PPM_FORMAT;
    job->depth = pnm.format == PBM_FORMAT ? 1 : pnm.format == PPM_FORMAT && !job->indexed ? 24 : 8;
    // The header's length word is signed 32-bit, which bounds the stored rows.
    const int64_t image_bytes = raster_image_bytes(pnm.cols, pnm.rows, job->depth);
    if (image_bytes < 0 || image_bytes > INT32_MAX) return RASTWRITE_ERR_TOO_LARGE;

    if (job->png) {
        // Takes are a band of whole rows, or a stretch of one row.
        const int status = pngin_start(&job->png_in, BAND_BYTES, max_samples);
        if (status != PNGIN_OK) return png_refused(job, status);
    } else {
        // pnm_readpnminit has bounded the samples, so their bytes fit in 64 bits.
        job->raw_bytes = pnm_rawlayout(&pnm).row_bytes * uint64_t(pnm.rows);
        if (const int opened = open_samples(job); opened != RASTWRITE_OK) return opened;
    }

    // Every block is obtained before the first byte of output.
    const int opened = raster_encoder_open(&job->encoder, out, uint64_t(image_bytes));
    job->plan = static_cast<store_plan*>(std::malloc(sizeof(store_plan)));
    if (indexed_colour)
        job->palette = static_cast<store_palette*>(std::calloc(1, sizeof(store_palette)));
    if (opened != 0 || !job->plan || (indexed_colour && !job->palette))
        return RASTWRITE_ERR_MEMORY;
    store_plan_init(job->plan, &pnm, type, job->palette);

    // The looks the output needs before its first byte.
    const bool encoded = type == RASTER_TYPE_BYTE_ENCODED;
    const bool patched = encoded && output_can_seek(out) &&
                         raster_encoded_bound(uint64_t(image_bytes)) <= uint64_t(INT32_MAX);
    if (indexed_colour) {
        const row_sink nothing = {sink_kind::check, nullptr, nullptr, nullptr};
        const pass_status gathered = run_pass(job, nothing, job->palette);
        if (gathered != pass_status::ok) return refused(job, gathered);
        if (!store_palette_sort(job->palette)) return refused(job, pass_status::colours);
    }
    job->length = RASTER_LENGTH_PATCHED;
    if (encoded && !patched) {
        raster_encode_state counter = {};
        const pass_status counted =
            run_pass(job, {sink_kind::count, &counter, nullptr, nullptr}, nullptr);
        if (counted != pass_status::ok) return refused(job, counted);
        job->length = int64_t(raster_encode_count_end(&counter));
        // Too long for the length word: no reason a system could give.
        if (job->length > INT32_MAX) return RASTWRITE_ERR_WRITE;
    } else if ((job->plan->check || job->png) && !indexed_colour) {
        // A PNG's data is only known to be whole, and right, once decoded.
        const pass_status checked =
            run_pass(job, {sink_kind::check, nullptr, nullptr, nullptr}, nullptr);
        if (checked != pass_status::ok) return refused(job, checked);
    }

    if (indexed_colour) {
        // The sorted colours, whose ranks are the stored indexes.
        const store_palette& palette = *job->palette;
        for (uint32_t i = 0; i < palette.count; ++i) {
            job->tables[0][i] = uint8_t(palette.colours[i] >> 16);
            job->tables[1][i] = uint8_t(palette.colours[i] >> 8);
            job->tables[2][i] = uint8_t(palette.colours[i]);
        }
        job->map = {RASTER_MAP_EQUAL_RGB, int32_t(palette.count),
                    {job->tables[0], job->tables[1], job->tables[2]}};
    } else if (palette) {
        const pngin_reader& png = job->png_in;
        std::memcpy(job->tables, png.palette, sizeof job->tables);
        job->map = {RASTER_MAP_EQUAL_RGB, int32_t(png.palette_entries),
                    {job->tables[0], job->tables[1], job->tables[2]}};
    } else if (job->indexed) {
        // A grey ramp: index i is the grey level i, so the stored bytes
        // stay the grey levels whether or not a reader applies the map.
        for (int i = 0; i < 256; ++i)
            job->tables[0][i] = job->tables[1][i] = job->tables[2][i] = uint8_t(i);
        job->map = {RASTER_MAP_EQUAL_RGB, 256, {job->tables[0], job->tables[1], job->tables[2]}};
    }
    return RASTWRITE_OK;
}

int rastwrite_write(rastwrite_job* job)
{
    const pnm_image& pnm = job->pnm;
    raster_file_encoder& encoder = job->encoder;
    const raster_encoder_image image = {pnm.cols,   pnm.rows,    job->depth,
                                        job->type,  job->length, job->indexed ? &job->map : nullptr};
    // rastwrite words its own messages, from errno.
    char unused[8];
    encode_rows rows{};
    if (raster_encoder_start(&encoder, &image, true, &rows) != 0) {
        const int err = errno;
        (void)RASTER_FILE_ENCODER.end(&encoder, &rows, ENCODE_FAILED, 0, nullptr, unused,
                                      sizeof unused);
        errno = err;
        return write_failed(job);
    }
    pass_status written = pass_status::ok;
    const bool copied = job->plan->verbatim && job->from_file &&
                        job->type != RASTER_TYPE_BYTE_ENCODED && copy_rows(job, &rows, &written);
    if (!copied) written = run_pass(job, {sink_kind::write, nullptr, &encoder, &rows}, nullptr);
    const int pass_errno = errno;
    const int ended =
        RASTER_FILE_ENCODER.end(&encoder, &rows, written == pass_status::ok ? ENCODE_DONE : ENCODE_FAILED,
                                0, nullptr, unused, sizeof unused);
    if (written == pass_status::write) {
        errno = pass_errno;
        return write_failed(job);
    }
    if (written == pass_status::ok && ended != 0) return write_failed(job);
    if (written != pass_status::ok) return refused(job, written);
    return RASTWRITE_OK;
}

void rastwrite_end(rastwrite_job* job)
{
    // A file the samples were read from is left after the last one
    // consumed; samples read through stdio from a file that can seek
    // (plain ones) are at the stream's place, which fflush gives to the
    // descriptor.
    pm_source_close(&job->source);
    pngin_close(&job->png_in);
    struct stat st;
    if (job->held && fstat(fileno(job->in), &st) == 0 && S_ISREG(st.st_mode))
        (void)std::fflush(job->in);
    std::free(job->held);
    pm_lasting_return(job->encoder.block, job->encoder.lasting);
    job->encoder.block = nullptr;
    std::free(job->plan);
    std::free(job->palette);
    job->held = nullptr;
    job->plan = nullptr;
    job->palette = nullptr;
}

const char* rastwrite_strerror(rastwrite_job* job, int status)
{
    char* const m = job->message;
    const size_t size = sizeof job->message;
    switch (status) {
    case RASTWRITE_OK: m[0] = 0; break;
    case RASTWRITE_ERR_PNM:
        // Input that is no image at all is not a PNM image that failed.
        if (job->pnm_status == PNM_ERR_MAGIC)
            std::snprintf(m, size,
                          "unable to read the image: not a PBM, PGM, PPM, PAM or PNG image");
        else
            std::snprintf(m, size, "unable to read the PNM image: %s",
                          pnm_error_text(&job->pnm, job->pnm_status));
        break;
    case RASTWRITE_ERR_PNG:
        std::snprintf(m, size, "unable to read the PNG image: %s", job->png_in.reason);
        break;
    case RASTWRITE_ERR_TOO_LARGE:
        std::snprintf(m, size, "a %d x %d image is too large for a depth-%d rasterfile",
                      int(job->pnm.cols), int(job->pnm.rows), int(job->depth));
        break;
    case RASTWRITE_ERR_COLOURS:
        std::snprintf(m, size, "the image has more than 256 colours, too many for a colormap");
        break;
    case RASTWRITE_ERR_MEMORY: std::snprintf(m, size, "out of memory"); break;
    default:
        std::snprintf(m, size, "unable to write the rasterfile%s%s", job->write_errno ? ": " : "",
                      job->write_errno ? std::strerror(job->write_errno) : "");
        break;
    }
    return m;
}
