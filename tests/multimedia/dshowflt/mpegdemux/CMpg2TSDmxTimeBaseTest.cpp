#include "CAutoLock.h"
#include "FakeByteStream.h"
#include "FileDetection.h"
#include "LockedTraceCapture.h"
#include "MpegStreamReader.h"
#include "PTSIntervalHelpers.h"
#include "StreamKindMapping.h"
#include "TestDmx.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

const StreamPos kUnset = {INVALIDPTS, INVALIDPTS};

bool Same(const StreamPos& a, const StreamPos& b)
{
    return a.pts == b.pts && a.offset == b.offset;
}

class TimeBase : public LockedTraceCapture
{
protected:
    void SetUp() override
    {
        LockedTraceCapture::SetUp();
        m_dmx.reset(new TestDmx());
    }
    // A video and an audio pin, both important with selected streams.
    void AddTwoPins()
    {
        m_video = m_dmx->AddFakePin(0x1E0, VIDEO_MPEG2, 2);
        m_audio = m_dmx->AddFakePin(0x1C0, AUDIO_MPEG1, 3);
        m_audio->m_nMediaClass = PIN_CLASS_AUDIO;
        m_video->m_bSelected = m_audio->m_bSelected = TRUE;
    }
    std::unique_ptr<TestDmx> m_dmx;
    FakePin* m_video = nullptr;
    FakePin* m_audio = nullptr;
};

TEST_F(TimeBase, InitialPositions)
{
    EXPECT_TRUE(Same({INVALIDPTS, MAX_INT64}, m_dmx->GetBasePos()));
    EXPECT_TRUE(Same({INVALIDPTS, MAX_INT64}, m_dmx->StreamBasePos()));
    EXPECT_EQ(0, m_dmx->DesiredStreamPTS());
    EXPECT_EQ(INVALIDPTS, m_dmx->PTSToTime(90000));
    EXPECT_EQ(INVALIDPTS, m_dmx->TimeToPTS(0));
    EXPECT_EQ(0, m_dmx->GetStreamTime(90000, 0));  // no stream base yet
    m_dmx->ResetTimeBase(4500);
    EXPECT_EQ(4500, m_dmx->DesiredStreamPTS());
}

// The earliest first timestamp fixes the base whichever pin reports first;
// a later, larger timestamp is ignored, but the offset is the smallest of all
// reports: a stream that begins before the earliest timestamp is still read
// from its start. Stream time 0 lies at that offset.
TEST_F(TimeBase, TheEarliestReportFixesTheBase)
{
    struct Case
    {
        LONGLONG desired;
        StreamPos reports[3];
        StreamPos base;
        StreamPos streamBase;  // set by the first report
        int ignored;
    };
    const Case cases[] = {
        {0, {{1000, 500}, {900, 600}, {1200, 100}}, {900, 100}, {1000, 500}, 1},
        {0, {{900, 600}, {1000, 500}, {1200, 700}}, {900, 500}, {900, 600}, 2},
        {300, {{1000, 500}, {900, 600}, {1200, 100}}, {600, 100}, {700, 500}, 1},
        {0, {{1000, 500}, {1000, 400}, {999, 700}}, {999, 400}, {1000, 500}, 1},
        {0, {{1000, 500}, {1100, 900}, {1200, 800}}, {1000, 500}, {1000, 500}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        m_dmx.reset(new TestDmx());
        m_dmx->ResetTimeBase(c.desired);
        AddTwoPins();
        Clear();
        for (const StreamPos& r : c.reports)
            m_dmx->SetBasePos(r);
        EXPECT_TRUE(Same(c.base, m_dmx->GetBasePos())) << m_dmx->GetBasePos().pts << "," << m_dmx->GetBasePos().offset;
        EXPECT_TRUE(Same(c.streamBase, m_dmx->StreamBasePos()));
        EXPECT_EQ(c.ignored, Count(") ignored! m_nBasePTS=")) << All();
        EXPECT_EQ(3 - c.ignored, m_dmx->m_nUpdateDuration);
        // Every report releases the held samples with the base it leaves.
        EXPECT_EQ(3, m_video->m_nResume);
        EXPECT_TRUE(Same(c.base, m_video->m_resumeBase));
        EXPECT_TRUE(m_dmx->SkipLiveCheck());
        StreamPos zero = kUnset;
        ASSERT_EQ(S_OK, m_dmx->Intervals().ConvertTimeToPos(PTSDiffToTime(c.desired), &zero));
        EXPECT_EQ(c.base.pts + c.desired, zero.pts);
        EXPECT_EQ(c.base.offset, zero.offset);
    }
}

TEST_F(TimeBase, TheFirstReportIsRecordedInTheIntervalList)
{
    m_dmx->ResetTimeBase(9000);
    m_dmx->m_tAnsweredStart = 20000000;
    m_dmx->SetBasePos({99000, 4096});
    CAutoLock lock(m_dmx->Intervals().GetLock());
    PTSInterval* n = m_dmx->Intervals().FindNearestInterval(CPTSIntervalList::KEY_OFFSET, 4096);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(99000, n->nStartPTS);
    EXPECT_EQ(4096, n->nStartOffset);
    EXPECT_EQ(20000000 + PTSDiffToTime(9000), n->nStartTime);
    // The base gives that PTS the desired stream time.
    EXPECT_EQ(PTSDiffToTime(9000), m_dmx->PTSToTime(99000));
    EXPECT_EQ(99000, m_dmx->TimeToPTS(PTSDiffToTime(9000)));
}

TEST_F(TimeBase, AReportWithoutTimestampChangesNothing)
{
    m_dmx->SetBasePos({INVALIDPTS, 100});
    m_dmx->SetBasePos({MAX_INT64, 100});
    EXPECT_FALSE(IsValueSet(m_dmx->GetBasePos().pts));
    EXPECT_FALSE(IsValueSet(m_dmx->StreamBasePos().pts));
    EXPECT_EQ(0, m_dmx->m_nUpdateDuration);
    CAutoLock lock(m_dmx->Intervals().GetLock());
    EXPECT_EQ(nullptr, m_dmx->Intervals().GetLastInterval());
}

TEST_F(TimeBase, ProtectionKeepsEverythingAndDoesNotCountDown)
{
    AddTwoPins();
    m_video->ReportFirstPos({1000, 0});
    m_video->m_maxPos = {91000, 100000};
    m_audio->m_maxPos = {90000, 99000};
    m_dmx->InputDiscontinuity(TRUE);
    ASSERT_EQ(2, m_dmx->ResyncCount());

    const int resumed = m_video->m_nResume;
    m_dmx->SetProtectBasePos(TRUE);
    Clear();
    m_video->ReportFirstPos({5000, 200000});
    m_dmx->ResetBasePTS();
    EXPECT_EQ(2, m_dmx->ResyncCount());
    EXPECT_TRUE(Same(kUnset, m_dmx->GetBasePos()));
    EXPECT_TRUE(Same(kUnset, m_dmx->RawBasePos()));
    EXPECT_EQ(resumed, m_video->m_nResume);
    EXPECT_EQ(1, Count("\nWarning: CMpg2TSDmx::SetBasePos is called, but m_bProtectBasePos is TRUE!"));
    EXPECT_EQ(1, Count("\nWarning: CMpg2TSDmx::ResetBasePTS is called, but m_bProtectBasePos is TRUE!"));

    m_dmx->SetProtectBasePos(FALSE);
    m_video->ReportFirstPos({5000, 200000});
    EXPECT_EQ(1, m_dmx->ResyncCount());
    m_audio->ReportFirstPos({5100, 200100});
    EXPECT_EQ(0, m_dmx->ResyncCount());
    EXPECT_TRUE(IsValueSet(m_dmx->GetBasePos().pts));
}

// Two pins hold positions when the input jumps: the base stays unset until
// both have reported again, and stream time then continues one frame gap
// after the largest delivered position.
TEST_F(TimeBase, InputDiscontinuityWithTwoPins)
{
    AddTwoPins();
    m_video->ReportFirstPos({1000, 500});
    m_audio->ReportFirstPos({900, 600});
    ASSERT_TRUE(Same({900, 500}, m_dmx->GetBasePos()));
    m_video->m_maxPos = {91000, 1000000};
    m_audio->m_maxPos = {90900, 990000};
    m_dmx->m_nUpdateDVRMode = 0;
    m_dmx->SetSkipLiveCheck(FALSE);
    Clear();

    m_dmx->InputDiscontinuity(TRUE);
    EXPECT_EQ(1, m_video->m_nResetParser);
    EXPECT_EQ(2, m_video->m_nLastResetKind);
    EXPECT_EQ(1, m_audio->m_nDiscontinuity);
    EXPECT_TRUE(Same(kUnset, m_video->GetFirstPos()));  // both report again
    EXPECT_TRUE(Same({900, 500}, m_dmx->OldBasePos()));
    EXPECT_EQ(91000 - 900 + 2970, m_dmx->DesiredStreamPTS());
    EXPECT_EQ(2, m_dmx->ResyncCount());
    EXPECT_EQ(1, m_dmx->m_nUpdateDVRMode);
    EXPECT_TRUE(m_dmx->SkipLiveCheck());
    EXPECT_EQ(1, Count("InputDiscontinuity detected!!! nDmxMaxPTS=1.011s, m_nBasePTS=10ms, m_nStreamBasePTS=11ms"))
        << All();
    EXPECT_NE(std::string::npos, All().find("saving m_nBasePTS=10ms to m_nOldBasePTS New m_nDesiredStreamPTS=1.034s"))
        << All();

    // The input starts again from lower timestamps.
    m_video->ReportFirstPos({5000, 2000000});
    EXPECT_TRUE(Same(kUnset, m_dmx->GetBasePos()));
    EXPECT_EQ(INVALIDPTS, m_dmx->PTSToTime(5000));
    EXPECT_EQ(2, m_video->m_nResume);  // nothing released since the jump
    EXPECT_EQ(2, m_audio->m_nResume);

    m_audio->ReportFirstPos({4800, 2000500});
    const StreamPos base = m_dmx->GetBasePos();
    EXPECT_EQ(4800 - m_dmx->DesiredStreamPTS(), base.pts);
    EXPECT_EQ(2000000, base.offset);
    EXPECT_EQ(3, m_video->m_nResume);
    EXPECT_TRUE(Same(base, m_audio->m_resumeBase));
    // 33 ms after the last sample before the jump.
    EXPECT_EQ(PTSDiffToTime(91000 - 900 + 2970), m_dmx->PTSToTime(4800));
}

TEST_F(TimeBase, DiscontinuityWithoutResetKeepsTheBase)
{
    AddTwoPins();
    m_video->ReportFirstPos({1000, 500});
    m_video->m_maxPos = {91000, 1000000};
    m_dmx->InputDiscontinuity(FALSE);
    EXPECT_EQ(1, m_video->m_nResetParser);
    EXPECT_EQ(1, m_video->m_nDiscontinuity);
    EXPECT_TRUE(Same({1000, 500}, m_video->GetFirstPos()));
    EXPECT_TRUE(Same({91000, 1000000}, m_video->GetLastMaxPos()));
    EXPECT_TRUE(Same({1000, 500}, m_dmx->GetBasePos()));
    EXPECT_EQ(0, m_dmx->ResyncCount());
    EXPECT_EQ(0, m_dmx->DesiredStreamPTS());
}

TEST_F(TimeBase, DiscontinuityWithoutPositionsOrBase)
{
    AddTwoPins();
    // No pin has delivered anything: nothing to wait for.
    m_dmx->InputDiscontinuity(TRUE);
    EXPECT_EQ(0, m_dmx->ResyncCount());
    EXPECT_EQ(0, m_dmx->DesiredStreamPTS());

    // Positions but no base: the desired stream PTS stays.
    m_video->m_maxPos = {91000, 1000000};
    Clear();
    m_dmx->InputDiscontinuity(TRUE);
    EXPECT_EQ(1, m_dmx->ResyncCount());
    EXPECT_EQ(0, m_dmx->DesiredStreamPTS());
    EXPECT_NE(std::string::npos, All().find(" m_nDesiredStreamPTS is unchanged = 0ms")) << All();
}

// At the end of a resynchronisation the last important pin with a position
// from before the jump and a first one after it decides the new base.
TEST_F(TimeBase, TheLastQualifyingPinOverridesTheReport)
{
    AddTwoPins();
    m_video->m_lastMaxPos = {91000, 1000000};
    m_audio->m_lastMaxPos = {90000, 990000};
    m_audio->SetFirstPos({7000, 2100000});
    Clear();
    m_video->ReportFirstPos({8000, 2000000});
    EXPECT_TRUE(Same({7000, 2100000}, m_dmx->GetBasePos()));
    EXPECT_EQ(1, Count("\nSetBasePos: override newBasePos from (pts=88ms,off=1.907MB) to (pts=77ms,off=2.001MB)"))
        << All();
    EXPECT_EQ(1, Count("\nCMpg2TSDmx::SetBasePos: pin 1 m_lastMaxPos=")) << All();

    // An unimportant pin is not asked.
    m_dmx.reset(new TestDmx());
    AddTwoPins();
    m_audio->m_bImportant = FALSE;
    m_audio->m_lastMaxPos = {90000, 990000};
    m_audio->SetFirstPos({7000, 2100000});
    m_video->ReportFirstPos({8000, 2000000});
    EXPECT_EQ(8000, m_dmx->GetBasePos().pts);
}

TEST_F(TimeBase, ResetBasePTSTakesTheSmallestFirstPosition)
{
    AddTwoPins();
    FakePin* third = m_dmx->AddFakePin(0x1E1);
    m_video->SetFirstPos({3000, 10});
    m_audio->SetFirstPos({2000, 20});
    third->SetFirstPos(kUnset);
    m_dmx->ResetBasePTS();
    EXPECT_TRUE(Same({2000, 20}, m_dmx->GetBasePos()));
}

TEST_F(TimeBase, StartStreamingSetsTheBaseOfThePass)
{
    AddTwoPins();
    // No stream base: the base and every pin's first position are unset.
    m_video->SetFirstPos({1, 1});
    m_dmx->StartStreaming();
    EXPECT_TRUE(Same(kUnset, m_dmx->GetBasePos()));
    EXPECT_TRUE(Same(kUnset, m_video->GetFirstPos()));
    EXPECT_TRUE(Same(kUnset, m_audio->GetFirstPos()));

    // With a stream base: the position of the start time, at the start offset.
    m_dmx->ResetTimeBase(4500);
    m_dmx->SetStreamBasePos({90000, 0});
    m_dmx->m_tAnsweredStart = 50000000;
    m_dmx->m_nAnsweredStartOffset = 777;
    m_dmx->m_nConvertedPTS = 540000;
    m_dmx->StartStreaming();
    EXPECT_EQ(50000000, m_dmx->m_tConverted);
    EXPECT_TRUE(Same({540000, 777}, m_dmx->GetBasePos()));
    EXPECT_TRUE(Same({540000, 777}, m_video->GetFirstPos()));
    EXPECT_EQ(0, m_dmx->DesiredStreamPTS());
    EXPECT_EQ(0, m_dmx->ResyncCount());
}

TEST_F(TimeBase, StopStreamingForgetsTheStreamBaseOfAMovingInput)
{
    struct Case
    {
        bool unknownLength;
        BOOL dvr;
        bool reader;
        DWORD sinceStart;
        bool forgotten;
    };
    const Case cases[] = {
        {true, FALSE, true, 6000, true},   {false, TRUE, true, 6000, true},
        {true, FALSE, true, 100, false},    // not longer than the check interval
        {false, FALSE, true, 6000, false},  // a complete input
        {true, TRUE, false, 6000, false},   // no reader
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        m_dmx.reset(new TestDmx());
        FakeByteStream* stream = new FakeByteStream(std::vector<BYTE>(100, 0));
        stream->m_bUnknownLength = c.unknownLength;
        MpegStreamReader* reader = MpegStreamReader::Create();
        reader->SetByteStream(stream);
        if (c.reader)
            m_dmx->SetReader(reader);
        reader->Release();
        stream->Release();
        m_dmx->SetDVRMode(c.dvr);
        m_dmx->SetStreamBasePos({90000, 0});
        m_dmx->SetStartTick(GetTickCount() - c.sinceStart);
        EXPECT_EQ(S_OK, m_dmx->StopStreaming());
        if (c.forgotten)
            EXPECT_TRUE(Same({INVALIDPTS, 0}, m_dmx->StreamBasePos()));
        else
            EXPECT_TRUE(Same({90000, 0}, m_dmx->StreamBasePos()));
    }
}

TEST_F(TimeBase, NewSegmentPreparesThePinsWithActiveStreams)
{
    AddTwoPins();
    FakePin* idle = m_dmx->AddFakePin(0x1E1);
    m_dmx->m_tAnsweredStart = -20000000;
    m_dmx->m_nAnsweredStartOffset = 4096;
    m_dmx->SetAbortError(E_FAIL);
    m_dmx->SetDVRMode(TRUE);
    Clear();
    m_dmx->NewSegment(0, 0, 1.0);
    EXPECT_EQ(1, m_video->m_nNewSegment);
    EXPECT_EQ(0, m_video->m_segment[0]);  // a negative start becomes 0
    EXPECT_EQ(4096, m_video->m_segment[2]);
    EXPECT_EQ(1.0, m_audio->m_segmentRate);
    EXPECT_EQ(0, idle->m_nNewSegment);
    EXPECT_EQ(S_OK, m_dmx->GetAbortError());
    EXPECT_EQ(1, m_dmx->m_nUpdateFirstPTS);
    EXPECT_EQ(1, m_dmx->m_nResetPacketBuffer);
    EXPECT_EQ(1, Count("\nCMpg2TSDmx::NewSegment: Changed segmentStartTime from -2.000s to 0")) << All();
    EXPECT_EQ(1, Count("m_hrAbortError = 80004005, m_hrDownStreamError = 00000000"));
}

// Stream time over two intervals of the interval list: the pair of
// neighbours around the offset is chosen by the PTS.
class StreamTime : public TimeBase
{
protected:
    void SetUp() override
    {
        TimeBase::SetUp();
        CPTSIntervalList& list = m_dmx->Intervals();
        // First interval: PTS 90000 to 180000 over bytes 1000 to 1000000.
        ASSERT_EQ(S_OK, list.RecordBasePTS(90000, 0, 1000, TRUE));
        list.UpdateIntervalList({180000, 1000000});
        // Second interval after a jump back in PTS, 3 MB further on.
        ASSERT_EQ(S_OK, list.RecordBasePTS(45000, PTSDiffToTime(90000) + PTSDiffToTime(2970), 4000000, TRUE));
        list.UpdateIntervalList({135000, 5000000});
        m_dmx->SetStreamBasePos({90000, 1000});

        CAutoLock lock(list.GetLock());
        m_first = list.FindNearestInterval(CPTSIntervalList::KEY_OFFSET, 1000);
        m_second = list.GetLastInterval();
        ASSERT_NE(nullptr, m_first);
        ASSERT_NE(m_first, m_second) << All();
        ASSERT_EQ(m_second, m_first->pNext);
        ASSERT_EQ(45000, m_second->nStartPTS);
        ASSERT_EQ(4000000, m_second->nStartOffset);
    }
    LONGLONG In(const PTSInterval* n, LONGLONG pts) { return PTSDiffToTime(pts - n->nStartPTS) + n->nStartTime; }

    PTSInterval* m_first = nullptr;
    PTSInterval* m_second = nullptr;
};

TEST_F(StreamTime, TheIntervalIsPickedByOffsetAndPTS)
{
    struct Case
    {
        LONGLONG pts, offset;
        int interval;  // 1, 2, or 0 for the second's start time
        const char* choice;
    };
    const Case cases[] = {
        {135000, 500000, 1, "choose Current"},   // inside the first: (first, second)
        {90000, 4500000, 2, nullptr},            // inside the last: alone
        {100000, 3000000, 1, "choose Current"},  // in the gap, nearer the second: (first, second)
        {40000, 3000000, 2, "choose Next"},
        // Inside the second's timestamps: timed in it, not held at its start.
        {50000, 3000000, 2, "choose Next"},
        {95000, 10, 1, nullptr},  // before the head: the head alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        Clear();
        LONGLONG expected = c.interval == 1   ? In(m_first, c.pts)
                            : c.interval == 2 ? In(m_second, c.pts)
                                              : m_second->nStartTime;
        EXPECT_EQ(expected, m_dmx->GetStreamTime(c.pts, c.offset));
        if (c.choice) {
            EXPECT_EQ(1, Count("needs to pick one of these two intervals:")) << All();
            EXPECT_EQ(1, Count(c.choice)) << All();
        } else {
            EXPECT_EQ(0, Count("needs to pick")) << All();
        }
    }
}

TEST_F(StreamTime, WithoutOffsetOrIntervalsOrBase)
{
    // No offset: the list's PTS conversion.
    EXPECT_EQ(m_dmx->Intervals().ConvertPTSToTime(100000, {90000, 1000}), m_dmx->GetStreamTime(100000, INVALIDPTS));
    EXPECT_EQ(INVALIDPTS, m_dmx->GetStreamTime(INVALIDPTS, 500000));

    // An empty list: from the stream base.
    m_dmx->Intervals().Clear();
    EXPECT_EQ(PTSDiffToTime(180000 - 90000), m_dmx->GetStreamTime(180000, 500000));

    // No stream base.
    m_dmx->SetStreamBasePos({INVALIDPTS, 0});
    EXPECT_EQ(0, m_dmx->GetStreamTime(180000, 500000));
    m_dmx->SetStreamBasePos({MAX_INT64, 0});
    EXPECT_EQ(0, m_dmx->GetStreamTime(180000, 500000));
}

}  // namespace
