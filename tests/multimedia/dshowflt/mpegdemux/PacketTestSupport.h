#pragma once
// Fakes and byte builders for the packet-parsing tests: a pin directory that
// keeps its pins in a vector, pins with configurable answers, a scripted
// key-frame parser, and builders of packs, PES packets, transport packets and
// program association sections.
#include "CBaseParse.h"
#include "CMpegPacketParser.h"
#include "FakeByteStream.h"
#include "IPacketPin.h"
#include "IPacketProcessor.h"
#include "IPinDirectory.h"
#include "MpegHelpers.h"
#include "MpegStreamReader.h"
#include "StreamKindMapping.h"

#include <deque>
#include <memory>
#include <vector>

namespace packettest {

typedef std::vector<BYTE> Bytes;

// A key-frame test that answers from a script (then -1) and records the
// payloads it was shown.
class ScriptedKeyFrameParser : public CBaseParse
{
public:
    ScriptedKeyFrameParser() : CBaseParse(nullptr) {}
    std::deque<int> answers;
    std::vector<Bytes> seen;

    int Parse(BYTE**, LONG*, LONG*) override { return 2; }
    int ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG) override { return 2; }
    int SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG) override { return 0; }
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override
    {
        seen.emplace_back(begin, end);
        if (answers.empty())
            return -1;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
};

class FakePacketPin : public IPacketPin
{
public:
    FakePacketPin(LONG pid, int kind, int streamType) : m_nPID(pid), m_nKind(kind), m_nStreamType(streamType) {}
    LONG m_nPID;
    int m_nKind;
    int m_nStreamType;
    BYTE continuity = 0xFF;
    // Bytes the sync-layer header takes from the payload (0: no
    // configuration), and the answer.
    LONG slHeaderBytes = 0;
    int slResult = 0;
    CBaseParse* parser = nullptr;

    BYTE GetContinuityCounter() override { return continuity; }
    int GetCurrentKind() override { return m_nKind; }
    BOOL HasSubstreams() override
    {
        return m_nKind == PRIVATE_1 || m_nKind == AUDIO_AC3_WITH_HEADER || m_nKind == AUDIO_LPCM_WITH_HEADER;
    }
    int ParseSLHeader(const BYTE** data, LONG* bits, LONG*, PacketInfo* info) override
    {
        if (slResult != 0 || slHeaderBytes == 0)
            return slResult;
        if (*bits < slHeaderBytes * 8)
            return 2;
        *data += slHeaderBytes;
        *bits -= slHeaderBytes * 8;
        info->SLHeaderLength = (DWORD)slHeaderBytes;
        return 0;
    }
    CBaseParse* GetParser() override { return parser; }
};

class FakePinDirectory : public IPinDirectory
{
public:
    std::vector<std::unique_ptr<FakePacketPin>> pins;
    BOOL discovering = TRUE;
    HRESULT setStreamResult = S_OK;
    int maxPins = 128;
    int setStreamCalls = 0;
    std::vector<LONG> removed;

    FakePacketPin* Add(LONG pid, int kind, int streamType = 0)
    {
        pins.emplace_back(new FakePacketPin(pid, kind, streamType));
        return pins.back().get();
    }
    FakePacketPin* Find(LONG pid)
    {
        for (auto& p : pins)
            if (p->m_nPID == pid)
                return p.get();
        return nullptr;
    }

    IPacketPin* FindPinByPID(LONG pid) override { return Find(pid); }
    HRESULT SetStream(LONG pid, int kind, int streamType) override
    {
        ++setStreamCalls;
        if (FAILED(setStreamResult))
            return setStreamResult;
        if ((int)pins.size() >= maxPins)
            return E_FAIL;
        Add(pid, kind, streamType);
        return S_OK;
    }
    HRESULT RemovePinByPointer(IPacketPin* pin) override
    {
        for (size_t i = 0; i < pins.size(); ++i) {
            if (pins[i].get() == pin) {
                removed.push_back(pins[i]->m_nPID);
                pins.erase(pins.begin() + i);
                return S_OK;
            }
        }
        return E_FAIL;
    }
    BOOL IsDiscoveringStreams() override { return discovering; }
};

class FakeProcessor : public IPacketProcessor
{
public:
    int result = 0;
    std::vector<PacketInfo> processed;
    int ProcessPacketInfo(PacketInfo* info) override
    {
        processed.push_back(*info);
        return result;
    }
};

// Owns one reference to a reader over an in-memory byte stream.
struct FakeReader
{
    FakeByteStream* stream = nullptr;
    MpegStreamReader* reader = nullptr;
    explicit FakeReader(const Bytes& bytes)
    {
        stream = new FakeByteStream(bytes);
        reader = MpegStreamReader::Create();
        if (reader)
            reader->SetByteStream(stream);
    }
    ~FakeReader()
    {
        if (reader)
            reader->Release();
        if (stream)
            stream->Release();
    }
    FakeReader(const FakeReader&) = delete;
    FakeReader& operator=(const FakeReader&) = delete;
};

inline void Put(Bytes& b, std::initializer_list<int> bytes)
{
    for (int v : bytes)
        b.push_back((BYTE)v);
}

inline void Put16(Bytes& b, DWORD v)
{
    b.push_back((BYTE)(v >> 8));
    b.push_back((BYTE)v);
}

inline void Put32(Bytes& b, DWORD v)
{
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}

// The 5-byte PES form of a 33-bit timestamp with its 4-bit prefix.
inline void PutTimestamp(Bytes& b, int prefix, LONGLONG ts)
{
    b.push_back((BYTE)((prefix << 4) | (((ts >> 30) & 7) << 1) | 1));
    b.push_back((BYTE)(ts >> 22));
    b.push_back((BYTE)((((ts >> 15) & 0x7F) << 1) | 1));
    b.push_back((BYTE)(ts >> 7));
    b.push_back((BYTE)(((ts & 0x7F) << 1) | 1));
}

// MPEG-2 pack header with the given stuffing bytes.
inline Bytes Mpeg2Pack(int stuffing = 0)
{
    Bytes b = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, (BYTE)(0xF8 | stuffing)};
    b.insert(b.end(), stuffing, 0xFF);
    return b;
}

inline Bytes Mpeg1Pack()
{
    return {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91};
}

// An MPEG-2 PES packet: start code, the length (declared, or computed when
// -1), the fixed header bytes, optional fields, then the payload.
inline Bytes Mpeg2Pes(BYTE streamId, const Bytes& optional, const Bytes& payload, int ptsDtsFlags = 0,
                      int declaredLength = -1, BYTE flags2Extra = 0, int headerDataLength = -1)
{
    Bytes b = {0, 0, 1, streamId};
    size_t lengthAt = b.size();
    Put16(b, 0);
    b.push_back(0x80);
    b.push_back((BYTE)((ptsDtsFlags << 6) | flags2Extra));
    b.push_back((BYTE)(headerDataLength >= 0 ? headerDataLength : (int)optional.size()));
    b.insert(b.end(), optional.begin(), optional.end());
    b.insert(b.end(), payload.begin(), payload.end());
    DWORD length = declaredLength >= 0 ? (DWORD)declaredLength : (DWORD)(b.size() - 6);
    b[lengthAt] = (BYTE)(length >> 8);
    b[lengthAt + 1] = (BYTE)length;
    return b;
}

inline Bytes PtsOnly(LONGLONG pts)
{
    Bytes b;
    PutTimestamp(b, 2, pts);
    return b;
}

inline Bytes PtsDts(LONGLONG pts, LONGLONG dts)
{
    Bytes b;
    PutTimestamp(b, 3, pts);
    PutTimestamp(b, 1, dts);
    return b;
}

// A packet with the header bytes after the length given verbatim.
inline Bytes RawPes(BYTE streamId, const Bytes& afterLength, int declaredLength = -1)
{
    Bytes b = {0, 0, 1, streamId};
    DWORD length = declaredLength >= 0 ? (DWORD)declaredLength : (DWORD)afterLength.size();
    Put16(b, length);
    b.insert(b.end(), afterLength.begin(), afterLength.end());
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A 188-byte transport packet: header, then an adaptation field of the given
// bytes (its length byte included) when control has bit 1, then the payload
// padded with 0xFF.
inline Bytes TsPacket(int pid, bool unitStart, int control, const Bytes& adaptation, const Bytes& payload,
                      int counter = 0)
{
    Bytes b = {0x47, (BYTE)((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F)), (BYTE)pid,
               (BYTE)((control << 4) | (counter & 15))};
    if (control & 2)
        b.insert(b.end(), adaptation.begin(), adaptation.end());
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(188, 0xFF);
    return b;
}

// A program_association_section with its CRC_32: (program_number, PID) pairs.
inline Bytes PatSection(const std::vector<std::pair<int, int>>& programs, int version = 0)
{
    Bytes s = {0x00};
    Put16(s, 0xB000 | (DWORD)(5 + programs.size() * 4 + 4));
    Put16(s, 1);  // transport_stream_id
    s.push_back((BYTE)(0xC1 | (version << 1)));
    s.push_back(0);
    s.push_back(0);
    for (auto& p : programs) {
        Put16(s, (DWORD)p.first);
        Put16(s, 0xE000 | (DWORD)p.second);
    }
    Put32(s, ComputeCRC32(s.data(), s.data() + s.size()));
    return s;
}

// The receive loop's walk over a whole buffer: synchronise, parse, skip one
// byte after an invalid packet, step over every other packet. onPacket(result,
// record, packet bytes, length) sees every packet parsed with result 0 or 1.
// Returns the number of steps taken; *ended is set at a program end code.
template <class F>
int WalkPackets(CMpegPacketParser& parser, const BYTE* data, LONG length, F&& onPacket, bool* ended = nullptr)
{
    const BYTE* cursor = data;
    LONG left = length;
    int steps = 0;
    if (ended)
        *ended = false;
    for (;;) {
        ++steps;
        LONG packetLength = 0;
        int s = parser.SyncToNextPacket(&cursor, &left, &packetLength);
        if (s != 0) {
            if (ended && s == 3)
                *ended = true;
            return steps;
        }
        PacketInfo info;
        int r = parser.ParsePacketInfo(&info, cursor, packetLength, cursor - data);
        if (r == 2) {
            ++cursor;
            --left;
            continue;
        }
        if (r != 0 && r != 1) {
            if (ended && r == 3)
                *ended = true;
            return steps;
        }
        onPacket(r, info, cursor, packetLength);
        cursor += packetLength;
        left -= packetLength;
    }
}

// Program stream pieces: a program stream map of (stream_type, stream_id,
// descriptors) entries, padding packets, PES packets with a PTS and a payload
// free of start codes.
struct MapEntry
{
    MapEntry(int type, int id, Bytes d = {}) : streamType(type), streamId(id), descriptors(d) {}
    int streamType;
    int streamId;
    Bytes descriptors;
};

inline Bytes ProgramMap(const std::vector<MapEntry>& entries, DWORD crc = 0x12345678, int version = 0,
                        const Bytes& programDescriptors = {})
{
    Bytes body = {(BYTE)(0x80 | 0x60 | version), 0xFF};
    Put16(body, (DWORD)programDescriptors.size());
    body.insert(body.end(), programDescriptors.begin(), programDescriptors.end());
    DWORD mapLength = 0;
    for (const MapEntry& e : entries)
        mapLength += 4 + (DWORD)e.descriptors.size();
    Put16(body, mapLength);
    for (const MapEntry& e : entries) {
        body.push_back((BYTE)e.streamType);
        body.push_back((BYTE)e.streamId);
        Put16(body, (DWORD)e.descriptors.size());
        body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
    }
    Put32(body, crc);
    Bytes b = {0, 0, 1, 0xBC};
    Put16(b, (DWORD)body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes Padding(int length)
{
    Bytes b = {0, 0, 1, 0xBE};
    Put16(b, (DWORD)length);
    b.insert(b.end(), length, 0xFF);
    return b;
}

inline Bytes Payload(int n, BYTE seed)
{
    Bytes b(n);
    for (int i = 0; i < n; ++i)
        b[i] = (BYTE)(seed + i * 3);
    // No start-code prefix inside.
    for (int i = 0; i + 2 < n; ++i)
        if (b[i] == 0 && b[i + 1] == 0)
            b[i + 1] = 1;
    return b;
}

inline Bytes Pes(BYTE id, LONGLONG pts, int n = 200)
{
    return Mpeg2Pes(id, PtsOnly(pts), Payload(n, id), 2);
}

// Grows a program stream past the detection's first probe with padding packs.
inline Bytes Padded(Bytes b, size_t atLeast = 6000)
{
    while (b.size() < atLeast)
        b = Cat({b, Mpeg2Pack(), Padding(1000)});
    return b;
}

// Offsets of every 00 00 01 BA in the bytes.
inline std::vector<LONGLONG> ScanPackCodes(const Bytes& b)
{
    std::vector<LONGLONG> at;
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA)
            at.push_back((LONGLONG)i);
    return at;
}

}  // namespace packettest
