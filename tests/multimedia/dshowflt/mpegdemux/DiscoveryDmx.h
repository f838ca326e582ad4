#pragma once
// The demultiplexer with its receive road and stream discovery over recording
// pins (or the output pins with their parsers), the pull loop's units
// recorded, for the tests of stream discovery, the receive road and the pull
// loop.
#include "CAutoLock.h"
#include "CPullMFPin.h"
#include "TestDmx.h"

#include <vector>

namespace discoverytest {

typedef std::vector<BYTE> Bytes;
typedef TestDmx::Unit Unit;

class DiscoveryDmx : public TestDmx
{
public:
    DiscoveryDmx() : TestDmx(OWN_RECEIVE, PINS_RECORDING) { m_nNeedData = -1; }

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
};

} // namespace discoverytest
