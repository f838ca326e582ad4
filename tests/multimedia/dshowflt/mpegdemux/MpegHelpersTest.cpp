#include "MpegHelpers.h"
#include "GuardedBytes.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(FindBytePattern, FindsTheFirstWholePatternInsideTheData)
{
    const std::vector<BYTE> data = {0, 0, 1, 0, 0, 1, 0xB3, 7, 0, 0};
    GuardedBytes d(data);
    const BYTE code[] = {0, 0, 1, 0xB3};
    const BYTE tail[] = {0, 0, 0xFF};
    const BYTE end[] = {7, 0, 0};
    const BYTE one[] = {1};
    const struct
    {
        const char* name;
        const BYTE* pattern;
        int patternLength;
        int length;
        int expected;  // offset, -1 for none
    } cases[] = {
        {"after a partial match", code, 4, 10, 3},
        {"ends exactly at the end", end, 3, 10, 7},
        {"would run past the end", tail, 3, 10, -1},
        {"cut by the length", code, 4, 6, -1},
        {"one byte", one, 1, 10, 2},
        {"empty pattern finds nothing", code, 0, 10, -1},
        {"negative pattern length", code, -1, 10, -1},
        {"empty data", code, 1, 0, -1},
        {"pattern longer than the data", code, 4, 3, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The searched range always ends at the guard page.
        const BYTE* base = d.data() + (data.size() - c.length);
        const BYTE* hit = FindBytePattern(base, c.length, c.pattern, c.patternLength);
        if (c.expected < 0)
            EXPECT_EQ(nullptr, hit);
        else
            EXPECT_EQ(base + c.expected - (10 - c.length), hit);
    }
    EXPECT_EQ(nullptr, FindBytePattern(nullptr, 10, code, 4));
    EXPECT_EQ(nullptr, FindBytePattern(d.data(), 10, nullptr, 4));
}

} // namespace
