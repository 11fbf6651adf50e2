// SPDX-License-Identifier: MIT
// Shared by the input generator and the timing driver: the list of cases
// and the checksum that proves an output right before it is timed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One timed conversion: `rastconv [options] input`. Its wall time is set
// against `cat` of the input, or of the expected output where the two sizes
// differ (1-bit and byte-encoded inputs, plain output).
struct bench_case {
    std::string name;
    std::string input;     // file name inside the scratch directory
    std::string options;   // "-" for none, else one option such as "-p"
    std::string baseline;  // "input" or "output": what cat copies
    double target;         // largest acceptable ratio to cat; 0 for none
    uint64_t stored_bytes; // linebytes x height of the stored image
    uint64_t output_bytes; // expected output size
    uint64_t output_hash;  // expected output checksum (bench_hash)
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
        std::fprintf(f, "%s %s %s %s %.2f %llu %llu %016llx\n", c.name.c_str(), c.input.c_str(),
                     c.options.c_str(), c.baseline.c_str(), c.target,
                     (unsigned long long)c.stored_bytes, (unsigned long long)c.output_bytes,
                     (unsigned long long)c.output_hash);
    return std::fclose(f) == 0;
}

inline bool bench_read_manifest(const std::string& path, std::vector<bench_case>* cases)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char name[128], input[128], options[32], baseline[16];
    double target;
    unsigned long long stored, out_bytes, hash;
    while (std::fscanf(f, "%127s %127s %31s %15s %lf %llu %llu %llx", name, input, options,
                       baseline, &target, &stored, &out_bytes, &hash) == 8)
        cases->push_back({name, input, options, baseline, target, stored, out_bytes, hash});
    std::fclose(f);
    return !cases->empty();
}
