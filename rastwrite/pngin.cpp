// SPDX-License-Identifier: MIT
// PNG rows through libpng, in the raw form of PNM samples.
//
// libpng is opened when the first PNG is read, not linked: PNM input, the
// usual case, would pay for loading it and zlib on every run (see
// support/library.h).

#include "pngin.h"

#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "support/library.h"

// The libpng functions used here, found in the library when it is opened.
#define PNGIN_FUNCTIONS(X) \
    X(create_read_struct_2) \
    X(create_info_struct) \
    X(destroy_read_struct) \
    X(error) \
    X(get_PLTE) \
    X(get_bit_depth) \
    X(get_color_type) \
    X(get_error_ptr) \
    X(get_image_height) \
    X(get_image_width) \
    X(get_interlace_type) \
    X(get_io_ptr) \
    X(get_mem_ptr) \
    X(get_rowbytes) \
    X(set_longjmp_fn) \
    X(longjmp) \
    X(read_end) \
    X(read_info) \
    X(read_row) \
    X(read_update_info) \
    X(set_chunk_cache_max) \
    X(set_chunk_malloc_max) \
    X(set_interlace_handling) \
    X(set_invert_mono) \
    X(set_keep_unknown_chunks) \
    X(set_packing) \
    X(set_read_fn) \
    X(set_sig_bytes) \
    X(set_user_limits)

namespace {

struct libpng_table {
#define X(name) decltype(&::png_##name) name;
    PNGIN_FUNCTIONS(X)
#undef X
    char failure[192];  // why libpng could not be opened, or ""
};

libpng_table open_libpng()
{
    libpng_table found = {};
    pm_library so;
    pm_library_open(&so, RASTCONV_LIBPNG);
#define X(name) so.find(&found.name, "png_" #name);
    PNGIN_FUNCTIONS(X)
#undef X
    (void)pm_library_check(&so, nullptr, found.failure, sizeof found.failure);
    return found;
}

// libpng, opened by the first reader for the whole process: the table is
// filled once (the initialisation of a local static is safe across
// threads) and only read after, so any number of readers share it.
const libpng_table& libpng()
{
    static const libpng_table table = open_libpng();
    return table;
}

constexpr size_t SIGNATURE_BYTES = 8;
constexpr uint8_t PNG_SIGNATURE[SIGNATURE_BYTES] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// libpng refuses a wider image from its header, before it obtains a row:
// the widest whose rows can fit PNGIN_MAX_ROW_BYTES, one bit a pixel.
constexpr uint32_t MAX_WIDTH = uint32_t(PNGIN_MAX_ROW_BYTES * 8);
constexpr uint32_t MAX_HEIGHT = 0x7fffffff;  // PNG's own largest
// Every ancillary chunk is skipped as it is read, never held, so nothing
// is cached and nothing is obtained for a chunk. libpng still refuses a
// chunk longer than the allocation limit, even one it would skip: 8 MiB
// leaves room for a camera's metadata or a large colour profile.
constexpr png_uint_32 CHUNK_CACHE_MAX = 32;
constexpr png_alloc_size_t CHUNK_BYTES_MAX = png_alloc_size_t(8) << 20;

const char* const PREMATURE_END = "premature end of data";
const char* const OUT_OF_MEMORY = "out of memory";

void set_reason(pngin_reader* r, const char* text)
{
    std::snprintf(r->reason, sizeof r->reason, "%s", text);
    // libpng's messages start as sentences; ours are lower case. A leading
    // chunk name ("IDAT: CRC error") keeps its case, which means something.
    const unsigned char first = static_cast<unsigned char>(r->reason[0]);
    if (std::isupper(first) && std::islower(static_cast<unsigned char>(r->reason[1])))
        r->reason[0] = char(std::tolower(first));
}

int refusal(const pngin_reader* r)
{
    return r->out_of_memory ? PNGIN_ERR_MEMORY : PNGIN_ERR_IMAGE;
}

// libpng's error function must not return: it jumps back into run().
// libpng names each fault of a header only in a warning, then gives up
// with "Invalid IHDR data": the warning is the reason.
void on_error(png_structp png, png_const_charp message)
{
    pngin_reader* const r = static_cast<pngin_reader*>(libpng().get_error_ptr(png));
    const bool header = std::strcmp(message, "Invalid IHDR data") == 0 && r->warning[0];
    set_reason(r, header ? r->warning : message);
    libpng().longjmp(png, 1);
}

// Otherwise a warning is about something the conversion does not use, or a
// fault it can read past (a damaged ancillary chunk): kept, never shown.
void on_warning(png_structp png, png_const_charp message)
{
    pngin_reader* const r = static_cast<pngin_reader*>(libpng().get_error_ptr(png));
    if (!r->warning[0]) std::snprintf(r->warning, sizeof r->warning, "%s", message);
}

png_voidp on_malloc(png_structp png, png_alloc_size_t bytes)
{
    void* const block = std::malloc(bytes);
    if (!block) static_cast<pngin_reader*>(libpng().get_mem_ptr(png))->out_of_memory = true;
    return block;
}

void on_free(png_structp, png_voidp block) { std::free(block); }

// Copies the next `bytes` bytes of input to `to`. Returns nullptr, or why
// they are not there.
const char* read_input(pngin_reader* r, uint8_t* to, size_t bytes)
{
    const uint8_t* data = nullptr;
    if (pm_source_peek(&r->input, bytes, &data) < bytes) {
        const int error = r->input.error;
        if (error == ENOMEM) {
            r->out_of_memory = true;
            return OUT_OF_MEMORY;
        }
        return error ? std::strerror(error) : PREMATURE_END;
    }
    std::memcpy(to, data, bytes);
    pm_source_consume(&r->input, bytes);
    return nullptr;
}

void read_data(png_structp png, png_bytep data, size_t bytes)
{
    pngin_reader* const r = static_cast<pngin_reader*>(libpng().get_io_ptr(png));
    if (const char* why = read_input(r, data, bytes)) libpng().error(png, why);
}

enum class step { header, start, rows, image, end };

// Every libpng call that can fail runs here, so this is the one setjmp:
// libpng's error function jumps back to it, and the step returns -1 with
// the reason set. Nothing here has a destructor, and no local is read
// after the jump.
int run(pngin_reader* r, step s, uint8_t* out, size_t rows)
{
    png_structp const png = r->png;
    png_infop const info = r->info;
    if (setjmp(*libpng().set_longjmp_fn(png, longjmp, sizeof(jmp_buf))) != 0) return -1;
    switch (s) {
    case step::header:
        libpng().set_read_fn(png, r, read_data);
        libpng().set_sig_bytes(png, int(SIGNATURE_BYTES));
        // Limits first: libpng sizes its rows from the header.
        libpng().set_user_limits(png, MAX_WIDTH, MAX_HEIGHT);
        libpng().set_chunk_cache_max(png, CHUNK_CACHE_MAX);
        libpng().set_chunk_malloc_max(png, CHUNK_BYTES_MAX);
        // Skip every chunk but IHDR, PLTE, tRNS, IDAT and IEND: gamma and
        // colour profiles are not applied, text is not kept.
        libpng().set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        libpng().read_info(png, info);
        break;
    case step::start:
        // One-bit grey is delivered as PBM bits, 1 for black; all other
        // depths below 8 a byte a sample.
        if (r->pnm.format == PBM_FORMAT)
            libpng().set_invert_mono(png);
        else if (r->bit_depth < 8)
            libpng().set_packing(png);
        if (r->interlaced) (void)libpng().set_interlace_handling(png);
        libpng().read_update_info(png, info);
        break;
    case step::rows:
        for (size_t y = 0; y < rows; ++y) libpng().read_row(png, out + y * r->row_bytes, nullptr);
        break;
    case step::image:
        // Each pass fills in its own pixels of every row.
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass)
            for (size_t y = 0; y < rows; ++y) libpng().read_row(png, out + y * r->row_bytes, nullptr);
        break;
    case step::end: libpng().read_end(png, nullptr); break;
    }
    return 0;
}

// The header as the file gives it, read after png_read_info.
struct png_header {
    png_uint_32 width, height;
    int bit_depth, colour_type, interlace;
    int palette_entries;
    png_colorp palette;
};

png_header header_of(pngin_reader* r)
{
    png_header h = {};
    h.width = libpng().get_image_width(r->png, r->info);
    h.height = libpng().get_image_height(r->png, r->info);
    h.bit_depth = libpng().get_bit_depth(r->png, r->info);
    h.colour_type = libpng().get_color_type(r->png, r->info);
    h.interlace = libpng().get_interlace_type(r->png, r->info);
    if (h.colour_type != PNG_COLOR_TYPE_PALETTE ||
        libpng().get_PLTE(r->png, r->info, &h.palette, &h.palette_entries) == 0)
        h.palette_entries = 0;
    return h;
}

// What the decoded rows are, from a header libpng has checked: its sizes
// are 1 to 2^31 - 1, and its depth one the colour type allows.
void describe(pngin_reader* r, const png_header& h)
{
    pnm_image& pnm = r->pnm;
    pnm = {};
    pnm.raw = true;
    pnm.cols = int32_t(h.width);
    pnm.rows = int32_t(h.height);
    pnm.maxval = (uint32_t(1) << h.bit_depth) - 1;
    r->bit_depth = uint32_t(h.bit_depth);
    r->colour_type = uint32_t(h.colour_type);
    r->interlaced = h.interlace != PNG_INTERLACE_NONE;
    r->palette_entries = 0;
    std::memset(r->palette, 0, sizeof r->palette);
    switch (h.colour_type) {
    case PNG_COLOR_TYPE_GRAY: pnm.format = h.bit_depth == 1 ? PBM_FORMAT : PGM_FORMAT; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: pnm.format = PGM_FORMAT; break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA: pnm.format = PPM_FORMAT; break;
    default:
        // The indexes, a byte each; the palette beside them.
        pnm.format = PGM_FORMAT;
        pnm.maxval = 255;
        r->palette_entries = uint32_t(std::clamp(h.palette_entries, 0, 256));
        for (uint32_t i = 0; i < r->palette_entries; ++i) {
            r->palette[0][i] = h.palette[i].red;
            r->palette[1][i] = h.palette[i].green;
            r->palette[2][i] = h.palette[i].blue;
        }
        break;
    }
    pnm.alpha = (h.colour_type & PNG_COLOR_MASK_ALPHA) != 0;
    pnm.pam = pnm.alpha;
}

// A new libpng reader over the input from its start: the signature, then
// the chunks up to the image data.
int begin_image(pngin_reader* r)
{
    uint8_t signature[SIGNATURE_BYTES];
    if (read_input(r, signature, SIGNATURE_BYTES) != nullptr)
        return r->out_of_memory ? PNGIN_ERR_MEMORY : PNGIN_ERR_SIGNATURE;
    if (std::memcmp(signature, PNG_SIGNATURE, SIGNATURE_BYTES) != 0) return PNGIN_ERR_SIGNATURE;
    if (libpng().failure[0]) {
        set_reason(r, libpng().failure);
        return PNGIN_ERR_IMAGE;
    }
    r->warning[0] = 0;
    r->png = libpng().create_read_struct_2(PNG_LIBPNG_VER_STRING, r, on_error, on_warning, r,
                                      on_malloc, on_free);
    if (r->png) r->info = libpng().create_info_struct(r->png);
    if (!r->png || !r->info) {
        r->out_of_memory = true;
        set_reason(r, OUT_OF_MEMORY);
        return PNGIN_ERR_MEMORY;
    }
    if (run(r, step::header, nullptr, 0) != 0) return refusal(r);
    return PNGIN_OK;
}

// Sets up the decoding of a header read by begin_image; the rows must come
// out as large as pngin_start found them.
int start_decoding(pngin_reader* r)
{
    if (run(r, step::start, nullptr, 0) != 0) return refusal(r);
    if (libpng().get_rowbytes(r->png, r->info) != r->row_bytes) {
        set_reason(r, "decoded rows of an unexpected size");
        return PNGIN_ERR_IMAGE;
    }
    r->rows_left = uint64_t(r->pnm.rows);
    r->rows_fill = 0;
    r->rows_pos = 0;
    r->fresh = true;
    r->finished = false;
    return PNGIN_OK;
}

// Refuses rows holding a palette index past the palette, which has no
// colour to give it.
bool indexes_in_palette(pngin_reader* r, const uint8_t* rows, size_t bytes)
{
    const uint32_t entries = r->palette_entries;
    if (entries == 0 || entries >= (uint32_t(1) << r->bit_depth)) return true;
    uint8_t largest = 0;
    for (size_t i = 0; i < bytes; ++i) largest = std::max(largest, rows[i]);
    if (largest < entries) return true;
    std::snprintf(r->reason, sizeof r->reason,
                  "palette index %u is past the end of a palette of %u entries", unsigned(largest),
                  unsigned(entries));
    return false;
}

// An unnamed temporary file for the kept rows, or -1.
int open_kept_file()
{
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
#if defined(O_TMPFILE) && !defined(RASTCONV_PORTABLE)
    const int unnamed = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) return unnamed;
#endif
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/.rastwrite-XXXXXX", dir) >= int(sizeof path)) return -1;
    const int fd = mkstemp(path);
    if (fd >= 0) (void)unlink(path);
    return fd;
}

// Gives up keeping rows: every pass decodes the image again.
void drop_kept(pngin_reader* r)
{
    std::free(r->kept);
    if (r->kept_in_file) (void)close(r->kept_fd);
    r->kept = nullptr;
    r->kept_in_file = false;
    r->kept_bytes = 0;
    r->kept_whole = false;
}

// Sets up the keeping of a non-interlaced image's rows; where they cannot
// be kept, they are not.
void start_keeping(pngin_reader* r)
{
    const uint64_t image_bytes = uint64_t(r->row_bytes) * uint64_t(r->pnm.rows);
    if (image_bytes <= PNGIN_KEEP_IN_MEMORY_BYTES) {
        r->kept = static_cast<uint8_t*>(std::malloc(std::max<size_t>(size_t(image_bytes), 1)));
        return;
    }
    // A file larger than the file size limit would end the program
    // (SIGXFSZ) where decoding again only costs time.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        uint64_t(limit.rlim_cur) < image_bytes)
        return;
    r->kept_fd = open_kept_file();
    r->kept_in_file = r->kept_fd >= 0;
}

// Keeps rows just decoded, after those before them.
void keep_rows(pngin_reader* r, const uint8_t* rows, size_t bytes)
{
    if (r->kept) {
        std::memcpy(r->kept + r->kept_bytes, rows, bytes);
        r->kept_bytes += bytes;
        return;
    }
    if (!r->kept_in_file) return;
    while (bytes > 0) {
        const ssize_t n = pwrite(r->kept_fd, rows, bytes, off_t(r->kept_bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop_kept(r);  // a full disk: decoding again costs time, not the image
            return;
        }
        rows += n;
        bytes -= size_t(n);
        r->kept_bytes += uint64_t(n);
    }
}

// The next `bytes` kept bytes, from memory or read into the rows block.
const uint8_t* take_kept(pngin_reader* r, size_t bytes)
{
    if (bytes > r->kept_bytes - r->kept_pos) {
        set_reason(r, "rows asked for past the image");
        return nullptr;
    }
    const uint64_t at = r->kept_pos;
    r->kept_pos += bytes;
    if (r->kept) return r->kept + at;
    for (size_t got = 0; got < bytes;) {
        const ssize_t n = pread(r->kept_fd, r->rows + got, bytes - got, off_t(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_reason(r, n < 0 ? std::strerror(errno) : PREMATURE_END);
            return nullptr;
        }
        got += size_t(n);
    }
    return r->rows;
}

// The whole interlaced image, then the chunks after it.
bool decode_image(pngin_reader* r)
{
    const size_t bytes = r->row_bytes * size_t(r->pnm.rows);
    if (run(r, step::image, r->image, size_t(r->pnm.rows)) != 0) return false;
    if (!indexes_in_palette(r, r->image, bytes)) return false;
    if (run(r, step::end, nullptr, 0) != 0) return false;
    r->image_done = true;
    r->finished = true;
    return true;
}

}  // namespace

int pngin_open(pngin_reader* r, FILE* in)
{
    // A regular file is read again on each pass, from the stream's place:
    // give the descriptor that place (fflush also empties stdio's buffer,
    // so that closing the stream later moves nothing). Any other stream is
    // read through stdio, which may hold its first bytes, and the source
    // keeps every byte for the passes that decode it again.
    struct stat st;
    const off_t offset = ftello(in);
    int opened;
    if (offset >= 0 && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)std::fflush(in);
        if (lseek(fileno(in), offset, SEEK_SET) != offset) {
            set_reason(r, std::strerror(errno));
            return PNGIN_ERR_IMAGE;
        }
        opened = pm_source_open(&r->input, fileno(in));
    } else {
        opened = pm_source_open_stream(&r->input, in);
        pm_source_keep(&r->input);
    }
    if (opened != 0) {
        r->out_of_memory = true;
        set_reason(r, OUT_OF_MEMORY);
        return PNGIN_ERR_MEMORY;
    }
    const int status = begin_image(r);
    if (status != PNGIN_OK) return status;
    describe(r, header_of(r));
    // libpng refuses image data before a palette image's PLTE; an image
    // without data never gets this far either.
    if (r->colour_type == PNG_COLOR_TYPE_PALETTE && r->palette_entries == 0) {
        set_reason(r, "the palette is missing");
        return PNGIN_ERR_IMAGE;
    }
    return PNGIN_OK;
}

int pngin_start(pngin_reader* r, size_t largest_take, uint64_t max_samples)
{
    const pnm_image& pnm = r->pnm;
    const pnm_raw_layout layout = pnm_rawlayout(&pnm);
    const uint64_t cols = uint64_t(pnm.cols), rows = uint64_t(pnm.rows);
    // Both sizes are below 2^31 and a pixel has at most 4 samples.
    if (cols * rows * layout.channels > max_samples) {
        std::snprintf(r->reason, sizeof r->reason, "a %u x %u image holds more than %llu samples",
                      unsigned(cols), unsigned(rows),
                      static_cast<unsigned long long>(max_samples));
        return PNGIN_ERR_IMAGE;
    }
    if (layout.row_bytes > PNGIN_MAX_ROW_BYTES) {
        std::snprintf(r->reason, sizeof r->reason,
                      "rows of %u pixels take more than %llu MiB each to decode", unsigned(cols),
                      static_cast<unsigned long long>(PNGIN_MAX_ROW_BYTES >> 20));
        return PNGIN_ERR_IMAGE;
    }
    // A row is at most 2^24 bytes, so this is below 2^55.
    if (r->interlaced && layout.row_bytes * rows > PNGIN_MAX_INTERLACED_BYTES) {
        std::snprintf(r->reason, sizeof r->reason,
                      "an interlaced %u x %u image takes more than %llu MiB to decode",
                      unsigned(cols), unsigned(rows),
                      static_cast<unsigned long long>(PNGIN_MAX_INTERLACED_BYTES >> 20));
        return PNGIN_ERR_IMAGE;
    }
    r->row_bytes = size_t(layout.row_bytes);
    if (const int status = start_decoding(r); status != PNGIN_OK) return status;

    // Blocks: the interlaced image whole, zeroed so that bits no pass
    // writes (past a row's last pixel) are defined; or the whole rows the
    // largest take reaches into.
    if (r->interlaced) {
        r->image = static_cast<uint8_t*>(std::calloc(size_t(rows), r->row_bytes));
    } else {
        r->rows_capacity = (largest_take / r->row_bytes + 1) * r->row_bytes;
        r->rows = static_cast<uint8_t*>(std::malloc(r->rows_capacity));
        start_keeping(r);
    }
    if (!r->image && !r->rows) {
        r->out_of_memory = true;
        set_reason(r, OUT_OF_MEMORY);
        return PNGIN_ERR_MEMORY;
    }
    return PNGIN_OK;
}

int pngin_rewind(pngin_reader* r)
{
    if (r->fresh) return 0;
    if (r->image_done) {
        r->rows_pos = 0;
        return 0;
    }
    if (r->kept_whole) {
        r->kept_pos = 0;
        return 0;
    }
    // Rows kept in part are of no use: this pass decodes them again.
    drop_kept(r);
    const pngin_reader before = *r;
    libpng().destroy_read_struct(&r->png, &r->info, nullptr);
    if (pm_source_seek(&r->input, 0) != 0) {
        set_reason(r, PREMATURE_END);
        return -1;
    }
    const int status = begin_image(r);
    if (status == PNGIN_ERR_SIGNATURE) set_reason(r, "the image changed while it was read");
    if (status != PNGIN_OK) return -1;
    describe(r, header_of(r));
    if (r->colour_type != before.colour_type || r->bit_depth != before.bit_depth ||
        r->interlaced != before.interlaced || r->pnm.cols != before.pnm.cols ||
        r->pnm.rows != before.pnm.rows || r->palette_entries != before.palette_entries ||
        std::memcmp(r->palette, before.palette, sizeof r->palette) != 0) {
        set_reason(r, "the image changed while it was read");
        return -1;
    }
    return start_decoding(r) == PNGIN_OK ? 0 : -1;
}

const uint8_t* pngin_take(pngin_reader* r, size_t bytes)
{
    r->fresh = false;
    if (r->interlaced) {
        if (!r->image_done && !decode_image(r)) return nullptr;
        if (bytes > r->row_bytes * size_t(r->pnm.rows) - r->rows_pos) {
            set_reason(r, "rows asked for past the image");
            return nullptr;
        }
        const uint8_t* const taken = r->image + r->rows_pos;
        r->rows_pos += bytes;
        return taken;
    }
    if (r->kept_whole) return take_kept(r, bytes);
    if (r->rows_fill - r->rows_pos < bytes) {
        // Whole rows, or the first part of one: the rows decoded before
        // are all taken.
        const size_t wanted = (bytes + r->row_bytes - 1) / r->row_bytes;
        if (r->rows_pos != r->rows_fill || wanted > r->rows_left ||
            wanted * r->row_bytes > r->rows_capacity) {
            set_reason(r, "rows asked for past the image");
            return nullptr;
        }
        if (run(r, step::rows, r->rows, wanted) != 0) return nullptr;
        if (!indexes_in_palette(r, r->rows, wanted * r->row_bytes)) return nullptr;
        keep_rows(r, r->rows, wanted * r->row_bytes);
        r->rows_fill = wanted * r->row_bytes;
        r->rows_pos = 0;
        r->rows_left -= wanted;
    }
    const uint8_t* const taken = r->rows + r->rows_pos;
    r->rows_pos += bytes;
    return taken;
}

int pngin_finish(pngin_reader* r)
{
    if (r->finished) return 0;
    if (run(r, step::end, nullptr, 0) != 0) return -1;
    r->finished = true;
    // The whole image is decoded, and right to its end: passes after this
    // one read the kept rows.
    r->kept_whole = (r->kept || r->kept_in_file) && r->rows_left == 0 &&
                    r->kept_bytes == uint64_t(r->row_bytes) * uint64_t(r->pnm.rows);
    return 0;
}

void pngin_close(pngin_reader* r)
{
    if (r->png) libpng().destroy_read_struct(&r->png, &r->info, nullptr);
    pm_source_close(&r->input);
    drop_kept(r);
    std::free(r->rows);
    std::free(r->image);
    r->rows = nullptr;
    r->image = nullptr;
}
