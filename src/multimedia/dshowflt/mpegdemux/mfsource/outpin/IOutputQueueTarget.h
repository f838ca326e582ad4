#pragma once
#include <windows.h>
#include <mfobjects.h>

class InternalSample;

// What an output queue hands its entries to: the pin that owns it. In
// direct mode the calls come on the caller's thread, in threaded mode on the
// queue's worker.
class IOutputQueueTarget
{
public:
    // A platform sample and its position; the queue keeps its own reference.
    virtual HRESULT DeliverDirectShowSample(IMFSample* sample, LONGLONG pts, LONGLONG offset) = 0;
    // A sample description, turned into platform samples as the pin's own.
    virtual HRESULT Deliver(InternalSample* s) = 0;
    // The pin's end of stream, delivered from inside the queue.
    virtual HRESULT DeliverEndOfStreamInQueue() = 0;
    // The queue has passed an end of stream on to what follows it.
    virtual void OnQueuedEndOfStream() = 0;

protected:
    ~IOutputQueueTarget() = default;
};
