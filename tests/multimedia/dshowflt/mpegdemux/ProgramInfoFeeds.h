#pragma once
// Feeding CProgramInfo the way a caller does (whole PAT sections, the
// transport packets of PMT and PSIP sections) and the fixture of its tests,
// which captures the trace lines.
#include "CProgramInfo.h"
#include "LockedTraceCapture.h"
#include "ProgramInfoTestSupport.h"

#include <oleauto.h>
#include <string>
#include <vector>

namespace programtest {

// Hands a whole PAT section to ProcessPAT as a caller does after parsing its
// header: data at the first program entry, the bits of the loop and CRC_32.
inline int FeedPAT(CProgramInfo& info, const Bytes& section)
{
    return info.ProcessPAT(section.data() + 8, 0, (int)(section.size() - 8) * 8, section.data());
}

// Feeds every transport packet of a section on pid; the last result.
inline int FeedPMT(CProgramInfo& info, int pid, const Bytes& section, int expectedStreams,
                   std::vector<int>* all = nullptr)
{
    int r = -1;
    for (const Bytes& packet : Packetize(pid, section)) {
        PacketInfo p;
        if (!ParseTablePacket(packet, &p))
            return -100;
        r = info.ProcessPMT(p, p.pPayload, (int)p.payloadBitOffset, (int)p.payloadBits, expectedStreams);
        if (all)
            all->push_back(r);
    }
    return r;
}

inline int FeedPSIP(CProgramInfo& info, int pid, const Bytes& section, std::vector<int>* all = nullptr)
{
    int r = -1;
    for (const Bytes& packet : Packetize(pid, section)) {
        PacketInfo p;
        if (!ParseTablePacket(packet, &p))
            return -100;
        r = info.ProcessPSIP(p);
        if (all)
            all->push_back(r);
    }
    return r;
}

inline std::wstring Text(CProgramInfo& info, int index, int what, HRESULT* hr = nullptr)
{
    BSTR b = nullptr;
    HRESULT r = info.GetProgramText(index, what, &b);
    if (hr)
        *hr = r;
    std::wstring s = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
    SysFreeString(b);
    return s;
}

class ProgramInfoTest : public LockedTraceCapture
{};

// The tables a table callback was called with.
struct CallbackLog
{
    std::vector<int> tables;
};

inline void RecordTable(int tableId, void* context)
{
    static_cast<CallbackLog*>(context)->tables.push_back(tableId);
}

}  // namespace programtest
