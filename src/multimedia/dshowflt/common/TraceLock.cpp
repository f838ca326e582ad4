/*
 * Wraps a recursive critical section and records the owning thread and the depth, both updated
 * while the section is held.
 */
#include "TraceLock.h"

TraceLock::TraceLock() : m_nOwner(0), m_nRecursion(0)
{
    InitializeCriticalSection(&m_cs);
}

TraceLock::~TraceLock()
{
    DeleteCriticalSection(&m_cs);
}

void TraceLock::Entered()
{
    if (++m_nRecursion == 1)
        m_nOwner = GetCurrentThreadId();
}

void TraceLock::Lock()
{
    EnterCriticalSection(&m_cs);
    Entered();
}

BOOL TraceLock::TryLock()
{
    DWORD owner = m_nOwner;
    if (owner != 0 && owner != GetCurrentThreadId())
        return FALSE;
    if (!TryEnterCriticalSection(&m_cs))
        return FALSE;
    Entered();
    return TRUE;
}

void TraceLock::Unlock()
{
    // The owner is cleared before leaving, because afterwards another thread may already have
    // stored its own id.
    if (--m_nRecursion == 0)
        m_nOwner = 0;
    LeaveCriticalSection(&m_cs);
}
