/*
 * Checks GetBitmapSize against a table of sizes, including negative heights, empty widths, a size
 * too large for DWORD and a null header.
 */
#include "BitmapSize.h"
#include <gtest/gtest.h>

namespace {

TEST(GetBitmapSize, RowsPaddedToFourBytes)
{
    // At 12 bits, 721 pixels take 8652 bits, 1082 whole bytes, padded to 1084.
    struct Case
    {
        LONG width, height;
        WORD bits;
        DWORD size;
    } cases[] = {
        {720, 576, 24, 720 * 3 * 576}, {5, 2, 24, 16 * 2},  // 15 bytes padded to 16
        {5, -2, 24, 16 * 2},           {7, 3, 1, 4 * 3},   {721, 1, 12, 1084}, {0, 100, 24, 0}, {-5, 2, 24, 0},
        {0x40000000, 0x100, 32, 0},  // does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits);
        BITMAPINFOHEADER h = {sizeof h, c.width, c.height, 1, c.bits, BI_RGB, 0, 0, 0, 0, 0};
        EXPECT_EQ(c.size, GetBitmapSize(&h));
    }
    EXPECT_EQ(0u, GetBitmapSize(nullptr));
}

}  // namespace
