// The demultiplexer's run-state query.
#include "CMpg2TSDmx.h"
#include "CPullMFPin.h"
#include "Trace.h"
#include "TraceText.h"

#include <atomic>
#include <vfwmsgs.h>

namespace {

// The answer and state of the last query, for the whole process: a query
// that answers as the one before it writes no trace line. (-1, -1) at first.
std::atomic<LONGLONG> g_lastStateAnswer(-1);

LONGLONG PackStateAnswer(HRESULT hr, int state)
{
    return (LONGLONG)(((ULONGLONG)(DWORD)hr << 32) | (DWORD)state);
}

const char* RunStateName(int state)
{
    if (state == DMX_STATE_PAUSED)
        return "Paused";
    if (state == DMX_STATE_STOPPED)
        return "Stopped";
    return "Running";
}

}  // namespace

HRESULT CMpg2TSDmx::GetState(DWORD timeoutMs, int* state)
{
    if (!state)
        return E_POINTER;
    // A query that may wait counts itself before it looks, so that a pin
    // that changes what it sees afterwards also sets the event.
    if (timeoutMs != 0)
        ++m_nStateWaiters;
    HRESULT hr = GetState2(state);
    if (hr != S_OK && timeoutMs != 0) {
        TracePrintf("\nCMpg2TSDmx::GetState: Wait %dms to transition to Paused state...", (int)timeoutMs);
        m_evState.Wait(timeoutMs);
        hr = GetState2(state);
    }
    if (timeoutMs != 0)
        --m_nStateWaiters;
    const LONGLONG answer = PackStateAnswer(hr, *state);
    const LONGLONG previous = g_lastStateAnswer.exchange(answer);
    if (hr != S_OK && previous != answer)
        TracePrintf("\nCMpg2TSDmx::GetState returned '%s', %s", RunStateName(*state), TraceHResult(hr));
    return hr;
}

HRESULT CMpg2TSDmx::GetState2(int* state)
{
    if (!state)
        return E_POINTER;
    *state = GetRunState();
    if (*state != DMX_STATE_PAUSED)
        return S_OK;
    if (m_bStarvation) {
        if (!IsAnyPinBlocked() && m_pPullPin && m_pPullPin->IsPositionInitialised())
            return VFW_S_STATE_INTERMEDIATE;
        m_bStarvation = FALSE;
        TracePrintf("\nCMpg2TSDmx::GetState2: I am exiting starvation mode");
    }
    return FewerThanTwoActivePins() ? S_OK : VFW_S_CANT_CUE;
}
