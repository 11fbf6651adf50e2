#include <gtest/gtest.h>

#include "fixtures.h"

TEST(Rastconv, ConvertsFromStandardInput)
{
    const bytes file = make_raster({.width = 1, .height = 1, .depth = 24,
                                    .data = {0x10, 0x20, 0x30, 0x00}});
    const run_result r = run_program({RASTCONV_PATH}, file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("P6\n1 1\n255\n\x30\x20\x10", 14));
    EXPECT_EQ(r.err, "rastconv: writing PPM file\n");
}
