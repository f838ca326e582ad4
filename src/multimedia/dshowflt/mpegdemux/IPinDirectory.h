#pragma once
#include <windows.h>

class IPacketPin;

// The demultiplexer's pins as packet parsing sees them: found and created by
// PID (transport stream: the PID; program stream: the stream's start code
// 0x1BD, 0x1C0 ...; elementary files: -1). The demultiplexer implements it;
// tests use a fake.
class IPinDirectory
{
public:
    // The first pin with that PID (any substream), or null. The pin stays
    // valid while the demultiplexer runs.
    virtual IPacketPin* FindPinByPID(LONG pid) = 0;
    // Creates the pin of a new stream with its kind (StreamKind) and
    // stream-type code.
    virtual HRESULT SetStream(LONG pid, int kind, int streamType) = 0;
    // Removes the pin; E_FAIL when it is not one of the directory's.
    virtual HRESULT RemovePinByPointer(IPacketPin* pin) = 0;
    // TRUE while packets of a stream without a pin are parsed and get a pin:
    // the header is being read and no program map is held.
    virtual BOOL IsDiscoveringStreams() = 0;

protected:
    ~IPinDirectory() = default;
};
