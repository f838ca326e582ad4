// A program stream from bytes to timestamped platform samples: the reader,
// the open, the pull loop and the output pins with their parsers, delivering
// to recording sinks.
#include "CBaseDmxOutputPin.h"
#include "CPullMFPin.h"
#include "DiscoveryDmx.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "LockedTraceCapture.h"
#include "PacketTestSupport.h"
#include "RecordingSink.h"

#include <gtest/gtest.h>
#include <mfapi.h>

#include <memory>
#include <algorithm>
#include <map>
#include <set>
#include <uuids.h>

using namespace discoverytest;

namespace {

class EndToEnd : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

// One stream of a file: its pin and the stream copy its payload must equal.
struct ExpectedStream
{
    LONG pid;
    LONG substream;       // -1 for none
    const char* probeId;  // ffprobe's stream id
    const char* copy;     // suffix of the stream copy in copy/
    const GUID* major;
    const GUID* subtype;
};

struct DemuxedCase
{
    const char* file;
    std::vector<ExpectedStream> streams;
};

std::string CaseName(const ::testing::TestParamInfo<DemuxedCase>& info)
{
    return fixtures::TestName(info.param.file);
}

// The stream copy of ffmpeg: for LPCM its packets less their 3-byte header,
// which the pin does not deliver.
bool ReadCopy(const DemuxedCase& c, const ExpectedStream& e, int probeIndex,
              const std::vector<fixtures::ProbePacket>& packets, Bytes* out)
{
    Bytes raw;
    if (!fixtures::Read(std::string("copy/") + c.file + "." + e.copy, &raw))
        return false;
    if (std::string(e.copy) != "lpcm") {
        *out = raw;
        return true;
    }
    out->clear();
    size_t at = 0;
    for (const fixtures::ProbePacket& p : packets) {
        if (p.streamIndex != probeIndex)
            continue;
        if (p.size < 3 || at + p.size > raw.size())
            return false;
        out->insert(out->end(), raw.begin() + at + 3, raw.begin() + at + p.size);
        at += p.size;
    }
    return at == raw.size();
}

class DemuxedFile : public LockedTraceCapture, public ::testing::WithParamInterface<DemuxedCase>
{
protected:
    void SetUp() override
    {
        LockedTraceCapture::SetUp();
        ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
    }
    void TearDown() override
    {
        MFShutdown();
        LockedTraceCapture::TearDown();
    }
};

// Every stream of a program stream, opened and pulled to the end: the pins
// and their order, the payload byte for byte, the times, clean points and
// marks against ffprobe's packets.
TEST_P(DemuxedFile, EveryStreamMatchesItsStreamCopyAndItsPackets)
{
    const DemuxedCase& c = GetParam();
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(c.file, &bytes));
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(c.file, &packets));
    std::vector<fixtures::ProbeFields> probed;
    ASSERT_TRUE(fixtures::ReadStreams(c.file, &probed));
    DiscoveryDmx dmx;
    ASSERT_EQ(S_OK, dmx.ReadHeader(bytes, TRUE));
    ASSERT_EQ(S_OK, dmx.RemoveEmptyPins());
    dmx.SortPins();
    dmx.ClearPESBuffers();
    dmx.UpdateDiscardFlags();
    dmx.SetParsingHeader(FALSE);
    // As the open's measurement of the first timestamp and a start at time
    // 0 do: stream time 0 lies at the input's earliest PTS.
    LONGLONG first = INVALIDPTS;
    for (const fixtures::ProbePacket& p : packets)
        if (p.hasPts && (first == INVALIDPTS || p.pts < first))
            first = p.pts;
    ASSERT_NE(INVALIDPTS, first);
    dmx.SetStreamBase({first, 0});

    // The pins: the video pin first, then the audio pin that reached furthest.
    ASSERT_EQ((int)c.streams.size(), dmx.GetPinCount());
    for (size_t i = 0; i < c.streams.size(); ++i) {
        SCOPED_TRACE(i);
        CBaseDmxOutputPin* pin = CBaseDmxOutputPin::FromDmxPin(dmx.GetPin((int)i));
        EXPECT_EQ(c.streams[i].pid, pin->GetPID());
        EXPECT_EQ(c.streams[i].substream, pin->GetSubStreamID());
        EXPECT_TRUE(pin->IsFormatKnown());
        MediaType offered;
        ASSERT_EQ(S_OK, pin->GetMediaType(0, &offered));
        EXPECT_TRUE(IsEqualGUID(*c.streams[i].major, offered.majortype));
        EXPECT_TRUE(IsEqualGUID(*c.streams[i].subtype, offered.subtype)) << std::hex << offered.subtype.Data1;
        EXPECT_EQ(i == 0 ? PIN_CLASS_VIDEO : PIN_CLASS_AUDIO, pin->GetMediaClass());
    }

    std::vector<RecordingSink> sinks(dmx.GetPinCount());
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

    for (size_t i = 0; i < c.streams.size(); ++i) {
        const ExpectedStream& e = c.streams[i];
        SCOPED_TRACE(e.copy);
        int index = -1;
        for (size_t k = 0; k < probed.size() && index < 0; ++k)
            if (probed[k].Get("id") == e.probeId)
                index = (int)k;
        ASSERT_GE(index, 0);
        Bytes copy;
        ASSERT_TRUE(ReadCopy(c, e, index, packets, &copy));
        const RecordingSink& sink = sinks[i];
        EXPECT_EQ(copy.size(), sink.m_bytes.size());
        EXPECT_TRUE(copy == sink.m_bytes);
        EXPECT_EQ(1, sink.m_nDiscontinuities);
        EXPECT_EQ(1, sink.m_nEndOfStream);

        std::vector<fixtures::ProbePacket> own;
        for (const fixtures::ProbePacket& p : packets)
            if (p.streamIndex == index)
                own.push_back(p);
        CBaseParse* parser = CBaseDmxOutputPin::FromDmxPin(dmx.GetPin((int)i))->GetParser();
        ASSERT_NE(nullptr, parser);
        if (parser->SplitsFrames()) {
            // One access unit per sample, as ffprobe splits the stream: the
            // same sizes and key frames, and each packet's timestamp on its
            // sample.
            ASSERT_EQ(own.size(), sink.m_samples.size());
            size_t at = 0;
            for (size_t k = 0; k < own.size(); ++k) {
                SCOPED_TRACE(k);
                const DeliveredSample& d = sink.m_samples[k];
                EXPECT_EQ(own[k].keyFrame, d.clean);
                if (own[k].hasPts) {
                    ASSERT_TRUE(d.timed);
                    EXPECT_EQ((own[k].pts - first) * 1000 / 9, d.time);
                }
                at += (size_t)own[k].size;
            }
            EXPECT_EQ(copy.size(), at);
            continue;
        }
        // A parser that does not split frames (private stream 1) delivers
        // PES packets. ffprobe splits a PES packet in which two frames begin
        // into two packets, the second without a position: a PES packet
        // without a PTS is timed where the stream is expected to go on, so
        // times only rise, and every PES packet with a PTS has its sample at
        // that time; every audio sample is clean.
        std::set<LONGLONG> groupTimes;
        int groups = 0;
        for (const fixtures::ProbePacket& p : own) {
            if (!p.hasPts || !(p.hasPos || groups == 0))
                continue;
            groupTimes.insert((p.pts - first) * 1000 / 9);
            ++groups;
        }
        int timed = 0, clean = 0, atPts = 0;
        LONGLONG last = -1;
        for (size_t k = 0; k < sink.m_samples.size(); ++k) {
            const DeliveredSample& d = sink.m_samples[k];
            if (!d.timed) {
                EXPECT_FALSE(d.clean) << k;
                continue;
            }
            clean += d.clean ? 1 : 0;
            EXPECT_GT(d.time, last) << "sample " << k;
            last = d.time;
            // ffprobe gives a PCM packet without a PTS one of its own, from
            // the durations: within 1 ms of the pin's.
            auto closest = groupTimes.lower_bound(d.time - 10000);
            atPts += closest != groupTimes.end() && *closest <= d.time + 10000 ? 1 : 0;
            ++timed;
        }
        EXPECT_EQ(groups, atPts);
        EXPECT_EQ(timed, clean);
    }
    // Plain files: no timestamp is corrected and no discontinuity forced.
    EXPECT_EQ(0, Count("slightly incorrect"));
    EXPECT_EQ(0, Count("Force"));
    dmx.SetRunState(DMX_STATE_STOPPED);
    dmx.StopStreaming();
    dmx.SetReader(nullptr);
}

const GUID* const kVideo = &MEDIATYPE_Video;
const GUID* const kAudio = &MEDIATYPE_Audio;

INSTANTIATE_TEST_SUITE_P(
    Files, DemuxedFile,
    ::testing::Values(DemuxedCase{"ps_mpeg2_mp2.vob",
                                  {{0x1E0, -1, "0x1e0", "video", kVideo, &MEDIASUBTYPE_MPEG2_VIDEO},
                                   {0x1C0, -1, "0x1c0", "mp2", kAudio, &MEDIASUBTYPE_MPEG1AudioPayload}}},
                      DemuxedCase{"ps_mpeg2_3streams.vob",
                                  {{0x1E0, -1, "0x1e0", "video", kVideo, &MEDIASUBTYPE_MPEG2_VIDEO},
                                   {0x1C0, -1, "0x1c0", "mp2", kAudio, &MEDIASUBTYPE_MPEG1AudioPayload},
                                   {0x1BD, 0x80, "0x80", "ac3", kAudio, &MEDIASUBTYPE_DOLBY_AC3}}},
                      DemuxedCase{"ps_mpeg2_ac3.vob",
                                  {{0x1E0, -1, "0x1e0", "video", kVideo, &MEDIASUBTYPE_MPEG2_VIDEO},
                                   {0x1BD, 0x80, "0x80", "ac3", kAudio, &MEDIASUBTYPE_DOLBY_AC3}}},
                      DemuxedCase{"ps_mpeg2_lpcm.vob",
                                  {{0x1E0, -1, "0x1e0", "video", kVideo, &MEDIASUBTYPE_MPEG2_VIDEO},
                                   {0x1BD, 0xA0, "0xa0", "lpcm", kAudio, &MEDIASUBTYPE_DVD_LPCM_AUDIO}}},
                      DemuxedCase{"ps_mpeg1_mp2.mpg",
                                  {{0x1E0, -1, "0x1e0", "video", kVideo, &MEDIASUBTYPE_MPEG1Payload},
                                   {0x1C0, -1, "0x1c0", "mp2", kAudio, &MEDIASUBTYPE_MPEG1AudioPayload}}}),
    CaseName);

}  // namespace

namespace {

// Two program streams one after the other, and a file whose PTS wraps: the
// jump is marked, the wrap is not, stream time keeps rising, and the payload
// is that of the parts one after the other.
struct JoinedCase
{
    const char* file;
    std::vector<const char*> parts;
};

class JoinedStreams : public EndToEnd, public ::testing::WithParamInterface<JoinedCase>
{};

TEST_P(JoinedStreams, StreamTimeKeepsRisingAcrossTheJump)
{
    const JoinedCase& c = GetParam();
    Bytes bytes, expected;
    ASSERT_TRUE(fixtures::Read(c.file, &bytes));
    for (const char* part : c.parts) {
        Bytes copy;
        ASSERT_TRUE(fixtures::Read(std::string("copy/") + part + ".video", &copy)) << part;
        expected.insert(expected.end(), copy.begin(), copy.end());
    }
    DiscoveryDmx dmx;
    ASSERT_EQ(S_OK, dmx.ReadHeader(bytes, TRUE));
    ASSERT_EQ(S_OK, dmx.RemoveEmptyPins());
    dmx.SortPins();
    dmx.UpdateDiscardFlags();
    dmx.SetParsingHeader(FALSE);
    ASSERT_EQ(1, dmx.GetPinCount());
    RecordingSink sink;
    CBaseDmxOutputPin* pin = CBaseDmxOutputPin::FromDmxPin(dmx.GetPin(0));
    pin->SetStream(&sink);
    dmx.SetRunState(DMX_STATE_RUNNING);
    ASSERT_EQ(S_OK, dmx.StartStreaming());
    ASSERT_EQ(S_OK, pin->CreateOutputQueue());
    ASSERT_EQ(S_OK, dmx.GetPullPin()->Connect());
    dmx.GetPullPin()->Process();
    ASSERT_GT(sink.m_times.size(), 20u);
    // Every byte of every part, across the jump or the wrap.
    EXPECT_EQ(expected.size(), sink.m_bytes.size());
    EXPECT_TRUE(expected == sink.m_bytes);
    // The start, and the jump; a wrap is no discontinuity.
    EXPECT_EQ(c.parts.size() > 1 ? 2 : 1, sink.m_nDiscontinuities);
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
                         ::testing::Values(JoinedCase{"cat_back.mpg", {"c100.mpg", "c0.mpg"}},
                                           JoinedCase{"cat_fwd.mpg", {"c0.mpg", "c1000.mpg"}},
                                           JoinedCase{"cat_repeat.mpg", {"c0.mpg", "c0.mpg"}},
                                           JoinedCase{"ts_wrap.mpg", {"ts_wrap.mpg"}}),
                         [](const ::testing::TestParamInfo<JoinedCase>& info) {
                             return fixtures::TestName(info.param.file);
                         });

}  // namespace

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

}  // namespace

#include "CMpegPacketParser.h"

namespace {

// A video pin whose output type is MPEG-2 PES hands out the stream's PES
// packets as they stand in the file, headers included.
TEST_F(EndToEnd, APesOutputPinDeliversThePacketsOfItsStream)
{
    const char* name = "ps_mpeg2_mp2.vob";
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    Bytes expected;
    {
        packettest::FakePinDirectory pins;
        CMpegPacketParser parser(&pins, nullptr);
        parser.SetFileType(FILETYPE_PROGRAM);
        packettest::WalkPackets(parser, bytes.data(), (LONG)bytes.size(),
                                [&](int r, const PacketInfo& info, const BYTE* packet, LONG length) {
                                    if (r == 0 && info.PESHeaderPresent && info.PID == 0x1E0)
                                        expected.insert(expected.end(), packet, packet + length);
                                });
    }
    ASSERT_GT(expected.size(), 10000u);

    DiscoveryDmx dmx;

    ASSERT_EQ(S_OK, dmx.ReadHeader(bytes, TRUE));
    ASSERT_EQ(S_OK, dmx.RemoveEmptyPins());
    dmx.SortPins();
    dmx.ClearPESBuffers();
    dmx.UpdateDiscardFlags();
    dmx.SetParsingHeader(FALSE);
    CBaseDmxOutputPin* video = CBaseDmxOutputPin::FromDmxPin(dmx.GetPin(0));
    ASSERT_EQ(0x1E0, video->GetPID());
    MediaType pes(&MEDIATYPE_MPEG2_PES);
    ASSERT_EQ(S_OK, video->SetMediaType(&pes));
    RecordingSink sink;
    video->SetStream(&sink);
    dmx.SetRunState(DMX_STATE_RUNNING);
    ASSERT_EQ(S_OK, dmx.StartStreaming());
    ASSERT_EQ(S_OK, video->CreateOutputQueue());
    ASSERT_EQ(S_OK, dmx.GetPullPin()->Connect());
    dmx.GetPullPin()->Process();
    EXPECT_EQ(expected.size(), sink.m_bytes.size());
    EXPECT_TRUE(expected == sink.m_bytes);
    EXPECT_EQ(1, sink.m_nDiscontinuities);
    EXPECT_EQ(1, sink.m_nEndOfStream);
    dmx.SetRunState(DMX_STATE_STOPPED);
    dmx.StopStreaming();
    dmx.SetReader(nullptr);
}

}  // namespace

namespace {

// The open asks the first video pin's parser whether the stream begins with
// a key picture: ffmpeg's program streams do.
TEST_F(EndToEnd, TheFirstVideoPacketOfAProgramStreamIsFoundToBeginWithAKeyPicture)
{
    for (const char* name : {"ps_mpeg2_mp2.vob", "ps_mpeg1_mp2.mpg", "ps_h264_mp2.vob", "cat_back.mpg", "es_mp2.mp2"}) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        std::unique_ptr<packettest::FakeReader> reader(new packettest::FakeReader(bytes));
        reader->reader->m_props.cbBuffer = 8192;
        DiscoveryDmx dmx;
        dmx.m_bRealPins = TRUE;
        dmx.SetParsingHeader(TRUE);
        dmx.InitDemux(0);
        ASSERT_EQ(S_OK, dmx.ReadAndParseHeader(reader->reader));
        ASSERT_EQ(S_OK, dmx.RemoveEmptyPins());
        dmx.SortPins();
        IDmxOutputPin* video = dmx.GetFirstVideoPin();
        if (!video) {
            // No video pin: nothing to ask, not even a reader.
            EXPECT_EQ(S_OK, dmx.CheckFirstKeyFrame());
            continue;
        }
        CBaseParse* parser = video->GetParser();
        ASSERT_NE(nullptr, parser);
        // A parser may learn it while the header is read: forget it.
        parser->SetStartKeyFrameFlags(0);
        EXPECT_EQ(VFW_E_NO_ALLOCATOR, dmx.CheckFirstKeyFrame());
        dmx.SetReader(reader->reader);
        EXPECT_EQ(S_OK, dmx.CheckFirstKeyFrame());
        EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, parser->GetStartKeyFrameFlags());
        // Flags already known are kept.
        parser->SetStartKeyFrameFlags(CBaseParse::StartsWithNonKeyFrame);
        EXPECT_EQ(S_OK, dmx.CheckFirstKeyFrame());
        EXPECT_EQ((DWORD)CBaseParse::StartsWithNonKeyFrame, parser->GetStartKeyFrameFlags());
        dmx.SetParsingHeader(FALSE);
        dmx.SetReader(nullptr);
    }
}

}  // namespace
