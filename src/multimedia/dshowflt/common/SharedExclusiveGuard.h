#pragma once
#include <windows.h>
#include "CCounter.h"

// Holds a CCounter shared or exclusively for its lifetime. With a null lock
// every operation does nothing.
class SharedExclusiveGuard
{
public:
    SharedExclusiveGuard(CCounter* pLock, BOOL bExclusive);
    ~SharedExclusiveGuard();

    // A shared hold becomes exclusive. The shared hold is given up first, so
    // other threads may change the guarded state in between.
    void Upgrade();

private:
    SharedExclusiveGuard(const SharedExclusiveGuard&) = delete;
    SharedExclusiveGuard& operator=(const SharedExclusiveGuard&) = delete;

    CCounter* m_pLock;
    BOOL m_bExclusive;
};
