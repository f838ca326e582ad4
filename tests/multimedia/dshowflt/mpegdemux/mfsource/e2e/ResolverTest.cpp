// Every kind of input through Media Foundation's real source resolver and the
// registered DLL, against ffprobe's view of the same file.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "EndToEnd.h"
#include "Fixtures.h"
#include "MediaProbe.h"
#include "MissingGuids.h"

namespace {

struct Kind
{
    const char* fixture;
    const wchar_t* extension;
};

// Inputs the source plays, one of each kind.
const Kind kPlayable[] = {
    {"ps_mpeg2_mp2.vob", L".mpg"},       // VOB
    {"ps_mpeg2_ac3.vob", L".mpeg"},      // DVD, AC-3 in private stream 1
    {"ps_mpeg2_lpcm.vob", L".mpg"},      // LPCM in private stream 1
    {"ps_mpeg2_3streams.vob", L".mpg"},  // video and two audio streams
    {"ps_mpeg2_ac3_lpcm.vob", L".mpg"},  // two private stream 1 substreams
    {"ps_mpeg1_mp2.mpg", L".mpg"},       // MPEG-1 system stream
    {"ps_mpeg1_mp3.mpg", L".mpg"},
    {"ps_vcd.mpg", L".mpg"},
    {"ps_h264_mp2.vob", L".mpg"},   // H.264 video in a program stream
    {"ps_mpeg4_mp2.vob", L".mpg"},  // MPEG-4 Part 2 video in a program stream
    {"es_mpeg1.m1v", L".mpg"},
    {"es_mpeg2.m2v", L".mpg"},
    {"es_h264.h264", L".mpg"},
    {"es_hevc.hevc", L".mpg"},
    {"es_mpeg4.m4v", L".mpg"},
    {"es_mp2.mp2", L".mpg"},
    {"es_mp3_id3v23.mp3", L".mpg"},
    {"es_aac.adts", L".mpg"},
    {"es_ac3.ac3", L".mpg"},
    {"es_amr_frames.amr", L".mpg"},
};

// Program streams with H.265 video.
const Kind kProgramStreamsOfH265[] = {
    {"ps_hevc_mp2.vob", L".mpg"},
};

// The subtypes a stream that ffprobe names `codec` may have.
bool SubtypeFits(const std::string& codec, const GUID& subtype)
{
    struct Fit
    {
        const char* codec;
        GUID subtype;
    };
    static const Fit fits[] = {
        {"mpeg2video", MEDIASUBTYPE_MPEG2_VIDEO},
        {"mpeg1video", MEDIASUBTYPE_MPEG1Payload},
        {"mpeg1video", MEDIASUBTYPE_MPEG1Packet},
        {"mpeg1video", MEDIASUBTYPE_MPEG2_VIDEO},
        {"mpeg1video", MFVideoFormat_MPG1},
        {"h264", FourccSubtype(MakeFourcc('h', '2', '6', '4'))},
        {"h264", FourccSubtype(MakeFourcc('H', '2', '6', '4'))},
        {"hevc", FourccSubtype(MakeFourcc('h', '2', '6', '5'))},
        {"hevc", FourccSubtype(MakeFourcc('H', '2', '6', '5'))},
        {"hevc", MFVideoFormat_HEVC},
        {"mpeg4", FourccSubtype(MakeFourcc('M', 'P', '4', 'V'))},
        {"mpeg4", FourccSubtype(MakeFourcc('m', 'p', '4', 'v'))},
        {"mp2", MEDIASUBTYPE_MPEG1AudioPayload},
        {"mp2", MEDIASUBTYPE_MPEG2_AUDIO},
        {"mp3", MFAudioFormat_MP3},
        {"ac3", MEDIASUBTYPE_DOLBY_AC3},
        {"ac3", FourccSubtype(WAVE_FORMAT_DOLBY_AC3)},
        {"aac", FourccSubtype(0x00FF)},
        {"aac", MFAudioFormat_AAC},
        {"aac", FourccSubtype(0x1600)},
        {"amr_nb", FourccSubtype(MakeFourcc('s', 'a', 'm', 'r'))},
        {"amr_nb", MFAudioFormat_AMR_NB},
        {"pcm_dvd", MEDIASUBTYPE_DVD_LPCM_AUDIO},
        {"pcm_dvd", MFAudioFormat_PCM},
    };
    for (const Fit& f : fits)
        if (codec == f.codec && IsEqualGUID(f.subtype, subtype))
            return true;
    return false;
}

// Compares the presentation with ffprobe's streams: count, identifiers,
// selection (the first video and the first audio stream) and each stream's
// media type.
void ExpectPresentationAsProbed(const std::string& fixture, const mfprobe::PresentationInfo& info)
{
    std::vector<fixtures::ProbeFields> all, probed;
    ASSERT_TRUE(fixtures::ReadStreams(fixture, &all));
    // The DVD muxer's navigation packets (private stream 2) carry no media.
    for (const fixtures::ProbeFields& p : all)
        if (p.Get("codec_type") == "video" || p.Get("codec_type") == "audio")
            probed.push_back(p);
    ASSERT_EQ(info.streams.size(), probed.size());
    EXPECT_EQ(info.characteristics & (MFMEDIASOURCE_CAN_SEEK | MFMEDIASOURCE_CAN_PAUSE),
              (DWORD)(MFMEDIASOURCE_CAN_SEEK | MFMEDIASOURCE_CAN_PAUSE));

    bool videoSeen = false, audioSeen = false;
    std::vector<bool> used(probed.size(), false);
    for (size_t i = 0; i < info.streams.size(); i++) {
        const mfprobe::StreamInfo& s = info.streams[i];
        SCOPED_TRACE(mfprobe::DescribeStream(s));
        EXPECT_EQ(s.id, (DWORD)i);
        bool video = IsEqualGUID(s.major, MFMediaType_Video), audio = IsEqualGUID(s.major, MFMediaType_Audio);
        ASSERT_TRUE(video || audio);
        EXPECT_EQ(s.selected, video ? !videoSeen : !audioSeen);
        (video ? videoSeen : audioSeen) = true;

        // ffprobe's stream of the same kind and coding, in ffprobe's order.
        const fixtures::ProbeFields* match = nullptr;
        for (size_t p = 0; p < probed.size() && match == nullptr; p++) {
            if (!used[p] && probed[p].Get("codec_type") == (video ? "video" : "audio") &&
                SubtypeFits(probed[p].Get("codec_name"), s.subtype)) {
                used[p] = true;
                match = &probed[p];
            }
        }
        ASSERT_NE(match, nullptr) << "no stream of ffprobe has this coding";
        if (video) {
            EXPECT_EQ((int64_t)s.width, match->GetInt("width"));
            EXPECT_EQ((int64_t)s.height, match->GetInt("height"));
            ASSERT_NE(s.frameRateDenominator, 0u);
            double rate = (double)s.frameRateNumerator / s.frameRateDenominator;
            double probedRate = fixtures::Ratio(match->Get("r_frame_rate"));
            if (match->Get("codec_name") == "mpeg4")
                EXPECT_EQ(rate, std::ceil(probedRate)) << "MPEG-4 Part 2 without a fixed VOP rate: whole rates";
            else
                EXPECT_NEAR(rate, probedRate, probedRate * 0.001);
        } else {
            EXPECT_EQ((int64_t)s.sampleRate, match->GetInt("sample_rate"));
            EXPECT_EQ((int64_t)s.channels, match->GetInt("channels"));
        }
    }
}

// The duration as the source measures it: the largest timestamp minus the
// smallest of a program stream, the length of an elementary stream.
double ProbedDurationSeconds(const std::string& fixture)
{
    std::vector<fixtures::ProbePacket> packets;
    std::vector<fixtures::ProbeFields> streams;
    fixtures::ProbeFields format;
    if (!fixtures::ReadPackets(fixture, &packets) || !fixtures::ReadStreams(fixture, &streams) ||
        !fixtures::ReadFormat(fixture, &format))
        return -1;
    // Raw video: ffprobe times only the first frame and guesses its format
    // duration from a bit rate; the frame count at the frame rate is the
    // length.
    if (format.Get("format_name") != "mpeg" && streams.size() == 1 && streams[0].Get("codec_type") == "video") {
        double rate = fixtures::Ratio(streams[0].Get("r_frame_rate"));
        return rate > 0 ? (double)packets.size() / rate : -1;
    }
    bool timed = false;
    double low = 0, high = 0;
    for (const fixtures::ProbePacket& p : packets) {
        if (!p.hasPts || p.streamIndex < 0 || p.streamIndex >= (int)streams.size())
            continue;
        double t = (double)p.pts * fixtures::Ratio(streams[p.streamIndex].Get("time_base"));
        if (!timed || t < low)
            low = t;
        if (!timed || t > high)
            high = t;
        timed = true;
    }
    if (timed && high > low)
        return high - low;
    return atof(format.Get("duration").c_str());
}

void OpenDescribeAndPlay(const Kind& kind)
{
    SCOPED_TRACE(kind.fixture);
    std::wstring path = e2e::CopyFixture(kind.fixture, kind.extension);
    ASSERT_FALSE(path.empty());
    IMFMediaSource* source = nullptr;
    ASSERT_EQ(mfprobe::CreateSourceFromURL(path.c_str(), &source), S_OK);
    mfprobe::PresentationInfo info;
    EXPECT_EQ(mfprobe::Describe(source, &info), S_OK);
    ExpectPresentationAsProbed(kind.fixture, info);

    mfprobe::PlayOptions options;
    options.eventTimeoutMs = 10000;
    mfprobe::PlayResult result;
    EXPECT_EQ(mfprobe::PlayToEnd(source, options, &result), S_OK);
    EXPECT_TRUE(result.endOfPresentation);
    size_t selected = 0;
    for (const mfprobe::StreamInfo& s : info.streams)
        selected += s.selected ? 1 : 0;
    EXPECT_EQ(result.streams.size(), selected);
    for (const mfprobe::StreamTally& tally : result.streams) {
        EXPECT_TRUE(tally.ended) << "stream " << tally.id;
        EXPECT_GT(tally.samples, 0u) << "stream " << tally.id;
    }
    source->Release();
    EXPECT_EQ(e2e::ServerIdle(), S_OK);
}

}  // namespace

TEST(Resolver, OpensEveryKindOfInputAsFfprobeSeesItAndPlaysItToTheEnd)
{
    for (const Kind& kind : kPlayable)
        OpenDescribeAndPlay(kind);
}

TEST(Resolver, PlaysH265VideoInAProgramStream)
{
    for (const Kind& kind : kProgramStreamsOfH265)
        OpenDescribeAndPlay(kind);
}

namespace {

void ExpectDurationAsProbed(const Kind& kind)
{
    SCOPED_TRACE(kind.fixture);
    std::wstring path = e2e::CopyFixture(kind.fixture, kind.extension);
    IMFMediaSource* source = nullptr;
    ASSERT_EQ(mfprobe::CreateSourceFromURL(path.c_str(), &source), S_OK);
    mfprobe::PresentationInfo info;
    EXPECT_EQ(mfprobe::Describe(source, &info), S_OK);
    double expected = ProbedDurationSeconds(kind.fixture);
    ASSERT_GT(expected, 0);
    // Within a frame or two: elementary streams are measured from their
    // frames, which ffprobe counts to the end of the last one.
    EXPECT_NEAR(info.duration / 1e7, expected, std::max(0.1, expected * 0.05));
    source->Shutdown();
    source->Release();
}

}  // namespace

TEST(Resolver, ReportsTheDurationAsFfprobeMeasuresIt)
{
    for (const Kind& kind : kPlayable)
        ExpectDurationAsProbed(kind);
}

TEST(Resolver, RefusesTransportStreamsAndForeignContainersLeavingNothingAlive)
{
    const Kind refused[] = {
        {"ts_188.ts", L".ts"},    {"ts_192.m2ts", L".ts"},   {"foreign.mp4", L".mpg"},
        {"foreign.avi", L".mpg"}, {"foreign.ogg", L".mpeg"},
    };
    for (const Kind& kind : refused) {
        SCOPED_TRACE(kind.fixture);
        std::wstring path = e2e::CopyFixture(kind.fixture, kind.extension);
        ASSERT_FALSE(path.empty());
        IMFMediaSource* source = nullptr;
        EXPECT_EQ(mfprobe::CreateSourceFromURL(path.c_str(), &source), VFW_E_INVALID_FILE_FORMAT);
        EXPECT_EQ(source, nullptr);
        EXPECT_EQ(e2e::ServerIdle(), S_OK);
    }
}
