// SPDX-License-Identifier: MIT
// codec_user: a program embedding the codec alone, linked with nothing
// else of the project's: it reads a whole rasterfile into memory, hands it
// to the codec through a read callback, and decodes the stored rows with a
// limit of its own. Prints what rasterinfo prints, then the inspection's
// verdict; exits 1 with the codec's message for a file it refuses. With
// no file, decodes a small byte-encoded rasterfile built here.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster/raster_input.h"
#include "raster/raster_examine.h"

namespace {

// The caller's own input: bytes in memory, handed out by a callback as a
// stream would give them.
struct memory_reader {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int64_t read_memory(void* user, uint8_t* buf, size_t n)
{
    auto* r = static_cast<memory_reader*>(user);
    const size_t k = n < r->size - r->at ? n : r->size - r->at;
    std::memcpy(buf, r->data + r->at, k);
    r->at += k;
    return int64_t(k);
}

// A 3 x 2 depth-8 byte-encoded rasterfile, grey, a run of three 07 and
// the rest literal: stored rows 07 07 07 00 / 07 09 09 00.
std::vector<uint8_t> small_rasterfile()
{
    const int32_t words[8] = {RASTER_MAGIC, 3, 2, 8, 8, RASTER_TYPE_BYTE_ENCODED, 0, 0};
    std::vector<uint8_t> file;
    for (const int32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(uint8_t(uint32_t(w) >> shift));
    const uint8_t data[8] = {0x80, 2, 7, 0, 7, 9, 9, 0};
    file.insert(file.end(), data, data + sizeof data);
    return file;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::vector<uint8_t> file;
    if (argc > 1) {
        FILE* in = std::fopen(argv[1], "rb");
        if (!in) return 2;
        uint8_t block[4096];
        for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;)
            file.insert(file.end(), block, block + n);
        std::fclose(in);
    } else {
        file = small_rasterfile();
    }

    static const raster_io io = {read_memory, nullptr};
    memory_reader reader{file.data(), file.size(), 0};
    raster_source source;
    if (raster_source_open(&source, &io, &reader, -1, nullptr, 0) != 0) return 2;
    raster_input image{};
    image.limits.max_image_bytes = 64 << 20;
    char message[256];
    if (raster_input_prepare(&source, &image, message, sizeof message) != 0) {
        std::printf("refused: %s\n", message);
        raster_source_close(&source);
        return 1;
    }
    raster_rows rows;
    raster_rows_open(&rows, &source, &image);
    const raster_header& h = image.header;
    const uint64_t bytes = image.decoder.image_bytes;
    uint32_t hash = 2166136261u;
    for (uint64_t at = 0; at < bytes;) {
        const size_t n = size_t(bytes - at < 4096 ? bytes - at : 4096);
        const uint8_t* p = raster_rows_need(&rows, n);
        if (!p) return 2;
        for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
        raster_rows_consume(&rows, n);
        at += n;
    }
    const int32_t entries = h.maptype == RASTER_MAP_EQUAL_RGB ? h.maplength / 3 : h.maplength;
    std::printf("%d x %d, depth %d, type %d, colormap type %d of %d entries, "
                "%llu stored bytes, fnv1a %08x\n",
                h.width, h.height, h.depth, h.type, image.has_tables ? h.maptype : 0,
                image.has_tables ? entries : 0, static_cast<unsigned long long>(bytes),
                unsigned(hash));
    raster_input_release(&image);
    raster_source_close(&source);

    raster_source again;
    raster_source_open_memory(&again, file.data(), file.size(), true);
    raster_inspection record;
    (void)raster_inspect(&again, nullptr, &record);
    std::printf("%s\n", raster_verdict_name(record.verdict));
    raster_source_close(&again);
    return 0;
}
