/*
 * Drives CParseAC3 and the AC-3 header functions with recorded files, synthetic frames and damaged
 * bytes. ParserDrive passes payloads to the parser and gathers what it delivers, while
 * FakeParserHost records the formats announced. SplitFrames then cuts the delivered bytes into
 * frames, whose positions, sizes and durations are compared with the probe's. The smaller tests
 * call GetAc3Frame, GetAc3Header and ParseAc3Bsi directly, without a drive.
 */
#include "CParseAC3.h"
#include "Ac3Audio.h"
#include "AudioParserDrive.h"
#include "MissingGuids.h"
#include "StreamKind.h"
#include <gtest/gtest.h>
#include <uuids.h>

using namespace audio;

namespace {

CParseAC3& Ac3(ParserDrive& drive)
{
    return ParserAs<CParseAC3>(drive);
}

// A sync frame of the given size with a single-channel header (acmod 1);
// the rest is zeros.
Bytes Ac3Frame(BYTE fscod, BYTE frmsizecod, BYTE bsid = 8, bool lfe = false)
{
    LONG size = Ac3FrameBytes(fscod, frmsizecod);
    // Ac3FrameBytes gives 0 for codes outside its table, so at least 8 bytes are allocated to keep
    // the header writes below in bounds.
    Bytes f(size > 8 ? size : 8, 0);
    f[0] = 0x0B;
    f[1] = 0x77;
    // The sampling code takes the top two bits and the size code the low six: 2 and 37 give 0xA5.
    f[4] = (BYTE)(fscod << 6 | frmsizecod);
    f[5] = (BYTE)(bsid << 3);
    // With acmod 1 no mix level or surround field lies between acmod and the LFE bit, so that bit
    // is 0x10 and the byte is 0x20 or 0x30.
    f[6] = (BYTE)(1 << 5 | (lfe ? 1 << 4 : 0));
    return f;
}

// AC-3 files: the wave format, and frames equal to ffprobe's packets.
TEST(CParseAC3, FixtureFramesAndFormatsEqualFfprobe)
{
    struct Case
    {
        const char* name;
        LONG frameSize;
    };
    const Case cases[] = {{"es_ac3_51.ac3", 1792}, {"es_ac3.ac3", 384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(c.name, &file));
        std::vector<fixtures::ProbeFields> streams;
        ASSERT_TRUE(fixtures::ReadStreams(c.name, &streams));
        std::vector<Frame> probe;
        ASSERT_TRUE(ReadProbeFrames(c.name, 0, &probe));

        FakeParserHost pin;
        ParserDrive drive(AUDIO_AC3_NO_HEADER, &pin);
        CParseAC3& parser = Ac3(drive);
        // 8192 is a multiple of neither 1792 nor 384, so frames straddle the payload borders. The
        // format must still be announced just once.
        drive.FeedChunks(file, 8192);
        ASSERT_EQ(1u, pin.streamFormats.size());
        const FakeParserHost::StreamFormatCall& call = pin.streamFormats[0];
        EXPECT_EQ(AUDIO_AC3_NO_HEADER, call.kind);
        EXPECT_EQ(-1, call.substream);
        EXPECT_EQ(-1, pin.subStreamId);
        const WAVEFORMATEX* wf = (const WAVEFORMATEX*)call.format;
        EXPECT_EQ(WAVE_FORMAT_DOLBY_AC3, wf->wFormatTag);
        EXPECT_EQ(streams[0].GetInt("channels"), wf->nChannels);
        EXPECT_EQ(streams[0].GetInt("sample_rate"), (int64_t)wf->nSamplesPerSec);
        // The expected byte rate depends on the sampling rate alone, 96000 at 48 kHz, whatever the
        // frame size.
        EXPECT_EQ(2 * wf->nSamplesPerSec, wf->nAvgBytesPerSec);
        EXPECT_EQ(1, wf->nBlockAlign);
        EXPECT_EQ(16, wf->wBitsPerSample);
        EXPECT_EQ(0, wf->cbSize);
        EXPECT_TRUE(call.mt.majortype == MEDIATYPE_Audio);
        EXPECT_TRUE(call.mt.subtype == MEDIASUBTYPE_DOLBY_AC3);
        EXPECT_TRUE(call.mt.formattype == FORMAT_WaveFormatEx);
        EXPECT_TRUE(call.mt.bTemporalCompression);
        EXPECT_EQ(sizeof(WAVEFORMATEX), call.mt.cbFormat);
        EXPECT_TRUE(drive.delivered == file);

        std::vector<Frame> frames = SplitFrames(&parser, drive.delivered, 0);
        ASSERT_EQ(probe.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(probe[i].pos, frames[i].pos) << i;
            EXPECT_EQ(probe[i].size, frames[i].size) << i;
            EXPECT_EQ(c.frameSize, frames[i].size) << i;
            EXPECT_EQ(probe[i].duration, frames[i].duration) << i;
            // 1536 samples at 48 kHz last 32 ms, which is 2880 ticks of a 90 kHz clock.
            EXPECT_EQ(2880, frames[i].duration) << i;
        }
        EXPECT_EQ(2880 * (LONGLONG)frames.size(), drive.duration);
    }
}

// E-AC-3 (bsid 16) is no AC-3: no format, nothing delivered, no frames.
TEST(CParseAC3, EAc3IsRefused)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_eac3.eac3", &file));
    FakeParserHost pin;
    ParserDrive drive(AUDIO_AC3_NO_HEADER, &pin);
    CParseAC3& parser = Ac3(drive);
    drive.FeedChunks(file, 8192);
    EXPECT_TRUE(pin.streamFormats.empty());
    EXPECT_EQ(0, drive.deliveries);
    EXPECT_EQ(0, drive.unexpected + drive.failures + drive.rebuilds);
    // The file itself is split here, since the drive delivered nothing to split.
    EXPECT_TRUE(SplitFrames(&parser, file, 0).empty());
}

// Bytes in front of the first frame, among them a 0B 77 pair whose header
// does not decode, are dropped: the data starts at the real sync word.
TEST(CParseAC3, GarbageBeforeTheFirstFrameIsDropped)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_ac3_51.ac3", &file));
    // fscod 3 after the false sync word.
    Bytes payload = {0x12, 0x0B, 0x34, 0x0B, 0x77, 0x00, 0x00, 0xC0, 0x40, 0x00, 0x00, 0x55};
    // 4000 bytes are two whole frames of 1792 and 416 bytes of a third. The cut frame must be
    // delivered too, because the parser passes data on from the first sync word without waiting
    // for whole frames.
    payload.insert(payload.end(), file.begin(), file.begin() + 4000);
    FakeParserHost pin;
    ParserDrive drive(AUDIO_AC3_NO_HEADER, &pin);
    CParseAC3& parser = Ac3(drive);
    EXPECT_EQ(0, FeedGuarded(drive, payload.data(), payload.size()));
    EXPECT_TRUE(drive.delivered == Bytes(file.begin(), file.begin() + 4000));
    EXPECT_EQ(CBaseParse::StatePass, parser.GetState());
    ASSERT_EQ(1u, pin.streamFormats.size());
    EXPECT_EQ(6, ((const WAVEFORMATEX*)pin.streamFormats[0].format)->nChannels);
    // Passing from now on.
    EXPECT_EQ(0, FeedGuarded(drive, payload.data(), 3));
}

// A header with bsid 10 is passed over by the frame splitter; the frame
// after it is taken.
TEST(CParseAC3, HeaderWithBsid10IsSkipped)
{
    Bytes bad = Ac3Frame(0, 30, 10), good = Ac3Frame(0, 30);
    Ac3Header h;
    EXPECT_EQ(2, ParseAc3Bsi(&h, bad.data(), (LONG)bad.size()));
    CBuffer buffer;
    ASSERT_EQ(S_OK, buffer.Set(bad.data(), (int)bad.size()));
    ASSERT_EQ(S_OK, buffer.Append(good.data(), (int)good.size()));
    LONG size = 0, duration = 0;
    BOOL key = FALSE;
    ASSERT_EQ(0, GetAc3Frame(&size, &duration, &key, &buffer));
    EXPECT_EQ(1792, size);
    EXPECT_EQ(2880, duration);
    EXPECT_TRUE(key);
    // Both frames have left the buffer, 3584 bytes, although the reported size covers the good one
    // alone.
    EXPECT_EQ(0, buffer.m_nUsed);
}

// Frame sizes (A/52 Table 5.18, in bytes), sampling frequencies and
// durations of 1536 samples, rounded.
TEST(CParseAC3, FrameSizesAndDurations)
{
    struct Case
    {
        BYTE fscod, frmsizecod;
        LONG bytes;
        LONG duration;
    };
    // At 44.1 kHz a frame lasts 1536 * 90000 / 44100 = 3134.7 ticks, rounded to 3135; at 32 kHz it
    // lasts 4320. The odd size codes matter at 44.1 kHz, where they add one 16-bit word: 138
    // becomes 140 and 1950 becomes 1952.
    const Case cases[] = {
        {0, 0, 128, 2880},   {1, 0, 138, 3135},   {2, 0, 192, 4320},   {1, 1, 140, 3135},   {0, 30, 1792, 2880},
        {1, 30, 1950, 3135}, {1, 31, 1952, 3135}, {2, 37, 3840, 4320}, {0, 37, 2560, 2880}, {1, 37, 2788, 3135},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.fscod << "/" << (int)c.frmsizecod);
        EXPECT_EQ(c.bytes, Ac3FrameBytes(c.fscod, c.frmsizecod));
        Bytes f = Ac3Frame(c.fscod, c.frmsizecod, 8, true);
        CBuffer buffer;
        ASSERT_EQ(S_OK, buffer.Set(f.data(), (int)f.size()));
        LONG size = 0, duration = 0;
        BOOL key = FALSE;
        ASSERT_EQ(0, GetAc3Frame(&size, &duration, &key, &buffer));
        EXPECT_EQ(c.bytes, size);
        EXPECT_EQ(c.duration, duration);
        Ac3Header h;
        ASSERT_EQ(0, ParseAc3Bsi(&h, f.data(), (LONG)f.size()));
        EXPECT_EQ(2, Ac3Channels(h));  // one channel and the LFE
        // Fields that acmod 1 does not carry are reported as all ones, which no real value of two
        // bits can equal.
        EXPECT_EQ(0xFFFFFFFFu, h.cmixlev);
        EXPECT_EQ(0xFFFFFFFFu, h.surmixlev);
        EXPECT_EQ(0xFFFFFFFFu, h.dsurmod);
    }
    // Size codes end at 37 and sampling codes at 2; beyond them the size is 0.
    EXPECT_EQ(0, Ac3FrameBytes(0, 38));
    EXPECT_EQ(0, Ac3FrameBytes(3, 0));
}

// Where GetAc3Header leaves the data when it finds no header.
TEST(CParseAC3, HeaderSearchPositions)
{
    struct Case
    {
        Bytes bytes;
        LONG left;  // bytes from where the search stopped
    };
    // A trailing 0x0B may be the first half of a sync word whose 0x77 comes in the next payload,
    // so it is left over. In the third case the search passes the 0x0B at index 0 and stops at
    // index 2, leaving 3 bytes.
    const Case cases[] = {
        {{0x01, 0x02, 0x03}, 0},
        {{0x01, 0x02, 0x0B}, 1},              // a lone 0x0B at the end
        {{0x0B, 0x12, 0x0B, 0x77, 0x00}, 3},  // cut-off header at its candidate
        {{}, 0},
    };
    for (const Case& c : cases) {
        GuardedBytes g(c.bytes);
        const BYTE* p = g.data();
        LONG n = g.size();
        Ac3Header h;
        EXPECT_EQ(2, GetAc3Header(&h, &p, &n));
        EXPECT_EQ(c.left, n);
        // Pointer and length must move together, so that their sum still marks the end of the
        // data.
        EXPECT_EQ(g.data() + g.size(), p + n);
    }
}

// Damaged AC-3 in random chunks with resets: no read past a payload (each
// ends at a no-access page), no crash.
TEST(CParseAC3, DamagedStreamsStayInsideTheirBuffers)
{
    // The fixed seed makes each run repeat the same damage. The low 8 bits of the generator are
    // dropped because they repeat after short periods.
    unsigned seed = 4242;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (const char* name : {"es_ac3_51.ac3", "es_ac3.ac3", "es_eac3.eac3"}) {
        SCOPED_TRACE(name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(name, &file));
        for (int round = 0; round < 6; ++round) {
            Bytes bytes(file.begin(), file.begin() + next() % file.size());
            // The random cut can leave no bytes at all, and the modulo below would then divide by
            // zero. Odd rounds plant halves of sync words to provoke false headers; even rounds
            // write arbitrary values.
            for (int flips = 0; flips < 60 && !bytes.empty(); ++flips)
                bytes[next() % bytes.size()] = (BYTE)(round % 2 ? (next() % 2 ? 0x0B : 0x77) : next());
            FakeParserHost pin;
            ParserDrive drive(AUDIO_AC3_NO_HEADER, &pin);
            CParseAC3& parser = Ac3(drive);
            size_t at = 0;
            while (at < bytes.size()) {
                size_t n = 1 + next() % 2500;
                if (n > bytes.size() - at)
                    n = bytes.size() - at;
                int r = FeedGuarded(drive, bytes.data() + at, n);
                EXPECT_TRUE(r == 0 || r == 2) << r;
                at += n;
                if (next() % 5 == 0)
                    parser.Reset(next() % 3);
            }
            std::vector<Frame> frames = SplitFrames(&parser, bytes, 0);
            // 128 bytes is the smallest size in the frame table, so a smaller frame would mean
            // that a bad header was accepted.
            for (const Frame& f : frames)
                EXPECT_GE(f.size, 128);
        }
    }
}

}  // namespace
