// Detection through Media Foundation's source resolver: random data is no
// media and leaves nothing alive; real audio with junk in front of its first
// frame, behind an ID3v2 tag or with its last frame cut opens and delivers
// its frames.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <vfwmsgs.h>
#include <string>
#include <vector>
#include "DetectionInputs.h"
#include "EndToEnd.h"
#include "Fixtures.h"
#include "MediaProbe.h"

namespace {

typedef std::vector<BYTE> Bytes;

TEST(Detection, RandomDataIsRefusedLeavingNothingAlive)
{
    for (uint32_t seed = 1; seed <= 32; seed++) {
        for (size_t length : {(size_t)4096, (size_t)65536, (size_t)300000}) {
            std::string what = "seed " + std::to_string(seed) + ", " + std::to_string(length) + " bytes";
            SCOPED_TRACE(what);
            Bytes bytes = detection::RandomBytes(seed, length);
            IMFMediaSource* source = nullptr;
            if (seed % 2 == 1) {
                std::wstring path = fixtures::WriteTemp("e2e_random.mpg", bytes.data(), bytes.size());
                ASSERT_FALSE(path.empty());
                EXPECT_EQ(mfprobe::CreateSourceFromURL(path.c_str(), &source), VFW_E_INVALID_FILE_FORMAT);
            } else {
                IMFByteStream* stream = nullptr;
                ASSERT_EQ(e2e::MemoryByteStream(bytes.data(), bytes.size(), &stream), S_OK);
                EXPECT_EQ(mfprobe::CreateSourceFromByteStream(stream, L"http://host/random.mpg", &source),
                          VFW_E_INVALID_FILE_FORMAT);
                stream->Release();
            }
            EXPECT_EQ(source, nullptr);
            if (source != nullptr) {
                source->Shutdown();
                source->Release();
            }
            EXPECT_EQ(e2e::ServerIdle(), S_OK);
        }
    }
}

void AppendPayload(void* context, DWORD, IMFSample* sample)
{
    Bytes* payload = static_cast<Bytes*>(context);
    IMFMediaBuffer* buffer = nullptr;
    if (FAILED(sample->ConvertToContiguousBuffer(&buffer)))
        return;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
        payload->insert(payload->end(), data, data + length);
        buffer->Unlock();
    }
    buffer->Release();
}

// Opens the bytes as a file and plays them to the end: S_OK with the payload
// of the single stream, or the failure.
HRESULT OpenAndPlay(const Bytes& bytes, Bytes* payload)
{
    payload->clear();
    std::wstring path = fixtures::WriteTemp("e2e_detect.mpg", bytes.data(), bytes.size());
    if (path.empty())
        return E_FAIL;
    IMFMediaSource* source = nullptr;
    HRESULT hr = mfprobe::CreateSourceFromURL(path.c_str(), &source);
    if (FAILED(hr))
        return hr;
    mfprobe::PresentationInfo info;
    hr = mfprobe::Describe(source, &info);
    if (SUCCEEDED(hr) && info.streams.size() != 1)
        hr = E_UNEXPECTED;
    mfprobe::PlayResult result;
    if (SUCCEEDED(hr)) {
        mfprobe::PlayOptions options;
        options.eventTimeoutMs = 10000;
        options.onSample = AppendPayload;
        options.context = payload;
        hr = mfprobe::PlayToEnd(source, options, &result);
    }
    if (SUCCEEDED(hr) && !result.endOfPresentation)
        hr = E_FAIL;
    source->Shutdown();
    source->Release();
    return hr;
}

struct AudioFile
{
    const char* name;
    bool mpeg;  // MPEG audio: ID3v2 tags go in front of it
    bool junk;  // named with junk in front (the 640 kb/s AC-3 frames hold a
                // system header code: only the frame at the start tells)
};

// Among them AC-3 frames of 3840 bytes, three of which the first probe does
// not hold.
const AudioFile kAudioFiles[] = {
    {"es_mp2.mp2", true, true},  {"es_mp3_plain.mp3", true, true},      {"es_aac.adts", true, true},
    {"es_ac3.ac3", false, true}, {"es_ac3_640k_32k.ac3", false, false},
};

// An elementary file's payload is the file itself (what ffmpeg -c copy
// writes): the bytes in front of the first frame are dropped, a cut last
// frame is delivered as far as it goes.
TEST(Detection, AudioWithJunkATagOrACutLastFramePlaysItsFrames)
{
    for (const AudioFile& f : kAudioFiles) {
        SCOPED_TRACE(f.name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(f.name, &file));
        Bytes cut(file.begin(), file.end() - 50);
        struct Variant
        {
            const char* what;
            Bytes bytes;
            const Bytes& payload;
        };
        std::vector<Variant> variants = {
            {"as made", file, file},
            {"last frame cut", cut, cut},
        };
        if (f.junk) {
            variants.push_back({"junk", detection::Prepended(detection::RandomBytes(3, 500), file), file});
            variants.push_back({"zeros", detection::Prepended(Bytes(64, 0), file), file});
        }
        if (f.mpeg)
            variants.push_back({"long tag", detection::WithID3v2Tag(file, 300000), file});
        for (const Variant& v : variants) {
            SCOPED_TRACE(v.what);
            Bytes payload;
            ASSERT_EQ(OpenAndPlay(v.bytes, &payload), S_OK);
            EXPECT_EQ(payload.size(), v.payload.size());
            EXPECT_TRUE(payload == v.payload);
            EXPECT_EQ(e2e::ServerIdle(), S_OK);
        }
    }
}

TEST(Detection, EAc3IsNoAc3)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_eac3.eac3", &file));
    Bytes payload;
    EXPECT_EQ(OpenAndPlay(file, &payload), VFW_E_INVALID_FILE_FORMAT);
    EXPECT_EQ(e2e::ServerIdle(), S_OK);
}

}  // namespace
