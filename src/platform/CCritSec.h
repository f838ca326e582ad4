// Stands in for the DirectShow base classes' critical-section wrapper (CCritSec).
#pragma once
#include <windows.h>

// A recursive Win32 critical section owned by the object. Not copyable.
class CCritSec
{
public:
    CCritSec();
    ~CCritSec();

    void Lock();
    void Unlock();
    // Enters the section when that needs no waiting; TRUE when entered.
    BOOL TryLock();

private:
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    CRITICAL_SECTION m_cs;
};
