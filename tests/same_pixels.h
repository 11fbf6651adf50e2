// SPDX-License-Identifier: MIT
// The check every table of conversions makes: the PNG and TIFF outputs of
// an input hold exactly the pixels of its PNM output.
#pragma once

#include <gtest/gtest.h>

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
