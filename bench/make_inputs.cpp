// SPDX-License-Identifier: MIT
// make_inputs: writes the benchmark's rasterfiles into a directory, and a
// manifest with the size and checksum of each conversion's expected output.
//
//   make_inputs DIR [DIVISOR [large]]
//
// The large images are 6001 x 4000 pixels (1-bit: 12001 x 9000);
// DIVISOR shrinks every side for a quick trial run. With `large`, DIR gets
// only a 24-bit image of more than 2 GiB (27000 x 27000). The expected outputs are
// worked out here from the pixel values the images are drawn from, not from
// the stored bytes, so they check the converter's expansion and writer.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include "bench.h"
#include "draw.h"
#include "png_encode.h"
#include "raster/raster.h"
#include "raster_stdio/raster_stdio.h"
#include "encode/formats.h"
#include "encode/png_pieces.h"
#include "support/source.h"

namespace {

// The expected PNM output, hashed as it is produced. Raw and plain forms
// are written here independently of the converter's own writer.
struct pnm_reference {
    int format = 0;  // 1, 2 or 3: PBM, PGM, PPM
    bool plain = false;
    bench_hash hash;
    std::vector<uint8_t> row;  // the current row's bytes
    unsigned bits = 0;         // raw PBM: pixels gathered into the current byte
    int bit_count = 0;
    size_t line_start = 0;     // plain: where the current line began in `row`
};

// A reference that has written its header.
pnm_reference new_reference(int format, bool plain, int cols, int rows)
{
    pnm_reference ref;
    ref.format = format;
    ref.plain = plain;
    char text[64];
    const int digit = format + (plain ? 0 : 3);
    const int n = format == 1 ? std::snprintf(text, sizeof text, "P%d\n%d %d\n", digit, cols, rows)
                                   : std::snprintf(text, sizeof text, "P%d\n%d %d\n255\n", digit,
                                                   cols, rows);
    bench_hash_add(&ref.hash, reinterpret_cast<const uint8_t*>(text), size_t(n));
    return ref;
}

// One sample: a grey level or colour component, or for PBM 1 for black.
void ref_sample(pnm_reference* ref, unsigned v)
{
    if (!ref->plain && ref->format == 1) {
        ref->bits = ref->bits << 1 | v;
        if (++ref->bit_count == 8) {
            ref->row.push_back(uint8_t(ref->bits));
            ref->bits = 0;
            ref->bit_count = 0;
        }
    } else if (!ref->plain) {
        ref->row.push_back(uint8_t(v));
    } else {
        // Numbers separated by one space, lines of at most 70 characters.
        const std::string digits = std::to_string(v);
        const size_t line = ref->row.size() - ref->line_start;
        if (line > 0 && line + 1 + digits.size() > 70) {
            ref->row.push_back('\n');
            ref->line_start = ref->row.size();
        } else if (line > 0) {
            ref->row.push_back(' ');
        }
        ref->row.insert(ref->row.end(), digits.begin(), digits.end());
    }
}

void ref_pixel(pnm_reference* ref, rgb c)
{
    ref_sample(ref, c.r);
    ref_sample(ref, c.g);
    ref_sample(ref, c.b);
}

void ref_end_row(pnm_reference* ref)
{
    if (ref->bit_count > 0) ref->row.push_back(uint8_t(ref->bits << (8 - ref->bit_count)));
    if (ref->plain) ref->row.push_back('\n');
    bench_hash_add(&ref->hash, ref->row.data(), ref->row.size());
    ref->row.clear();
    ref->bits = 0;
    ref->bit_count = 0;
    ref->line_start = 0;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "make_inputs: %s\n", what.c_str());
    std::exit(1);
}

struct image_ptr {
    std::unique_ptr<raster_image, decltype(&raster_image_free)> p{nullptr, &raster_image_free};
};

raster_image* new_image(int w, int h, int depth, image_ptr* holder)
{
    holder->p.reset(raster_image_create(w, h, depth));
    if (!holder->p) fail("out of memory");
    // Row padding is never looked at; keep it zero so files are repeatable.
    std::memset(holder->p->data->image, 0,
                size_t(holder->p->data->linebytes) * size_t(h));
    return holder->p.get();
}

// An equal-RGB colormap holding the palette; tables point into `storage`.
raster_colormap make_colormap(const std::vector<rgb>& palette, std::vector<uint8_t>* storage)
{
    const size_t n = palette.size();
    storage->resize(3 * n);
    for (size_t i = 0; i < n; ++i) {
        (*storage)[i] = palette[i].r;
        (*storage)[n + i] = palette[i].g;
        (*storage)[2 * n + i] = palette[i].b;
    }
    raster_colormap map;
    map.type = RASTER_MAP_EQUAL_RGB;
    map.length = int32_t(n);
    for (int c = 0; c < 3; ++c) map.map[c] = storage->data() + size_t(c) * n;
    return map;
}

void write_raster(const std::string& path, const raster_image* image, const raster_colormap* map,
                  int32_t type)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot create " + path);
    const bool written = raster_write(image, f, map, type) == 0;
    if (std::fclose(f) != 0 || !written) fail("cannot write " + path);
}

struct generator {
    std::string dir;
    std::vector<bench_case> cases;
};

// Targets. Against copy_floor (the same bytes through user space into a
// new file, the least a converter that changes bytes pays): stored rows
// convert at about the speed of copying them, byte-encoded ones have
// decoding to do. Against cat of the larger of input and output: a 1 x 1
// image is start-up alone, into a pipe both sides share the pipe's cost,
// and plain output is text several times the size of its input.
constexpr double STORED_TARGET = 1.1;
constexpr double ENCODED_TARGET = 1.6;
constexpr double TINY_TARGET = 2.0;
constexpr double PIPE_TARGET = 1.2;
constexpr double PLAIN_TARGET = 1.5;
constexpr double NO_TARGET = 0;

// The base each target is a ratio to.
const char* target_base(double target)
{
    return target == STORED_TARGET || target == ENCODED_TARGET ? "floor" : "cat";
}

// Records a conversion of `input` by rastconv, run as `mode` says, whose
// expected output `ref` has produced.
void add_case(generator* g, const std::string& name, const std::string& input,
              const std::string& options, const std::string& mode, double target,
              uint64_t stored_bytes, const pnm_reference& ref)
{
    g->cases.push_back({name, "rastconv", mode, input, options, target, stored_bytes,
                        ref.hash.bytes, ref.hash.value, "bench_copy_floor", "-",
                        target_base(target)});
    std::fprintf(stderr, "make_inputs: %s\n", name.c_str());
}

// PNG output against png_floor, which only encodes; uncompressed TIFF
// against the PNM output of the same image, both as ratios to cat (the
// same bytes but for a few hundred, which should cost the same), with
// tiff_floor (libtiff writing them) beside it.
constexpr double PNG_TARGET = 1.1;
constexpr double TIFF_TARGET = 1.1;

// The pixels of an image as PNG and TIFF hold them: one row after another,
// each row_bytes long, with the palette of a colour-mapped image.
struct image_rows {
    int bits = 8;                 // 1 for bilevel rows (1 for black), else 8
    int png_type = PNG_COLOR_TYPE_RGB;
    uint16_t photometric = PHOTOMETRIC_RGB;
    std::vector<rgb> palette;     // 256 entries, or none
    size_t row_bytes = 0;
    std::vector<uint8_t> rows;
};

void hash_file(const std::string& path, bench_hash* h)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail("cannot read " + path);
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;)
        bench_hash_add(h, chunk.data(), n);
    std::fclose(f);
}

// The uncompressed TIFF rastconv must write: the same tags, little-endian,
// strips of about RASTCONV_TIFF_STRIP_BYTES. libtiff lays it out.
bench_hash tiff_reference(const std::string& path, int w, int h, const image_rows& im)
{
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    if (!tif) fail("cannot create " + path);
    const uint32_t rows_per_strip = uint32_t(std::min<uint64_t>(
        uint64_t(h), std::max<uint64_t>(1, RASTCONV_TIFF_STRIP_BYTES / im.row_bytes)));
    const bool colour = im.photometric == PHOTOMETRIC_RGB;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, im.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, im.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    if (!im.palette.empty()) {
        std::vector<uint16_t> map(3 * 256);
        for (int i = 0; i < 256; ++i) {
            map[size_t(i)] = uint16_t(im.palette[size_t(i)].r * 257);
            map[256 + size_t(i)] = uint16_t(im.palette[size_t(i)].g * 257);
            map[512 + size_t(i)] = uint16_t(im.palette[size_t(i)].b * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
    }
    uint32_t strip = 0;
    std::vector<uint8_t> data;  // libtiff may change what it is given
    for (int y = 0; y < h; y += int(rows_per_strip), ++strip) {
        const size_t n = std::min<size_t>(rows_per_strip, size_t(h - y));
        const uint8_t* first = im.rows.data() + size_t(y) * im.row_bytes;
        data.assign(first, first + n * im.row_bytes);
        if (TIFFWriteEncodedStrip(tif, strip, data.data(), tmsize_t(data.size())) < 0)
            fail("cannot write " + path);
    }
    TIFFClose(tif);
    bench_hash hash;
    hash_file(path, &hash);
    std::remove(path.c_str());
    return hash;
}

// rastconv -fpng against png_floor on a rows file written here, whose PNG,
// encoded here at the same settings, is the expected output; and, with
// `tiff`, rastconv -ftiff against cat.
void add_image_cases(generator* g, const std::string& name, const std::string& input, int w, int h,
                     uint64_t stored, const image_rows& im, bool tiff)
{
    bench_png_image png;
    png.width = uint32_t(w);
    png.height = uint32_t(h);
    png.bits = im.bits;
    png.color_type = im.png_type;
    png.invert = im.bits == 1;
    png.level = RASTCONV_PNG_DEFAULT_LEVEL;
    png.row_bytes = im.row_bytes;
    png.rows = im.rows.data();
    std::vector<uint8_t> palette;
    for (const rgb& c : im.palette) palette.insert(palette.end(), {c.r, c.g, c.b});
    png.entries = int(im.palette.size());
    png.palette = palette.data();

    const std::string rows_file = name + ".pngrows";
    const std::string header = bench_png_rows_header(png);
    FILE* f = std::fopen((g->dir + "/" + rows_file).c_str(), "wb");
    if (!f) fail("cannot create " + rows_file);
    const bool written = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                         std::fwrite(palette.data(), 1, palette.size(), f) == palette.size() &&
                         std::fwrite(im.rows.data(), 1, im.rows.size(), f) == im.rows.size();
    if (std::fclose(f) != 0 || !written) fail("cannot write " + rows_file);

    // rastconv deflates rows of more than one piece (PNG_PIECE_BYTES) in
    // pieces, so libpng's PNG of these rows is the expected output only for
    // the smaller images; the larger ones expect rastconv's own writer's on
    // one thread (tests/png_write_test.cpp checks it against libpng), and
    // png_floor, libpng alone, gives the same pixels in its own bytes.
    char* encoded = nullptr;
    size_t encoded_bytes = 0;
    FILE* out = open_memstream(&encoded, &encoded_bytes);
    bool encoded_right = false;
    if (out && (uint64_t(png.row_bytes) + 1) * png.height <= PNG_PIECE_BYTES) {
        encoded_right = bench_png_encode(png, out);
    } else if (out) {
        const int fd = open((g->dir + "/" + input).c_str(), O_RDONLY | O_CLOEXEC);
        pm_source src;
        static raster_input image;
        char message[256];
        rastconv_png_options options;
        options.threads = 1;
        encoded_right = fd >= 0 && pm_source_open(&src, fd) == 0 &&
                        raster_input_prepare(&src, &image, message, sizeof message) == 0 &&
                        rastconv_write_png(&src, &image, out, &options, message, sizeof message) == 0;
        if (fd >= 0) {
            raster_input_release(&image);
            pm_source_close(&src);
            close(fd);
        }
    }
    if (!out || std::fclose(out) != 0 || !encoded_right) fail("cannot encode " + name);
    bench_hash hash;
    bench_hash_add(&hash, reinterpret_cast<const uint8_t*>(encoded), encoded_bytes);
    std::free(encoded);
    g->cases.push_back({name + "-png", "rastconv", "file", input, "-fpng", PNG_TARGET, stored,
                        hash.bytes, hash.value, "bench_png_floor", rows_file, "floor"});
    std::fprintf(stderr, "make_inputs: %s-png\n", name.c_str());
    if (!tiff) return;
    const bench_hash t = tiff_reference(g->dir + "/" + name + ".expected.tif", w, h, im);
    g->cases.push_back({name + "-tiff", "rastconv", "file", input, "-ftiff", TIFF_TARGET, stored,
                        t.bytes, t.value, "bench_tiff_floor", rows_file, name});
    std::fprintf(stderr, "make_inputs: %s-tiff\n", name.c_str());
}

uint64_t stored_bytes(const raster_image* image)
{
    return uint64_t(image->data->linebytes) * uint64_t(image->height);
}

// 24- and 32-bit photographs: blue-green-red, red-green-blue, and with a
// pad byte. The 24-bit one is also converted to plain PPM.
void make_direct(generator* g, int w, int h, int depth, int32_t type, const std::string& name,
                 bool with_plain)
{
    image_ptr holder;
    raster_image* image = new_image(w, h, depth, &holder);
    pnm_reference raw = new_reference(3, false, w, h);
    pnm_reference plain = new_reference(3, true, w, h);
    const int stride = depth / 8;
    const bool rgb_order = type == RASTER_TYPE_RGB;
    image_rows rows;
    rows.row_bytes = 3 * size_t(w);
    if (with_plain) rows.rows.reserve(rows.row_bytes * size_t(h));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
        for (int x = 0; x < w; ++x, p += stride) {
            const rgb c = photo(x, y, w, h);
            if (with_plain) rows.rows.insert(rows.rows.end(), {c.r, c.g, c.b});
            uint8_t* s = p + stride - 3;
            s[0] = rgb_order ? c.r : c.b;
            s[1] = c.g;
            s[2] = rgb_order ? c.b : c.r;
            ref_pixel(&raw, c);
            if (with_plain) ref_pixel(&plain, c);
        }
        ref_end_row(&raw);
        if (with_plain) ref_end_row(&plain);
    }
    const std::string file = name + ".ras";
    write_raster(g->dir + "/" + file, image, nullptr, type);
    add_case(g, name, file, "-", "file", STORED_TARGET, stored_bytes(image), raw);
    if (with_plain) {
        // The same conversion into a pipe, and from standard input.
        add_case(g, name + "-pipeline", file, "-", "pipe", PIPE_TARGET, stored_bytes(image), raw);
        add_case(g, name + "-stdin", file, "-", "stdin", STORED_TARGET, stored_bytes(image), raw);
        add_case(g, name + "-plain", file, "-p", "file", PLAIN_TARGET, stored_bytes(image), plain);
        add_image_cases(g, name, file, w, h, stored_bytes(image), rows, true);
    }
}

// 8-bit photographs: through a 3-3-2 colour map (PPM), and as grey levels
// with no map (PGM, also converted to plain PGM).
void make_8bit(generator* g, int w, int h, bool colour, const std::string& name)
{
    image_ptr holder;
    raster_image* image = new_image(w, h, 8, &holder);
    const std::vector<rgb> palette = palette_332();
    pnm_reference raw = new_reference(colour ? 3 : 2, false, w, h);
    pnm_reference plain = new_reference(2, true, w, h);
    image_rows rows;
    rows.png_type = colour ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY;
    rows.photometric = colour ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_MINISBLACK;
    if (colour) rows.palette = palette;
    rows.row_bytes = size_t(w);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
        for (int x = 0; x < w; ++x) {
            const rgb c = photo(x, y, w, h);
            if (colour) {
                p[x] = index_332(c);
                ref_pixel(&raw, palette[p[x]]);
            } else {
                p[x] = luminance(c);
                ref_sample(&raw, p[x]);
                ref_sample(&plain, p[x]);
            }
            rows.rows.push_back(p[x]);
        }
        ref_end_row(&raw);
        if (!colour) ref_end_row(&plain);
    }
    std::vector<uint8_t> tables;
    const raster_colormap map = make_colormap(palette, &tables);
    const std::string file = name + ".ras";
    write_raster(g->dir + "/" + file, image, colour ? &map : nullptr, RASTER_TYPE_STANDARD);
    add_case(g, name, file, "-", "file", STORED_TARGET, stored_bytes(image), raw);
    if (!colour)
        add_case(g, name + "-plain", file, "-p", "file", PLAIN_TARGET, stored_bytes(image), plain);
    add_image_cases(g, name, file, w, h, stored_bytes(image), rows, colour);
}

// A 1-bit line drawing (PBM, and plain PBM).
void make_1bit(generator* g, int w, int h, const std::string& name)
{
    image_ptr holder;
    raster_image* image = new_image(w, h, 1, &holder);
    pnm_reference raw = new_reference(1, false, w, h);
    pnm_reference plain = new_reference(1, true, w, h);
    image_rows rows;
    rows.bits = 1;
    rows.png_type = PNG_COLOR_TYPE_GRAY;
    rows.photometric = PHOTOMETRIC_MINISWHITE;
    rows.row_bytes = (size_t(w) + 7) / 8;
    rows.rows.resize(rows.row_bytes * size_t(h));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
        for (int x = 0; x < w; ++x) {
            const unsigned ink = diagram_ink(diagram(x, y, w, h));
            p[x / 8] |= uint8_t(ink << (7 - x % 8));
            rows.rows[size_t(y) * rows.row_bytes + size_t(x) / 8] |= uint8_t(ink << (7 - x % 8));
            ref_sample(&raw, ink);
            ref_sample(&plain, ink);
        }
        ref_end_row(&raw);
        ref_end_row(&plain);
    }
    const std::string file = name + ".ras";
    write_raster(g->dir + "/" + file, image, nullptr, RASTER_TYPE_STANDARD);
    add_case(g, name, file, "-", "file", STORED_TARGET, stored_bytes(image), raw);
    add_case(g, name + "-plain", file, "-p", "file", PLAIN_TARGET, stored_bytes(image), plain);
    add_image_cases(g, name, file, w, h, stored_bytes(image), rows, true);
}

// Byte-encoded block diagrams: 8-bit through the diagram's colour map, and
// 24-bit. Long runs of background broken by lines and stretches of text.
void make_encoded(generator* g, int w, int h, int depth, const std::string& name)
{
    image_ptr holder;
    raster_image* image = new_image(w, h, depth, &holder);
    const std::vector<rgb> palette = diagram_palette();
    pnm_reference raw = new_reference(3, false, w, h);
    image_rows rows;
    rows.png_type = PNG_COLOR_TYPE_PALETTE;
    rows.palette = palette;
    rows.row_bytes = size_t(w);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
        for (int x = 0; x < w; ++x) {
            const uint8_t index = diagram(x, y, w, h);
            const rgb c = palette[index];
            if (depth == 8) {
                p[x] = index;
                rows.rows.push_back(index);
            } else {
                p[3 * x] = c.b;
                p[3 * x + 1] = c.g;
                p[3 * x + 2] = c.r;
            }
            ref_pixel(&raw, c);
        }
        ref_end_row(&raw);
    }
    std::vector<uint8_t> tables;
    const raster_colormap map = make_colormap(palette, &tables);
    const std::string file = name + ".ras";
    write_raster(g->dir + "/" + file, image, depth == 8 ? &map : nullptr,
                 RASTER_TYPE_BYTE_ENCODED);
    add_case(g, name, file, "-", "file", ENCODED_TARGET, stored_bytes(image), raw);
    if (depth == 8) add_image_cases(g, name, file, w, h, stored_bytes(image), rows, false);
}

// A single 24-bit pixel: start-up cost only.
void make_tiny(generator* g, const std::string& name)
{
    image_ptr holder;
    raster_image* image = new_image(1, 1, 24, &holder);
    const rgb c = {0x30, 0x20, 0x10};
    image->data->image[0] = c.b;
    image->data->image[1] = c.g;
    image->data->image[2] = c.r;
    pnm_reference raw = new_reference(3, false, 1, 1);
    ref_pixel(&raw, c);
    ref_end_row(&raw);
    const std::string file = name + ".ras";
    write_raster(g->dir + "/" + file, image, nullptr, RASTER_TYPE_STANDARD);
    add_case(g, name, file, "-", "file", TINY_TARGET, stored_bytes(image), raw);
    // And as PNG and TIFF: start-up and the libraries each needs.
    image_rows rows;
    rows.row_bytes = 3;
    rows.rows = {c.r, c.g, c.b};
    add_image_cases(g, name, file, 1, 1, stored_bytes(image), rows, true);
}

void put_word(FILE* f, int32_t v)
{
    const uint32_t u = uint32_t(v);
    const uint8_t b[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    std::fwrite(b, 1, 4, f);
}

// A 24-bit photograph of more than 2 GiB, written a row at a time so that
// making it takes no more memory than a row.
void make_large(generator* g, int w, int h, const std::string& name)
{
    const std::string file = name + ".ras";
    FILE* f = std::fopen((g->dir + "/" + file).c_str(), "wb");
    if (!f) fail("cannot create " + file);
    const int64_t linebytes = raster_linebytes(w, 24);
    for (const int32_t word : {RASTER_MAGIC, w, h, 24, int32_t(0), RASTER_TYPE_STANDARD,
                               RASTER_MAP_NONE, int32_t(0)})
        put_word(f, word);
    std::vector<uint8_t> row(size_t(linebytes), 0);
    pnm_reference raw = new_reference(3, false, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const rgb c = photo(x, y, w, h);
            row[3 * size_t(x)] = c.b;
            row[3 * size_t(x) + 1] = c.g;
            row[3 * size_t(x) + 2] = c.r;
            ref_pixel(&raw, c);
        }
        ref_end_row(&raw);
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) fail("cannot write " + file);
    }
    if (std::fclose(f) != 0) fail("cannot write " + file);
    add_case(g, name, file, "-", "file", STORED_TARGET, uint64_t(linebytes) * uint64_t(h), raw);
}

// rastwrite's cases: PNM inputs drawn from the same pictures, and the
// rasterfile each conversion must give, made here with raster_write from
// the drawn pixels (a path of its own, not rastwrite's bands).
void write_pnm(const std::string& path, const std::string& header, const uint8_t* data,
               size_t bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot create " + path);
    const bool written = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                         std::fwrite(data, 1, bytes, f) == bytes;
    if (std::fclose(f) != 0 || !written) fail("cannot write " + path);
}

// rastwrite's targets against copy_floor: standard rows cost what copying
// costs, run-length encoding and choosing a colormap more.
constexpr double RASTWRITE_TARGET = 1.1;
constexpr double RASTWRITE_ENCODED_TARGET = 1.6;
constexpr double RASTWRITE_MAP_TARGET = 1.8;

// Records `rastwrite options input`, run as `mode`, whose output is image
// (and map) written as `type`.
void add_rastwrite_case(generator* g, const std::string& name, const std::string& input,
                        const std::string& options, const std::string& mode, double target,
                        const raster_image* image, const raster_colormap* map, int32_t type)
{
    char* file = nullptr;
    size_t file_bytes = 0;
    FILE* out = open_memstream(&file, &file_bytes);
    if (!out) fail("out of memory");
    const bool written = raster_write(image, out, map, type) == 0;
    if (std::fclose(out) != 0 || !written) fail("cannot encode " + name);
    bench_hash h;
    bench_hash_add(&h, reinterpret_cast<const uint8_t*>(file), file_bytes);
    std::free(file);
    g->cases.push_back({name, "rastwrite", mode, input, options, target, stored_bytes(image),
                        h.bytes, h.value, "bench_copy_floor", "-", mode == "pipe" ? "cat" : "floor"});
    std::fprintf(stderr, "make_inputs: %s\n", name.c_str());
}

void make_rastwrite_cases(generator* g, int w, int h, int bits_w, int bits_h)
{
    const std::string& dir = g->dir;
    const size_t pixels = size_t(w) * size_t(h);

    // A photograph as PPM, and the same through the 3-3-2 palette.
    std::vector<uint8_t> rgb_samples(3 * pixels), quantised(3 * pixels);
    const std::vector<rgb> palette = palette_332();
    std::vector<uint8_t> grey(pixels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const rgb c = photo(x, y, w, h);
            const rgb q = palette[index_332(c)];
            rgb_samples[3 * i] = c.r;
            rgb_samples[3 * i + 1] = c.g;
            rgb_samples[3 * i + 2] = c.b;
            quantised[3 * i] = q.r;
            quantised[3 * i + 1] = q.g;
            quantised[3 * i + 2] = q.b;
            grey[i] = luminance(c);
        }
    const std::string size = std::to_string(w) + " " + std::to_string(h);
    write_pnm(dir + "/photo.ppm", "P6\n" + size + "\n255\n", rgb_samples.data(), 3 * pixels);
    write_pnm(dir + "/colours.ppm", "P6\n" + size + "\n255\n", quantised.data(), 3 * pixels);
    write_pnm(dir + "/grey.pgm", "P5\n" + size + "\n255\n", grey.data(), pixels);

    image_ptr holder;
    for (const bool rgb_order : {false, true}) {
        raster_image* image = new_image(w, h, 24, &holder);
        for (int y = 0; y < h; ++y) {
            uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
            const uint8_t* s = rgb_samples.data() + 3 * size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x, p += 3, s += 3) {
                p[0] = rgb_order ? s[0] : s[2];
                p[1] = s[1];
                p[2] = rgb_order ? s[2] : s[0];
            }
        }
        if (rgb_order) {
            add_rastwrite_case(g, "ppm-rgb", "photo.ppm", "-trgb", "file", RASTWRITE_TARGET, image, nullptr,
                               RASTER_TYPE_RGB);
        } else {
            add_rastwrite_case(g, "ppm", "photo.ppm", "-", "file", RASTWRITE_TARGET, image, nullptr,
                               RASTER_TYPE_STANDARD);
            add_rastwrite_case(g, "ppm-encoded", "photo.ppm", "-tencoded", "file", RASTWRITE_ENCODED_TARGET, image,
                               nullptr, RASTER_TYPE_BYTE_ENCODED);
            // Into a pipe the length cannot be patched after the data: it
            // is counted in a pass of its own first.
            add_rastwrite_case(g, "ppm-encoded-pipe", "photo.ppm", "-tencoded", "pipe", 0, image,
                               nullptr, RASTER_TYPE_BYTE_ENCODED);
        }
    }

    // The colormap holds the colours used, in ascending order of 0xRRGGBB.
    std::vector<uint32_t> used;
    for (size_t i = 0; i < pixels; ++i)
        used.push_back(uint32_t(quantised[3 * i]) << 16 | uint32_t(quantised[3 * i + 1]) << 8 |
                       quantised[3 * i + 2]);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::vector<uint8_t> tables(3 * used.size());
    for (size_t i = 0; i < used.size(); ++i) {
        tables[i] = uint8_t(used[i] >> 16);
        tables[used.size() + i] = uint8_t(used[i] >> 8);
        tables[2 * used.size() + i] = uint8_t(used[i]);
    }
    const raster_colormap map = {RASTER_MAP_EQUAL_RGB, int32_t(used.size()),
                                 {tables.data(), tables.data() + used.size(),
                                  tables.data() + 2 * used.size()}};
    {
        raster_image* image = new_image(w, h, 8, &holder);
        for (int y = 0; y < h; ++y) {
            uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
            const uint8_t* s = quantised.data() + 3 * size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x, s += 3) {
                const uint32_t c = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
                p[x] = uint8_t(std::lower_bound(used.begin(), used.end(), c) - used.begin());
            }
        }
        add_rastwrite_case(g, "ppm256-c", "colours.ppm", "-c", "file", RASTWRITE_MAP_TARGET, image, &map,
                           RASTER_TYPE_STANDARD);
        add_rastwrite_case(g, "ppm256-c-encoded", "colours.ppm", "-ctencoded", "file", RASTWRITE_MAP_TARGET, image,
                           &map, RASTER_TYPE_BYTE_ENCODED);
    }
    {
        raster_image* image = new_image(w, h, 8, &holder);
        for (int y = 0; y < h; ++y)
            std::memcpy(image->data->image + size_t(y) * size_t(image->data->linebytes),
                        grey.data() + size_t(y) * size_t(w), size_t(w));
        add_rastwrite_case(g, "pgm", "grey.pgm", "-", "file", RASTWRITE_TARGET, image, nullptr,
                           RASTER_TYPE_STANDARD);
        add_rastwrite_case(g, "pgm-encoded", "grey.pgm", "-tencoded", "file", RASTWRITE_ENCODED_TARGET, image, nullptr,
                           RASTER_TYPE_BYTE_ENCODED);
    }
    {
        // The block diagram's ink as PBM; its rows are already stored rows
        // but for their padding.
        raster_image* image = new_image(bits_w, bits_h, 1, &holder);
        const size_t pbm_row = size_t(bits_w + 7) / 8;
        std::vector<uint8_t> bits(pbm_row * size_t(bits_h), 0);
        for (int y = 0; y < bits_h; ++y) {
            uint8_t* p = image->data->image + size_t(y) * size_t(image->data->linebytes);
            uint8_t* b = bits.data() + size_t(y) * pbm_row;
            for (int x = 0; x < bits_w; ++x) {
                const unsigned ink = diagram_ink(diagram(x, y, bits_w, bits_h));
                p[x / 8] |= uint8_t(ink << (7 - x % 8));
                b[x / 8] |= uint8_t(ink << (7 - x % 8));
            }
        }
        write_pnm(dir + "/lines.pbm",
                  "P4\n" + std::to_string(bits_w) + " " + std::to_string(bits_h) + "\n",
                  bits.data(), bits.size());
        add_rastwrite_case(g, "pbm", "lines.pbm", "-", "file", RASTWRITE_TARGET, image, nullptr,
                           RASTER_TYPE_STANDARD);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || argc > 4) fail("usage: make_inputs DIR [DIVISOR [large]]");
    const int divisor = argc >= 3 ? std::atoi(argv[2]) : 1;
    if (divisor < 1 || divisor > 1000) fail("DIVISOR must be 1 to 1000");
    generator g;
    g.dir = argv[1];
    if (argc == 4) {
        // Only the image larger than 2 GiB (27000 x 27000, 2.2 GB stored).
        if (std::string(argv[3]) != "large") fail("usage: make_inputs DIR [DIVISOR [large]]");
        make_large(&g, 27000 / divisor, 27000 / divisor, "24-bit-over-2gib");
        if (!bench_write_manifest(g.dir + "/" + BENCH_MANIFEST, g.cases))
            fail("cannot write the manifest");
        return 0;
    }
    // Odd widths, so rows carry padding and 1-bit rows end in a part byte.
    const int w = 6001 / divisor, h = 4000 / divisor;

    make_direct(&g, w, h, 24, RASTER_TYPE_STANDARD, "24-bit", true);
    make_direct(&g, w, h, 24, RASTER_TYPE_RGB, "24-bit-rgb", false);
    make_direct(&g, w, h, 32, RASTER_TYPE_STANDARD, "32-bit", false);
    make_8bit(&g, w, h, true, "8-bit-map");
    make_8bit(&g, w, h, false, "8-bit-grey");
    make_1bit(&g, 12001 / divisor, 9000 / divisor, "1-bit");
    make_encoded(&g, w, h, 8, "8-bit-encoded");
    make_encoded(&g, w, h, 24, "24-bit-encoded");
    make_tiny(&g, "1x1");
    // rastwrite, from PNM of 6000 x 4000 (1-bit: 12000 x 9000).
    make_rastwrite_cases(&g, 6000 / divisor, 4000 / divisor, 12000 / divisor, 9000 / divisor);

    if (!bench_write_manifest(g.dir + "/" + BENCH_MANIFEST, g.cases))
        fail("cannot write the manifest");
    return 0;
}
