#pragma once
// What the output pin's source files share: the unset position, the signed
// counts kept in a packet record's unsigned fields, and the node of the list
// of suspended samples.
#include "CBaseDmxOutputPin.h"
#include "PacketInfo.h"
#include "StreamPos.h"

const StreamPos kUnsetPos = {INVALIDPTS, INVALIDPTS};

// A PES packet's remaining payload count and a section's remaining byte count
// are kept in the record's unsigned fields but counted signed: -1 marks a
// complete packet.
inline LONG PesLength(const PacketInfo& info)
{
    return static_cast<LONG>(info.PES_packet_length);
}

inline void SetPesLength(PacketInfo& info, LONG value)
{
    info.PES_packet_length = static_cast<DWORD>(value);
}

inline LONG SectionCount(const PacketInfo& info)
{
    return static_cast<LONG>(info.sectionHeader.section_length);
}

inline void SetSectionCount(PacketInfo& info, LONG value)
{
    info.sectionHeader.section_length = static_cast<DWORD>(value);
}

struct SuspendedNode
{
    InternalSample sample;
    SuspendedNode* next = nullptr;
};
