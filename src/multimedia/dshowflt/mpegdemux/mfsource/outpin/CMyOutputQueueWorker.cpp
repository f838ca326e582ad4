// The threaded mode of the output queue: the entry list and the worker that
// delivers it.
#include "CMyOutputQueue.h"
#include "CAutoLock.h"
#include "IOutputQueueTarget.h"
#include "InternalSample.h"
#include "InternalSampleAllocator.h"
#include "Trace.h"
#include "TraceText.h"

#include <new>
#include <objbase.h>

// One layout serves all kinds. Fields a kind does not use stay null or zero from NewEntry, which
// lets FreeEntry test sample and record without looking at the kind.
struct OutputQueueEntry
{
    OutputQueueEntryKind kind;
    IMFSample* sample;  // Q_SAMPLE: one reference
    LONGLONG pts;
    LONGLONG offset;
    LONGLONG tStart;  // Q_NEW_SEGMENT
    LONGLONG tStop;
    double rate;
    InternalSample* record;  // Q_INTERNAL_SAMPLE: from the allocator
};

namespace {

OutputQueueEntry* NewEntry(OutputQueueEntryKind kind)
{
    OutputQueueEntry* entry = new (std::nothrow) OutputQueueEntry;
    if (entry)
        *entry = {kind, nullptr, 0, 0, 0, 0, 0.0, nullptr};
    return entry;
}

HRESULT LastErrorResult()
{
    const DWORD error = GetLastError();
    // HRESULT_FROM_WIN32(0) is S_OK and would report the failure as success, hence the fallback.
    // Error 8, for example, becomes 0x80070008.
    return error ? HRESULT_FROM_WIN32(error) : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CMyOutputQueue::StartWorker(LONG listSize, int priority)
{
    m_nListSize = listSize > 0 ? listSize : 1;
    m_hSemaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    // The early returns leave the handles made so far to StopWorker, which the destructor calls.
    // With m_pList null the queue then works in direct mode.
    if (!m_hSemaphore)
        return LastErrorResult();
    m_hFlushComplete = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_hFlushComplete)
        return LastErrorResult();
    // Must exist before the thread starts, because the worker's first turn already reads it.
    m_pList = new (std::nothrow) CGenericList<OutputQueueEntry>(TEXT("Sample Queue List"), m_nListSize);
    if (!m_pList)
        return E_OUTOFMEMORY;
    m_hThread = CreateThread(nullptr, 0, WorkerProc, this, 0, nullptr);
    if (!m_hThread) {
        const HRESULT hr = LastErrorResult();
        // IsThreaded looks at the list, so leaving it here would queue entries that no thread
        // delivers.
        delete m_pList;
        m_pList = nullptr;
        return hr;
    }
    SetThreadPriority(m_hThread, priority);
    return S_OK;
}

// Ends the thread before it touches the list, then frees what the thread left. It also copes with
// a partly failed StartWorker, as each handle and the list are tested on their own.
void CMyOutputQueue::StopWorker()
{
    if (m_hThread) {
        {
            CAutoLock lock(&m_lock);
            m_bTerminate = TRUE;
            m_hr = S_FALSE;
        }
        // Done outside m_lock, which the worker needs to see m_bTerminate. If the worker is not
        // waiting yet, the semaphore keeps the count and its next wait returns at once.
        ReleaseSemaphore(m_hSemaphore, 1, nullptr);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    if (m_pList) {
        CAutoLock lock(&m_lock);
        FreeQueuedEntries();
        delete m_pList;
        m_pList = nullptr;
    }
    if (m_hSemaphore)
        CloseHandle(m_hSemaphore);
    if (m_hFlushComplete)
        CloseHandle(m_hFlushComplete);
    m_hSemaphore = m_hFlushComplete = nullptr;
}

DWORD WINAPI CMyOutputQueue::WorkerProc(LPVOID pv)
{
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static_cast<CMyOutputQueue*>(pv)->RunWorker();
    // Only a successful CoInitializeEx, S_FALSE included, is to be balanced by CoUninitialize.
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    return 0;
}

// Each turn takes at most one entry under m_lock and delivers it with that lock released, so
// callers can go on queuing during a slow delivery. Termination is checked first; entries still
// queued then are left for StopWorker.
void CMyOutputQueue::RunWorker()
{
    for (;;) {
        OutputQueueEntry* entry = nullptr;
        {
            CAutoLock lock(&m_lock);
            if (m_bTerminate)
                return;
            if (m_bFlushing) {
                // Comes before RemoveHead, so no entry queued before or during the flush is taken
                // on this turn.
                FreeQueuedEntries();
                SetEvent(m_hFlushComplete);
            }
            entry = m_pList->RemoveHead();
            if (entry) {
                if (m_hPopEvent)
                    SetEvent(m_hPopEvent);
            } else {
                // Counted under the same lock that found the list empty. An entry appended before
                // the wait begins sees the count at 1 and releases the semaphore, so the wake-up
                // is not lost.
                ++m_nWaiting;
            }
        }
        if (!entry) {
            WaitForSingleObject(m_hSemaphore, INFINITE);
            // A wake-up does not promise an entry; it may mean a flush or the end, so the whole
            // turn starts again.
            continue;
        }
        DeliverEntry(entry);
        FreeEntry(entry);
    }
}

// Lock order is m_workerLock, then m_lock. m_lock is held only for short looks at the state, not
// during the calls to the pin.
void CMyOutputQueue::DeliverEntry(OutputQueueEntry* entry)
{
    CAutoLock work(&m_workerLock);
    // Handled before the m_hr test, which would otherwise drop the very entry meant to clear m_hr.
    // The event lets QueuedReset return.
    if (entry->kind == Q_RESET) {
        CAutoLock lock(&m_lock);
        if (m_hr != S_OK)
            TracePrintf("\nCMyOutputQueue: Q_RESET -> m_hr changed from %s to S_OK", HResultText(m_hr));
        m_hr = S_OK;
        SetEvent(m_hFlushComplete);
        return;
    }
    IPin* downstream = nullptr;
    {
        CAutoLock lock(&m_lock);
        if (m_hr != S_OK)
            return;
        downstream = m_pInputPin;
        // SetInputPin may replace the pin during the delivery; this reference keeps the old one
        // alive until the call is over.
        if (downstream)
            downstream->AddRef();
    }
    HRESULT hr = S_OK;
    switch (entry->kind) {
    case Q_SAMPLE: hr = m_pPin->DeliverDirectShowSample(entry->sample, entry->pts, entry->offset); break;
    case Q_INTERNAL_SAMPLE: hr = m_pPin->Deliver(entry->record); break;
    case Q_INTERNAL_EOS: hr = m_pPin->DeliverEndOfStreamInQueue(); break;
    case Q_EOS:
        if (downstream)
            hr = downstream->EndOfStream();
        m_pPin->OnQueuedEndOfStream();
        break;
    case Q_NEW_SEGMENT:
        if (downstream)
            hr = downstream->NewSegment(entry->tStart, entry->tStop, entry->rate);
        break;
    case Q_RESET: break;
    }
    if (downstream)
        downstream->Release();
    // If a flush began during the delivery, m_hr is already S_FALSE and this result is ignored.
    SetReturnValue(hr);
}

// Takes over the entry in every case. A null entry is accepted, so callers can pass the result of
// NewEntry straight in.
HRESULT CMyOutputQueue::AppendEntry(OutputQueueEntry* entry)
{
    if (!entry)
        return E_OUTOFMEMORY;
    if (!m_pList->AddTail(entry)) {
        FreeEntry(entry);
        return E_OUTOFMEMORY;
    }
    WakeWorker();
    return S_OK;
}

void CMyOutputQueue::WakeWorker()
{
    if (m_nWaiting > 0) {
        // Releases as many counts as there are waiting turns. Zeroing the count keeps a second
        // append, made before the worker runs, from releasing again.
        ReleaseSemaphore(m_hSemaphore, m_nWaiting, nullptr);
        m_nWaiting = 0;
    }
}

void CMyOutputQueue::FreeEntry(OutputQueueEntry* entry)
{
    if (!entry)
        return;
    if (entry->sample)
        entry->sample->Release();
    if (entry->record) {
        if (m_pAllocator)
            m_pAllocator->Free(entry->record);
        else
            delete entry->record;
    }
    delete entry;
}

void CMyOutputQueue::FreeQueuedEntries()
{
    while (OutputQueueEntry* entry = m_pList->RemoveHead())
        FreeEntry(entry);
}

// Uses up the caller's reference on every path: it is released on refusal or kept in the entry,
// which FreeEntry releases later.
HRESULT CMyOutputQueue::QueueSample(IMFSample* sample, LONGLONG pts, LONGLONG offset)
{
    CAutoLock lock(&m_lock);
    if (m_hr != S_OK) {
        if (sample)
            sample->Release();
        return m_hr;
    }
    m_bFlushed = FALSE;
    OutputQueueEntry* entry = NewEntry(Q_SAMPLE);
    if (!entry) {
        if (sample)
            sample->Release();
        return E_OUTOFMEMORY;
    }
    entry->sample = sample;
    entry->pts = pts;
    entry->offset = offset;
    return AppendEntry(entry);
}

HRESULT CMyOutputQueue::QueueInternalSample(InternalSample* s)
{
    InternalSampleAllocator* allocator;
    {
        CAutoLock lock(&m_lock);
        if (m_hr != S_OK)
            return m_hr;
        allocator = m_pAllocator;
    }
    if (!allocator)
        return E_UNEXPECTED;
    // The copy may wait for the worker to give records back: outside the lock.
    InternalSample* record = allocator->Alloc(*s);
    if (!record)
        return E_OUTOFMEMORY;
    CAutoLock lock(&m_lock);
    OutputQueueEntry* entry = NewEntry(Q_INTERNAL_SAMPLE);
    // m_hr is tested again because a flush or failure may have come while Alloc ran without the
    // lock. The record goes back to the allocator it came from.
    if (m_hr != S_OK || !entry) {
        allocator->Free(record);
        delete entry;
        return m_hr != S_OK ? m_hr : E_OUTOFMEMORY;
    }
    m_bFlushed = FALSE;
    entry->record = record;
    return AppendEntry(entry);
}

// Queued without looking at m_hr; DeliverEntry drops it if the result is not S_OK when its turn
// comes.
void CMyOutputQueue::QueueNewSegment(LONGLONG tStart, LONGLONG tStop, double rate)
{
    CAutoLock lock(&m_lock);
    m_bFlushed = FALSE;
    OutputQueueEntry* entry = NewEntry(Q_NEW_SEGMENT);
    if (!entry)
        return;
    entry->tStart = tStart;
    entry->tStop = tStop;
    entry->rate = rate;
    AppendEntry(entry);
}

void CMyOutputQueue::QueueMarker(OutputQueueEntryKind kind)
{
    CAutoLock lock(&m_lock);
    if (kind == Q_EOS)
        m_bFlushed = FALSE;
    AppendEntry(NewEntry(kind));
}

void CMyOutputQueue::QueuedEndFlush()
{
    {
        CAutoLock lock(&m_lock);
        // Without a flush the worker does not empty the list and signal, so the wait below could
        // last forever.
        if (!m_bFlushing)
            return;
        WakeWorker();
    }
    // The worker empties the list on a turn while flushing; what came after
    // that turn (end of stream, new segment) goes too.
    WaitForSingleObject(m_hFlushComplete, INFINITE);
    CAutoLock lock(&m_lock);
    FreeQueuedEntries();
}

void CMyOutputQueue::QueuedReset()
{
    {
        CAutoLock lock(&m_lock);
        // A flush can leave the event set, as the worker signals on each turn while flushing.
        // Clearing it under the lock, before the entry is queued, makes the wait answer to this
        // reset.
        ResetEvent(m_hFlushComplete);
        if (FAILED(AppendEntry(NewEntry(Q_RESET))))
            return;
    }
    WaitForSingleObject(m_hFlushComplete, INFINITE);
}

void CMyOutputQueue::FreeSamples()
{
    if (!IsThreaded())
        return;
    {
        // m_lock is given up before m_workerLock is taken. Holding both in this order could
        // deadlock with DeliverEntry, which takes them the other way round.
        CAutoLock lock(&m_lock);
        FreeQueuedEntries();
    }
    // A delivery in progress ends before this returns.
    CAutoLock work(&m_workerLock);
}

BOOL CMyOutputQueue::IsIdle()
{
    if (!IsThreaded())
        return TRUE;
    CAutoLock lock(&m_lock);
    // An empty list alone is not enough, since the last entry may still be in delivery. m_nWaiting
    // rises only on a later turn that finds nothing.
    return m_nWaiting > 0 && m_pList->GetCount() == 0;
}

int CMyOutputQueue::GetQueueCount()
{
    if (!IsThreaded())
        return 0;
    CAutoLock lock(&m_lock);
    // An entry the worker has already taken is not counted, even while it is being delivered.
    return m_pList->GetCount();
}
