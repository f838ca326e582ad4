// First and last timestamps, durations and the conversions between bytes and
// stream time over real files (against ffprobe) and synthetic streams.
#include "Fixtures.h"
#include "FileDetection.h"
#include "LockedTraceCapture.h"
#include "SearchDmx.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>

#include <algorithm>

using namespace searchtest;
using namespace packettest;

namespace {

const LONGLONG kWrapTicks = 1LL << 33;
const LONGLONG kHalfSecond = 5000000;  // 100 ns

class Extent : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

// ffprobe's smallest and largest timestamps of PES packets (its timestamps of
// a wrapping file run on continuously past the wrap; the frames it splits out
// of a PES packet itself have no position and are left out).
void ProbeRange(const std::string& name, LONGLONG* smallest, LONGLONG* largest)
{
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
    *smallest = MAX_INT64;
    *largest = INVALIDPTS;
    for (const auto& p : packets) {
        if (!p.hasPts || !p.hasPos)
            continue;
        *smallest = std::min<LONGLONG>(*smallest, p.pts);
        *largest = std::max<LONGLONG>(*largest, p.pts);
    }
}

// First and last timestamps of plain program streams are exactly ffprobe's
// smallest and largest, also with reordered pictures (H.264 with B-frames).
TEST_F(Extent, FirstAndLastTimestampsOfProgramStreamsAreExact)
{
    for (const char* name : {"ps_mpeg2_mp2.vob", "ps_h264_mp2.vob", "ps_mpeg2_3streams.vob", "ps_mpeg1_mp2.mpg",
                             "ps_mpeg2_ac3.vob", "ps_vcd.mpg"}) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
        dmx.GetMaxFrameDuration();
        LONGLONG smallest = 0, largest = 0;
        ProbeRange(name, &smallest, &largest);
        StreamPos first, last;
        ASSERT_EQ(S_OK, dmx.GetStreamFirstPTS(dmx.Reader(), &first, FALSE));
        EXPECT_EQ(smallest, first.pts);
        dmx.ResetReads();
        ASSERT_EQ(S_OK, dmx.GetStreamLastPTS(dmx.Reader(), &last, FALSE, nullptr));
        EXPECT_EQ(largest, last.pts);
        // The end is found within the last windows of the input (five video
        // timestamps: in MPEG-1 system streams a frame spans several packets).
        EXPECT_LE(dmx.Reads(), 24);
    }
}

struct DurationCase
{
    const char* name;
    // Expected duration: ffprobe's largest minus smallest timestamp, or the
    // sum of the parts of a recording joined from parts whose timestamps jump
    // (stream time runs on across the jump).
    const char* parts[2];
};

class Durations : public Extent, public ::testing::WithParamInterface<DurationCase>
{};

// The duration after the open's bookkeeping is the span of the timestamps,
// across a 33-bit wrap and across joins; never about 26.5 hours, never negative.
TEST_P(Durations, TheOpenMeasuresTheSpanOfTheTimestamps)
{
    const DurationCase c = GetParam();
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(c.name, &bytes));
    LONGLONG expected = 0;
    if (c.parts[0]) {
        for (const char* part : c.parts) {
            LONGLONG smallest = 0, largest = 0;
            ProbeRange(part, &smallest, &largest);
            expected += PTSDiffToTime(largest - smallest);
        }
    } else {
        LONGLONG smallest = 0, largest = 0;
        ProbeRange(c.name, &smallest, &largest);
        expected = PTSDiffToTime(largest - smallest);
    }
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
    ASSERT_EQ(S_OK, dmx.CompleteConnect());
    EXPECT_GE(dmx.m_rtDuration, 0);
    EXPECT_LT(dmx.m_rtDuration, PTSDiffToTime(kWrapTicks) / 2);
    EXPECT_NEAR((double)expected, (double)dmx.m_rtDuration, (double)kHalfSecond);
    EXPECT_EQ((LONGLONG)bytes.size(), dmx.m_nStreamLength);
    EXPECT_EQ(1, dmx.m_nPlaybackWindowInits);
    EXPECT_LT(dmx.Reads(), 60);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Durations,
    ::testing::Values(DurationCase{"ps_mpeg2_mp2.vob", {}}, DurationCase{"ts_wrap.mpg", {}},
                      DurationCase{"wrap200.mpg", {}}, DurationCase{"cat_back.mpg", {"c100.mpg", "c0.mpg"}},
                      DurationCase{"cat_fwd.mpg", {"c0.mpg", "c1000.mpg"}}, DurationCase{"cat_seamless.mpg", {}}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return fixtures::TestName(info.param.name); });

// Elementary files open at time 0 and last as long as their frames: audio as
// ffprobe's format duration says, video as its frames less the last one.
TEST_F(Extent, ElementaryFilesOpenFromTimeZero)
{
    for (const char* name : {"es_mpeg2.m2v", "es_h264.h264", "es_mp2.mp2", "es_ac3.ac3", "es_mp3_id3v23.mp3"}) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        LONGLONG expected = 0;
        std::vector<fixtures::ProbeFrame> frames;
        if (fixtures::ReadFrames(name, &frames)) {
            expected = PTSDiffToTime((LONGLONG)(frames.size() - 1) * 3600);
        } else {
            fixtures::ProbeFields format;
            ASSERT_TRUE(fixtures::ReadFormat(name, &format));
            expected = (LONGLONG)(atof(format.Get("duration").c_str()) * 1e7);
        }
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
        ASSERT_EQ(S_OK, dmx.CompleteConnect());
        EXPECT_EQ(0, dmx.StreamBasePos().pts);
        EXPECT_NEAR((double)expected, (double)dmx.m_rtDuration, 400000.0);
    }
}

// An MPEG audio file's pin gets the bit rate over the measured duration:
// ffprobe's bit rate of the constant-rate file.
TEST_F(Extent, AnMpegAudioFileGetsItsBitRate)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &bytes));
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams("es_mp2.mp2", &streams));
    const double expected = (double)streams[0].GetInt("bit_rate");
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
    ASSERT_EQ(S_OK, dmx.CompleteConnect());
    const MediaType& mt = CBaseDmxOutputPin::FromDmxPin(dmx.GetPin(0))->GetNativeType();
    ASSERT_GE(mt.cbFormat, 14u);
    const WAVEFORMATEX* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    EXPECT_NEAR(expected / 8, (double)wfx->nAvgBytesPerSec, expected / 8 / 50);
}

// Elementary files: the single pin measures the file, from time 0; the last
// position is that of the last frame.
TEST_F(Extent, AnElementaryFilesLastTimestampComesFromItsPin)
{
    struct Case
    {
        const char* name;
        LONGLONG ticks;
        LONGLONG tolerance;
    } cases[] = {{"es_mpeg2.m2v", 24 * 3600, 0}, {"es_h264.h264", 24 * 3600, 0}, {"es_mp2.mp2", 42 * 2160, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(c.name, &bytes));
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
        StreamPos last;
        ASSERT_EQ(S_OK, dmx.GetStreamLastPTS(dmx.Reader(), &last, FALSE, nullptr));
        EXPECT_NEAR((double)c.ticks, (double)last.pts, (double)c.tolerance);
        // Video ends at the last frame's start, audio after its last frame.
        EXPECT_LE(last.offset, (LONGLONG)bytes.size());
        EXPECT_GT(last.offset, (LONGLONG)bytes.size() * 8 / 10);
    }
}

// Reordered pictures: the last packets carry 1000, 700, 900; the largest is
// the last timestamp when the gaps stay within the remaining pictures'
// durations, and an earlier packet that beats the maximum ends the walk.
TEST_F(Extent, TheEndOfInputWalkLooksThroughReorderedPictures)
{
    struct Case
    {
        std::vector<LONGLONG> tail;
        LONGLONG frameDuration;
        LONGLONG expected;
    } cases[] = {
        {{1000, 700, 900}, 400000, 1000},
        {{5000, 1000, 700, 900}, 400000, 5000},
        // Without a frame duration the first fall below the maximum ends it.
        {{1000, 700, 900}, 0, 1000},
    };
    for (const Case& c : cases) {
        Bytes bytes = SynthProgramStream(200, 0, 0);
        bytes.clear();
        for (int i = 0; i < 200; ++i)
            AppendSynthPack(bytes, 0xE0, 100 + i % 3);
        for (LONGLONG pts : c.tail)
            AppendSynthPack(bytes, 0xE0, pts);
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
        dmx.SetMaxFrameDuration(c.frameDuration);
        StreamPos last;
        ASSERT_EQ(S_OK, dmx.GetStreamLastPTS(dmx.Reader(), &last, FALSE, nullptr));
        EXPECT_EQ(c.expected, last.pts);
        EXPECT_LE(dmx.Reads(), 3);
    }
}

// Inputs below 8192 bytes have no first timestamp; from 8192 on they are
// scanned.
TEST_F(Extent, ShortInputsHaveNoFirstTimestamp)
{
    Bytes bytes = SynthProgramStream(4, 9000, 3600);
    ASSERT_EQ(8192u, bytes.size());
    for (size_t size : {(size_t)8191, (size_t)8192}) {
        SearchDmx dmx;
        Bytes cut(bytes.begin(), bytes.begin() + size);
        packettest::FakeReader reader(cut);
        dmx.SetFileType(FILETYPE_PROGRAM);
        dmx.SetReader(reader.reader);
        dmx.SetParsingHeader(TRUE);
        IDmxOutputPin* pin = nullptr;
        dmx.m_bRealPins = FALSE;
        ASSERT_EQ(S_OK, dmx.AddAndGetOutputPin(&pin, 0x1E0, VIDEO_MPEG2, 0x1E0));
        StreamPos first;
        if (size < 8192) {
            EXPECT_EQ(S_FALSE, dmx.GetStreamFirstPTS(reader.reader, &first, FALSE));
            EXPECT_EQ(INVALIDPTS, first.pts);
        } else {
            EXPECT_EQ(S_OK, dmx.GetStreamFirstPTS(reader.reader, &first, FALSE));
            EXPECT_EQ(9000, first.pts);
        }
        dmx.SetReader(nullptr);
    }
}

// No last timestamp: the pins' largest positions, then the stream base.
TEST_F(Extent, AMissingLastTimestampFallsBackToTheBase)
{
    Bytes bytes = SynthProgramStream(600, 9000, 3600);
    // No timestamps in the last 5 MiB... here: none at all after the header.
    for (size_t at = 14; at + 20 < bytes.size(); at += SYNTH_PACK_SIZE)
        bytes[at + 7] = 0;  // PTS_DTS_flags 0
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    dmx.SetStreamBasePos({4500, 14});
    StreamPos last;
    EXPECT_EQ(S_FALSE, dmx.GetStreamLastPTS(dmx.Reader(), &last, FALSE, nullptr));
    EXPECT_EQ(4500, last.pts);
    EXPECT_EQ(14, last.offset);
}

// An input that cannot report its length still opens: its first timestamp is
// scanned, its last falls back, and no length goes negative.
TEST_F(Extent, AnInputOfUnknownLengthOpens)
{
    Bytes bytes = SynthProgramStream(600, 9000, 3600);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    dmx.Stream()->m_bUnknownLength = true;
    StreamPos first, last;
    ASSERT_EQ(S_OK, dmx.GetStreamFirstPTS(dmx.Reader(), &first, FALSE));
    EXPECT_EQ(9000, first.pts);
    ASSERT_EQ(S_OK, dmx.CompleteConnect());
    EXPECT_GE(dmx.m_rtDuration, 0);
    EXPECT_EQ(MAX_INT64, dmx.m_nStreamLength);
    EXPECT_EQ(S_FALSE, dmx.GetStreamLastPTS(dmx.Reader(), &last, FALSE, nullptr));
}

class Duration : public LockedTraceCapture
{};

// The wrap correction of a negative duration, and the length notice that only
// playing to the end sends.
TEST_F(Duration, UpdateDuration2CorrectsAWrapAndNotifiesOnlyWhenPlayingToTheEnd)
{
    struct Case
    {
        LONGLONG basePTS, lastPTS;
        LONGLONG expected;
    } cases[] = {
        {0x1FF000001LL, 90000, -20000000 + 954437176777LL},
        {0x1FF000000LL, 90000, 0},  // base not inside the wrap window: not corrected, never negative
        {0x1FF000001LL, 0x7FFFFFFFLL, 0},
    };
    Bytes bytes = SynthProgramStream(8, 9000, 3600);
    for (const Case& c : cases) {
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
        dmx.InitDemux(0);
        dmx.GetIntervalList()->RecordBasePTS(c.basePTS, -20000000, 100, FALSE);
        ASSERT_EQ(-20000000 + CPTSIntervalList::DEFAULT_GAP_TICKS * 0, dmx.GetIntervalList()->GetEndTime());
        dmx.SetStreamBasePos({c.basePTS, 100});
        dmx.SetStreamLastPos({c.lastPTS, 5000});
        ASSERT_EQ(S_OK, dmx.UpdateDuration2());
        EXPECT_EQ(c.expected, dmx.m_rtDuration);
        EXPECT_EQ((LONGLONG)bytes.size(), dmx.m_nStreamLength);
    }
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    Clear();
    dmx.m_bPlayToEnd = FALSE;
    ASSERT_EQ(S_OK, dmx.UpdateDuration2());
    EXPECT_EQ(0, Count("Send EC_LENGTH_CHANGED"));
    dmx.m_rtDuration = 5;
    dmx.m_bPlayToEnd = TRUE;
    ASSERT_EQ(S_OK, dmx.UpdateDuration2());
    EXPECT_EQ(1, Count("Send EC_LENGTH_CHANGED"));
    ASSERT_EQ(S_OK, dmx.UpdateDuration2());
    EXPECT_EQ(1, Count("Send EC_LENGTH_CHANGED"));
}

// A scan that finds a position after the known end raises it; an unset end
// stays unset.
TEST_F(Extent, ScansExtendTheKnownEnd)
{
    Bytes bytes = SynthProgramStream(100, 9000, 3600);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    dmx.SetStreamLastPos({9000 + 10 * 3600, 10 * SYNTH_PACK_SIZE});
    BYTE buffer[8192];
    const StreamPos limit = {MAX_INT64, (LONGLONG)bytes.size()};
    StreamPos found;
    ASSERT_EQ(S_OK, dmx.GetNextPTS(dmx.Reader(), buffer, sizeof(buffer), 50 * SYNTH_PACK_SIZE, &limit, &found));
    EXPECT_EQ(found.offset, dmx.StreamLastPos().offset);
    EXPECT_EQ(found.offset, dmx.LastOffsetChecked());
    EXPECT_GE(dmx.m_nDurationUpdates, 1);
    // Earlier positions leave it.
    ASSERT_EQ(S_OK, dmx.GetNextPTS(dmx.Reader(), buffer, sizeof(buffer), 20 * SYNTH_PACK_SIZE, &limit, &found));
    EXPECT_EQ(50 * SYNTH_PACK_SIZE + 14, dmx.StreamLastPos().offset);
    dmx.SetStreamLastPos({INVALIDPTS, INVALIDPTS});
    ASSERT_EQ(S_OK, dmx.GetNextPTS(dmx.Reader(), buffer, sizeof(buffer), 60 * SYNTH_PACK_SIZE, &limit, &found));
    EXPECT_EQ(INVALIDPTS, dmx.StreamLastPos().pts);
}

// The byte-to-time cache: most recently used first, the least recently used
// evicted, near matches within 1 MiB.
TEST(ByteToTimeCache, KeepsTheTenMostRecentConversions)
{
    CByteToTimeCache cache(10);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(S_OK, cache.Insert(i * 0x400000LL, i * 100));
    LONGLONG v = 0;
    ASSERT_TRUE(cache.Lookup(0, &v, TRUE));  // 0 becomes the most recent
    EXPECT_EQ(0, v);
    ASSERT_EQ(S_OK, cache.Insert(100 * 0x400000LL, 12345));  // evicts 1 * 0x400000
    EXPECT_EQ(10, cache.GetCount());
    EXPECT_FALSE(cache.Lookup(1 * 0x400000LL, &v, TRUE));
    EXPECT_TRUE(cache.Lookup(0, &v, TRUE));
    EXPECT_TRUE(cache.Lookup(2 * 0x400000LL, &v, TRUE));
    EXPECT_EQ(200, v);
    // Near matches.
    EXPECT_TRUE(cache.Lookup(3 * 0x400000LL + 0x100000, &v, FALSE));
    EXPECT_EQ(300, v);
    EXPECT_FALSE(cache.Lookup(3 * 0x400000LL + 0x100001 + 0x100000 * 0, &v, TRUE));
    EXPECT_FALSE(cache.Lookup(5 * 0x400000LL + 0x200001, &v, FALSE));
    cache.Clear();
    EXPECT_EQ(0, cache.GetCount());
    EXPECT_FALSE(cache.Lookup(0, &v, FALSE));
}

// ByteToTime: offset 0 without a scan; a miss scans once and is cached; near
// matches only within a second after a miss.
TEST_F(Extent, ByteToTimeScansOncePerOffset)
{
    Bytes bytes = SynthProgramStream(3000, 90000, 3600);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    ASSERT_EQ(S_OK, dmx.CompleteConnect());
    dmx.ResetReads();
    LONGLONG t = -1;
    ASSERT_EQ(S_OK, dmx.ByteToTime(0, &t, TRUE));
    EXPECT_EQ(0, t);
    EXPECT_EQ(0, dmx.Reads());
    EXPECT_EQ(0, dmx.Cache().GetCount());

    const LONGLONG offset = 1000 * SYNTH_PACK_SIZE + 100;
    ASSERT_EQ(S_OK, dmx.ByteToTime(offset, &t, FALSE));
    EXPECT_EQ(PTSDiffToTime(1001 * 3600), t);
    EXPECT_GT(dmx.Reads(), 0);
    dmx.ResetReads();
    LONGLONG again = -1;
    ASSERT_EQ(S_OK, dmx.ByteToTime(offset, &again, FALSE));
    EXPECT_EQ(t, again);
    EXPECT_EQ(0, dmx.Reads());

    // Within a second after the miss a neighbour 1 MiB away reuses it.
    ASSERT_EQ(S_OK, dmx.ByteToTime(offset + 0x100000, &again, TRUE));
    EXPECT_EQ(t, again);
    EXPECT_EQ(0, dmx.Reads());
    // 1 MiB + 1 away, or later than a second, scans.
    ASSERT_EQ(S_OK, dmx.ByteToTime(offset + 0x100001, &again, TRUE));
    EXPECT_GT(dmx.Reads(), 0);
    dmx.ResetReads();
    dmx.SetLastByteToTimeMiss(GetTickCount() - 1500);
    ASSERT_EQ(S_OK, dmx.ByteToTime(offset + 0x1000, &again, TRUE));
    EXPECT_GT(dmx.Reads(), 0);
}

// An offset whose scan finds nothing still gets a time, by interpolation
// between the surrounding intervals.
TEST_F(Extent, AnOffsetWithoutTimestampIsInterpolated)
{
    // No timestamps from pack 250 to 999: more than 512 KiB on either side
    // of pack 600.
    Bytes bytes = SynthProgramStream(1100, 90000, 3600);
    for (size_t at = 250 * SYNTH_PACK_SIZE; at < 1000 * SYNTH_PACK_SIZE; at += SYNTH_PACK_SIZE)
        bytes[at + 14 + 7] = 0;
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    dmx.InitDemux(0);
    CPTSIntervalList* list = dmx.GetIntervalList();
    ASSERT_EQ(S_OK, list->RecordBasePTS(90000, 0, 14, FALSE));
    list->UpdateIntervalList({90000 + 249 * 3600, 249 * SYNTH_PACK_SIZE + 14});
    ASSERT_EQ(S_OK,
              list->RecordBasePTS(90000 + 1000 * 3600, PTSDiffToTime(1000 * 3600), 1000 * SYNTH_PACK_SIZE + 14, FALSE));
    list->UpdateIntervalList({90000 + 1099 * 3600, 1099 * SYNTH_PACK_SIZE + 14});
    dmx.SetStreamBasePos({90000, 14});
    StreamPos pos;
    ASSERT_EQ(E_FAIL, dmx.GetPos(600 * SYNTH_PACK_SIZE, &pos));
    LONGLONG t = -1;
    ASSERT_EQ(S_OK, dmx.ByteToTime(600 * SYNTH_PACK_SIZE, &t, FALSE));
    // Between the two intervals, in proportion to the bytes.
    PTSInterval* first = list->FindInterval(CPTSIntervalList::KEY_OFFSET, CPTSIntervalList::FIND_NEAREST, -1);
    ASSERT_TRUE(first && first->pNext);
    const double share =
        (600.0 * SYNTH_PACK_SIZE - first->nEndOffset) / (double)(first->pNext->nStartOffset - first->nEndOffset);
    EXPECT_NEAR(first->nEndTime + share * (double)(first->pNext->nStartTime - first->nEndTime), (double)t, 2.0);
}

// TimeToByte: a negative time is refused, 0 is 0, and inside the file the
// offset follows the time.
TEST_F(Extent, TimeToByteFollowsTheTimeline)
{
    Bytes bytes = SynthProgramStream(3000, 90000, 3600);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    ASSERT_EQ(S_OK, dmx.CompleteConnect());
    LONGLONG offset = -1;
    EXPECT_EQ(E_INVALIDARG, dmx.TimeToByte(-1, &offset));
    ASSERT_EQ(S_OK, dmx.TimeToByte(0, &offset));
    EXPECT_EQ(0, offset);
    LONGLONG previous = 0;
    for (int pack : {1, 500, 1500, 2999}) {
        ASSERT_EQ(S_OK, dmx.TimeToByte(PTSDiffToTime((LONGLONG)pack * 3600), &offset));
        EXPECT_NEAR((double)pack * SYNTH_PACK_SIZE, (double)offset, 2.0 * SYNTH_PACK_SIZE) << pack;
        EXPECT_GT(offset, previous);
        previous = offset;
    }
}

// ConvertTimeToPos: a time inside an interval sets only the timestamp; an
// unset time gives the stream base's.
TEST_F(Extent, ConvertTimeToPosInsideAnIntervalKeepsTheOffset)
{
    Bytes bytes = SynthProgramStream(3000, 90000, 3600);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    ASSERT_EQ(S_OK, dmx.CompleteConnect());
    StreamPos pos = {1, 4242};
    ASSERT_EQ(S_OK, dmx.ConvertTimeToPos(10000000, &pos));
    EXPECT_EQ(dmx.StreamBasePos().pts + 90000, pos.pts);
    EXPECT_EQ(4242, pos.offset);
    ASSERT_EQ(S_OK, dmx.ConvertTimeToPos(INVALIDPTS, &pos));
    EXPECT_EQ(dmx.StreamBasePos().pts, pos.pts);
}

}  // namespace
