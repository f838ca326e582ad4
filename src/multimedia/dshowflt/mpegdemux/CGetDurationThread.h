#pragma once
#include <windows.h>
#include "CAMThread.h"
#include "CCritSec.h"

class CMpg2TSDmx;

// The duration thread of a growing input: every duration-check interval it
// re-reads, in turn, the last and the first timestamp of the input through
// the demultiplexer (UpdateLastPTS, UpdateFirstPTS), which moves the known
// end, the duration and, when the start is cut away, the known start.
//
// Commands (CallWorker, DurationThreadCommand): run restarts the wait of one
// interval from now; pause holds the thread until the next command; exit ends
// it; restart refreshes the first and then the last position at once. The
// interval is read from the demultiplexer (its interval lock) at every wait.
class CGetDurationThread : public CAMThread
{
public:
    // *phr tells a failure of the thread base (its events).
    CGetDurationThread(CMpg2TSDmx* dmx, HRESULT* phr);
    ~CGetDurationThread() override;

    DWORD ThreadProc() override;

    // Refreshes done so far (end and start), for the owner's traces and tests.
    LONG GetLastRefreshCount() const { return m_nLastRefreshes; }
    LONG GetFirstRefreshCount() const { return m_nFirstRefreshes; }

private:
    enum CommandResult
    {
        COMMAND_REFRESH = 0,  // go on to the refresh
        COMMAND_EXIT = 1,
        COMMAND_RESTART = 2,
    };
    // Answers cmd and the commands that follow it while the thread is held
    // (pause) or within one interval of a run.
    CommandResult HandleCommand(DWORD cmd);
    LONG Interval();

    CMpg2TSDmx* m_pDmx;
    CCritSec m_csThread;  // guards m_bRestart
    BOOL m_bRestart;      // the second refresh after a restart is still due
    volatile LONG m_nLastRefreshes;
    volatile LONG m_nFirstRefreshes;

    CGetDurationThread(const CGetDurationThread&) = delete;
    CGetDurationThread& operator=(const CGetDurationThread&) = delete;
};
