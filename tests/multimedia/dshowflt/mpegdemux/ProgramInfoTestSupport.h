#pragma once
// Builders for the program-information tests: PSI sections with their
// CRC_32 (program map, ATSC master guide and virtual channel tables), their
// transport packets, and the parse a caller of CProgramInfo does before it
// hands a packet over.
#include "BitWriter.h"
#include "CMpegPacketParser.h"
#include "FileDetection.h"
#include "GuardedBytes.h"
#include "MpegHelpers.h"
#include "PacketTestSupport.h"

#include <cstring>
#include <string>
#include <vector>

namespace programtest {

using packettest::Bytes;
using packettest::Put16;
using packettest::Put32;

// A section with the long header (section_syntax_indicator 1), current, by
// default version 0 and section 0 of 0, and its CRC_32.
inline Bytes LongSection(int tableId, int extension, const Bytes& body, int version = 0, int section = 0,
                         int lastSection = 0)
{
    Bytes s = {(BYTE)tableId};
    Put16(s, 0xB000 | (DWORD)(5 + body.size() + 4));
    Put16(s, (DWORD)extension);
    s.push_back((BYTE)(0xC1 | (version << 1)));
    s.push_back((BYTE)section);
    s.push_back((BYTE)lastSection);
    s.insert(s.end(), body.begin(), body.end());
    Put32(s, ComputeCRC32(s.data(), s.data() + s.size()));
    return s;
}

// Recomputes the CRC_32 of a section after a change of its bytes.
inline void Recrc(Bytes& s)
{
    DWORD crc = ComputeCRC32(s.data(), s.data() + s.size() - 4);
    s[s.size() - 4] = (BYTE)(crc >> 24);
    s[s.size() - 3] = (BYTE)(crc >> 16);
    s[s.size() - 2] = (BYTE)(crc >> 8);
    s[s.size() - 1] = (BYTE)crc;
}

struct EsSpec
{
    int streamType;
    int pid;
    Bytes descriptors;
};

// The elementary-stream loop of a program map.
inline Bytes PmtLoop(const std::vector<EsSpec>& streams)
{
    Bytes b;
    for (const EsSpec& e : streams) {
        b.push_back((BYTE)e.streamType);
        Put16(b, 0xE000 | (DWORD)e.pid);
        Put16(b, 0xF000 | (DWORD)e.descriptors.size());
        b.insert(b.end(), e.descriptors.begin(), e.descriptors.end());
    }
    return b;
}

inline Bytes PmtSection(int programNumber, int pcrPid, const std::vector<EsSpec>& streams,
                        const Bytes& programDescriptors = {}, int version = 0)
{
    Bytes body;
    Put16(body, 0xE000 | (DWORD)pcrPid);
    Put16(body, 0xF000 | (DWORD)programDescriptors.size());
    body.insert(body.end(), programDescriptors.begin(), programDescriptors.end());
    Bytes loop = PmtLoop(streams);
    body.insert(body.end(), loop.begin(), loop.end());
    return LongSection(0x02, programNumber, body, version);
}

// A registration_descriptor with its format identifier.
inline Bytes Registration(const char* id)
{
    Bytes b = {0x05, (BYTE)strlen(id)};
    for (const char* c = id; *c; ++c)
        b.push_back((BYTE)*c);
    return b;
}

// The transport packets of one section on pid: pointer_field 0 in the first,
// the rest of each packet stuffed with 0xFF.
inline std::vector<Bytes> Packetize(int pid, const Bytes& section, int firstCounter = 0)
{
    std::vector<Bytes> packets;
    Bytes first = {0};
    size_t at = 0;
    size_t take = section.size() < 183 ? section.size() : 183;
    first.insert(first.end(), section.begin(), section.begin() + take);
    at = take;
    packets.push_back(packettest::TsPacket(pid, true, 1, {}, first, firstCounter));
    while (at < section.size()) {
        take = section.size() - at < 184 ? section.size() - at : 184;
        Bytes part(section.begin() + at, section.begin() + at + take);
        at += take;
        packets.push_back(packettest::TsPacket(pid, false, 1, {}, part, firstCounter + (int)packets.size()));
    }
    return packets;
}

// A transport packet parsed the way a caller of CProgramInfo does it: the
// packet parser's header and, when the packet starts a section, the section
// header (the packet parser reads that by itself only for PID 0). The record
// points into packet, which must outlive it.
inline bool ParseTablePacket(const BYTE* packet, LONG length, PacketInfo* info)
{
    packettest::FakePinDirectory pins;
    pins.discovering = FALSE;
    packettest::FakeProcessor processor;
    CMpegPacketParser parser(&pins, &processor);
    parser.SetFileType(FILETYPE_TS188);
    if (parser.ParsePacketInfo(info, packet, length, 0) != 0)
        return false;
    if (info->PID != 0 && info->payload_unit_start_indicator) {
        const BYTE* p = info->pPayload;
        LONG bits = info->payloadBits, offset = info->payloadBitOffset;
        if (parser.ParsePSISectionHeader(TRUE, &info->sectionHeader, &p, &bits, &offset) != 0)
            return false;
        info->sectionFlag = 1;
        info->pPayload = p;
        info->payloadBits = bits;
        info->payloadBitOffset = offset;
    }
    return true;
}

inline bool ParseTablePacket(const Bytes& packet, PacketInfo* info)
{
    return ParseTablePacket(packet.data(), (LONG)packet.size(), info);
}

// A section start held in bytes (pointer_field first) that end right before
// a no-access page, parsed into a packet record of pid: 0, or 2 when even the
// section header does not fit.
inline int GuardedSectionPacket(const GuardedBytes& bytes, int pid, PacketInfo* info)
{
    memset(info, 0, sizeof(*info));
    info->PID = (DWORD)pid;
    info->payload_unit_start_indicator = 1;
    info->payloadPresent = 1;
    info->substreamId = -1;
    const BYTE* p = bytes.data();
    LONG bits = bytes.size() * 8, offset = 0;
    CMpegPacketParser parser(nullptr, nullptr);
    int r = parser.ParsePSISectionHeader(TRUE, &info->sectionHeader, &p, &bits, &offset);
    info->sectionFlag = 1;
    info->pPayload = p;
    info->payloadBits = bits;
    info->payloadBitOffset = offset;
    return r;
}

// ATSC PSIP tables.

struct MgtTable
{
    int tableType;
    int pid;
    Bytes descriptors;
};

inline Bytes MgtSection(const std::vector<MgtTable>& tables, int protocolVersion = 0)
{
    BitWriter w;
    w.U(8, (uint32_t)protocolVersion);
    w.U(16, (uint32_t)tables.size());
    for (const MgtTable& t : tables) {
        w.U(16, (uint32_t)t.tableType);
        w.U(3, 7);
        w.U(13, (uint32_t)t.pid);
        w.U(3, 7);
        w.U(5, 1);
        w.U(32, 1000);
        w.U(4, 15);
        w.U(12, (uint32_t)t.descriptors.size());
        for (BYTE b : t.descriptors)
            w.U(8, b);
    }
    w.U(4, 15);
    w.U(12, 0);
    return LongSection(0xC7, 0, w.Bytes());
}

struct VctChannel
{
    std::wstring name;  // at most 7 units
    int major;
    int minor;
    int programNumber;
    int serviceType;
    int sourceId = 1;
    DWORD carrier = 0;
    int modulation = 4;
    Bytes descriptors = {};
};

// A terrestrial (0xC8) or cable (0xC9) virtual channel table; the
// descriptors_length of a channel may be overstated by `overstate` bytes.
inline Bytes VctSection(int tableId, const std::vector<VctChannel>& channels, int overstate = 0,
                        int additionalLength = 0, int version = 0, int section = 0, int lastSection = 0)
{
    BitWriter w;
    w.U(8, 0);  // protocol_version
    w.U(8, (uint32_t)channels.size());
    for (const VctChannel& c : channels) {
        for (size_t k = 0; k < 7; ++k)
            w.U(16, k < c.name.size() ? (uint32_t)c.name[k] : 0);
        w.U(4, 15);
        w.U(10, (uint32_t)c.major);
        w.U(10, (uint32_t)c.minor);
        w.U(8, (uint32_t)c.modulation);
        w.U(32, c.carrier);
        w.U(16, 0x1234);  // channel_TSID
        w.U(16, (uint32_t)c.programNumber);
        w.U(2, 0);  // ETM_location
        w.U(1, 0);  // access_controlled
        w.U(1, 0);  // hidden
        w.U(2, 3);
        w.U(1, 0);  // hide_guide
        w.U(3, 7);
        w.U(6, (uint32_t)c.serviceType);
        w.U(16, (uint32_t)c.sourceId);
        w.U(6, 63);
        w.U(10, (uint32_t)(c.descriptors.size() + overstate));
        for (BYTE b : c.descriptors)
            w.U(8, b);
    }
    w.U(6, 63);
    w.U(10, (uint32_t)additionalLength);
    for (int i = 0; i < additionalLength; ++i)
        w.U(8, 0xAA);
    return LongSection(tableId, 0x0001, w.Bytes(), version, section, lastSection);
}

// One section of a program association table (transport_stream_id 1) with
// its (program_number, PID) pairs.
inline Bytes PatPart(const std::vector<std::pair<int, int>>& programs, int version, int section, int lastSection)
{
    Bytes body;
    for (const auto& p : programs) {
        Put16(body, (DWORD)p.first);
        Put16(body, 0xE000 | (DWORD)p.second);
    }
    return LongSection(0x00, 1, body, version, section, lastSection);
}

}  // namespace programtest
