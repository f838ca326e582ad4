/*
 * Turns printf-style calls into trace lines and hands them to a sink, the debugger and a shared
 * trace file. The usual path tests TRACE_FLAG_ON, formats into a stack buffer and goes through
 * TraceEmit, which adds the prefix with TraceLinePrefix and writes with OutputLine. Hex dump lines
 * join at the prefix step, while TraceDebugOutput and TraceToFile bypass flags and prefix. The
 * flag word, prefix state, time base and sink are shared by all threads without a lock, so a
 * temporary flag change also affects lines that other threads trace meanwhile.
 */
#include "Trace.h"
#include "SharedTraceObject.h"
#include "Stopwatch.h"
#include "TraceFileProxy.h"
#include "TraceText.h"
#include <cstdio>
#include <cstring>

DWORD TraceFlags = TRACE_FLAG_GROUPED;
WCHAR TraceFilePath[MAX_PATH] = L"c:\\VESKTrace.txt";

namespace {

// Opening line breaks that the prefix keeps ("\r\n" each).
const int kMaxLineBreaks = 24;
const LONGLONG kMsPerDay = 86400000;
// A pause longer than this between two time-stamped lines shows as an empty line.
const LONGLONG kPauseMs = 100;
// The file bit is left out, so a forced line reaches the trace file only if TRACE_FLAG_FILE was
// already set.
const DWORD kForcedBits = TRACE_FLAG_DEBUGGER | TRACE_FLAG_ON | TRACE_FLAG_THREAD | TRACE_FLAG_TIME;

Stopwatch s_timeBase;
TracePrefixState s_prefix = {{0, 0, 0, 0, 0, 0, 0, 0}, 1, -1};
TraceLineSink s_sink = nullptr;

// Appends formatted text at *pos of a buffer of size bytes, cutting it to what
// fits; *pos stays at the terminating zero.
void AppendBounded(char* buf, int size, int* pos, const char* fmt, ...) __attribute__((format(gnu_printf, 4, 5)));
void AppendBounded(char* buf, int size, int* pos, const char* fmt, ...)
{
    int room = size - *pos;
    if (room <= 1)
        return;
    va_list args;
    va_start(args, fmt);
    // The result is the length the whole text needs, not what was written, so it is limited below.
    // With size 50 and *pos 48, a five-character text adds one character and *pos becomes 49.
    int n = vsnprintf(buf + *pos, room, fmt, args);
    va_end(args);
    if (n < 0) {
        buf[*pos] = 0;
        return;
    }
    *pos += n < room ? n : room - 1;
}

// Writes a finished line to the sink and the outputs TraceFlags selects.
void OutputLine(const char* line)
{
    DWORD flags = TraceFlags;
    // The local copy keeps the null test and the call on the same pointer if another thread
    // replaces the sink. A sink that traces would enter this function again.
    TraceLineSink sink = s_sink;
    if (sink)
        sink(line);
    if (flags & TRACE_FLAG_DEBUGGER)
        OutputDebugStringA(line);
    if (flags & TRACE_FLAG_FILE) {
        SharedTraceObject* shared = g_traceFileProxy.GetSharedObject(TraceFilePath, SHARED_TRACE_LAYOUT);
        if (shared)
            shared->Append(line);
    } else if (flags & TRACE_FLAG_DEBUGGER) {
        Sleep(0);
    }
}

// Formats into a TRACE_TEXT_SIZE buffer and emits; the text is cut to fit.
void FormatAndEmit(const char* fmt, va_list args)
{
    char text[TRACE_TEXT_SIZE];
    if (vsnprintf(text, sizeof text, fmt, args) < 0)
        return;
    TraceEmit(text);
}

// The time prefix: local time of the first time-stamped line plus the time
// base's elapsed time, with an empty line before it after a pause.
void AppendTime(char* prefix, int* pos)
{
    LONGLONG elapsed = 0;
    // The wall clock is read only once; later lines add elapsed time to it, so they do not follow
    // changes of the system clock.
    if (s_prefix.bFirstLine) {
        GetLocalTime(&s_prefix.capturedTime);
        s_timeBase.Restart();
        s_prefix.bFirstLine = 0;
    } else {
        elapsed = s_timeBase.ElapsedMs();
        if (elapsed < 0)
            elapsed = 0;
    }
    // Carried in 64 bits: the elapsed time does not fit the milliseconds
    // field of a SYSTEMTIME.
    const SYSTEMTIME& t = s_prefix.capturedTime;
    // The carry runs from milliseconds up to hours. A captured 23:59:59.900 plus 250 ms gives 1150
    // ms, which leaves 150 ms and carries through to hour 24, reduced to 0 below: 00:00:00.150.
    LONGLONG ms = t.wMilliseconds + elapsed;
    LONGLONG seconds = t.wSecond + ms / 1000;
    ms %= 1000;
    LONGLONG minutes = t.wMinute + seconds / 60;
    seconds %= 60;
    LONGLONG hours = t.wHour + minutes / 60;
    minutes %= 60;
    if (hours >= 24)
        hours -= 24;
    LONGLONG msOfDay = ((hours * 60 + minutes) * 60 + seconds) * 1000 + ms;

    // After midnight the new value is smaller than the previous one, so the difference is negative
    // and no empty line appears. A previous value of 1000 needs at least 1101 now.
    LONG previous = s_prefix.nPreviousLineMs;
    if (previous != -1 && msOfDay - previous > kPauseMs)
        AppendBounded(prefix, TRACE_PREFIX_SIZE, pos, "\n");
    if (msOfDay > kMsPerDay)
        AppendBounded(prefix, TRACE_PREFIX_SIZE, pos, "+%dd %02d:%02d:%02d.%03d: ", (int)(msOfDay / kMsPerDay),
                      (int)(msOfDay % kMsPerDay / 3600000), (int)minutes, (int)seconds, (int)ms);
    else
        AppendBounded(prefix, TRACE_PREFIX_SIZE, pos, "%02d:%02d:%02d.%03d: ", (int)(msOfDay / 3600000), (int)minutes,
                      (int)seconds, (int)ms);
    s_prefix.nPreviousLineMs = (LONG)(msOfDay > 0x7FFFFFFF ? 0x7FFFFFFF : msOfDay);
}

// One line of a hex dump: "\n " + "%02X " per byte (three blanks for each
// missing byte) + a blank + the bytes as characters.
void EmitHexLine(const BYTE* data, int n)
{
    char text[2 + 16 * 3 + 1 + 16 + 1];
    int pos = 0;
    AppendBounded(text, sizeof text, &pos, "\n ");
    for (int i = 0; i < 16; ++i) {
        if (i < n)
            AppendBounded(text, sizeof text, &pos, "%02X ", data[i]);
        else
            AppendBounded(text, sizeof text, &pos, "   ");
    }
    AppendBounded(text, sizeof text, &pos, " ");
    // No bounds check is needed: the text so far takes 2 + 48 + 1 = 51 characters, and 16 more
    // leave index 67 of 68 for the terminator.
    for (int i = 0; i < n && i < 16; ++i)
        text[pos++] = (data[i] >= 0x20 && data[i] < 0x7F) ? (char)data[i] : '.';
    text[pos] = 0;
    char line[TRACE_TEXT_SIZE];
    OutputLine(TraceLinePrefix(line, sizeof line, text));
}

}  // namespace

void TracePrintf(const char* fmt, ...)
{
    if (!(TraceFlags & TRACE_FLAG_ON) || !fmt)
        return;
    va_list args;
    va_start(args, fmt);
    FormatAndEmit(fmt, args);
    va_end(args);
}

void TraceV(const char* fmt, va_list args)
{
    if (!(TraceFlags & TRACE_FLAG_ON) || !fmt)
        return;
    FormatAndEmit(fmt, args);
}

void TraceEmit(const char* msg)
{
    if (!msg)
        return;
    char line[TRACE_TEXT_SIZE];
    // For continuation text TraceLinePrefix returns msg itself, and line stays unused.
    OutputLine(TraceLinePrefix(line, sizeof line, msg));
}

const char* TraceLinePrefix(char* out, int size, const char* msg)
{
    if (!msg || msg[0] != '\n' || !out || size <= 0)
        return msg;

    char prefix[TRACE_PREFIX_SIZE];
    int pos = 0;
    int breaks = 0;
    const char* text = msg;
    for (; *text == '\n'; ++text) {
        // The limit makes the unchecked writes fit: 24 breaks take 48 of the 50 bytes, leaving one
        // character and the terminator for the rest of the prefix.
        if (breaks < kMaxLineBreaks) {
            prefix[pos++] = '\r';
            prefix[pos++] = '\n';
            ++breaks;
        }
    }
    prefix[pos] = 0;

    // The parts follow in the order time, handle count, thread id. With the last two on, 123
    // handles and thread 0x1a2c, "\nGo" becomes "\r\n 123 00001a2c: Go".
    DWORD flags = TraceFlags;
    if (flags & TRACE_FLAG_TIME)
        AppendTime(prefix, &pos);
    if (flags & TRACE_FLAG_HANDLES) {
        DWORD count = 0;
        int shown = GetProcessHandleCount(GetCurrentProcess(), &count) ? (int)count : -1;
        AppendBounded(prefix, sizeof prefix, &pos, "%4d ", shown);
    }
    if (flags & TRACE_FLAG_THREAD)
        AppendBounded(prefix, sizeof prefix, &pos, "%08lx: ", GetCurrentThreadId());

    // The message is an argument, not the format, so a '%' in it stays literal. The prefix can
    // push a long text past size, and its end is then cut.
    snprintf(out, size, "%s%s", prefix, text);
    return out;
}

HRESULT TraceErrorAt(HRESULT hr, int line, const char* file)
{
    if (TraceFlags & TRACE_FLAG_ON)
        TracePrintf("\n %s(%d): VESK Error: %s \n", file ? file : "", line, HResultText(hr));
    return hr;
}

void TraceDebugOutput(const char* text)
{
    if (!text)
        return;
    TraceLineSink sink = s_sink;
    if (sink)
        sink(text);
    OutputDebugStringA(text);
}

void TraceForced(const char* fmt, ...)
{
    DWORD before = TraceFlags;
    TraceFlags |= kForcedBits;
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        FormatAndEmit(fmt, args);
        va_end(args);
    }
    // Only the forced bits go back to their old values, so a change made to other bits in between
    // survives. Starting from 0x10, the word is 0x5E during the call and 0x10 again here.
    TraceFlags = (TraceFlags & ~kForcedBits) | (before & kForcedBits);
}

HRESULT TraceErrorAtWithThread(HRESULT hr, int line, const char* file)
{
    DWORD before = TraceFlags;
    // Only the thread bit is forced; with tracing off, TraceErrorAt still writes nothing.
    TraceFlags |= TRACE_FLAG_THREAD;
    TraceErrorAt(hr, line, file);
    TraceFlags = (TraceFlags & ~TRACE_FLAG_THREAD) | (before & TRACE_FLAG_THREAD);
    return hr;
}

void TraceErrorText(const char* text, int line, const char* file)
{
    if (TraceFlags & TRACE_FLAG_ON)
        TracePrintf("\n %s(%d): Error: %s \n", file ? file : "", line, text ? text : "");
}

void TraceAt(const char* file, int line, const char* fmt, ...)
{
    if (!(TraceFlags & TRACE_FLAG_ON) || !fmt)
        return;
    // The location is formatted on its own, so that a '%' in the file name
    // is never read as a conversion.
    char text[TRACE_TEXT_SIZE];
    int pos = 0;
    AppendBounded(text, sizeof text, &pos, "\n %s(%d): ", file ? file : "", line);
    va_list args;
    va_start(args, fmt);
    // AppendBounded leaves pos at 2047 at most, so there is room for the terminator even after a
    // very long file name.
    int n = vsnprintf(text + pos, sizeof text - pos, fmt, args);
    va_end(args);
    // If formatting fails, the line still goes out with its location alone.
    if (n < 0)
        text[pos] = 0;
    TraceEmit(text);
}

void TracePrintfAndFlush(const char* fmt, ...)
{
    if ((TraceFlags & TRACE_FLAG_ON) && fmt) {
        va_list args;
        va_start(args, fmt);
        FormatAndEmit(fmt, args);
        va_end(args);
    }
    // This lookup lies outside the flag test, so it can create the shared object even while
    // tracing is off.
    SharedTraceObject* shared = g_traceFileProxy.GetSharedObject(TraceFilePath, SHARED_TRACE_LAYOUT);
    if (shared)
        shared->Flush(FALSE);
}

void TraceToFile(const char* text)
{
    if (!text)
        return;
    SharedTraceObject* shared = g_traceFileProxy.GetSharedObject(TraceFilePath, SHARED_TRACE_LAYOUT);
    if (shared)
        shared->Append(text);
}

void TraceHexBytes(const BYTE* data, int n)
{
    if (!(TraceFlags & TRACE_FLAG_ON) || !data || n <= 0)
        return;
    char text[TRACE_TEXT_SIZE];
    int pos = 0;
    text[0] = 0;
    // Each byte takes three characters, and the loop stops before a pair would be split: the 682nd
    // byte ends at position 2046.
    for (int i = 0; i < n && pos + 3 < (int)sizeof text; ++i)
        AppendBounded(text, sizeof text, &pos, " %02x", data[i]);
    TraceEmit(text);
}

void TraceHexDump(const char* header, const BYTE* data, int n)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return;
    if (header)
        TracePrintf("%s", header);
    if (!data)
        return;
    // The last line takes the remainder, so 20 bytes give lines of 16 and 4. A zero or negative n
    // gives none.
    for (int i = 0; i < n; i += 16)
        EmitHexLine(data + i, n - i < 16 ? n - i : 16);
}

void TraceHexDumpHeadTail(const char* name, const BYTE* data, int n)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return;
    TracePrintf("\n%s (%d):", name ? name : "", n);
    if (!data || n <= 0)
        return;
    EmitHexLine(data, n < 16 ? n : 16);
    if (n > 16) {
        // The tail is shortened so that it never repeats head bytes: n = 20 shows bytes 0-15 and
        // 16-19, while n = 100 shows 0-15 and 84-99.
        int tail = n - 16 < 16 ? n - 16 : 16;
        EmitHexLine(data + n - tail, tail);
    }
}

TracePrefixState& TraceGetPrefixState()
{
    return s_prefix;
}

Stopwatch& TraceGetTimeBase()
{
    return s_timeBase;
}

TraceLineSink TraceSetLineSink(TraceLineSink sink)
{
    TraceLineSink previous = s_sink;
    s_sink = sink;
    return previous;
}
