// SPDX-License-Identifier: MIT
// The review page: which inputs it shows, their thumbnails, and the files
// the page reads (review.h).

#include "review.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "encode/encoder.h"
#include "encode/formats.h"
#include "support/names.h"
#include "support/pnm_kind.h"
#include "support/source.h"

extern const char review_page_html[];
extern const char review_page_js[];

namespace {

// A thumbnail process's address space, as a batch's worker has: a
// thumbnail needs a few MiB whatever the image, so only a runaway ends it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(RASTCONV_SANITIZED)
constexpr rlim_t THUMBNAIL_ADDRESS_SPACE = rlim_t(256) << 20;
#endif

// Packed pieces of a row are at most this many bytes.
constexpr size_t PIECE_BYTES = 64 << 10;

// The first of the `count` equal bins of `total` that begins at or after
// bin `bin`: ceil(bin * total / count). total < 2^31 and bin <= count <=
// 256, so the product fits in 64 bits.
uint64_t bin_start(uint64_t bin, uint64_t total, uint64_t count)
{
    return (bin * total + count - 1) / count;
}

// The thumbnail as an encoder (encode/encoder.h): the rows come packed as
// grey or RGB bytes, and each is added into the sums of the thumbnail row
// it falls in; a thumbnail row is written out once its last source row is
// in. Every source pixel falls in exactly one thumbnail pixel, and each
// thumbnail pixel is the mean of its bin (its area), rounded. A bilevel
// image is averaged into grey too: a line one pixel thin, which picking the
// nearest pixel drops three times out of four at a quarter of the size,
// stays visible as grey. An image no larger than the thumbnail keeps its
// exact pixels (each bin is one pixel).
struct thumbnail {
    int channels;              // 1 (grey) or 3 (RGB)
    uint64_t width, height;    // the image's
    uint64_t tw, th;           // the thumbnail's
    std::vector<uint64_t> sums;
    std::vector<uint64_t> bin_cols;  // source columns in each thumbnail column
    std::vector<uint8_t> pixels;     // tw * th * channels
    std::vector<uint8_t> block;
    uint64_t x;                // source column of the next packed pixel
    uint64_t bin;              // thumbnail column of column x
    uint64_t bin_end;          // the first column of the next bin
    uint64_t y;                // source row being read
    uint64_t row;              // thumbnail row being filled
    uint64_t rows_in;          // source rows added into it
};

int thumb_begin(void* self, raster_input* image, encode_rows* rows, char*, size_t)
{
    thumbnail* t = static_cast<thumbnail*>(self);
    const raster_header& h = image->header;
    const pnm_kind kind = pnm_kind_of(image->pixels);
    const int packed = kind.format == PPM_FORMAT ? PACK_RGB : PACK_GREY;
    pnm_pixel zero = kind.zero_pixel, one = kind.one_pixel;
    if (kind.format == PBM_FORMAT) {
        // Bilevel: 0 bits white, 1 bits black, as grey bytes.
        zero = {0, 0, 255};
        one = {0, 0, 0};
    }
    t->channels = packed == PACK_RGB ? 3 : 1;
    pack_plan_init(&rows->plan, h.depth, h.type, image->has_tables ? image->tables : nullptr,
                   packed, zero, one, true);
    t->width = uint64_t(h.width);
    t->height = uint64_t(h.height);
    const uint64_t longer = std::max(t->width, t->height);
    const uint64_t side = std::min<uint64_t>(longer, REVIEW_THUMBNAIL_PIXELS);
    t->tw = std::max<uint64_t>(1, (t->width * side + longer / 2) / longer);
    t->th = std::max<uint64_t>(1, (t->height * side + longer / 2) / longer);
    t->sums.assign(size_t(t->tw) * size_t(t->channels), 0);
    t->bin_cols.resize(size_t(t->tw));
    for (uint64_t b = 0; b < t->tw; ++b)
        t->bin_cols[size_t(b)] =
            bin_start(b + 1, t->width, t->tw) - bin_start(b, t->width, t->tw);
    t->pixels.assign(size_t(t->tw * t->th) * size_t(t->channels), 0);
    t->block.resize(PIECE_BYTES + PACK_SLACK);
    rows->at = t->block.data();
    rows->limit = t->block.data() + PIECE_BYTES;
    rows->piece_bytes = PIECE_BYTES;
    t->x = t->bin = t->y = t->row = t->rows_in = 0;
    t->bin_end = bin_start(1, t->width, t->tw);
    return 0;
}

int thumb_flush(void* self, encode_rows* rows)
{
    rows->at = static_cast<thumbnail*>(self)->block.data();
    return 0;
}

int thumb_piece(void* self, encode_rows* rows, const uint8_t* packed, size_t pixels)
{
    thumbnail* t = static_cast<thumbnail*>(self);
    const int ch = t->channels;
    for (size_t i = 0; i < pixels; ++i, ++t->x) {
        if (t->x == t->bin_end) t->bin_end = bin_start(++t->bin + 1, t->width, t->tw);
        uint64_t* sum = &t->sums[size_t(t->bin) * size_t(ch)];
        for (int c = 0; c < ch; ++c) sum[c] += packed[i * size_t(ch) + size_t(c)];
    }
    rows->at = t->block.data();
    return 0;
}

int thumb_row(void* self, encode_rows*)
{
    thumbnail* t = static_cast<thumbnail*>(self);
    t->x = t->bin = 0;
    t->bin_end = bin_start(1, t->width, t->tw);
    ++t->rows_in;
    if (++t->y < bin_start(t->row + 1, t->height, t->th)) return 0;
    const int ch = t->channels;
    uint8_t* out = &t->pixels[size_t(t->row * t->tw) * size_t(ch)];
    for (size_t b = 0; b < t->tw; ++b) {
        const uint64_t area = t->bin_cols[b] * t->rows_in;
        for (int c = 0; c < ch; ++c) {
            uint64_t& sum = t->sums[b * size_t(ch) + size_t(c)];
            out[b * size_t(ch) + size_t(c)] = uint8_t((sum + area / 2) / area);
            sum = 0;
        }
    }
    ++t->row;
    t->rows_in = 0;
    return 0;
}

int thumb_end(void*, encode_rows*, int status, int, const raster_rows* input, char* message,
              size_t message_bytes)
{
    return encode_stopped(status, input, "the thumbnail could not be made", message,
                          message_bytes);
}

constexpr encoder THUMBNAIL_ENCODER = {thumb_begin, thumb_flush, thumb_piece, thumb_row, thumb_end};

int append_bytes(void* user, const uint8_t* bytes, size_t n)
{
    static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), n);
    return 0;
}

// The thumbnail's pixels as a rasterfile in memory (8-bit grey, or the RGB
// type), which the PNG writer then takes as it takes any input: one
// encoder for every PNG the project writes.
bool thumbnail_rasterfile(const thumbnail& t, std::string* file)
{
    const int32_t depth = t.channels == 3 ? 24 : 8;
    const int32_t type = t.channels == 3 ? RASTER_TYPE_RGB : RASTER_TYPE_STANDARD;
    const auto w = int32_t(t.tw), h = int32_t(t.th);
    const int64_t linebytes = raster_linebytes(w, depth);
    const raster_sink sink{append_bytes, nullptr, file};
    raster_writer writer;
    bool ok = raster_write_begin_to(&writer, &sink, w, h, depth, linebytes * h, nullptr, type, 0) == 0;
    const size_t row_bytes = size_t(t.tw) * size_t(t.channels);
    const uint8_t zeros[2] = {0, 0};
    for (uint64_t y = 0; ok && y < t.th; ++y) {
        ok = raster_write_rows(&writer, &t.pixels[size_t(y) * row_bytes], row_bytes) == 0 &&
             (size_t(linebytes) == row_bytes ||
              raster_write_rows(&writer, zeros, size_t(linebytes) - row_bytes) == 0);
    }
    return raster_write_end(&writer) == 0 && ok;
}

// A name in the page's files: the text as a JSON string. Names hold any
// byte; pm_json_string keeps every one recoverable, and the page inserts
// them as text, never as markup.
void add_json(std::string* out, const std::string& text) { *out += pm_json_string(text); }

bool write_file(const std::string& path, const std::string& text, std::string* message)
{
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int error = errno;
    if (f && std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (f) std::remove(temp.c_str());
        *message = "cannot write the review page '" + path + "': " + std::strerror(error);
    }
    return ok;
}

// FNV-1a over the text: the review's identity, under which the page keeps
// its marks across reloads.
uint64_t fnv1a(uint64_t h, const std::string& text)
{
    for (const char c : text) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
    return h;
}

// The groups, in the order the page shows them: the worst first.
const char* const GROUPS[] = {"not lossless", "refused", "failed", "mended", "converted", "skipped"};
constexpr int GROUP_COUNT = int(sizeof GROUPS / sizeof GROUPS[0]);

bool lossless_false(const std::string& record) { return record.find("\"lossless\":false") != std::string::npos; }

int group_of(const review_entry& e)
{
    if (lossless_false(e.record)) return 0;
    for (int g = 1; g < GROUP_COUNT; ++g)
        if (e.outcome == GROUPS[g]) return g;
    return 2;  // an outcome this page does not know: with the failures
}

// Makes the thumbnails of the shown inputs in `jobs` child processes, the
// k-th taking every jobs-th input, each under the worker's memory limit and
// silent; returns when all have ended. A thumbnail that is missing after
// them is shown as missing.
void make_thumbnails(const review_options& o, const std::vector<review_entry>& shown,
                     const std::string& thumbs)
{
    const size_t jobs = size_t(std::clamp(o.jobs, 1, 64));
    std::vector<pid_t> children;
    std::fflush(nullptr);  // nothing buffered may be written twice
    for (size_t k = 0; k < jobs && k < shown.size(); ++k) {
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid > 0) {
            children.push_back(pid);
            continue;
        }
        // Asked to stop, a child stops at once, whatever the batch before
        // it chose to do with the signal; the page shows what was made.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(RASTCONV_SANITIZED)
        const rlimit space{THUMBNAIL_ADDRESS_SPACE, THUMBNAIL_ADDRESS_SPACE};
        setrlimit(RLIMIT_AS, &space);
#endif
        char message[512];
        for (size_t i = k; i < shown.size(); i += jobs) {
            const std::string png = thumbs + "/" + std::to_string(i) + ".png";
            (void)review_thumbnail(shown[i].file.c_str(), png.c_str(), o.max_pixels, message,
                                   sizeof message);
        }
        _exit(0);
    }
    for (const pid_t pid : children) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
}

}  // namespace

bool review_flagged(const review_entry& e)
{
    return e.outcome == "mended" || e.outcome == "refused" || e.outcome == "failed" ||
           lossless_false(e.record);
}

bool review_sampled(const std::string& key, uint64_t seed, double percent)
{
    if (percent <= 0) return false;
    if (percent >= 100) return true;
    // FNV-1a over the seed's bytes and the key, then a finaliser that
    // spreads every bit (MurmurHash3's), so that keys differing in one
    // character fall apart; the top 53 bits as a fraction in [0, 1).
    uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) h = (h ^ ((seed >> (8 * i)) & 0xff)) * 0x100000001b3ull;
    h = fnv1a(h, key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return double(h >> 11) * 0x1p-53 < percent / 100;
}

int review_thumbnail(const char* input, const char* png, uint64_t max_pixels, char* message,
                     size_t message_bytes)
{
    // Not blocking, and only a regular file: a named pipe must not hang it.
    const int fd = open(input, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(message, message_bytes, "not a regular file that can be read");
        if (fd >= 0) close(fd);
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    pm_source src;
    if (pm_source_open(&src, fd) != 0) {
        close(fd);
        std::snprintf(message, message_bytes, "out of memory");
        return -1;
    }
    auto image = std::make_unique<raster_input>();
    image->limits.max_pixels = max_pixels;
    auto t = std::make_unique<thumbnail>();
    int status = raster_input_prepare(&src, image.get(), message, message_bytes);
    if (status == 0) status = encode_image(&THUMBNAIL_ENCODER, t.get(), &src, image.get(), message, message_bytes);
    raster_input_release(image.get());
    pm_source_close(&src);
    close(fd);
    if (status != 0) return -1;

    std::string file;
    if (!thumbnail_rasterfile(*t, &file)) {
        std::snprintf(message, message_bytes, "the thumbnail could not be made");
        return -1;
    }
    pm_source mem;
    pm_source_open_memory(&mem, reinterpret_cast<const uint8_t*>(file.data()), file.size(), true);
    auto small = std::make_unique<raster_input>();
    const std::string temp = std::string(png) + ".tmp";
    FILE* out = nullptr;
    status = raster_input_prepare(&mem, small.get(), message, message_bytes);
    if (status == 0 && !(out = std::fopen(temp.c_str(), "wb"))) {
        std::snprintf(message, message_bytes, "cannot write '%s': %s", temp.c_str(), std::strerror(errno));
        status = -1;
    }
    if (status == 0) {
        const rastconv_png_options options;
        status = rastconv_write_png(&mem, small.get(), out, &options, message, message_bytes);
    }
    if (out && std::fclose(out) != 0 && status == 0) {
        std::snprintf(message, message_bytes, "cannot write '%s': %s", temp.c_str(), std::strerror(errno));
        status = -1;
    }
    if (status == 0 && std::rename(temp.c_str(), png) != 0) {
        std::snprintf(message, message_bytes, "cannot write '%s': %s", png, std::strerror(errno));
        status = -1;
    }
    if (status != 0 && out) std::remove(temp.c_str());
    raster_input_release(small.get());
    pm_source_close(&mem);
    return status;
}

int review_write(const review_options& o, std::vector<review_entry> entries, std::string* message)
{
    const std::string dir = o.dir;
    const std::string thumbs = dir + "/thumbs";
    const std::string records = dir + "/records";
    for (const std::string& d : {dir, thumbs, records}) {
        if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) {
            *message = "cannot create the review directory '" + d + "': " + std::strerror(errno);
            return -1;
        }
    }
    // The flagged inputs and the sample, grouped, each group in the
    // inputs' order.
    std::vector<std::pair<int, review_entry>> picked;
    for (review_entry& e : entries) {
        const bool flagged = review_flagged(e);
        if (flagged || review_sampled(e.key, o.seed, o.sample_percent))
            picked.emplace_back(group_of(e), std::move(e));
    }
    std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.order < b.second.order;
    });
    std::vector<review_entry> shown;
    shown.reserve(picked.size());
    for (auto& p : picked) shown.push_back(std::move(p.second));

    // A thumbnail left by an earlier review must not stand for this one's.
    for (size_t i = 0; i < shown.size(); ++i)
        (void)std::remove((thumbs + "/" + std::to_string(i) + ".png").c_str());
    make_thumbnails(o, shown, thumbs);

    // Each shown input in its chunk: its name, its outcome, whether it is
    // flagged (or only sampled), whether its thumbnail was made, and its
    // record as a string the page parses as JSON when it shows the entry:
    // whatever a record holds, it cannot become script.
    uint64_t id = 0xcbf29ce484222325ull;
    for (size_t first = 0; first < shown.size(); first += REVIEW_CHUNK_ENTRIES) {
        const size_t chunk = first / REVIEW_CHUNK_ENTRIES;
        std::string js = "REVIEW_RECORDS(" + std::to_string(chunk) + ",[\n";
        const size_t last = std::min(shown.size(), first + REVIEW_CHUNK_ENTRIES);
        for (size_t i = first; i < last; ++i) {
            struct stat st;
            const bool thumb = stat((thumbs + "/" + std::to_string(i) + ".png").c_str(), &st) == 0 &&
                               S_ISREG(st.st_mode);
            js += "[";
            add_json(&js, shown[i].file);
            js += ",";
            add_json(&js, shown[i].outcome);
            js += review_flagged(shown[i]) ? ",1," : ",0,";
            js += thumb ? "1," : "0,";
            add_json(&js, shown[i].record);
            js += i + 1 < last ? "],\n" : "]\n";
            id = fnv1a(fnv1a(id, shown[i].file), shown[i].record);
        }
        js += "]);\n";
        if (!write_file(records + "/" + std::to_string(chunk) + ".js", js, message)) return -1;
    }

    // data.js: what the page needs before any chunk, whatever the number
    // of inputs, so that it opens as fast with 100,000 as with ten.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
    char percent[32];
    std::snprintf(percent, sizeof percent, "%g", o.sample_percent);
    std::string js = "window.REVIEW_DATA = {\n\"id\":\"";
    js += hex;
    js += "\",\n\"sample_percent\":";
    js += percent;
    js += ",\n\"seed\":" + std::to_string(o.seed) + ",\n\"inputs\":" + std::to_string(entries.size());
    js += ",\n\"shown\":" + std::to_string(shown.size());
    js += ",\n\"chunk\":" + std::to_string(REVIEW_CHUNK_ENTRIES) + ",\n\"groups\":[";
    size_t start = 0;
    bool first_group = true;
    for (int g = 0; g < GROUP_COUNT; ++g) {
        size_t count = 0;
        while (start + count < picked.size() && picked[start + count].first == g) ++count;
        if (count == 0) continue;
        js += first_group ? "" : ",";
        js += "[\"" + std::string(GROUPS[g]) + "\"," + std::to_string(start) + "," +
              std::to_string(count) + "]";
        first_group = false;
        start += count;
    }
    js += "]};\n";
    if (!write_file(dir + "/data.js", js, message)) return -1;
    if (!write_file(dir + "/review.js", review_page_js, message)) return -1;
    return write_file(dir + "/index.html", review_page_html, message) ? 0 : -1;
}
