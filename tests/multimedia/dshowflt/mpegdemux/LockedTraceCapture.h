#pragma once
#include "Trace.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>

// Collects the trace lines of every thread, with tracing switched on, and
// lets a test wait (bounded) for lines that another thread writes. Restores
// TraceFlags, the line-prefix state and the sink afterwards.
class LockedTraceCapture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnterCriticalSection(Lock());
        Lines().clear();
        LeaveCriticalSection(Lock());
        ResetEvent(LineEvent());
        m_savedFlags = TraceFlags;
        m_savedState = TraceGetPrefixState();
        m_savedSink = TraceSetLineSink(&LockedTraceCapture::Collect);
        TraceFlags = TRACE_FLAG_ON;
    }
    void TearDown() override
    {
        TraceFlags = m_savedFlags;
        TraceSetLineSink(m_savedSink);
        TraceGetPrefixState() = m_savedState;
    }

    // Everything emitted so far, in one string.
    static std::string All()
    {
        EnterCriticalSection(Lock());
        std::string s;
        for (const auto& l : Lines())
            s += l;
        LeaveCriticalSection(Lock());
        return s;
    }
    // Lines that contain needle.
    static int Count(const char* needle)
    {
        EnterCriticalSection(Lock());
        int n = 0;
        for (const auto& l : Lines())
            if (l.find(needle) != std::string::npos)
                ++n;
        LeaveCriticalSection(Lock());
        return n;
    }
    // TRUE once at least n lines contain needle, within timeoutMs in all.
    static bool WaitForCount(const char* needle, int n, DWORD timeoutMs)
    {
        const DWORD start = GetTickCount();
        while (Count(needle) < n) {
            DWORD spent = GetTickCount() - start;
            if (spent >= timeoutMs || WaitForSingleObject(LineEvent(), timeoutMs - spent) != WAIT_OBJECT_0)
                return Count(needle) >= n;
        }
        return true;
    }
    static void Clear()
    {
        EnterCriticalSection(Lock());
        Lines().clear();
        LeaveCriticalSection(Lock());
    }

private:
    static CRITICAL_SECTION* Lock()
    {
        static CRITICAL_SECTION cs;
        static bool init = (InitializeCriticalSection(&cs), true);
        (void)init;
        return &cs;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static HANDLE LineEvent()
    {
        static HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        return h;
    }
    static void Collect(const char* line)
    {
        EnterCriticalSection(Lock());
        Lines().push_back(line);
        LeaveCriticalSection(Lock());
        SetEvent(LineEvent());
    }

    DWORD m_savedFlags = 0;
    TracePrefixState m_savedState = {};
    TraceLineSink m_savedSink = nullptr;
};
