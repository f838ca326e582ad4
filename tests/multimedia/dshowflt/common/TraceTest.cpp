#include "Stopwatch.h"
#include "Trace.h"
#include "TraceCapture.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class TraceTest : public TraceCapture
{
protected:
    // Puts the prefix state after a first line captured at h:m:s.ms, with the
    // given previous line time, and the time base at exactly addMs.
    static void Prime(WORD h, WORD m, WORD s, WORD ms, LONG previousMs, int addMs)
    {
        TracePrefixState& st = TraceGetPrefixState();
        st.capturedTime = SYSTEMTIME{2024, 3, 0, 14, h, m, s, ms};
        st.bFirstLine = 0;
        st.nPreviousLineMs = previousMs;
        TraceGetTimeBase().Restart();
        TraceGetTimeBase().AddMs(addMs);
    }

    // The line TraceLinePrefix builds for msg, addMs after a first line at
    // h:m:s.ms. The time base is exact to the millisecond unless the thread
    // was held up for a millisecond or more in between; such a run is repeated.
    static std::string LineAt(WORD h, WORD m, WORD s, WORD ms, LONG previousMs, int addMs, const char* msg)
    {
        char out[TRACE_TEXT_SIZE];
        for (int attempt = 0; attempt < 20; ++attempt) {
            Prime(h, m, s, ms, previousMs, addMs);
            const char* line = TraceLinePrefix(out, sizeof out, msg);
            if (TraceGetTimeBase().ElapsedMs() == addMs)
                return line;
        }
        ADD_FAILURE() << "time base never stayed within one millisecond";
        return std::string();
    }

    static std::string Replace(std::string s, const std::string& what, const std::string& with)
    {
        size_t at = s.find(what);
        if (at != std::string::npos)
            s.replace(at, what.size(), with);
        return s;
    }

    static std::string ThreadText()
    {
        char t[20];
        snprintf(t, sizeof t, "%08lx: ", GetCurrentThreadId());
        return t;
    }

    static std::string HandleText()
    {
        DWORD count = 0;
        char t[20];
        snprintf(t, sizeof t, "%4d ", GetProcessHandleCount(GetCurrentProcess(), &count) ? (int)count : -1);
        return t;
    }
};

const LONG kAt093001250 = ((9 * 60 + 30) * 60 + 1) * 1000 + 250;

TEST_F(TraceTest, LinePrefixTable)
{
    const DWORD on = TRACE_FLAG_ON;
    const DWORD time = TRACE_FLAG_ON | TRACE_FLAG_TIME;
    const struct
    {
        DWORD flags;
        WORD h, m, s, ms;
        LONG previousMs;
        int addMs;
        const char* msg;
        const char* expected;  // {tid} and {handles} stand for this thread's prefix parts
    } cases[] = {
        // Line breaks only.
        {on | TRACE_FLAG_DEBUGGER, 9, 30, 1, 250, -1, 0, "\n\nX", "\r\n\r\nX"},
        {on, 9, 30, 1, 250, -1, 0, "\nCFoo::Bar", "\r\nCFoo::Bar"},
        // Time of day, derived from the captured time and the time base.
        {time, 9, 30, 1, 250, -1, 0, "\nCFoo::Bar", "\r\n09:30:01.250: CFoo::Bar"},
        {time, 9, 30, 1, 250, -1, 1500, "\nX", "\r\n09:30:02.750: X"},
        {time, 9, 59, 59, 999, -1, 1, "\nX", "\r\n10:00:00.000: X"},
        {time, 23, 59, 59, 999, -1, 1, "\nX", "\r\n00:00:00.000: X"},
        // More than 65,535 ms after the first line.
        {time, 9, 30, 1, 250, -1, 70000, "\nX", "\r\n09:31:11.250: X"},
        {time, 9, 30, 1, 250, -1, 3600000 * 5, "\nX", "\r\n14:30:01.250: X"},
        // Hours past a second midnight: days are shown.
        {time, 23, 0, 0, 0, -1, 26 * 3600000, "\nX", "\r\n+1d 01:00:00.000: X"},
        // A pause of more than 100 ms since the previous line: an empty line.
        {time, 9, 30, 1, 250, kAt093001250, 150, "\nX", "\r\n\n09:30:01.400: X"},
        {time, 9, 30, 1, 250, kAt093001250, 101, "\nX", "\r\n\n09:30:01.351: X"},
        {time, 9, 30, 1, 250, kAt093001250, 100, "\nX", "\r\n09:30:01.350: X"},
        {time, 9, 30, 1, 250, kAt093001250, 50, "\nX", "\r\n09:30:01.300: X"},
        // Handle count after the time, thread id last.
        {time | TRACE_FLAG_HANDLES, 9, 30, 1, 250, -1, 0, "\nX", "\r\n09:30:01.250: {handles}X"},
        {time | TRACE_FLAG_THREAD, 9, 30, 1, 250, -1, 0, "\nCFoo::Bar", "\r\n09:30:01.250: {tid}CFoo::Bar"},
        {on | TRACE_FLAG_HANDLES | TRACE_FLAG_THREAD, 9, 30, 1, 250, -1, 0, "\nX", "\r\n{handles}{tid}X"},
        // Continuation text: no prefix whatever the flags.
        {time | TRACE_FLAG_THREAD | TRACE_FLAG_HANDLES, 9, 30, 1, 250, -1, 0, "more", "more"},
    };
    for (const auto& c : cases) {
        TraceFlags = c.flags;
        std::string expected = Replace(Replace(c.expected, "{tid}", ThreadText()), "{handles}", HandleText());
        EXPECT_EQ(expected, LineAt(c.h, c.m, c.s, c.ms, c.previousMs, c.addMs, c.msg))
            << "flags " << c.flags << " +" << c.addMs << "ms";
    }
}

TEST_F(TraceTest, TimeStampedLinesUpdateThePreviousLineTime)
{
    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_TIME;
    LineAt(9, 30, 1, 250, -1, 1500, "\nX");
    EXPECT_EQ(kAt093001250 + 1500, TraceGetPrefixState().nPreviousLineMs);
    // Lines without the time bit leave it alone.
    TraceFlags = TRACE_FLAG_ON;
    char out[100];
    TraceLinePrefix(out, sizeof out, "\nY");
    EXPECT_EQ(kAt093001250 + 1500, TraceGetPrefixState().nPreviousLineMs);
}

TEST_F(TraceTest, ContinuationTextIsReturnedItself)
{
    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_TIME | TRACE_FLAG_THREAD;
    char out[100];
    const char* msg = "continued";
    EXPECT_EQ(msg, TraceLinePrefix(out, sizeof out, msg));
}

// The first time-stamped line captures the local time and shows it as it is;
// a line 1,500 ms later shows that time plus 1.500 s.
TEST_F(TraceTest, FirstTimeStampedLineCapturesTheLocalTime)
{
    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_TIME;
    for (int attempt = 0; attempt < 20; ++attempt) {
        TracePrefixState& st = TraceGetPrefixState();
        st.bFirstLine = 1;
        st.nPreviousLineMs = -1;
        SYSTEMTIME before;
        GetLocalTime(&before);
        char out[100];
        std::string first = TraceLinePrefix(out, sizeof out, "\nA");
        EXPECT_EQ(0, st.bFirstLine);
        const SYSTEMTIME& t = st.capturedTime;
        EXPECT_EQ(before.wHour * 60 + before.wMinute, t.wHour * 60 + t.wMinute) << "unless the minute turned";
        char expected[100];
        snprintf(expected, sizeof expected, "\r\n%02d:%02d:%02d.%03d: A", t.wHour, t.wMinute, t.wSecond,
                 t.wMilliseconds);
        EXPECT_EQ(expected, first);

        TraceGetTimeBase().AddMs(1500);
        std::string second = TraceLinePrefix(out, sizeof out, "\nB");
        if (TraceGetTimeBase().ElapsedMs() != 1500)
            continue;  // held up for a millisecond: try again
        LONGLONG ms = ((t.wHour * 60LL + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds + 1500;
        ms %= 86400000;
        // 1.5 s passed with no line in between: a pause marker too.
        snprintf(expected, sizeof expected, "\r\n\n%02d:%02d:%02d.%03d: B", (int)(ms / 3600000), (int)(ms / 60000 % 60),
                 (int)(ms / 1000 % 60), (int)(ms % 1000));
        EXPECT_EQ(expected, second);
        return;
    }
    FAIL() << "time base never stayed within one millisecond";
}

// Far more opening newlines than the prefix holds: 24 line breaks are kept,
// the rest dropped, and whatever of the prefix does not fit is cut.
TEST_F(TraceTest, ManyOpeningNewlinesAreCutToThePrefix)
{
    std::string msg(300, '\n');
    msg += "X";
    std::string breaks;
    for (int i = 0; i < 24; ++i)
        breaks += "\r\n";

    TraceFlags = TRACE_FLAG_ON;
    char out[TRACE_TEXT_SIZE];
    EXPECT_EQ(breaks + "X", TraceLinePrefix(out, sizeof out, msg.c_str()));

    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_TIME | TRACE_FLAG_HANDLES | TRACE_FLAG_THREAD;
    std::string line = LineAt(9, 30, 1, 250, kAt093001250 - 1000, 0, msg.c_str());
    ASSERT_EQ((size_t)TRACE_PREFIX_SIZE - 1 + 1, line.size());
    EXPECT_EQ(breaks, line.substr(0, 48));
    EXPECT_EQ("\n", line.substr(48, 1));  // the pause marker; the time no longer fits
    EXPECT_EQ('X', line.back());

    // Room for a few line breaks and the time.
    std::string line2 = LineAt(9, 30, 1, 250, -1, 0, "\n\n\n\n\n\n\n\n\n\n\nX");
    EXPECT_EQ(TRACE_PREFIX_SIZE - 1 + 1, (int)line2.size());
    EXPECT_EQ(0, line2.find("\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n09:30:01.250: ")) << line2;
}

TEST_F(TraceTest, LineIsCutToTheOutputBuffer)
{
    TraceFlags = TRACE_FLAG_ON;
    char out[32];
    memset(out, '#', sizeof out);
    const char* line = TraceLinePrefix(out, 10, "\nABCDEFGHIJKLMNOP");
    EXPECT_STREQ("\r\nABCDEFG", line);
    for (size_t i = 10; i < sizeof out; ++i)
        EXPECT_EQ('#', out[i]) << i;
}

TEST_F(TraceTest, LongMessagesAreCutToOneLineBuffer)
{
    std::string big(5000, 'a');
    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_TIME | TRACE_FLAG_THREAD;
    TracePrintf("\n%s", big.c_str());
    TraceEmit(("\n" + big).c_str());
    TracePrintf("%s", big.c_str());
    ASSERT_EQ(3u, s_lines.size());
    for (const auto& l : s_lines) {
        EXPECT_EQ((size_t)TRACE_TEXT_SIZE - 1, l.size());
        EXPECT_EQ('a', l.back());
    }
    EXPECT_EQ(0u, s_lines[0].find("\r\n"));
    EXPECT_EQ(0u, s_lines[1].find("\r\n"));
    // Continuation text handed to TraceEmit directly is passed on as it is.
    s_lines.clear();
    TraceEmit(big.c_str());
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ(big, s_lines[0]);
}

TEST_F(TraceTest, TracingOffWritesNothing)
{
    TraceFlags = TRACE_FLAG_GROUPED;  // the default
    TracePrintf("\nCFoo::Bar(%d)", 1);
    TracePrintf(nullptr);
    TraceErrorText("text", 1, "f.cpp");
    TraceAt("f.cpp", 2, "\nx %d", 3);
    const BYTE bytes[] = {1, 2, 3};
    TraceHexBytes(bytes, 3);
    TraceHexDump("\nhdr", bytes, 3);
    TraceHexDumpHeadTail("name", bytes, 3);
    TracePrintfAndFlush("\nflush");
    EXPECT_EQ(E_FAIL, TraceErrorAt(E_FAIL, 10, "f.cpp"));
    EXPECT_EQ(S_FALSE, TraceErrorAtWithThread(S_FALSE, 10, "f.cpp"));
    EXPECT_TRUE(s_lines.empty());
    EXPECT_EQ((DWORD)TRACE_FLAG_GROUPED, TraceFlags);

    // Tracing on, but no format.
    TraceFlags = TRACE_FLAG_ON;
    TracePrintf(nullptr);
    EXPECT_TRUE(s_lines.empty());
}

TEST_F(TraceTest, ErrorLines)
{
    TraceFlags = TRACE_FLAG_ON;
    EXPECT_EQ(E_FAIL, TraceErrorAt(E_FAIL, 12, "demux.cpp"));
    TraceErrorText("no pin", 7, "pin.cpp");
    TraceAt("seek.cpp", 40, "pos %d", 5);
    TraceAt("100%s.cpp", 41, "\nafter");
    ASSERT_EQ(4u, s_lines.size());
    EXPECT_EQ("\r\n demux.cpp(12): VESK Error: E_FAIL \n", s_lines[0]);
    EXPECT_EQ("\r\n pin.cpp(7): Error: no pin \n", s_lines[1]);
    EXPECT_EQ("\r\n seek.cpp(40): pos 5", s_lines[2]);
    EXPECT_EQ("\r\n 100%s.cpp(41): \nafter", s_lines[3]);
}

TEST_F(TraceTest, ForcedLinesRestoreTheirBits)
{
    const DWORD cases[] = {0, TRACE_FLAG_GROUPED | TRACE_FLAG_FILE, TRACE_FLAG_ON | TRACE_FLAG_TIME, 0x7F};
    for (DWORD before : cases) {
        s_lines.clear();
        TraceFlags = before;
        Prime(9, 30, 1, 250, -1, 0);
        TraceForced("\nforced %d", 1);
        EXPECT_EQ(before, TraceFlags);
        ASSERT_EQ(1u, s_lines.size());
        EXPECT_NE(std::string::npos, s_lines[0].find(ThreadText() + "forced 1")) << s_lines[0];
        EXPECT_EQ(0u, s_lines[0].find("\r\n09:30:01.25")) << s_lines[0];
    }
    TraceFlags = TRACE_FLAG_GROUPED;
    TraceForced(nullptr);
    EXPECT_EQ((DWORD)TRACE_FLAG_GROUPED, TraceFlags);
}

TEST_F(TraceTest, ErrorWithThreadForcesOnlyTheThreadId)
{
    TraceFlags = TRACE_FLAG_ON;
    EXPECT_EQ(E_POINTER, TraceErrorAtWithThread(E_POINTER, 3, "a.cpp"));
    EXPECT_EQ((DWORD)TRACE_FLAG_ON, TraceFlags);
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ("\r\n" + ThreadText() + " a.cpp(3): VESK Error: E_POINTER \n", s_lines[0]);
}

TEST_F(TraceTest, HexBytesAreContinuationText)
{
    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_TIME | TRACE_FLAG_THREAD;
    const BYTE bytes[] = {0x01, 0xAB, 0xFF};
    TraceHexBytes(bytes, 3);
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ(" 01 ab ff", s_lines[0]);

    // A long run is cut to one line.
    s_lines.clear();
    BYTE many[1000] = {};
    TraceHexBytes(many, 1000);
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ(682u * 3, s_lines[0].size());
}

TEST_F(TraceTest, HexDumpLines)
{
    TraceFlags = TRACE_FLAG_ON;
    BYTE data[40];
    for (int i = 0; i < 40; ++i)
        data[i] = (BYTE)(0x3E + i);  // '>' '?' '@' 'A' ...
    data[1] = 0x07;                  // not printable

    TraceHexDump("\nDump:", data, 18);
    ASSERT_EQ(3u, s_lines.size());
    EXPECT_EQ("\r\nDump:", s_lines[0]);
    EXPECT_EQ("\r\n 3E 07 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D  >.@ABCDEFGHIJKLM", s_lines[1]);
    EXPECT_EQ("\r\n 4E 4F" + std::string(14 * 3, ' ') + "  NO", s_lines[2]);

    s_lines.clear();
    TraceHexDumpHeadTail("packet", data, 40);
    ASSERT_EQ(3u, s_lines.size());
    EXPECT_EQ("\r\npacket (40):", s_lines[0]);
    EXPECT_EQ(0u, s_lines[1].find("\r\n 3E 07 40"));
    // The last 16 bytes: 0x3E + 24 ... 0x3E + 39.
    EXPECT_EQ("\r\n 56 57 58 59 5A 5B 5C 5D 5E 5F 60 61 62 63 64 65  VWXYZ[\\]^_`abcde", s_lines[2]);

    s_lines.clear();
    TraceHexDumpHeadTail("short", data, 20);
    ASSERT_EQ(3u, s_lines.size());
    EXPECT_EQ("\r\n 4E 4F 50 51" + std::string(12 * 3, ' ') + "  NOPQ", s_lines[2]);
}

// Every fixture restores the switch word, so each test starts from the default.
TEST(TraceDefaults, OffWithGroupedNumbers)
{
    EXPECT_EQ((DWORD)TRACE_FLAG_GROUPED, TraceFlags);
    EXPECT_STREQ(L"c:\\VESKTrace.txt", TraceFilePath);
}

}  // namespace
