// Growing input: the growth test, the end and start refreshes over an input
// whose visible length grows, shrinks and loses its start, the duration
// thread's life, the jump to live and the position setters.
#include "CAutoLock.h"
#include "CPullMFPin.h"
#include "GrowingByteStream.h"
#include "LockedTraceCapture.h"
#include "SearchDmx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mfapi.h>
#include <mferror.h>
#include <string>
#include <vector>
#include <vfwmsgs.h>

using namespace searchtest;

namespace {

const LONGLONG kFirstPTS = 9000;
const LONGLONG kStep = 3600;
// A timestamped position is that of its PES packet, after the pack header.
const LONGLONG kPesInPack = 14;

// The timestamp the synthetic stream carries in the pack at offset.
LONGLONG PtsAt(LONGLONG offset)
{
    return kFirstPTS + offset / SYNTH_PACK_SIZE * kStep;
}

// The demultiplexer of SearchDmx with the real growing-input code and the
// seeking part's own window, which the setters move; it records the order of
// the refreshes the duration thread makes.
class GrowDmx : public SearchDmx
{
public:
    GrowDmx() : SearchDmx(OWN_WINDOW | OWN_LIVE)
    {
        InitializeCriticalSection(&m_cs);
        m_hFirst = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hLast = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~GrowDmx() override
    {
        // The thread calls into this object: it goes before anything else.
        CloseGetDurationThread();
        if (m_pReader2)
            m_pReader2->Release();
        if (m_pStream)
            m_pStream->Release();
        CloseHandle(m_hFirst);
        CloseHandle(m_hLast);
        DeleteCriticalSection(&m_cs);
    }

    // Opens data of which visible bytes are shown, as the media source does.
    HRESULT OpenGrowing(const Bytes& data, size_t visible, bool unknownLength = false)
    {
        m_pStream = new GrowingByteStream(data, visible);
        m_pStream->SetUnknownLength(unknownLength);
        m_pReader2 = MpegStreamReader::Create();
        m_pReader2->SetByteStream(m_pStream);
        HRESULT hr = OpenReader(m_pReader2, FALSE);
        if (hr == S_OK)
            hr = CompleteConnect();
        SetParsingHeader(TRUE);  // every pin takes part in the scans
        return hr;
    }

    HRESULT UpdateFirstPTS(BOOL bFirstOnly) override
    {
        HRESULT hr = CMpg2TSDmx::UpdateFirstPTS(bFirstOnly);
        Record('F', m_hFirst);
        return hr;
    }
    HRESULT UpdateLastPTS(BOOL bFromThread) override
    {
        HRESULT hr = CMpg2TSDmx::UpdateLastPTS(bFromThread);
        if (bFromThread)
            Record('L', m_hLast);
        return hr;
    }
    std::string Calls()
    {
        EnterCriticalSection(&m_cs);
        std::string s = m_calls;
        LeaveCriticalSection(&m_cs);
        return s;
    }
    void ClearCalls()
    {
        EnterCriticalSection(&m_cs);
        m_calls.clear();
        ResetEvent(m_hFirst);
        ResetEvent(m_hLast);
        LeaveCriticalSection(&m_cs);
    }

    GrowingByteStream* Growing() { return m_pStream; }
    StreamPos FirstPos()
    {
        CAutoLock lock(GetBasePosLock());
        return m_nStreamFirstPos;
    }
    StreamPos LastPos()
    {
        CAutoLock lock(GetBasePosLock());
        return m_nStreamLastPos;
    }
    StreamPos BasePos()
    {
        CAutoLock lock(GetBasePosLock());
        return m_nBasePos;
    }
    void SetLastPos(const StreamPos& pos)
    {
        CAutoLock lock(GetBasePosLock());
        m_nStreamLastPos = pos;
    }
    void SetBase(const StreamPos& pos)
    {
        CAutoLock lock(GetBasePosLock());
        m_nBasePos = pos;
    }
    void ForgetFirstCheck() { m_nLastFirstCheckTick = GetTickCount() - 3600000; }
    void SetDVRMode(BOOL b) { m_bDVRMode = b; }
    void SetAutoLive(BOOL b)
    {
        CAutoLock lock(&m_csAutoLive);
        m_bAutoLive = b;
    }
    LONGLONG LiveTarget()
    {
        CAutoLock lock(&m_csAutoLive);
        return m_nLiveTargetOffset;
    }
    LONGLONG StartTime() const { return m_tStartTime.load(); }
    void SetStartTime(LONGLONG t) { m_tStartTime = t; }
    StreamPos StartPos() const { return m_startPos; }
    LONGLONG StartOffset() const { return m_nStartOffset.load(); }
    RecordingPin* Pin(int i) { return static_cast<RecordingPin*>(GetPin(i)); }

    HANDLE m_hFirst, m_hLast;

private:
    void Record(char c, HANDLE h)
    {
        EnterCriticalSection(&m_cs);
        m_calls += c;
        SetEvent(h);
        LeaveCriticalSection(&m_cs);
    }
    CRITICAL_SECTION m_cs;
    std::string m_calls;
    GrowingByteStream* m_pStream = nullptr;
    MpegStreamReader* m_pReader2 = nullptr;
};

const DWORD kWaitMs = 10000;

}  // namespace

class Growing : public LockedTraceCapture
{
protected:
    void SetUp() override
    {
        LockedTraceCapture::SetUp();
        m_bytes = SynthProgramStream(1000, kFirstPTS, kStep);
    }
    size_t Percent(int p) const { return m_bytes.size() * p / 100; }
    Bytes m_bytes;
};

TEST_F(Growing, TheGrowthTestCountsAnUnknownOrFailingLengthAsGrowth)
{
    struct Case
    {
        const char* what;
        bool unknown;
        HRESULT hrLength;
        BOOL growing;
    };
    const Case cases[] = {
        {"a known length", false, S_OK, FALSE},
        {"a length of (QWORD)-1", true, S_OK, TRUE},
        {"a failing length", false, E_FAIL, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        packettest::FakeReader r(m_bytes);
        r.stream->m_bUnknownLength = c.unknown;
        r.stream->m_hrLength = c.hrLength;
        EXPECT_EQ(c.growing, CMpg2TSDmx::IsReaderGrowing(r.reader));
    }
    EXPECT_FALSE(CMpg2TSDmx::IsReaderGrowing(nullptr));

    GrowDmx dmx;
    EXPECT_FALSE(dmx.IsFileGrowing());
    EXPECT_EQ(VFW_E_NO_ALLOCATOR, dmx.UpdateDVRMode());
    EXPECT_EQ(VFW_E_NO_ALLOCATOR, dmx.CMpg2TSDmx::UpdateFirstPTS(TRUE));
    EXPECT_EQ(VFW_E_NO_ALLOCATOR, dmx.CMpg2TSDmx::UpdateLastPTS(TRUE));
    EXPECT_FALSE(dmx.IsDVRMode());
}

TEST_F(Growing, AnInputThatReportsItsWholeLengthStartsNoThread)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, Percent(40)));
    EXPECT_FALSE(dmx.IsFileGrowing());
    EXPECT_FALSE(dmx.IsDVRMode());
    EXPECT_FALSE(dmx.HasDurationThread());
}

// (QWORD)-1 from the byte stream: the input opens in growing-input mode, the
// duration thread runs both refreshes, and no length or duration goes
// negative.
TEST_F(Growing, AnInputOfUnknownLengthOpensGrowingAndItsThreadRuns)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.put_DurationCheckInterval(0.05));
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, Percent(40), true));
    EXPECT_TRUE(dmx.IsDVRMode());
    ASSERT_TRUE(dmx.HasDurationThread());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dmx.m_hLast, kWaitMs));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dmx.m_hFirst, kWaitMs));
    dmx.CloseGetDurationThread();
    EXPECT_FALSE(dmx.HasDurationThread());
    EXPECT_GE(dmx.m_rtDuration, 0);
    EXPECT_TRUE(dmx.m_nStreamLength == MAX_INT64 || dmx.m_nStreamLength >= 0);
    LONGLONG available = -1;
    EXPECT_EQ(MF_E_BYTESTREAM_UNKNOWN_LENGTH, dmx.GetAvailableLength(&available));
    EXPECT_GE(dmx.Reader()->CachedAvailableLength(), 0);
}

// The end refresh walks to the visible end, then reads nothing while the
// size stays; growth moves the last position and the duration on; a shrink
// invalidates the end and rebuilds the interval list from the first and the
// new last position.
TEST_F(Growing, TheEndRefreshFollowsGrowthAndAShrinkRebuildsTheList)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, Percent(40)));
    GrowingByteStream* s = dmx.Growing();
    const LONGLONG lastPack40 = (LONGLONG)(Percent(40) - 1) / SYNTH_PACK_SIZE * SYNTH_PACK_SIZE + kPesInPack;

    // Walks forward to the last pack of what is there, then finds nothing
    // after it.
    HRESULT hr = S_OK;
    int passes = 0;
    while ((hr = dmx.UpdateLastPTS(FALSE)) == S_OK && passes < 100)
        ++passes;
    EXPECT_EQ(2, hr);
    EXPECT_LT(passes, 100);
    StreamPos last = dmx.LastPos();
    EXPECT_EQ(lastPack40, last.offset);
    EXPECT_EQ(PtsAt(lastPack40), last.pts);
    const LONGLONG duration40 = dmx.m_rtDuration;
    EXPECT_NEAR((double)PTSDiffToTime(PtsAt(lastPack40) - kFirstPTS), (double)duration40, 2.0 * kStep * 1000 / 9);

    s->ResetReads();
    EXPECT_EQ(S_FALSE, dmx.UpdateLastPTS(TRUE));
    EXPECT_EQ(0, s->Reads()) << "the same size reads nothing";

    s->SetVisible(Percent(70));
    ASSERT_EQ(S_OK, dmx.UpdateLastPTS(TRUE));
    last = dmx.LastPos();
    EXPECT_GT(last.offset, lastPack40);
    EXPECT_LE(last.offset, (LONGLONG)Percent(70));
    EXPECT_EQ(PtsAt(last.offset), last.pts);
    EXPECT_GT(dmx.m_rtDuration, duration40);
    EXPECT_EQ(PTSDiffToTime(last.pts - kFirstPTS), dmx.m_rtDuration);

    s->SetVisible(Percent(30));
    const int clearsBefore = dmx.Pin(0)->m_nClearSync;
    ASSERT_EQ(S_OK, dmx.UpdateLastPTS(TRUE));
    last = dmx.LastPos();
    EXPECT_LT(last.offset, (LONGLONG)Percent(30));
    EXPECT_GE(last.offset, (LONGLONG)Percent(30) - 10000);
    EXPECT_EQ(PtsAt(last.offset), last.pts);
    EXPECT_GT(dmx.Pin(0)->m_nClearSync, clearsBefore) << "sync points of the old input are dropped";
    // The list now spans the first position to the new last one.
    EXPECT_EQ(PTSDiffToTime(last.pts - kFirstPTS), dmx.GetIntervalList()->GetEndTime());
    EXPECT_EQ(PTSDiffToTime(last.pts - kFirstPTS), dmx.m_rtDuration);

    // Too short to measure: the end is unset, and so it stays.
    s->SetVisible(4096);
    EXPECT_EQ(S_FALSE, dmx.UpdateLastPTS(TRUE));
    EXPECT_EQ(INVALIDPTS, dmx.LastPos().pts);
}

// Growth without a timestamp near the end answers 2 and widens the window.
TEST_F(Growing, NoTimestampNearTheEndAnswers2)
{
    Bytes bytes = SynthProgramStream(100, kFirstPTS, kStep);
    for (int i = 0; i < 200; ++i)
        AppendSynthPack(bytes, 0xE0, -1);
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(bytes, 100 * SYNTH_PACK_SIZE));
    while (dmx.UpdateLastPTS(TRUE) == S_OK) {}
    dmx.Growing()->SetVisible(bytes.size());
    const StreamPos last = dmx.LastPos();
    EXPECT_EQ(2, dmx.UpdateLastPTS(TRUE));
    EXPECT_EQ(last.pts, dmx.LastPos().pts);
    dmx.Growing()->ResetReads();
    EXPECT_EQ(S_FALSE, dmx.UpdateLastPTS(TRUE)) << "examined up to the end already";
    EXPECT_EQ(0, dmx.Growing()->Reads());
}

// A cut-away start moves the first position and the list's start; the
// refresh runs at most once per check interval.
TEST_F(Growing, ACutAwayStartMovesTheFirstPosition)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, m_bytes.size()));
    EXPECT_EQ(kFirstPTS, dmx.FirstPos().pts);

    Bytes cut;
    for (int i = 0; i < 50; ++i)
        AppendSynthPack(cut, 0xE0, -1);
    cut.insert(cut.end(), m_bytes.begin() + cut.size(), m_bytes.end());
    dmx.Growing()->SetData(cut);

    dmx.Growing()->ResetReads();
    EXPECT_EQ(S_FALSE, dmx.UpdateFirstPTS(TRUE)) << "checked at the open";
    EXPECT_EQ(0, dmx.Growing()->Reads());

    dmx.ForgetFirstCheck();
    ASSERT_EQ(S_OK, dmx.UpdateFirstPTS(TRUE));
    const StreamPos first = dmx.FirstPos();
    EXPECT_EQ(50 * SYNTH_PACK_SIZE + kPesInPack, first.offset);
    EXPECT_EQ(PtsAt(first.offset), first.pts);
    {
        CPTSIntervalList* list = dmx.GetIntervalList();
        CAutoLock lock(list->GetLock());
        PTSInterval* n = list->FindNearestInterval(CPTSIntervalList::KEY_OFFSET, 0);
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(first.offset, n->nStartOffset);
        EXPECT_EQ(first.pts, n->nStartPTS);
    }
    EXPECT_EQ(S_FALSE, dmx.UpdateFirstPTS(TRUE)) << "just checked";
    dmx.ForgetFirstCheck();
    EXPECT_EQ(S_FALSE, dmx.UpdateFirstPTS(TRUE)) << "the same start again";
}

// The thread refreshes the end and the start in turn every interval; a
// restart refreshes the start and then the end at once; exit joins it.
TEST_F(Growing, TheDurationThreadAlternatesRestartsAndJoins)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, Percent(40)));
    ASSERT_EQ(S_OK, dmx.put_DurationCheckInterval(0.05));
    ASSERT_EQ(S_OK, dmx.CreateGetDurationThread());
    ASSERT_TRUE(dmx.HasDurationThread());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dmx.m_hLast, kWaitMs));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dmx.m_hFirst, kWaitMs));
    const std::string first = dmx.Calls();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ('L', first[0]) << first;

    // Growth seen by the thread.
    dmx.Growing()->SetVisible(Percent(80));
    dmx.ClearCalls();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dmx.m_hLast, kWaitMs));
    dmx.PauseDurationThread(FALSE);
    EXPECT_GT(dmx.LastPos().offset, (LONGLONG)Percent(40));

    // After a restart the start comes first, then the end.
    dmx.ClearCalls();
    dmx.WakeUpGetDurationThread();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dmx.m_hLast, kWaitMs));
    const std::string restarted = dmx.Calls();
    ASSERT_GE(restarted.size(), 2u);
    EXPECT_EQ("FL", restarted.substr(0, 2));

    dmx.CloseGetDurationThread();
    EXPECT_FALSE(dmx.HasDurationThread());
    const std::string atExit = dmx.Calls();
    EXPECT_EQ(atExit, dmx.Calls());
    // A new thread replaces the old one.
    ASSERT_EQ(S_OK, dmx.CreateGetDurationThread());
    ASSERT_EQ(S_OK, dmx.CreateGetDurationThread());
    EXPECT_TRUE(dmx.HasDurationThread());
}

TEST_F(Growing, TheCheckIntervalRefusesOutOfRangeValues)
{
    struct Case
    {
        double seconds;
        HRESULT hr;
        double stored;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.03, E_INVALIDARG, 5.0},         {0.031, S_OK, 0.031},
        {2147483.0, S_OK, 2147483.0},      {2147483.5, E_INVALIDARG, 5.0},
        {0.0, E_INVALIDARG, 5.0},          {-1.0, E_INVALIDARG, 5.0},
        {std::nan(""), E_INVALIDARG, 5.0}, {inf, E_INVALIDARG, 5.0},
        {-inf, E_INVALIDARG, 5.0},         {1.0009, S_OK, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        GrowDmx dmx;
        EXPECT_EQ(c.hr, dmx.put_DurationCheckInterval(c.seconds));
        double got = 0;
        ASSERT_EQ(S_OK, dmx.get_DurationCheckInterval(&got));
        EXPECT_DOUBLE_EQ(c.stored, got);
    }
}

// The three position setters refuse what no 64-bit count holds, and answer
// MF_E_SHUTDOWN after the shutdown; nothing changes then.
TEST_F(Growing, PositionSettersRefuseNonFiniteValues)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, m_bytes.size()));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Case
    {
        const char* what;
        HRESULT (STDMETHODCALLTYPE CMpg2TSDmxAutomation::*setter)(double);
        double value;
    };
    const Case cases[] = {
        {"offset NaN", &CMpg2TSDmxAutomation::put_CurrentStreamOffset, nan},
        {"offset +inf", &CMpg2TSDmxAutomation::put_CurrentStreamOffset, inf},
        {"offset -inf", &CMpg2TSDmxAutomation::put_CurrentStreamOffset, -inf},
        {"offset 2^63", &CMpg2TSDmxAutomation::put_CurrentStreamOffset, 9223372036854775808.0},
        {"offset -2^63", &CMpg2TSDmxAutomation::put_CurrentStreamOffset, -9223372036854775808.0},
        {"PTS NaN", &CMpg2TSDmxAutomation::put_CurrentStreamPTS, nan},
        {"PTS +inf", &CMpg2TSDmxAutomation::put_CurrentStreamPTS, inf},
        {"PTS -inf", &CMpg2TSDmxAutomation::put_CurrentStreamPTS, -inf},
        {"PTS 2^63", &CMpg2TSDmxAutomation::put_CurrentStreamPTS, 9223372036854775808.0},
        {"time NaN", &CMpg2TSDmxAutomation::put_CurrentStreamTime, nan},
        {"time +inf", &CMpg2TSDmxAutomation::put_CurrentStreamTime, inf},
        {"time -inf", &CMpg2TSDmxAutomation::put_CurrentStreamTime, -inf},
        {"time 922337203685 s", &CMpg2TSDmxAutomation::put_CurrentStreamTime, 922337203685.0},
        {"time -922337203685 s", &CMpg2TSDmxAutomation::put_CurrentStreamTime, -922337203685.0},
    };
    dmx.SetStartTime(1234);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(E_INVALIDARG, (dmx.*c.setter)(c.value));
        EXPECT_EQ(1234, dmx.StartTime());
    }
    dmx.MarkShutDown();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MF_E_SHUTDOWN, (dmx.*c.setter)(1.0));
    }
    EXPECT_EQ(MF_E_SHUTDOWN, dmx.put_DurationCheckInterval(1.0));
}

// The setters reposition and answer the repositioning's result; the offset
// setter takes the timestamp of the position it seeks to.
TEST_F(Growing, PositionSettersRepositionAndAnswerItsResult)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, m_bytes.size()));
    const LONGLONG off = 400 * SYNTH_PACK_SIZE;
    ASSERT_EQ(S_OK, dmx.put_CurrentStreamOffset((double)off));
    EXPECT_EQ(off, dmx.StartPos().offset);
    EXPECT_EQ(PtsAt(off), dmx.StartPos().pts);
    EXPECT_EQ(off, dmx.StartOffset());
    EXPECT_NEAR((double)PTSDiffToTime(PtsAt(off) - kFirstPTS), (double)dmx.StartTime(), 1.0 * kStep * 1000 / 9);

    // From the live end: the available length less the count, moved back
    // over four timestamps.
    ASSERT_EQ(S_OK, dmx.put_CurrentStreamOffset(-1.0));
    EXPECT_LT(dmx.StartPos().offset, (LONGLONG)m_bytes.size());
    EXPECT_GE(dmx.StartPos().offset, (LONGLONG)m_bytes.size() - 16 * SYNTH_PACK_SIZE);

    ASSERT_EQ(S_OK, dmx.put_CurrentStreamTime(2.0));
    EXPECT_NEAR((double)(kFirstPTS + 180000), (double)dmx.StartPos().pts, (double)kStep);

    ASSERT_EQ(S_OK, dmx.put_CurrentStreamPTS((double)(kFirstPTS + 90000)));
    EXPECT_EQ(kFirstPTS + 90000, dmx.StartPos().pts);

    // Just before the live end: a plain jump to live.
    ASSERT_EQ(S_OK, dmx.put_CurrentStreamPTS(-2700.0));
    EXPECT_GE(dmx.StartPos().offset, (LONGLONG)m_bytes.size() - 16 * SYNTH_PACK_SIZE);
    // Further back: from the last timestamp.
    ASSERT_EQ(S_OK, dmx.put_CurrentStreamPTS(-90000.0));
    EXPECT_EQ(dmx.LastPos().pts - 90000, dmx.StartPos().pts);
}

// AutoLive: a gap above the tolerance between the last timestamp and the
// last delivered one signals a jump; the pull loop's check moves the read
// position there and shifts the base so that sample times continue.
TEST_F(Growing, AutoLiveJumpsOnlyBeyondTheTolerance)
{
    struct Case
    {
        LONGLONG gap;
        BOOL autoLive;
        BOOL dvr;
        bool jump;
    };
    const Case cases[] = {
        {45000, TRUE, TRUE, false},  {45001, TRUE, TRUE, true},   {-45001, TRUE, TRUE, true},
        {90000, FALSE, TRUE, false}, {90000, TRUE, FALSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        GrowDmx dmx;
        ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, m_bytes.size()));
        dmx.SetAutoLive(c.autoLive);
        dmx.SetDVRMode(c.dvr);
        const StreamPos last = {PtsAt(900 * SYNTH_PACK_SIZE), 900 * SYNTH_PACK_SIZE};
        dmx.SetLastPos(last);
        dmx.Pin(0)->m_lastPos = {last.pts - c.gap, 100 * SYNTH_PACK_SIZE};
        dmx.OnLastPTSUpdated();  // the first check after the open is skipped
        dmx.OnLastPTSUpdated();
        LONGLONG pos = 12345;
        if (!c.jump) {
            EXPECT_EQ(INVALIDPTS, dmx.LiveTarget());
            EXPECT_EQ(S_FALSE, dmx.AdvanceToLiveIfNecessary(&pos));
            EXPECT_EQ(12345, pos);
            continue;
        }
        const LONGLONG target = dmx.LiveTarget();
        EXPECT_LT(target, last.offset);
        EXPECT_GE(target, last.offset - 16 * SYNTH_PACK_SIZE);
        const StreamPos base = dmx.BasePos();
        const LONGLONG tStart = dmx.StartTime();
        ASSERT_EQ(S_OK, dmx.AdvanceToLiveIfNecessary(&pos));
        EXPECT_EQ(target, pos);
        const LONGLONG adj = c.gap - 9000;
        EXPECT_EQ(base.pts + adj, dmx.BasePos().pts);
        EXPECT_EQ(tStart + PTSDiffToTime(adj), dmx.StartTime());
        EXPECT_EQ(INVALIDPTS, dmx.LiveTarget());
        EXPECT_EQ(S_FALSE, dmx.AdvanceToLiveIfNecessary(&pos)) << "one jump per signal";
    }
}

TEST_F(Growing, AJumpToLiveWithoutALastPositionIsSkipped)
{
    GrowDmx dmx;
    ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, m_bytes.size()));
    dmx.SetAutoLive(TRUE);
    dmx.SetDVRMode(TRUE);
    dmx.SetLastPos({PtsAt(900 * SYNTH_PACK_SIZE), 900 * SYNTH_PACK_SIZE});
    dmx.Pin(0)->m_lastPos = {kFirstPTS, 0};
    dmx.OnLastPTSUpdated();
    dmx.OnLastPTSUpdated();
    ASSERT_NE(INVALIDPTS, dmx.LiveTarget());
    dmx.SetLastPos({INVALIDPTS, INVALIDPTS});
    const StreamPos base = dmx.BasePos();
    LONGLONG pos = 777;
    EXPECT_EQ(S_FALSE, dmx.AdvanceToLiveIfNecessary(&pos));
    EXPECT_EQ(777, pos);
    EXPECT_EQ(base.pts, dmx.BasePos().pts);
    EXPECT_EQ(INVALIDPTS, dmx.LiveTarget());
}

namespace {

// Records the units the pull loop hands over: their byte positions and
// discontinuity marks; wants a given number of them.
class PullDmx : public GrowDmx
{
public:
    HRESULT ReceiveUnit(const BYTE*, LONG, LONGLONG position, BOOL bDiscontinuity) override
    {
        m_units.push_back({position, bDiscontinuity != FALSE});
        return 0;
    }
    BOOL AnyStreamNeedsData() override { return m_nWanted-- > 0; }
    struct Unit
    {
        LONGLONG offset;
        bool discontinuity;
    };
    std::vector<Unit> m_units;
    int m_nWanted = 0;
};

}  // namespace

// The pull loop asks for a pending jump before it reads: the unit read next
// comes from the live target and starts a new stretch.
TEST_F(Growing, ThePullLoopReadsFromTheLiveTargetAfterAJump)
{
    ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
    {
        PullDmx dmx;
        ASSERT_EQ(S_OK, dmx.OpenGrowing(m_bytes, m_bytes.size()));
        ASSERT_EQ(S_OK, dmx.GetPullPin()->Connect());
        dmx.m_nWanted = 1;
        dmx.GetPullPin()->Process();
        ASSERT_EQ(1u, dmx.m_units.size());
        EXPECT_EQ(0, dmx.m_units[0].offset);

        dmx.SetAutoLive(TRUE);
        dmx.SetDVRMode(TRUE);
        const StreamPos last = {PtsAt(900 * SYNTH_PACK_SIZE), 900 * SYNTH_PACK_SIZE};
        dmx.SetLastPos(last);
        dmx.Pin(0)->m_lastPos = {kFirstPTS, 0};
        dmx.OnLastPTSUpdated();
        dmx.OnLastPTSUpdated();
        const LONGLONG target = dmx.LiveTarget();
        ASSERT_NE(INVALIDPTS, target);

        dmx.m_units.clear();
        dmx.m_nWanted = 2;
        dmx.GetPullPin()->Process();
        ASSERT_EQ(2u, dmx.m_units.size());
        EXPECT_EQ(target, dmx.m_units[0].offset);
        EXPECT_TRUE(dmx.m_units[0].discontinuity);
        EXPECT_EQ(target + 8192, dmx.m_units[1].offset);
        EXPECT_FALSE(dmx.m_units[1].discontinuity);
        EXPECT_EQ(INVALIDPTS, dmx.LiveTarget());
        dmx.SetReader(nullptr);
    }
    MFShutdown();
}
