// SPDX-License-Identifier: MIT
// The conversion a batch worker runs for one input. The input is read
// through one source: first inspected, which tells a mended input from one
// converted as written and gives the checksum, then converted. This is the
// only part of the batch that knows the inspection.

#include "batch_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "encode/convert.h"
#include "images.h"
#include "pixel_hash.h"
#include "record/pixels.h"
#include "record/record.h"
#include "support/pnm_kind.h"
#include "support/names.h"
#include "support/output.h"
#include "support/source.h"

namespace {

const char* const PNM_EXTENSIONS[] = {".pbm", ".pgm", ".ppm", nullptr};
const char* const PNG_EXTENSIONS[] = {".png", nullptr};
const char* const TIFF_EXTENSIONS[] = {".tif", nullptr};

void tell_temp(const char* temp, void* sink) { batch_tell_temp(static_cast<batch_sink*>(sink), temp); }

// What rastinfo --json says of the input, as one line without its
// newline; with csv, the fields of rastinfo --csv's row without its end.
std::string info_text(const char* path, const rastinfo_record* info, bool csv)
{
    char* text = nullptr;
    size_t bytes = 0;
    if (FILE* f = open_memstream(&text, &bytes)) {
        if (csv)
            rastinfo_write_csv(f, path, info, RASTINFO_CSV, nullptr);
        else
            rastinfo_write_json(f, path, info);
        if (std::fclose(f) != 0) bytes = 0;
    }
    while (bytes > 0 && (text[bytes - 1] == '\n' || text[bytes - 1] == '\r')) --bytes;
    std::string written = bytes ? std::string(text, bytes) : std::string();
    std::free(text);
    return written;
}

// rastinfo --csv's header row, without its end.
std::string csv_info_header()
{
    char* text = nullptr;
    size_t bytes = 0;
    if (FILE* f = open_memstream(&text, &bytes)) {
        rastinfo_write_csv_header(f, RASTINFO_CSV);
        if (std::fclose(f) != 0) bytes = 0;
    }
    while (bytes > 0 && (text[bytes - 1] == '\n' || text[bytes - 1] == '\r')) --bytes;
    std::string header = bytes ? std::string(text, bytes) : std::string();
    std::free(text);
    return header;
}

bool make_directories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// Converts the prepared image into its output; the outcome and message in *r.
void write_output(const rastconv_batch_context& c, const batch_job& job, batch_sink* sink,
                  pm_source* src, raster_input* image, rastinfo_record* info, batch_result* r)
{
    struct stat existing;
    if (!job.force && lstat(r->output.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) {
        r->outcome = BATCH_SKIPPED;
        r->message = "'" + r->output + "' exists";
        return;
    }
    if (!make_directories(r->output.substr(0, r->output.rfind('/')))) {
        r->message = "cannot create the directory of '" + r->output + "': " + std::strerror(errno);
        return;
    }
    pm_output out;
    int status = pm_output_open_announcing(&out, r->output.c_str(), tell_temp, sink);
    if (status != PM_OUTPUT_OK) {
        r->message = pm_output_strerror(&out, status);
        return;
    }
    char message[512];
    if (rastconv_write(&c.writer, src, image, out.f, message, sizeof message) != 0) {
        pm_output_abandon(&out);
        r->message = message;
        return;
    }
    raster_inspection_rows_read(info, image);
    const bool mended = info->verdict == RASTER_VERDICT_MENDED || image->decoder.quirks;
    const int outcome = mended ? BATCH_MENDED : BATCH_CONVERTED;
    // Should this process end between the rename and its result, the batch
    // still learns the outcome: the target is then the file made here.
    struct stat made;
    if (out.kind == PM_OUTPUT_TEMPORARY && fstat(fileno(out.f), &made) == 0)
        batch_tell_rename(sink, outcome, uint64_t(made.st_dev), uint64_t(made.st_ino),
                          r->output.c_str());
    if ((status = pm_output_commit(&out, c.sync)) != PM_OUTPUT_OK)
        r->message = pm_output_strerror(&out, status);
    else
        r->outcome = outcome;
}

// With --checksum, once an output is written: the input's pixels, read
// again from `start` (where the image begins), and the output's, read
// back through the format's own library, hashed alike and compared; the
// output's file digest is taken from the same read. The image's context is
// prepared anew.
void check_pixels(const rastconv_batch_context& c, pm_source* src, uint64_t start,
                  raster_input* image, batch_result* r)
{
    char message[512];
    r->lossless = 0;
    image->watch_filler = false;
    if (pm_source_seek(src, start) != 0 ||
        raster_input_prepare(src, image, message, sizeof message) != 0 ||
        rastinfo_pixels_sha256_prepared(src, image, r->pixels_sha256, message, sizeof message) != 0) {
        r->message = "cannot read the input's pixels again: " + std::string(message);
        return;
    }
    r->has_pixels_sha256 = true;
    const rastconv_pixel_shape shape{pnm_kind_of(image->pixels).format,
                                     uint32_t(image->header.width), uint32_t(image->header.height)};
    bool same_shape = false;
    if (!c.readback) c.readback.reset(rastconv_readback_new());
    if (rastconv_output_pixels(c.readback.get(), r->output.c_str(), c.writer.format, shape,
                               r->output_pixels_sha256, r->output_sha256, &same_shape, message,
                               sizeof message) != 0) {
        r->message = message;
        return;
    }
    r->has_output_pixels_sha256 = true;
    r->has_output_sha256 = true;
    r->lossless = same_shape && std::memcmp(r->pixels_sha256, r->output_pixels_sha256,
                                            sizeof r->pixels_sha256) == 0;
    if (!r->lossless)
        r->message = same_shape ? "the output's pixels differ from the input's"
                                : "the output's size or kind differs from the input's";
}

// Image `number` (2 or more) of an input whose inspection found it
// appended, converted into its own output: the stem, '-', its number.
void convert_appended(const rastconv_batch_context& c, const batch_job& job, batch_sink* sink,
                      pm_source* src, raster_input* image, uint64_t number, batch_result* m)
{
    const std::string path = job.path;
    char message[512];
    m->outcome = BATCH_FAILED;
    raster_input_release(image);
    if (pm_source_seek(src, 0) != 0) {
        m->message = "cannot read '" + path + "' again: " + std::strerror(src->error ? src->error : EIO);
        return;
    }
    if (rastconv_seek_image(src, number, message, sizeof message) != 0) {
        m->outcome = src->error != 0 ? BATCH_FAILED : BATCH_REFUSED;
        m->message = message;
        return;
    }
    const uint64_t start = src->pos;
    if (raster_input_prepare(src, image, message, sizeof message) != 0) {
        m->outcome = src->error != 0 ? BATCH_FAILED : BATCH_REFUSED;
        m->message = message;
        return;
    }
    if (rastinfo_pixels(image->header) > job.max_pixels) {
        m->outcome = BATCH_REFUSED;
        m->message = "the image describes " + std::to_string(rastinfo_pixels(image->header)) +
                     " pixels, more than the limit of " + std::to_string(job.max_pixels) +
                     " (--max-pixels)";
        return;
    }
    // The image's own filler decides whether it is mended.
    rastinfo_record own{};
    own.filler_unchecked = true;
    image->watch_filler = true;
    m->output = batch_image_stem(job.output_stem, number) +
                std::string(rastconv_extension(c.writer.format, image));
    write_output(c, job, sink, src, image, &own, m);
    if (job.checksum && (m->outcome == BATCH_CONVERTED || m->outcome == BATCH_MENDED))
        check_pixels(c, src, start, image, m);
}

void convert(void* context, const batch_job* job, batch_sink* sink, batch_result* r)
{
    const rastconv_batch_context& c = *static_cast<const rastconv_batch_context*>(context);
    const std::string path = job->path;
    auto info = std::make_unique<rastinfo_record>();
    // Not blocking: a named pipe among the files must not hang the batch.
    const int fd = open(job->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        rastinfo_unreadable(errno, info.get());
        r->message = "cannot open '" + path + "': " + std::strerror(errno);
        if (fd >= 0) close(fd);
        r->info = info_text(job->path, info.get(), job->csv);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        r->outcome = BATCH_REFUSED;
        r->message = "'" + path + "' is not a regular file";
        info->verdict = RASTER_VERDICT_NOT_RASTERFILE;
        std::snprintf(info->message, sizeof info->message, "not a regular file");
        close(fd);
        r->info = info_text(job->path, info.get(), job->csv);
        return;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    pm_source src;
    if (pm_source_open(&src, fd) != 0) {
        close(fd);
        r->message = "out of memory";
        r->info = info_text(job->path, info.get(), job->csv);
        return;
    }
    // The conversion looks at the rows' filler as it reads them, so the
    // inspection need not read them first.
    (void)rastinfo_inspect(&src, job->checksum, info.get(), true);
    rastinfo_apply_limit(info.get(), job->max_pixels);
    auto image = std::make_unique<raster_input>();
    char message[512];
    bool filler_found = false;
    if (info->verdict == RASTER_VERDICT_UNREADABLE) {
        r->message = "cannot read '" + path + "': " + info->message;
    } else if (pm_source_seek(&src, 0) != 0) {
        r->message = "cannot read '" + path + "' again: " + std::strerror(src.error ? src.error : EIO);
    } else if (raster_input_prepare(&src, image.get(), message, sizeof message) != 0) {
        r->outcome = src.error != 0 ? BATCH_FAILED : BATCH_REFUSED;
        r->message = message;
    } else if (info->over_max_pixels) {
        r->outcome = BATCH_REFUSED;
        r->message = "the image describes " + std::to_string(rastinfo_pixels(image->header)) +
                     " pixels, more than the limit of " + std::to_string(job->max_pixels) +
                     " (--max-pixels)";
    } else {
        image->watch_filler = info->filler_unchecked;
        r->output = job->output_stem + std::string(rastconv_extension(c.writer.format, image.get()));
        write_output(c, *job, sink, &src, image.get(), info.get(), r);
        filler_found = image->watch_filler && image->filler_nonzero;
        if (job->checksum && (r->outcome == BATCH_CONVERTED || r->outcome == BATCH_MENDED))
            check_pixels(c, &src, 0, image.get(), r);
    }
    // Rows that were not converted were not looked at either: the record
    // is made whole by the inspection the conversion spared. Filler the
    // conversion found not zero is looked for by it too, for the finding's
    // offset (rare: a careful writer zeroes it).
    if ((info->filler_unchecked || filler_found) && pm_source_seek(&src, 0) == 0) {
        (void)rastinfo_inspect(&src, job->checksum, info.get());
        rastinfo_apply_limit(info.get(), job->max_pixels);
    }
    r->has_sha256 = info->has_sha256;
    std::memcpy(r->sha256, info->sha256, sizeof r->sha256);
    // Each rasterfile appended, when asked for: only a file whose first
    // image converts has any counted.
    if (job->all_images && !info->over_max_pixels &&
        (info->verdict == RASTER_VERDICT_VALID || info->verdict == RASTER_VERDICT_MENDED)) {
        for (uint64_t number = 2; number <= info->appended + 1; ++number) {
            batch_result& m = r->more.emplace_back();
            convert_appended(c, *job, sink, &src, image.get(), number, &m);
            m.has_sha256 = r->has_sha256;
            std::memcpy(m.sha256, r->sha256, sizeof m.sha256);
        }
    }
    raster_input_release(image.get());
    pm_source_close(&src);
    close(fd);
    // The digest taken of the pixels is the record's, as rastinfo -c gives it.
    info->has_pixels_sha256 = r->has_pixels_sha256;
    std::memcpy(info->pixels_sha256, r->pixels_sha256, sizeof info->pixels_sha256);
    r->info = info_text(job->path, info.get(), job->csv);
}

}  // namespace

batch_conversion rastconv_batch_conversion(const rastconv_batch_context* context)
{
    const int format = context->writer.format;
    const char* const* extensions = format == RASTCONV_FORMAT_PNG    ? PNG_EXTENSIONS
                                    : format == RASTCONV_FORMAT_TIFF ? TIFF_EXTENSIONS
                                                                     : PNM_EXTENSIONS;
    // Made once, before any worker starts, and kept for the process.
    static const std::string header = csv_info_header();
    // The library that reads the outputs back is opened here, once, rather
    // than by each worker after it starts: libtiff brings a dozen libraries
    // with it. One that cannot be opened is said by each output read back.
    if (context->checksum && !context->readback) {
        context->readback.reset(rastconv_readback_new());
        char message[512];
        if (context->readback)
            (void)rastconv_readback_open(context->readback.get(), format, message, sizeof message);
    }
    return {convert, const_cast<rastconv_batch_context*>(context), extensions,
            "rastconv", rastinfo_tool_version(), header.c_str()};
}
