// The media source on an input that is still being written: a recording
// opened at 40 % and completed while it is read plays every frame; an input
// that cannot tell its length opens with its duration thread; the automation's
// position setters reposition under the source lock and answer its result.
#include "CMPEG2Source.h"
#include "Fixtures.h"
#include "GrowingByteStream.h"
#include "SourceTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mfapi.h>
#include <mferror.h>
#include <mfreadwrite.h>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

class GrowingSource : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

// A source over the growing stream; the URL names no file, so the source
// reads through the byte stream.
CMPEG2Source* OpenOn(GrowingByteStream* stream, HRESULT* phr)
{
    CMPEG2Source* source = nullptr;
    HRESULT hr = CMPEG2Source::CreateInstance(&source);
    if (SUCCEEDED(hr))
        hr = source->Open(stream, L"recording-in-progress.vob");
    if (FAILED(hr) && source) {
        source->Release();
        source = nullptr;
    }
    *phr = hr;
    return source;
}

struct Played
{
    Bytes bytes;
    int samples = 0;
    bool ended = false;
};

// Reads both streams round robin to their ends.
bool PlayAll(IMFSourceReader* reader, std::vector<Played>* out)
{
    out->assign(2, Played());
    if (FAILED(reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, TRUE)))
        return false;
    int ended = 0;
    for (int n = 0; n < 100000 && ended < 2; ++n) {
        DWORD wanted = (DWORD)n % 2;
        if ((*out)[wanted].ended)
            wanted ^= 1;
        DWORD index = 0, flags = 0;
        LONGLONG ts = 0;
        IMFSample* sample = nullptr;
        HRESULT hr = reader->ReadSample(wanted, 0, &index, &flags, &ts, &sample);
        if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR) || index >= 2) {
            ADD_FAILURE() << "ReadSample: 0x" << std::hex << hr << " flags " << flags;
            return false;
        }
        Played& p = (*out)[index];
        if (sample) {
            ++p.samples;
            IMFMediaBuffer* buffer = nullptr;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
                BYTE* data = nullptr;
                DWORD len = 0;
                if (SUCCEEDED(buffer->Lock(&data, nullptr, &len))) {
                    p.bytes.insert(p.bytes.end(), data, data + len);
                    buffer->Unlock();
                }
                buffer->Release();
            }
            sample->Release();
        }
        if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) && !p.ended) {
            p.ended = true;
            ++ended;
        }
    }
    return ended == 2;
}

}  // namespace

// The test grows the input itself: its byte stream shows 40 % of the file at
// the open, then a writer appends 16 KiB at every read, faster than the
// source reads. (The platform does not let the test process append to a file
// that it also reads through a byte stream opened for reading only.)
TEST_F(GrowingSource, ARecordingOpenedAt40PercentAndCompletedWhileReadPlaysEveryFrame)
{
    Bytes program, video;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &program));
    ASSERT_TRUE(fixtures::Read("copy/ps_mpeg2_mp2.vob.video", &video));

    std::vector<Played> whole, grown;
    {
        GrowingByteStream* stream = new GrowingByteStream(program, program.size());
        HRESULT hr = S_OK;
        CMPEG2Source* source = OpenOn(stream, &hr);
        ASSERT_EQ(S_OK, hr);
        IMFSourceReader* reader = sourcetest::ReaderOn(source);
        ASSERT_NE(nullptr, reader);
        ASSERT_TRUE(PlayAll(reader, &whole));
        reader->Release();
        source->Shutdown();
        source->Release();
        stream->Release();
    }
    EXPECT_TRUE(video == whole[0].bytes);

    GrowingByteStream* stream = new GrowingByteStream(program, program.size() * 40 / 100);
    HRESULT hr = S_OK;
    CMPEG2Source* source = OpenOn(stream, &hr);
    ASSERT_EQ(S_OK, hr);
    IMFSourceReader* reader = sourcetest::ReaderOn(source);
    ASSERT_NE(nullptr, reader);
    EXPECT_LT(stream->Visible(), program.size());
    stream->SetGrowthPerRead(16 * 1024);
    ASSERT_TRUE(PlayAll(reader, &grown));
    EXPECT_EQ(program.size(), stream->Visible());
    EXPECT_EQ(whole[0].samples, grown[0].samples);
    EXPECT_EQ(whole[1].samples, grown[1].samples);
    EXPECT_TRUE(video == grown[0].bytes) << grown[0].bytes.size() << " of " << video.size() << " video bytes";
    EXPECT_TRUE(whole[1].bytes == grown[1].bytes);
    reader->Release();
    source->Shutdown();
    source->Release();
    stream->Release();
}

// (QWORD)-1: the source opens, the duration thread runs, nothing negative.
TEST_F(GrowingSource, AnInputOfUnknownLengthOpensWithItsDurationThread)
{
    Bytes program;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &program));
    GrowingByteStream* stream = new GrowingByteStream(program, program.size());
    stream->SetUnknownLength(true);
    HRESULT hr = S_OK;
    CMPEG2Source* source = OpenOn(stream, &hr);
    ASSERT_EQ(S_OK, hr);
    EXPECT_TRUE(source->IsDVRMode());
    EXPECT_TRUE(source->HasDurationThread());
    IMFPresentationDescriptor* pd = nullptr;
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(&pd));
    UINT64 duration = 0;
    if (SUCCEEDED(pd->GetUINT64(MF_PD_DURATION, &duration))) {
        EXPECT_LT(duration, (UINT64)MAX_INT64);
    }
    pd->Release();
    double seconds = -1;
    EXPECT_EQ(S_OK, source->put_DurationCheckInterval(0.05));
    EXPECT_EQ(S_OK, source->get_DurationCheckInterval(&seconds));
    EXPECT_DOUBLE_EQ(0.05, seconds);
    EXPECT_EQ(S_OK, source->Shutdown());
    EXPECT_FALSE(source->HasDurationThread());
    source->Release();
    stream->Release();
}

TEST_F(GrowingSource, PositionSettersAnswerTheRepositioningAndShutDown)
{
    Bytes program;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &program));
    GrowingByteStream* stream = new GrowingByteStream(program, program.size());
    HRESULT hr = S_OK;
    CMPEG2Source* source = OpenOn(stream, &hr);
    ASSERT_EQ(S_OK, hr);
    IVXFMpgSource* automation = nullptr;
    ASSERT_EQ(S_OK, source->QueryInterface(IID_IVXFMpgSource, (void**)&automation));

    struct Case
    {
        const char* what;
        HRESULT (STDMETHODCALLTYPE IVXFMpgSource::*setter)(double);
        double value;
        HRESULT hr;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"time 1 s", &IVXFMpgSource::put_CurrentStreamTime, 1.0, S_OK},
        {"offset 100000", &IVXFMpgSource::put_CurrentStreamOffset, 100000.0, S_OK},
        {"offset from the end", &IVXFMpgSource::put_CurrentStreamOffset, -100000.0, S_OK},
        {"time NaN", &IVXFMpgSource::put_CurrentStreamTime, nan, E_INVALIDARG},
        {"offset inf", &IVXFMpgSource::put_CurrentStreamOffset, inf, E_INVALIDARG},
        {"PTS -inf", &IVXFMpgSource::put_CurrentStreamPTS, -inf, E_INVALIDARG},
        {"interval NaN", &IVXFMpgSource::put_DurationCheckInterval, nan, E_INVALIDARG},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.hr, (automation->*c.setter)(c.value)) << c.what;

    ASSERT_EQ(S_OK, source->Shutdown());
    for (const Case& c : cases)
        EXPECT_EQ(MF_E_SHUTDOWN, (automation->*c.setter)(1.0)) << c.what;
    automation->Release();
    source->Release();
    stream->Release();
}
