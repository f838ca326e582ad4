#pragma once
#include <windows.h>
#include "CAMEvent.h"
#include "CCritSec.h"

// Base of the worker threads: one thread per object and a one-slot channel
// through which another thread hands the worker a 32-bit request and waits
// for its 32-bit answer.
//
// Owner side: Create starts the thread; CallWorker sends a request and waits
// for the reply; ending the thread is a request of the derived class's own
// (an exit command), after which the object is deleted. Worker side, inside
// ThreadProc: CheckRequest polls with a time-out, GetRequest takes the
// request, Reply answers it. The worker must not CallWorker its own object.
class CAMThread
{
public:
    // Creates the channel's events; *phr becomes E_OUTOFMEMORY when one cannot
    // be created (unless it already holds a failure).
    explicit CAMThread(HRESULT* phr = nullptr);

    // The worker's body; its result is the thread's exit code.
    virtual DWORD ThreadProc() = 0;

    // Waits for the thread to end, except when called on the worker itself
    // (a worker may delete its own object).
    virtual ~CAMThread();

    // Starts the thread; FALSE when one already exists or it cannot be started.
    BOOL Create();

    // Owner side: hands the worker a request and returns its reply. Callers
    // are served one at a time. E_FAIL without a thread, and when the thread
    // ends without replying.
    DWORD CallWorker(DWORD request);

    // Hands the worker a request without waiting for the reply; dropped when
    // another caller holds the channel or there is no thread.
    void PostRequest(DWORD request);

    // Worker side: waits for a request and takes it.
    DWORD GetRequest();
    // Worker side: TRUE when a request arrives within timeoutMs, stored in
    // *pRequest when given. The request stays pending, so a following
    // GetRequest returns it at once.
    BOOL CheckRequest(DWORD* pRequest, DWORD timeoutMs);
    // Worker side: answers the pending request.
    void Reply(DWORD value);

    LONG AddRef();
    // Deletes the object when the count reaches 0.
    LONG Release();

    // Gives up the thread handle without waiting for the thread.
    void Detach();

    // Id of the worker thread; 0 before it starts and after Detach.
    DWORD GetWorkerThreadId() const { return m_dwWorkerThreadId; }

    // CoInitializeEx(null, COINIT_DISABLE_OLE1DDE) when ole32.dll is already
    // loaded in the process; E_FAIL when it is not (ole32 is never loaded here).
    static HRESULT CoInitializeHelper();

private:
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    static DWORD WINAPI InitialThreadProc(LPVOID pv);
    // Waits for the reply or the end of the thread; TRUE for a reply.
    BOOL WaitForReply(HANDLE hThread);

    DWORD m_dwRequest;
    DWORD m_dwReturnVal;
    // 1 from PostRequest until the worker's next Reply: the posted request
    // may already be taken and not yet answered.
    LONG volatile m_nPostPending;
    CAMEvent m_evRequest;   // manual reset: set while a request waits to be taken
    CAMEvent m_evComplete;  // auto reset: set by Reply
    HANDLE volatile m_hThread;
    DWORD volatile m_dwWorkerThreadId;
    LONG volatile m_nRefCount;
    CCritSec m_AccessLock;  // serialises callers of the channel and Create

public:
    // Free for the derived class's own use.
    CCritSec m_WorkerLock;
};
