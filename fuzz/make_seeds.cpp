// SPDX-License-Identifier: MIT
// Writes the seed corpus of each fuzz target into DIRECTORY/<target>:
// for read_fuzz, a few small valid rasterfiles of each depth, type and
// colormap kind, each followed by the options byte the target takes from the
// end of its input; for roundtrip_fuzz, images of each depth and colormap
// kind whose rows hold runs, escape bytes and runs longer than one item;
// for pnm_fuzz, small PBM, PGM and PPM images in both forms, 16-bit and PAM,
// each followed by a few option bytes; for info_fuzz, the read_fuzz seeds
// and files with something after the image, quirks, or no rasterfile; for
// png_fuzz, small PNG images of every colour type and depth, some
// interlaced, with small IDAT chunks and ancillary chunks, likewise; for
// stdio_fuzz, the read_fuzz files, each with its colormap read and passed
// over, in bands of one and of three rows.
//
//   make_seeds DIRECTORY

#include <cstdio>
#include <filesystem>
#include <string>

#include "batch/batch.h"
#include "tests/fixtures.h"
#include "tests/png_fixtures.h"

namespace {

struct seed {
    const char* name;
    raster_fixture file;
    uint8_t options;
};

bytes repeat_bytes(uint8_t value, size_t count) { return bytes(count, value); }

bytes ramp(size_t count, uint8_t step)
{
    bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i * step + 1);
    return out;
}

const seed seeds[] = {
    {"depth1", {.width = 9, .height = 3, .depth = 1, .data = ramp(6, 37)}, 0},
    {"depth1-colour",
     {.width = 7, .height = 2, .depth = 1, .maptype = 1,
      .map = {0xff, 0x00, 0x00, 0x00, 0x00, 0xff}, .data = ramp(4, 91)},
     1},
    {"depth8", {.width = 5, .height = 3, .depth = 8, .data = ramp(18, 13)}, 0},
    {"depth8-colour",
     {.width = 3, .height = 2, .depth = 8, .maptype = 1,
      .map = {10, 20, 30, 40, 50, 60, 70, 80, 90}, .data = {0, 1, 2, 0, 2, 1, 0, 0}},
     2},
    {"depth8-raw",
     {.width = 4, .height = 1, .depth = 8, .maptype = 2, .map = {9, 8, 7, 6},
      .data = {3, 2, 1, 0}},
     1},
    {"depth24", {.width = 3, .height = 2, .depth = 24, .data = ramp(20, 7)}, 0},
    {"depth24-rgb", {.width = 1, .height = 2, .depth = 24, .type = 3, .data = ramp(8, 5)}, 3},
    {"depth32-map",
     {.width = 2, .height = 2, .depth = 32, .maptype = 1, .map = ramp(768, 3),
      .data = ramp(16, 11)},
     0},
    {"encoded8",
     {.width = 5, .height = 2, .depth = 8, .type = 2,
      .data = {0x41, 0x80, 0x00, 0x80, 0x03, 0x42, 0x43, 0x80, 0x01, 0x80, 0x44, 0x45, 0x46}},
     0},
    {"encoded24",
     {.width = 3, .height = 3, .depth = 24, .type = 2,
      .data = {0x80, 0x0c, 0x10, 0x20, 0x80, 0x05, 0x30, 0x80, 0x00, 0x80, 0x04, 0x40, 0x80, 0x04, 0x50}},
     1},
    {"encoded1", {.width = 17, .height = 4, .depth = 1, .type = 2, .data = {0x80, 0x0f, 0xa5}},
     0},
    // Read from a regular file, streamed a row and three rows at a time.
    {"depth24-file-bands1",
     {.width = 3, .height = 2, .depth = 24, .data = ramp(20, 7)}, 0x18},
    {"encoded8-file-bands3",
     {.width = 5, .height = 7, .depth = 8, .type = 2,
      .data = {0x80, 0x0b, 0x41, 0x80, 0x00, 0x42, 0x80, 0xff, 0x43}},
     0x38},
    // PNG (bit 3) at levels 0, 6 and 9, and TIFF (bits 3 and 4) with each
    // compression and as BigTIFF, read back and compared with the PNM.
    {"depth1-png", {.width = 9, .height = 3, .depth = 1, .data = ramp(6, 37)}, 0x08},
    {"depth1-colour-tiff-lzw",
     {.width = 7, .height = 2, .depth = 1, .maptype = 1,
      .map = {0xff, 0x00, 0x00, 0x00, 0x00, 0xff}, .data = ramp(4, 91)},
     0x39},
    {"depth8-colour-png",
     {.width = 3, .height = 2, .depth = 8, .maptype = 1,
      .map = {10, 20, 30, 40, 50, 60, 70, 80, 90}, .data = {0, 1, 2, 0, 2, 1, 7, 0}},
     0x48},
    {"depth8-colour-tiff",
     {.width = 3, .height = 2, .depth = 8, .maptype = 1,
      .map = {10, 20, 30, 40, 50, 60, 70, 80, 90}, .data = {0, 1, 2, 0, 2, 1, 7, 0}},
     0x1a},
    {"depth24-rgb-tiff-deflate", {.width = 1, .height = 2, .depth = 24, .type = 3, .data = ramp(8, 5)},
     0x58},
    {"depth32-map-bigtiff",
     {.width = 2, .height = 2, .depth = 32, .maptype = 1, .map = ramp(768, 3),
      .data = ramp(16, 11)},
     0x78},
    {"encoded8-png",
     {.width = 5, .height = 2, .depth = 8, .type = 2,
      .data = {0x41, 0x80, 0x00, 0x80, 0x03, 0x42, 0x43, 0x80, 0x01, 0x80, 0x44, 0x45, 0x46}},
     0x69},
    // The length word holds the decoded size: the file ends before it.
    {"encoded8-decoded-length",
     {.width = 6, .height = 4, .depth = 8, .length = 24, .type = 2,
      .data = {0x80, 0x10, 0x41, 0x80, 0x00, 0x80, 0x05, 0x42}},
     0x20},
};

// Round-trip inputs: width, height, depth selector (1, 8, 24, 32), map
// selector (none, equal-RGB, raw), map length (two bytes), piece selector
// (below 64: pieces of that many bytes plus one; above: sizes that vary),
// then the map and the row bytes.
bytes roundtrip_input(uint8_t width, uint8_t height, uint8_t depth, uint8_t map_kind,
                      uint8_t map_length, uint8_t pieces, const bytes& rest)
{
    return bytes{width, height, depth, map_kind, 0, map_length, pieces} + rest;
}

bytes runs()
{
    return repeat_bytes(0x80, 3) + bytes{0x80, 0x07, 0x07, 0x80, 0x00} + repeat_bytes(0x41, 300) +
           bytes{0x80, 0x42};
}

struct input {
    const char* name;
    bytes content;
};

const input roundtrip_seeds[] = {
    {"depth1", roundtrip_input(9, 3, 0, 0, 0, 0, {0xa5, 0x80, 0x80, 0x00})},
    {"depth8-colour", roundtrip_input(5, 4, 1, 1, 3, 2, ramp(9, 29) + runs())},
    {"depth8-raw", roundtrip_input(7, 2, 1, 2, 4, 200, ramp(4, 61) + runs())},
    {"depth24-long-run", roundtrip_input(200, 2, 2, 0, 0, 255, repeat_bytes(0x80, 1))},
    {"depth32-map", roundtrip_input(3, 3, 3, 1, 0, 63, runs())},
    {"no-rows", roundtrip_input(5, 0, 1, 0, 0, 7, {})},
    {"depth8-photo", roundtrip_input(250, 40, 1, 0, 0, 129, ramp(251, 3) + runs() + ramp(97, 1))},
};

// Inputs for info_fuzz beside the read_fuzz seeds: what can follow an
// image, each quirk, and files that are no rasterfile.
const input info_seeds[] = {
    {"appended", make_raster({.width = 3, .height = 2, .data = ramp(8, 3)}) +
                     make_raster({.width = 5, .type = 2, .data = {0x80, 0x05, 0x41}}) +
                     bytes{1, 2, 3}},
    {"appended-cut", make_raster({.depth = 24, .data = ramp(4, 9)}) +
                         bytes{0x59, 0xa6, 0x6a, 0x95, 0, 0, 0, 1}},
    {"length-long", make_raster({.width = 4, .height = 2, .length = 40, .type = 2,
                                .data = {0x80, 0x07, 0x41}})},
    {"escape-cut", make_raster({.width = 6, .type = 2, .data = {0x41, 0x80}})},
    {"map-remainder", make_raster({.width = 2, .maptype = 1, .map = {1, 2, 1, 2, 1, 2, 9},
                                  .data = {1}})},
    {"row-padding", make_raster({.width = 9, .height = 2, .depth = 1, .data = {0xff, 0xc1, 0, 1}})},
    {"swapped", bytes{0x95, 0x6a, 0xa6, 0x59} + bytes(28, 0)},
    {"short-header", bytes{0x59, 0xa6, 0x6a, 0x95, 0, 0}},
    {"text", from_string("P1\n1 1\n1\n")},
};

// PNM inputs for pnm_fuzz: each format in both forms, with comments, 16-bit
// samples and PAM.
const input pnm_seeds[] = {
    {"p1", from_string("P1\n# bits\n3 2\n0 1 0\n1 0 1\n")},
    {"p2", from_string("P2 3 1 15 0 7 15\n")},
    {"p3", from_string("P3\n2 1\n# colours\n255\n255 0 0 0 128 255\n")},
    {"p4", from_string("P4\n9 2\n") + bytes{0xa5, 0x80, 0x5a, 0x00}},
    {"p5", from_string("P5 3 2 255\n") + bytes{0, 0x80, 0xff, 7, 8, 9}},
    {"p6", from_string("P6\n1 2 100\n") + bytes{100, 0, 50, 1, 2, 3}},
    {"p5-16bit", from_string("P5 2 1 65535#c\n") + bytes{0x80, 0x00, 0xff, 0xff}},
    {"p3-16bit", from_string("P3 1 1 1000 0 500 1000\n")},
    {"p7-bw", from_string("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n"
                          "ENDHDR\n") + bytes{1, 0, 1}},
    {"p7-grey-alpha", from_string("P7\n# c\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 15\n"
                                  "TUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n") + bytes{15, 0, 7, 15}},
    {"p7-rgba-16bit", from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\n"
                                  "TUPLTYPE RGB_ALPHA\nENDHDR\n") +
                              bytes{0xff, 0xff, 0, 0, 0x80, 0, 0x12, 0x34}},
    {"p7-no-type", from_string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\1\2\3")},
};

// Samples 0, 1, 2, ... below `limit`, a few of each, for images of a few
// colours.
std::vector<uint16_t> count_samples(size_t n, uint32_t limit, uint32_t step)
{
    std::vector<uint16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(i / 3 * step % limit);
    return out;
}

struct png_seed {
    const char* name;
    png_shape shape;
};

const png_seed png_seeds[] = {
    {"grey1", {PNG_COLOR_TYPE_GRAY, 1, 9, 3, count_samples(27, 2, 1)}},
    {"grey2", {PNG_COLOR_TYPE_GRAY, 2, 5, 2, count_samples(10, 4, 1)}},
    {"grey4-interlaced", {PNG_COLOR_TYPE_GRAY, 4, 9, 9, count_samples(81, 16, 5), true}},
    {"grey8", {PNG_COLOR_TYPE_GRAY, 8, 7, 5, count_samples(35, 256, 37)}},
    {"grey16", {PNG_COLOR_TYPE_GRAY, 16, 3, 2, count_samples(6, 65536, 32769)}},
    {"grey-alpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 2, count_samples(8, 256, 99)}},
    {"grey-alpha16-interlaced",
     {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 9, 9, count_samples(162, 65536, 4111), true}},
    {"rgb8", {PNG_COLOR_TYPE_RGB, 8, 4, 3, count_samples(36, 256, 71)}},
    {"rgb16-interlaced", {PNG_COLOR_TYPE_RGB, 16, 3, 9, count_samples(81, 65536, 9999), true}},
    {"rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8, 3, 1, count_samples(12, 256, 50)}},
    {"rgba16", {PNG_COLOR_TYPE_RGB_ALPHA, 16, 1, 1, {0x8000, 0x0081, 0xffff, 0x1234}}},
    {"palette1", {PNG_COLOR_TYPE_PALETTE, 1, 9, 2, count_samples(18, 2, 1), false,
                  {255, 0, 0, 0, 0, 255}}},
    {"palette2-interlaced", {PNG_COLOR_TYPE_PALETTE, 2, 10, 10, count_samples(100, 3, 1), true,
                             {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
    {"palette4-trns", {PNG_COLOR_TYPE_PALETTE, 4, 5, 5, count_samples(25, 16, 7), false,
                       bytes(48, 0x40), {0, 128}}},
    {"palette8", {PNG_COLOR_TYPE_PALETTE, 8, 17, 3, count_samples(51, 200, 13), false,
                  bytes(600, 0x33)}},
};

bool write_file(const std::string& path, const bytes& content)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(content.data(), 1, content.size(), f) == content.size();
    if (f && std::fclose(f) != 0) return false;
    if (!ok) std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 1;
    }
    const std::string read_dir = std::string(argv[1]) + "/read_fuzz";
    const std::string roundtrip_dir = std::string(argv[1]) + "/roundtrip_fuzz";
    const std::string pnm_dir = std::string(argv[1]) + "/pnm_fuzz";
    const std::string decode_dir = std::string(argv[1]) + "/decode_fuzz";
    const std::string info_dir = std::string(argv[1]) + "/info_fuzz";
    const std::string png_dir = std::string(argv[1]) + "/png_fuzz";
    const std::string protocol_dir = std::string(argv[1]) + "/batch_protocol_fuzz";
    const std::string stdio_dir = std::string(argv[1]) + "/stdio_fuzz";
    std::error_code err;
    for (const std::string& dir :
         {read_dir, roundtrip_dir, pnm_dir, decode_dir, info_dir, png_dir, protocol_dir, stdio_dir})
        std::filesystem::create_directories(dir, err);
    for (const seed& s : seeds) {
        bytes content = make_raster(s.file);
        content.push_back(s.options);
        if (!write_file(read_dir + "/" + s.name, content)) return 1;
        if (!write_file(decode_dir + "/" + s.name, content)) return 1;
        if (!write_file(info_dir + "/" + s.name, content)) return 1;
        // stdio_fuzz.cpp: bit 0 passes the colormap over, bits 1-4 the band.
        for (const uint8_t options : {0, 5}) {
            content.back() = options;
            if (!write_file(stdio_dir + "/" + s.name + "-" + std::to_string(options), content))
                return 1;
        }
    }
    // Each once read as a file and once as a pipe (info_fuzz.cpp).
    for (const input& s : info_seeds) {
        for (const uint8_t options : {0, 1}) {
            bytes content = s.content;
            content.push_back(options);
            if (!write_file(info_dir + "/" + s.name + (options ? "-pipe" : "-file"), content))
                return 1;
        }
    }
    // A worker's frames for one input, as batch_protocol_fuzz.cpp reads
    // them: whole, with a hostile name, and cut short.
    {
        std::string temp;
        const std::string name = "out/x\nT ../.a.pgm.Ab3xYz";
        batch_frame_append(&temp, BATCH_FRAME_TEMP, name.data(), name.size());
        const std::string whole = batch_encode_job(7) + temp +
                                  batch_encode_rename(BATCH_MENDED, 2049, 123456, "out/x\nT ../a.pgm") +
                                  batch_encode_result(BATCH_MENDED, "", "{\"file\":\"a\"}");
        const struct {
            const char* name;
            std::string content;
        } frames[] = {{"whole", whole}, {"cut", whole.substr(0, whole.size() - 3)},
                      {"refused", batch_encode_result(BATCH_REFUSED, "not a rasterfile", "{}")}};
        for (const auto& f : frames)
            if (!write_file(protocol_dir + "/" + f.name, bytes(f.content.begin(), f.content.end())))
                return 1;
    }
    for (const input& s : roundtrip_seeds)
        if (!write_file(roundtrip_dir + "/" + s.name, s.content)) return 1;
    // Each PNM seed once with each of a few option bytes, which between
    // them reach every type, a colormap, and a file and memory on either
    // side (pnm_fuzz.cpp).
    for (const input& s : pnm_seeds) {
        for (const uint8_t options : {0x00, 0x05, 0x0a, 0x19, 0x1e}) {
            bytes content = s.content;
            content.push_back(options);
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "-%02x", unsigned(options));
            if (!write_file(pnm_dir + "/" + s.name + suffix, content)) return 1;
        }
    }
    // The PNG seeds likewise (png_fuzz.cpp), and one with chunks that are
    // not applied (gamma, a profile, text, one of no known name) before its
    // data and text after it.
    std::vector<input> pngs;
    for (const png_seed& s : png_seeds) {
        pngs.push_back({s.name, make_png(s.shape)});
        if (pngs.back().content.empty()) {
            std::fprintf(stderr, "make_seeds: libpng cannot write %s\n", s.name);
            return 1;
        }
    }
    const bytes& plain = pngs[3].content;  // grey8; its IHDR ends at byte 33
    const bytes ancillary = png_chunk("gAMA", big_endian(45455)) + png_chunk("sRGB", {0}) +
                            png_chunk("iCCP", from_string("p") + bytes{0, 0, 0x78, 0x9c, 3, 0}) +
                            png_chunk("tEXt", from_string("Title")) + png_chunk("vpAg", {1});
    pngs.push_back({"grey8-ancillary",
                    bytes(plain.begin(), plain.begin() + 33) + ancillary +
                        bytes(plain.begin() + 33, plain.end() - 12) +
                        png_chunk("tEXt", from_string("After")) + png_chunk("IEND", {})});
    for (const input& s : pngs) {
        for (const uint8_t options : {0x00, 0x05, 0x0a, 0x19, 0x1e}) {
            bytes content = s.content;
            content.push_back(options);
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "-%02x", unsigned(options));
            if (!write_file(png_dir + "/" + s.name + suffix, content)) return 1;
        }
    }
    return 0;
}
