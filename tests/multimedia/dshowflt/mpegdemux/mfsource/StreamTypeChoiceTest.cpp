// A client's choice among a stream's media types reaches the demultiplexer's
// pin: the choice decides what the stream delivers.
#include "CMPEG2Source.h"
#include "ModuleObjects.h"
#include "SourceTestSupport.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <uuids.h>

using namespace sourcetest;

namespace {

typedef std::vector<BYTE> Bytes;

class StreamTypeChoice : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

Bytes Swapped(const Bytes& in)
{
    Bytes out(in);
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    return out;
}

// Every byte of one stream through the source reader, with the stream's
// native type typeIndex chosen first; false when the reader fails.
bool ReadStreamAs(CMPEG2Source* source, DWORD stream, DWORD typeIndex, GUID* subtype, Bytes* out)
{
    IMFMediaSource* ms = nullptr;
    source->QueryInterface(IID_IMFMediaSource, (void**)&ms);
    IMFSourceReader* reader = nullptr;
    HRESULT hr = MFCreateSourceReaderFromMediaSource(ms, nullptr, &reader);
    ms->Release();
    if (FAILED(hr))
        return false;
    IMFMediaType* type = nullptr;
    hr = reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, FALSE);
    if (SUCCEEDED(hr))
        hr = reader->SetStreamSelection(stream, TRUE);
    if (SUCCEEDED(hr))
        hr = reader->GetNativeMediaType(stream, typeIndex, &type);
    if (SUCCEEDED(hr))
        hr = reader->SetCurrentMediaType(stream, nullptr, type);
    if (type) {
        type->GetGUID(MF_MT_SUBTYPE, subtype);
        type->Release();
    }
    out->clear();
    for (int n = 0; SUCCEEDED(hr) && n < 100000; ++n) {
        DWORD index = 0, flags = 0;
        LONGLONG time = 0;
        IMFSample* sample = nullptr;
        hr = reader->ReadSample(stream, 0, &index, &flags, &time, &sample);
        if (sample) {
            IMFMediaBuffer* buffer = nullptr;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
                BYTE* p = nullptr;
                DWORD length = 0;
                if (SUCCEEDED(buffer->Lock(&p, nullptr, &length))) {
                    out->insert(out->end(), p, p + length);
                    buffer->Unlock();
                }
                buffer->Release();
            }
            sample->Release();
        }
        if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR))
            hr = FAILED(hr) ? hr : E_FAIL;
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM)
            break;
    }
    reader->Release();
    return SUCCEEDED(hr);
}

}  // namespace

// LPCM offers PCM (for the decoders), then its own DVD LPCM type and PCM:
// either PCM type delivers the little-endian samples that ffmpeg decodes,
// the DVD LPCM type the big-endian samples as the stream carries them.
TEST_F(StreamTypeChoice, EachOfferedTypeOfAnLpcmStreamDeliversItsByteOrder)
{
    Bytes pcm;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_lpcm.vob.s16le", &pcm));
    ASSERT_FALSE(pcm.empty());
    struct Choice
    {
        DWORD typeIndex;
        GUID subtype;
        bool littleEndian;
    };
    const Choice choices[] = {
        {0, MFAudioFormat_PCM, true},
        {1, MEDIASUBTYPE_DVD_LPCM_AUDIO, false},
        {2, MFAudioFormat_PCM, true},
    };
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.typeIndex);
        const LONG before = SettledModuleObjectCount();
        HRESULT hr = E_FAIL;
        CMPEG2Source* source = OpenFixture("ps_mpeg2_lpcm.vob", &hr);
        ASSERT_EQ(S_OK, hr);
        GUID subtype = GUID_NULL;
        Bytes bytes;
        EXPECT_TRUE(ReadStreamAs(source, 1, c.typeIndex, &subtype, &bytes));
        EXPECT_EQ(c.subtype, subtype);
        EXPECT_EQ(pcm.size(), bytes.size());
        EXPECT_TRUE(bytes == (c.littleEndian ? pcm : Swapped(pcm)));
        source->Shutdown();
        source->Release();
        EXPECT_TRUE(WaitForModuleObjectCountAtMost(before)) << MediaFoundationSamples::GetModuleObjectCount();
    }
}
