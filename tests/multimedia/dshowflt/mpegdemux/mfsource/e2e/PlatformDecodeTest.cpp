// What the source delivers decodes in the platform's own decoders: the
// source reader with video processing decodes H.264 from a program stream
// and from an elementary file to ffmpeg's pictures, and ADTS AAC to every
// frame's samples, each at a rising presentation time.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>
#include "EndToEnd.h"
#include "Fixtures.h"
#include "Md5.h"

namespace {

// One line of ffmpeg's framemd5 of the video: the picture's hash.
bool ReadFrameHashes(const std::string& name, std::vector<std::string>* hashes)
{
    std::vector<std::string> lines;
    if (!fixtures::ReadLinesAt(fixtures::Path(name), &lines))
        return false;
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string hash = line.substr(comma + 1);
        hash.erase(std::remove(hash.begin(), hash.end(), ' '), hash.end());
        hashes->push_back(hash);
    }
    return !hashes->empty();
}

struct Decoded
{
    LONGLONG time = 0;
    bool timed = false;
    std::vector<BYTE> bytes;
};

// Reads the stream through the source reader, decoded to `output`, until its
// end; false when the reader fails.
bool DecodeAll(const std::string& fixture, DWORD stream, const GUID& output, std::vector<Decoded>* frames,
               UINT32* width, UINT32* height)
{
    std::wstring path = e2e::CopyFixture(fixture, L".mpg");
    if (path.empty())
        return false;
    IMFAttributes* attributes = nullptr;
    if (FAILED(MFCreateAttributes(&attributes, 1)))
        return false;
    attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE);
    IMFSourceReader* reader = nullptr;
    HRESULT hr = MFCreateSourceReaderFromURL(path.c_str(), attributes, &reader);
    attributes->Release();
    if (FAILED(hr))
        return false;
    reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader->SetStreamSelection(stream, TRUE);
    IMFMediaType* wanted = nullptr;
    MFCreateMediaType(&wanted);
    const bool video = stream == (DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM;
    wanted->SetGUID(MF_MT_MAJOR_TYPE, video ? MFMediaType_Video : MFMediaType_Audio);
    wanted->SetGUID(MF_MT_SUBTYPE, output);
    hr = reader->SetCurrentMediaType(stream, nullptr, wanted);
    wanted->Release();
    if (SUCCEEDED(hr) && video) {
        IMFMediaType* current = nullptr;
        hr = reader->GetCurrentMediaType(stream, &current);
        if (SUCCEEDED(hr)) {
            hr = MFGetAttributeSize(current, MF_MT_FRAME_SIZE, width, height);
            current->Release();
        }
    }
    bool ok = SUCCEEDED(hr);
    while (ok) {
        DWORD index = 0, flags = 0;
        LONGLONG time = 0;
        IMFSample* sample = nullptr;
        hr = reader->ReadSample(stream, 0, &index, &flags, &time, &sample);
        if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR)) {
            ADD_FAILURE() << "ReadSample: 0x" << std::hex << hr << " flags " << flags;
            ok = false;
        }
        if (sample) {
            Decoded d;
            d.timed = SUCCEEDED(sample->GetSampleTime(&d.time));
            IMFMediaBuffer* buffer = nullptr;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
                BYTE* p = nullptr;
                DWORD n = 0;
                if (SUCCEEDED(buffer->Lock(&p, nullptr, &n))) {
                    d.bytes.assign(p, p + n);
                    buffer->Unlock();
                }
                buffer->Release();
            }
            frames->push_back(d);
            sample->Release();
        }
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM)
            break;
    }
    reader->Release();
    return ok;
}

// An NV12 picture (rows of `width` bytes) as the planar 4:2:0 picture
// ffmpeg hashes: Y, then U, then V.
std::vector<BYTE> Nv12ToI420(const std::vector<BYTE>& nv12, UINT32 width, UINT32 height)
{
    const size_t luma = (size_t)width * height, chroma = luma / 4;
    std::vector<BYTE> out(luma + 2 * chroma);
    if (nv12.size() < luma + 2 * chroma)
        return std::vector<BYTE>();
    std::copy(nv12.begin(), nv12.begin() + luma, out.begin());
    for (size_t i = 0; i < chroma; ++i) {
        out[luma + i] = nv12[luma + 2 * i];
        out[luma + chroma + i] = nv12[luma + 2 * i + 1];
    }
    return out;
}

void ExpectRisingTimes(const std::vector<Decoded>& frames)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].timed) << i;
        if (i > 0) {
            EXPECT_GT(frames[i].time, frames[i - 1].time) << i;
        }
    }
}

struct VideoCase
{
    const char* fixture;
    const char* hashes;  // ffmpeg's framemd5 of the video
};

class PlatformVideoDecode : public ::testing::TestWithParam<VideoCase>
{};

// Wine's H.264 decoder does not drain at the end of the stream: the last 16
// pictures (a whole picture buffer, which it holds back) do not come out.
const size_t kUndrainedPictures = 16;

TEST_P(PlatformVideoDecode, EveryPictureIsFfmpegsAtARisingTime)
{
    const VideoCase& c = GetParam();
    std::vector<std::string> hashes;
    ASSERT_TRUE(ReadFrameHashes(c.hashes, &hashes));
    std::vector<Decoded> frames;
    UINT32 width = 0, height = 0;
    ASSERT_TRUE(
        DecodeAll(c.fixture, (DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFVideoFormat_NV12, &frames, &width, &height));
    ASSERT_GT(width, 0u);
    EXPECT_LE(frames.size(), hashes.size());
    EXPECT_GE(frames.size() + kUndrainedPictures, hashes.size()) << frames.size() << " pictures decoded";
    for (size_t i = 0; i < frames.size() && i < hashes.size(); ++i) {
        const std::vector<BYTE> planar = Nv12ToI420(frames[i].bytes, width, height);
        EXPECT_EQ(hashes[i], Md5Hex(planar.data(), planar.size())) << "picture " << i;
    }
    ExpectRisingTimes(frames);
}

INSTANTIATE_TEST_SUITE_P(Files, PlatformVideoDecode,
                         ::testing::Values(VideoCase{"ps_h264_mp2.vob", "decode/ps_h264_mp2.vob.framemd5"},
                                           VideoCase{"seek_h264.vob", "decode/seek_h264.vob.framemd5"},
                                           VideoCase{"es_h264.h264", "decode/es_h264.h264.framemd5"}),
                         [](const ::testing::TestParamInfo<VideoCase>& info) {
                             return fixtures::TestName(info.param.fixture);
                         });

// Every ADTS frame decodes: the samples add up to ffprobe's frames of 1024.
TEST(PlatformAudioDecode, EveryAdtsFrameDecodesAtARisingTime)
{
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets("es_aac.adts", &packets));
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams("es_aac.adts", &streams));
    ASSERT_EQ(1u, streams.size());
    const int64_t channels = streams[0].GetInt("channels");
    ASSERT_GT(channels, 0);
    std::vector<Decoded> frames;
    UINT32 unused = 0;
    ASSERT_TRUE(DecodeAll("es_aac.adts", (DWORD)MF_SOURCE_READER_FIRST_AUDIO_STREAM, MFAudioFormat_PCM, &frames,
                          &unused, &unused));
    size_t bytes = 0;
    for (const Decoded& d : frames)
        bytes += d.bytes.size();
    // 16-bit samples.
    EXPECT_EQ(packets.size() * 1024, bytes / (size_t)(2 * channels));
    ExpectRisingTimes(frames);
}

}  // namespace
