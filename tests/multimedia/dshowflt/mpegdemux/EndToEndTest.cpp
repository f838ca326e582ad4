// A program stream from bytes to timestamped platform samples: the reader,
// the open, the pull loop and the output pins with their parsers, delivering
// to recording sinks.
#include "CBaseDmxOutputPin.h"
#include "CPullMFPin.h"
#include "DiscoveryDmx.h"
#include "FileType.h"
#include "Fixtures.h"
#include "IPinSampleSink.h"
#include "PacketTestSupport.h"

#include <gtest/gtest.h>
#include <mfapi.h>

#include <memory>
#include <algorithm>
#include <set>

using namespace discoverytest;

namespace {

class Sink : public IPinSampleSink
{
public:
    BOOL IsSelected() override { return TRUE; }
    HRESULT DeliverPayload(IMFSample* sample) override
    {
        ++m_nSamples;
        LONGLONG t = 0;
        if (SUCCEEDED(sample->GetSampleTime(&t)))
            m_times.push_back(t);
        UINT32 v = 0;
        if (SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &v)) && v)
            ++m_nDiscontinuities;
        IMFMediaBuffer* buffer = nullptr;
        if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
            BYTE* p = nullptr;
            DWORD n = 0;
            if (SUCCEEDED(buffer->Lock(&p, nullptr, &n))) {
                m_bytes.insert(m_bytes.end(), p, p + n);
                buffer->Unlock();
            }
            buffer->Release();
        }
        return S_OK;
    }
    HRESULT EndOfStream() override
    {
        ++m_nEndOfStream;
        return S_OK;
    }
    Bytes m_bytes;
    std::vector<LONGLONG> m_times;
    int m_nSamples = 0, m_nDiscontinuities = 0, m_nEndOfStream = 0;
};

class EndToEnd : public ::testing::TestWithParam<const char*>
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

TEST_P(EndToEnd, EveryStreamsPayloadMatchesItsStreamCopyAndVideoTimesFollowThePTS)
{
    const std::string name = GetParam();
    Bytes bytes, expected;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    ASSERT_TRUE(fixtures::Read("copy/" + name + ".video", &expected));
    std::unique_ptr<packettest::FakeReader> reader(new packettest::FakeReader(bytes));
    reader->reader->m_props.cbBuffer = 8192;

    DiscoveryDmx dmx;
    dmx.m_bRealPins = TRUE;
    dmx.SetReader(reader->reader);
    dmx.SetParsingHeader(TRUE);
    dmx.InitDemux(0);
    ASSERT_EQ(S_OK, dmx.ReadAndParseHeader(reader->reader));
    ASSERT_EQ(S_OK, dmx.RemoveEmptyPins());
    dmx.SortPins();
    dmx.UpdateDiscardFlags();
    dmx.SetParsingHeader(FALSE);
    ASSERT_GE(dmx.GetPinCount(), 2);
    CBaseDmxOutputPin* video = CBaseDmxOutputPin::FromDmxPin(dmx.GetPin(0));
    ASSERT_EQ(0x1E0, video->GetPID());
    EXPECT_TRUE(video->IsFormatKnown());
    EXPECT_EQ(PIN_CLASS_VIDEO, video->GetMediaClass());
    EXPECT_NE(PIN_CLASS_VIDEO, dmx.GetPin(1)->GetMediaClass());

    std::vector<Sink> sinks(dmx.GetPinCount());
    for (int i = 0; i < dmx.GetPinCount(); ++i)
        CBaseDmxOutputPin::FromDmxPin(dmx.GetPin(i))->SetStream(&sinks[i]);
    dmx.SetRunState(DMX_STATE_RUNNING);
    ASSERT_EQ(S_OK, dmx.StartStreaming());
    for (int i = 0; i < dmx.GetPinCount(); ++i)
        ASSERT_EQ(S_OK, CBaseDmxOutputPin::FromDmxPin(dmx.GetPin(i))->CreateOutputQueue());

    CPullMFPin* pull = dmx.GetPullPin();
    ASSERT_EQ(S_OK, pull->Connect());
    pull->Process();
    EXPECT_EQ((LONGLONG)bytes.size(), pull->GetCurrentPos());

    const Sink& v = sinks[0];
    EXPECT_EQ(expected.size(), v.m_bytes.size());
    EXPECT_TRUE(expected == v.m_bytes);
    EXPECT_EQ(1, v.m_nDiscontinuities);
    EXPECT_GE(v.m_nEndOfStream, 1);
    // Timed samples at (PTS - the stream's first PTS) x 1000 / 9, against
    // ffprobe's packets.
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    int videoIndex = -1;
    for (size_t k = 0; k < streams.size() && videoIndex < 0; ++k)
        if (streams[k].Get("codec_type") == "video")
            videoIndex = (int)k;
    std::set<LONGLONG> probed;
    LONGLONG first = INVALIDPTS;
    for (const fixtures::ProbePacket& p : packets)
        if (p.streamIndex == videoIndex && p.hasPts && (first == INVALIDPTS || p.pts < first))
            first = p.pts;
    for (const fixtures::ProbePacket& p : packets)
        if (p.streamIndex == videoIndex && p.hasPts)
            probed.insert((p.pts - first) * 1000 / 9);
    // Stream time 0 is the earliest first position of all pins, so the video
    // times are shifted by that of its first sample.
    ASSERT_FALSE(v.m_times.empty());
    const LONGLONG shift = v.m_times[0];
    EXPECT_GE(shift, 0);
    for (LONGLONG t : v.m_times)
        EXPECT_EQ(1u, probed.count(t - shift)) << t;

    // The audio streams against their stream copies.
    for (size_t i = 1; i < sinks.size(); ++i) {
        EXPECT_GT(sinks[i].m_nSamples, 0) << i;
        EXPECT_GE(sinks[i].m_nEndOfStream, 1) << i;
        EXPECT_EQ(1, sinks[i].m_nDiscontinuities) << i;
        const LONG pid = dmx.GetPin((int)i)->GetPID();
        Bytes copy;
        ASSERT_TRUE(fixtures::Read("copy/" + name + (pid == 0x1BD ? ".ac3" : ".mp2"), &copy)) << std::hex << pid;
        // Audio before the start of the video may be trimmed: what is
        // delivered is the end of the copy, nearly all of it.
        const Bytes& got = sinks[i].m_bytes;
        ASSERT_LE(got.size(), copy.size()) << std::hex << pid;
        EXPECT_GE(got.size(), copy.size() * 9 / 10) << std::hex << pid;
        EXPECT_TRUE(std::equal(got.rbegin(), got.rend(), copy.rbegin())) << std::hex << pid;
    }
    dmx.SetRunState(DMX_STATE_STOPPED);
    dmx.StopStreaming();
    dmx.SetReader(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, EndToEnd, ::testing::Values("ps_mpeg2_mp2.vob", "ps_mpeg2_3streams.vob", "ps_mpeg2_ac3.vob",
                                                                 "ps_mpeg1_mp2.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string s = info.param;
                             for (char& c : s)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return s;
                         });

} // namespace

namespace {

// Two program streams one after the other, and a file whose PTS wraps: the
// jump is marked and stream time keeps rising.
class JoinedStreams : public EndToEnd
{
};

TEST_P(JoinedStreams, StreamTimeKeepsRisingAcrossTheJump)
{
    const std::string name = GetParam();
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    std::unique_ptr<packettest::FakeReader> reader(new packettest::FakeReader(bytes));
    reader->reader->m_props.cbBuffer = 8192;
    DiscoveryDmx dmx;
    dmx.m_bRealPins = TRUE;
    dmx.SetReader(reader->reader);
    dmx.SetParsingHeader(TRUE);
    dmx.InitDemux(0);
    ASSERT_EQ(S_OK, dmx.ReadAndParseHeader(reader->reader));
    ASSERT_EQ(S_OK, dmx.RemoveEmptyPins());
    dmx.SortPins();
    dmx.UpdateDiscardFlags();
    dmx.SetParsingHeader(FALSE);
    ASSERT_EQ(1, dmx.GetPinCount());
    Sink sink;
    CBaseDmxOutputPin* pin = CBaseDmxOutputPin::FromDmxPin(dmx.GetPin(0));
    pin->SetStream(&sink);
    dmx.SetRunState(DMX_STATE_RUNNING);
    ASSERT_EQ(S_OK, dmx.StartStreaming());
    ASSERT_EQ(S_OK, pin->CreateOutputQueue());
    ASSERT_EQ(S_OK, dmx.GetPullPin()->Connect());
    dmx.GetPullPin()->Process();
    ASSERT_GT(sink.m_times.size(), 20u);
    // The start and the jump; the wrap is marked by the pin's own judgement
    // as well, and time still rises across it.
    EXPECT_EQ(2, sink.m_nDiscontinuities);
    // Each time at or after the running maximum less two frames.
    LONGLONG maxTime = sink.m_times[0];
    for (size_t i = 1; i < sink.m_times.size(); ++i) {
        EXPECT_GE(sink.m_times[i], maxTime - 800000) << i;
        maxTime = std::max(maxTime, sink.m_times[i]);
    }
    EXPECT_GT(sink.m_times.back(), sink.m_times[sink.m_times.size() / 2]);
    dmx.SetRunState(DMX_STATE_STOPPED);
    dmx.StopStreaming();
    dmx.SetReader(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, JoinedStreams,
                         ::testing::Values("cat_back.mpg", "cat_fwd.mpg", "cat_repeat.mpg", "ts_wrap.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string s = info.param;
                             for (char& c : s)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return s;
                         });

} // namespace

#include "CParseMpeg1Audio.h"

namespace {

// An MPEG audio file's ID3v1 tag reaches the parser of its pin at open; a
// file of at most 128 bytes gets none.
TEST_F(EndToEnd, TheID3v1TagOfAnMpegAudioFileGoesToItsParser)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &bytes));
    Bytes tag(128, 0);
    memcpy(tag.data(), "TAGTitle", 8);
    tag[125] = 0;
    tag[126] = 7;
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    std::unique_ptr<packettest::FakeReader> reader(new packettest::FakeReader(bytes));
    reader->reader->m_props.cbBuffer = 8192;
    DiscoveryDmx dmx;
    dmx.m_bRealPins = TRUE;
    dmx.SetReader(reader->reader);
    dmx.InitDemux(0);
    ASSERT_EQ(S_OK, dmx.ReadAndParseHeader(reader->reader));
    ASSERT_EQ(FILETYPE_MPEG_AUDIO, dmx.GetFileType());
    ASSERT_EQ(S_OK, dmx.RemoveEmptyPins());
    ASSERT_EQ(1, dmx.GetPinCount());
    CBaseParse* parser = dmx.GetPin(0)->GetParser();
    ASSERT_NE(nullptr, parser);
    CID3TagParser* store = static_cast<CParseMpeg1Audio*>(parser);
    ASSERT_EQ(0, store->GetVersion());
    dmx.ReadID3v1Tag(reader->reader);
    EXPECT_EQ(1, store->GetVersion());
    EXPECT_EQ(125u, store->GetSize());
    dmx.SetReader(nullptr);
}

} // namespace

