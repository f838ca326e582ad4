// Stands in for the DirectShow base classes' event wrapper (CAMEvent).
#include "CAMEvent.h"

CAMEvent::CAMEvent(BOOL bManualReset, HRESULT* phr)
    : m_hEvent(CreateEventW(nullptr, bManualReset, FALSE, nullptr))
{
    if (!m_hEvent && phr && SUCCEEDED(*phr))
        *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent()
{
    if (m_hEvent)
        CloseHandle(m_hEvent);
}

void CAMEvent::Set() { SetEvent(m_hEvent); }

void CAMEvent::Reset() { ResetEvent(m_hEvent); }

BOOL CAMEvent::Wait(DWORD timeoutMs)
{
    return WaitForSingleObject(m_hEvent, timeoutMs) == WAIT_OBJECT_0;
}

BOOL CAMEvent::Check() { return Wait(0); }
