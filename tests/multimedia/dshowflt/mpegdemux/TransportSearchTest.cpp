// The timestamp searches over transport streams of 188- and 192-byte packets,
// which the open refuses and the tests therefore set up directly: against
// ffprobe's packet list, and over synthetic streams for the end-of-input
// rules.
#include "FileDetection.h"
#include "Fixtures.h"
#include "SearchChecks.h"
#include "SearchDmx.h"
#include "StreamKindMapping.h"
#include "TSPacketWalker.h"

#include <gtest/gtest.h>
#include <mfapi.h>

#include <algorithm>
#include <cstdlib>
#include <random>

using namespace searchtest;
using namespace packettest;

namespace {

struct TransportFile
{
    const char* name;
    int fileType;
};

const TransportFile kSeekFiles[] = {{"ts_seek.ts", FILETYPE_TS188}, {"ts_seek.m2ts", FILETYPE_TS192}};

class TransportSearch : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }

    // Opens a fixture with one pin per stream ffprobe lists (MPEG-2 video,
    // MPEG audio); m_pids[i] is the PID of ffprobe's stream i.
    void OpenFixture(const TransportFile& file)
    {
        ASSERT_TRUE(fixtures::Read(file.name, &m_bytes));
        std::vector<fixtures::ProbeFields> streams;
        ASSERT_TRUE(fixtures::ReadStreams(file.name, &streams));
        std::vector<SearchDmx::TransportPin> pins;
        m_pids.clear();
        m_videoIndex = -1;
        for (size_t i = 0; i < streams.size(); ++i) {
            const LONG pid = strtol(streams[i].Get("id").c_str(), nullptr, 16);
            const bool video = streams[i].Get("codec_type") == "video";
            if (video && m_videoIndex < 0)
                m_videoIndex = (int)i;
            pins.push_back(video ? SearchDmx::TransportPin{pid, VIDEO_MPEG2, 2}
                                 : SearchDmx::TransportPin{pid, AUDIO_MPEG1, 3});
            m_pids.push_back(pid);
        }
        m_dmx.reset(new SearchDmx());
        ASSERT_EQ(S_OK, m_dmx->OpenTransport(m_bytes, file.fileType, pins));
        m_timed = TimedPackets(file.name);
        ASSERT_GT(m_timed.size(), 10u);
    }
    LONGLONG Size() const { return (LONGLONG)m_bytes.size(); }
    IDmxOutputPin* Video() { return m_dmx->PinByPID(m_pids[m_videoIndex]); }
    // The video key frames ffprobe marks, by offset.
    std::vector<fixtures::ProbePacket> VideoKeys() const
    {
        std::vector<fixtures::ProbePacket> keys;
        for (const auto& p : m_timed)
            if (p.streamIndex == m_videoIndex && p.keyFrame)
                keys.push_back(p);
        return keys;
    }

    Bytes m_bytes;
    std::unique_ptr<SearchDmx> m_dmx;
    std::vector<LONG> m_pids;
    int m_videoIndex = -1;
    std::vector<fixtures::ProbePacket> m_timed;
    BYTE m_buffer[8192];
};

// The first timestamp at or after an offset is that of the first PES packet
// with a PTS whose first transport packet starts there or later, also from
// offsets inside a packet.
TEST_F(TransportSearch, ForwardScansFindTheFirstTimestampedPacketAtOrAfterTheOffset)
{
    for (const TransportFile& file : kSeekFiles) {
        SCOPED_TRACE(file.name);
        OpenFixture(file);
        ExpectNextPTSAtOrAfter(
            *m_dmx, m_buffer, sizeof(m_buffer), m_timed, Size(),
            {0, 1, 187, 188, 8191, Size() / 3, Size() / 2 + 5, m_timed.back().pos, m_timed.back().pos + 1, Size() - 1},
            8000);
    }
}

// Each pin's first timestamp from one scan over all pins, and the one-pin
// scan of the audio pin, are ffprobe's first packets of those streams.
TEST_F(TransportSearch, EveryEntryClosesWithItsStreamsFirstPacket)
{
    for (const TransportFile& file : kSeekFiles) {
        SCOPED_TRACE(file.name);
        OpenFixture(file);
        PTSSearchArray array;
        ASSERT_EQ(S_OK, m_dmx->AllocPTSSearchArray(&array, FALSE, nullptr));
        ASSERT_EQ((int)m_pids.size(), array.count);
        const StreamPos limit = {MAX_INT64, Size()};
        ASSERT_EQ(S_OK, m_dmx->GetNextPTS2(m_dmx->Reader(), m_buffer, sizeof(m_buffer), 0, &limit, &array));
        for (size_t i = 0; i < m_pids.size(); ++i) {
            const fixtures::ProbePacket* first = nullptr;
            for (const auto& p : m_timed)
                if (p.streamIndex == (int)i && !first)
                    first = &p;
            ASSERT_TRUE(first);
            const PTSSearchEntry* e = FindPTSSearchEntry(array, (int)m_pids[i], -1);
            ASSERT_TRUE(e);
            EXPECT_EQ(first->pos, e->found.offset);
            EXPECT_EQ(first->pts, e->found.pts);
            EXPECT_EQ(TransportPacketSize(file.fileType), e->packetSize);
        }
        // A range that ends before any timestamp: 3 and the limit's timestamp.
        ResetPTSSearchArray(array);
        array.remaining = array.count;
        const StreamPos shortLimit = {4242, 188};
        EXPECT_EQ(3, m_dmx->GetNextPTS2(m_dmx->Reader(), m_buffer, 376, 0, &shortLimit, &array));
        EXPECT_EQ(4242, array.entries[0].found.pts);
    }
}

// Backward scans step through windows of whole packets below the offset; each
// finds the first timestamped packet of the nearest window that has one.
TEST_F(TransportSearch, BackwardScansFindTheFirstTimestampOfTheNearestWindow)
{
    for (const TransportFile& file : kSeekFiles) {
        SCOPED_TRACE(file.name);
        OpenFixture(file);
        const LONG packet = TransportPacketSize(file.fileType);
        const LONGLONG span = (LONGLONG)sizeof(m_buffer) / packet * packet;
        PTSSearchArray array;
        ASSERT_EQ(S_OK, m_dmx->AllocPTSSearchArray(&array, TRUE, nullptr));
        EXPECT_EQ(S_FALSE, m_dmx->GetPrevPTS2(m_dmx->Reader(), m_buffer, sizeof(m_buffer), 8192, &array));
        for (LONGLONG offset : {Size() / 2, Size() / 2 + 100, Size() - 1, 20000LL}) {
            SCOPED_TRACE(offset);
            const fixtures::ProbePacket* expected = nullptr;
            for (LONGLONG end = offset / packet * packet; end > 0 && !expected; end -= span) {
                for (const auto& p : m_timed)
                    if (p.pos >= end - span && p.pos < end) {
                        expected = &p;
                        break;
                    }
            }
            ASSERT_TRUE(expected);
            StreamPos found;
            ASSERT_EQ(S_OK, m_dmx->GetPrevPTS(m_dmx->Reader(), m_buffer, sizeof(m_buffer), offset, &found));
            EXPECT_EQ(expected->pos, found.offset);
            EXPECT_EQ(expected->pts, found.pts);
        }
        // The position of an offset: forward first.
        StreamPos pos;
        ASSERT_EQ(S_OK, m_dmx->GetPos(Size() / 2, &pos));
        EXPECT_GE(pos.offset, Size() / 2);
    }
}

// The search by timestamp lands at or before every target, within 0.5 s, on
// a packet ffprobe lists.
TEST_F(TransportSearch, BinarySearchLandsOnAListedPacketAtOrBeforeTheTarget)
{
    for (const TransportFile& file : kSeekFiles) {
        SCOPED_TRACE(file.name);
        OpenFixture(file);
        ExpectSearchesLandOnListedPackets(*m_dmx, m_buffer, sizeof(m_buffer), m_timed, Size(), 24);
    }
}

// The key-frame walks stop at the key frames ffprobe marks, forward and
// backward, and record them as sync points.
TEST_F(TransportSearch, KeyFrameWalksStopAtTheKeyFramesFFprobeMarks)
{
    for (const TransportFile& file : kSeekFiles) {
        SCOPED_TRACE(file.name);
        OpenFixture(file);
        const std::vector<fixtures::ProbePacket> keys = VideoKeys();
        ASSERT_GE(keys.size(), 6u);
        IDmxOutputPin* video = Video();
        ASSERT_TRUE(video);
        ExpectKeyFrameWalks(*m_dmx, video, m_buffer, sizeof(m_buffer), keys,
                            {0, keys[0].pos + 1, (keys[2].pos + keys[3].pos) / 2, keys[4].pos, Size() - 1});
        // Past the last key frame the walk ends at the end of the data.
        StreamPos pos = {INVALIDPTS, keys.back().pos + 1};
        EXPECT_EQ(S_FALSE, m_dmx->GetNextIOffsetFast(m_dmx->Reader(), video, m_buffer, sizeof(m_buffer), &pos));
        EXPECT_EQ(Size(), pos.offset);
        EXPECT_GE(video->GetSyncPoints()->GetCount(), 4);
    }
}

// The first and the last timestamp of the input: the smallest first one of
// the streams, and each stream's largest (with reordered pictures not that of
// its last packet), read from the last few windows only.
TEST_F(TransportSearch, TheExtentIsThatOfTheStreamsFFprobeLists)
{
    const TransportFile files[] = {{"ts_seek.ts", FILETYPE_TS188},
                                   {"ts_seek.m2ts", FILETYPE_TS192},
                                   {"ts_188.ts", FILETYPE_TS188},
                                   {"ts_192.m2ts", FILETYPE_TS192}};
    for (const TransportFile& file : files) {
        SCOPED_TRACE(file.name);
        OpenFixture(file);
        m_dmx->SetMaxFrameDuration(400000);
        LONGLONG firstPTS = MAX_INT64;
        std::vector<const fixtures::ProbePacket*> largest(m_pids.size(), nullptr);
        std::vector<bool> seen(m_pids.size(), false);
        for (const auto& p : m_timed) {
            if (!seen[p.streamIndex])
                firstPTS = std::min<LONGLONG>(firstPTS, p.pts);
            seen[p.streamIndex] = true;
            if (!largest[p.streamIndex] || p.pts > largest[p.streamIndex]->pts)
                largest[p.streamIndex] = &p;
        }
        StreamPos first;
        ASSERT_EQ(S_OK, m_dmx->GetStreamFirstPTS(m_dmx->Reader(), &first, FALSE));
        EXPECT_EQ(firstPTS, first.pts);

        PTSSearchArray array;
        ASSERT_EQ(S_OK, m_dmx->AllocPTSSearchArray(&array, FALSE, nullptr));
        m_dmx->ResetReads();
        ASSERT_EQ(S_OK, m_dmx->GetLastPTS(m_dmx->Reader(), Size(), m_buffer, sizeof(m_buffer), &array));
        EXPECT_LE(m_dmx->Reads(), 8);
        LONGLONG lastPTS = 0;
        for (size_t i = 0; i < m_pids.size(); ++i) {
            SCOPED_TRACE(i);
            const PTSSearchEntry* e = FindPTSSearchEntry(array, (int)m_pids[i], -1);
            ASSERT_TRUE(e && largest[i]);
            EXPECT_EQ(largest[i]->pts, e->found.pts);
            EXPECT_EQ(largest[i]->pos, e->found.offset);
            lastPTS = std::max<LONGLONG>(lastPTS, largest[i]->pts);
        }
        StreamPos last;
        ASSERT_EQ(S_OK, m_dmx->GetStreamLastPTS(m_dmx->Reader(), &last, FALSE, nullptr));
        EXPECT_EQ(lastPTS, last.pts);
    }
}

// Damaged transport streams: every scan ends within a number of reads
// bounded by the input's length, and what the forward scan finds is a packet
// of the stream.
TEST_F(TransportSearch, DamagedInputsEndEveryScanWithinBoundedReads)
{
    OpenFixture(kSeekFiles[0]);
    const Bytes good = m_bytes;
    std::mt19937 random(11);
    std::vector<std::pair<std::string, Bytes>> inputs;
    inputs.push_back({"truncated", Bytes(good.begin(), good.begin() + good.size() * 2 / 3 + 77)});
    Bytes flipped = good;
    for (int i = 0; i < 400; ++i)
        flipped[random() % flipped.size()] ^= (BYTE)(1 + random() % 255);
    inputs.push_back({"flips", flipped});
    Bytes syncs = good;
    std::fill(syncs.begin() + 100000, syncs.begin() + 300000, (BYTE)0x47);
    inputs.push_back({"sync_bytes", syncs});
    Bytes shifted = good;
    shifted.insert(shifted.begin() + 50001, 97, 0x00);
    inputs.push_back({"shifted", shifted});
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.first);
        const Bytes& bytes = input.second;
        SearchDmx dmx;
        ASSERT_EQ(S_OK,
                  dmx.OpenTransport(bytes, FILETYPE_TS188, {{m_pids[0], VIDEO_MPEG2, 2}, {m_pids[1], AUDIO_MPEG1, 3}}));
        dmx.SetMaxFrameDuration(400000);
        const LONGLONG size = (LONGLONG)bytes.size();
        const int bound = (int)(size / 8000) + 16;
        const StreamPos limit = {MAX_INT64, size};
        for (LONGLONG from : {0LL, size / 3, size - 5000}) {
            StreamPos found;
            dmx.ResetReads();
            if (dmx.GetNextPTS(dmx.Reader(), m_buffer, sizeof(m_buffer), from, &limit, &found) == S_OK) {
                EXPECT_GE(found.offset, from);
            }
            EXPECT_LE(dmx.Reads(), bound);
            dmx.ResetReads();
            dmx.GetPrevPTS(dmx.Reader(), m_buffer, sizeof(m_buffer), from, &found);
            EXPECT_LE(dmx.Reads(), 0x80000 / 8000 + 16);
            StreamPos pos = {INVALIDPTS, from};
            dmx.ResetReads();
            dmx.GetNextIOffsetFast(dmx.Reader(), dmx.GetPin(0), m_buffer, sizeof(m_buffer), &pos);
            EXPECT_LE(dmx.Reads(), 2 * bound);
            pos = {INVALIDPTS, from};
            dmx.ResetReads();
            dmx.GetPrevIOffsetFast(dmx.Reader(), dmx.GetPin(0), m_buffer, sizeof(m_buffer), &pos);
            EXPECT_LE(dmx.Reads(), 2 * bound);
        }
        StreamPos last;
        dmx.ResetReads();
        dmx.GetStreamLastPTS(dmx.Reader(), &last, FALSE, nullptr);
        EXPECT_LE(dmx.Reads(), bound);
    }
}

// The end-of-input walk over windows of ten packets: a timestamp more than
// 2 s above the largest one, in a packet before it, comes from before a jump
// back and ends the search with the largest one after the jump; a jump
// forward inside a window takes the later timestamp; exactly 2 s above is
// still a timestamp of the same part.
TEST_F(TransportSearch, TheEndWalkStopsAtAJumpBackAndFollowsAJumpForward)
{
    struct Case
    {
        const char* name;
        std::vector<LONGLONG> timestamps;
        LONGLONG expectedPTS;
        int expectedPacket;
    };
    // Before a jump back: 30 packets from 9 000 000; after it two timestamps
    // in the last two windows, the rest continuations.
    std::vector<LONGLONG> back;
    for (int i = 0; i < 30; ++i)
        back.push_back(9000000 + i * 3600);
    for (int i = 0; i < 20; ++i)
        back.push_back(i == 0 ? 90000 : (i == 10 ? 93600 : -1));
    // The same with the part before lying exactly 2 s (180000 ticks) or one
    // tick more above the part after it.
    std::vector<LONGLONG> edge = back, over = back;
    for (int i = 0; i < 30; ++i) {
        edge[i] = 93600 + 180000;
        over[i] = 93600 + 180001;
    }
    // A jump forward between the last two timestamps of the last window.
    std::vector<LONGLONG> forward;
    for (int i = 0; i < 40; ++i)
        forward.push_back(90000 + i * 3600);
    for (int i = 0; i < 5; ++i)
        forward.push_back(9000000 + i * 3600);
    const Case cases[] = {
        {"jump_back", back, 93600, 40},
        // The first of the equal timestamps before the one after them.
        {"exactly_2s", edge, 93600 + 180000, 20},
        {"over_2s", over, 93600, 40},
        {"jump_forward", forward, 9000000 + 4 * 3600, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = SynthTransport(c.timestamps);
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.OpenTransport(bytes, FILETYPE_TS188, {{0x100, VIDEO_MPEG2, 2}}, FALSE));
        dmx.SetMaxFrameDuration(400000);
        PTSSearchArray array;
        ASSERT_EQ(S_OK, dmx.AllocPTSSearchArray(&array, FALSE, nullptr));
        ASSERT_EQ(5, array.entries[0].count);
        ASSERT_EQ(S_OK, dmx.GetLastPTS(dmx.Reader(), (LONGLONG)bytes.size(), m_buffer, 1880, &array));
        EXPECT_EQ(c.expectedPTS, array.entries[0].found.pts);
        EXPECT_EQ(c.expectedPacket * 188, array.entries[0].found.offset);
        EXPECT_EQ(0, array.entries[0].open);
    }
}

}  // namespace
