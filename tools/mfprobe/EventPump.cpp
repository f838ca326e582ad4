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
        m_pPump->ListenerCreated();
        m_pGenerator->AddRef();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback)
        {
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
        if (FAILED(hr))
            m_pPump->Push(m_nTag, nullptr, hr);
        return S_OK;
    }

private:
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

EventPump::EventPump()
    : m_nRefCount(1), m_hArrived(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_hNoListeners(CreateEventW(nullptr, TRUE, TRUE, nullptr)), m_nListeners(0)
{
    InitializeCriticalSection(&m_lock);
}

EventPump::~EventPump()
{
    for (Item& item : m_items)
        if (item.event != nullptr)
            item.event->Release();
    if (m_hArrived != nullptr)
        CloseHandle(m_hArrived);
    if (m_hNoListeners != nullptr)
        CloseHandle(m_hNoListeners);
    DeleteCriticalSection(&m_lock);
}

EventPump* EventPump::Create()
{
    EventPump* pump = new EventPump;
    if (pump != nullptr && (pump->m_hArrived == nullptr || pump->m_hNoListeners == nullptr))
    {
        pump->Release();
        pump = nullptr;
    }
    return pump;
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
    listener->Release();
    return hr;
}

void EventPump::Push(UINT tag, IMFMediaEvent* event, HRESULT status)
{
    if (event == nullptr && SUCCEEDED(status))
        return;
    EnterCriticalSection(&m_lock);
    m_items.push_back(Item{tag, event, status});
    LeaveCriticalSection(&m_lock);
    SetEvent(m_hArrived);
}

HRESULT EventPump::Next(DWORD timeoutMs, UINT* tag, IMFMediaEvent** event, HRESULT* generatorStatus)
{
    const DWORD start = GetTickCount();
    for (;;)
    {
        EnterCriticalSection(&m_lock);
        if (!m_items.empty())
        {
            Item item = m_items.front();
            m_items.pop_front();
            LeaveCriticalSection(&m_lock);
            *tag = item.tag;
            *event = item.event;
            *generatorStatus = item.status;
            return S_OK;
        }
        LeaveCriticalSection(&m_lock);
        DWORD waited = GetTickCount() - start;
        if (waited >= timeoutMs || WaitForSingleObject(m_hArrived, timeoutMs - waited) == WAIT_TIMEOUT)
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
}

void EventPump::ListenerCreated()
{
    if (InterlockedIncrement(&m_nListeners) == 1)
        ResetEvent(m_hNoListeners);
}

void EventPump::ListenerDestroyed()
{
    if (InterlockedDecrement(&m_nListeners) == 0)
        SetEvent(m_hNoListeners);
}

BOOL EventPump::WaitUntilReleased(DWORD timeoutMs)
{
    return WaitForSingleObject(m_hNoListeners, timeoutMs) == WAIT_OBJECT_0;
}
