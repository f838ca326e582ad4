// Stands in for the DirectShow base classes' scoped lock holder (CAutoLock).
#pragma once
#include "CCritSec.h"

// Holds a CCritSec from construction to destruction.
class CAutoLock
{
public:
    explicit CAutoLock(CCritSec* pLock) : m_pLock(pLock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }

private:
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

    CCritSec* m_pLock;
};
