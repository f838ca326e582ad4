#include "CParsePrivate1.h"
#include "Ac3Audio.h"
#include "AudioParserDrive.h"
#include "CParseAC3.h"
#include "CParseAMR.h"
#include "CParseMpeg1Audio.h"
#include "FileType.h"
#include "MissingGuids.h"
#include "StreamKind.h"
#include <gtest/gtest.h>
#include <uuids.h>

using namespace audio;

namespace {

CBaseParse* WithHeaders(FakeParserHost* pin)
{
    return new CParsePrivate1(pin, TRUE);
}

const WAVEFORMATEX* Wave(const FakeParserHost* pin)
{
    return (const WAVEFORMATEX*)pin->streamFormats.back().format;
}

// The private stream 1 payloads of a program stream.
std::vector<Bytes> Private1Payloads(const char* name)
{
    Bytes ps;
    EXPECT_TRUE(fixtures::Read(name, &ps));
    std::vector<Bytes> payloads;
    for (PesPacket& p : ReadPesPackets(ps, 0xBD))
        payloads.push_back(p.payload);
    EXPECT_FALSE(payloads.empty());
    return payloads;
}

// ffprobe's stream of that codec.
fixtures::ProbeFields StreamOf(const char* name, const char* codec, int* index = nullptr)
{
    std::vector<fixtures::ProbeFields> streams;
    EXPECT_TRUE(fixtures::ReadStreams(name, &streams));
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].Get("codec_name") == codec) {
            if (index)
                *index = (int)i;
            return streams[i];
        }
    }
    ADD_FAILURE() << "no " << codec << " stream in " << name;
    return fixtures::ProbeFields();
}

Bytes Swapped(const Bytes& b)
{
    Bytes s = b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        std::swap(s[i], s[i + 1]);
    return s;
}

// The AC-3 frames of delivered bytes, split by the AC-3 parser.
std::vector<Frame> Ac3Frames(const Bytes& bytes)
{
    FakeParserHost pin;
    CParseAC3 splitter(&pin);
    return SplitFrames(&splitter, bytes, 0);
}

void ExpectLpcmFormat(const FakeParserHost* pin, const fixtures::ProbeFields& stream)
{
    ASSERT_EQ(1u, pin->streamFormats.size());
    const FakeParserHost::StreamFormatCall& c = pin->streamFormats[0];
    EXPECT_EQ(AUDIO_LPCM_WITH_HEADER, c.kind);
    EXPECT_EQ(0xA0, c.substream);
    const WAVEFORMATEX* wf = Wave(pin);
    EXPECT_EQ(0, wf->wFormatTag);
    EXPECT_EQ(stream.GetInt("channels"), wf->nChannels);
    EXPECT_EQ(stream.GetInt("sample_rate"), (int64_t)wf->nSamplesPerSec);
    EXPECT_EQ(16, wf->wBitsPerSample);
    EXPECT_EQ(wf->nChannels * wf->nSamplesPerSec * 2, wf->nAvgBytesPerSec);
    EXPECT_EQ(wf->nChannels * 2, wf->nBlockAlign);
    EXPECT_EQ(0, wf->cbSize);
    EXPECT_TRUE(c.mt.majortype == MEDIATYPE_Audio);
    EXPECT_TRUE(c.mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO);
    EXPECT_TRUE(c.mt.formattype == FORMAT_WaveFormatEx);
    EXPECT_FALSE(c.mt.bTemporalCompression);
    EXPECT_EQ(sizeof(WAVEFORMATEX), c.mt.cbFormat);
}

void ExpectAc3Format(const FakeParserHost* pin, const fixtures::ProbeFields& stream)
{
    ASSERT_EQ(1u, pin->streamFormats.size());
    const FakeParserHost::StreamFormatCall& c = pin->streamFormats[0];
    EXPECT_EQ(AUDIO_AC3_WITH_HEADER, c.kind);
    EXPECT_EQ(0x80, c.substream);
    const WAVEFORMATEX* wf = Wave(pin);
    EXPECT_EQ(WAVE_FORMAT_DOLBY_AC3, wf->wFormatTag);
    EXPECT_EQ(stream.GetInt("channels"), wf->nChannels);
    EXPECT_EQ(stream.GetInt("sample_rate"), (int64_t)wf->nSamplesPerSec);
    EXPECT_TRUE(c.mt.subtype == MEDIASUBTYPE_DOLBY_AC3);
    ASSERT_GE(c.data.size(), 2u);
    EXPECT_EQ(0x0B, c.data[0]);
    EXPECT_EQ(0x77, c.data[1]);
}

// VOB LPCM: substream 0xA0, the DVD LPCM type (and PCM as its alternative),
// and with byte swapping the samples ffmpeg decodes, little-endian; without
// it the big-endian samples as they are. Durations at the byte rate.
TEST(CParsePrivate1, VobLpcm)
{
    const char* name = "ps_mpeg2_lpcm.vob";
    std::vector<Bytes> payloads = Private1Payloads(name);
    Bytes pcm;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_lpcm.vob.s16le", &pcm));
    fixtures::ProbeFields stream = StreamOf(name, "pcm_dvd");
    for (BOOL swap : {TRUE, FALSE}) {
        SCOPED_TRACE(swap);
        PinRouter router(WithHeaders);
        router.byteSwap = swap;
        for (const Bytes& p : payloads)
            EXPECT_EQ(0, router.Send(p.data(), p.size()));
        ASSERT_EQ(1u, router.Pins().size());
        EXPECT_EQ(0xA0, router.root.subStreamId);
        ExpectLpcmFormat(&router.root, stream);
        const Delivery& out = router.DeliveryOf(&router.root);
        EXPECT_TRUE(out.bytes == (swap ? pcm : Swapped(pcm)));
        // Each payload's duration is truncated on its own.
        LONGLONG expected = (LONGLONG)pcm.size() * 90000 / Wave(&router.root)->nAvgBytesPerSec;
        EXPECT_LE(out.duration, expected);
        EXPECT_GE(out.duration, expected - (LONGLONG)payloads.size());

        MediaType pcmType;
        ASSERT_EQ(S_OK, router.ParserOf(&router.root)->GetMediaType(&router.root.streamFormats[0].mt, 1, &pcmType));
        EXPECT_TRUE(pcmType.subtype == MEDIASUBTYPE_PCM);
        EXPECT_EQ(WAVE_FORMAT_PCM, ((const WAVEFORMATEX*)pcmType.pbFormat)->wFormatTag);
    }
}

// DVD AC-3: substream 0x80, the AC-3 type, the frames ffprobe has; byte
// swapping, which is for PCM, leaves AC-3 alone.
TEST(CParsePrivate1, DvdAc3)
{
    const char* name = "ps_mpeg2_ac3.vob";
    std::vector<Bytes> payloads = Private1Payloads(name);
    int index = -1;
    fixtures::ProbeFields stream = StreamOf(name, "ac3", &index);
    std::vector<Frame> probe;
    ASSERT_TRUE(ReadProbeFrames(name, index, &probe));
    PinRouter router(WithHeaders);
    router.byteSwap = TRUE;
    for (const Bytes& p : payloads)
        EXPECT_EQ(0, router.Send(p.data(), p.size()));
    ASSERT_EQ(1u, router.Pins().size());
    EXPECT_EQ(0x80, router.root.subStreamId);
    ExpectAc3Format(&router.root, stream);
    const Delivery& out = router.DeliveryOf(&router.root);
    std::vector<Frame> frames = Ac3Frames(out.bytes);
    ASSERT_EQ(probe.size(), frames.size());
    LONGLONG total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(probe[i].size, frames[i].size) << i;
        EXPECT_EQ(probe[i].duration, frames[i].duration) << i;
        total += frames[i].duration;
    }
    EXPECT_EQ(total, out.duration);
}

// AC-3 and LPCM in one program stream: the first pin takes the substream it
// sees first, the other substream's payloads come back with 6 and get a pin
// of their own.
TEST(CParsePrivate1, SecondSubstreamGetsItsOwnPin)
{
    const char* name = "ps_mpeg2_ac3_lpcm.vob";
    std::vector<Bytes> payloads = Private1Payloads(name);
    PinRouter router(WithHeaders);
    router.byteSwap = TRUE;
    for (const Bytes& p : payloads)
        EXPECT_EQ(0, router.Send(p.data(), p.size()));
    ASSERT_EQ(2u, router.Pins().size());
    FakeParserHost* ac3 = router.PinOf(0x80);
    FakeParserHost* lpcm = router.PinOf(0xA0);
    ASSERT_NE(nullptr, ac3);
    ASSERT_NE(nullptr, lpcm);
    EXPECT_NE(ac3, lpcm);
    ExpectAc3Format(ac3, StreamOf(name, "ac3"));
    ExpectLpcmFormat(lpcm, StreamOf(name, "pcm_dvd"));

    int index = -1;
    StreamOf(name, "ac3", &index);
    std::vector<Frame> probe;
    ASSERT_TRUE(ReadProbeFrames(name, index, &probe));
    EXPECT_EQ(probe.size(), Ac3Frames(router.DeliveryOf(ac3).bytes).size());
    EXPECT_EQ(2880 * (LONGLONG)probe.size(), router.DeliveryOf(ac3).duration);
    const Delivery& pcm = router.DeliveryOf(lpcm);
    // One second of samples; each payload's duration is truncated on its own.
    EXPECT_EQ(96000u, pcm.bytes.size());
    EXPECT_NEAR(90000.0, (double)pcm.duration, (double)pcm.delivered);
}

Bytes LpcmPayload(BYTE header1, size_t samples)
{
    Bytes p = {0xA0, 0x07, 0x00, 0x04, 0x00, header1, 0x80};
    for (size_t i = 0; i < samples; ++i)
        p.push_back((BYTE)(0x10 + i));
    return p;
}

// The LPCM header's quantization gives the sample size, and with it the byte
// rate and the durations; only 16-bit samples are swapped.
TEST(CParsePrivate1, LpcmHeaderSampleSizes)
{
    struct Case
    {
        BYTE header1;
        WORD bits, channels;
        DWORD rate, avg;
        WORD align;
    };
    const Case cases[] = {
        {0x01, 16, 2, 48000, 192000, 4},  {0x10, 16, 1, 96000, 192000, 2},   {0x41, 20, 2, 48000, 240000, 10},
        {0x81, 24, 2, 48000, 288000, 12}, {0x95, 24, 6, 96000, 1728000, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.header1);
        PinRouter router(WithHeaders);
        router.byteSwap = TRUE;
        Bytes payload = LpcmPayload(c.header1, 28800);
        EXPECT_EQ(0, router.Send(payload.data(), payload.size()));
        ASSERT_EQ(1u, router.root.streamFormats.size());
        const WAVEFORMATEX* wf = Wave(&router.root);
        EXPECT_EQ(c.bits, wf->wBitsPerSample);
        EXPECT_EQ(c.channels, wf->nChannels);
        EXPECT_EQ(c.rate, wf->nSamplesPerSec);
        EXPECT_EQ(c.avg, wf->nAvgBytesPerSec);
        EXPECT_EQ(c.align, wf->nBlockAlign);
        // A second payload, in state 2.
        EXPECT_EQ(0, router.Send(payload.data(), payload.size()));
        const Delivery& out = router.DeliveryOf(&router.root);
        EXPECT_EQ(2 * (LONGLONG)28800 * 90000 / c.avg, out.duration);
        Bytes samples(payload.begin() + 7, payload.end());
        Bytes expected = c.bits == 16 ? Swapped(samples) : samples;
        ASSERT_EQ(2 * samples.size(), out.bytes.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.bytes.begin()));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.bytes.begin() + samples.size()));
    }
}

// LPCM headers with a reserved bit, quantization 3 or a sampling frequency
// code above 1 are refused.
TEST(CParsePrivate1, InvalidLpcmHeaders)
{
    const BYTE bad[][3] = {
        {0x20, 0x01, 0x80}, {0x00, 0x09, 0x80}, {0x00, 0xC1, 0x80}, {0x00, 0x21, 0x80}, {0x00, 0x31, 0x80}};
    for (const auto& h : bad) {
        LpcmHeader header;
        EXPECT_EQ(0, CParsePrivate1::ParseLpcmHeader(&header, h, 3));
        Bytes payload = {0xA1, 0x01, 0x00, 0x04, h[0], h[1], h[2], 0x11, 0x22};
        PinRouter router(WithHeaders);
        EXPECT_EQ(2, router.Send(payload.data(), payload.size()));
        EXPECT_TRUE(router.root.streamFormats.empty());
    }
    const BYTE good[3] = {0xC5, 0x53, 0x80};
    LpcmHeader header;
    ASSERT_EQ(1, CParsePrivate1::ParseLpcmHeader(&header, good, 3));
    EXPECT_EQ(1, header.emphasis);
    EXPECT_EQ(1, header.mute);
    EXPECT_EQ(5, header.frameNumber);
    EXPECT_EQ(20, header.bitsPerSample);
    EXPECT_EQ(96000u, header.sampleRate);
    EXPECT_EQ(4, header.channels);
    EXPECT_EQ(0x80, header.dynamicRange);
}

// A sync frame with a single-channel header.
Bytes Ac3Frame()
{
    Bytes f(1792, 0);
    f[0] = 0x0B;
    f[1] = 0x77;
    f[4] = 30;
    f[5] = 8 << 3;
    f[6] = 1 << 5;
    return f;
}

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// 80 01 00 05 0B 77 ...: substream 0x80, delivered from the sync word on.
TEST(CParsePrivate1, Ac3SubstreamHeaderIsStripped)
{
    FakeParserHost pin;
    CParsePrivate1 parser(&pin, TRUE);
    EXPECT_FALSE(parser.GetDiscardFlag());
    EXPECT_TRUE(parser.HasSubstreamHeader());
    Bytes payload = Cat({0x80, 0x01, 0x00, 0x05}, Ac3Frame());
    GuardedBytes g(payload);
    BYTE* p = (BYTE*)g.data();
    LONG n = g.size();
    LONG sub = -1;
    ASSERT_EQ(0, parser.Parse(&p, &n, &sub));
    EXPECT_EQ(0x80, sub);
    EXPECT_EQ(g.data() + 4, p);
    EXPECT_EQ(1792, n);
    EXPECT_EQ(0x80, pin.subStreamId);
    ASSERT_EQ(1u, pin.streamFormats.size());
    EXPECT_EQ(AUDIO_AC3_WITH_HEADER, pin.streamFormats[0].kind);
    LONGLONG d = 0;
    EXPECT_EQ(0, parser.GetDuration(&d, p, n, sub));
    EXPECT_EQ(2880, d);

    // In state 2 a payload of substream 0x81 goes back to the pin.
    Bytes other = Cat({0x81, 0x01, 0x00, 0x05}, Ac3Frame());
    GuardedBytes g2(other);
    p = (BYTE*)g2.data();
    n = g2.size();
    sub = -1;
    EXPECT_EQ(6, parser.Parse(&p, &n, &sub));
    EXPECT_EQ(0x81, sub);
    // So does one of a substream that is neither AC-3 nor LPCM (DTS).
    Bytes dts = Cat({0x88, 0x01, 0x00, 0x05}, Ac3Frame());
    GuardedBytes g3(dts);
    p = (BYTE*)g3.data();
    n = g3.size();
    sub = -1;
    EXPECT_EQ(6, parser.Parse(&p, &n, &sub));
    EXPECT_EQ(-1, sub);
    EXPECT_EQ(AUDIO_AC3_WITH_HEADER, pin.currentKind);
}

// Plain AC-3 in a private stream makes the pin an AC-3 pin (10), the payload
// untouched; payloads of other substreams (sub-pictures, DTS) are not
// searched for AC-3 and leave the pin as it is.
TEST(CParsePrivate1, WhichPayloadsRetypeThePin)
{
    struct Case
    {
        BOOL headers;
        Bytes prefix;
        int result;
    };
    const Case cases[] = {
        {FALSE, {0x12, 0x34}, 10},
        {FALSE, {}, 10},
        {TRUE, {}, 10},                       // begins with the sync word
        {TRUE, {0x20, 0x00, 0x00, 0x00}, 2},  // sub-picture
        {TRUE, {0x3F, 0x0B, 0x77, 0x00}, 2},
        {TRUE, {0x88, 0x01, 0x00, 0x01}, 2},  // DTS
        {TRUE, {0x90, 0x01, 0x00, 0x01}, 2},
        {FALSE, {0x12, 0x0B, 0x77}, 2},  // a false sync word and no frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.headers << " " << c.prefix.size());
        FakeParserHost pin;
        pin.currentKind = PRIVATE_1;
        CParsePrivate1 parser(&pin, c.headers);
        Bytes payload = c.result == 10 || c.prefix.size() != 3 ? Cat(c.prefix, Ac3Frame()) : c.prefix;
        GuardedBytes g(payload);
        BYTE* p = (BYTE*)g.data();
        LONG n = g.size();
        LONG sub = -1;
        EXPECT_EQ(c.result, parser.Parse(&p, &n, &sub));
        EXPECT_EQ(c.result == 10 ? AUDIO_AC3_NO_HEADER : PRIVATE_1, pin.currentKind);
        EXPECT_EQ(g.data(), p);
        EXPECT_EQ(g.size(), n);
        EXPECT_TRUE(pin.streamFormats.empty());
    }
}

// Payloads shorter than their headers, in states 0 and 2: refused without a
// read past them.
TEST(CParsePrivate1, ShortPayloadsAreRefused)
{
    const Bytes full[] = {{0x80, 0x01, 0x00, 0x05, 0x0B, 0x77, 0x00}, {0xA0, 0x07, 0x00, 0x04, 0x00, 0x01, 0x80}};
    for (const Bytes& f : full) {
        for (size_t length = 0; length <= f.size(); ++length) {
            SCOPED_TRACE(testing::Message() << std::hex << (int)f[0] << " " << length);
            PinRouter router(WithHeaders);
            int r = router.Send(f.data(), length);
            if (f[0] == 0xA0 && length == f.size())
                EXPECT_EQ(0, r);  // a whole LPCM header and no samples
            else
                EXPECT_EQ(2, r);
        }
        // State 2 of the substream.
        PinRouter router(WithHeaders);
        Bytes first = f[0] == 0x80 ? Cat({0x80, 0x01, 0x00, 0x05}, Ac3Frame()) : Cat(f, {0x01, 0x02});
        ASSERT_EQ(0, router.Send(first.data(), first.size()));
        size_t header = f[0] == 0x80 ? 4 : 7;
        for (size_t length = 0; length < header; ++length)
            EXPECT_EQ(2, router.Send(f.data(), length)) << length;
        EXPECT_EQ(0, router.Send(f.data(), header));
    }
}

// Durations: nothing divides by a zero byte rate; a payload of another pin's
// substream does not enter this pin's frame assembly.
TEST(CParsePrivate1, DurationEdges)
{
    FakeParserHost pin;
    CParsePrivate1 parser(&pin, TRUE);
    pin.subStreamId = 0xA0;
    Bytes samples(1000, 0x11);
    LONGLONG d = -1;
    EXPECT_EQ(0, parser.GetDuration(&d, samples.data(), (LONG)samples.size(), 0xA0));
    EXPECT_EQ(0, d);

    pin.subStreamId = 0x80;
    Bytes frame = Ac3Frame();
    d = -1;
    EXPECT_EQ(0, parser.GetDuration(&d, frame.data(), (LONG)frame.size(), 0x81));
    EXPECT_EQ(0, d);
    EXPECT_EQ(0, parser.GetDuration(&d, frame.data(), (LONG)frame.size(), 0x80));
    EXPECT_EQ(2880, d);
    // Without a substream: the base's 1.
    EXPECT_EQ(0, parser.GetDuration(&d, frame.data(), (LONG)frame.size(), -1));
    EXPECT_EQ(1, d);
}

// A new substream whose pin cannot be made: the failure comes back.
TEST(CParsePrivate1, PinCreationFailureIsReturned)
{
    FakeParserHost pin;
    pin.subStreamId = 0x80;
    pin.addPinResult = E_OUTOFMEMORY;
    CParsePrivate1 parser(&pin, TRUE);
    for (const Bytes& payload : {Cat({0x81, 0x01, 0x00, 0x05}, Ac3Frame()), LpcmPayload(0x01, 16)}) {
        GuardedBytes g(payload);
        BYTE* p = (BYTE*)g.data();
        LONG n = g.size();
        LONG sub = -1;
        EXPECT_EQ(E_OUTOFMEMORY, parser.Parse(&p, &n, &sub));
        EXPECT_TRUE(pin.streamFormats.empty());
    }
}

// Damaged private stream 1 payloads of the fixtures, with resets: nothing
// reads past a payload, nothing crashes.
TEST(CParsePrivate1, DamagedPayloadsStayInsideTheirBuffers)
{
    unsigned seed = 99;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (const char* name : {"ps_mpeg2_lpcm.vob", "ps_mpeg2_ac3.vob", "ps_mpeg2_ac3_lpcm.vob"}) {
        SCOPED_TRACE(name);
        std::vector<Bytes> payloads = Private1Payloads(name);
        for (int round = 0; round < 4; ++round) {
            PinRouter router(WithHeaders);
            router.byteSwap = round % 2;
            for (Bytes p : payloads) {
                p.resize(next() % (p.size() + 1));
                for (int flips = 0; flips < 8 && !p.empty(); ++flips) {
                    // Mostly the headers.
                    size_t at = next() % 2 ? next() % (p.size() < 10 ? p.size() : 10) : next() % p.size();
                    p[at] = (BYTE)next();
                }
                int r = router.Send(p.data(), p.size());
                EXPECT_TRUE(r == 0 || r == 2 || r == 10) << r;
                if (next() % 6 == 0) {
                    for (FakeParserHost* pin : router.Pins())
                        router.ParserOf(pin)->Reset(next() % 3);
                }
            }
        }
    }
}

// The parsers of the audio kinds; private stream 1 reads substream headers
// in program streams only.
TEST(ParserFactory, AudioKinds)
{
    struct Case
    {
        int kind;
        int fileType;
        int parser;  // 0 MPEG audio, 1 AMR, 2 AC-3, 3 private stream 1 with headers, 4 without
    };
    const Case cases[] = {
        {AUDIO_MPEG1, FILETYPE_MPEG_AUDIO, 0},
        {AUDIO_AAC, FILETYPE_TS188, 0},
        {AUDIO_AMR, FILETYPE_AMR, 1},
        {AUDIO_AC3_NO_HEADER, FILETYPE_AC3, 2},
        {AUDIO_AC3_WITH_HEADER, FILETYPE_TS188, 3},
        {AUDIO_LPCM_WITH_HEADER, FILETYPE_TS192, 3},
        {PRIVATE_1, FILETYPE_PROGRAM, 3},
        {PRIVATE_1, FILETYPE_TS188, 4},
        {PRIVATE_1, FILETYPE_UNDECIDED, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.fileType);
        FakeParserHost host;
        CBaseParse* made = nullptr;
        ASSERT_EQ(S_OK, CreateParserForKind(c.kind, c.fileType, &host, &made));
        std::unique_ptr<CBaseParse> owned(made);
        ASSERT_NE(nullptr, made);
        EXPECT_EQ(CBaseParse::StateSearch, made->GetState());
        switch (c.parser) {
        case 0: EXPECT_NE(nullptr, dynamic_cast<CParseMpeg1Audio*>(made)); break;
        case 1: EXPECT_NE(nullptr, dynamic_cast<CParseAMR*>(made)); break;
        case 2: EXPECT_NE(nullptr, dynamic_cast<CParseAC3*>(made)); break;
        default: {
            CParsePrivate1* p = dynamic_cast<CParsePrivate1*>(made);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(c.parser == 3, !!p->HasSubstreamHeader());
            EXPECT_FALSE(p->GetDiscardFlag());
        }
        }
    }
}

// Plain AC-3 in a private stream without substream headers: the pin becomes
// an AC-3 pin, its new parser takes the same payload and delivers the frames.
TEST(CParsePrivate1, PlainAc3GoesToTheAc3Parser)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_ac3.ac3", &file));
    FakeParserHost pin;
    ParserDrive drive(PRIVATE_1, &pin);
    ASSERT_NE(nullptr, dynamic_cast<CParsePrivate1*>(drive.Parser()));
    drive.FeedChunks(file, 2048);
    EXPECT_EQ(1, drive.replacements);
    EXPECT_EQ(AUDIO_AC3_NO_HEADER, pin.currentKind);
    EXPECT_NE(nullptr, dynamic_cast<CParseAC3*>(drive.Parser()));
    ASSERT_EQ(1u, pin.streamFormats.size());
    EXPECT_EQ(AUDIO_AC3_NO_HEADER, pin.streamFormats[0].kind);
    EXPECT_TRUE(drive.delivered == file);
    EXPECT_EQ(2880 * (LONGLONG)Ac3Frames(file).size(), drive.duration);
}

}  // namespace
