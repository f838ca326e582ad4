#pragma once
#include <windows.h>

// Layout number of SharedTraceObject, part of the shared mapping's name: a
// module built with another layout of the object must use another number, so
// that it never shares an object it cannot read.
const int SHARED_TRACE_LAYOUT = 322;

// The process-wide owner of the trace file, shared by every module of the
// process that traces to the same path. Modules reach it through their
// TraceFileProxy.
class SharedTraceObject
{
public:
    // Stages text (line ends normalised to CR LF) and makes sure the periodic
    // flush runs.
    HRESULT Append(const char* text);
    // Writes the staged text to the file; fromTimer: called by the flush timer.
    HRESULT Flush(BOOL fromTimer);
    // Drops one proxy's reference; returns the new count.
    LONG Release();
};
