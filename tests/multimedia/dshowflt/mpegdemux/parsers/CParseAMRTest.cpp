#include "CParseAMR.h"
#include "AmrFile.h"
#include "AudioParserDrive.h"
#include "MissingGuids.h"
#include "StreamKind.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <algorithm>
#include <cstring>

using namespace audio;

namespace {

CParseAMR& Amr(ParserDrive& drive)
{
    return ParserAs<CParseAMR>(drive);
}

const BYTE kMagic[6] = {'#', '!', 'A', 'M', 'R', '\n'};

// frames speech frames of type ft (zeros after the table-of-contents byte).
Bytes AmrFrames(int ft, int frames)
{
    Bytes out;
    for (int i = 0; i < frames; ++i) {
        Bytes f((size_t)AmrFrameSize((BYTE)(ft << 3)), 0);
        f[0] = (BYTE)(ft << 3 | 4);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes WithMagic(const Bytes& frames)
{
    Bytes out(6 + frames.size());
    memcpy(out.data(), kMagic, 6);
    std::copy(frames.begin(), frames.end(), out.begin() + 6);
    return out;
}

const WAVEFORMATEX* Wave(const FakeParserHost& pin)
{
    return (const WAVEFORMATEX*)pin.streamFormats.back().format;
}

// The hand-built file of frames of all eight types, in one payload and in
// chunks: its frames are ffprobe's amr packets.
TEST(CParseAMR, FileFramesEqualFfprobe)
{
    const char* name = "es_amr_frames.amr";
    Bytes file;
    ASSERT_TRUE(fixtures::Read(name, &file));
    ASSERT_TRUE(IsAmrFile(file.data(), (int)file.size()));
    std::vector<Frame> probe;
    ASSERT_TRUE(ReadProbeFrames(name, 0, &probe));
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));

    for (size_t chunk : {file.size(), (size_t)100, (size_t)7}) {
        SCOPED_TRACE(chunk);
        FakeParserHost pin;
        ParserDrive drive(AUDIO_AMR, &pin);
        CParseAMR& parser = Amr(drive);
        EXPECT_EQ(6, parser.GetFileHeaderSize());
        drive.FeedChunks(file, chunk);
        ASSERT_EQ(1u, pin.streamFormats.size());
        const FakeParserHost::StreamFormatCall& call = pin.streamFormats[0];
        EXPECT_EQ(AUDIO_AMR, call.kind);
        const WAVEFORMATEX* wf = Wave(pin);
        EXPECT_EQ(0x7A22, wf->wFormatTag);
        EXPECT_EQ(streams[0].GetInt("channels"), wf->nChannels);
        EXPECT_EQ(streams[0].GetInt("sample_rate"), (int64_t)wf->nSamplesPerSec);
        EXPECT_EQ(1, wf->nBlockAlign);
        EXPECT_EQ(16, wf->wBitsPerSample);
        EXPECT_TRUE(call.mt.subtype == MEDIASUBTYPE_samr);
        EXPECT_TRUE(call.mt.formattype == FORMAT_WaveFormatEx);
        EXPECT_TRUE(call.mt.bTemporalCompression);
        EXPECT_EQ(sizeof(WAVEFORMATEX), call.mt.cbFormat);
        if (chunk == file.size()) {
            // The whole file at 20 ms a frame.
            EXPECT_EQ((DWORD)MulDiv((int)file.size() - 6, 1000, (int)probe.size() * 20), wf->nAvgBytesPerSec);
        }
        // Everything after the magic.
        EXPECT_TRUE(drive.delivered == Bytes(file.begin() + 6, file.end()));
        std::vector<Frame> frames = SplitFrames(&parser, drive.delivered, 6);
        ASSERT_EQ(probe.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(probe[i].pos, frames[i].pos) << i;
            EXPECT_EQ(probe[i].size, frames[i].size) << i;
            EXPECT_EQ(probe[i].duration, frames[i].duration) << i;
        }
        EXPECT_EQ(1800 * (LONGLONG)probe.size(), drive.duration);
    }
}

// 100 frames of type 7: 1600 bytes per second, 3200 bytes after the magic,
// 1800 ticks each.
TEST(CParseAMR, HundredFramesOfType7)
{
    Bytes file = WithMagic(AmrFrames(7, 100));
    FakeParserHost pin;
    ParserDrive drive(AUDIO_AMR, &pin);
    EXPECT_EQ(0, FeedGuarded(drive, file.data(), file.size()));
    EXPECT_EQ(1600u, Wave(pin)->nAvgBytesPerSec);
    EXPECT_EQ(3200u, drive.delivered.size());
    EXPECT_EQ(100 * 1800, drive.duration);
}

// Fewer than 7 bytes are kept (state 1) until more arrive.
TEST(CParseAMR, ShortFirstPayloadIsKept)
{
    Bytes file = WithMagic(AmrFrames(0, 3));
    FakeParserHost pin;
    ParserDrive drive(AUDIO_AMR, &pin);
    CParseAMR& parser = Amr(drive);
    EXPECT_EQ(2, FeedGuarded(drive, file.data(), 6));
    EXPECT_EQ(CBaseParse::StateSearchKept, parser.GetState());
    EXPECT_TRUE(pin.streamFormats.empty());
    EXPECT_EQ(0, FeedGuarded(drive, file.data() + 6, file.size() - 6));
    EXPECT_TRUE(drive.delivered == AmrFrames(0, 3));
    EXPECT_EQ(3 * 1800, drive.duration);
}

// Bytes of invalid frame types (SID, reserved, no data) are dropped and
// counting goes on; the frame after them counts them in its size.
TEST(CParseAMR, InvalidFrameBytesAreDropped)
{
    Bytes stream = AmrFrames(2, 2);
    stream.push_back(15 << 3);  // no data
    stream.push_back(8 << 3);   // SID
    Bytes more = AmrFrames(5, 3);
    stream.insert(stream.end(), more.begin(), more.end());
    stream.push_back(9 << 3);
    Bytes file = WithMagic(stream);

    FakeParserHost pin;
    ParserDrive drive(AUDIO_AMR, &pin);
    CParseAMR& parser = Amr(drive);
    drive.FeedChunks(file, 10);
    EXPECT_EQ(5 * 1800, drive.duration);
    std::vector<Frame> frames = SplitFrames(&parser, drive.delivered, 0);
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(16, frames[1].size);
    EXPECT_EQ(2 + 21, frames[2].size);
    // Counting goes on after them.
    Bytes tail = AmrFrames(1, 2);
    LONGLONG d = 0;
    EXPECT_EQ(0, parser.GetDuration(&d, tail.data(), (LONG)tail.size(), -1));
    EXPECT_EQ(2 * 1800, d);
}

// A payload with no valid frame still gives a type, at 0 bytes per second.
TEST(CParseAMR, NoValidFrameGivesZeroByteRate)
{
    Bytes file = WithMagic(Bytes(20, 12 << 3));
    FakeParserHost pin;
    ParserDrive drive(AUDIO_AMR, &pin);
    EXPECT_EQ(0, FeedGuarded(drive, file.data(), file.size()));
    ASSERT_EQ(1u, pin.streamFormats.size());
    EXPECT_EQ(0u, Wave(pin)->nAvgBytesPerSec);
    EXPECT_EQ(0, drive.duration);
}

// After a reset the payload is cut to the first position from which valid
// frames reach its end.
TEST(CParseAMR, ResetFindsAFrameChain)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_amr_frames.amr", &file));
    std::vector<Frame> probe;
    ASSERT_TRUE(ReadProbeFrames("es_amr_frames.amr", 0, &probe));
    FakeParserHost pin;
    ParserDrive drive(AUDIO_AMR, &pin);
    CParseAMR& parser = Amr(drive);
    FeedGuarded(drive, file.data(), 500);
    ASSERT_EQ(CBaseParse::StatePass, parser.GetState());
    for (int kind : {0, 1}) {
        parser.Reset(kind);
        // Inside the frame at 167, whose body bytes are of no valid type.
        GuardedBytes payload(file.data() + 175, 800);
        BYTE* p = (BYTE*)payload.data();
        LONG n = payload.size();
        LONG sub = -1;
        ASSERT_EQ(0, parser.Parse(&p, &n, &sub));
        LONGLONG pos = 175 + (p - payload.data());
        bool onFrame = false;
        for (const Frame& f : probe)
            onFrame = onFrame || f.pos == pos;
        EXPECT_TRUE(onFrame) << pos;
        EXPECT_EQ(CBaseParse::StatePass, parser.GetState());
    }
    // A payload of invalid frame types alone has no such position.
    parser.Reset(1);
    GuardedBytes bad(Bytes(30, 0x7C));
    BYTE* p = (BYTE*)bad.data();
    LONG n = bad.size();
    LONG sub = -1;
    EXPECT_EQ(2, parser.Parse(&p, &n, &sub));
}

}  // namespace
