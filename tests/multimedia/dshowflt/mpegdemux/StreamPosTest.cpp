/*
 * Pins the arithmetic and ordering of stream positions, pairs of a timestamp and a byte offset,
 * using constants alone.
 */
#include <gtest/gtest.h>
#include "StreamPos.h"

TEST(StreamPos, OnlyTheTwoSentinelsAreUnset)
{
    EXPECT_FALSE(IsValueSet(INVALIDPTS));
    EXPECT_FALSE(IsValueSet(MAX_INT64));
    // The unset marker is one above the smallest 64-bit value, so that smallest value and ordinary
    // negative timestamps still count as set.
    EXPECT_EQ((LONGLONG)0x8000000000000001ULL, INVALIDPTS);
    EXPECT_EQ(0x7FFFFFFFFFFFFFFFLL, MAX_INT64);
    for (LONGLONG v : {(LONGLONG)0x8000000000000000ULL, INVALIDPTS + 1, -1LL, 0LL, 1LL, MAX_INT64 - 1})
        EXPECT_TRUE(IsValueSet(v)) << v;
}

TEST(StreamPos, ConversionsMultiplyFirstAndTruncateTowardZero)
{
    struct Case
    {
        LONGLONG ticks, time;
    };
    // One tick is 1000/9 time units. Dividing first would use 111 and turn 8589934591 ticks into
    // 953482739601 instead of 954437176777.
    const Case toTime[] = {{2970, 330000}, {90000, 10000000}, {1, 111}, {-1, -111}, {8589934591LL, 954437176777LL}};
    for (const Case& c : toTime)
        EXPECT_EQ(c.time, PTSDiffToTime(c.ticks)) << c.ticks;
    // The input is the second field here. 111 gives 0.999 ticks, cut to 0, so one tick doesn't
    // survive a round trip.
    const Case toTicks[] = {{2970, 330000}, {90000, 10000000}, {0, 111}, {0, -111}, {-1, -112}, {1, 112}};
    for (const Case& c : toTicks)
        EXPECT_EQ(c.ticks, TimeToPTSDiff(c.time)) << c.time;
}

// False doesn't mean after: {1, 2} and {2, 2} are unordered both ways.
TEST(StreamPos, BeforeNeedsBothFieldsSmaller)
{
    struct Case
    {
        StreamPos a, b;
        bool before;
    };
    const Case cases[] = {
        {{1, 1}, {2, 2}, true},  {{1, 2}, {2, 2}, false}, {{2, 1}, {2, 2}, false},
        {{3, 1}, {2, 2}, false}, {{2, 2}, {1, 1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.before, IsStreamPosBefore(c.a, c.b)) << c.a.pts << "," << c.a.offset;
    EXPECT_TRUE((StreamPos{1, 2} == StreamPos{1, 2}));
    EXPECT_TRUE((StreamPos{1, 2} != StreamPos{2, 1}));
}

TEST(StreamPos, OffsetOrderAndFieldwiseBounds)
{
    EXPECT_TRUE(IsOffsetBefore({9, 1}, {1, 2}));
    EXPECT_FALSE(IsOffsetBefore({1, 2}, {9, 2}));
    EXPECT_FALSE(IsStreamPosBefore({100, 5}, {100, 9}));  // equal timestamps never order

    // Each field is bounded separately, so {10, 300} matches neither input.
    StreamPos a = {10, 200};
    MaxStreamPos(a, {5, 300});
    EXPECT_EQ((StreamPos{10, 300}), a);
    MaxStreamPos(a, {20, 100});
    EXPECT_EQ((StreamPos{20, 300}), a);
    MinStreamPos(a, {30, 50});
    EXPECT_EQ((StreamPos{20, 50}), a);
    MinStreamPos(a, {-1, 60});
    EXPECT_EQ((StreamPos{-1, 50}), a);
}
