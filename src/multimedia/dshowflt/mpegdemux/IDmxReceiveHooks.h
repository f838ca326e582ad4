#pragma once
#include <windows.h>

// What the demultiplexer's run control needs from its receive road: the
// packet buffer and the highest PTS seen (the receive loop) and the section
// buffers of transport streams. CMpg2TSDmx leaves them to the receive code.
class IDmxReceiveHooks
{
public:
    // Drops the buffered bytes of the packet buffer (count 0, cursor at the base).
    virtual void ResetPacketBuffer() = 0;
    // The highest PTS seen becomes INVALIDPTS.
    virtual void ResetHighestPTS() = 0;
    // Empties the PAT section buffer and the section buffer.
    virtual void ResetSectionBuffers() = 0;

protected:
    ~IDmxReceiveHooks() = default;
};
