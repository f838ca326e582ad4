#pragma once
#include <windows.h>

class SharedTraceObject;

// A module's way to the process-wide SharedTraceObject of a trace file. Each
// module has one static instance, g_traceFileProxy; it holds a reference to
// the object for as long as the module is loaded and gives it back at unload.
class TraceFileProxy
{
public:
    TraceFileProxy();
    // Module unload: marks the proxy closing, then closes it.
    ~TraceFileProxy();

    // The process's object for path and layout (SHARED_TRACE_LAYOUT), found or
    // created on first use; null when there is none (the trace line then goes
    // to the debugger only, or nowhere) and once the proxy is closing.
    SharedTraceObject* GetSharedObject(const WCHAR* path, int layout);
    // Gives the proxy's reference back.
    HRESULT Close();

private:
    TraceFileProxy(const TraceFileProxy&) = delete;
    TraceFileProxy& operator=(const TraceFileProxy&) = delete;

    CRITICAL_SECTION m_lock;      // serialises the lookup
    HANDLE m_hMapping;            // kept open while the proxy holds the object
    SharedTraceObject* m_pObject; // null until a lookup succeeds
    BOOL m_bClosing;              // set at module unload
};

// The module's proxy, used by TraceEmit and TracePrintfAndFlush.
extern TraceFileProxy g_traceFileProxy;
