// Seeks over real files: the demultiplexer opened as the media source opens
// it, repositioned through its seeking interface, and played by its pull loop
// into recording sinks. What a seek delivers is identified in the stream
// copy that ffmpeg writes of the same file.
#include "CAutoLock.h"
#include "CBaseDmxOutputPin.h"
#include "CPullMFPin.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "PacketTestSupport.h"
#include "RecordingSink.h"
#include "TestDmx.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <uuids.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;
const LONGLONG kSecond = 10000000;

// The demultiplexer with its own seeking, searches and duration; the media
// source's part answered as the source does for a plain file.
class SeekDmx : public TestDmx
{
public:
    SeekDmx() : TestDmx(OWN_RECEIVE | OWN_SEARCHES | OWN_WINDOW | OWN_DURATION, PINS_REAL)
    {
        m_nNeedData = -1;
        m_hrUpdateFirstPTS = S_FALSE;
    }

    // The open of the media source: the header, the pins, the bookkeeping.
    HRESULT Open(const Bytes& bytes)
    {
        m_reader.reset(new packettest::FakeReader(bytes));
        m_reader->reader->m_props.cbBuffer = 8192;
        SetReader(m_reader->reader);
        SetParsingHeader(TRUE);
        m_reader->reader->RefreshLengths();
        InitDemux(0);
        HRESULT hr = GetPullPin()->Connect();
        if (hr == S_OK)
            hr = ReadAndParseHeader(m_reader->reader);
        if (hr == S_OK)
            hr = RemoveEmptyPins();
        if (hr == S_OK)
            hr = CompleteConnect();
        SetParsingHeader(FALSE);
        if (hr != S_OK)
            return hr;
        m_sinks.resize(GetPinCount());
        for (int i = 0; i < GetPinCount(); ++i)
            CBaseDmxOutputPin::FromDmxPin(GetPin(i))->SetStream(&m_sinks[i]);
        return S_OK;
    }
    void Close()
    {
        SetRunState(DMX_STATE_STOPPED);
        StopStreaming();
        SetReader(nullptr);
    }
    // A start of the media source from the stopped state at the position
    // already set, read to the end of the window.
    void StartAndPlay()
    {
        for (RecordingSink& s : m_sinks)
            s.Clear();
        SetRunState(DMX_STATE_RUNNING);
        StartStreaming();
        m_nPlayBasePTS = GetBasePos().pts;
        m_tPlayStart = GetStartTime();
        for (int i = 0; i < GetPinCount(); ++i)
            CBaseDmxOutputPin::FromDmxPin(GetPin(i))->CreateOutputQueue();
        GetPullPin()->Process();
    }
    void Stop()
    {
        SetRunState(DMX_STATE_STOPPED);
        for (int i = 0; i < GetPinCount(); ++i)
            CBaseDmxOutputPin::FromDmxPin(GetPin(i))->DeleteOutputQueue();
        StopStreaming();
        GetPullPin()->ResetPosition();
    }
    // Sets the start (100 ns, media time) while stopped, as the source's
    // start does.
    HRESULT SeekTo(LONGLONG t)
    {
        LONGLONG stop = 0;
        return SetPositions(&t, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_NoPositioning);
    }
    // The stream time of a sample a pin delivered: the sample carries it.
    LONGLONG StreamTimeOf(const DeliveredSample& s) { return s.time; }
    // The stream time of a PTS of the playback (before any timestamp jump).
    LONGLONG StreamTimeOfPts(LONGLONG pts) { return m_tPlayStart + (pts - m_nPlayBasePTS) * 1000 / 9; }
    // The PTS of a delivered sample: its stream time in the interval that
    // holds it, modulo 2^33; rounded, as the PTS difference was truncated on
    // its way to a time.
    LONGLONG PtsOf(const DeliveredSample& s)
    {
        CPTSIntervalList* list = GetIntervalList();
        CAutoLock lock(list->GetLock());
        const PTSInterval* n =
            list->FindInterval(CPTSIntervalList::KEY_TIME, CPTSIntervalList::FIND_CONTAINING, s.time);
        if (!n)
            n = list->FindInterval(CPTSIntervalList::KEY_TIME, CPTSIntervalList::FIND_NEAREST, s.time);
        if (!n)
            return INVALIDPTS;
        return (n->nStartPTS + ((s.time - n->nStartTime) * 9 + 999) / 1000) & (PTS_WRAP_TICKS - 1);
    }
    int Reads() const { return m_reader->stream->m_nReads; }
    FakeByteStream* Stream() { return m_reader->stream; }
    StreamPos StreamBase() const { return m_nStreamBasePos; }
    int VideoIndex()
    {
        for (int i = 0; i < GetPinCount(); ++i)
            if (GetPin(i)->GetMediaClass() == PIN_CLASS_VIDEO)
                return i;
        return -1;
    }

    std::vector<RecordingSink> m_sinks;
    LONGLONG m_nPlayBasePTS = INVALIDPTS, m_tPlayStart = 0;

private:
    std::unique_ptr<packettest::FakeReader> m_reader;
};

size_t CountStartCodes(const Bytes& b, size_t end, BYTE code)
{
    size_t n = 0;
    for (size_t i = 0; i + 3 < end && i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code)
            ++n;
    return n;
}

// Where the picture start codes of an MPEG video stream stand, in decode
// order.
std::vector<size_t> PictureOffsets(const Bytes& b)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 5 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0x00)
            at.push_back(i);
    return at;
}

// The temporal reference of the picture whose start code is at offset: its
// place in display order within its GOP.
int TemporalReference(const Bytes& b, size_t offset)
{
    return (b[offset + 4] << 2) | (b[offset + 5] >> 6);
}

// The PTS of picture k (decode order) of the stream: ffprobe's, or for a
// picture that began inside another picture's packet, from the next picture
// of the same GOP that has one, by their temporal references. INVALIDPTS
// when none is found.
LONGLONG OwnPts(const std::vector<fixtures::ProbePacket>& packets, const Bytes& copy,
                const std::vector<size_t>& pictures, size_t k, LONGLONG frameTicks)
{
    if (k >= packets.size() || k >= pictures.size())
        return INVALIDPTS;
    if (packets[k].hasPts)
        return packets[k].pts;
    for (size_t j = k + 1; j < packets.size() && j < pictures.size() && !packets[j].keyFrame; ++j)
        if (packets[j].hasPts)
            return packets[j].pts +
                   (TemporalReference(copy, pictures[k]) - TemporalReference(copy, pictures[j])) * frameTicks;
    return INVALIDPTS;
}

// The place in copy where the first length bytes of got stand (the last
// such place with bLast: the parts of a joined file show the same pictures),
// or npos.
size_t FindIn(const Bytes& copy, const Bytes& got, size_t length, bool bLast)
{
    length = std::min(length, got.size());
    if (length == 0)
        return std::string::npos;
    auto it = bLast ? std::find_end(copy.begin(), copy.end(), got.begin(), got.begin() + length)
                    : std::search(copy.begin(), copy.end(), got.begin(), got.begin() + length);
    return it == copy.end() ? std::string::npos : (size_t)(it - copy.begin());
}

// The video packets of ffprobe's view, in decode order.
std::vector<fixtures::ProbePacket> VideoPackets(const std::string& name)
{
    return fixtures::PacketsOfType(name, "video");
}

class SeekExecution : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }

    // Seeks to each target and checks the video the pull loop delivers: a
    // clean point first, no later than the target and at most one GOP (plus
    // a frame) before it, times rising after it (B pictures may trail the
    // running maximum by two frames), and bytes that continue the stream
    // copy from a sequence header to its end. minPts, when set, is a
    // timestamp the first picture must reach (the second part of a joined
    // or wrapping file).
    struct Target
    {
        LONGLONG time;
        LONGLONG minPts;
        LONGLONG maxPts;
    };
    // The stream copy, ffprobe's video packets and the codec of a file.
    struct Truth
    {
        Bytes bytes, copy;
        std::vector<fixtures::ProbePacket> packets;
    };
    static void ReadTruth(const std::string& name, Truth* truth)
    {
        ASSERT_TRUE(fixtures::Read(name, &truth->bytes));
        ASSERT_TRUE(fixtures::Read("copy/" + name + ".video", &truth->copy) || fixtures::Read(name, &truth->copy));
        truth->packets = VideoPackets(name);
        ASSERT_FALSE(truth->packets.empty());
    }

    // Seeks to each target with one demultiplexer, opened once.
    void CheckSeeks(const std::string& name, LONGLONG gop, LONGLONG frame, const std::vector<Target>& targets)
    {
        Truth truth;
        ASSERT_NO_FATAL_FAILURE(ReadTruth(name, &truth));
        SeekDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(truth.bytes));
        for (const Target& target : targets) {
            SCOPED_TRACE(name + " at " + std::to_string(target.time / 10000) + " ms");
            CheckSeek(&dmx, truth, gop, frame, target, false);
            dmx.Stop();
        }
        dmx.Close();
    }

    // The first seek after the open, before playback has shown where the
    // key pictures are: a demultiplexer of its own for each target.
    void CheckFirstSeeks(const std::string& name, LONGLONG gop, LONGLONG frame, const std::vector<LONGLONG>& times)
    {
        Truth truth;
        ASSERT_NO_FATAL_FAILURE(ReadTruth(name, &truth));
        for (LONGLONG t : times) {
            SCOPED_TRACE(name + " first seek at " + std::to_string(t / 10000) + " ms");
            SeekDmx dmx;
            ASSERT_EQ(S_OK, dmx.Open(truth.bytes));
            CheckSeek(&dmx, truth, gop, frame, {t, INVALIDPTS, 0}, true);
            dmx.Close();
        }
    }

    // bOwnTime: the bound applies to the time at which the first picture is
    // shown; a key picture that begins inside another picture's packet is
    // delivered with that packet's timestamp, a few frames before it.
    void CheckSeek(SeekDmx* pDmx, const Truth& truth, LONGLONG gop, LONGLONG frame, const Target& target, bool bOwnTime)
    {
        SeekDmx& dmx = *pDmx;
        const Bytes& copy = truth.copy;
        const std::vector<fixtures::ProbePacket>& packets = truth.packets;
        const int v = dmx.VideoIndex();
        ASSERT_GE(v, 0);
        LONGLONG duration = 0;
        ASSERT_EQ(S_OK, dmx.GetDuration(&duration));
        ASSERT_GT(duration, 0);
        {
            ASSERT_LT(target.time, duration);
            ASSERT_EQ(S_OK, dmx.SeekTo(target.time));
            dmx.StartAndPlay();
            const RecordingSink& sink = dmx.m_sinks[v];
            ASSERT_FALSE(sink.m_samples.empty());
            const DeliveredSample& first = sink.m_samples[0];
            ASSERT_TRUE(first.timed);
            EXPECT_TRUE(first.clean);
            const LONGLONG t0 = dmx.StreamTimeOf(first);
            // No later than the target, unless the video begins after it.
            EXPECT_LE(t0, std::max(target.time, frame));
            if (!bOwnTime) {
                EXPECT_GE(t0, target.time - gop - frame);
            }
            const LONGLONG pts0 = dmx.PtsOf(first);
            if (target.minPts != INVALIDPTS) {
                EXPECT_GE(pts0, target.minPts);
                EXPECT_LE(pts0, target.maxPts);
            }
            LONGLONG maxTime = t0;
            for (size_t i = 1; i < sink.m_samples.size(); ++i) {
                const DeliveredSample& s = sink.m_samples[i];
                if (!s.timed)
                    continue;
                const LONGLONG t = dmx.StreamTimeOf(s);
                EXPECT_GE(t, maxTime - 2 * frame - 1) << i;
                maxTime = std::max(maxTime, t);
            }
            EXPECT_GE(sink.m_nEndOfStream, 1);

            // The picture hit, in the stream copy: the first sample is the
            // copy from a sequence header on; what follows ends the copy (the
            // pictures before the key picture in display order, which refer
            // to the GOP before it, and those after a timestamp wrap up to
            // the next key picture may be left out).
            const size_t firstLength = sink.m_samples.size() > 1 ? sink.m_samples[1].byteStart : sink.m_bytes.size();
            const size_t at = FindIn(copy, sink.m_bytes, firstLength, target.minPts != INVALIDPTS);
            ASSERT_NE(std::string::npos, at);
            ASSERT_LE(at + 4, copy.size());
            EXPECT_TRUE(copy[at] == 0 && copy[at + 1] == 0 && copy[at + 2] == 1 &&
                        (copy[at + 3] == 0xB3 || copy[at + 3] == 0xB8));
            const size_t rest = copy.size() - at;
            EXPECT_LE(sink.m_bytes.size(), rest);
            EXPECT_GE(sink.m_bytes.size(), rest * 9 / 10);
            const size_t tail = std::min(sink.m_bytes.size(), rest) / 4;
            EXPECT_TRUE(std::equal(sink.m_bytes.end() - tail, sink.m_bytes.end(), copy.end() - tail));
            const size_t picture = CountStartCodes(copy, at, 0x00);
            ASSERT_LT(picture, packets.size());
            EXPECT_TRUE(packets[picture].keyFrame) << picture;
            if (bOwnTime) {
                const LONGLONG own = OwnPts(packets, copy, PictureOffsets(copy), picture, frame * 9 / 1000);
                ASSERT_NE(INVALIDPTS, own) << picture;
                const LONGLONG shown = dmx.StreamTimeOfPts(own);
                EXPECT_LE(t0, shown);
                EXPECT_GE(shown, target.time - gop - frame);
            }
            if (packets[picture].hasPts) {
                EXPECT_EQ(packets[picture].pts & 0x1FFFFFFFFLL, pts0 & 0x1FFFFFFFFLL) << picture;
            }
        }
    }
};

TEST_F(SeekExecution, AProgramStreamStartsAtTheKeyFrameBeforeTheTarget)
{
    // One-second GOPs of 25 frames.
    CheckSeeks("seek_mpeg2.vob", kSecond, 400000,
               {{0, INVALIDPTS, 0},
                {15 * kSecond / 10, INVALIDPTS, 0},
                {32 * kSecond / 10, INVALIDPTS, 0},
                {kSecond / 2, INVALIDPTS, 0},
                {5 * kSecond, INVALIDPTS, 0},
                {73 * kSecond / 10, INVALIDPTS, 0}});
}

TEST_F(SeekExecution, AJoinedFileIsSoughtIntoItsSecondPart)
{
    // c100 (PTS from 100.5 s) then c0 (from 0.5 s), and c0 then c1000 (from
    // 1000.5 s); 1 s each, GOPs of 12 frames at 25 fps.
    const LONGLONG second1000 = 1000 * 90000LL;
    CheckSeeks("cat_back.mpg", 12 * 400000, 400000, {{15 * kSecond / 10, 0, 2 * 90000}});
    CheckSeeks("cat_fwd.mpg", 12 * 400000, 400000,
               {{15 * kSecond / 10, second1000, second1000 + 2 * 90000}, {kSecond / 5, INVALIDPTS, 0}});
}

TEST_F(SeekExecution, AWrappingFileIsSoughtPastTheWrap)
{
    // 10 fps, GOPs of 12 frames; the 33-bit PTS wraps about 5 s in.
    CheckSeeks("ts_wrap.mpg", 12 * kSecond / 10, kSecond / 10,
               {{7 * kSecond, 0, 6 * 90000}, {2 * kSecond, INVALIDPTS, 0}});
}

TEST_F(SeekExecution, AnElementaryFileIsSoughtByItsSyncPoints)
{
    // 25 fps, one-second GOPs; the file is its own stream copy.
    CheckSeeks("seek_mpeg2.m2v", kSecond, 400000,
               {{25 * kSecond / 10, INVALIDPTS, 0}, {kSecond / 2, INVALIDPTS, 0}, {45 * kSecond / 10, INVALIDPTS, 0}});
}

// The first seek after the open, before playback has shown where the key
// pictures are. Key pictures often begin inside a packet after the end of
// another picture, so that the packet's timestamp is that picture's; the
// sample the pin cuts at the key picture keeps the packet's timestamp.
TEST_F(SeekExecution, AFirstSeekLandsWithinAGopBeforeTheTarget)
{
    // 25 fps, GOPs of 25 frames (one second); targets every 0.4 s up to the
    // last GOP, whose few remaining pictures the byte comparison cannot judge.
    const struct
    {
        const char* name;
        LONGLONG from, to;
    } files[] = {
        {"seek_mpeg2.vob", kSecond / 5, 78 * kSecond / 10},
        {"seek_mpeg1.mpg", kSecond / 5, 58 * kSecond / 10},
        // A seek into the DVD file's first GOP starts at its first audio
        // packet, which comes after the first video packet, and misses the
        // first key picture: the targets begin after the first GOP.
        {"seek_dvd_ac3.vob", 12 * kSecond / 10, 58 * kSecond / 10},
    };
    for (const auto& f : files) {
        std::vector<LONGLONG> times;
        for (LONGLONG t = f.from; t < f.to; t += 4 * kSecond / 10)
            times.push_back(t);
        CheckFirstSeeks(f.name, kSecond, 400000, times);
    }
}

// A seek made while stopped or paused after another one: the base the first
// seek left on the main pin lies before the second target, and must not
// spare the second seek its key-frame walk.
TEST_F(SeekExecution, ASecondSeekBeforePlayingStartsAtTheKeyFrameBeforeItsTarget)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("seek_mpeg2.vob", &bytes));
    const struct
    {
        LONGLONG first, second;
    } cases[] = {
        {15 * kSecond / 10, 35 * kSecond / 10},
        {35 * kSecond / 10, 61 * kSecond / 10},
        {kSecond / 2, 61 * kSecond / 10},
        {61 * kSecond / 10, 35 * kSecond / 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        SeekDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes));
        ASSERT_EQ(S_OK, dmx.SeekTo(c.first));
        ASSERT_EQ(S_OK, dmx.SeekTo(c.second));
        dmx.StartAndPlay();
        const RecordingSink& sink = dmx.m_sinks[dmx.VideoIndex()];
        ASSERT_FALSE(sink.m_samples.empty());
        EXPECT_TRUE(sink.m_samples[0].clean);
        const LONGLONG t0 = dmx.StreamTimeOf(sink.m_samples[0]);
        EXPECT_LE(t0, c.second);
        EXPECT_GE(t0, c.second - kSecond - 400000);
        dmx.Close();
    }
}

// The seeking interface over an opened file: what it answers once the
// duration is known, in each format.
TEST_F(SeekExecution, SeekingAnswersAfterTheOpen)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("seek_mpeg2.vob", &bytes));
    SeekDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes));
    GUID preferred;
    ASSERT_EQ(S_OK, dmx.QueryPreferredFormat(&preferred));
    EXPECT_TRUE(IsEqualGUID(TIME_FORMAT_MEDIA_TIME, preferred));
    struct Case
    {
        const GUID* format;
        LONGLONG duration, tolerance;
    };
    // 8 s of 25 fps video and audio; the duration is the span of the
    // timestamps.
    const Case cases[] = {
        {&TIME_FORMAT_MEDIA_TIME, 8 * kSecond, kSecond / 2},
        {&TIME_FORMAT_FRAME, 200, 12},
        {&TIME_FORMAT_BYTE, (LONGLONG)bytes.size(), 0},
    };
    for (const Case& c : cases) {
        const char* name = CSeeking::TimeFormatToText(c.format);
        EXPECT_EQ(S_OK, dmx.IsFormatSupported(c.format)) << name;
        ASSERT_EQ(S_OK, dmx.SetTimeFormat(c.format)) << name;
        LONGLONG duration = 0, current = -1, stop = 0;
        ASSERT_EQ(S_OK, dmx.GetDuration(&duration)) << name;
        EXPECT_NEAR((double)c.duration, (double)duration, (double)c.tolerance) << name;
        ASSERT_EQ(S_OK, dmx.GetPositions(&current, &stop)) << name;
        EXPECT_EQ(duration, stop) << name;
    }
    dmx.Close();
}

// A failed repositioning leaves the base as it was and is not remembered:
// the same request runs again. A request repeated while paused runs once.
TEST_F(SeekExecution, ARepeatedSeekWhilePausedRunsOnceAndAFailedOneAgain)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("seek_mpeg2.vob", &bytes));
    SeekDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes));
    dmx.SetRunState(DMX_STATE_PAUSED);
    const StreamPos before = dmx.GetBasePos();
    LONGLONG t = 3 * kSecond;
    dmx.Stream()->m_hrLength = E_FAIL;
    EXPECT_EQ(E_FAIL, dmx.SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    EXPECT_EQ(before, dmx.GetBasePos());

    dmx.Stream()->m_hrLength = S_OK;
    int reads = dmx.Reads();
    EXPECT_EQ(S_OK, dmx.SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    EXPECT_GT(dmx.Reads(), reads);
    const StreamPos sought = dmx.GetBasePos();
    EXPECT_NE(before, sought);

    reads = dmx.Reads();
    EXPECT_EQ(S_OK, dmx.SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    EXPECT_EQ(reads, dmx.Reads());
    EXPECT_EQ(sought, dmx.GetBasePos());

    t = 5 * kSecond;
    EXPECT_EQ(S_OK, dmx.SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    EXPECT_GT(dmx.Reads(), reads);
    dmx.Close();
}

// A window with a stop ends the video there; a seek while running moves the
// pull loop on at once; the reported position follows delivery.
TEST_F(SeekExecution, StopsRunningSeeksAndThePositionReport)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("seek_mpeg2.vob", &bytes));
    SeekDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes));
    const int v = dmx.VideoIndex();

    LONGLONG start = 2 * kSecond, stop = 4 * kSecond;
    ASSERT_EQ(S_OK, dmx.SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning));
    EXPECT_FALSE(dmx.IsPlayingToEnd());
    dmx.StartAndPlay();
    const RecordingSink& sink = dmx.m_sinks[v];
    ASSERT_FALSE(sink.m_samples.empty());
    LONGLONG last = 0;
    for (const DeliveredSample& s : sink.m_samples)
        if (s.timed)
            last = std::max(last, dmx.StreamTimeOf(s));
    // The pictures up to the stop are there; reading ends within a GOP
    // after it.
    EXPECT_GE(last, stop - 2 * 400000);
    EXPECT_LE(last, stop + kSecond);
    LONGLONG current = 0;
    ASSERT_EQ(S_OK, dmx.GetCurrentPosition(&current));
    EXPECT_GE(current, stop - 2 * 400000);
    EXPECT_LE(current, stop + kSecond);
    dmx.Stop();

    // Back to the whole file, then a seek while running.
    start = 0;
    stop = MAX_INT64;
    ASSERT_EQ(S_OK, dmx.SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning));
    EXPECT_TRUE(dmx.IsPlayingToEnd());
    dmx.StartAndPlay();
    ASSERT_FALSE(dmx.m_sinks[v].m_samples.empty());
    for (RecordingSink& s : dmx.m_sinks)
        s.Clear();
    start = 6 * kSecond;
    ASSERT_EQ(S_OK, dmx.SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    dmx.m_tPlayStart = dmx.GetStartTime();
    dmx.GetPullPin()->Process();
    ASSERT_FALSE(sink.m_samples.empty());
    EXPECT_TRUE(sink.m_samples[0].clean);
    const LONGLONG t0 = dmx.StreamTimeOf(sink.m_samples[0]);
    EXPECT_LE(t0, start);
    EXPECT_GE(t0, start - kSecond - 400000);
    dmx.Close();
}

// In the byte format a start offset is sought: reading restarts at the key
// picture at or before it, after a first playback has shown where the key
// pictures are. Video is stored ahead of the audio beside it, so the key
// picture's time may pass the time of the first timestamp after the offset.
TEST_F(SeekExecution, ByteSeeks)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("seek_mpeg2.vob", &bytes));
    SeekDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes));
    const int v = dmx.VideoIndex();
    ASSERT_EQ(S_OK, dmx.SeekTo(0));
    dmx.StartAndPlay();
    dmx.Stop();
    ASSERT_EQ(S_OK, dmx.SetTimeFormat(&TIME_FORMAT_BYTE));
    const LONGLONG offsets[] = {(LONGLONG)bytes.size() / 5, (LONGLONG)bytes.size() / 2, 0};
    for (LONGLONG offset : offsets) {
        SCOPED_TRACE(offset);
        LONGLONG at = offset;
        ASSERT_EQ(S_OK, dmx.SetPositions(&at, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, nullptr, 0));
        // The start as media time.
        const LONGLONG target = at;
        dmx.StartAndPlay();
        const RecordingSink& sink = dmx.m_sinks[v];
        ASSERT_FALSE(sink.m_samples.empty());
        EXPECT_TRUE(sink.m_samples[0].clean);
        const LONGLONG t0 = dmx.StreamTimeOf(sink.m_samples[0]);
        EXPECT_LE(t0, target + kSecond / 2);
        EXPECT_GE(t0, target - kSecond - 400000);
        LONGLONG current = -1;
        ASSERT_EQ(S_OK, dmx.GetCurrentPosition(&current));
        EXPECT_EQ(offset, current);
        dmx.Stop();
    }
    // Within one read of the end the start comes from the timestamp before
    // it: the last key picture, and then the end of the stream.
    LONGLONG at = (LONGLONG)bytes.size() - 100;
    ASSERT_EQ(S_OK, dmx.SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    EXPECT_LT(dmx.GetBasePos().offset, (LONGLONG)bytes.size() - 100);
    dmx.StartAndPlay();
    EXPECT_GE(dmx.m_sinks[v].m_nEndOfStream, 1);
    if (!dmx.m_sinks[v].m_samples.empty()) {
        EXPECT_TRUE(dmx.m_sinks[v].m_samples[0].clean);
    }
    dmx.Stop();
    dmx.Close();
}

}  // namespace
