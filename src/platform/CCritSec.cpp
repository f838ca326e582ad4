// Stands in for the DirectShow base classes' critical-section wrapper (CCritSec).
#include "CCritSec.h"

CCritSec::CCritSec()
{
    InitializeCriticalSection(&m_cs);
}

CCritSec::~CCritSec()
{
    DeleteCriticalSection(&m_cs);
}

void CCritSec::Lock()
{
    EnterCriticalSection(&m_cs);
}

void CCritSec::Unlock()
{
    LeaveCriticalSection(&m_cs);
}

BOOL CCritSec::TryLock()
{
    return TryEnterCriticalSection(&m_cs);
}

void CCritSec::Wait(CONDITION_VARIABLE* cv)
{
    SleepConditionVariableCS(cv, &m_cs, INFINITE);
}
