/*
 * Measures elapsed milliseconds and traces those above a threshold. The performance counter is the
 * main clock, and GetTickCount stands in when the frequency is 0 or the start count is -1. Both
 * start points are kept up to date so that either clock can answer. Accumulate saves a span that
 * later restarts preserve, and a named stopwatch reports itself on destruction.
 */
#include "Stopwatch.h"
#include "CBaseBuffer.h"
#include "Trace.h"
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The largest int, so ElapsedText can narrow the result without overflow.
const LONGLONG kMaxElapsedMs = 0x7FFFFFFF;

// units × 1000 / perSecond without overflowing the product: whole seconds
// and the remainder are scaled separately (the result is exact, truncated
// toward zero like the plain expression).
LONGLONG ScaleToMs(LONGLONG units, LONGLONG perSecond)
{
    // For 25,000,000 units at 10,000,000 per second, whole is 2 and rest is 5,000,000, giving 2000
    // + 500 = 2500 ms.
    LONGLONG whole = units / perSecond;
    LONGLONG rest = units % perSecond;
    if (whole > kMaxElapsedMs / 1000)
        return kMaxElapsedMs;
    if (whole < LLONG_MIN / 1000 + 1)
        return LLONG_MIN / 1000 * 1000;
    LONGLONG ms = whole * 1000 + rest * 1000 / perSecond;
    return ms > kMaxElapsedMs ? kMaxElapsedMs : ms;
}

// ms × perSecond / 1000 without overflowing the product.
LONGLONG MsToUnits(int ms, LONGLONG perSecond)
{
    // 1500 ms at 10,000,000 per second gives 10,000,000 + 5,000,000 units.
    return (LONGLONG)(ms / 1000) * perSecond + (LONGLONG)(ms % 1000) * perSecond / 1000;
}

}  // namespace

Stopwatch::Stopwatch(const char* name, int thresholdMs, HRESULT* out)
      : m_pName(nullptr), m_nFrequency(0), m_nStartCount(-1), m_nAccumulated(0), m_nStartTick(GetTickCount()),
        m_nThresholdMs(thresholdMs)
{
    m_szText[0] = 0;
    // A failed name copy skips the counter setup, leaving the frequency at 0; timing then runs on
    // ticks until Restart obtains it.
    HRESULT hr = CopyName(name);
    if (SUCCEEDED(hr)) {
        LARGE_INTEGER f;
        if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0) {
            hr = HResultFromLastError();
            m_nFrequency = 0;
        } else {
            m_nFrequency = f.QuadPart;
            hr = ReadCounter();
        }
    }
    if (out)
        *out = hr;
}

Stopwatch::~Stopwatch()
{
    // Without a name nothing is reported, and a time equal to the threshold is not either.
    if (m_pName && ElapsedMs() > m_nThresholdMs) {
        ElapsedText();
        TracePrintf(m_pName, m_szText);
    }
    FreeName();
}

HRESULT Stopwatch::CopyName(const char* name)
{
    if (!name)
        return S_OK;
    size_t n = strlen(name) + 1;
    m_pName = (char*)HeapAlloc(GetProcessHeap(), 0, n);
    if (!m_pName)
        return E_OUTOFMEMORY;
    memcpy(m_pName, name, n);
    return S_OK;
}

void Stopwatch::FreeName()
{
    if (m_pName)
        HeapFree(GetProcessHeap(), 0, m_pName);
    m_pName = nullptr;
}

HRESULT Stopwatch::ReadCounter()
{
    LARGE_INTEGER now;
    if (!QueryPerformanceCounter(&now)) {
        m_nStartCount = -1;
        return HResultFromLastError();
    }
    m_nStartCount = now.QuadPart;
    return S_OK;
}

LONGLONG Stopwatch::ElapsedMs()
{
    LARGE_INTEGER now;
    if (m_nFrequency != 0 && m_nStartCount != -1 && QueryPerformanceCounter(&now))
        return ScaleToMs(now.QuadPart - m_nStartCount + m_nAccumulated, m_nFrequency);
    // 32-bit arithmetic absorbs the tick count's wrap after 49.7 days.
    DWORD ms = GetTickCount() - m_nStartTick + (DWORD)m_nAccumulated;
    return ms > (DWORD)kMaxElapsedMs ? kMaxElapsedMs : (LONGLONG)ms;
}

// Keeps m_nAccumulated, so spans saved earlier still count.
HRESULT Stopwatch::Restart()
{
    m_nStartTick = GetTickCount();
    if (m_nFrequency == 0) {
        LARGE_INTEGER f;
        if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0)
            return HResultFromLastError();
        m_nFrequency = f.QuadPart;
    }
    return ReadCounter();
}

// 1234 becomes "1.234s" and 56 becomes "056ms". The text lives in the object, and the next
// formatting call overwrites it.
const char* Stopwatch::FormatMs(int ms)
{
    if (ms >= 1000)
        snprintf(m_szText, sizeof m_szText, "%d.%03ds", ms / 1000, ms % 1000);
    else
        snprintf(m_szText, sizeof m_szText, "%03dms", ms);
    return m_szText;
}

const char* Stopwatch::ElapsedText()
{
    return FormatMs((int)ElapsedMs());
}

// fmt receives the elapsed text as its one argument, so it needs a single %s.
void Stopwatch::LogIfSlower(int thresholdMs, const char* fmt)
{
    if (ElapsedMs() > thresholdMs)
        TracePrintf(fmt, ElapsedText());
}

void Stopwatch::LogIfSlowerV(int thresholdMs, const char* fmt, ...)
{
    if (ElapsedMs() <= thresholdMs)
        return;
    va_list args;
    va_start(args, fmt);
    TraceV(fmt, args);
    va_end(args);
}

// The sum is in counter units or milliseconds, matching the clock in use. The start does not move,
// so call Restart before reading again, or this span counts twice.
HRESULT Stopwatch::Accumulate()
{
    LARGE_INTEGER now;
    if (m_nFrequency != 0 && m_nStartCount != -1 && QueryPerformanceCounter(&now))
        m_nAccumulated += now.QuadPart - m_nStartCount;
    else
        m_nAccumulated += (DWORD)(GetTickCount() - m_nStartTick);
    return S_OK;
}

HRESULT Stopwatch::AddMs(int ms)
{
    // Moving both starts back lengthens the measured time by ms on either clock.
    m_nStartTick -= (DWORD)ms;
    if (m_nFrequency != 0 && m_nStartCount != -1) {
        m_nStartCount -= MsToUnits(ms, m_nFrequency);
        // -1 marks a missing start, so a computed -1 is shifted by one unit to stay valid.
        if (m_nStartCount == -1)
            m_nStartCount = 0;
    }
    return S_OK;
}

HRESULT Stopwatch::Rename(const char* name)
{
    // If the copy then fails, the stopwatch is left unnamed and its clock keeps running from the
    // old start.
    FreeName();
    HRESULT hr = CopyName(name);
    if (FAILED(hr))
        return hr;
    return Restart();
}
