// The media types each stream offers through the source resolver and the
// registered DLL: first the one under which the platform's decoders take the
// stream (current), then the parser's own; and the platform's source reader
// finding its decoders for them.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <uuids.h>
#include <algorithm>
#include <string>
#include <vector>
#include "EndToEnd.h"
#include "Fixtures.h"
#include "MediaProbe.h"
#include "MissingGuids.h"

namespace {

typedef std::vector<BYTE> Bytes;

const GUID kQ264 = FourccSubtype(MakeFourcc('Q', '2', '6', '4'));

struct Offered
{
    GUID subtype;
    GUID formatType;
};

// What the first offered type says of its samples.
enum Independence
{
    DEPENDENT,    // frames refer to other frames (video, MP3's bit reservoir, AMR)
    INDEPENDENT,  // every frame decodes on its own (PCM, MPEG audio I/II, AC-3, AAC)
};

struct TypeCase
{
    const char* fixture;
    GUID major;  // the first stream of this major type
    std::vector<Offered> offered;
    Independence independence;
};

const std::vector<TypeCase>& TypeCases()
{
    static const std::vector<Offered> h264 = {{MFVideoFormat_H264, FORMAT_MPEG2Video},
                                              {MEDIASUBTYPE_h264, FORMAT_VideoInfo2},
                                              {MEDIASUBTYPE_h264, FORMAT_VideoInfo},
                                              {kQ264, FORMAT_VideoInfo2},
                                              {kQ264, FORMAT_VideoInfo}};
    static const std::vector<Offered> hevc = {{MFVideoFormat_HEVC, FORMAT_MPEG2Video},
                                              {MEDIASUBTYPE_h265, FORMAT_VideoInfo2},
                                              {MEDIASUBTYPE_h265, FORMAT_VideoInfo}};
    static const std::vector<Offered> mpeg2 = {{MFVideoFormat_MPEG2, FORMAT_MPEG2Video},
                                               {MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video},
                                               {MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo}};
    static const std::vector<Offered> mp2 = {{MFAudioFormat_MPEG, FORMAT_WaveFormatEx},
                                             {MEDIASUBTYPE_MPEG1AudioPayload, FORMAT_WaveFormatEx}};
    static const std::vector<Offered> ac3 = {{MFAudioFormat_Dolby_AC3, FORMAT_WaveFormatEx},
                                             {MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx}};
    static const std::vector<TypeCase> cases = {
        {"es_h264.h264", MFMediaType_Video, h264, DEPENDENT},
        {"ps_h264_mp2.vob", MFMediaType_Video, h264, DEPENDENT},
        {"ps_h264_mp2.vob", MFMediaType_Audio, mp2, INDEPENDENT},
        {"es_hevc.hevc", MFMediaType_Video, hevc, DEPENDENT},
        {"ps_hevc_mp2.vob", MFMediaType_Video, hevc, DEPENDENT},
        {"es_mpeg2.m2v", MFMediaType_Video, mpeg2, DEPENDENT},
        {"ps_mpeg2_mp2.vob", MFMediaType_Video, mpeg2, DEPENDENT},
        {"es_mpeg1.m1v",
         MFMediaType_Video,
         {{MFVideoFormat_MPG1, FORMAT_MPEGVideo},
          {MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo},
          {MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video},
          {MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo}},
         DEPENDENT},
        {"es_mpeg4.m4v",
         MFMediaType_Video,
         {{MFVideoFormat_MP4V, FORMAT_VideoInfo2},
          {MEDIASUBTYPE_MP4V, FORMAT_VideoInfo2},
          {MEDIASUBTYPE_MP4V, FORMAT_VideoInfo}},
         DEPENDENT},
        {"es_mp2.mp2", MFMediaType_Audio, mp2, INDEPENDENT},
        {"es_mp3_plain.mp3",
         MFMediaType_Audio,
         {{MFAudioFormat_MP3, FORMAT_WaveFormatEx}, {MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx}},
         DEPENDENT},
        {"es_aac.adts",
         MFMediaType_Audio,
         {{MFAudioFormat_AAC, FORMAT_WaveFormatEx}, {MEDIASUBTYPE_RAW_AAC1, FORMAT_WaveFormatEx}},
         INDEPENDENT},
        {"es_ac3.ac3", MFMediaType_Audio, ac3, INDEPENDENT},
        {"ps_mpeg2_ac3.vob", MFMediaType_Audio, ac3, INDEPENDENT},
        // LPCM goes out as PCM, which needs no decoder.
        {"ps_mpeg2_lpcm.vob",
         MFMediaType_Audio,
         {{MFAudioFormat_PCM, FORMAT_WaveFormatEx},
          {MEDIASUBTYPE_DVD_LPCM_AUDIO, FORMAT_WaveFormatEx},
          {MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx}},
         INDEPENDENT},
        {"es_amr_frames.amr",
         MFMediaType_Audio,
         {{MFAudioFormat_AMR_NB, FORMAT_WaveFormatEx}, {MEDIASUBTYPE_samr, FORMAT_WaveFormatEx}},
         DEPENDENT},
    };
    return cases;
}

// The media types of one stream descriptor, referenced.
struct StreamTypes
{
    std::vector<IMFMediaType*> types;
    IMFMediaType* current = nullptr;
    StreamTypes() = default;
    StreamTypes(const StreamTypes&) = delete;
    StreamTypes& operator=(const StreamTypes&) = delete;
    ~StreamTypes()
    {
        for (IMFMediaType* t : types)
            t->Release();
        if (current)
            current->Release();
    }
};

// The types of the first stream of the major type, from the presentation
// descriptor.
void GetStreamTypes(IMFMediaSource* source, const GUID& major, StreamTypes* out)
{
    IMFPresentationDescriptor* pd = nullptr;
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(&pd));
    DWORD count = 0;
    EXPECT_EQ(S_OK, pd->GetStreamDescriptorCount(&count));
    for (DWORD i = 0; i < count && out->types.empty(); ++i) {
        BOOL selected = FALSE;
        IMFStreamDescriptor* sd = nullptr;
        ASSERT_EQ(S_OK, pd->GetStreamDescriptorByIndex(i, &selected, &sd));
        IMFMediaTypeHandler* handler = nullptr;
        EXPECT_EQ(S_OK, sd->GetMediaTypeHandler(&handler));
        GUID m = GUID_NULL;
        if (handler && SUCCEEDED(handler->GetMajorType(&m)) && m == major) {
            DWORD n = 0;
            EXPECT_EQ(S_OK, handler->GetMediaTypeCount(&n));
            for (DWORD k = 0; k < n; ++k) {
                IMFMediaType* t = nullptr;
                EXPECT_EQ(S_OK, handler->GetMediaTypeByIndex(k, &t));
                if (t)
                    out->types.push_back(t);
            }
            EXPECT_EQ(S_OK, handler->GetCurrentMediaType(&out->current));
        }
        if (handler)
            handler->Release();
        sd->Release();
    }
    pd->Release();
}

GUID GuidOf(IMFMediaType* t, REFGUID key)
{
    GUID g = GUID_NULL;
    t->GetGUID(key, &g);
    return g;
}

UINT32 UInt32Of(IMFMediaType* t, REFGUID key, UINT32 fallback = 0xDEADBEEF)
{
    UINT32 v = fallback;
    t->GetUINT32(key, &v);
    return v;
}

Bytes BlobOf(IMFMediaType* t, REFGUID key)
{
    UINT32 size = 0;
    if (FAILED(t->GetBlobSize(key, &size)))
        return Bytes();
    Bytes b(size);
    if (size)
        t->GetBlob(key, b.data(), size, nullptr);
    return b;
}

// The elementary bytes of a fixture's video: the file itself, or ffmpeg's
// stream copy of a program stream's video.
Bytes VideoBytes(const std::string& fixture)
{
    Bytes bytes;
    bool elementary = fixture.compare(0, 3, "es_") == 0;
    EXPECT_TRUE(fixtures::Read(elementary ? fixture : "copy/" + fixture + ".video", &bytes));
    return bytes;
}

// The parameter-set units in front of the first picture of an Annex B
// stream, each after 00 00 00 01. hevc: VPS, SPS, PPS; else SPS, PPS.
Bytes LeadingParameterSets(const Bytes& es, bool hevc)
{
    Bytes out;
    std::vector<size_t> units;  // offsets of the NAL header bytes
    for (size_t i = 0; i + 3 < es.size() && units.size() < 64; ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1)
            units.push_back(i + 3);
    for (size_t u = 0; u < units.size(); ++u) {
        size_t begin = units[u];
        size_t end = u + 1 < units.size() ? units[u + 1] - 3 : es.size();
        while (end > begin && es[end - 1] == 0)
            --end;
        int type = hevc ? (es[begin] >> 1) & 0x3F : es[begin] & 0x1F;
        bool picture = hevc ? type <= 21 : type >= 1 && type <= 5;
        if (picture)
            break;
        bool parameterSet = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
        if (parameterSet) {
            static const BYTE startCode[4] = {0, 0, 0, 1};
            out.insert(out.end(), startCode, startCode + 4);
            out.insert(out.end(), es.begin() + (long)begin, es.begin() + (long)end);
        }
    }
    return out;
}

const fixtures::ProbeFields* ProbedStream(const std::vector<fixtures::ProbeFields>& streams, const GUID& major)
{
    const char* kind = major == MFMediaType_Video ? "video" : "audio";
    for (const fixtures::ProbeFields& s : streams)
        if (s.Get("codec_type") == kind)
            return &s;
    return nullptr;
}

// H.264 and H.265: the parameter sets of the stream as its sequence header,
// its profile and level as ffprobe names them.
void ExpectAnnexBType(IMFMediaType* t, const std::string& fixture, const fixtures::ProbeFields& probed)
{
    const bool hevc = probed.Get("codec_name") == "hevc";
    Bytes es = VideoBytes(fixture);
    Bytes sets = LeadingParameterSets(es, hevc);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets, BlobOf(t, MF_MT_MPEG_SEQUENCE_HEADER));
    // x264 and x265 write four-byte start codes: the very bytes of the file.
    EXPECT_NE(std::search(es.begin(), es.end(), sets.begin(), sets.end()), es.end());
    const std::string profile = probed.Get("profile");
    UINT32 expectedProfile = hevc ? (profile == "Main"      ? 1
                                     : profile == "Main 10" ? 2
                                                            : 0)
                                  : (profile == "High"   ? 100
                                     : profile == "Main" ? 77
                                                         : 66);
    EXPECT_EQ(expectedProfile, UInt32Of(t, MF_MT_MPEG2_PROFILE)) << profile;
    EXPECT_EQ((UINT32)probed.GetInt("level"), UInt32Of(t, MF_MT_MPEG2_LEVEL));
}

// ADTS: payload type 1, and the user data of the decoders: the
// HEAACWAVEINFO fields after WAVEFORMATEX (payload type, profile and level
// indication, structure type, two reserved fields) and the
// AudioSpecificConfig that the stream's first ADTS header describes.
void ExpectAdtsType(IMFMediaType* t, const std::string& fixture)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read(fixture, &file));
    ASSERT_GE(file.size(), 7u);
    ASSERT_EQ(0xFF, file[0]);
    const int profile = file[2] >> 6;
    const int frequencyIndex = (file[2] >> 2) & 0x0F;
    const int channels = ((file[2] & 1) << 2) | (file[3] >> 6);
    const int objectType = profile + 1;
    const Bytes config = {(BYTE)((objectType << 3) | (frequencyIndex >> 1)),
                          (BYTE)(((frequencyIndex & 1) << 7) | (channels << 3))};
    Bytes expected = {0x01, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), config.begin(), config.end());
    EXPECT_EQ(expected, BlobOf(t, MF_MT_USER_DATA));
    EXPECT_EQ(1u, UInt32Of(t, MF_MT_AAC_PAYLOAD_TYPE));
    EXPECT_EQ(0xFEu, UInt32Of(t, MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION));
}

void ExpectOfferedTypes(const TypeCase& c)
{
    SCOPED_TRACE(std::string(c.fixture) + (c.major == MFMediaType_Video ? " video" : " audio"));
    std::wstring path = e2e::CopyFixture(c.fixture, L".mpg");
    ASSERT_FALSE(path.empty());
    IMFMediaSource* source = nullptr;
    ASSERT_EQ(S_OK, mfprobe::CreateSourceFromURL(path.c_str(), &source));
    {
        StreamTypes s;
        GetStreamTypes(source, c.major, &s);
        ASSERT_EQ(c.offered.size(), s.types.size());
        for (size_t k = 0; k < s.types.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(c.major, GuidOf(s.types[k], MF_MT_MAJOR_TYPE));
            EXPECT_EQ(c.offered[k].subtype, GuidOf(s.types[k], MF_MT_SUBTYPE))
                << mfprobe::SubtypeName(GuidOf(s.types[k], MF_MT_SUBTYPE));
            EXPECT_EQ(c.offered[k].formatType, GuidOf(s.types[k], MF_MT_AM_FORMAT_TYPE));
        }
        // The decoders' type is current, and claims no fixed-size samples.
        IMFMediaType* first = s.types[0];
        ASSERT_NE(nullptr, s.current);
        BOOL same = FALSE;
        EXPECT_EQ(S_OK, first->Compare(s.current, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same));
        EXPECT_TRUE(same);
        EXPECT_EQ(0u, UInt32Of(first, MF_MT_FIXED_SIZE_SAMPLES));
        UINT32 sampleSize = 0;
        EXPECT_EQ(MF_E_ATTRIBUTENOTFOUND, first->GetUINT32(MF_MT_SAMPLE_SIZE, &sampleSize));
        EXPECT_EQ(c.independence == INDEPENDENT ? 1u : 0u, UInt32Of(first, MF_MT_ALL_SAMPLES_INDEPENDENT));

        std::vector<fixtures::ProbeFields> streams;
        ASSERT_TRUE(fixtures::ReadStreams(c.fixture, &streams));
        const fixtures::ProbeFields* probed = ProbedStream(streams, c.major);
        ASSERT_NE(nullptr, probed);
        if (c.major == MFMediaType_Video) {
            UINT32 width = 0, height = 0;
            EXPECT_EQ(S_OK, MFGetAttributeSize(first, MF_MT_FRAME_SIZE, &width, &height));
            EXPECT_EQ(probed->GetInt("width"), (int64_t)width);
            EXPECT_EQ(probed->GetInt("height"), (int64_t)height);
        } else {
            EXPECT_EQ(probed->GetInt("sample_rate"), (int64_t)UInt32Of(first, MF_MT_AUDIO_SAMPLES_PER_SECOND));
            EXPECT_EQ(probed->GetInt("channels"), (int64_t)UInt32Of(first, MF_MT_AUDIO_NUM_CHANNELS));
        }
        const GUID subtype = c.offered[0].subtype;
        if (subtype == MFVideoFormat_H264 || subtype == MFVideoFormat_HEVC)
            ExpectAnnexBType(first, c.fixture, *probed);
        if (subtype == MFAudioFormat_AAC)
            ExpectAdtsType(first, c.fixture);
    }
    source->Shutdown();
    source->Release();
    EXPECT_EQ(S_OK, e2e::ServerIdle());
}

}  // namespace

TEST(DecoderTypes, EachStreamOffersTheDecodersTypeFirstThenItsParsersTypes)
{
    for (const TypeCase& c : TypeCases())
        ExpectOfferedTypes(c);
}

namespace {

struct DecodeCase
{
    const char* fixture;
    DWORD stream;
    GUID output;
};

// The source reader with video processing asked for decoded output: the
// platform finds its decoder for the stream's current type.
void ExpectDecoderFound(const DecodeCase& c)
{
    SCOPED_TRACE(c.fixture);
    std::wstring path = e2e::CopyFixture(c.fixture, L".mpg");
    ASSERT_FALSE(path.empty());
    IMFAttributes* attributes = nullptr;
    ASSERT_EQ(S_OK, MFCreateAttributes(&attributes, 1));
    ASSERT_EQ(S_OK, attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE));
    IMFSourceReader* reader = nullptr;
    ASSERT_EQ(S_OK, MFCreateSourceReaderFromURL(path.c_str(), attributes, &reader));
    attributes->Release();

    IMFMediaType* wanted = nullptr;
    ASSERT_EQ(S_OK, MFCreateMediaType(&wanted));
    const GUID major = c.stream == (DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM ? MFMediaType_Video : MFMediaType_Audio;
    wanted->SetGUID(MF_MT_MAJOR_TYPE, major);
    wanted->SetGUID(MF_MT_SUBTYPE, c.output);
    EXPECT_EQ(S_OK, reader->SetStreamSelection(c.stream, TRUE));
    EXPECT_EQ(S_OK, reader->SetCurrentMediaType(c.stream, nullptr, wanted));
    wanted->Release();
    IMFMediaType* current = nullptr;
    EXPECT_EQ(S_OK, reader->GetCurrentMediaType(c.stream, &current));
    if (current) {
        EXPECT_EQ(c.output, GuidOf(current, MF_MT_SUBTYPE));
        current->Release();
    }
    // The decoder runs: a decoded sample comes out.
    DWORD index = 0, flags = 0;
    LONGLONG time = 0;
    IMFSample* sample = nullptr;
    EXPECT_EQ(S_OK, reader->ReadSample(c.stream, 0, &index, &flags, &time, &sample));
    EXPECT_EQ(0u, flags & MF_SOURCE_READERF_ERROR);
    EXPECT_NE(nullptr, sample);
    if (sample)
        sample->Release();
    reader->Release();
    EXPECT_EQ(S_OK, e2e::ServerIdle());
}

}  // namespace

TEST(DecoderTypes, TheSourceReaderFindsThePlatformsDecoders)
{
    const DecodeCase cases[] = {
        {"es_h264.h264", (DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFVideoFormat_NV12},
        {"ps_h264_mp2.vob", (DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFVideoFormat_NV12},
        {"es_aac.adts", (DWORD)MF_SOURCE_READER_FIRST_AUDIO_STREAM, MFAudioFormat_PCM},
    };
    for (const DecodeCase& c : cases)
        ExpectDecoderFound(c);
}
