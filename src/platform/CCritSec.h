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
    // Leaves the section (held once by the caller), waits for the condition
    // variable to be woken and enters it again.
    void Wait(CONDITION_VARIABLE* cv);

private:
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    CRITICAL_SECTION m_cs;
};
