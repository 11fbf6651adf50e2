// SPDX-License-Identifier: MIT
// The check every table of conversions makes: the PNG and TIFF outputs of
// an input hold exactly the pixels of its PNM output, and the format's
// own checkers accept them.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoded_image.h"
#include "fixtures.h"

// The format options tried by default: each format with its defaults.
inline const std::vector<std::vector<std::string>>& image_formats()
{
    static const std::vector<std::vector<std::string>> formats = {{"-f", "png"}, {"-f", "tiff"}};
    return formats;
}

// The full path of a program found in PATH, or "".
inline std::string find_tool(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// What another reader says of an output: pngcheck for a PNG, tiffinfo (of
// libtiff's tools) for a TIFF. Either must accept it with no word on
// standard error. Without the tool (.ci/run installs both) nothing is
// checked, and that is said once.
inline void expect_checker_accepts(const std::string& image, bool png)
{
    const char* tool = png ? "pngcheck" : "tiffinfo";
    static const std::string pngcheck = find_tool("pngcheck"), tiffinfo = find_tool("tiffinfo");
    const std::string& path = png ? pngcheck : tiffinfo;
    if (path.empty()) {
        static bool said[2];
        if (!said[png]) std::fprintf(stderr, "note: %s not found; its check is left out\n", tool);
        said[png] = true;
        return;
    }
    const std::string file =
        write_temp_file(png ? "checked.png" : "checked.tif", bytes(image.begin(), image.end()));
    const run_result r = run_program({path, png ? "-q" : "-D", file});
    std::remove(file.c_str());
    EXPECT_EQ(r.status, 0) << tool << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "") << tool;
}

// Runs argv (the program and its arguments) once more for each of
// `formats`, appended, on `input`, and expects each output to read back as
// the pixels of `pnm`, the PNM output of the same run.
inline void expect_same_pixels(const std::string& pnm, const std::vector<std::string>& argv,
                               const bytes& input, const run_options& options = {},
                               const std::vector<std::vector<std::string>>& formats = image_formats())
{
    const decoded_image want = decode_pnm(pnm);
    ASSERT_EQ(want.error, "");
    for (const std::vector<std::string>& format : formats) {
        std::vector<std::string> args = argv;
        args.insert(args.end(), format.begin(), format.end());
        std::string label;
        for (const std::string& a : format) label += " " + a;
        SCOPED_TRACE("output" + label);
        const run_result r = run_program(args, input, options);
        ASSERT_EQ(r.status, 0) << r.err;
        const bool png = std::find(format.begin(), format.end(), "png") != format.end();
        const decoded_image got = png ? decode_png(r.out) : decode_tiff(r.out);
        ASSERT_EQ(got.error, "") << got.form;
        expect_checker_accepts(r.out, png);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        // A mismatch names its first pixel, not megabytes of bytes.
        size_t first = 0;
        while (first < got.rgb.size() && first < want.rgb.size() && got.rgb[first] == want.rgb[first])
            ++first;
        EXPECT_TRUE(got.rgb == want.rgb)
            << got.form << ": first difference at pixel " << first / 3 << " of "
            << want.rgb.size() / 3;
    }
}
