#pragma once
#include <windows.h>
#include <cstdarg>

class Stopwatch;

// The trace facility: printf-style trace lines to the debugger output and to
// the trace file shared by all modules of the process. A line begins with a
// newline and names the class and method ("\nCMpg2TSDmx::SetStartTime(%s)");
// text that does not begin with a newline continues the current line.

// Bits of TraceFlags.
enum TraceFlagBits : DWORD
{
    TRACE_FLAG_FILE = 0x01,      // append each line to the shared trace file
    TRACE_FLAG_TIME = 0x02,      // time prefix
    TRACE_FLAG_THREAD = 0x04,    // thread-id prefix
    TRACE_FLAG_ON = 0x08,        // tracing on; without it every call returns at once
    TRACE_FLAG_GROUPED = 0x10,   // digit-grouped numbers in Int64Text
    TRACE_FLAG_HANDLES = 0x20,   // process handle-count prefix
    TRACE_FLAG_DEBUGGER = 0x40,  // copy each line to OutputDebugStringA
};

// The switch word; 0x10 by default (tracing off). Nothing in the system
// writes it except the forcing calls below, for the duration of one line.
extern DWORD TraceFlags;
// Path of the trace file; the shared trace file may rewrite it once.
extern WCHAR TraceFilePath[MAX_PATH];

// Size of the formatting and line buffers. Longer texts are cut silently to
// TRACE_TEXT_SIZE - 1 characters.
const int TRACE_TEXT_SIZE = 2048;
// Size of the line prefix (line breaks, time, handle count, thread id); a
// prefix that does not fit is cut silently. At most 24 opening line breaks
// are kept; further ones are dropped.
const int TRACE_PREFIX_SIZE = 50;

// Formats and emits one line; returns at once unless tracing is on, and for a
// null format.
void TracePrintf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
void TraceV(const char* fmt, va_list args) __attribute__((format(gnu_printf, 1, 0)));
// Builds the line with TraceLinePrefix and writes it to the outputs that
// TraceFlags selects. Does not test TRACE_FLAG_ON itself (its callers do).
void TraceEmit(const char* msg);
// msg itself when it does not begin with '\n'; otherwise out (size bytes),
// holding the prefix followed by msg without its opening newlines.
const char* TraceLinePrefix(char* out, int size, const char* msg);
// Traces "\n file(line): VESK Error: <text of hr> \n" when tracing is on;
// returns hr unchanged in every case.
HRESULT TraceErrorAt(HRESULT hr, int line, const char* file);

// Hands text unchanged (no prefix, no cut) to the line sink and to
// OutputDebugStringA, whatever TraceFlags says: the road of facilities that
// write to the debugger output themselves. A null text is ignored.
void TraceDebugOutput(const char* text);

// Emits one line with the debugger output, tracing, thread id and time forced
// on; those four bits are restored afterwards.
void TraceForced(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
// TraceErrorAt with the thread-id prefix forced on for the line.
HRESULT TraceErrorAtWithThread(HRESULT hr, int line, const char* file);
void TraceErrorText(const char* text, int line, const char* file);
void TraceAt(const char* file, int line, const char* fmt, ...) __attribute__((format(gnu_printf, 3, 4)));
// TracePrintf, then flushes the shared trace file whatever the flags.
void TracePrintfAndFlush(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
// Appends text to the shared trace file of TraceFilePath, with no prefix and
// whatever the flags.
void TraceToFile(const char* text);
// " %02x" per byte as continuation text (at most 682 bytes fit one line).
void TraceHexBytes(const BYTE* data, int n);
// The header, then one line per 16 bytes: hexadecimal and printable text.
void TraceHexDump(const char* header, const BYTE* data, int n);
// "\n<name> (<n>):", then the first 16 bytes and, for more, the last 16.
void TraceHexDumpHeadTail(const char* name, const BYTE* data, int n);

// --- Access for tests ------------------------------------------------------

// The line-prefix state, shared by all threads without a lock.
struct TracePrefixState
{
    SYSTEMTIME capturedTime;  // local time taken at the first time-stamped line
    LONG bFirstLine;          // set until the first time-stamped line
    LONG nPreviousLineMs;     // ms of the day of the last time-stamped line; -1 = none
};
TracePrefixState& TraceGetPrefixState();
// The time base of the time prefix, restarted at the first time-stamped line.
Stopwatch& TraceGetTimeBase();

// Receives every line TraceEmit or TraceHexDump builds, before the outputs
// that TraceFlags selects; null (the default) for none. Returns the previous
// sink.
typedef void (*TraceLineSink)(const char* line);
TraceLineSink TraceSetLineSink(TraceLineSink sink);
