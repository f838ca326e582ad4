#pragma once
#include "Stopwatch.h"
#include "Trace.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Collects the lines the trace facility emits, through its line sink, and
// restores TraceFlags and the line-prefix state afterwards.
class TraceCapture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s_lines.clear();
        m_savedFlags = TraceFlags;
        m_savedState = TraceGetPrefixState();
        m_savedSink = TraceSetLineSink(&TraceCapture::Collect);
    }
    void TearDown() override
    {
        TraceSetLineSink(m_savedSink);
        TraceFlags = m_savedFlags;
        TraceGetPrefixState() = m_savedState;
        s_lines.clear();
    }

    static void Collect(const char* line) { s_lines.push_back(line); }

    // Everything emitted so far, in one string.
    static std::string All()
    {
        std::string s;
        for (const auto& l : s_lines)
            s += l;
        return s;
    }

    static std::vector<std::string> s_lines;

private:
    DWORD m_savedFlags = 0;
    TracePrefixState m_savedState = {};
    TraceLineSink m_savedSink = nullptr;
};

inline std::vector<std::string> TraceCapture::s_lines;
