#include "Stopwatch.h"
#include "TraceCapture.h"
#include <gtest/gtest.h>
#include <climits>
#include <regex>
#include <string>

namespace {

class StopwatchTest : public TraceCapture
{};

TEST_F(StopwatchTest, FormatsMillisecondsAndSeconds)
{
    const struct
    {
        int ms;
        const char* text;
    } cases[] = {
        {0, "000ms"}, {7, "007ms"}, {999, "999ms"}, {1000, "1.000s"}, {61234, "61.234s"}, {0x7FFFFFFF, "2147483.647s"},
    };
    Stopwatch sw;
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, sw.FormatMs(c.ms)) << c.ms;
}

TEST_F(StopwatchTest, AddMsGrowsTheElapsedTime)
{
    HRESULT hr = E_FAIL;
    Stopwatch sw(nullptr, -1, &hr);
    EXPECT_EQ(S_OK, hr);
    sw.Restart();
    sw.AddMs(250);
    LONGLONG ms = sw.ElapsedMs();
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 1250);
    sw.AddMs(-200);
    EXPECT_LT(sw.ElapsedMs(), ms);
}

// A counter difference whose product with 1000 would overflow 64 bits still
// comes out as the largest reported value, not as garbage.
TEST_F(StopwatchTest, HugeElapsedTimeIsCappedWithoutOverflow)
{
    Stopwatch sw;
    sw.AddMs(INT_MAX);
    EXPECT_EQ(0x7FFFFFFF, sw.ElapsedMs());
    // 1000 x 24.8 days is 2.1e16 counts at 10 MHz: 1000 times that overflows.
    for (int i = 0; i < 1000; ++i)
        sw.AddMs(INT_MAX);
    EXPECT_EQ(0x7FFFFFFF, sw.ElapsedMs());
    EXPECT_STREQ("2147483.647s", sw.ElapsedText());
}

TEST_F(StopwatchTest, AccumulatedTimeSurvivesRestart)
{
    Stopwatch sw;
    sw.AddMs(100);
    sw.Accumulate();
    sw.Restart();
    LONGLONG ms = sw.ElapsedMs();
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 1100);
}

// The destructor of a named stopwatch traces when slower than its threshold.
TEST_F(StopwatchTest, NamedStopwatchLogsOnlyWhenSlowerThanThreshold)
{
    const struct
    {
        int threshold;
        int addMs;
        DWORD flags;
        bool logs;
    } cases[] = {
        {1000, 150, TRACE_FLAG_ON, false},
        {200, 250, TRACE_FLAG_ON, true},
        {-1, 0, TRACE_FLAG_ON, true},
        {-1, 0, TRACE_FLAG_GROUPED, false},  // tracing off
    };
    for (const auto& c : cases) {
        s_lines.clear();
        TraceFlags = c.flags;
        {
            Stopwatch sw("\nCTest::Run took %s", c.threshold);
            sw.AddMs(c.addMs);
        }
        ASSERT_EQ(c.logs ? 1u : 0u, s_lines.size()) << c.threshold << " " << c.addMs;
        if (c.logs) {
            // The real time that passes on top is allowed up to 50 ms: a
            // loaded machine may hold the thread up between the calls.
            const char* pattern =
                c.addMs == 250 ? "\r\nCTest::Run took 2[5-9][0-9]ms" : "\r\nCTest::Run took 0[0-4][0-9]ms";
            EXPECT_TRUE(std::regex_match(s_lines[0], std::regex(pattern))) << s_lines[0];
        }
    }
}

TEST_F(StopwatchTest, AnonymousStopwatchLogsNothing)
{
    TraceFlags = TRACE_FLAG_ON;
    {
        Stopwatch sw;
        sw.AddMs(5000);
    }
    EXPECT_TRUE(s_lines.empty());
}

TEST_F(StopwatchTest, RenameLogsWithTheNewName)
{
    TraceFlags = TRACE_FLAG_ON;
    {
        Stopwatch sw;
        ASSERT_EQ(S_OK, sw.Rename("\nCTest::Seek took %s"));
        sw.AddMs(1500);
    }
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_TRUE(std::regex_match(s_lines[0], std::regex("\r\nCTest::Seek took 1\\.5[0-4][0-9]s"))) << s_lines[0];
}

TEST_F(StopwatchTest, LogIfSlowerUsesTheCallersFormat)
{
    TraceFlags = TRACE_FLAG_ON;
    Stopwatch sw;
    sw.AddMs(61234);
    sw.LogIfSlower(100000, "\nnever %s");
    sw.LogIfSlower(-1, "\nSearch took %s");
    sw.LogIfSlowerV(60000, "\nSearch of pin %d slow", 3);
    sw.LogIfSlowerV(70000, "\nnever %d", 4);
    ASSERT_EQ(2u, s_lines.size());
    EXPECT_TRUE(std::regex_match(s_lines[0], std::regex("\r\nSearch took 61\\.(23[4-9]|2[4-8][0-9])s"))) << s_lines[0];
    EXPECT_EQ("\r\nSearch of pin 3 slow", s_lines[1]);
}

}  // namespace
