#pragma once
#include <windows.h>
#include <mfobjects.h>
#include "CCritSec.h"
#include "ComPtrList.h"

// The event queue of the source and of each stream. Events wait in arrival
// order; one subscriber at a time: a BeginGetEvent's callback is invoked on
// a pool thread (WorkItems) once an event is there, and its EndGetEvent takes
// that event. GetEvent takes one directly, waiting unless
// MF_EVENT_FLAG_NO_WAIT. Shutdown drops the events and the pending
// subscriber without invoking it; every call after it answers MF_E_SHUTDOWN.
//
// The platform's own queue runs each callback through its standard work
// queue, which keeps a record of every item it ran: one per delivered
// sample, so memory grew with the file.
class CEventQueue : public IMFMediaEventQueue
{
public:
    // One reference in *out. The callbacks of an urgent queue (the source's:
    // its state changes) go ahead of the other queues' waiting callbacks, so
    // that a client learns of a start before it meets the first samples.
    static HRESULT Create(IMFMediaEventQueue** out, BOOL urgent = FALSE);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IMFMediaEventQueue
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    STDMETHODIMP QueueEvent(IMFMediaEvent* event) override;
    STDMETHODIMP QueueEventParamVar(MediaEventType type, REFGUID extendedType, HRESULT status,
                                    const PROPVARIANT* value) override;
    STDMETHODIMP QueueEventParamUnk(MediaEventType type, REFGUID extendedType, HRESULT status,
                                    IUnknown* unk) override;
    STDMETHODIMP Shutdown() override;

    // Events waiting (for tests).
    DWORD GetQueuedCount();

private:
    explicit CEventQueue(BOOL urgent);
    virtual ~CEventQueue();
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // Under m_cs: invokes the subscriber when an event waits for it.
    HRESULT NotifySubscriber();
    void ReleaseSubscriber();

    volatile LONG m_cRef;
    CCritSec m_cs;
    MediaFoundationSamples::ComPtrList<IMFMediaEvent> m_Events;
    HANDLE m_hChanged;              // manual reset: set while events wait or after shutdown
    IMFAsyncResult* m_pSubscriber;  // the pending BeginGetEvent's result
    IMFAsyncCallback* m_pCallback;  // its callback
    BOOL m_bInvoked;                // the subscriber's callback is on its way
    BOOL m_bShutdown;
    const BOOL m_bUrgent;
};
