// SPDX-License-Identifier: MIT
// PNG output through libpng, as an encoder (encoder.h): the header, then
// one packed row at a time.
//
// libpng reports errors by calling our error function, which must not
// return: it longjmps back to the setjmp of the encoder's function that
// called libpng (begin, a row, end). Everything those functions obtain is
// obtained before the setjmp (the row buffer, libpng's own structs) and
// released after it, so a jump skips no destructor and leaks nothing.
//
// libpng, and zlib and libm with it, cost every run about 0.7 ms to load,
// a tenth of converting a small image to PNM. So the program is not linked
// with it: it is opened when the first PNG is written, as libtiff is.

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "formats.h"
#include "encoder.h"
#include "image_rows.h"
#include "support/library.h"
#include "support/tavrel.h"

namespace {

constexpr const char* PNG_MESSAGE = "unable to write the PNG image";

// libpng hands compressed data out in pieces this large, each one IDAT
// chunk: fewer chunk headers and checksums than its 8 KiB default, and
// still only a fraction of the output block.
constexpr size_t COMPRESSION_BUFFER_BYTES = 64 << 10;

// The libpng functions used here, found in the library when first needed.
#define PNG_FUNCTIONS(X) \
    X(create_write_struct) \
    X(create_info_struct) \
    X(destroy_write_struct) \
    X(error) \
    X(get_error_ptr) \
    X(get_io_ptr) \
    X(set_longjmp_fn) \
    X(longjmp) \
    X(set_compression_buffer_size) \
    X(set_compression_level) \
    X(set_filter) \
    X(set_invert_mono) \
    X(set_packing) \
    X(set_user_limits) \
    X(set_write_fn) \
    X(write_end) \
    X(write_info) \
    X(write_row) \
    X(set_IHDR) \
    X(set_PLTE)

struct png_library {
#define X(name) decltype(&::png_##name) name;
    PNG_FUNCTIONS(X)
#undef X
};

// The functions of the PNG this thread is writing. libpng hands its
// callbacks nothing but its own struct, and only a function of the library
// reaches the job through it.
thread_local const png_library* lib = nullptr;

// Opens libpng (the system keeps it once opened, so a second conversion
// only looks the functions up again). Returns 0, or -1 with the reason in
// message.
int load_libpng(png_library* found, char* message, size_t message_bytes)
{
    pm_library so;
    pm_library_open(&so, RASTCONV_LIBPNG);
#define X(name) so.find(&found->name, "png_" #name);
    PNG_FUNCTIONS(X)
#undef X
    return pm_library_check(&so, PNG_MESSAGE, message, message_bytes);
}

// PNG as an encoder (encoder.h). libpng's errors longjmp to a setjmp in
// each function it is called from (begin, each row, end); everything is
// obtained before and released after, so a jump skips no destructor.
struct png_job {
    FILE* out;
    int level;
    png_library functions;
    const png_library* outer;    // the PNG an enclosing callback was writing: none
    rastconv_form form;
    png_structp png;
    png_infop info;
    uint8_t* row;                // form.row_bytes + PACK_SLACK
    char error[160];             // libpng's message, or the write's
    char warning[160];           // the first warning, which may explain the error
};

[[noreturn]] void on_error(png_structp png, png_const_charp text)
{
    png_job* job = static_cast<png_job*>(lib->get_error_ptr(png));
    if (!job->error[0]) std::snprintf(job->error, sizeof job->error, "%s", text);
    lib->longjmp(png, 1);
    __builtin_unreachable();  // as png_longjmp, which is declared so
}

// Warnings stay quiet; the first is kept for the message of an error that
// may follow it (libpng warns with the reason, then fails in general terms).
void on_warning(png_structp png, png_const_charp text)
{
    png_job* job = static_cast<png_job*>(lib->get_error_ptr(png));
    if (!job->warning[0]) std::snprintf(job->warning, sizeof job->warning, "%s", text);
}

void on_write(png_structp png, png_bytep data, size_t bytes)
{
    png_job* job = static_cast<png_job*>(lib->get_io_ptr(png));
    if (std::fwrite(data, 1, bytes, job->out) != bytes) {
        const int err = errno;
        std::snprintf(job->error, sizeof job->error, "%s", err ? std::strerror(err) : "write error");
        lib->error(png, job->error);
    }
}

void on_flush(png_structp) {}

int color_type(const rastconv_form* form)
{
    switch (form->type) {
    case RASTCONV_FORM_BILEVEL:
    case RASTCONV_FORM_GREY: return PNG_COLOR_TYPE_GRAY;
    case RASTCONV_FORM_RGB: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_PALETTE;
    }
}

// The header; errors longjmp out of it.
void write_header(png_job* job, int32_t width, int32_t height)
{
    const rastconv_form* form = &job->form;
    png_structp png = job->png;
    png_infop info = job->info;
    // Rasterfile sizes reach 2^31 - 1 either way; libpng's own limits of a
    // million are for reading untrusted files.
    lib->set_user_limits(png, 0x7fffffff, 0x7fffffff);
    lib->set_IHDR(png, info, png_uint_32(width), png_uint_32(height), form->bits,
                  color_type(form), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                  PNG_FILTER_TYPE_DEFAULT);
    if (form->type == RASTCONV_FORM_PALETTE) {
        png_color palette[256];
        for (int i = 0; i < form->entries; ++i)
            palette[i] = {form->palette[i][0], form->palette[i][1], form->palette[i][2]};
        lib->set_PLTE(png, info, palette, form->entries);
    }
    lib->set_compression_level(png, job->level);
    // Stored data is as large whatever the filter: at level 0 filtering
    // would only cost time. Other levels keep libpng's choice: none for
    // palettes and fewer than 8 bits, else the best of the five per row.
    if (job->level == 0) lib->set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    lib->set_compression_buffer_size(png, COMPRESSION_BUFFER_BYTES);
    lib->write_info(png, info);
    char name[RASTCONV_FORM_NAME_BYTES];
    pm_message("writing PNG file (%s)", rastconv_form_name(form, RASTCONV_FORMAT_PNG, name));
    // PNG's 1-bit grey is 0 for black, PBM's bit 1.
    if (form->type == RASTCONV_FORM_BILEVEL) lib->set_invert_mono(png);
    // Depth-8 indexes come a byte each; libpng packs them into the
    // palette's fewer bits.
    if (form->byte_indexes && form->bits < 8) lib->set_packing(png);
}

// png_jmpbuf(png), which names png_set_longjmp_fn.
#define PNG_CATCH(job) setjmp(*lib->set_longjmp_fn((job)->png, longjmp, sizeof(jmp_buf)))

// Releases what begin obtained and words the failure, if any: the input's
// loss when rows_lost, else libpng's error or the write's.
int png_finish(png_job* job, int status, const raster_rows* input, bool rows_lost,
               char* message, size_t message_bytes)
{
    if (job->png) lib->destroy_write_struct(&job->png, job->info ? &job->info : nullptr);
    lib = job->outer;
    std::free(job->row);
    if (status == 0 && std::fflush(job->out) != 0) {
        const int err = errno;
        std::snprintf(job->error, sizeof job->error, "%s", err ? std::strerror(err) : "write error");
        status = -1;
    }
    if (status == 0) return 0;
    // No message from libpng: it could not allocate its own.
    rastconv_writer_failed(PNG_MESSAGE, input, rows_lost,
                           job->error[0] ? job->error : "out of memory",
                           job->error[0] ? job->warning : "", message, message_bytes);
    return -1;
}

int png_begin(void* self, raster_input* image, encode_rows* rows, char* message,
              size_t message_bytes)
{
    png_job* job = static_cast<png_job*>(self);
    rastconv_choose_form(image, true, &job->form, &rows->plan);
    if (rastconv_too_wide(PNG_MESSAGE, image, &job->form, message, message_bytes)) return -1;
    if (load_libpng(&job->functions, message, message_bytes) != 0) return -1;
    job->row = static_cast<uint8_t*>(std::malloc(size_t(job->form.row_bytes) + PACK_SLACK));
    if (!job->row) {
        std::snprintf(message, message_bytes, "%s: out of memory", PNG_MESSAGE);
        return -1;
    }
    job->outer = lib;
    lib = &job->functions;
    job->png = lib->create_write_struct(PNG_LIBPNG_VER_STRING, job, on_error, on_warning);
    if (job->png) job->info = lib->create_info_struct(job->png);
    if (!job->png || !job->info) return png_finish(job, -1, nullptr, false, message, message_bytes);
    if (PNG_CATCH(job)) return png_finish(job, -1, nullptr, false, message, message_bytes);
    lib->set_write_fn(job->png, job, on_write, on_flush);
    write_header(job, image->header.width, image->header.height);
    rows->at = job->row;
    rows->limit = job->row + job->form.row_bytes;
    rows->piece_bytes = RASTER_PIECE_BYTES;
    return 0;
}

// A row never outgrows its buffer.
int png_flush(void*, encode_rows*) { return -1; }

int png_row(void* self, encode_rows* rows)
{
    png_job* job = static_cast<png_job*>(self);
    if (PNG_CATCH(job)) return -1;
    lib->write_row(job->png, job->row);
    rows->at = job->row;
    return 0;
}

int png_end(void* self, encode_rows*, int status, int, const raster_rows* input, char* message,
            size_t message_bytes)
{
    png_job* job = static_cast<png_job*>(self);
    const bool rows_lost = status == ENCODE_ROWS_LOST;
    if (status != ENCODE_DONE) return png_finish(job, -1, input, rows_lost, message, message_bytes);
    if (PNG_CATCH(job)) return png_finish(job, -1, input, false, message, message_bytes);
    lib->write_end(job->png, nullptr);
    return png_finish(job, 0, input, false, message, message_bytes);
}

constexpr encoder PNG_ENCODER = {png_begin, png_flush, nullptr, png_row, png_end};

}  // namespace

int rastconv_write_png(pm_source* in, raster_input* image, FILE* out,
                       const rastconv_png_options* options, char* message, size_t message_bytes)
{
    png_job job{};
    job.out = out;
    job.level = options->level;
    return encode_image(&PNG_ENCODER, &job, in, image, message, message_bytes);
}
