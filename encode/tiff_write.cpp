// SPDX-License-Identifier: MIT
// TIFF output. Uncompressed, it is written in one pass without libtiff
// (tiff_stream.h); LZW and Deflate go through libtiff, as an encoder
// (encoder.h): the tags, then one strip at a time.
//
// libtiff writes through procedures of ours on a descriptor: the output
// file itself when it is a regular file, written from where its offset
// stands, or an unlinked temporary file that is copied out at the end,
// because the directory and the header's pointer to it are written after
// the strips, at offsets behind them. Its messages go to handlers of ours
// while a TIFF is written, and become the one line the program prints.
//
// libtiff brings a dozen shared libraries with it (JPEG, WebP, LERC, zstd
// and more), and loading them at start-up cost every run about 4 ms, more
// than converting a small image to PNM takes. So the program is not linked
// with it: it is opened when the first compressed TIFF is written.

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "formats.h"
#include "encoder.h"
#include "image_rows.h"
#include "support/lasting.h"
#include "support/output.h"
#include "support/sink.h"
#include "support/tavrel.h"
#include "tiff_library.h"
#include "tiff_stream.h"

namespace {

constexpr const char* TIFF_MESSAGE = "unable to write the TIFF image";

// The TIFF's bytes on a descriptor, from `base` on. libtiff's positions
// count from the TIFF's first byte.
struct tiff_file {
    int fd;
    uint64_t base;
    uint64_t pos;
    uint64_t end;      // the TIFF's size so far
    int error;         // errno of a failed write
};

struct tiff_job {
    char error[160];   // libtiff's first error
    char warning[160]; // and its first warning, which may explain it
};

// TIFF as an encoder (encoder.h): rows are packed into a strip, and each
// full strip (and the last) goes to libtiff.
struct tiff_encoder {
    FILE* out;
    rastconv_tiff_options options;
    tiff_library functions;
    uint64_t row_bytes;     // a packed row
    int32_t height;
    uint32_t rows_per_strip;
    pm_sink sink;
    pm_sink_place place;
    tiff_file file;
    uint8_t* strip;
    bool lasting;
    TIFF* tif;
    uint32_t strip_index;
    int32_t strip_rows;     // rows in the strip so far
    int32_t rows_done;      // rows in earlier strips
    tiff_job job;
    tiff_job* outer;
    TIFFErrorHandler old_error;
    TIFFErrorHandler old_warning;
};

// libtiff's handlers are process-wide, and given nothing of ours; this is
// the TIFF this thread is writing.
thread_local tiff_job* current_job = nullptr;

void on_error(const char* module, const char* format, va_list args)
{
    (void)module;
    if (current_job && !current_job->error[0])
        std::vsnprintf(current_job->error, sizeof current_job->error, format, args);
}

void on_warning(const char* module, const char* format, va_list args)
{
    (void)module;
    if (current_job && !current_job->warning[0])
        std::vsnprintf(current_job->warning, sizeof current_job->warning, format, args);
}

tmsize_t on_read(thandle_t handle, void* buffer, tmsize_t bytes)
{
    tiff_file* f = static_cast<tiff_file*>(handle);
    const ssize_t n = pread(f->fd, buffer, size_t(bytes), off_t(f->base + f->pos));
    if (n > 0) f->pos += uint64_t(n);
    return n;
}

tmsize_t on_write(thandle_t handle, void* buffer, tmsize_t bytes)
{
    tiff_file* f = static_cast<tiff_file*>(handle);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    size_t left = size_t(bytes);
    while (left > 0) {
        const ssize_t n = pwrite(f->fd, p, left, off_t(f->base + f->pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!f->error) f->error = n < 0 ? errno : ENOSPC;
            return -1;
        }
        p += n;
        left -= size_t(n);
        f->pos += uint64_t(n);
        f->end = std::max(f->end, f->pos);
    }
    return bytes;
}

toff_t on_seek(thandle_t handle, toff_t offset, int whence)
{
    tiff_file* f = static_cast<tiff_file*>(handle);
    // Offsets are unsigned; a step back arrives wrapped and wraps back.
    f->pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->pos + offset : f->end + offset;
    return f->pos;
}

int on_close(thandle_t) { return 0; }

toff_t on_size(thandle_t handle) { return static_cast<tiff_file*>(handle)->end; }

int on_map(thandle_t, void**, toff_t*) { return 0; }

void on_unmap(thandle_t, void*, toff_t) {}

uint16_t photometric(const pack_plan* plan)
{
    switch (plan->kind) {
    case PACK_BILEVEL: return PHOTOMETRIC_MINISWHITE;  // the stored 1 bits are black
    case PACK_GREY: return PHOTOMETRIC_MINISBLACK;
    case PACK_RGB: return PHOTOMETRIC_RGB;
    default: return PHOTOMETRIC_PALETTE;
    }
}

const char* compression_name(int compression)
{
    return compression == RASTCONV_TIFF_LZW ? ", LZW" : compression == RASTCONV_TIFF_DEFLATE ? ", Deflate" : "";
}

// The tags. Returns 0, or -1 when libtiff failed (its message is in the
// job).
int write_tags(const tiff_library& lib, TIFF* tif, uint32_t width, const pack_plan* plan,
               int32_t height, int compression, uint32_t rows_per_strip)
{
    static const uint16_t COMPRESSIONS[] = {COMPRESSION_NONE, COMPRESSION_LZW,
                                            COMPRESSION_ADOBE_DEFLATE};
    const bool rgb = plan->kind == PACK_RGB;
    // Resolution is a required field; a rasterfile has none to give, so
    // the TIFF says its pixels are square and of no particular size.
    const bool tagged =
        lib.SetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
        lib.SetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
        lib.SetField(tif, TIFFTAG_BITSPERSAMPLE, plan->bit_depth) &&
        lib.SetField(tif, TIFFTAG_SAMPLESPERPIXEL, rgb ? 3 : 1) &&
        lib.SetField(tif, TIFFTAG_PHOTOMETRIC, photometric(plan)) &&
        lib.SetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        lib.SetField(tif, TIFFTAG_COMPRESSION, COMPRESSIONS[compression]) &&
        lib.SetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
        lib.SetField(tif, TIFFTAG_XRESOLUTION, 1.0) && lib.SetField(tif, TIFFTAG_YRESOLUTION, 1.0) &&
        lib.SetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    if (!tagged) return -1;
    if (plan->kind == PACK_PALETTE) {
        // 2^bits entries of 16 bits: an 8-bit value v is v * 257.
        uint16_t map[3][256];
        const int entries = 1 << plan->bit_depth;
        for (int i = 0; i < entries; ++i)
            for (int c = 0; c < 3; ++c) map[c][i] = uint16_t(plan->palette[i][c] * 257);
        if (!lib.SetField(tif, TIFFTAG_COLORMAP, map[0], map[1], map[2])) return -1;
    }
    char name[RASTCONV_FORM_NAME_BYTES];
    pm_message("writing TIFF file (%s%s)", rastconv_form_name(plan, RASTCONV_FORMAT_TIFF, name),
               compression_name(compression));
    return 0;
}

// Closes the TIFF, gives back what begin obtained, and places the file
// (keeping it only when status is 0). Words the failure, if any: the
// input's loss when rows_lost, else the write's error or libtiff's.
int tiff_finish(tiff_encoder* t, int status, const raster_rows* input, bool rows_lost,
                char* message, size_t message_bytes)
{
    const tiff_library* const lib = &t->functions;
    if (t->tif) lib->Close(t->tif);
    lib->SetErrorHandler(t->old_error);
    lib->SetWarningHandler(t->old_warning);
    current_job = t->outer;
    pm_lasting_return(t->strip, t->lasting);

    int err = t->file.error;
    const int placed = pm_sink_place_close(&t->sink, &t->place, t->file.end, status == 0 && !err);
    if (status == 0 && !err && placed) {
        err = placed;
        status = -1;
    }
    if (status == 0 && !err) return 0;
    if (err)
        rastconv_writer_failed(TIFF_MESSAGE, input, rows_lost, std::strerror(err), "", message,
                               message_bytes);
    else
        rastconv_writer_failed(TIFF_MESSAGE, input, rows_lost,
                               t->job.error[0] ? t->job.error : "libtiff failed", t->job.warning,
                               message, message_bytes);
    return -1;
}

int tiff_begin(void* self, raster_input* image, encode_rows* rows, char* message,
               size_t message_bytes)
{
    tiff_encoder* t = static_cast<tiff_encoder*>(self);
    pack_plan_for(&rows->plan, image, PACK_AS_PALETTE);
    const pack_plan& plan = rows->plan;
    t->height = image->header.height;
    if (rastconv_too_wide(TIFF_MESSAGE, image, &plan, message, message_bytes)) return -1;
    t->row_bytes = pack_plan_output_bytes(plan, uint64_t(image->header.width));
    const int compression = t->options.compression;
    const bool big = t->options.bigtiff ||
                     rastconv_tiff_needs_bigtiff(uint64_t(t->height), t->row_bytes, compression);
    t->rows_per_strip = uint32_t(std::min<uint64_t>(
        uint64_t(t->height), std::max<uint64_t>(1, RASTCONV_TIFF_STRIP_BYTES / t->row_bytes)));

    if (tiff_library_load(&t->functions, TIFF_MESSAGE, message, message_bytes) != 0) return -1;
    const tiff_library* const lib = &t->functions;

    // Whatever stdio holds goes first: the TIFF starts after it.
    if (const int err = pm_sink_open(&t->sink, t->out); err != 0) {
        std::snprintf(message, message_bytes, "%s: %s", TIFF_MESSAGE, std::strerror(err));
        return -1;
    }
    char dir[PATH_MAX];
    if (const int err = pm_sink_place_open(&t->sink, &t->place, dir, sizeof dir); err != 0) {
        std::snprintf(message, message_bytes, "%s: cannot create a temporary file in %s: %s",
                      TIFF_MESSAGE, dir, std::strerror(err));
        return -1;
    }
    t->file = {t->place.fd, t->place.base, 0, 0, 0};
    // A strip holds at most RASTCONV_TIFF_STRIP_BYTES or one row of at most
    // RASTCONV_MAX_ROW_BYTES. Its pages are faulted in at once, with the
    // input's window (support/lasting.h): one by one, the faults of a fresh
    // buffer cost more than its strips take to write.
    t->strip = static_cast<uint8_t*>(pm_lasting_borrow(
        size_t(std::max(RASTCONV_TIFF_STRIP_BYTES, RASTCONV_MAX_ROW_BYTES)) + PACK_SLACK,
        &t->lasting));

    t->outer = current_job;
    current_job = &t->job;
    t->old_error = lib->SetErrorHandler(on_error);
    t->old_warning = lib->SetWarningHandler(on_warning);
    if (!t->strip) {
        std::snprintf(t->job.error, sizeof t->job.error, "out of memory");
        return tiff_finish(t, -1, nullptr, false, message, message_bytes);
    }
    // Little-endian whatever the machine, so the bytes depend on the input
    // alone.
    t->tif = lib->ClientOpen("output", big ? "w8l" : "wl", &t->file, on_read, on_write, on_seek,
                             on_close, on_size, on_map, on_unmap);
    if (!t->tif ||
        write_tags(*lib, t->tif, uint32_t(image->header.width), &plan, t->height, compression,
                   t->rows_per_strip) != 0)
        return tiff_finish(t, -1, nullptr, false, message, message_bytes);
    rows->at = t->strip;
    rows->limit = t->strip + size_t(t->rows_per_strip) * size_t(t->row_bytes);
    rows->piece_bytes = RASTER_PIECE_BYTES;
    return 0;
}

// A strip never outgrows its buffer.
int tiff_flush(void*, encode_rows*) { return -1; }

// Each full strip, and the last, goes to libtiff to be compressed.
int tiff_row(void* self, encode_rows* rows)
{
    tiff_encoder* t = static_cast<tiff_encoder*>(self);
    ++t->strip_rows;
    if (uint32_t(t->strip_rows) < t->rows_per_strip && t->rows_done + t->strip_rows < t->height)
        return 0;
    const tiff_library& lib = t->functions;
    const tmsize_t bytes = tmsize_t(size_t(t->strip_rows) * size_t(t->row_bytes));
    if (lib.WriteEncodedStrip(t->tif, t->strip_index, t->strip, bytes) < 0) return -1;
    ++t->strip_index;
    t->rows_done += t->strip_rows;
    t->strip_rows = 0;
    rows->at = t->strip;
    return 0;
}

int tiff_end(void* self, encode_rows*, int status, int, const raster_rows* input, char* message,
             size_t message_bytes)
{
    tiff_encoder* t = static_cast<tiff_encoder*>(self);
    int result = status == ENCODE_DONE ? 0 : -1;
    if (result == 0 && !t->functions.Flush(t->tif)) result = -1;
    return tiff_finish(t, result, input, status == ENCODE_ROWS_LOST, message, message_bytes);
}

constexpr encoder TIFF_ENCODER = {tiff_begin, tiff_flush, nullptr, tiff_row, tiff_end};

}  // namespace

int rastconv_tiff_compression_from_word(const char* word)
{
    static const struct {
        const char* name;
        int compression;
    } names[] = {{"none", RASTCONV_TIFF_NONE}, {"lzw", RASTCONV_TIFF_LZW},
                 {"deflate", RASTCONV_TIFF_DEFLATE}};
    for (const auto& n : names)
        if (strcasecmp(n.name, word) == 0) return n.compression;
    return -1;
}

bool rastconv_tiff_needs_bigtiff(uint64_t rows, uint64_t row_bytes, int compression)
{
    // rows < 2^31 and row_bytes <= RASTCONV_MAX_ROW_BYTES: no product here
    // comes near 2^64. LZW spends at most 12 bits on a byte, Deflate less;
    // each strip adds a few bytes of its own and 16 to the strip tables;
    // header, directory and colormap take well under 64 KiB.
    const uint64_t data = rows * row_bytes;
    const uint64_t rows_per_strip = std::max<uint64_t>(1, RASTCONV_TIFF_STRIP_BYTES / std::max<uint64_t>(row_bytes, 1));
    const uint64_t strips = (rows + rows_per_strip - 1) / rows_per_strip;
    const uint64_t worst = (compression == RASTCONV_TIFF_NONE ? data : data + data / 2) +
                           strips * 32 + (64 << 10);
    return worst > UINT32_MAX;
}

int rastconv_write_tiff(pm_source* in, raster_input* image, FILE* out,
                        const rastconv_tiff_options* options, char* message, size_t message_bytes)
{
    if (options->compression == RASTCONV_TIFF_NONE)
        return rastconv_write_tiff_stream(in, image, out, options->bigtiff, message,
                                          message_bytes);
    tiff_encoder t{};
    t.out = out;
    t.options = *options;
    return encode_image(&TIFF_ENCODER, &t, in, image, message, message_bytes);
}
