#pragma once
#include <windows.h>
#include <mfobjects.h>
#include <deque>

// Gathers the events of several event generators (a media source and its
// streams) into one queue that the client takes them from, waiting at most a
// given time: a source that stops delivering shows as a time-out, not a hang.
// Reference counted: the generators' pending callbacks keep it alive.
class EventPump
{
public:
    // A new pump with one reference; null when out of memory.
    static EventPump* Create();
    void AddRef();
    void Release();

    // Asks the generator for its events; each comes back from Next with tag.
    HRESULT Watch(IMFMediaEventGenerator* generator, UINT tag);

    // The next event and the tag of its generator. A generator that fails
    // (shut down) comes back once with its failure and no event.
    // HRESULT_FROM_WIN32(ERROR_TIMEOUT) when nothing came within timeoutMs.
    HRESULT Next(DWORD timeoutMs, UINT* tag, IMFMediaEvent** event, HRESULT* generatorStatus);

    // Waits until the generators have let go of every callback of the pump
    // (they do when they shut down); FALSE when that took longer than
    // timeoutMs.
    BOOL WaitUntilReleased(DWORD timeoutMs);

private:
    class Listener;
    struct Item
    {
        UINT tag;
        IMFMediaEvent* event;
        HRESULT status;
    };

    EventPump();
    ~EventPump();
    void Push(UINT tag, IMFMediaEvent* event, HRESULT status);
    void ListenerCreated();
    void ListenerDestroyed();

    volatile LONG m_nRefCount;
    // The lock guards the queue and the listener count; the condition
    // variable wakes Next (an event arrived) and WaitUntilReleased (the last
    // listener went). Both stay inside the process: no kernel call per event.
    CRITICAL_SECTION m_lock;
    CONDITION_VARIABLE m_cvChanged;
    LONG m_nListeners;
    std::deque<Item> m_items;
};
