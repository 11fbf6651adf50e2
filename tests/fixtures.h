// SPDX-License-Identifier: MIT
// Byte builders for rasterfile fixtures, and a runner for the built tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

inline void put_word(bytes& out, int32_t v)
{
    const uint32_t u = uint32_t(v);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(u >> shift));
}

// Marks a size field that make_raster fills in from the bytes given.
constexpr int32_t FROM_CONTENT = INT32_MIN;

struct raster_fixture {
    int32_t width = 1;
    int32_t height = 1;
    int32_t depth = 8;
    int32_t length = FROM_CONTENT;  // the size of `data` unless set
    int32_t type = 1;
    int32_t maptype = 0;
    int32_t maplength = FROM_CONTENT;  // the size of `map` unless set
    bytes map;
    bytes data;
    int32_t magic = 0x59a66a95;
};

// The file: header, colormap section, image data.
inline bytes make_raster(const raster_fixture& f)
{
    bytes out;
    put_word(out, f.magic);
    put_word(out, f.width);
    put_word(out, f.height);
    put_word(out, f.depth);
    put_word(out, f.length == FROM_CONTENT ? int32_t(f.data.size()) : f.length);
    put_word(out, f.type);
    put_word(out, f.maptype);
    put_word(out, f.maplength == FROM_CONTENT ? int32_t(f.map.size()) : f.maplength);
    out.insert(out.end(), f.map.begin(), f.map.end());
    out.insert(out.end(), f.data.begin(), f.data.end());
    return out;
}

inline bytes operator+(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes from_string(const std::string& s) { return bytes(s.begin(), s.end()); }

struct run_result {
    int status = -1;    // exit status, or 128 + signal
    std::string out;    // standard output
    std::string err;    // standard error
};

// Defined when the tests and the tools are built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define RASTCONV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RASTCONV_TEST_ASAN 1
#endif
#endif

// How a run is bounded and where its standard output goes.
struct run_options {
    uint64_t memory_bytes = 0;  // address-space limit of the program, 0 for none
    int cpu_seconds = 0;        // CPU-time limit; past it the program is killed
    const char* stdout_path = nullptr;  // send standard output here instead of capturing it
    bool stdout_closed_pipe = false;    // standard output is a pipe that nobody reads
    bool ignore_sigpipe = false;        // start the program with SIGPIPE ignored
    bool stdin_pipe = false;    // standard input is a pipe fed with the input, not a file
    bool stdout_pipe = false;   // standard output is a pipe, drained into `out`
};

// Runs a program with arguments, feeding `input` on standard input (an empty
// file when empty). Defined in run_program.cpp.
run_result run_program(const std::vector<std::string>& argv, const bytes& input = {},
                       const run_options& options = {});

// A new empty directory for one case, removed with everything in it when
// the case ends.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Writes bytes to a fresh file in the test's temporary directory; returns its path.
std::string write_temp_file(const std::string& name, const bytes& content);

using file_ptr = std::unique_ptr<FILE, decltype(&std::fclose)>;

// A stream holding exactly these bytes (a temporary file, so empty works too).
inline file_ptr stream_of(const bytes& content)
{
    file_ptr f(std::tmpfile(), &std::fclose);
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f.get());
    std::rewind(f.get());
    return f;
}
