// SPDX-License-Identifier: MIT
// rastwrite: writes a PBM, PGM, PPM or PAM image as a Sun rasterfile.
//
//   rastwrite [-t standard|rgb|encoded] [-c] [pnmfile]
//
// Reads the named file, or standard input, and writes the rasterfile on
// standard output: depth 1 for PBM, depth 8 for PGM, depth 24 for PPM (PAM
// as the one its tuple type matches), or depth 8 with a colormap when asked.
// The whole image is built in memory before the first byte is written, so a
// refused image leaves standard output empty.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster/raster.h"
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

// Each rasterfile row is padded to 16 bits; the padding is written as zeros.
uint8_t* clear_row(raster_image* image, int32_t r)
{
    const size_t linebytes = size_t(image->data->linebytes);
    uint8_t* row = image->data->image + size_t(r) * linebytes;
    std::memset(row, 0, linebytes);
    return row;
}

// PBM samples are 1 for black, and a set bit in a depth-1 rasterfile is
// black too; the first pixel of each byte is its most significant bit.
void pack_bits(const pnm_image& pnm, raster_image* image)
{
    const size_t cols = size_t(pnm.cols);
    for (int32_t r = 0; r < pnm.rows; ++r) {
        uint8_t* out = clear_row(image, r);
        const uint8_t* in = pnm.samples + size_t(r) * cols;
        for (size_t x = 0; x < cols; ++x) out[x / 8] |= uint8_t(in[x] << (7 - x % 8));
    }
}

// Grey levels, one byte per pixel.
void copy_grey(const pnm_image& pnm, raster_image* image)
{
    const size_t cols = size_t(pnm.cols);
    for (int32_t r = 0; r < pnm.rows; ++r)
        std::memcpy(clear_row(image, r), pnm.samples + size_t(r) * cols, cols);
}

// Depth-24 pixels are stored blue, green, red, except in RGB-type files.
void copy_colour(const pnm_image& pnm, raster_image* image, bool rgb_order)
{
    const size_t cols = size_t(pnm.cols);
    const int red = rgb_order ? 0 : 2;
    const int blue = 2 - red;
    for (int32_t r = 0; r < pnm.rows; ++r) {
        uint8_t* out = clear_row(image, r);
        const uint8_t* in = pnm.samples + size_t(r) * cols * 3;
        for (size_t x = 0; x < cols; ++x, in += 3, out += 3) {
            out[red] = in[0];
            out[1] = in[1];
            out[blue] = in[2];
        }
    }
}

uint32_t pixel_at(const uint8_t* sample)
{
    return uint32_t(sample[0]) << 16 | uint32_t(sample[1]) << 8 | sample[2];
}

// The image's distinct colours as 0xRRGGBB in ascending order, so the same
// pixels always give the same colormap. Returns false past 256 colours.
bool collect_palette(const uint8_t* samples, size_t pixels, std::vector<uint32_t>& palette)
{
    std::vector<uint64_t> seen(size_t(1) << 18);  // one bit for each of 2^24 colours
    size_t count = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t c = pixel_at(samples + 3 * i);
        uint64_t& word = seen[c >> 6];
        const uint64_t bit = uint64_t(1) << (c & 63);
        if (word & bit) continue;
        if (++count > 256) return false;
        word |= bit;
    }
    palette.clear();
    for (size_t w = 0; w < seen.size(); ++w)
        for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1)
            palette.push_back(uint32_t(w * 64 + size_t(__builtin_ctzll(bits))));
    return true;
}

struct colormap_tables {
    uint8_t red[256];
    uint8_t green[256];
    uint8_t blue[256];
};

// A PPM of at most 256 colours as colormap indexes, with its equal-RGB map.
void index_colours(const pnm_image& pnm, raster_image* image, colormap_tables* tables,
                   raster_colormap* map)
{
    const size_t pixels = size_t(pnm.cols) * size_t(pnm.rows);
    std::vector<uint32_t> palette;
    if (!collect_palette(pnm.samples, pixels, palette))
        pm_error("the image has more than 256 colours, too many for a colormap");
    for (size_t i = 0; i < palette.size(); ++i) {
        tables->red[i] = uint8_t(palette[i] >> 16);
        tables->green[i] = uint8_t(palette[i] >> 8);
        tables->blue[i] = uint8_t(palette[i]);
    }
    *map = {RASTER_MAP_EQUAL_RGB, int32_t(palette.size()),
            {tables->red, tables->green, tables->blue}};

    const size_t cols = size_t(pnm.cols);
    for (int32_t r = 0; r < pnm.rows; ++r) {
        uint8_t* out = clear_row(image, r);
        const uint8_t* in = pnm.samples + size_t(r) * cols * 3;
        for (size_t x = 0; x < cols; ++x, in += 3) {
            const auto at = std::lower_bound(palette.begin(), palette.end(), pixel_at(in));
            out[x] = uint8_t(at - palette.begin());
        }
    }
}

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
    const int32_t depth =
        pnm.format == PBM_FORMAT ? 1 : pnm.format == PPM_FORMAT && !indexed ? 24 : 8;
    // The header's length word is signed 32-bit, which bounds the stored rows.
    const int64_t image_bytes = raster_image_bytes(pnm.cols, pnm.rows, depth);
    if (image_bytes < 0 || image_bytes > INT32_MAX)
        pm_error("a %d x %d image is too large for a depth-%d rasterfile", pnm.cols, pnm.rows,
                 depth);

    status = pnm_readpnmsamples(in, &pnm);
    if (status != PNM_OK)
        pm_error("unable to read the PNM image: %s", pnm_error_text(&pnm, status));
    pm_close(in);
    raster_image* image = raster_image_create(pnm.cols, pnm.rows, depth);
    if (!image) pm_error("out of memory for a %d x %d image", pnm.cols, pnm.rows);

    static colormap_tables tables;
    raster_colormap map{};
    if (pnm.format == PBM_FORMAT) {
        pack_bits(pnm, image);
    } else if (pnm.format == PGM_FORMAT) {
        copy_grey(pnm, image);
        if (indexed) grey_ramp(&tables, &map);
    } else if (indexed) {
        index_colours(pnm, image, &tables, &map);
    } else {
        copy_colour(pnm, image, type == RASTER_TYPE_RGB);
    }

    // A rasterfile has no alpha plane; say so rather than lose it silently.
    pm_message("writing depth-%d %s rasterfile%s%s", int(depth), type_label(type),
               indexed ? " with colormap" : "", pnm.alpha ? " (alpha channel dropped)" : "");
    errno = 0;
    if (raster_write(image, stdout, indexed ? &map : nullptr, type) == -1)
        pm_error("unable to write the rasterfile%s%s", errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    raster_image_free(image);
    std::free(pnm.samples);
    pm_close(stdout);
    return EXIT_SUCCESS;
}
