// The one-pin searches (key-frame walks with their own buffer, bisections
// over one pin's timestamps followed by a walk), the step over one PES packet
// and the search for a timestamp jump, on program and transport streams
// against ffprobe's packets and on synthetic jumps.
#include "FileDetection.h"
#include "Fixtures.h"
#include "LockedTraceCapture.h"
#include "SearchChecks.h"
#include "SearchDmx.h"
#include "StreamKindMapping.h"

#include <gtest/gtest.h>
#include <mfapi.h>

#include <cstdlib>

using namespace searchtest;
using namespace packettest;

namespace {

class PinSearch : public LockedTraceCapture
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }

    // A fixture: program streams through the open, transport streams with a
    // pin per stream ffprobe lists. m_pids[i] is the PID of ffprobe's stream i.
    void OpenFixture(const char* name, int fileType)
    {
        ASSERT_TRUE(fixtures::Read(name, &m_bytes));
        std::vector<fixtures::ProbeFields> streams;
        ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
        std::vector<SearchDmx::TransportPin> pins;
        m_pids.clear();
        m_videoIndex = m_audioIndex = -1;
        for (size_t i = 0; i < streams.size(); ++i) {
            LONG pid = strtol(streams[i].Get("id").c_str(), nullptr, 16);
            const bool video = streams[i].Get("codec_type") == "video";
            (video ? m_videoIndex : m_audioIndex) = (int)i;
            pins.push_back({pid, video ? VIDEO_MPEG2 : AUDIO_MPEG1, video ? 2 : 3});
            // Program streams: the pin's PID is the stream id code.
            m_pids.push_back(fileType == FILETYPE_PROGRAM ? 0x100 | pid : pid);
        }
        m_dmx.reset(new SearchDmx());
        if (fileType == FILETYPE_PROGRAM)
            ASSERT_EQ(S_OK, m_dmx->Open(m_bytes, TRUE));
        else
            ASSERT_EQ(S_OK, m_dmx->OpenTransport(m_bytes, fileType, pins));
        m_timed = TimedPackets(name);
    }
    LONGLONG Size() const { return (LONGLONG)m_bytes.size(); }
    IDmxOutputPin* Pin(int streamIndex) { return m_dmx->PinByPID(m_pids[streamIndex]); }
    std::vector<fixtures::ProbePacket> Packets(int streamIndex, bool keysOnly) const
    {
        std::vector<fixtures::ProbePacket> out;
        for (const auto& p : m_timed)
            if (p.streamIndex == streamIndex && (!keysOnly || p.keyFrame))
                out.push_back(p);
        return out;
    }

    Bytes m_bytes;
    std::unique_ptr<SearchDmx> m_dmx;
    std::vector<LONG> m_pids;
    int m_videoIndex = -1, m_audioIndex = -1;
    std::vector<fixtures::ProbePacket> m_timed;
    BYTE m_buffer[8192];
};

struct SearchFile
{
    const char* name;
    int fileType;
};

const SearchFile kFiles[] = {
    {"seek_mpeg2.vob", FILETYPE_PROGRAM}, {"ts_seek.ts", FILETYPE_TS188}, {"ts_seek.m2ts", FILETYPE_TS192}};

// The bisection over the audio pin's timestamps lands on its last packet at
// or before the target; a target before the first gives the first.
TEST_F(PinSearch, TheBisectionFindsThePinsLastPacketAtOrBeforeTheTarget)
{
    for (const SearchFile& file : kFiles) {
        SCOPED_TRACE(file.name);
        OpenFixture(file.name, file.fileType);
        const auto audio = Packets(m_audioIndex, false);
        ASSERT_GT(audio.size(), 20u);
        IDmxOutputPin* pin = Pin(m_audioIndex);
        ASSERT_TRUE(pin);
        const StreamPos low = {audio.front().pts, 0}, high = {audio.back().pts, Size()};
        for (size_t k = 3; k + 1 < audio.size(); k += 17) {
            const LONGLONG target = audio[k].pts + 1;
            SCOPED_TRACE(target);
            StreamPos out;
            m_dmx->ResetReads();
            ASSERT_EQ(S_OK,
                      m_dmx->BisectPinPTS(m_dmx->Reader(), pin, m_buffer, sizeof(m_buffer), target, &low, &high, &out));
            EXPECT_EQ(audio[k].pos, out.offset);
            EXPECT_EQ(audio[k].pts, out.pts);
            EXPECT_LE(m_dmx->Reads(), 60);
        }
        StreamPos out;
        ASSERT_EQ(S_OK, m_dmx->BisectPinPTS(m_dmx->Reader(), pin, m_buffer, sizeof(m_buffer), 0, &low, &high, &out));
        EXPECT_EQ(audio.front().pos, out.offset);
        // Nothing of the pin after low.
        const StreamPos late = {0, Size() - 10};
        EXPECT_EQ(S_FALSE,
                  m_dmx->BisectPinPTS(m_dmx->Reader(), pin, m_buffer, sizeof(m_buffer), 1000, &late, &high, &out));
        EXPECT_EQ(late.offset, out.offset);
    }
}

// Bisections followed by key-frame walks: in the middle of a GOP the key
// frame at or before is the GOP's own, the one after it the next GOP's, and
// the nearest the one whose timestamp lies closer.
TEST_F(PinSearch, TheBisectionsWalkToTheKeyFramesAroundTheTarget)
{
    const SearchFile files[] = {{"seek_mpeg1.mpg", FILETYPE_PROGRAM}, kFiles[1], kFiles[2]};
    for (const SearchFile& file : files) {
        SCOPED_TRACE(file.name);
        OpenFixture(file.name, file.fileType);
        // Every key frame in stream order: ffprobe gives no position for some
        // of those in a program stream, and only GOPs between two placed ones
        // are sought.
        std::vector<fixtures::ProbePacket> all, keys;
        ASSERT_TRUE(fixtures::ReadPackets(file.name, &all));
        for (const auto& p : all)
            if (p.streamIndex == m_videoIndex && p.keyFrame)
                keys.push_back(p);
        ASSERT_GE(keys.size(), 5u);
        IDmxOutputPin* video = Pin(m_videoIndex);
        ASSERT_TRUE(video);
        const StreamPos low = {keys.front().pts, 0}, high = {keys.back().pts, Size()};
        int sought = 0;
        for (size_t i = 1; i + 2 < keys.size(); ++i) {
            if (!keys[i].hasPos || !keys[i + 1].hasPos || !keys[i].hasPts || !keys[i + 1].hasPts)
                continue;
            ++sought;
            SCOPED_TRACE(i);
            // A third of a second into the GOP, and a third before its end.
            const LONGLONG early = keys[i].pts + 30000, late = keys[i + 1].pts - 30000;
            StreamPos out;
            ASSERT_EQ(S_OK, m_dmx->FindPrevIOffsetBisect(m_dmx->Reader(), video, m_buffer, sizeof(m_buffer), early,
                                                         &low, &high, &out));
            EXPECT_EQ(keys[i].pos, out.offset);
            EXPECT_EQ(keys[i].pts, out.pts);
            ASSERT_EQ(S_OK, m_dmx->FindPrevIOffsetBisect2(m_dmx->Reader(), video, late, &low, &high, &out));
            EXPECT_EQ(keys[i].pos, out.offset);
            ASSERT_EQ(S_OK, m_dmx->FindNextIOffsetBisect(m_dmx->Reader(), video, m_buffer, sizeof(m_buffer), early,
                                                         &low, &high, &out));
            EXPECT_EQ(keys[i + 1].pos, out.offset);
            EXPECT_EQ(keys[i + 1].pts, out.pts);
            ASSERT_EQ(S_OK, m_dmx->FindPTSOffsetBisect(m_dmx->Reader(), video, early, &low, &high, &out));
            EXPECT_EQ(keys[i].pos, out.offset);
            ASSERT_EQ(S_OK, m_dmx->FindPTSOffsetBisect(m_dmx->Reader(), video, late, &low, &high, &out));
            EXPECT_EQ(keys[i + 1].pos, out.offset);
        }
        EXPECT_GE(sought, 1);
    }
}

// The walks with their own buffer stop where those with the caller's do.
TEST_F(PinSearch, TheWalksWithTheirOwnBufferStopAtTheSameKeyFrames)
{
    for (const SearchFile& file : kFiles) {
        SCOPED_TRACE(file.name);
        OpenFixture(file.name, file.fileType);
        const auto keys = Packets(m_videoIndex, true);
        IDmxOutputPin* video = Pin(m_videoIndex);
        ASSERT_TRUE(video && keys.size() >= 4u);
        for (LONGLONG from : {keys[1].pos - 1, (keys[2].pos + keys[3].pos) / 2}) {
            SCOPED_TRACE(from);
            StreamPos own = {INVALIDPTS, from}, given = own;
            ASSERT_EQ(S_OK, m_dmx->GetNextIOffset(m_dmx->Reader(), video, &own));
            ASSERT_EQ(S_OK, m_dmx->GetNextIOffsetFast(m_dmx->Reader(), video, m_buffer, sizeof(m_buffer), &given));
            EXPECT_EQ(given.offset, own.offset);
            EXPECT_EQ(given.pts, own.pts);
            own = given = {INVALIDPTS, from};
            ASSERT_EQ(S_OK, m_dmx->GetPrevIOffset(m_dmx->Reader(), video, &own));
            ASSERT_EQ(S_OK, m_dmx->GetPrevIOffsetFast(m_dmx->Reader(), video, m_buffer, sizeof(m_buffer), &given));
            EXPECT_EQ(given.offset, own.offset);
            EXPECT_EQ(given.pts, own.pts);
        }
    }
}

// An elementary video file answers the backward walk from its sync points,
// without reading.
TEST_F(PinSearch, AnElementaryFileWalksBackOverItsSyncPoints)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mpeg2.m2v", &bytes));
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
    IDmxOutputPin* pin = dmx.GetPin(0);
    ASSERT_TRUE(pin);
    for (const StreamPos& sync : {StreamPos{3600, 1000}, StreamPos{7200, 5000}, StreamPos{10800, 9000}})
        pin->AddSyncPoint(&sync);
    dmx.ResetReads();
    StreamPos pos = {INVALIDPTS, 9500};
    ASSERT_EQ(S_OK, dmx.GetPrevIOffset(dmx.Reader(), pin, &pos));
    EXPECT_EQ(9000, pos.offset);
    EXPECT_EQ(10800, pos.pts);
    pos = {INVALIDPTS, 5000};
    ASSERT_EQ(S_OK, dmx.GetPrevIOffset(dmx.Reader(), pin, &pos));
    EXPECT_EQ(5000, pos.offset);
    EXPECT_EQ(0, dmx.Reads());
}

TEST_F(PinSearch, APESPacketIsSteppedOverByItsLengthField)
{
    const Bytes pes = RawPes(0xE0, Bytes(300, 0x55));
    ASSERT_EQ(306u, pes.size());
    struct Case
    {
        LONG avail;
        LONG expected;
        LONGLONG resume;
    };
    const Case cases[] = {{306, 306, -1}, {400, 306, -1}, {305, 0, 1000 + 306}, {6, 0, 1000 + 306}, {5, 0, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.avail);
        LONGLONG resume = -1;
        EXPECT_EQ(c.expected, CMpg2TSDmx::SkipPESPacket(pes.data(), c.avail, 1000, &resume));
        EXPECT_EQ(c.resume, resume);
    }
}

// The jump of a concatenation, back or forward, in a program or a transport
// stream, lies between the two positions found.
TEST_F(PinSearch, TheJumpOfAConcatenationIsBracketed)
{
    struct Case
    {
        const char* name;
        const char* firstPart;
        int fileType;
    };
    const Case cases[] = {{"cat_fwd.mpg", "c0.mpg", FILETYPE_PROGRAM},
                          {"ts_cat_back.ts", "ts_c100.ts", FILETYPE_TS188},
                          {"ts_cat_fwd.ts", "ts_c0.ts", FILETYPE_TS188}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes first;
        ASSERT_TRUE(fixtures::Read(c.firstPart, &first));
        const LONGLONG join = (LONGLONG)first.size();
        OpenFixture(c.name, c.fileType);
        // ffprobe takes a jump back for a wrap: its timestamps are cut to 33 bits.
        const LONGLONG mask = (1LL << 33) - 1;
        // The last timestamped packet of the first part and the first of the
        // second.
        LONGLONG before1 = 0, after1 = 0, lastBefore = 0, firstAfter = -1;
        for (const auto& p : m_timed) {
            if (p.pos < join) {
                before1 = p.pts & mask;
                lastBefore = p.pos;
            } else if (firstAfter < 0) {
                after1 = p.pts & mask;
                firstAfter = p.pos;
            }
        }
        ASSERT_GE(firstAfter, 0);
        const StreamPos before = {m_timed.front().pts & mask, m_timed.front().pos};
        const StreamPos after = {m_timed.back().pts & mask, m_timed.back().pos};
        StreamPos b, a;
        m_dmx->ResetReads();
        ASSERT_EQ(S_OK, m_dmx->FindDiscontinuityPTS(m_dmx->Reader(), &before, &after, &b, &a));
        EXPECT_LT(b.offset, join);
        EXPECT_GE(a.offset, join);
        // The search stops once the bracket is ten transport packets wide,
        // or when no timestamp lies between its ends.
        EXPECT_LE(a.offset - b.offset, firstAfter - lastBefore + 1880) << b.offset << " " << a.offset;
        // Each side keeps the timestamps of its part.
        EXPECT_LE(std::llabs(b.pts - before1), 90000);
        EXPECT_LE(std::llabs(a.pts - after1), 90000);
        EXPECT_LT(m_dmx->Reads(), 40);
    }
}

// Synthetic jumps over 100 transport packets. A jump forward: both parts lie
// above the first timestamp, and each probe goes to the part it lies nearer.
// A jump back with a stretch whose timestamps lie between the two parts: the
// search stops at the first probe that meets it.
TEST_F(PinSearch, SyntheticJumpsForwardAndBackWithAStretchOfNeitherPart)
{
    std::vector<LONGLONG> forward, back;
    for (int i = 0; i < 100; ++i) {
        forward.push_back(i < 50 ? 90000 + i * 3600 : 9000000 + i * 3600);
        back.push_back(i < 40 ? 9000000 + i * 3600 : (i < 60 ? 5000000 + i * 3600 : 90000 + i * 3600));
    }
    {
        Bytes bytes = SynthTransport(forward);
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.OpenTransport(bytes, FILETYPE_TS188, {{0x100, VIDEO_MPEG2, 2}}, FALSE));
        const StreamPos before = {90000, 0}, after = {9000000 + 99 * 3600, 99 * 188};
        StreamPos b, a;
        ASSERT_EQ(S_OK, dmx.FindDiscontinuityPTS(dmx.Reader(), &before, &after, &b, &a));
        EXPECT_LT(b.offset, 50 * 188);
        EXPECT_GE(a.offset, 50 * 188);
        EXPECT_LE(a.offset - b.offset, 1880 + 188);
        EXPECT_EQ(90000 + (b.offset / 188) * 3600, b.pts);
        EXPECT_EQ(9000000 + (a.offset / 188) * 3600, a.pts);
    }
    {
        Bytes bytes = SynthTransport(back);
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.OpenTransport(bytes, FILETYPE_TS188, {{0x100, VIDEO_MPEG2, 2}}, FALSE));
        const StreamPos before = {9000000, 0}, after = {90000 + 99 * 3600, 99 * 188};
        StreamPos b, a;
        Clear();
        ASSERT_EQ(S_OK, dmx.FindDiscontinuityPTS(dmx.Reader(), &before, &after, &b, &a));
        EXPECT_EQ(1, Count("CMpg2TSDmx::FindDiscontinuityPTS: PTS found is outside the expected interval"));
        EXPECT_EQ(before.offset, b.offset);
        EXPECT_EQ(after.offset, a.offset);
        // Without the stretch the join is found.
        for (int i = 40; i < 60; ++i)
            back[i] = 9000000 + i * 3600;
        bytes = SynthTransport(back);
        SearchDmx joined;
        ASSERT_EQ(S_OK, joined.OpenTransport(bytes, FILETYPE_TS188, {{0x100, VIDEO_MPEG2, 2}}, FALSE));
        ASSERT_EQ(S_OK, joined.FindDiscontinuityPTS(joined.Reader(), &before, &after, &b, &a));
        EXPECT_LT(b.offset, 60 * 188);
        EXPECT_GE(a.offset, 60 * 188);
        EXPECT_LE(a.offset - b.offset, 1880 + 188);
    }
}

}  // namespace
