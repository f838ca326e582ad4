/*
 * Turns asynchronous event callbacks into a queue that a client reads with a time limit. Watch
 * gives each generator a Listener, whose Invoke fetches the event, asks for the next one and calls
 * Push; Next takes items from the front. The queue and the listener count share m_lock and
 * m_cvChanged. A client shuts its generators down before it calls WaitUntilReleased, because a
 * listener with a pending request lives until its generator lets go of it.
 */
#include "EventPump.h"
#include <new>

// One generator's callback: takes the event, hands it to the pump and asks
// for the next one.
class EventPump::Listener : public IMFAsyncCallback
{
public:
    Listener(EventPump* pump, IMFMediaEventGenerator* generator, UINT tag)
          : m_nRefCount(1), m_pPump(pump), m_pGenerator(generator), m_nTag(tag)
    {
        m_pPump->AddRef();
        // Counted before Watch makes the first request, so WaitUntilReleased cannot miss a
        // listener that a generator already holds.
        m_pPump->ListenerCreated();
        m_pGenerator->AddRef();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_nRefCount); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_nRefCount);
        if (n == 0)
            delete this;
        return (ULONG)n;
    }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override
    {
        IMFMediaEvent* event = nullptr;
        HRESULT hr = m_pGenerator->EndGetEvent(result, &event);
        if (SUCCEEDED(hr))
            hr = m_pGenerator->BeginGetEvent(this, nullptr);
        // Pushed after asking again, so that the client's reaction (a
        // shutdown) cannot overtake the next request.
        m_pPump->Push(m_nTag, event, S_OK);
        // After a failed EndGetEvent or BeginGetEvent no request is outstanding, so this is the
        // generator's last item.
        if (FAILED(hr))
            m_pPump->Push(m_nTag, nullptr, hr);
        return S_OK;
    }

private:
    // The generator goes first, so that a count of zero also means its reference is gone. The pump
    // goes last, since ListenerDestroyed still uses its lock and condition variable.
    virtual ~Listener()
    {
        m_pGenerator->Release();
        m_pPump->ListenerDestroyed();
        m_pPump->Release();
    }

    volatile LONG m_nRefCount;
    EventPump* m_pPump;
    IMFMediaEventGenerator* m_pGenerator;
    UINT m_nTag;
};

EventPump::EventPump() : m_nRefCount(1), m_nListeners(0)
{
    InitializeCriticalSection(&m_lock);
    InitializeConditionVariable(&m_cvChanged);
}

EventPump::~EventPump()
{
    for (Item& item : m_items)
        if (item.event != nullptr)
            item.event->Release();
    DeleteCriticalSection(&m_lock);
}

EventPump* EventPump::Create()
{
    return new EventPump;
}

void EventPump::AddRef()
{
    InterlockedIncrement(&m_nRefCount);
}

void EventPump::Release()
{
    if (InterlockedDecrement(&m_nRefCount) == 0)
        delete this;
}

HRESULT EventPump::Watch(IMFMediaEventGenerator* generator, UINT tag)
{
    Listener* listener = new Listener(this, generator, tag);
    if (listener == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = generator->BeginGetEvent(listener, nullptr);
    // The pending request holds its own reference. If BeginGetEvent failed, this was the last one
    // and the listener dies here.
    listener->Release();
    return hr;
}

void EventPump::Push(UINT tag, IMFMediaEvent* event, HRESULT status)
{
    // Invoke passes a null event with S_OK when EndGetEvent failed; the failure follows as its own
    // item. A queued item takes over the caller's reference to the event.
    if (event == nullptr && SUCCEEDED(status))
        return;
    EnterCriticalSection(&m_lock);
    m_items.push_back(Item{tag, event, status});
    LeaveCriticalSection(&m_lock);
    WakeAllConditionVariable(&m_cvChanged);
}

// Waits on the condition variable until ready() holds (TRUE) or timeoutMs
// has passed (FALSE); the lock is held on entry and on return.
template <typename Ready>
static BOOL WaitFor(CRITICAL_SECTION* lock, CONDITION_VARIABLE* cv, DWORD timeoutMs, Ready ready)
{
    // The unsigned difference survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x00000010
    // is 32 ms. ready() is tested before the time, so a timeout of 0 still takes what is already
    // there.
    const DWORD start = GetTickCount();
    while (!ready()) {
        DWORD waited = GetTickCount() - start;
        if (waited >= timeoutMs)
            return FALSE;
        SleepConditionVariableCS(cv, lock, timeoutMs - waited);
    }
    return TRUE;
}

HRESULT EventPump::Next(DWORD timeoutMs, UINT* tag, IMFMediaEvent** event, HRESULT* generatorStatus)
{
    EnterCriticalSection(&m_lock);
    if (!WaitFor(&m_lock, &m_cvChanged, timeoutMs, [this] { return !m_items.empty(); })) {
        LeaveCriticalSection(&m_lock);
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    // The item's event reference passes to the caller, who releases it. After a time-out the
    // output parameters are left untouched.
    Item item = m_items.front();
    m_items.pop_front();
    LeaveCriticalSection(&m_lock);
    *tag = item.tag;
    *event = item.event;
    *generatorStatus = item.status;
    return S_OK;
}

void EventPump::ListenerCreated()
{
    EnterCriticalSection(&m_lock);
    ++m_nListeners;
    LeaveCriticalSection(&m_lock);
}

void EventPump::ListenerDestroyed()
{
    EnterCriticalSection(&m_lock);
    BOOL bLast = --m_nListeners == 0;
    LeaveCriticalSection(&m_lock);
    if (bLast)
        WakeAllConditionVariable(&m_cvChanged);
}

BOOL EventPump::WaitUntilReleased(DWORD timeoutMs)
{
    EnterCriticalSection(&m_lock);
    BOOL bReleased = WaitFor(&m_lock, &m_cvChanged, timeoutMs, [this] { return m_nListeners == 0; });
    LeaveCriticalSection(&m_lock);
    return bReleased;
}
