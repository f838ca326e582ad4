#include "OutputPinTestSupport.h"
#include "CMpegPacketParser.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "PacketTestSupport.h"

#include "MpegStreamReader.h"
#include "Private1Substream.h"
#include "CParseMpeg1Audio.h"
#include <set>

namespace {
// The PES packets of one stream of a real program stream, parsed with the
// packet parser, go through a pin with the parser the factory makes: the delivered bytes
// equal ffmpeg's stream copy, and each timed sample's time is its PES PTS
// less the first, in 100 ns.
struct FixtureStream
{
    const char* file;
    const char* copy;  // ffmpeg's stream copy, in the copy directory
    LONG pid;
    int kind;
};

class OutputPinFixture : public OutputPinTest, public ::testing::WithParamInterface<FixtureStream>
{};

TEST_P(OutputPinFixture, PayloadEqualsTheStreamCopy)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    const FixtureStream& param = GetParam();
    const std::string name = param.file;
    packettest::Bytes bytes, expected;
    ASSERT_TRUE(fixtures::Read(name, &bytes)) << name;
    ASSERT_TRUE(fixtures::Read(std::string("copy/") + param.copy, &expected)) << name;

    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(param.pid, param.kind, &sink);
    ASSERT_NE(nullptr, pin);
    ASSERT_NE(nullptr, pin->GetParser());

    packettest::FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    // The first pass finds the format; the second plays the stream again
    // with the format known, as playback does after the open.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 1) {
            EXPECT_EQ(S_OK, pin->StopStreaming());
            EXPECT_EQ(S_OK, pin->StartStreaming(FALSE));
            sink.m_samples.clear();
        }
        LONGLONG firstPTS = INVALIDPTS;
        int corrections = 0, forced = 0;
        packettest::WalkPackets(
            parser, bytes.data(), (LONG)bytes.size(), [&](int r, const PacketInfo& info, const BYTE*, LONG) {
                if (r != 0 || !info.PESHeaderPresent || (LONG)info.PID != param.pid)
                    return;
                PacketInfo copy = info;
                if (HasPTS(copy)) {
                    if (firstPTS == INVALIDPTS)
                        firstPTS = copy.PTS;
                    LONGLONG pts = copy.PTS;
                    if (pin->IsDiscontinuity(&pts))
                        ++forced;
                    if (pts != copy.PTS)
                        ++corrections;
                }
                EXPECT_EQ(S_OK, pin->AddCachedPESBuffer(&copy));
                EXPECT_EQ(S_OK, pin->AddPayload(&copy, const_cast<BYTE*>(copy.pPayload), copy.payloadBits / 8));
            });
        EXPECT_EQ(S_OK, pin->EndOfStream());
        EXPECT_EQ(0, corrections);
        EXPECT_EQ(0, forced);

        std::vector<BYTE> got;
        int discontinuities = 0;
        for (const DeliveredSample& d : sink.m_samples) {
            got.insert(got.end(), d.bytes.begin(), d.bytes.end());
            if (d.discontinuity)
                ++discontinuities;
        }
        EXPECT_EQ(expected.size(), got.size());
        EXPECT_TRUE(expected == got);
        EXPECT_EQ(1, discontinuities);
        // One access unit per sample, as ffprobe splits the stream: the same
        // sizes and key frames, and each packet's timestamp (stream time 0
        // at the stream's first) on its sample.
        const std::vector<fixtures::ProbePacket> packets = fixtures::PacketsOfType(name, "video");
        ASSERT_EQ(packets.size(), sink.m_samples.size());
        ASSERT_TRUE(packets[0].hasPts);
        for (size_t k = 0; k < packets.size(); ++k) {
            SCOPED_TRACE(k);
            const DeliveredSample& d = sink.m_samples[k];
            EXPECT_EQ((size_t)packets[k].size, d.bytes.size());
            EXPECT_EQ(packets[k].keyFrame, d.clean != FALSE);
            if (packets[k].hasPts) {
                ASSERT_TRUE(d.timed);
                EXPECT_EQ((packets[k].pts - packets[0].pts) * 1000 / 9, d.time);
            }
        }
        EXPECT_EQ(firstPTS, packets[0].pts);
    }
}

INSTANTIATE_TEST_SUITE_P(ProgramStreams, OutputPinFixture,
                         ::testing::Values(FixtureStream{"ps_mpeg2_mp2.vob", "ps_mpeg2_mp2.vob.video", 0x1E0, 0},
                                           FixtureStream{"ps_mpeg1_mp2.mpg", "ps_mpeg1_mp2.mpg.video", 0x1E0, 3},
                                           FixtureStream{"ps_mpeg4_mp2.vob", "ps_mpeg4_mp2.vob.video", 0x1E0, 4},
                                           // Video streams of a program stream start as MPEG
                                           // video; the parser tells the coding.
                                           FixtureStream{"ps_h264_mp2.vob", "ps_h264_mp2.vob.video", 0x1E2, 3},
                                           FixtureStream{"ps_hevc_mp2.vob", "ps_hevc_mp2.vob.video", 0x1E0, 3}));
}  // namespace

namespace {
// Frame by frame over a file: every chunk size and an end beyond the file
// give the same total, each byte is read once and the scan ends.
TEST_F(OutputPinTest, ScanFramesReadsEachByteOnceAndStopsAtTheEnd)
{
    packettest::Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &bytes));
    const LONGLONG size = (LONGLONG)bytes.size();
    MpegStreamReader* reader = MpegStreamReader::Create();
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(S_OK, reader->OpenFile(fixtures::WidePath("es_mp2.mp2").c_str()));
    CBaseDmxOutputPin* pin = MakePin(0x1C0, 6, nullptr);
    ASSERT_NE(nullptr, pin);
    const LONGLONG frames = size / m_script.audioFrameSize;
    const struct
    {
        LONG chunk;
        LONGLONG end;
    } cases[] = {{7, size}, {1024, size}, {8192, size}, {8192, size + 5000}, {1000, size - size % 1000}};
    std::vector<BYTE> buffer(8192);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunk << " " << c.end);
        StreamPos out = {-5, -5};
        EXPECT_EQ(S_OK, pin->ScanFrames(reader, c.end, &out, buffer.data(), c.chunk));
        const LONGLONG n = (c.end < size ? c.end : size) / m_script.audioFrameSize;
        EXPECT_EQ(n * m_script.audioFrameDuration, out.pts);
        EXPECT_EQ(n * m_script.audioFrameSize, out.offset);
    }
    EXPECT_GT(frames, 10);
    // A pin kind that is not measured.
    CBaseDmxOutputPin* data = MakePin(0x1BD, 20, nullptr);
    StreamPos out = {-5, -5};
    EXPECT_EQ(S_FALSE, data->ScanFrames(reader, size, &out, buffer.data(), 1024));
    EXPECT_EQ(-5, out.pts);
    reader->Release();
}
}  // namespace

namespace {
// An MPEG audio file is measured from the end of its ID3v2 tag: the first
// frame, and so the first sync point, lies right after the tag.
TEST_F(OutputPinTest, ScanFramesStartsAfterTheID3v2Tag)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    const char* name = "es_mp3_id3v23.mp3";
    packettest::Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    ASSERT_GT(bytes.size(), 4096u);
    const LONGLONG tag =
        10 + ((bytes[6] & 0x7F) << 21 | (bytes[7] & 0x7F) << 14 | (bytes[8] & 0x7F) << 7 | (bytes[9] & 0x7F));
    ASSERT_GT(tag, 10);
    m_pDmx->SetFileType(5);
    CBaseDmxOutputPin* pin = MakePin(-1, 6, nullptr);
    ASSERT_NE(nullptr, pin);
    ASSERT_NE(nullptr, pin->GetParser());
    // The open reads the head of the file, and with it the tag.
    PacketInfo info = {};
    info.PID = (DWORD)-1;
    info.substreamId = -1;
    info.payloadPresent = 1;
    EXPECT_EQ(S_OK, pin->SendData(&info, bytes.data(), 4096, 0));
    MpegStreamReader* reader = MpegStreamReader::Create();
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(S_OK, reader->OpenFile(fixtures::WidePath(name).c_str()));
    std::vector<BYTE> buffer(8192);
    StreamPos out = {-5, -5};
    EXPECT_EQ(S_OK, pin->ScanFrames(reader, (LONGLONG)bytes.size(), &out, buffer.data(), 1000));
    EXPECT_GT(out.pts, 0);
    EXPECT_GT(out.offset, tag);
    EXPECT_LE(out.offset, (LONGLONG)bytes.size());
    StreamPos before, after;
    pin->GetSyncPoints()->FindBracket({0, 0}, &before, &after);
    EXPECT_EQ(tag, after.offset);
    EXPECT_EQ(0, after.pts);
    reader->Release();
}

// An elementary video file is measured frame by frame at the frame rate its
// headers give: one second of 25 frames per second, the last frame (which no
// start code ends) not counted, and the first frame a key frame at 0.
TEST_F(OutputPinTest, ScanFramesMeasuresElementaryVideoFiles)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    const struct
    {
        const char* name;
        int fileType;
        int kind;
    } cases[] = {
        {"es_mpeg4.m4v", FILETYPE_MPEG4, VIDEO_MPEG4},
        {"es_h264.h264", FILETYPE_H264, VIDEO_H264},
    };
    int pid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packettest::Bytes bytes;
        ASSERT_TRUE(fixtures::Read(c.name, &bytes));
        m_pDmx->SetFileType(c.fileType);
        CBaseDmxOutputPin* pin = MakePin(pid++, c.kind, nullptr);
        ASSERT_NE(nullptr, pin);
        ASSERT_NE(nullptr, pin->GetParser());
        // The open reads the head of the file, and with it the headers.
        PacketInfo info = {};
        info.PID = (DWORD)-1;
        info.substreamId = -1;
        info.payloadPresent = 1;
        EXPECT_EQ(S_OK, pin->SendData(&info, bytes.data(), (LONG)bytes.size(), 0));
        MpegStreamReader* reader = MpegStreamReader::Create();
        ASSERT_NE(nullptr, reader);
        ASSERT_EQ(S_OK, reader->OpenFile(fixtures::WidePath(c.name).c_str()));
        std::vector<BYTE> buffer(8192);
        StreamPos out = {-5, -5};
        EXPECT_EQ(S_OK, pin->ScanFrames(reader, (LONGLONG)bytes.size(), &out, buffer.data(), 4096));
        EXPECT_EQ(24 * 3600, out.pts);
        EXPECT_GT(out.offset, 0);
        EXPECT_LE(out.offset, (LONGLONG)bytes.size());
        StreamPos before, after;
        pin->GetSyncPoints()->FindBracket({0, 0}, &before, &after);
        EXPECT_EQ(0, after.offset);
        EXPECT_EQ(0, after.pts);
        reader->Release();
    }
}

TEST_F(OutputPinTest, SuspendedSamplesAreBounded)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    m_pDmx->SetResyncCount(2);
    const int n = PIN_MAX_SUSPENDED_SAMPLES + 50;
    for (int i = 0; i < n; ++i)
        Feed(pin, 1000 + 3600LL * i, Bytes(4, i == 0 ? 0xAA : 1, (BYTE)i), 16LL * i);
    EXPECT_EQ(PIN_MAX_SUSPENDED_SAMPLES, pin->GetSuspendedCount());
    EXPECT_EQ(S_OK, pin->EndOfStream());
    EXPECT_EQ(0, pin->GetSuspendedCount());
}
}  // namespace

namespace {
TEST_F(OutputPinTest, SubstreamIdOfAFirstByteIsThePrivateStreamOne)
{
    CBaseDmxOutputPin* pin = MakePin(0x1BD, 20, nullptr);
    ASSERT_NE(nullptr, pin);
    for (int b : {0x00, 0x20, 0x80, 0x88, 0xA0, 0xFF})
        EXPECT_EQ(GetPrivate1SubstreamId((BYTE)b), pin->GetSubstreamIdOf((BYTE)b)) << b;
}
}  // namespace

namespace {
TEST_F(OutputPinTest, OnlyAnMpegAudioPinHasAnID3TagReader)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    CBaseDmxOutputPin* audio = MakePin(0x1C0, 6, nullptr);
    CBaseDmxOutputPin* video = MakePin(0x1E0, 0, nullptr);
    ASSERT_NE(nullptr, audio);
    ASSERT_NE(nullptr, video);
    CID3TagParser* tags = audio->GetID3TagParser();
    EXPECT_NE(nullptr, tags);
    EXPECT_EQ(static_cast<CID3TagParser*>(static_cast<CParseMpeg1Audio*>(audio->GetParser())), tags);
    EXPECT_EQ(nullptr, video->GetID3TagParser());
}
}  // namespace
