#pragma once
#include <windows.h>
#include <oaidl.h>

struct IPin;
struct IBaseFilter;
struct IFilterGraph;
struct IMediaSample;

// Value-to-text helpers for the "%s" arguments of trace lines. Each returns
// constant text or one slot of a small ring of static buffers, so several
// results of one helper fit into one trace line without any allocation. A
// ring result stays valid until the helper has been called as many more times
// as its ring has slots, from any thread; a single-buffer result until the
// helper's next use of that buffer. No locks: concurrent callers may share a
// slot, which the trace output tolerates.

// A row of a code table. Tables are sorted by code, ascending as unsigned
// 32-bit values.
struct CodeTextEntry
{
    DWORD code;
    const char* text;
};

// Bisection search of a sorted table; null when the code has no row. Where
// rows share a code, one of them is returned.
const CodeTextEntry* FindCodeText(DWORD code, const CodeTextEntry* table, int rows);

// The code tables.
extern const CodeTextEntry ResultCodeTable[];
extern const int ResultCodeTableRows;
extern const CodeTextEntry WinsockErrorTable[];
extern const int WinsockErrorTableRows;
extern const CodeTextEntry EventCodeTable[];
extern const int EventCodeTableRows;
// Window messages; aliases share a code, so this table is non-descending.
extern const CodeTextEntry WindowMessageTable[];
extern const int WindowMessageTableRows;

// Result code by name (Winsock errors, raster errors, the result table, else
// "0x%08X"). Formats whatever TraceFlags holds.
const char* HResultText(HRESULT hr);
// HResultText when tracing is on, else the empty string.
const char* TraceHResult(HRESULT hr);
// Milliseconds as "999ms" or "61.234s"; the empty string when tracing is off.
const char* MsText(LONGLONG ms);
// A 64-bit count: sentinels by name, else digit groups ("1 234 567") with
// TRACE_FLAG_GROUPED, byte units ("9KB", "0.976MB") without.
const char* Int64Text(LONGLONG v);
// MsText and Int64Text into the caller's buffer (size bytes, cut to fit),
// for callers that must not share the rings with other threads; they format
// whatever TraceFlags holds and return out.
char* MsTextTo(char* out, int size, LONGLONG ms);
char* Int64TextTo(char* out, int size, LONGLONG v);
// A media event code by name, else "0x%08X".
const char* EventCodeText(long code);

const char* DoubleText(double v);
const char* Int64PlainText(LONGLONG v);
const char* UInt64Text(ULONGLONG v);
const char* VariantText(const VARIANT& v);
const char* WinsockErrorText(int code);
// The set bits of a socket event mask joined by " | ".
const char* SocketEventText(long mask);
const char* FilterStateText(int state);
const char* DvdDomainText(int domain);
// An event code with its two parameters.
const char* EventParamsText(long code, LONG_PTR param1, LONG_PTR param2);
// "<start ms>, <length>[, Preroll][, Sync]"; "NULL" for no sample.
const char* MediaSampleText(IMediaSample* sample);
// "<start>, <stop>" of a sample, and of two 100-ns times.
const char* MediaSampleTimesText(IMediaSample* sample);
const char* RefTimesText(LONGLONG start, LONGLONG stop);
const char* WindowMessageText(UINT message);
const char* DllReasonText(DWORD reason);
const char* PinText(IPin* pin);
const char* FilterText(IBaseFilter* filter);
// The registered name of a class (CLSID\{...} under HKEY_CURRENT_USER
// Software\Classes, else under HKEY_CLASSES_ROOT; clsid in registry text form)
// into out (size characters); false when there is none.
bool RegisteredClassName(const WCHAR* clsid, WCHAR* out, DWORD size);
// A pin's or a filter's text, else "Unknown".
const char* GraphObjectText(IUnknown* object);

// Trace lines about a filter graph; they return at once with tracing off.
void TraceGraph(const char* label, IFilterGraph* graph);
void TraceFilterInfo(const char* label, IBaseFilter* filter);
// Traces the graph that contains pin, with a line for each failure on the way.
void TraceContainingGraph(const char* label, IPin* pin);
// A 100-ns time as whole milliseconds, " %-8s".
void RefTimeMsTrace(LONGLONG time);
// "\n<label>: <pin text>".
void PinLineTrace(const char* label, IPin* pin);
