#pragma once
// The demultiplexer with its receive road and stream discovery over recording
// pins (or the output pins with their parsers), the pull loop's units
// recorded, for the tests of stream discovery, the receive road and the pull
// loop.
#include "CAutoLock.h"
#include "CPullMFPin.h"
#include "PacketTestSupport.h"
#include "TestDmx.h"

#include <memory>
#include <vector>

namespace discoverytest {

typedef std::vector<BYTE> Bytes;
typedef TestDmx::Unit Unit;

class DiscoveryDmx : public TestDmx
{
public:
    DiscoveryDmx() : TestDmx(OWN_RECEIVE, PINS_RECORDING) { m_nNeedData = -1; }

    // The open's first steps over bytes in memory, read 8192 bytes at a time:
    // the reset and the header read (its result), with the header-parsing
    // flag on.
    HRESULT ReadHeader(const Bytes& bytes, BOOL bRealPins)
    {
        m_input.reset(new packettest::FakeReader(bytes));
        m_input->reader->m_props.cbBuffer = 8192;
        m_bRealPins = bRealPins;
        SetReader(m_input->reader);
        SetParsingHeader(TRUE);
        InitDemux(0);
        return ReadAndParseHeader(m_input->reader);
    }
    // The byte stream under ReadHeader's reader.
    FakeByteStream* InputStream() { return m_input->stream; }

    // Stream time 0 and the input's first position, as the open measures
    // them.
    void SetStreamBase(const StreamPos& pos)
    {
        CAutoLock lock(&m_csBasePos);
        m_nStreamBasePos = pos;
        m_nStreamFirstPos = pos;
    }
    RecordingPin* Pin(int i) { return static_cast<RecordingPin*>(GetPin(i)); }
    RecordingPin* PinOf(LONG pid) { return static_cast<RecordingPin*>(FindPinByPID(pid)); }

private:
    std::unique_ptr<packettest::FakeReader> m_input;
};

}  // namespace discoverytest
