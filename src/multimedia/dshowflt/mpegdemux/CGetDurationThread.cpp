/*
 * Runs a worker loop that waits one interval for a command and, when none comes, refreshes the
 * last or the first timestamp through the demultiplexer, taking turns after each success.
 * HandleCommand answers the commands and tells ThreadProc whether to refresh, restart or leave. A
 * failed refresh ends the polling until a command arrives.
 */
#include "CGetDurationThread.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "Trace.h"
#include "TraceText.h"

CGetDurationThread::CGetDurationThread(CMpg2TSDmx* dmx, HRESULT* phr)
      : CAMThread(phr), m_pDmx(dmx), m_bRestart(FALSE), m_nLastRefreshes(0), m_nFirstRefreshes(0)
{}

CGetDurationThread::~CGetDurationThread()
{
    TracePrintf("\nCGetDurationThread::~CGetDurationThread: %ld end and %ld start refreshes", (long)m_nLastRefreshes,
                (long)m_nFirstRefreshes);
}

// A negative interval would become a huge unsigned time-out (-1 is INFINITE), so it counts as 0.
LONG CGetDurationThread::Interval()
{
    LONG ms = m_pDmx->GetDurationCheckInterval();
    return ms > 0 ? ms : 0;
}

CGetDurationThread::CommandResult CGetDurationThread::HandleCommand(DWORD cmd)
{
    for (;;) {
        switch (cmd) {
        case DURATION_CMD_RUN:
            // The reply goes out before the wait, so that the caller is not held up for the
            // interval.
            Reply(S_OK);
            // The wait starts again from now, with the interval as it is now.
            if (!CheckRequest(nullptr, (DWORD)Interval()))
                return COMMAND_REFRESH;
            cmd = GetRequest();
            break;
        case DURATION_CMD_PAUSE:
            Reply(S_OK);
            cmd = GetRequest();
            break;
        case DURATION_CMD_EXIT: Reply(S_OK); return COMMAND_EXIT;
        case DURATION_CMD_RESTART: Reply(S_OK); return COMMAND_RESTART;
        // An unknown command is refused but still ends the wait, so a refresh follows at once.
        default: Reply((DWORD)E_INVALIDARG); return COMMAND_REFRESH;
        }
    }
}

DWORD CGetDurationThread::ThreadProc()
{
    TracePrintf("\nCGetDurationThread::ThreadProc started");
    BOOL bLast = TRUE;  // the end is refreshed first
    BOOL bRestarted = FALSE;
    for (;;) {
        LONG interval = Interval();
        if (bRestarted) {
            // A restart refreshes the first position at once, then the last.
            interval = 0;
            bLast = FALSE;
            bRestarted = FALSE;
            CAutoLock lock(&m_csThread);
            m_bRestart = TRUE;
        } else {
            // Second half of a restart: the wait is dropped once more. bLast is set again because
            // a failed first refresh leaves it FALSE.
            CAutoLock lock(&m_csThread);
            if (m_bRestart) {
                interval = 0;
                m_bRestart = FALSE;
                bLast = TRUE;
            }
        }

        if (CheckRequest(nullptr, (DWORD)interval)) {
            const CommandResult r = HandleCommand(GetRequest());
            if (r == COMMAND_EXIT)
                break;
            if (r == COMMAND_RESTART) {
                bRestarted = TRUE;
                continue;
            }
        }

        HRESULT hr;
        if (bLast) {
            hr = m_pDmx->UpdateLastPTS(TRUE);
            // Counts the attempt, whether or not it succeeded.
            InterlockedIncrement(&m_nLastRefreshes);
        } else {
            hr = m_pDmx->UpdateFirstPTS(TRUE);
            InterlockedIncrement(&m_nFirstRefreshes);
        }
        if (hr == S_OK || hr == S_FALSE) {
            bLast = !bLast;
        } else if (FAILED(hr)) {
            // Nothing to measure for now: wait for the owner.
            TracePrintf("\nCGetDurationThread::ThreadProc: %s failed %s. Waiting for a command",
                        bLast ? "UpdateLastPTS" : "UpdateFirstPTS", TraceHResult(hr));
            const CommandResult r = HandleCommand(GetRequest());
            if (r == COMMAND_EXIT)
                break;
            if (r == COMMAND_RESTART)
                bRestarted = TRUE;
        }
        // Any other answer (no timestamp near the end) searches the end again.
    }
    TracePrintf("\nCGetDurationThread::ThreadProc ended");
    return 0;
}
