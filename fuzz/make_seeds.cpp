// Writes the seed corpus, DIRECTORY/read_fuzz for the reading target: a few small valid
// rasterfiles of each depth, type and colormap kind, each followed by the
// options byte the target takes from the end of its input.
//
//   make_seeds DIRECTORY

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/fixtures.h"

namespace {

struct seed {
    const char* name;
    raster_fixture file;
    uint8_t options;
};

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
};

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 1;
    }
    const std::string dir = std::string(argv[1]) + "/read_fuzz";
    std::error_code err;
    std::filesystem::create_directories(dir, err);
    for (const seed& s : seeds) {
        bytes content = make_raster(s.file);
        content.push_back(s.options);
        const std::string path = dir + "/" + s.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
