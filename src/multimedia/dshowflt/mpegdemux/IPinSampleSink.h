#pragma once
#include <windows.h>
#include <mfobjects.h>

// Where an output pin hands its platform samples: the media stream attached
// to the pin implements it. Calls come on the demultiplexer's thread.
class IPinSampleSink
{
public:
    // The stream is selected: only a selected stream is given samples.
    virtual BOOL IsSelected() = 0;
    // One platform sample (the sink takes its own reference if it keeps it).
    // A failure is traced by the pin and otherwise ignored.
    virtual HRESULT DeliverPayload(IMFSample* sample) = 0;
    // The pin's stream has ended: nothing follows until a new segment.
    virtual HRESULT EndOfStream() = 0;

protected:
    ~IPinSampleSink() = default;
};
