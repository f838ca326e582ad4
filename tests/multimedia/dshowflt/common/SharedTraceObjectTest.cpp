#include "SharedTraceObject.h"
#include "Stopwatch.h"
#include "Trace.h"
#include "TraceCapture.h"
#include "TraceFileHelpers.h"
#include "TraceFileProxy.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Traces into a file of its own under the temporary folder through this
// program's shared trace object; restores the flags and the path afterwards.
class SharedTraceFileTest : public TraceCapture
{
protected:
    void SetUp() override
    {
        TraceCapture::SetUp();
        lstrcpynW(m_savedPath, TraceFilePath, MAX_PATH);
        UsePath(TempTracePath(L"object"));
        TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_FILE;
    }
    void TearDown() override
    {
        // Nothing staged by this test may reach the next test's file.
        if (SharedTraceObject* o = Object())
            o->Flush(FALSE);
        lstrcpynW(TraceFilePath, m_savedPath, MAX_PATH);
        DeleteFileW(m_path.c_str());
        TraceCapture::TearDown();
    }

    void UsePath(const std::wstring& path)
    {
        if (!m_path.empty()) {
            if (SharedTraceObject* o = Object())
                o->Flush(FALSE);
            DeleteFileW(m_path.c_str());
        }
        m_path = path;
        lstrcpynW(TraceFilePath, m_path.c_str(), MAX_PATH);
    }

    static SharedTraceObject* Object() { return g_traceFileProxy.GetSharedObject(TraceFilePath, SHARED_TRACE_LAYOUT); }

    std::string Content() const { return ReadTraceFile(m_path); }

    std::wstring m_path;

private:
    WCHAR m_savedPath[MAX_PATH] = {};
};

// Lone CR and lone LF become CR LF; CR LF stays one line end.
TEST_F(SharedTraceFileTest, LineEndsAreNormalisedToCrLf)
{
    const struct
    {
        const char* text;
        const char* staged;
    } cases[] = {
        {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"},
        {"\n\r", "\r\n\r\n"},
        {"\r\r\n\n", "\r\n\r\n\r\n"},
        {"end\r", "end\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UsePath(TempTracePath(L"crlf"));
        SharedTraceObject* o = Object();
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(S_OK, o->Append(c.text));
        EXPECT_EQ(S_OK, o->Flush(FALSE));
        EXPECT_EQ(kByteOrderMark + c.staged, Content());
    }
}

TEST_F(SharedTraceFileTest, EmptyTextWritesNothing)
{
    SharedTraceObject* o = Object();
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(S_OK, o->Append(""));
    EXPECT_EQ(S_OK, o->Flush(FALSE));
    EXPECT_EQ("<none>", Content());
    EXPECT_EQ(E_POINTER, o->Append(nullptr));
}

// The UTF-8 byte-order mark goes only into a file that is empty when written.
TEST_F(SharedTraceFileTest, ByteOrderMarkOnlyOnAnEmptyFile)
{
    const struct
    {
        const char* name;
        bool create;
        const char* before;
        std::string expected;
    } cases[] = {
        {"no file", false, "", kByteOrderMark + "one\r\ntwo"},
        {"empty file", true, "", kByteOrderMark + "one\r\ntwo"},
        {"file with text", true, "old\r\n", "old\r\none\r\ntwo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsePath(TempTracePath(L"bom"));
        if (c.create)
            WriteTraceFile(m_path, c.before);
        SharedTraceObject* o = Object();
        ASSERT_NE(nullptr, o);
        o->Append("one\n");
        o->Flush(FALSE);
        o->Append("two");
        o->Flush(FALSE);
        EXPECT_EQ(c.expected, Content());
    }
}

// A traced line reaches the file by the flush timer, while the program runs,
// and still goes to the other outputs.
TEST_F(SharedTraceFileTest, TimerWritesTracedLinesWhileTheProcessRuns)
{
    DebugOutputCapture debugger;
    TraceFlags = TRACE_FLAG_ON | TRACE_FLAG_FILE | TRACE_FLAG_DEBUGGER;
    TracePrintf("\ntimer line %d", 7);
    EXPECT_EQ(kByteOrderMark + "\r\ntimer line 7", WaitForTraceText(m_path, "timer line 7"));
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ("\r\ntimer line 7", s_lines[0]);
    EXPECT_EQ("\r\ntimer line 7", debugger.Text());
    SharedTraceObject* o = Object();
    ASSERT_NE(nullptr, o);
    EXPECT_TRUE(o->HasTimer());
}

// The timer leaves text staged within 51 ms of the previous write; a later
// tick writes it.
TEST_F(SharedTraceFileTest, TimerFlushRightAfterAWriteWaitsForALaterTick)
{
    SharedTraceObject* o = Object();
    ASSERT_NE(nullptr, o);
    o->Append("first");
    o->Flush(FALSE);
    Stopwatch sinceWrite;
    o->Append("second");
    o->Flush(TRUE);
    std::string right = Content();
    if (sinceWrite.ElapsedMs() < 40) {
        EXPECT_EQ(kByteOrderMark + "first", right);
    }
    EXPECT_EQ(kByteOrderMark + "firstsecond", WaitForTraceText(m_path, "second"));
}

// TracePrintfAndFlush writes at once; TraceToFile needs no flag.
TEST_F(SharedTraceFileTest, FlushAndUnconditionalFileText)
{
    TracePrintfAndFlush("\nflushed %s", "now");
    EXPECT_EQ(kByteOrderMark + "\r\nflushed now", Content());
    TraceFlags = TRACE_FLAG_GROUPED;
    TracePrintf("\nnot traced");
    TraceToFile("raw\n");
    TracePrintfAndFlush("\nnot traced either");
    EXPECT_EQ(kByteOrderMark + "\r\nflushed nowraw\r\n", Content());
}

}  // namespace
