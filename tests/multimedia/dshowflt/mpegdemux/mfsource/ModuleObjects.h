#pragma once
#include <windows.h>
#include "BaseObject.h"

// The platform releases its last references to a source (and so to its
// streams) on its own threads, some time after a test has let go of it: the
// module's object count can still fall while a later test runs. Tests that
// compare the count therefore start from a count that has stopped falling and
// wait, bounded, for what they made to go away.

// TRUE once the count is at most `limit`; FALSE when it is still above after
// timeoutMs.
inline bool WaitForModuleObjectCountAtMost(LONG limit, DWORD timeoutMs = 10000)
{
    const DWORD start = GetTickCount();
    while (MediaFoundationSamples::GetModuleObjectCount() > limit) {
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(1);
    }
    return true;
}

// The count once it has held still for about 50 ms (at most 2 s of waiting).
inline LONG SettledModuleObjectCount()
{
    const DWORD start = GetTickCount();
    LONG last = MediaFoundationSamples::GetModuleObjectCount();
    DWORD stableSince = start;
    while (GetTickCount() - start < 2000) {
        Sleep(1);
        LONG now = MediaFoundationSamples::GetModuleObjectCount();
        if (now != last) {
            last = now;
            stableSince = GetTickCount();
        } else if (GetTickCount() - stableSince >= 50) {
            break;
        }
    }
    return last;
}
