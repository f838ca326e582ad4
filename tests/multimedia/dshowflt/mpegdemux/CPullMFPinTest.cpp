// The pull loop over inputs held by a fake byte stream: unit positions and
// sizes, the discontinuity mark, the end of the input and of the range.
#include "CPullMFPin.h"
#include "DiscoveryDmx.h"
#include "PacketTestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <mfapi.h>

using namespace discoverytest;

namespace {

const LONGLONG UNITS = 10000000;

class PullLoop : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }

    void Prepare(size_t length)
    {
        Bytes bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = (BYTE)(i * 7);
        m_reader.reset(new packettest::FakeReader(bytes));
        m_reader->reader->m_props.cbBuffer = 8192;
        m_dmx.SetReader(m_reader->reader);
        m_dmx.m_bPassToReceive = FALSE;
        m_pull = new CPullMFPin(&m_dmx);
        ASSERT_EQ(S_OK, m_pull->Connect());
    }
    void TearDown() override
    {
        if (m_pull)
            m_pull->Release();
        m_dmx.SetReader(nullptr);
    }

    DiscoveryDmx m_dmx;
    std::unique_ptr<packettest::FakeReader> m_reader;
    CPullMFPin* m_pull = nullptr;
};

TEST_F(PullLoop, ReadsUnitsToTheEndAndTheShortLastOneCarriesTheBytesRead)
{
    struct Case
    {
        size_t length;
        std::vector<DWORD> units;
    } cases[] = {
        {20000, {8192, 8192, 3616}},
        {16384, {8192, 8192}},  // ends through the check after the loop
        {100, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TearDown();
        m_dmx.m_units.clear();
        m_dmx.m_nEndOfStream = 0;
        Prepare(c.length);
        EXPECT_EQ((LONGLONG)c.length * UNITS, m_pull->m_tStop);
        m_pull->Process();
        ASSERT_EQ(c.units.size(), m_dmx.m_units.size());
        LONGLONG pos = 0;
        for (size_t i = 0; i < c.units.size(); ++i) {
            const Unit& u = m_dmx.m_units[i];
            EXPECT_EQ(pos * UNITS, u.time) << i;
            EXPECT_EQ(c.units[i], u.length) << i;
            EXPECT_EQ((LONGLONG)c.units[i] * UNITS, u.duration) << i;
            EXPECT_EQ(i == 0, u.discontinuity != FALSE) << i;
            pos += c.units[i];
        }
        EXPECT_EQ((LONGLONG)c.length, m_pull->GetCurrentPos());
        EXPECT_GE(m_dmx.m_nEndOfStream, 1);
    }
}

TEST_F(PullLoop, StopsWhenNoStreamNeedsDataAndContinuesWithoutANewDiscontinuity)
{
    Prepare(20000);
    m_dmx.m_nNeedData = 1;
    m_pull->Process();
    ASSERT_EQ(1u, m_dmx.m_units.size());
    EXPECT_TRUE(m_pull->IsPositionInitialised());
    EXPECT_EQ(0, m_dmx.m_nEndOfStream);
    m_dmx.m_nNeedData = 3;
    m_pull->Process();
    ASSERT_EQ(3u, m_dmx.m_units.size());
    EXPECT_EQ(8192 * UNITS, m_dmx.m_units[1].time);
    EXPECT_FALSE(m_dmx.m_units[1].discontinuity);
    EXPECT_FALSE(m_dmx.m_units[2].discontinuity);
    EXPECT_EQ(3616u, m_dmx.m_units[2].length);
}

TEST_F(PullLoop, AReadOvertakenByTheOwnerDeliversNothingAndTheNextPassReadsItAgain)
{
    Prepare(20000);
    m_dmx.m_nNeedData = -1;
    // The owner was repositioned during the read: nothing is delivered, the
    // input has not ended and the position stays where the read began.
    m_dmx.m_bAbandonReads = TRUE;
    m_pull->Process();
    EXPECT_EQ(1, m_dmx.m_nReads);
    EXPECT_TRUE(m_dmx.m_units.empty());
    EXPECT_EQ(0, m_dmx.m_nEndOfStream);
    EXPECT_EQ(0, m_pull->GetCurrentPos());

    m_dmx.m_bAbandonReads = FALSE;
    m_pull->Process();
    // The block, then the short last unit at its own position.
    EXPECT_EQ(3, m_dmx.m_nReads);
    ASSERT_EQ(3u, m_dmx.m_units.size());
    EXPECT_EQ(0, m_dmx.m_units[0].time);
    EXPECT_TRUE(m_dmx.m_units[0].discontinuity);
    EXPECT_EQ(16384 * UNITS, m_dmx.m_units[2].time);
    EXPECT_EQ(3616u, m_dmx.m_units[2].length);
    EXPECT_GE(m_dmx.m_nEndOfStream, 1);
}

TEST_F(PullLoop, SeekRangesAndTheRewind)
{
    Prepare(20000);
    // A range whose stop is not above its start ends the streams at once.
    m_pull->Seek(8192 * UNITS, 8192 * UNITS);
    m_pull->Process();
    EXPECT_TRUE(m_dmx.m_units.empty());
    EXPECT_EQ(1, m_dmx.m_nEndOfStream);

    // A range inside the input ends at its stop.
    m_pull->Seek(1000 * UNITS, 9000 * UNITS);
    m_pull->Process();
    ASSERT_EQ(1u, m_dmx.m_units.size());
    EXPECT_EQ(1000 * UNITS, m_dmx.m_units[0].time);
    EXPECT_TRUE(m_dmx.m_units[0].discontinuity);
    EXPECT_EQ(9192, m_pull->GetCurrentPos());
    EXPECT_EQ(2, m_dmx.m_nEndOfStream);

    // The rewind of a stop starts the next pass at m_tStart with a new mark.
    m_pull->ResetPosition();
    m_dmx.m_nNeedData = 3;
    m_pull->Process();
    ASSERT_EQ(2u, m_dmx.m_units.size());
    EXPECT_EQ(1000 * UNITS, m_dmx.m_units[1].time);
    EXPECT_TRUE(m_dmx.m_units[1].discontinuity);
}

TEST_F(PullLoop, WithoutAReaderConnectFailsAndProcessEndsTheStreams)
{
    CPullMFPin* pull = new CPullMFPin(&m_dmx);
    EXPECT_EQ(E_FAIL, pull->Connect());
    pull->Process();
    EXPECT_EQ(1, m_dmx.m_nEndOfStream);
    pull->Release();
}

// The units come out of one block read 256 KB at a time: the same units, each
// with the input's bytes at its position, from a few reads of the input.
class RecordingDmx : public DiscoveryDmx
{
public:
    HRESULT ReceiveUnit(const BYTE* data, LONG length, LONGLONG position, BOOL bDiscontinuity) override
    {
        m_received.push_back(Bytes(data, data + length));
        return DiscoveryDmx::ReceiveUnit(data, length, position, bDiscontinuity);
    }
    std::vector<Bytes> m_received;
};

TEST_F(PullLoop, UnitsComeFromLargeBlocksWithTheInputsBytes)
{
    Bytes bytes(600000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (BYTE)(i * 131 + (i >> 9));
    packettest::FakeReader input(bytes);
    input.reader->m_props.cbBuffer = 8192;
    RecordingDmx dmx;
    dmx.SetReader(input.reader);
    dmx.m_bPassToReceive = FALSE;
    CPullMFPin* pull = new CPullMFPin(&dmx);
    ASSERT_EQ(S_OK, pull->Connect());
    pull->Process();
    ASSERT_EQ(74u, dmx.m_received.size());
    size_t at = 0;
    for (size_t i = 0; i < dmx.m_received.size(); ++i) {
        const Bytes& unit = dmx.m_received[i];
        EXPECT_EQ(i + 1 < dmx.m_received.size() ? 8192u : 600000u - 73 * 8192, unit.size()) << i;
        EXPECT_EQ((LONGLONG)at * UNITS, dmx.m_units[i].time) << i;
        EXPECT_TRUE(std::equal(unit.begin(), unit.end(), bytes.begin() + (long)at)) << i;
        at += unit.size();
    }
    EXPECT_EQ(bytes.size(), at);
    // Three blocks and the short last unit read again, each short read
    // followed by the read that finds the end: far fewer than one per unit.
    EXPECT_LE(input.stream->m_nReads, 8);
    EXPECT_GE(dmx.m_nEndOfStream, 1);
    pull->Release();
    dmx.SetReader(nullptr);
}

// A unit the block holds only in part is read again at its position: bytes
// that came since the block was read are in it.
TEST_F(PullLoop, AUnitBeyondTheBlocksShortEndIsReadAgain)
{
    Prepare(10000);
    m_reader->stream->m_bytes.resize(10000);
    m_dmx.m_nNeedData = 1;
    m_pull->Process();
    ASSERT_EQ(1u, m_dmx.m_units.size());
    // The input grows and the range with it.
    m_reader->stream->m_bytes.resize(20000, 0x5A);
    m_pull->m_tActiveStop = 20000;
    m_dmx.m_nNeedData = 2;
    m_pull->Process();
    ASSERT_EQ(2u, m_dmx.m_units.size());
    EXPECT_EQ(8192 * UNITS, m_dmx.m_units[1].time);
    EXPECT_EQ(8192u, m_dmx.m_units[1].length);
}

}  // namespace
