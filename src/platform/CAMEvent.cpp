// Stands in for the DirectShow base classes' event wrapper (CAMEvent).
#include "CAMEvent.h"

namespace {
#ifdef MPEG_COUNT_KERNEL_EVENT_CALLS
volatile LONG g_nKernelEventCalls = 0;
inline void CountKernelEventCall()
{
    // Interlocked, so that calls from several threads at once are not lost from the count.
    InterlockedIncrement(&g_nKernelEventCalls);
}
#else
inline void CountKernelEventCall() {}
#endif
}  // namespace

LONG KernelEventCalls()
{
#ifdef MPEG_COUNT_KERNEL_EVENT_CALLS
    return g_nKernelEventCalls;
#else
    return -1;
#endif
}

CAMEvent::CAMEvent(BOOL bManualReset, HRESULT* phr) : m_hEvent(CreateEventW(nullptr, bManualReset, FALSE, nullptr))
{
    // A failure already in *phr is kept, so constructors sharing one result report the first
    // error.
    if (!m_hEvent && phr && SUCCEEDED(*phr))
        *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent()
{
    if (m_hEvent)
        CloseHandle(m_hEvent);
}

void CAMEvent::Set()
{
    CountKernelEventCall();
    SetEvent(m_hEvent);
}

void CAMEvent::Reset()
{
    CountKernelEventCall();
    ResetEvent(m_hEvent);
}

BOOL CAMEvent::Wait(DWORD timeoutMs)
{
    CountKernelEventCall();
    // A timeout and a failed wait both give FALSE; the caller cannot tell them apart.
    return WaitForSingleObject(m_hEvent, timeoutMs) == WAIT_OBJECT_0;
}

BOOL CAMEvent::Check()
{
    // Polls without blocking, but still counts as a kernel call and consumes an auto-reset signal.
    return Wait(0);
}
