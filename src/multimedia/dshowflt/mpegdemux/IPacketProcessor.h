#pragma once
#include <windows.h>

struct PacketInfo;

// The demultiplexer's processing of one parsed packet (payload to its pin,
// program tables). 0, 2 (invalid packet), 3 (stop), 5 (format changed) or a
// failure.
class IPacketProcessor
{
public:
    virtual int ProcessPacketInfo(PacketInfo* info) = 0;

protected:
    ~IPacketProcessor() = default;
};
