// SPDX-License-Identifier: MIT
// Shared by the input generator and the timing driver: the list of cases
// and the checksum that proves an output right before it is timed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One timed conversion: `program [options] input`, run the way `mode`
// says, with its wall time set against `cat` run the same way on the larger
// of the input and the expected output:
//   file:  program [options] input > out        cat file > out
//   stdin: program [options] < input > out      cat < file > out
//   pipe:  program [options] input | cat > out  cat file | cat > out
// Beside cat every case has a floor, a program beside the tool run the
// same way: copy_floor on cat's file (the bytes through user space into a
// new file), or png_floor or tiff_floor on a file of its own (the rows a
// PNG or TIFF is written from), which must then write the expected output.
// The target is a largest ratio to cat, to the floor, or to the ratio to
// cat of another case (the TIFF of an image against its PNM).
// New rows only need a line in make_inputs; compare runs whatever the
// manifest lists.
struct bench_case {
    std::string name;
    std::string program;   // "rastconv", or another tool built beside it
    std::string mode;      // "file", "stdin" or "pipe"
    std::string input;     // file name inside the scratch directory
    std::string options;   // "-" for none, else one option such as "-p"
    double target;         // largest acceptable ratio to target_base; 0 for none
    uint64_t stored_bytes; // linebytes x height of the stored image
    uint64_t output_bytes; // expected output size
    uint64_t output_hash;  // expected output checksum (bench_hash)
    std::string baseline = "bench_copy_floor";  // the floor timed against the tool
    std::string baseline_input = "-"; // its input file; "-" for cat's choice
    std::string target_base = "cat";  // "cat", "floor", or the name of an earlier case
};

constexpr const char* BENCH_MANIFEST = "manifest.txt";

// FNV-1a, 64 bits. Not fast, but simple and independent of chunking.
struct bench_hash {
    uint64_t value = 0xcbf29ce484222325u;
    uint64_t bytes = 0;
};

inline void bench_hash_add(bench_hash* h, const uint8_t* data, size_t count)
{
    uint64_t v = h->value;
    for (size_t i = 0; i < count; ++i) v = (v ^ data[i]) * 0x100000001b3u;
    h->value = v;
    h->bytes += count;
}

inline bool bench_write_manifest(const std::string& path, const std::vector<bench_case>& cases)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (const bench_case& c : cases)
        std::fprintf(f, "%s %s %s %s %s %.2f %llu %llu %016llx %s %s %s\n", c.name.c_str(),
                     c.program.c_str(), c.mode.c_str(), c.input.c_str(), c.options.c_str(),
                     c.target, (unsigned long long)c.stored_bytes,
                     (unsigned long long)c.output_bytes, (unsigned long long)c.output_hash,
                     c.baseline.c_str(), c.baseline_input.c_str(), c.target_base.c_str());
    return std::fclose(f) == 0;
}

inline bool bench_read_manifest(const std::string& path, std::vector<bench_case>* cases)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char name[128], program[64], mode[16], input[128], options[32], baseline[64], base_input[128],
        target_base[128];
    double target;
    unsigned long long stored, out_bytes, hash;
    while (std::fscanf(f, "%127s %63s %15s %127s %31s %lf %llu %llu %llx %63s %127s %127s", name,
                       program, mode, input, options, &target, &stored, &out_bytes, &hash,
                       baseline, base_input, target_base) == 12)
        cases->push_back({name, program, mode, input, options, target, stored, out_bytes, hash,
                          baseline, base_input, target_base});
    std::fclose(f);
    return !cases->empty();
}
