#pragma once
// The demultiplexer with its own timestamp searches, duration and
// conversions, over an input in memory whose reads are counted; the seeking
// and growing-input parts answered plainly. Pins are the output pins with
// their parsers, or recording pins for synthetic streams.
#include "PacketTestSupport.h"
#include "TestDmx.h"

#include <memory>

namespace searchtest {

typedef std::vector<BYTE> Bytes;

class SearchDmx : public TestDmx
{
public:
    // own: the hooks the demultiplexer keeps besides the receive road, stream
    // discovery and the searches.
    explicit SearchDmx(int own = OWN_NONE) : TestDmx(OWN_RECEIVE | OWN_SEARCHES | own, PINS_REAL)
    {
        m_bRecordingPins = TRUE;
    }

    // Opens bytes read through a byte stream in memory: file type, pins and
    // their formats; the header-parsing flag stays on, so every pin takes
    // part in the searches.
    HRESULT Open(const Bytes& bytes, BOOL bRealPins, LONG readSize = 8192)
    {
        m_reader.reset(new packettest::FakeReader(bytes));
        HRESULT hr = OpenReader(m_reader->reader, bRealPins, readSize);
        ResetReads();
        return hr;
    }
    // The same through a reader of the caller's.
    HRESULT OpenReader(MpegStreamReader* reader, BOOL bRealPins, LONG readSize = 8192)
    {
        m_bRealPins = bRealPins;
        reader->m_props.cbBuffer = readSize;
        SetReader(reader);
        SetParsingHeader(TRUE);
        InitDemux(0);
        reader->RefreshLengths();
        HRESULT hr = ReadAndParseHeader(reader);
        if (hr != S_OK)
            return hr;
        return RemoveEmptyPins();
    }
    // A transport stream, which the open refuses: the file type and one pin
    // per stream are set directly; the header-parsing flag stays on, so
    // every pin takes part in the searches.
    struct TransportPin
    {
        LONG pid;
        int kind;
        int streamType;
    };
    HRESULT OpenTransport(const Bytes& bytes, int fileType, const std::vector<TransportPin>& pins,
                          BOOL bRealPins = TRUE)
    {
        m_reader.reset(new packettest::FakeReader(bytes));
        m_bRealPins = bRealPins;
        MpegStreamReader* reader = m_reader->reader;
        reader->m_props.cbBuffer = 8192;
        SetReader(reader);
        SetParsingHeader(TRUE);
        InitDemux(0);
        SetFileType(fileType);
        reader->RefreshLengths();
        for (const TransportPin& p : pins) {
            IDmxOutputPin* pin = nullptr;
            HRESULT hr = AddAndGetOutputPin(&pin, (int)p.pid, p.kind, p.streamType);
            if (FAILED(hr))
                return hr;
        }
        ResetReads();
        return S_OK;
    }
    MpegStreamReader* Reader() { return GetReader(); }
    FakeByteStream* Stream() { return m_reader->stream; }
    int Reads() const { return m_reader->stream->m_nReads; }
    void ResetReads() { m_reader->stream->m_nReads = 0; }

    // The timeline fields.
    void SetMaxFrameDuration(LONGLONG d) { m_nMaxFrameDuration = d; }
    StreamPos StreamLastPos() const { return m_nStreamLastPos; }
    void SetStreamLastPos(const StreamPos& pos) { m_nStreamLastPos = pos; }
    // Stream time 0 and the base with it.
    void SetStreamBasePos(const StreamPos& pos) { m_nStreamBasePos = m_nBasePos = pos; }
    void SetLastByteToTimeMiss(DWORD tick) { m_nLastByteToTimeMiss = tick; }
    CByteToTimeCache& Cache() { return m_ByteToTimeCache; }
    LONGLONG LastOffsetChecked() const { return m_nLastOffsetChecked; }
    IDmxOutputPin* PinByPID(LONG pid) { return FindPinByPID(pid); }

private:
    std::unique_ptr<packettest::FakeReader> m_reader;
};

// Synthetic program streams: packs of 2048 bytes, each a pack header and one
// PES packet of filler (no start code in it) with a timestamp.
const LONG SYNTH_PACK_SIZE = 2048;

// One pack: a PES of streamId carrying pts (none when pts < 0).
inline void AppendSynthPack(Bytes& out, BYTE streamId, LONGLONG pts)
{
    using namespace packettest;
    Bytes pack = Mpeg2Pack();
    const size_t header = pack.size() + 9 + (pts >= 0 ? 5 : 0);
    Bytes payload(SYNTH_PACK_SIZE - header, 0x55);
    Bytes pes = pts >= 0 ? Mpeg2Pes(streamId, PtsOnly(pts), payload, 2) : Mpeg2Pes(streamId, {}, payload, 0);
    out.insert(out.end(), pack.begin(), pack.end());
    out.insert(out.end(), pes.begin(), pes.end());
}

// packs packs: video (0xE0) with PTS start + i * step, every fourth pack an
// audio one (0xC0) with the same timing.
inline Bytes SynthProgramStream(int packs, LONGLONG start, LONGLONG step)
{
    Bytes out;
    out.reserve((size_t)packs * SYNTH_PACK_SIZE);
    for (int i = 0; i < packs; ++i)
        AppendSynthPack(out, i % 4 == 3 ? 0xC0 : 0xE0, start + i * step);
    return out;
}

// Synthetic transport streams of one video PID (0x100): every packet a PES
// start with a timestamp, except where pts is negative (a continuation).
inline Bytes SynthTransport(const std::vector<LONGLONG>& timestamps)
{
    using namespace packettest;
    Bytes out;
    int counter = 0;
    for (LONGLONG pts : timestamps) {
        Bytes packet = pts >= 0
                           ? TsPacket(0x100, true, 1, {}, Mpeg2Pes(0xE0, PtsOnly(pts), Bytes(100, 0x55), 2, 0), counter)
                           : TsPacket(0x100, false, 1, {}, Bytes(184, 0x55), counter);
        counter = (counter + 1) & 15;
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

}  // namespace searchtest
