/*
 * Every entry point asks IsThreaded first: with a list the call becomes an entry for the worker,
 * without one it runs here under m_lock. Both routes share m_hr, which gates samples: the first
 * result other than S_OK sticks, and later samples are refused with it until EndFlush or Reset. A
 * flush is a pair of calls, BeginFlush to close the gate and EndFlush to open it again.
 */
#include "CMyOutputQueue.h"
#include "CAutoLock.h"
#include "IOutputQueueTarget.h"
#include "Trace.h"
#include "TraceText.h"

CMyOutputQueue::CMyOutputQueue(IOutputQueueTarget* pin, HRESULT* phr, BOOL, BOOL bQueue, LONG listSize, int priority,
                               BOOL flushingOption)
      : m_pInputPin(nullptr), m_pMemInputPin(nullptr), m_pPin(pin), m_pList(nullptr), m_nListSize(1),
        m_hSemaphore(nullptr), m_hFlushComplete(nullptr), m_hThread(nullptr), m_nWaiting(0), m_bFlushing(FALSE),
        m_bFlushed(TRUE), m_bFlushingOption(flushingOption), m_bTerminate(FALSE), m_hr(S_OK), m_hPopEvent(nullptr),
        m_pAllocator(nullptr)
{
    if (bQueue) {
        HRESULT hr = StartWorker(listSize, priority);
        if (FAILED(hr) && phr && SUCCEEDED(*phr))
            *phr = hr;
    }
}

CMyOutputQueue::~CMyOutputQueue()
{
    StopWorker();
    SetInputPin(nullptr);
}

HRESULT CMyOutputQueue::Receive(IMFSample* sample, LONGLONG pts, LONGLONG offset)
{
    if (IsThreaded())
        return QueueSample(sample, pts, offset);
    CAutoLock lock(&m_lock);
    // The test is for S_OK, not SUCCEEDED, so a delivery that returns S_FALSE stops the samples
    // after it as well.
    if (m_hr == S_OK) {
        m_bFlushed = FALSE;
        m_hr = m_pPin->DeliverDirectShowSample(sample, pts, offset);
    }
    // Released on the dropped path too, since the caller has already given its reference away.
    if (sample)
        sample->Release();
    return m_hr;
}

HRESULT CMyOutputQueue::ReceiveInternalSample(InternalSample* s)
{
    if (!s)
        return E_POINTER;
    if (IsThreaded())
        return QueueInternalSample(s);
    CAutoLock lock(&m_lock);
    if (m_hr == S_OK) {
        m_bFlushed = FALSE;
        m_hr = m_pPin->Deliver(s);
    }
    return m_hr;
}

void CMyOutputQueue::EOS()
{
    if (IsThreaded()) {
        QueueMarker(Q_EOS);
        return;
    }
    CAutoLock lock(&m_lock);
    m_bFlushed = FALSE;
    if (m_pInputPin)
        m_pInputPin->EndOfStream();
}

void CMyOutputQueue::NewSegment(LONGLONG tStart, LONGLONG tStop, double rate)
{
    if (IsThreaded()) {
        QueueNewSegment(tStart, tStop, rate);
        return;
    }
    CAutoLock lock(&m_lock);
    m_bFlushed = FALSE;
    if (m_pInputPin)
        m_pInputPin->NewSegment(tStart, tStop, rate);
}

void CMyOutputQueue::BeginFlush()
{
    CAutoLock lock(&m_lock);
    m_bFlushing = TRUE;
    // An earlier failure is kept; S_FALSE only replaces S_OK.
    if (m_hr == S_OK)
        m_hr = S_FALSE;
    // The worker empties the list on its next turn.
    if (IsThreaded()) {
        // Clears a signal left from an earlier flush before the worker is woken, so that EndFlush
        // waits for this one.
        ResetEvent(m_hFlushComplete);
        WakeWorker();
    }
}

void CMyOutputQueue::EndFlush()
{
    // Called before m_lock is taken: the worker needs that lock to empty the list and signal.
    if (IsThreaded())
        QueuedEndFlush();
    CAutoLock lock(&m_lock);
    m_bFlushing = FALSE;
    m_bFlushed = TRUE;
    m_hr = S_OK;
}

void CMyOutputQueue::Reset()
{
    if (IsThreaded()) {
        QueuedReset();
        return;
    }
    CAutoLock lock(&m_lock);
    if (m_hr != S_OK)
        TracePrintf("\nCMyOutputQueue:Reset changed m_hr from %s to S_OK", HResultText(m_hr));
    m_hr = S_OK;
}

void CMyOutputQueue::SetReturnValue(HRESULT hr)
{
    CAutoLock lock(&m_lock);
    // The first result wins: after E_FAIL, neither S_FALSE nor S_OK changes m_hr.
    if (m_hr == S_OK) {
        m_hr = hr;
        if (hr != S_OK)
            TracePrintf("\nCMyOutputQueue::SetReturnValue(%s)", HResultText(hr));
    }
}

void CMyOutputQueue::DecodeEOS()
{
    if (IsThreaded()) {
        QueueMarker(Q_INTERNAL_EOS);
        return;
    }
    CAutoLock lock(&m_lock);
    if (m_hr == S_OK) {
        m_hr = m_pPin->DeliverEndOfStreamInQueue();
        // In direct mode a failed end of stream is traced but not kept, so it does not block later
        // samples.
        if (m_hr != S_OK) {
            TracePrintf("\nCMyOutputQueue:DecodeEOS: changed m_hr from %s to S_OK", HResultText(m_hr));
            m_hr = S_OK;
        }
    }
}

void CMyOutputQueue::SetInputPin(IPin* pin)
{
    CAutoLock lock(&m_lock);
    // The new pin is referenced before the old one is released, so setting the same pin again
    // cannot drop its last reference.
    if (pin)
        pin->AddRef();
    IMemInputPin* memInput = nullptr;
    if (pin && FAILED(pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memInput))))
        memInput = nullptr;
    if (m_pMemInputPin)
        m_pMemInputPin->Release();
    if (m_pInputPin)
        m_pInputPin->Release();
    m_pInputPin = pin;
    m_pMemInputPin = memInput;
}

void CMyOutputQueue::SetPopEvent(HANDLE event)
{
    CAutoLock lock(&m_lock);
    m_hPopEvent = event;
}

void CMyOutputQueue::SetSampleAllocator(InternalSampleAllocator* allocator)
{
    CAutoLock lock(&m_lock);
    m_pAllocator = allocator;
}
