#pragma once
#include <windows.h>

class SharedTraceObject;

// A module's way to the process-wide SharedTraceObject of a trace file. Each
// module has one static instance, g_traceFileProxy; it holds a reference to
// the object for as long as the module is loaded and gives it back at unload.
//
// The modules of a process find the object through a named mapping of 8
// bytes, "<process id>.<layout>.<path>" with every '\' turned into '/': the
// object's address and a spin word that serialises access to it.
class TraceFileProxy
{
public:
    // Constant initialisation: the proxy is ready before any static
    // constructor of the module runs (one may trace), and its lock is
    // initialised on first use.
    constexpr TraceFileProxy()
          : m_lock{}, m_hMapping(nullptr), m_pObject(nullptr), m_bClosing(FALSE), m_nLockState(0), m_bRefused(FALSE)
    {}
    // Module unload: marks the proxy closing, then closes it. At process exit
    // nothing is waited for: the reference is given back only when the lock
    // is free at once (a thread that held it is gone), without the spin word
    // when that is held.
    ~TraceFileProxy();

    // The process's object for path and layout (SHARED_TRACE_LAYOUT), found or
    // created on first use; null when there is none (the trace line then goes
    // to the debugger only, or nowhere) and once the proxy is closing. A
    // mapping whose address is not an object of this process (another program
    // may create the name first) is refused for good.
    SharedTraceObject* GetSharedObject(const WCHAR* path, int layout);
    // Gives the proxy's reference back; the last one frees the object and
    // clears the mapping's address.
    HRESULT Close();

private:
    TraceFileProxy(const TraceFileProxy&) = delete;
    TraceFileProxy& operator=(const TraceFileProxy&) = delete;

    void EnterLock();
    void LeaveLock();
    // Under the lock: gives the object back; the spin word is waited for
    // within spinBoundMs.
    void CloseLocked(DWORD spinBoundMs);
    // Under the lock: finds or creates the object through the mapping.
    SharedTraceObject* Lookup(const WCHAR* path, int layout);

    CRITICAL_SECTION m_lock;                // serialises the lookup
    HANDLE m_hMapping;                      // kept open while the proxy holds the object
    SharedTraceObject* volatile m_pObject;  // null until a lookup succeeds
    volatile BOOL m_bClosing;               // set at module unload
    volatile LONG m_nLockState;             // m_lock: 0 not initialised, 1 being initialised, 2 ready
    BOOL m_bRefused;                        // the mapping held something else: no more lookups
};

// The module's proxy, used by TraceEmit and TracePrintfAndFlush.
extern TraceFileProxy g_traceFileProxy;
