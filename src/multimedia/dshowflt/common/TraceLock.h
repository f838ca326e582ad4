#pragma once
#include <windows.h>

// A recursive critical section that records its owning thread, so that a
// thread can refuse at once to wait for a lock another thread holds.
class TraceLock
{
public:
    TraceLock();
    ~TraceLock();

    void Lock();
    // FALSE at once when another thread is the recorded owner; otherwise tries
    // to enter without waiting.
    BOOL TryLock();
    void Unlock();

    // The owning thread's id, 0 when none.
    DWORD Owner() const { return m_nOwner; }

private:
    TraceLock(const TraceLock&) = delete;
    TraceLock& operator=(const TraceLock&) = delete;

    void Entered();

    CRITICAL_SECTION m_cs;
    volatile DWORD m_nOwner;  // thread id, 0 = none
    LONG m_nRecursion;        // written only by the owner
};
