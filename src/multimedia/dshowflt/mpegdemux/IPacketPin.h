#pragma once
#include <windows.h>

class CBaseParse;
struct PacketInfo;

// What packet parsing asks of one output pin. The demultiplexer's output pin
// implements it; tests use a fake.
class IPacketPin
{
public:
    // The next expected transport continuity_counter, 0xFF for none.
    virtual BYTE GetContinuityCounter() = 0;
    // The stream kind in force (StreamKind).
    virtual int GetCurrentKind() = 0;
    // TRUE when the pin's stream carries substreams whose id is the first
    // payload byte (private stream 1, AC-3 and LPCM with header).
    virtual BOOL HasSubstreams() = 0;
    // Reads the MPEG-4 sync-layer packet header at the payload into info when
    // the pin's stream has a sync-layer configuration (otherwise 0 at once,
    // nothing moved): 0 with the payload moved past the header, or a failure.
    virtual int ParseSLHeader(const BYTE** data, LONG* bits, LONG* bitOffset, PacketInfo* info) = 0;
    // The pin's parser, or null.
    virtual CBaseParse* GetParser() = 0;

protected:
    ~IPacketPin() = default;
};
