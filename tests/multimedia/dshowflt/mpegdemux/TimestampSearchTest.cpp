// The timestamp searches over real program streams against ffprobe's packet
// list, and over synthetic streams whose timestamps are known by
// construction; read counts come from the byte stream under the reader.
#include "Fixtures.h"
#include "FileDetection.h"
#include "SearchChecks.h"
#include "SearchDmx.h"

#include <gtest/gtest.h>
#include <mfapi.h>

#include <algorithm>
#include <random>

using namespace searchtest;
using namespace packettest;

namespace {

class Search : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }

    BYTE m_buffer[8192];
};

// The first timestamp at or after an offset is that of the first PES packet
// with a PTS whose start code lies there or later.
TEST_F(Search, GetNextPTSFindsTheFirstTimestampedPacketAtOrAfterTheOffset)
{
    const std::string name = "ps_mpeg2_mp2.vob";
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
    const auto timed = TimedPackets(name);
    ASSERT_GT(timed.size(), 10u);
    const LONGLONG size = (LONGLONG)bytes.size();
    // The packet lies within a few reads of the offset.
    ExpectNextPTSAtOrAfter(
        dmx, m_buffer, sizeof(m_buffer), timed, size,
        {0, 31, 32, 8191, 8192, size / 2, size / 2 + 3, timed.back().pos, timed.back().pos + 1, size - 1}, 8192);
}

// A start code that straddles two reads is found: the last 3 bytes of each
// read are read again.
TEST_F(Search, AStartCodeSplitAcrossTwoReadsIsFound)
{
    for (LONG split : {1, 2, 3}) {
        SCOPED_TRACE(split);
        // A pack, then padding up to a video PES whose start code begins
        // split bytes before the end of the first read.
        Bytes bytes = Mpeg2Pack();
        const LONG at = 8192 - split;
        Bytes filler((size_t)(at - bytes.size() - 6), 0xFF);
        Bytes padding = RawPes(0xBE, filler);
        bytes.insert(bytes.end(), padding.begin(), padding.end());
        ASSERT_EQ((size_t)at, bytes.size());
        Bytes pes = Mpeg2Pes(0xE0, PtsOnly(123456), Bytes(100, 0x55), 2);
        bytes.insert(bytes.end(), pes.begin(), pes.end());
        Bytes rest = SynthProgramStream(8, 200000, 3600);
        bytes.insert(bytes.end(), rest.begin(), rest.end());

        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
        const StreamPos limit = {MAX_INT64, (LONGLONG)bytes.size()};
        StreamPos found;
        ASSERT_EQ(S_OK, dmx.GetNextPTS(dmx.Reader(), m_buffer, sizeof(m_buffer), 0, &limit, &found));
        EXPECT_EQ(at, found.offset);
        EXPECT_EQ(123456, found.pts);
        EXPECT_EQ(2, dmx.Reads());
    }
}

// The short last read of the input is walked too, and a range that ends
// closes every entry with the limit's timestamp.
TEST_F(Search, TheLastShortReadIsWalkedAndAnEndedRangeAnswers3)
{
    Bytes bytes = SynthProgramStream(600, 90000, 3600);
    bytes.resize(bytes.size() - 1000);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    const LONGLONG lastPack = ((LONGLONG)bytes.size() / SYNTH_PACK_SIZE) * SYNTH_PACK_SIZE;
    StreamPos found;
    const StreamPos limit = {MAX_INT64, (LONGLONG)bytes.size()};
    ASSERT_EQ(S_OK, dmx.GetNextPTS(dmx.Reader(), m_buffer, sizeof(m_buffer), lastPack - 100, &limit, &found));
    EXPECT_EQ(lastPack + 14, found.offset);

    PTSSearchArray array;
    ASSERT_EQ(S_OK, dmx.AllocPTSSearchArray(&array, FALSE, nullptr));
    ASSERT_EQ(2, array.count);
    const StreamPos shortLimit = {777, 8192};
    // Video every pack, audio every fourth: both close inside one read.
    EXPECT_EQ(S_OK, dmx.GetNextPTS2(dmx.Reader(), m_buffer, sizeof(m_buffer), 0, &shortLimit, &array));
    ResetPTSSearchArray(array);
    array.remaining = 2;
    // From the last bytes on nothing follows: 3, the entries closed with the
    // limit's timestamp and the scan's start.
    const LONGLONG from = (LONGLONG)bytes.size() - 10;
    const StreamPos endLimit = {777, (LONGLONG)bytes.size()};
    EXPECT_EQ(3, dmx.GetNextPTS2(dmx.Reader(), m_buffer, sizeof(m_buffer), from, &endLimit, &array));
    for (int i = 0; i < array.count; ++i) {
        EXPECT_EQ(0, array.entries[i].open);
        EXPECT_EQ(777, array.entries[i].found.pts);
        EXPECT_EQ(from, array.entries[i].found.offset);
        EXPECT_EQ(PTS_SEARCH_NO_PACKET, array.entries[i].packetSize);
    }
}

// A data pin's PES packet without a PTS closes its entry in a forward scan
// with the limit's timestamp; video and audio pins wait for a PTS.
TEST_F(Search, ADataPacketWithoutPTSClosesItsEntryWithTheLimit)
{
    Bytes bytes;
    for (int i = 0; i < 400; ++i) {
        Bytes pack = Mpeg2Pack();
        bytes.insert(bytes.end(), pack.begin(), pack.end());
        // Private stream 1 with an AC-3 substream byte, never a PTS, and
        // video packets whose PTS appears only from pack 300 on.
        Bytes priv = Mpeg2Pes(0xBD, {}, Bytes{0x80, 1, 0, 1, 0x55, 0x55}, 0);
        bytes.insert(bytes.end(), priv.begin(), priv.end());
        Bytes video =
            i >= 300 ? Mpeg2Pes(0xE0, PtsOnly(5000 + i), Bytes(900, 0x55), 2) : Mpeg2Pes(0xE0, {}, Bytes(900, 0x55), 0);
        bytes.insert(bytes.end(), video.begin(), video.end());
    }
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    ASSERT_EQ(2, dmx.GetPinCount());
    PTSSearchArray array;
    ASSERT_EQ(S_OK, dmx.AllocPTSSearchArray(&array, FALSE, nullptr));
    const StreamPos limit = {4242, (LONGLONG)bytes.size()};
    ASSERT_EQ(S_OK, dmx.GetNextPTS2(dmx.Reader(), m_buffer, sizeof(m_buffer), 100, &limit, &array));
    const PTSSearchEntry* data = FindPTSSearchEntry(array, 0x1BD, -1);
    const PTSSearchEntry* video = FindPTSSearchEntry(array, 0x1E0, -1);
    ASSERT_TRUE(data && video);
    EXPECT_EQ(4242, data->found.pts);
    EXPECT_EQ(100, data->found.offset);
    EXPECT_EQ(5300, video->found.pts);
}

// Elementary files: audio answers 3 from every forward scan without reading,
// video answers from its pin's sync points without reading.
TEST_F(Search, ElementaryFilesAnswerWithoutReading)
{
    struct Case
    {
        const char* name;
        HRESULT expected;
    } cases[] = {{"es_mp2.mp2", 3}, {"es_ac3.ac3", 3}, {"es_mpeg2.m2v", S_OK}, {"es_h264.h264", S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(c.name, &bytes));
        SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
        IDmxOutputPin* pin = dmx.GetPin(0);
        ASSERT_TRUE(pin);
        const StreamPos sync = {9000, 5000};
        pin->AddSyncPoint(&sync);
        dmx.ResetReads();
        PTSSearchArray array;
        ASSERT_EQ(S_OK, dmx.AllocPTSSearchArray(&array, TRUE, nullptr));
        const StreamPos limit = {MAX_INT64, (LONGLONG)bytes.size()};
        EXPECT_EQ(c.expected, dmx.GetNextPTS2(dmx.Reader(), m_buffer, sizeof(m_buffer), 4000, &limit, &array));
        EXPECT_EQ(0, dmx.Reads());
        if (c.expected == S_OK) {
            EXPECT_EQ(5000, array.entries[0].found.offset);
            EXPECT_EQ(9000, array.entries[0].found.pts);
            // Beyond the limit the sync point does not count.
            ResetPTSSearchArray(array);
            const StreamPos closeLimit = {MAX_INT64, 4500};
            EXPECT_EQ(3, dmx.GetNextPTS2(dmx.Reader(), m_buffer, sizeof(m_buffer), 4000, &closeLimit, &array));
        }
    }
}

// A backward scan from below the buffer size answers S_FALSE at once; from
// further on it finds the first timestamp of the nearest window below.
TEST_F(Search, BackwardScans)
{
    Bytes bytes = SynthProgramStream(400, 90000, 3600);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    PTSSearchArray array;
    ASSERT_EQ(S_OK, dmx.AllocPTSSearchArray(&array, TRUE, nullptr));
    for (LONGLONG offset : {0LL, 100LL, 8191LL, 8192LL}) {
        EXPECT_EQ(S_FALSE, dmx.GetPrevPTS2(dmx.Reader(), m_buffer, sizeof(m_buffer), offset, &array)) << offset;
    }
    EXPECT_EQ(0, dmx.Reads());

    // The window [offset - 8192, offset) holds 4 packs; its first timestamp.
    const LONGLONG offset = 100 * SYNTH_PACK_SIZE;
    StreamPos found;
    ASSERT_EQ(S_OK, dmx.GetPrevPTS(dmx.Reader(), m_buffer, sizeof(m_buffer), offset, &found));
    EXPECT_EQ(96 * SYNTH_PACK_SIZE + 14, found.offset);
    EXPECT_EQ(90000 + 96 * 3600, found.pts);
    EXPECT_EQ(1, dmx.Reads());

    // GetPos: forward first; near the end backward.
    ASSERT_EQ(S_OK, dmx.GetPos(offset + 15, &found));
    EXPECT_EQ(101 * SYNTH_PACK_SIZE + 14, found.offset);
    ASSERT_EQ(S_OK, dmx.GetPos((LONGLONG)bytes.size() - 20, &found));
    EXPECT_EQ(396 * SYNTH_PACK_SIZE + 14, found.offset);
}

struct BinaryCase
{
    const char* name;
    int packs;
    LONGLONG step;  // PTS step per pack; 0: every timestamp equal
    double target;  // fraction of the range
};

class BinarySearch : public Search, public ::testing::WithParamInterface<BinaryCase>
{};

// The found timestamp lies at or before the target and within 0.5 s of it, and
// the reads stay few (interpolation, then bisection) whatever the file size.
TEST_P(BinarySearch, FindsTheLastPositionAtOrBeforeTheTarget)
{
    const BinaryCase c = GetParam();
    const LONGLONG start = 900000;
    Bytes bytes = SynthProgramStream(c.packs, start, c.step);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    StreamPos low = {start, 0};
    StreamPos high = {start + (LONGLONG)(c.packs - 1) * c.step, (LONGLONG)bytes.size()};
    const LONGLONG target = start + (LONGLONG)(c.target * (double)(high.pts - start));
    StreamPos out;
    dmx.ResetReads();
    ASSERT_EQ(S_OK, dmx.GetPrevOffsetBinarySearch(dmx.Reader(), m_buffer, sizeof(m_buffer), target, &low, &high, &out));
    EXPECT_LE(out.pts, target);
    EXPECT_LE(target - out.pts, 45000);
    EXPECT_LE(dmx.Reads(), 60) << "reads";
    // The found position is a packet of the stream.
    EXPECT_EQ(14, out.offset % SYNTH_PACK_SIZE);
    EXPECT_EQ(start + (out.offset / SYNTH_PACK_SIZE) * c.step, out.pts);
}

INSTANTIATE_TEST_SUITE_P(Files, BinarySearch,
                         ::testing::Values(BinaryCase{"small_mid", 600, 3600, 0.5},
                                           BinaryCase{"small_start", 600, 3600, 0.001},
                                           BinaryCase{"small_end", 600, 3600, 0.999},
                                           BinaryCase{"big_quarter", 5000, 3600, 0.25},
                                           BinaryCase{"big_fine", 5000, 360, 0.7}, BinaryCase{"flat", 2000, 0, 0.5}),
                         [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

// On a real program stream (video with B frames and audio) every target gets a
// position at or before it, within 0.5 s, in a few reads.
TEST_F(Search, BinarySearchOnARealFile)
{
    const std::string name = "seek_mpeg2.vob";
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    const auto timed = TimedPackets(name);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
    ExpectSearchesLandOnListedPackets(dmx, m_buffer, sizeof(m_buffer), timed, (LONGLONG)bytes.size(), 24);
}

// A target below the first timestamp after low gives that first position;
// timestamps that are all equal end the search after two probes without
// progress.
TEST_F(Search, BinarySearchEdges)
{
    Bytes bytes = SynthProgramStream(1000, 900000, 3600);
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, FALSE));
    StreamPos low = {900000, 0}, high = {900000 + 999 * 3600, (LONGLONG)bytes.size()}, out;
    ASSERT_EQ(S_OK, dmx.GetPrevOffsetBinarySearch(dmx.Reader(), m_buffer, sizeof(m_buffer), 1000, &low, &high, &out));
    EXPECT_EQ(14, out.offset);
    EXPECT_EQ(900000, out.pts);

    // The high bound without a timestamp: bisection only.
    low = {900000, 0};
    high = {INVALIDPTS, (LONGLONG)bytes.size()};
    const LONGLONG target = 900000 + 500 * 3600 + 100;
    ASSERT_EQ(S_OK, dmx.GetPrevOffsetBinarySearch(dmx.Reader(), m_buffer, sizeof(m_buffer), target, &low, &high, &out));
    EXPECT_EQ(900000 + 500 * 3600, out.pts);

    // Nothing after low: S_FALSE with low.
    low = {1, (LONGLONG)bytes.size() - 3};
    high = {INVALIDPTS, (LONGLONG)bytes.size()};
    EXPECT_EQ(S_FALSE,
              dmx.GetPrevOffsetBinarySearch(dmx.Reader(), m_buffer, sizeof(m_buffer), target, &low, &high, &out));
    EXPECT_EQ(low.offset, out.offset);
}

// Key-frame walks over a real MPEG-2 program stream: the next and previous
// key frames are those ffprobe marks, and they enter the sync points.
TEST_F(Search, KeyFrameWalksStopAtTheKeyFramesFFprobeMarks)
{
    const std::string name = "ps_mpeg2_mp2.vob";
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
    IDmxOutputPin* video = dmx.PinByPID(0x1E0);
    ASSERT_TRUE(video);
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    int videoIndex = 0;
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].Get("codec_type") == "video")
            videoIndex = (int)i;
    std::vector<fixtures::ProbePacket> keys;
    for (const auto& p : TimedPackets(name))
        if (p.streamIndex == videoIndex && p.keyFrame)
            keys.push_back(p);
    ASSERT_GE(keys.size(), 2u);

    ExpectKeyFrameWalks(dmx, video, m_buffer, sizeof(m_buffer), keys,
                        {0LL, keys[0].pos + 1, (keys[0].pos + keys[1].pos) / 2, keys[1].pos});
    EXPECT_GE(video->GetSyncPoints()->GetCount(), 2);
}

// In an H.264 program stream most key pictures begin inside a packet, after
// the last pictures of the GOP before: walking back from the end stops once
// per key picture ffprobe counts, at the packets it names among them.
TEST_F(Search, BackwardWalkFindsKeyPicturesThatBeginInsidePackets)
{
    const std::string name = "seek_h264.vob";
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
    IDmxOutputPin* video = dmx.PinByPID(0x1E2);
    ASSERT_TRUE(video);
    std::vector<fixtures::ProbePacket> all;
    ASSERT_TRUE(fixtures::ReadPackets(name, &all));
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    int videoIndex = 0;
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].Get("codec_type") == "video")
            videoIndex = (int)i;
    size_t keyCount = 0;
    std::vector<fixtures::ProbePacket> placed;
    for (const auto& p : all) {
        if (p.streamIndex != videoIndex || !p.keyFrame)
            continue;
        ++keyCount;
        if (p.hasPos && p.hasPts)
            placed.push_back(p);
    }
    ASSERT_GE(keyCount, 4u);
    ASSERT_LT(placed.size(), keyCount);

    std::vector<StreamPos> stops;
    StreamPos pos = {INVALIDPTS, (LONGLONG)bytes.size()};
    while (stops.size() <= keyCount) {
        HRESULT hr = dmx.GetPrevIOffsetFast(dmx.Reader(), video, m_buffer, sizeof(m_buffer), &pos);
        if (hr != S_OK)
            break;
        ASSERT_TRUE(stops.empty() || pos.offset < stops.back().offset);
        ASSERT_TRUE(IsValueSet(pos.pts));
        stops.push_back(pos);
        if (pos.offset == 0)
            break;
        pos = {INVALIDPTS, pos.offset - 1};
    }
    EXPECT_EQ(keyCount, stops.size());
    for (const auto& k : placed) {
        SCOPED_TRACE(k.pos);
        bool stopped = false;
        for (const StreamPos& s : stops)
            stopped = stopped || (s.offset == k.pos && s.pts == k.pts);
        EXPECT_TRUE(stopped);
    }
}

// The jump of a concatenation is found between the last position of the first
// part and the first of the second.
TEST_F(Search, FindDiscontinuityPTSBracketsTheJoin)
{
    Bytes first, joined;
    ASSERT_TRUE(fixtures::Read("c100.mpg", &first));
    ASSERT_TRUE(fixtures::Read("cat_back.mpg", &joined));
    const auto timed = TimedPackets("cat_back.mpg");
    SearchDmx dmx;
    ASSERT_EQ(S_OK, dmx.Open(joined, TRUE));
    // ffprobe takes the jump back for a wrap: its timestamps are cut to 33 bits.
    const StreamPos before = {timed.front().pts & ((1LL << 33) - 1), timed.front().pos};
    const StreamPos after = {timed.back().pts & ((1LL << 33) - 1), timed.back().pos};
    StreamPos b, a;
    const StreamPos unset = {INVALIDPTS, 0};
    EXPECT_EQ(2, dmx.FindDiscontinuityPTS(dmx.Reader(), &before, &unset, &b, &a));
    ASSERT_EQ(S_OK, dmx.FindDiscontinuityPTS(dmx.Reader(), &before, &after, &b, &a));
    const LONGLONG join = (LONGLONG)first.size();
    EXPECT_LT(b.offset, join);
    EXPECT_GE(a.offset, join);
    EXPECT_LT(a.offset - b.offset, 2 * 1880 + 4096) << b.offset << " " << a.offset << " " << b.pts << " " << a.pts;
    EXPECT_GT(b.pts, 100 * 90000);
    EXPECT_LT(a.pts, 10 * 90000);
    EXPECT_LT(dmx.Reads(), 40);
}

// Damaged inputs: every scan ends within a number of reads bounded by the
// input's length.
TEST_F(Search, DamagedInputsEndEveryScanWithinBoundedReads)
{
    Bytes good;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &good));
    std::mt19937 random(7);
    std::vector<std::pair<std::string, Bytes>> inputs;
    inputs.push_back({"truncated", Bytes(good.begin(), good.begin() + good.size() * 2 / 3 + 5)});
    Bytes bigHole = SynthProgramStream(300, 90000, 3600);
    bigHole.insert(bigHole.begin() + 300000, 1048576, 0xFF);
    inputs.push_back({"hole", bigHole});
    Bytes endHole = SynthProgramStream(2000, 90000, 3600);
    std::fill(endHole.end() - 1048576, endHole.end(), 0xFF);
    inputs.push_back({"hole_at_the_end", endHole});
    Bytes zeroLength = SynthProgramStream(400, 90000, 3600);
    for (size_t at = 14; at + 6 < zeroLength.size(); at += SYNTH_PACK_SIZE)
        zeroLength[at + 4] = zeroLength[at + 5] = 0;
    inputs.push_back({"pes_length_0", zeroLength});
    Bytes flipped = good;
    for (int i = 0; i < 300; ++i)
        flipped[random() % flipped.size()] ^= (BYTE)(1 + random() % 255);
    inputs.push_back({"flips", flipped});
    Bytes starts = SynthProgramStream(300, 90000, 3600);
    for (size_t at = 100; at + 4 < starts.size(); at += 97) {
        starts[at] = 0;
        starts[at + 1] = 0;
        starts[at + 2] = 1;
        starts[at + 3] = (BYTE)(0xC0 + random() % 0x40);
    }
    inputs.push_back({"false_start_codes", starts});

    for (const auto& input : inputs) {
        SCOPED_TRACE(input.first);
        const Bytes& bytes = input.second;
        SearchDmx dmx;
        HRESULT hr = dmx.Open(bytes, FALSE);
        if (hr != S_OK || dmx.GetPinCount() == 0)
            continue;
        const LONGLONG size = (LONGLONG)bytes.size();
        const int bound = (int)(size / 4096) + 16;
        const StreamPos limit = {MAX_INT64, size};
        for (LONGLONG from : {0LL, size / 3, size - 5000}) {
            StreamPos found;
            dmx.ResetReads();
            dmx.GetNextPTS(dmx.Reader(), m_buffer, sizeof(m_buffer), from, &limit, &found);
            EXPECT_LE(dmx.Reads(), bound);
            dmx.ResetReads();
            dmx.GetPrevPTS(dmx.Reader(), m_buffer, sizeof(m_buffer), from, &found);
            EXPECT_LE(dmx.Reads(), 0x80000 / 4096 + 16);
        }
        StreamPos low = {0, 0}, high = {50 * 90000 * 100, size}, out;
        dmx.ResetReads();
        dmx.GetPrevOffsetBinarySearch(dmx.Reader(), m_buffer, sizeof(m_buffer), 95 * 90000, &low, &high, &out);
        EXPECT_LE(dmx.Reads(), 200);
        StreamPos last;
        dmx.ResetReads();
        dmx.GetStreamLastPTS(dmx.Reader(), &last, FALSE, nullptr);
        EXPECT_LE(dmx.Reads(), (int)((4 << 20) / 4096) + 16);
        StreamPos first;
        dmx.ResetReads();
        dmx.GetStreamFirstPTS(dmx.Reader(), &first, FALSE);
        EXPECT_LE(dmx.Reads(), bound);
        IDmxOutputPin* pin = dmx.GetPin(0);
        StreamPos pos = {INVALIDPTS, size / 2};
        dmx.ResetReads();
        dmx.GetPrevIOffsetFast(dmx.Reader(), pin, m_buffer, sizeof(m_buffer), &pos);
        EXPECT_LE(dmx.Reads(), bound);
    }
}

}  // namespace
