#include "CAMThread.h"
#include "CAutoLock.h"
#include <objbase.h>

CAMThread::CAMThread(HRESULT* phr)
      : m_dwRequest(0), m_dwReturnVal(0), m_nPostPending(0), m_evRequest(TRUE, phr), m_evComplete(FALSE, phr),
        m_hThread(nullptr), m_dwWorkerThreadId(0), m_nRefCount(1)
{}

CAMThread::~CAMThread()
{
    HANDLE hThread = InterlockedExchangePointer(const_cast<HANDLE*>(&m_hThread), nullptr);
    if (hThread) {
        if (GetCurrentThreadId() != m_dwWorkerThreadId)
            WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
}

BOOL CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock);
    if (m_hThread)
        return FALSE;
    m_evRequest.Reset();
    DWORD dwThreadId = 0;
    // The thread starts suspended so that the handle and id are stored before
    // its body runs (a worker may delete its own object). It must not wait on
    // the access lock itself: a CallWorker right after Create holds it while
    // it waits for the reply.
    HANDLE hThread = CreateThread(nullptr, 0, InitialThreadProc, this, CREATE_SUSPENDED, &dwThreadId);
    if (!hThread)
        return FALSE;
    m_hThread = hThread;
    m_dwWorkerThreadId = dwThreadId;
    ResumeThread(hThread);
    return TRUE;
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv)
{
    CAMThread* pThis = static_cast<CAMThread*>(pv);

    HRESULT hrCo = CoInitializeHelper();
    // The body may delete the object: nothing below touches it.
    DWORD dwResult = pThis->ThreadProc();
    if (SUCCEEDED(hrCo)) {
        HMODULE hOle = GetModuleHandleW(L"ole32.dll");
        typedef void(WINAPI * PfnCoUninitialize)();
        PfnCoUninitialize pfn =
            hOle ? reinterpret_cast<PfnCoUninitialize>(reinterpret_cast<void*>(GetProcAddress(hOle, "CoUninitialize")))
                 : nullptr;
        if (pfn)
            pfn();
    }
    return dwResult;
}

BOOL CAMThread::WaitForReply(HANDLE hThread)
{
    // The completion event comes first: a worker that replied and then ended
    // still delivers its reply.
    HANDLE handles[2] = {m_evComplete, hThread};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

DWORD CAMThread::CallWorker(DWORD request)
{
    CAutoLock lock(&m_AccessLock);
    HANDLE hThread = m_hThread;
    if (!hThread)
        return E_FAIL;

    // A request posted earlier without waiting is still being served, taken
    // or not: wait out its reply so that it is not taken for ours, and so that
    // the worker's reset of the request event cannot drop ours.
    if (m_evRequest.Check() || InterlockedCompareExchange(&m_nPostPending, 0, 0) != 0) {
        if (!WaitForReply(hThread))
            return E_FAIL;
    } else {
        m_evComplete.Reset();
    }

    if (!m_hThread || WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0)
        return E_FAIL;
    m_dwRequest = request;
    m_evRequest.Set();
    // A worker that ends without replying fails the call instead of hanging it.
    if (!WaitForReply(hThread))
        return E_FAIL;
    return m_dwReturnVal;
}

void CAMThread::PostRequest(DWORD request)
{
    if (!m_AccessLock.TryLock())
        return;
    if (m_hThread) {
        m_dwRequest = request;
        InterlockedExchange(&m_nPostPending, 1);
        m_evRequest.Set();
    }
    m_AccessLock.Unlock();
}

DWORD CAMThread::GetRequest()
{
    m_evRequest.Wait(INFINITE);
    DWORD request = m_dwRequest;
    m_evRequest.Reset();
    return request;
}

BOOL CAMThread::CheckRequest(DWORD* pRequest, DWORD timeoutMs)
{
    if (!m_evRequest.Wait(timeoutMs))
        return FALSE;
    if (pRequest)
        *pRequest = m_dwRequest;
    return TRUE;
}

void CAMThread::Reply(DWORD value)
{
    m_dwReturnVal = value;
    m_evRequest.Reset();
    m_evComplete.Set();
    // Cleared last: a caller that still sees it waits for the completion
    // set just before.
    InterlockedExchange(&m_nPostPending, 0);
}

LONG CAMThread::AddRef()
{
    return InterlockedIncrement(&m_nRefCount);
}

LONG CAMThread::Release()
{
    LONG n = InterlockedDecrement(&m_nRefCount);
    if (n == 0)
        delete this;
    return n;
}

void CAMThread::Detach()
{
    HANDLE hThread = InterlockedExchangePointer(const_cast<HANDLE*>(&m_hThread), nullptr);
    if (hThread)
        CloseHandle(hThread);
    m_dwWorkerThreadId = 0;
}

HRESULT CAMThread::CoInitializeHelper()
{
    HMODULE hOle = GetModuleHandleW(L"ole32.dll");
    if (!hOle)
        return E_FAIL;
    typedef HRESULT(WINAPI * PfnCoInitializeEx)(LPVOID, DWORD);
    PfnCoInitializeEx pfn =
        reinterpret_cast<PfnCoInitializeEx>(reinterpret_cast<void*>(GetProcAddress(hOle, "CoInitializeEx")));
    if (!pfn)
        return E_FAIL;
    return pfn(nullptr, COINIT_DISABLE_OLE1DDE);
}
