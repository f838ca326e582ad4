// Stands in for the DirectShow base classes' event wrapper (CAMEvent).
#pragma once
#include <windows.h>

// Calls on CAMEvents that reach the kernel (set, reset, wait), counted over
// the process when the build defines MPEG_COUNT_KERNEL_EVENT_CALLS (every
// build type but Release); -1 when not counted. A benchmark figure.
LONG KernelEventCalls();

// An unnamed Win32 event owned by the object. Not copyable.
class CAMEvent
{
public:
    // Auto reset unless bManualReset; initially not signalled. When the event
    // cannot be created the handle is null and, when phr is given and does not
    // already hold a failure, *phr becomes E_OUTOFMEMORY.
    explicit CAMEvent(BOOL bManualReset = FALSE, HRESULT* phr = nullptr);
    ~CAMEvent();

    operator HANDLE() const { return m_hEvent; }
    void Set();
    void Reset();
    // TRUE when the event is signalled within timeoutMs (an auto-reset event
    // is then reset).
    BOOL Wait(DWORD timeoutMs = INFINITE);
    // Wait(0).
    BOOL Check();

private:
    CAMEvent(const CAMEvent&) = delete;
    CAMEvent& operator=(const CAMEvent&) = delete;

    HANDLE m_hEvent;
};
