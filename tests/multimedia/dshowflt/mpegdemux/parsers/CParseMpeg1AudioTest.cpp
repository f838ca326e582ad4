#include "CParseMpeg1Audio.h"
#include "AudioParserDrive.h"
#include "DescriptorRecords.h"
#include "ID3Bytes.h"
#include "MissingGuids.h"
#include "StreamKind.h"
#include <gtest/gtest.h>
#include <mmreg.h>
#include <uuids.h>
#include <cstring>

using namespace audio;

namespace {

CParseMpeg1Audio& Mpeg(ParserDrive& drive)
{
    return ParserAs<CParseMpeg1Audio>(drive);
}

const WAVEFORMATEX* Wave(const FakeParserHost::StreamFormatCall& c)
{
    return (const WAVEFORMATEX*)c.format;
}

// The wave format each file must give, and its frames.
struct MpegAudioFixture
{
    const char* name;
    int kind;
    const GUID* subtype;
    ULONG formatSize;
    WORD tag;
    DWORD avgBytesPerSec;
    WORD blockAlign;
    WORD cbSize;
    WORD headLayer;  // MPEG1WAVEFORMAT only
    LONG frameDuration;
};

const MpegAudioFixture kFixtures[] = {
    {"es_mp2_192k.mp2", AUDIO_MPEG1, &MEDIASUBTYPE_MPEG1AudioPayload, 40, WAVE_FORMAT_MPEG, 24000, 576, 22, 2, 2160},
    {"es_mp2.mp2", AUDIO_MPEG1, &MEDIASUBTYPE_MPEG1AudioPayload, 40, WAVE_FORMAT_MPEG, 48000, 1152, 22, 2, 2160},
    {"es_mp3_128k_44k.mp3", AUDIO_MPEG1, &MEDIASUBTYPE_MP3, 30, WAVE_FORMAT_MPEGLAYER3, 16000, 417, 12, 0, 2351},
    // nBlockAlign counts 144 bytes per bit rate unit for every layer III
    // stream, though MPEG-2 frames (ID 0) hold half of that.
    {"es_mp3_64k_22k.mp3", AUDIO_MPEG1, &MEDIASUBTYPE_MP3, 30, WAVE_FORMAT_MPEGLAYER3, 8000, 417, 12, 0, 2351},
    // ADTS: a third of the sampling frequency as byte rate.
    {"es_aac_44k.adts", AUDIO_AAC, &MEDIASUBTYPE_RAW_AAC1, 18, WAVE_FORMAT_RAW_AAC1, 14700, 2, 0, 0, 2089},
    {"es_aac.adts", AUDIO_AAC, &MEDIASUBTYPE_RAW_AAC1, 18, WAVE_FORMAT_RAW_AAC1, 16000, 2, 0, 0, 1920},
};

// Index of the frame at pos, or -1.
int FrameAt(const std::vector<Frame>& frames, LONGLONG pos)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].pos == pos)
            return (int)i;
    }
    return -1;
}

// Elementary files read in 8192-byte chunks: the format as the table gives
// it, the delivered bytes are the file from the first frame on, and its
// frames are ffprobe's packets with the same sizes, positions and durations.
TEST(CParseMpeg1Audio, FixtureFramesAndFormatsEqualFfprobe)
{
    for (const MpegAudioFixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(f.name, &file));
        std::vector<fixtures::ProbeFields> streams;
        ASSERT_TRUE(fixtures::ReadStreams(f.name, &streams));
        std::vector<Frame> probe;
        ASSERT_TRUE(ReadProbeFrames(f.name, 0, &probe));

        FakeParserHost pin;
        ParserDrive drive(AUDIO_MPEG1, &pin);
        CParseMpeg1Audio& parser = Mpeg(drive);
        drive.FeedChunks(file, 8192);

        ASSERT_EQ(1u, pin.streamFormats.size());
        const FakeParserHost::StreamFormatCall& c = pin.streamFormats[0];
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.kind, pin.currentKind);
        EXPECT_EQ(-1, c.substream);
        const WAVEFORMATEX* wf = Wave(c);
        EXPECT_EQ(f.tag, wf->wFormatTag);
        EXPECT_EQ(streams[0].GetInt("channels"), wf->nChannels);
        EXPECT_EQ(streams[0].GetInt("sample_rate"), (int64_t)wf->nSamplesPerSec);
        EXPECT_EQ(f.avgBytesPerSec, wf->nAvgBytesPerSec);
        EXPECT_EQ(f.blockAlign, wf->nBlockAlign);
        EXPECT_EQ(f.cbSize, wf->cbSize);
        EXPECT_TRUE(c.mt.majortype == MEDIATYPE_Audio);
        EXPECT_TRUE(c.mt.subtype == *f.subtype);
        EXPECT_TRUE(c.mt.formattype == FORMAT_WaveFormatEx);
        EXPECT_TRUE(c.mt.bTemporalCompression);
        EXPECT_EQ(f.formatSize, c.mt.cbFormat);
        ASSERT_NE(nullptr, c.mt.pbFormat);
        EXPECT_EQ(0, memcmp(c.mt.pbFormat, c.format, f.formatSize));
        if (f.tag == WAVE_FORMAT_RAW_AAC1) {
            EXPECT_FALSE(c.mt.bFixedSizeSamples);
        } else if (f.tag == WAVE_FORMAT_MPEG) {
            const MPEG1WAVEFORMAT* m = (const MPEG1WAVEFORMAT*)c.format;
            EXPECT_EQ(f.headLayer, m->fwHeadLayer);
            EXPECT_EQ((DWORD)streams[0].GetInt("bit_rate"), m->dwHeadBitrate);
            EXPECT_EQ(wf->nChannels == 1 ? ACM_MPEG_SINGLECHANNEL : ACM_MPEG_STEREO, m->fwHeadMode);
            EXPECT_EQ(0x10, m->fwHeadFlags & 0x10);
        } else {
            const MPEGLAYER3WAVEFORMAT* m = (const MPEGLAYER3WAVEFORMAT*)c.format;
            EXPECT_EQ(MPEGLAYER3_ID_MPEG, m->wID);
            EXPECT_EQ((DWORD)MPEGLAYER3_FLAG_PADDING_OFF, m->fdwFlags);
            EXPECT_EQ(1152, m->nBlockSize);
            EXPECT_EQ(1, m->nFramesPerBlock);
            EXPECT_EQ(1393, m->nCodecDelay);
            EXPECT_EQ((DWORD)streams[0].GetInt("bit_rate") / 8, wf->nAvgBytesPerSec);
        }

        // Everything from the first frame on is delivered, unchanged.
        ASSERT_LE(drive.delivered.size(), file.size());
        LONGLONG start = (LONGLONG)(file.size() - drive.delivered.size());
        EXPECT_TRUE(std::equal(drive.delivered.begin(), drive.delivered.end(), file.begin() + start));

        std::vector<Frame> frames = SplitFrames(&parser, drive.delivered, start);
        // ffprobe leaves out the encoder's Info frame in front of an mp3's
        // first packet; to the parser it is an ordinary frame.
        int first = FrameAt(frames, probe[0].pos);
        ASSERT_GE(first, 0);
        EXPECT_LE(first, 1);
        ASSERT_EQ(probe.size(), frames.size() - first);
        LONGLONG sum = 0;
        for (const Frame& fr : frames)
            sum += fr.duration;
        for (size_t i = 0; i < probe.size(); ++i) {
            const Frame& mine = frames[first + i];
            EXPECT_EQ(probe[i].pos, mine.pos) << i;
            EXPECT_EQ(probe[i].size, mine.size) << i;
            EXPECT_EQ(probe[i].duration, mine.duration) << i;
            EXPECT_EQ(f.frameDuration, mine.duration) << i;
        }
        // The durations the pin was told add up to the frames'.
        EXPECT_EQ(sum, drive.duration);
    }
}

// The frame sizes of ffmpeg's padded layer III streams differ by one byte.
TEST(CParseMpeg1Audio, PaddedLayerIIIFramesAreAcceptedInPairs)
{
    std::vector<Frame> probe;
    ASSERT_TRUE(ReadProbeFrames("es_mp3_128k_44k.mp3", 0, &probe));
    bool sizes[2] = {};
    for (const Frame& f : probe) {
        ASSERT_TRUE(f.size == 417 || f.size == 418) << f.size;
        sizes[f.size - 417] = true;
    }
    EXPECT_TRUE(sizes[0] && sizes[1]);
}

// An mp3 with an ID3v2.3 tag in payloads of 1, 3 and 2000 bytes: the same
// tag, format, delivered bytes and durations as in one piece.
TEST(CParseMpeg1Audio, ChunkSizeDoesNotChangeTheResult)
{
    const char* name = "es_mp3_128k_44k.mp3";
    Bytes file;
    ASSERT_TRUE(fixtures::Read(name, &file));
    fixtures::ProbeFields format;
    ASSERT_TRUE(fixtures::ReadFormat(name, &format));

    FakeParserHost refPin;
    ParserDrive ref(AUDIO_MPEG1, &refPin);
    FeedGuarded(ref, file.data(), file.size());
    ASSERT_EQ(1u, refPin.streamFormats.size());
    ASSERT_GT(Mpeg(ref).GetID3v2TagSize(), 10u);
    // The tag ends where the first frame begins.
    EXPECT_EQ(file.size() - ref.delivered.size(), Mpeg(ref).GetID3v2TagSize());

    for (size_t chunk : {(size_t)1, (size_t)3, (size_t)2000}) {
        SCOPED_TRACE(chunk);
        FakeParserHost pin;
        ParserDrive drive(AUDIO_MPEG1, &pin);
        CParseMpeg1Audio& parser = Mpeg(drive);
        drive.FeedChunks(file, chunk);
        ASSERT_EQ(1u, pin.streamFormats.size());
        EXPECT_EQ(0, memcmp(refPin.streamFormats[0].format, pin.streamFormats[0].format, 40));
        EXPECT_EQ(refPin.streamFormats[0].kind, pin.streamFormats[0].kind);
        EXPECT_EQ(Mpeg(ref).GetID3v2TagSize(), parser.GetID3v2TagSize());
        EXPECT_EQ(3, parser.GetVersion());
        const char* tit2 = "TIT2";
        const ID3FrameIdList ids = {1, &tit2};
        BSTR title = nullptr;
        EXPECT_EQ(S_OK, parser.GetFrameText(&title, 1, nullptr, &ids));
        EXPECT_EQ(std::wstring(L"Fixture_Title"), id3::Trimmed(title));
        EXPECT_EQ("Fixture_Title", format.Get("tags.title"));
        SysFreeString(title);
        EXPECT_TRUE(ref.delivered == drive.delivered);
        EXPECT_EQ(ref.duration, drive.duration);
    }
}

// After a reset the next payload, which begins inside a frame, is cut to a
// frame that ffprobe also has. A discontinuity with the pin's format known
// takes one frame; a reset to another format needs the pair and reports it.
TEST(CParseMpeg1Audio, ResynchronisesAfterReset)
{
    for (const char* name : {"es_mp2_192k.mp2", "es_mp3_128k_44k.mp3", "es_aac_44k.adts"}) {
        SCOPED_TRACE(name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(name, &file));
        std::vector<Frame> probe;
        ASSERT_TRUE(ReadProbeFrames(name, 0, &probe));
        ASSERT_GT(file.size(), 12000u);
        FakeParserHost pin;
        ParserDrive drive(AUDIO_MPEG1, &pin);
        CParseMpeg1Audio& parser = Mpeg(drive);
        FeedGuarded(drive, file.data(), 4096);
        ASSERT_EQ(1u, pin.streamFormats.size());
        ASSERT_EQ(CBaseParse::StatePass, parser.GetState());

        struct Case
        {
            int kind;
            int compare;
            size_t at;
            size_t formats;
        };
        const Case cases[] = {{1, 0, 5001, 1}, {0, 2, 9003, 2}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.kind);
            pin.compareResult = c.compare;
            parser.Reset(c.kind);
            EXPECT_EQ(c.kind == 1 ? CBaseParse::StateDiscontinuity : CBaseParse::StateReset, parser.GetState());
            // A false sync word whose frame runs past the payload keeps the
            // search waiting for the next one.
            size_t before = drive.delivered.size();
            int deliveries = drive.deliveries;
            size_t at = c.at;
            while (drive.deliveries == deliveries && at < c.at + 9000) {
                FeedGuarded(drive, file.data() + at, 3000);
                at += 3000;
            }
            ASSERT_EQ(deliveries + 1, drive.deliveries);
            LONGLONG pos = (LONGLONG)(at - (drive.delivered.size() - before));
            EXPECT_GE(FrameAt(probe, pos), 0) << pos;
            EXPECT_GT(pos, (LONGLONG)c.at);
            EXPECT_EQ(c.formats, pin.streamFormats.size());
            EXPECT_EQ(CBaseParse::StatePass, parser.GetState());
        }
    }
}

// Layer I frames: 12 x bit rate / frequency slots of 4 bytes, padding adds a
// whole slot; 384 samples each.
TEST(CParseMpeg1Audio, LayerIPaddingAddsOneSlot)
{
    // MPEG-1 layer I, no CRC, 384 kbit/s, 44.1 kHz, single channel.
    const BYTE padded[4] = {0xFF, 0xFF, 0xC2, 0xC0};
    const BYTE plain[4] = {0xFF, 0xFF, 0xC0, 0xC0};
    Bytes stream;
    for (int i = 0; i < 4; ++i) {
        const BYTE* h = i % 2 ? plain : padded;
        size_t size = i % 2 ? 416 : 420;
        stream.insert(stream.end(), h, h + 4);
        stream.resize(stream.size() + size - 4, 0x11);
    }
    FakeParserHost pin;
    ParserDrive drive(AUDIO_MPEG1, &pin);
    CParseMpeg1Audio& parser = Mpeg(drive);
    FeedGuarded(drive, stream.data(), stream.size());
    ASSERT_EQ(1u, pin.streamFormats.size());
    const MPEG1WAVEFORMAT* m = (const MPEG1WAVEFORMAT*)pin.streamFormats[0].format;
    EXPECT_EQ(ACM_MPEG_LAYER1, m->fwHeadLayer);
    EXPECT_EQ(416, m->wfx.nBlockAlign);
    EXPECT_EQ(384000u, m->dwHeadBitrate);
    std::vector<Frame> frames = SplitFrames(&parser, drive.delivered, 0);
    ASSERT_EQ(4u, frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(i % 2 ? 416 : 420, frames[i].size) << i;
        EXPECT_EQ(34560000 / 44100, frames[i].duration);
    }
}

// Bit rates and sampling frequencies by ID, layer and index, MPEG-2 rows
// included; values outside the tables are refused.
TEST(CParseMpeg1Audio, HeaderTables)
{
    struct Case
    {
        BYTE b1, b2, b3;
        int result;
        DWORD bitRate, sampleRate;
    };
    const Case cases[] = {
        {0xFF, 0xE0, 0x00, 0, 448000, 44100},  // ID 1 layer I, index 14
        {0xFD, 0xE4, 0x00, 0, 384000, 48000},  // ID 1 layer II
        {0xFB, 0xE8, 0x00, 0, 320000, 32000},  // ID 1 layer III
        {0xF7, 0xE0, 0x00, 0, 256000, 22050},  // ID 0 layer I
        {0xF5, 0xE4, 0x00, 0, 160000, 24000},  // ID 0 layer II
        {0xF3, 0x18, 0x00, 0, 8000, 16000},    // ID 0 layer III, index 1
        {0xFB, 0x00, 0x00, 0, 0, 44100},       // free format
        {0xFB, 0xF0, 0x00, 2, 0, 0},           // index 15
        {0xFB, 0x9C, 0x00, 2, 0, 0},           // sampling_frequency 3
        {0xF1, 0x50, 0x80, 0, 0, 44100},       // ADTS, index 4, two channels
        {0xF1, 0x74, 0x80, 2, 0, 0},           // ADTS, index 13
        {0xF1, 0x78, 0x80, 2, 0, 0},           // ADTS, index 14
        {0xF1, 0x7C, 0x80, 2, 0, 0},           // ADTS, index 15
        {0xF1, 0x50, 0x00, 2, 0, 0},           // ADTS, channel_configuration 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.b1 << " " << (int)c.b2 << " " << (int)c.b3);
        const BYTE bytes[4] = {0xFF, c.b1, c.b2, c.b3};
        GuardedBytes g(bytes, 4);
        MpegAudioHeader h;
        ASSERT_EQ(c.result, CParseMpeg1Audio::ParseAudioHeader(&h, g.data(), 4));
        if (c.result == 0) {
            EXPECT_EQ(c.bitRate, h.bitRate);
            EXPECT_EQ(c.sampleRate, h.sampleRate);
        }
        EXPECT_EQ(2, CParseMpeg1Audio::ParseAudioHeader(&h, g.data() + 1, 3));
    }
}

// ADTS: a frame_length below the 7-byte header is no frame; the splitter
// goes on to the next sync word, and the bytes in front count with it.
TEST(CParseMpeg1Audio, AdtsFrameLengthBelowSevenIsInvalid)
{
    Bytes adts;
    ASSERT_TRUE(fixtures::Read("es_aac_44k.adts", &adts));
    std::vector<Frame> probe;
    ASSERT_TRUE(ReadProbeFrames("es_aac_44k.adts", 0, &probe));
    for (int bad = 0; bad < 7; ++bad) {
        SCOPED_TRACE(bad);
        Bytes stream(adts.begin(), adts.begin() + 7);
        // frame_length: the low 2 bits of byte 3, byte 4, the high 3 of byte 5.
        stream[3] = (BYTE)((stream[3] & 0xFC) | ((bad >> 11) & 3));
        stream[4] = (BYTE)(bad >> 3);
        stream[5] = (BYTE)((stream[5] & 0x1F) | ((bad & 7) << 5));
        stream.insert(stream.end(), adts.begin(), adts.begin() + probe[0].size + probe[1].size);
        FakeParserHost pin;
        ParserDrive drive(AUDIO_MPEG1, &pin);
        CParseMpeg1Audio& parser = Mpeg(drive);
        CBuffer buffer;
        ASSERT_EQ(S_OK, buffer.Set(stream.data(), (int)stream.size()));
        LONG size = 0, duration = 0;
        BOOL key = FALSE;
        ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
        EXPECT_EQ(7 + probe[0].size, size);
        EXPECT_EQ(2089, duration);
        ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
        EXPECT_EQ(probe[1].size, size);
        EXPECT_EQ(0, buffer.m_nUsed);
    }
}

Bytes ReadFrames(const char* name, size_t bytes)
{
    Bytes file;
    EXPECT_TRUE(fixtures::Read(name, &file));
    if (file.size() > bytes)
        file.resize(bytes);
    return file;
}

// A 4,000-byte ID3v2 tag spread over three payloads: kept until whole, then
// the first frame after it is found in the third payload.
TEST(CParseMpeg1Audio, TagOverThreePayloads)
{
    Bytes tag = id3::Tag(3, id3::Frame23("TIT2", id3::T("Spread")), 4000 - 10 - 17);
    ASSERT_EQ(4000u, tag.size());
    Bytes frames = ReadFrames("es_mp2_192k.mp2", 576 * 4);
    Bytes stream = id3::Cat({tag, frames});
    FakeParserHost pin;
    ParserDrive drive(AUDIO_MPEG1, &pin);
    CParseMpeg1Audio& parser = Mpeg(drive);
    EXPECT_EQ(2, FeedGuarded(drive, stream.data(), 1500));
    EXPECT_EQ(CParseMpeg1Audio::StateID3Tag, parser.GetState());
    EXPECT_EQ(2, FeedGuarded(drive, stream.data() + 1500, 1500));
    EXPECT_EQ(0u, parser.GetID3v2TagSize());
    EXPECT_EQ(0, FeedGuarded(drive, stream.data() + 3000, stream.size() - 3000));
    EXPECT_EQ(4000u, parser.GetID3v2TagSize());
    EXPECT_EQ(3, parser.GetVersion());
    EXPECT_EQ(3990u, parser.GetSize());
    EXPECT_TRUE(drive.delivered == frames);
    ASSERT_EQ(1u, pin.streamFormats.size());
    EXPECT_EQ(4 * 2160, drive.duration);
}

// Payloads that begin like a tag: "I" is kept; "I" followed by "X" is no tag,
// and the search goes on one byte later.
TEST(CParseMpeg1Audio, TagPrefixes)
{
    FakeParserHost pin;
    ParserDrive drive(AUDIO_MPEG1, &pin);
    CParseMpeg1Audio& parser = Mpeg(drive);
    const BYTE i = 'I';
    EXPECT_EQ(2, FeedGuarded(drive, &i, 1));
    EXPECT_EQ(CParseMpeg1Audio::StateID3Tag, parser.GetState());
    Bytes frames = ReadFrames("es_mp2_192k.mp2", 576 * 3);
    Bytes rest = id3::Cat({id3::Str("X"), frames});
    EXPECT_EQ(0, FeedGuarded(drive, rest.data(), rest.size()));
    EXPECT_TRUE(drive.delivered == frames);
    EXPECT_EQ(0u, parser.GetID3v2TagSize());
}

// A tag body larger than the cap: the store keeps the first part, the rest
// is skipped as it arrives, and the frames behind the tag are found.
TEST(CParseMpeg1Audio, OverlongTagIsCapped)
{
    const size_t body = CParseMpeg1Audio::kMaxID3BodySize + 5000;
    Bytes stream = id3::Tag(3, id3::Frame23("TIT2", id3::T("Big")), body - 14);
    ASSERT_EQ(body + 10, stream.size());
    Bytes frames = ReadFrames("es_mp2_192k.mp2", 576 * 3);
    stream.insert(stream.end(), frames.begin(), frames.end());
    FakeParserHost pin;
    ParserDrive drive(AUDIO_MPEG1, &pin);
    CParseMpeg1Audio& parser = Mpeg(drive);
    drive.FeedChunks(stream, 1 << 20);
    EXPECT_EQ(body + 10, parser.GetID3v2TagSize());
    EXPECT_EQ(CParseMpeg1Audio::kMaxID3BodySize, parser.GetSize());
    const char* tit2 = "TIT2";
    const ID3FrameIdList ids = {1, &tit2};
    BSTR title = nullptr;
    EXPECT_EQ(S_OK, parser.GetFrameText(&title, 1, nullptr, &ids));
    EXPECT_EQ(std::wstring(L"Big"), id3::Trimmed(title));
    SysFreeString(title);
    EXPECT_TRUE(drive.delivered == frames);
    // The accumulation buffer did not hold the skipped part.
    EXPECT_LE(parser.m_nCapacity, (int)(CParseMpeg1Audio::kMaxID3BodySize + (1 << 20) + 10));
}

ESEntry AudioEntry(LONG objectType, const Bytes& asc)
{
    ESEntry e;
    memset(&e, 0, sizeof(e));
    e.objectTypeIndication = objectType;
    e.decoderSpecificInfoLength = (LONG)asc.size();
    e.pDecoderSpecificInfo = asc.empty() ? nullptr : (BYTE*)asc.data();
    return e;
}

// An AudioSpecificConfig gives the AAC type at once: "mp4a", the wave format
// followed by the configuration.
TEST(CParseMpeg1Audio, AudioSpecificConfigGivesAacType)
{
    struct Case
    {
        Bytes asc;
        DWORD rate;
        WORD channels;
    };
    const Case cases[] = {
        {{0x11, 0x90}, 48000, 2},                    // AAC LC, index 3, 2 channels
        {{0x12, 0x08}, 44100, 1},                    // index 4, 1 channel
        {{0x17, 0x80, 0x17, 0x70, 0x10}, 12000, 2},  // index 15: 24-bit frequency 12000
        {{0xF8, 0x0E, 0xC0}, 22050, 6},              // object type 31 escape, index 7, 6 channels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        FakeParserHost pin;
        ParserDrive drive(AUDIO_MPEG1, &pin);
        CParseMpeg1Audio& parser = Mpeg(drive);
        GuardedBytes asc(c.asc);
        ESEntry e = AudioEntry(0x40, c.asc);
        e.pDecoderSpecificInfo = (BYTE*)asc.data();
        ASSERT_EQ(S_OK, parser.SetFormatData(&e));
        Bytes payload(100, 0x55);
        EXPECT_EQ(0, FeedGuarded(drive, payload.data(), payload.size()));
        ASSERT_EQ(1u, pin.streamFormats.size());
        const FakeParserHost::StreamFormatCall& call = pin.streamFormats[0];
        EXPECT_EQ(AUDIO_AAC, call.kind);
        EXPECT_TRUE(call.mt.subtype == MEDIASUBTYPE_mp4a);
        const WAVEFORMATEX* wf = Wave(call);
        EXPECT_EQ(WAVE_FORMAT_RAW_AAC1, wf->wFormatTag);
        EXPECT_EQ(c.rate, wf->nSamplesPerSec);
        EXPECT_EQ(c.channels, wf->nChannels);
        EXPECT_EQ(2 * c.rate, wf->nAvgBytesPerSec);
        EXPECT_EQ(c.asc.size(), wf->cbSize);
        ASSERT_EQ(18 + c.asc.size(), call.mt.cbFormat);
        EXPECT_EQ(0, memcmp(call.mt.pbFormat + 18, c.asc.data(), c.asc.size()));
        EXPECT_TRUE(drive.delivered == payload);
        // Only once.
        EXPECT_EQ(0, FeedGuarded(drive, payload.data(), payload.size()));
        EXPECT_EQ(1u, pin.streamFormats.size());
    }
}

// Configurations that are refused, cut short or not audio.
TEST(CParseMpeg1Audio, AudioSpecificConfigRefusals)
{
    struct Case
    {
        LONG objectType;
        Bytes asc;
        HRESULT result;
    };
    const Case cases[] = {
        {0x40, {0x16, 0x90}, 2},        // index 13
        {0x40, {0x17, 0x10}, 2},        // index 14
        {0x40, {0x17, 0x80, 0x5D}, 2},  // index 15 without its 24 bits
        {0x40, {0x11}, 2},              // one byte
        {0x40, {}, 2},
        {0x40, {0xF8, 0x0E}, 2},     // escape: the channels cut off
        {0x21, {0x11, 0x90}, S_OK},  // not MPEG-4 audio: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.objectType << " " << c.asc.size());
        FakeParserHost pin;
        ParserDrive drive(AUDIO_MPEG1, &pin);
        CParseMpeg1Audio& parser = Mpeg(drive);
        GuardedBytes asc(c.asc);
        ESEntry e = AudioEntry(c.objectType, c.asc);
        e.pDecoderSpecificInfo = c.asc.empty() ? nullptr : (BYTE*)asc.data();
        EXPECT_EQ(c.result, parser.SetFormatData(&e));
        // The stream is searched for frames as usual.
        Bytes frames = ReadFrames("es_mp2_192k.mp2", 576 * 3);
        EXPECT_EQ(0, FeedGuarded(drive, frames.data(), frames.size()));
        ASSERT_EQ(1u, pin.streamFormats.size());
        EXPECT_EQ(AUDIO_MPEG1, pin.streamFormats[0].kind);
    }
}

// Damaged and cut payloads of every MPEG audio fixture, in random chunks with
// resets in between: every payload ends at a no-access page, nothing crashes,
// and results stay those of the parser.
TEST(CParseMpeg1Audio, DamagedStreamsStayInsideTheirBuffers)
{
    unsigned seed = 777;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (const MpegAudioFixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(f.name, &file));
        for (int round = 0; round < 6; ++round) {
            Bytes bytes(file.begin(), file.begin() + next() % file.size());
            for (int flips = 0; flips < 40 && !bytes.empty(); ++flips)
                bytes[next() % bytes.size()] = (BYTE)(round % 2 ? 0xFF : next());
            FakeParserHost pin;
            ParserDrive drive(AUDIO_MPEG1, &pin);
            CParseMpeg1Audio& parser = Mpeg(drive);
            size_t at = 0;
            while (at < bytes.size()) {
                size_t n = 1 + next() % 3000;
                if (n > bytes.size() - at)
                    n = bytes.size() - at;
                int r = FeedGuarded(drive, bytes.data() + at, n);
                EXPECT_TRUE(r == 0 || r == 2) << r;
                at += n;
                if (next() % 7 == 0)
                    parser.Reset(next() % 3);
            }
        }
    }
}

}  // namespace
