/*
 * Checks the MPEG-1/2 video parser against whole encoded files instead of hand-built bytes. The
 * parameterized test pushes a file through ParserDrive in chunks while FakeParserHost records the
 * published formats, then compares bytes, frames, durations and stream description with stored
 * ffprobe and trace data. The damage tests have no expected output: DriveDamaged asks that the
 * parser report no failure and stay inside its ranges. The last test looks at the kind left in the
 * host after payloads of other codings. Each run builds a host and then a parser on it, so no
 * parser state passes from one run to the next.
 */
#include "CParseMPEG2.h"
#include "CParseMPEG2TestSupport.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "Mpeg2Bytes.h"
#include "MissingGuids.h"
#include "Mpeg2VideoSyntax.h"
#include "ParserDrive.h"
#include "StreamKind.h"
#include "VideoFormats.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <cmath>
#include <cstring>

using namespace mpeg2bytes;

// The parser over ffmpeg's files, damaged files, and payloads of other codings.

namespace {

// ---------------------------------------------------------------------------
// Files written by ffmpeg, against ffprobe and ffmpeg's header trace

bool Ratio(const std::string& text, double* value)
{
    // Either separator will do, so "16:9" gives 1.778 and "30000/1001" gives 29.97. "N/A" also has
    // a separator, but both halves convert to 0 and the zero divisor below refuses it. On false,
    // *value is left untouched.
    size_t sep = text.find_first_of(":/");
    if (sep == std::string::npos)
        return false;
    double a = atof(text.substr(0, sep).c_str()), b = atof(text.substr(sep + 1).c_str());
    if (b == 0)
        return false;
    *value = a / b;
    return true;
}

// Maps ffprobe's profile name to the number the parser reports. An unlisted name gives -1, which
// fails the comparison as long as the parser reports a profile from 1 to 5.
LONG FfprobeProfile(const std::string& name)
{
    if (name == "Simple")
        return 1;
    if (name == "Main")
        return 2;
    if (name == "SNR Scalable")
        return 3;
    if (name == "Spatially Scalable")
        return 4;
    if (name == "High")
        return 5;
    return -1;
}

LONG FfprobeLevel(int64_t level)
{
    // ffprobe passes on the level code of the bitstream, which falls as the level rises. The
    // parser's numbers run the other way: code 10 is 1, code 8 is 2, code 4 is 4.
    switch (level) {
    case 10: return 1;
    case 8: return 2;
    case 6: return 3;
    case 4: return 4;
    default: return -1;
    }
}

// The parameter is a fixture name; the same name finds the video file and the ffprobe data stored
// for it.
class MpegVideoFile : public ::testing::TestWithParam<const char*>
{};

TEST_P(MpegVideoFile, SameResultForEveryChunkSize)
{
    const std::string name = GetParam();
    Bytes file;
    ASSERT_TRUE(fixtures::Read(name, &file)) << name;
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    ASSERT_EQ(1u, streams.size());
    const fixtures::ProbeFields& st = streams[0];
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
    std::vector<fixtures::ProbeFrame> frames;
    ASSERT_TRUE(fixtures::ReadFrames(name, &frames));
    // Chosen by ffprobe's codec name and not by the file name; it selects which set of description
    // checks runs at the end.
    const bool mpeg2 = st.Get("codec_name") == "mpeg2video";

    // Holds the format from the 1-byte run, so 1 must stay first in the list of chunk sizes. It is
    // also used after the loop, when the hosts that published the formats are gone.
    MediaType first;
    for (size_t chunk : {1, 7, 1024, 8192}) {
        SCOPED_TRACE(chunk);
        FakeParserHost host;
        ParserDrive drive(VIDEO_MPEG2, &host);
        drive.FeedChunks(file, chunk);
        EXPECT_EQ(0, drive.failures);
        EXPECT_EQ(0, drive.rebuilds);
        EXPECT_TRUE(drive.rangesInside);
        // ffmpeg's files begin with the sequence header: every byte is delivered.
        EXPECT_TRUE(file == drive.delivered);
        // Exactly one format per run: a repeated sequence header with the same content must not
        // publish a second one. It is fatal because the next line indexes the vector.
        ASSERT_EQ(1u, host.videoFormats.size());
        const MediaType& mt = host.videoFormats[0].mt;
        if (chunk == 1) {
            first = mt;
        } else {
            EXPECT_TRUE(first == mt);
            // Equal lengths are required before memcmp, which would otherwise read past the
            // shorter block.
            ASSERT_EQ(first.cbFormat, mt.cbFormat);
            EXPECT_EQ(0, memcmp(first.pbFormat, mt.pbFormat, mt.cbFormat));
        }

        // Frames in decode order against ffprobe's packets, and their number
        // and key frames against the decoded frames.
        FrameSplit split = SplitFrames(drive.Parser(), drive.delivered);
        // Fatal, because the loop below uses the packet index for the split's sizes and keys as
        // well.
        ASSERT_EQ(packets.size(), split.sizes.size());
        EXPECT_EQ(frames.size(), split.sizes.size());
        size_t keys = 0, probeKeys = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].size, split.sizes[i]) << "frame " << i;
            EXPECT_EQ(packets[i].keyFrame, split.keys[i]) << "frame " << i;
            keys += split.keys[i];
        }
        for (const fixtures::ProbeFrame& f : frames)
            probeKeys += f.keyFrame;
        EXPECT_EQ(probeKeys, keys);
        // All frames but the last, which nothing ends, are measured.
        LONG tick = FrameDuration90k(host.videoFormats[0].info.m_dFrameRate);
        // With n frames, n - 1 durations are expected. At 25 frames per second a tick is 90000 /
        // 25 = 3600, so ten frames would add up to 32400.
        EXPECT_EQ((LONGLONG)(split.sizes.size() - 1) * tick, drive.duration);
    }

    // The stream's description against ffprobe.
    FakeParserHost host;
    // A fresh run, since the hosts inside the loop ended with their iterations. The chunk size is
    // free here because the loop has already compared the formats between sizes.
    ParserDrive drive(VIDEO_MPEG2, &host);
    drive.FeedChunks(file, 8192);
    ASSERT_EQ(1u, host.videoFormats.size());
    const VideoStreamInfo& vi = host.videoFormats[0].info;
    EXPECT_EQ(st.GetInt("width"), vi.m_nWidth);
    EXPECT_EQ(st.GetInt("height"), vi.m_nHeight);
    double rate = 0;
    ASSERT_TRUE(Ratio(st.Get("r_frame_rate"), &rate));
    EXPECT_NEAR(rate, vi.m_dFrameRate, 1e-9);
    EXPECT_EQ(mpeg2 ? 1 : 0, vi.m_bMpeg2Syntax);
    const MPEG2VIDEOINFO* m2 = Mpeg2Info(first);
    ASSERT_TRUE(m2);
    double dar = 0;
    ASSERT_TRUE(Ratio(st.Get("display_aspect_ratio"), &dar));
    // The picture aspect is a whole display size: within rounding.
    EXPECT_NEAR(dar, (double)m2->hdr.dwPictAspectRatioX / m2->hdr.dwPictAspectRatioY, dar * 0.005);
    if (mpeg2) {
        std::vector<fixtures::TraceField> trace;
        ASSERT_TRUE(fixtures::ReadTraceHeaders(name, &trace));
        // The shift binds tighter than the OR, so the extension supplies the bits above the 18 of
        // the header field. The joined value counts units of 400 bits per second: 15000 stands for
        // 6000000.
        int64_t bitRate =
            fixtures::TraceValue(trace, "bit_rate_value") | fixtures::TraceValue(trace, "bit_rate_extension") << 18;
        EXPECT_EQ((DWORD)(bitRate * 400), vi.m_nBitRate);
        // The trace fields are the low 12 bits of each size, so comparing them directly with the
        // parser's full sizes works for pictures under 4096 in both directions.
        EXPECT_EQ(fixtures::TraceValue(trace, "horizontal_size_value"), vi.m_nWidth);
        EXPECT_EQ(fixtures::TraceValue(trace, "vertical_size_value"), vi.m_nHeight);
        ASSERT_EQ(1, vi.m_bHasProfileLevel);
        EXPECT_EQ(FfprobeProfile(st.Get("profile")), vi.m_nProfile);
        EXPECT_EQ(FfprobeLevel(st.GetInt("level")), vi.m_nLevel);
        EXPECT_EQ((DWORD)vi.m_nProfile, m2->dwProfile);
        EXPECT_EQ((DWORD)vi.m_nLevel, m2->dwLevel);
        // The profile code falls as the profile rises, so code and number add up to 6: Main has
        // code 4 and number 2. The mask drops the top bit of the indication.
        EXPECT_EQ((DWORD)(fixtures::TraceValue(trace, "profile_and_level_indication") >> 4 & 7),
                  (DWORD)(6 - vi.m_nProfile));
    } else {
        EXPECT_EQ(st.GetInt("bit_rate"), (int64_t)vi.m_nBitRate);
        double sar = 0;
        ASSERT_TRUE(Ratio(st.Get("sample_aspect_ratio"), &sar));
        // Must hold before the division below, since the aspect fields mean something only when
        // this flag is set.
        ASSERT_EQ(1, vi.m_bHasSampleAspect);
        EXPECT_NEAR(sar, (double)vi.m_nSampleAspectX / vi.m_nSampleAspectY, 1e-3);
        // The MPEG-1 type leads the list.
        MediaType mpeg1;
        ASSERT_EQ(S_OK, drive.Parser()->GetMediaType(&first, 0, &mpeg1));
        EXPECT_EQ(MEDIASUBTYPE_MPEG1Payload, mpeg1.subtype);
    }
    EXPECT_EQ(m2->hdr.dwBitRate, vi.m_nBitRate);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MpegVideoFile,
                         ::testing::Values("es_mpeg1.m1v", "es_mpeg1_169.m1v", "es_mpeg2.m2v", "es_mpeg2_169.m2v",
                                           "es_mpeg2_ilace.m2v", "es_mpeg2_ntsc.m2v"));

TEST(ParseMPEG2File, DisplayExtensionFileReportsSixteenByNine)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_mpeg2_169.m2v", &file));
    std::vector<fixtures::TraceField> trace;
    ASSERT_TRUE(fixtures::ReadTraceHeaders("es_mpeg2_169.m2v", &trace));
    // ffmpeg shows the whole picture: the display size is the coded size.
    ASSERT_EQ(3, fixtures::TraceValue(trace, "aspect_ratio_information"));
    // Fixes what the fixture has to be: with display and coded width equal, the expected 16:9
    // comes from aspect code 3 and not from a cropped display area.
    ASSERT_EQ(fixtures::TraceValue(trace, "horizontal_size_value"),
              fixtures::TraceValue(trace, "display_horizontal_size"));
    FakeParserHost host;
    ParserDrive drive(VIDEO_MPEG2, &host);
    drive.FeedChunks(file, 8192);
    ASSERT_EQ(1u, host.videoFormats.size());
    const MPEG2VIDEOINFO* vi = Mpeg2Info(host.videoFormats[0].mt);
    ASSERT_TRUE(vi);
    EXPECT_EQ(16u, vi->hdr.dwPictAspectRatioX);
    EXPECT_EQ(9u, vi->hdr.dwPictAspectRatioY);
}

// ---------------------------------------------------------------------------
// Damaged input

Bytes Damage(const Bytes& bytes, unsigned seed, size_t flips)
{
    Bytes out = bytes;
    // The generator is seeded from the argument alone, so a failing seed gives the same damage on
    // every run. Unsigned arithmetic wraps by definition.
    unsigned state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are dropped before
        // the modulo operations use the value.
        return state >> 8;
    };
    // The empty check keeps the modulo below from dividing by zero. The count is one of attempts:
    // a position can be drawn twice, and writing 0 over a 0 changes nothing. The XOR mask runs
    // from 1 to 255, so that branch does alter its byte.
    for (size_t i = 0; i < flips && !out.empty(); ++i) {
        size_t at = next() % out.size();
        // Flips favour the bytes that make start codes.
        switch (next() % 3) {
        case 0: out[at] = 0; break;
        case 1: out[at] = 1; break;
        default: out[at] ^= (BYTE)(1 + next() % 255); break;
        }
    }
    return out;
}

// Drives damaged bytes through the parser twice: in chunks as a stream, then as one block through
// the frame and sync calls. The text in what goes into each failure message, as the loops in the
// callers run many combinations.
void DriveDamaged(const Bytes& bytes, int kind, size_t chunk, int resetEvery, const std::string& what)
{
    FakeParserHost host;
    ParserDrive drive(kind, &host);
    drive.FeedChunks(bytes, chunk, true, resetEvery);
    EXPECT_EQ(0, drive.failures) << what;
    EXPECT_EQ(0, drive.unexpected) << what;
    EXPECT_TRUE(drive.rangesInside) << what;
    GuardedBytes whole(bytes);
    CBaseParse* parser = drive.Parser();
    // The results are dropped on purpose: damaged bytes have no right answer, and what counts is
    // that these calls return and read inside the guarded copy.
    parser->IsKeyFrame(whole.data(), whole.data() + whole.size());
    parser->CheckSyncPoint(whole.data(), whole.size());
    SplitFrames(parser, bytes);
}

TEST(ParseMPEG2Damaged, TruncatedFiles)
{
    for (const char* name : {"es_mpeg2_169.m2v", "es_mpeg1.m1v"}) {
        Bytes file;
        ASSERT_TRUE(fixtures::Read(name, &file));
        // The short cuts fall in and around the first headers: 3 bytes are a prefix without its
        // code, 4 a whole start code, and 12 a sequence header without matrices. The fixtures must
        // hold at least 1000 bytes, or the iterator below would run past their end.
        for (size_t n : {(size_t)0, (size_t)1, (size_t)3, (size_t)4, (size_t)5, (size_t)11, (size_t)12, (size_t)13,
                         (size_t)20, (size_t)22, (size_t)30, (size_t)37, (size_t)45, (size_t)100, (size_t)1000,
                         file.size() / 2, file.size() - 1}) {
            Bytes cut(file.begin(), file.begin() + n);
            for (size_t chunk : {1, 7, 1024, 8192}) {
                std::string what =
                    std::string(name) + " cut at " + std::to_string(n) + ", chunks of " + std::to_string(chunk);
                DriveDamaged(cut, VIDEO_MPEG2, chunk, 0, what);
                DriveDamaged(cut, MPEG_STREAM_UNKNOWN, chunk, 0, what + " (unknown kind)");
            }
        }
    }
}

TEST(ParseMPEG2Damaged, RandomFlipsAndResets)
{
    for (const char* name : {"es_mpeg2_ntsc.m2v", "es_mpeg1_169.m1v"}) {
        Bytes file;
        ASSERT_TRUE(fixtures::Read(name, &file));
        for (unsigned seed = 1; seed <= 6; ++seed) {
            // About one altered byte in 300, so damaged and whole stretches alternate and the
            // parser has to find its way back many times.
            Bytes bad = Damage(file, seed, file.size() / 300);
            for (size_t chunk : {1, 7, 1024, 8192}) {
                std::string what =
                    std::string(name) + " seed " + std::to_string(seed) + ", chunks of " + std::to_string(chunk);
                DriveDamaged(bad, VIDEO_MPEG2, chunk, 0, what);
                // Resets and discontinuities while the damage arrives.
                DriveDamaged(bad, VIDEO_MPEG2, chunk, chunk < 1024 ? 997 : 3, what + " with resets");
            }
            DriveDamaged(bad, MPEG_STREAM_UNKNOWN, 1024, 0, std::string(name) + " (unknown kind)");
        }
    }
}

}  // namespace

// A program stream's video stream starts as MPEG-1/2 video: payload in
// another coding, without a sequence header, hands the stream to that
// coding's parser (result 10, the whole payload left for it); MPEG-2 payload
// and undecidable bytes stay here.
TEST(ParseMPEG2, PayloadOfAnotherCodingAsksForItsParser)
{
    const struct
    {
        const char* file;
        int result;
        // Compared only when the result is 10, that is, when the stream is handed over.
        int kind;
    } cases[] = {
        {"es_h264.h264", 10, VIDEO_H264},
        {"es_hevc.hevc", 10, VIDEO_H265},
        {"es_mpeg4.m4v", 10, VIDEO_MPEG4},
        {"es_mpeg2.m2v", 0, VIDEO_MPEG2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(c.file, &file));
        // A payload of at most 2048 bytes, taken from the start of the file where the headers that
        // identify a coding are; the minimum covers shorter files.
        Bytes payload(file.begin(), file.begin() + std::min<size_t>(file.size(), 2048));
        FakeParserHost host;
        // The host holds the kind that the parser may replace, so it has to be set before the
        // parse.
        host.currentKind = VIDEO_MPEG1;
        CParseMPEG2 parser(&host);
        BYTE* data = nullptr;
        EXPECT_EQ(c.result, ParseBytes(&parser, payload, nullptr, &data));
        if (c.result == 10) {
            EXPECT_EQ(c.kind, host.currentKind);
            // A handover publishes no format here; describing the stream is left to the parser of
            // the new kind.
            EXPECT_TRUE(host.videoFormats.empty());
        }
    }
    // Bytes that name no coding are consumed while the search goes on.
    FakeParserHost host;
    host.currentKind = VIDEO_MPEG1;
    CParseMPEG2 parser(&host);
    // 600 bytes of 0x55 hold no zero and so no start code. Result 2 asks for more input, and the
    // kind has to stay as it was.
    EXPECT_EQ(2, ParseBytes(&parser, Bytes(600, 0x55)));
    EXPECT_EQ(VIDEO_MPEG1, host.currentKind);
}
