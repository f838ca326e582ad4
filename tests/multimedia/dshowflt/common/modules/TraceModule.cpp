// A module built from the foundation sources. The foundation tests load it
// twice, under two names, to trace from two modules of one process.
#include "SharedTraceObject.h"
#include "Trace.h"
#include "TraceFileProxy.h"

extern "C" {

__declspec(dllexport) void ModuleSetTrace(const WCHAR* path, DWORD flags)
{
    lstrcpynW(TraceFilePath, path, MAX_PATH);
    TraceFlags = flags;
}

__declspec(dllexport) const WCHAR* ModuleTracePath()
{
    return TraceFilePath;
}

__declspec(dllexport) void ModuleTrace(const char* text)
{
    TracePrintf("%s", text);
}

__declspec(dllexport) void ModuleFlush()
{
    SharedTraceObject* shared = g_traceFileProxy.GetSharedObject(TraceFilePath, SHARED_TRACE_LAYOUT);
    if (shared)
        shared->Flush(FALSE);
}

__declspec(dllexport) void* ModuleSharedObject()
{
    return g_traceFileProxy.GetSharedObject(TraceFilePath, SHARED_TRACE_LAYOUT);
}

}  // extern "C"
