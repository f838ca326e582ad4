/*
 * Checks the timestamp and offset helpers in two groups. The arithmetic tests run tables of cases
 * through interpolation and closeness checks, including the two sentinels that mark an unset
 * value. The text tests share a trace fixture and set TraceFlags before formatting, because the
 * flags decide whether a formatter returns text or an empty string. Returned pointers refer to
 * reused per-thread buffers, so the later tests keep several pointers, run the formatters on a
 * second thread, join it and then compare the old texts.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include "../common/TraceCapture.h"
#include "PTSIntervalHelpers.h"
#include "StreamPos.h"

namespace {

const LONGLONG kMiB = 0x100000;

}  // namespace

TEST(Interpolate, LinearTruncatedTowardZero)
{
    struct Case
    {
        LONGLONG x, x0, x1, y0, y1, expected;
    };
    // Expected values follow y0 + (x - x0) * (y1 - y0) / (x1 - x0) in integer arithmetic. With x
    // one step into 450000 and a y range of 330000, the quotient 0.73 drops to 0 and y0 comes
    // back. An empty or reversed x range also yields y0, here 7.
    const Case cases[] = {
        {5, 0, 10, 100, 200, 150},
        {0, 0, 10, 100, 200, 100},
        {10, 0, 10, 100, 200, 200},
        {1, 0, 3, 0, 10, 3},    // 3.33 truncated
        {1, 0, 3, 0, -10, -3},  // -3.33 toward zero
        {1, 0, 450000, 10000000, 10330000, 10000000},
        {15, 0, 10, 100, 200, 250},  // beyond x1: extrapolated
        {5, 10, 10, 7, 99, 7},       // x0 == x1: no division
        {5, 20, 10, 7, 99, 7},       // x0 > x1
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Interpolate(c.x, c.x0, c.x1, c.y0, c.y1)) << c.x << " in " << c.x0 << ".." << c.x1;
}

TEST(Interpolate, AnUnsetArgumentGivesY0WithoutArithmetic)
{
    // Both ends of the 64-bit range count as unset, so each argument position is tried with each
    // of them.
    for (LONGLONG unset : {INVALIDPTS, MAX_INT64}) {
        EXPECT_EQ(100, Interpolate(unset, 0, 10, 100, 200));
        EXPECT_EQ(100, Interpolate(5, unset, 10, 100, 200));
        EXPECT_EQ(100, Interpolate(5, 0, unset, 100, 200));
        EXPECT_EQ(100, Interpolate(5, 0, 10, 100, unset));
        // The result is still y0, so an unset y0 comes back as the same sentinel and stays
        // recognisable to the caller.
        EXPECT_EQ(unset, Interpolate(5, 0, 10, unset, 200));
    }
}

TEST(IsClose, TwoSecondsAndOneMiBInclusive)
{
    struct Case
    {
        LONGLONG pts1, off1, pts2, off2;
        BOOL close;
    };
    // PTS values count 90000 ticks a second, so 1180000 - 1000000 = 180000 is exactly two seconds
    // and still close, while one tick more is not. Both limits must hold, and swapping the two
    // positions must not change the answer.
    const Case cases[] = {
        {1000000, 5000000, 1180000, 5000000, TRUE},
        {1000000, 5000000, 1180001, 5000000, FALSE},
        {1180000, 5000000, 1000000, 5000000, TRUE},
        {1180001, 5000000, 1000000, 5000000, FALSE},
        {1000000, 5000000, 1000000, 5000000 + kMiB, TRUE},
        {1000000, 5000000, 1000000, 5000000 + kMiB + 1, FALSE},
        {1000000, 5000000 + kMiB, 1000000, 5000000, TRUE},
        {1000000, 5000000 + kMiB + 1, 1000000, 5000000, FALSE},
        {1000000, 5000000, 1180000, 5000000 + kMiB, TRUE},
        // Far-apart extremes: the distance does not overflow into "close".
        {MAX_INT64 - 1, 0, (LONGLONG)0x8000000000000000ULL, 0, FALSE},
        {0, MAX_INT64 - 1, 0, (LONGLONG)0x8000000000000000ULL, FALSE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.close, IsClose(c.pts1, c.off1, c.pts2, c.off2))
            << c.pts1 << "/" << c.off1 << " vs " << c.pts2 << "/" << c.off2;
}

TEST(IsClose, AnUnsetValueIsNeverClose)
{
    // INVALIDPTS - 1 would wrap around to MAX_INT64 and look 1 tick away.
    for (LONGLONG unset : {INVALIDPTS, MAX_INT64}) {
        // Two equal sentinels have distance 0 but still do not count as close.
        EXPECT_FALSE(IsClose(unset, 0, unset, 0));
        EXPECT_FALSE(IsClose(unset, 0, 0, 0));
        EXPECT_FALSE(IsClose(0, 0, unset, 0));
        EXPECT_FALSE(IsClose(0, unset, 0, 0));
        EXPECT_FALSE(IsClose(0, 0, 0, unset));
        EXPECT_FALSE(IsCloseOffset(unset, unset));
        EXPECT_FALSE(IsCloseOffset(unset, 0));
        EXPECT_FALSE(IsCloseOffset(0, unset));
    }
    // The second value is not a sentinel and lies one tick away, so only the check for unset
    // values can reject this pair.
    EXPECT_FALSE(IsClose(INVALIDPTS, 0, INVALIDPTS + 1, 0));
}

TEST(IsCloseOffset, OneMiBInclusive)
{
    EXPECT_TRUE(IsCloseOffset(0, kMiB));
    EXPECT_TRUE(IsCloseOffset(kMiB, 0));
    EXPECT_FALSE(IsCloseOffset(0, kMiB + 1));
    EXPECT_FALSE(IsCloseOffset(kMiB + 1, 0));
    // Negative offsets other than the sentinel are compared like ordinary values.
    EXPECT_TRUE(IsCloseOffset(-5, -5));
}

namespace {

// Zeroes the whole interval first, so fields without a parameter here have a known value.
PTSInterval Node(LONGLONG startPTS, LONGLONG startTime, LONGLONG startOffset, LONGLONG endPTS, LONGLONG endTime,
                 LONGLONG endOffset)
{
    PTSInterval n = {};
    n.nStartPTS = startPTS;
    n.nStartTime = startTime;
    n.nStartOffset = startOffset;
    n.nEndPTS = endPTS;
    n.nEndTime = endTime;
    n.nEndOffset = endOffset;
    return n;
}

}  // namespace

// The alias gives these tests a suite name of their own while they use the shared fixture
// unchanged.
typedef TraceCapture PTSIntervalText;

TEST_F(PTSIntervalText, EmptyWhileTracingIsOff)
{
    // The grouping flag alone does not turn tracing on, so even a null interval gives an empty
    // string, not "NULL".
    TraceFlags = TRACE_FLAG_GROUPED;
    PTSInterval n = Node(900000, 0, 0, 990000, 10000000, 500000);
    EXPECT_STREQ("", FormatPTSInterval(&n));
    EXPECT_STREQ("", FormatPTSInterval(nullptr));
    EXPECT_STREQ("", PTSText(900000));
}

TEST_F(PTSIntervalText, StartThenEndAsMillisecondsAndBytes)
{
    TraceFlags = TRACE_FLAG_ON;
    PTSInterval n = Node(900000, 0, 0, 990000, 10000000, 500000);
    // PTS is divided by 90000, so 990000 reads 11.000s. Stream time is in 100 ns units, so
    // 10000000 reads 1.000s. The size is 500000 / 1024 = 488.28, cut to 488KB.
    EXPECT_STREQ("(pts=10.000s,0ms,0 bytes)(pts=11.000s,1.000s,488KB)", FormatPTSInterval(&n));
    EXPECT_STREQ("NULL", FormatPTSInterval(nullptr));
}

TEST_F(PTSIntervalText, SentinelsByNameAndHugeValuesClamped)
{
    TraceFlags = TRACE_FLAG_ON;
    PTSInterval n = Node(INVALIDPTS, INVALIDPTS, INVALIDPTS, MAX_INT64, MAX_INT64, MAX_INT64);
    EXPECT_STREQ("(pts=MIN_INT64,MIN_INT64,MIN_INT64)(pts=MAX_INT64,MAX_INT64,MAX_INT64)", FormatPTSInterval(&n));

    struct Case
    {
        LONGLONG pts;
        const char* text;
    };
    // The magnitude 0x3FFFFFFFFFFFFFFF prints as a fixed 2000000.000s, while one less is still
    // converted: 4611686018427387902 / 90 gives 51240955760304310 ms. Below one millisecond the
    // value truncates, so 89 ticks read 0ms.
    const Case cases[] = {
        {0x3FFFFFFFFFFFFFFFLL, "2000000.000s"},
        {0x3FFFFFFFFFFFFFFELL, "51240955760304.310s"},
        {-0x3FFFFFFFFFFFFFFFLL, "-2000000.000s"},
        {89, "0ms"},
        {-90, "-1ms"},
        {90000, "1.000s"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.text, PTSText(c.pts)) << c.pts;
    EXPECT_STREQ("-1ms", StreamTimeText(-10000));
    EXPECT_STREQ("MIN_INT64", StreamTimeText(INVALIDPTS));
}

TEST_F(PTSIntervalText, TwoTextsFitOneLineAndOtherThreadsDoNotOverwriteThem)
{
    TraceFlags = TRACE_FLAG_ON;
    PTSInterval a = Node(90000, 0, 0, 90000, 0, 1);
    PTSInterval b = Node(180000, 0, 0, 180000, 0, 1);
    // Both pointers stay in use together, as when one trace line prints two intervals, so the
    // second call must not reuse the first buffer.
    const char* ta = FormatPTSInterval(&a);
    const char* tb = FormatPTSInterval(&b);
    EXPECT_STREQ("(pts=1.000s,0ms,0 bytes)(pts=1.000s,0ms,1 bytes)", ta);
    EXPECT_STREQ("(pts=2.000s,0ms,0 bytes)(pts=2.000s,0ms,1 bytes)", tb);

    std::thread other([] {
        PTSInterval c = Node(270000, 0, 0, 270000, 0, 1);
        // Many more calls than there are buffers, so a rotation shared between threads would
        // overwrite both held texts.
        for (int i = 0; i < 100; ++i)
            FormatPTSInterval(&c);
    });
    other.join();
    EXPECT_STREQ("(pts=1.000s,0ms,0 bytes)(pts=1.000s,0ms,1 bytes)", ta);
    EXPECT_STREQ("(pts=2.000s,0ms,0 bytes)(pts=2.000s,0ms,1 bytes)", tb);
    // The third text of this thread takes the first buffer again.
    EXPECT_EQ(ta, FormatPTSInterval(&b));
}

TEST_F(PTSIntervalText, PositionsRotateThroughFourBuffersOfTheThread)
{
    TraceFlags = TRACE_FLAG_GROUPED;
    StreamPos p = {90000, 1234567};
    EXPECT_STREQ("", FormatStreamPos(&p));

    // With tracing on as well, the offset 1234567 prints with its digits in groups of three.
    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_GROUPED;
    const StreamPos positions[4] = {{90000, 1234567}, {INVALIDPTS, MAX_INT64}, {-90, 0}, {MAX_INT64, INVALIDPTS}};
    const char* expected[4] = {"(pts=1.000s,off=1 234 567)", "(pts=MIN_INT64,off=MAX_INT64)", "(pts=-1ms,off=0)",
                               "(pts=MAX_INT64,off=MIN_INT64)"};
    const char* texts[4];
    for (int i = 0; i < 4; ++i)
        texts[i] = FormatStreamPos(&positions[i]);

    // Another thread's texts and values land in buffers of its own.
    std::thread other([] {
        StreamPos q = {180000, 7};
        for (int i = 0; i < 100; ++i) {
            FormatStreamPos(&q);
            PTSText(i);
            StreamTimeText(i);
        }
    });
    other.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(expected[i], texts[i]) << i;
    EXPECT_STREQ("NULL", FormatStreamPos(nullptr));  // the fifth takes the first buffer
    // The pointer from the first call now shows the newest text, so a caller can hold at most four
    // position texts at once.
    EXPECT_STREQ("NULL", texts[0]);
}

TEST_F(PTSIntervalText, ValueTextsAreNotOverwrittenByOtherThreads)
{
    TraceFlags = TRACE_FLAG_ON;
    const char* pts = PTSText(90000);
    const char* time = StreamTimeText(20000000);
    std::thread other([] {
        for (int i = 0; i < 100; ++i) {
            // Multiples of 90 ticks give whole milliseconds, 0ms to 99ms, none of which equals the
            // held "1.000s".
            PTSText(i * 90);
            StreamTimeText(i);
        }
    });
    other.join();
    EXPECT_STREQ("1.000s", pts);
    EXPECT_STREQ("2.000s", time);
}
