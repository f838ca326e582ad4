/*
 * Keeps a locked list of events with two ways out: a blocking take, and a subscriber whose
 * callback runs on a work thread. QueueEvent appends, sets m_hChanged and calls NotifySubscriber;
 * BeginGetEvent calls the same method after registering, so either the event or the subscriber may
 * come first. While a subscriber is registered GetEvent refuses to take events, so the event that
 * caused the invocation is still there for EndGetEvent. m_hChanged follows the list under m_cs:
 * set on insertion, reset when the last event goes, and left set by Shutdown.
 */
#include "CEventQueue.h"
#include "CAutoLock.h"
#include "WorkItems.h"
#include <mfapi.h>
#include <mferror.h>

HRESULT CEventQueue::Create(IMFMediaEventQueue** out, BOOL urgent)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    CEventQueue* queue = new CEventQueue(urgent);
    if (!queue)
        return E_OUTOFMEMORY;
    // The constructor cannot return a failure, so a missing event handle is found here; the
    // Release drops the only reference and deletes the queue.
    if (!queue->m_hChanged) {
        queue->Release();
        return E_OUTOFMEMORY;
    }
    *out = queue;
    return S_OK;
}

CEventQueue::CEventQueue(BOOL urgent)
    : m_cRef(1), m_hChanged(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_pSubscriber(nullptr),
      m_pCallback(nullptr), m_bInvoked(FALSE), m_bShutdown(FALSE), m_bUrgent(urgent)
{
}

CEventQueue::~CEventQueue()
{
    ReleaseSubscriber();
    m_Events.Clear();
    if (m_hChanged)
        CloseHandle(m_hChanged);
}

STDMETHODIMP CEventQueue::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFMediaEventQueue) {
        *ppv = static_cast<IMFMediaEventQueue*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEventQueue::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) CEventQueue::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

// Ends the subscription and clears m_bInvoked with it, so that the next BeginGetEvent starts from
// a clean state. Except in the destructor, the caller holds m_cs.
void CEventQueue::ReleaseSubscriber()
{
    if (m_pSubscriber)
        m_pSubscriber->Release();
    if (m_pCallback)
        m_pCallback->Release();
    m_pSubscriber = nullptr;
    m_pCallback = nullptr;
    m_bInvoked = FALSE;
}

HRESULT CEventQueue::NotifySubscriber()
{
    // m_bInvoked keeps one subscription to one callback: with three events queued before
    // EndGetEvent, the first invokes and the other two just wait in the list. It is set only after
    // a successful invocation, so a later QueueEvent tries again after a failure.
    if (!m_pSubscriber || m_bInvoked || m_Events.IsEmpty())
        return S_OK;
    HRESULT hr = InvokeOnWorkThread(m_pCallback, m_pSubscriber, m_bUrgent);
    if (SUCCEEDED(hr))
        m_bInvoked = TRUE;
    return hr;
}

STDMETHODIMP CEventQueue::GetEvent(DWORD flags, IMFMediaEvent** event)
{
    if (!event)
        return E_POINTER;
    *event = nullptr;
    for (;;) {
        {
            CAutoLock lock(&m_cs);
            if (m_bShutdown)
                return MF_E_SHUTDOWN;
            if (m_pSubscriber)
                return MF_E_MULTIPLE_SUBSCRIBERS;
            if (!m_Events.IsEmpty()) {
                HRESULT hr = m_Events.RemoveFront(event);
                if (m_Events.IsEmpty())
                    ResetEvent(m_hChanged);
                return hr;
            }
            if (flags & MF_EVENT_FLAG_NO_WAIT)
                return MF_E_NO_EVENTS_AVAILABLE;
        }
        // Waits outside m_cs, or QueueEvent could not get in to set the event. Another thread may
        // take the new event first, so a wake-up only leads back to the checks above.
        WaitForSingleObject(m_hChanged, INFINITE);
    }
}

STDMETHODIMP CEventQueue::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state)
{
    if (!callback)
        return E_INVALIDARG;
    CAutoLock lock(&m_cs);
    if (m_bShutdown)
        return MF_E_SHUTDOWN;
    // The same callback asking twice and a second, different callback get different errors.
    if (m_pSubscriber)
        return m_pCallback == callback ? MF_E_MULTIPLE_BEGIN : MF_E_MULTIPLE_SUBSCRIBERS;
    IMFAsyncResult* result = nullptr;
    HRESULT hr = MFCreateAsyncResult(nullptr, callback, state, &result);
    if (FAILED(hr))
        return hr;
    m_pSubscriber = result;
    m_pCallback = callback;
    m_pCallback->AddRef();
    m_bInvoked = FALSE;
    // Events may have been queued before anyone subscribed; without this call they would wait for
    // the next QueueEvent. If the invocation fails, the subscription is undone, so the caller may
    // begin again.
    hr = NotifySubscriber();
    if (FAILED(hr))
        ReleaseSubscriber();
    return hr;
}

STDMETHODIMP CEventQueue::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event)
{
    if (!result || !event)
        return E_POINTER;
    *event = nullptr;
    CAutoLock lock(&m_cs);
    if (m_bShutdown)
        return MF_E_SHUTDOWN;
    // Accepts just the pending result, and only once its callback has been launched.
    if (result != m_pSubscriber || !m_bInvoked)
        return E_INVALIDARG;
    HRESULT hr = m_Events.RemoveFront(event);
    if (m_Events.IsEmpty())
        ResetEvent(m_hChanged);
    // Events still in the list launch nothing by themselves now; the next BeginGetEvent picks them
    // up.
    ReleaseSubscriber();
    return FAILED(hr) ? MF_E_NO_EVENTS_AVAILABLE : S_OK;
}

STDMETHODIMP CEventQueue::QueueEvent(IMFMediaEvent* event)
{
    if (!event)
        return E_POINTER;
    CAutoLock lock(&m_cs);
    if (m_bShutdown)
        return MF_E_SHUTDOWN;
    HRESULT hr = m_Events.InsertBack(event);
    if (FAILED(hr))
        return hr;
    SetEvent(m_hChanged);
    return NotifySubscriber();
}

STDMETHODIMP CEventQueue::QueueEventParamVar(MediaEventType type, REFGUID extendedType, HRESULT status,
                                             const PROPVARIANT* value)
{
    IMFMediaEvent* event = nullptr;
    HRESULT hr = MFCreateMediaEvent(type, extendedType, status, value, &event);
    if (FAILED(hr))
        return hr;
    hr = QueueEvent(event);
    event->Release();
    return hr;
}

STDMETHODIMP CEventQueue::QueueEventParamUnk(MediaEventType type, REFGUID extendedType, HRESULT status,
                                             IUnknown* unk)
{
    PROPVARIANT value;
    PropVariantInit(&value);
    if (unk) {
        value.vt = VT_UNKNOWN;
        // Borrows the caller's pointer without AddRef, which is why value is not cleared here:
        // PropVariantClear would release a reference this method does not own.
        value.punkVal = unk;
    }
    return QueueEventParamVar(type, extendedType, status, &value);
}

STDMETHODIMP CEventQueue::Shutdown()
{
    CAutoLock lock(&m_cs);
    if (m_bShutdown)
        return MF_E_SHUTDOWN;
    m_bShutdown = TRUE;
    m_Events.Clear();
    ReleaseSubscriber();
    // Wakes the threads waiting in GetEvent, which then find m_bShutdown set; nothing resets the
    // event afterwards.
    SetEvent(m_hChanged);
    return S_OK;
}

DWORD CEventQueue::GetQueuedCount()
{
    CAutoLock lock(&m_cs);
    return m_Events.GetCount();
}
