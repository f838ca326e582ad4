#pragma once
#include <windows.h>
#include <mferror.h>

// States of the media source; its streams use STATE_STOPPED to STATE_SHUTDOWN.
enum SourceState
{
    STATE_INVALID = 0,
    STATE_OPENING = 1,
    STATE_STOPPED = 2,
    STATE_PAUSED = 3,
    STATE_STARTED = 4,
    STATE_SHUTDOWN = 5,
};

// The answer of every method of a source or stream once it is shut down:
// MF_E_SHUTDOWN then, S_OK before.
inline HRESULT CheckShutdown(SourceState state)
{
    return state == STATE_SHUTDOWN ? MF_E_SHUTDOWN : S_OK;
}
