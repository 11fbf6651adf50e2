#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures.h"
#include "raster/raster.h"

TEST(RasterLinebytes, RowsArePaddedTo16Bits)
{
    struct {
        int32_t width, depth;
        int64_t linebytes;
    } const cases[] = {
        {1, 1, 2}, {16, 1, 2}, {17, 1, 4}, {3, 8, 4}, {2, 8, 2}, {1, 24, 4}, {1, 32, 4},
        {7, 24, 22}, {0, 8, 0}, {-1, 8, -1}, {INT32_MAX, 1, 268435456}, {INT32_MAX, 8, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.depth);
        EXPECT_EQ(raster_linebytes(c.width, c.depth), c.linebytes);
    }
}
