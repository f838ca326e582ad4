#pragma once
#include <windows.h>

// Elapsed wall time in milliseconds on the high-resolution performance counter,
// with the millisecond tick count as fallback when the counter is missing.
//
// A named stopwatch is a scoped timer: its name is a trace format with exactly
// one "%s" (for example "\nCSeeking::GetStopPosition took %s"), and its
// destructor traces that format with the elapsed time when more than the
// threshold has passed (-1: always). An anonymous stopwatch logs nothing.
//
// No lock: each instance is used by one thread at a time.
class Stopwatch
{
public:
    // out (may be null) receives S_OK, E_OUTOFMEMORY when the name cannot be
    // copied (the stopwatch then has no name), or the counter's failure (the
    // stopwatch then runs on the tick count).
    explicit Stopwatch(const char* name = nullptr, int thresholdMs = -1, HRESULT* out = nullptr);
    ~Stopwatch();

    // Milliseconds since the start plus the accumulated time; at most
    // 0x7FFFFFFF. A negative counter difference comes back negative.
    LONGLONG ElapsedMs();
    // Starts again from now; the accumulated time stays.
    HRESULT Restart();
    // Traces fmt (one "%s") with the elapsed time when more than thresholdMs
    // (-1: always) has passed.
    void LogIfSlower(int thresholdMs, const char* fmt);
    // The same with the caller's own format and arguments.
    void LogIfSlowerV(int thresholdMs, const char* fmt, ...) __attribute__((format(gnu_printf, 3, 4)));

    // The elapsed time as text ("%d.%03ds" from 1000 ms on, else "%03dms"), in
    // this stopwatch's own buffer.
    const char* ElapsedText();
    const char* FormatMs(int ms);
    // Adds the time since the start to the accumulated time; the start stays.
    HRESULT Accumulate();
    // Moves the start back by ms, so the elapsed time grows by ms.
    HRESULT AddMs(int ms);
    // Replaces the name (E_OUTOFMEMORY: no name), then restarts.
    HRESULT Rename(const char* name);

private:
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

    HRESULT CopyName(const char* name);
    void FreeName();
    HRESULT ReadCounter();

    char* m_pName;            // on the process heap, so any module may free it
    LONGLONG m_nFrequency;    // counts per second; 0 = counter not usable
    LONGLONG m_nStartCount;   // -1 = invalid
    LONGLONG m_nAccumulated;  // counter units, or ms in the tick fallback
    DWORD m_nStartTick;
    char m_szText[50];
    int m_nThresholdMs;
};
