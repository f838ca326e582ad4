// The media source driven by the platform's source reader, as applications
// drive it: every stream read to its end and compared with ffmpeg's stream
// copy and ffprobe's packets; a seek through SetCurrentPosition.
#include "CMPEG2Source.h"
#include "MpegStreamReader.h"
#include "SharedExclusiveGuard.h"
#include "SourceTestSupport.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfreadwrite.h>
#include <shlwapi.h>
#include <vfwmsgs.h>

// Exported by mfplat, not declared by the headers.
extern "C" HRESULT WINAPI MFCreateMFByteStreamOnStream(IStream* stream, IMFByteStream** byteStream);

#include <algorithm>
#include <map>
#include <set>

using namespace sourcetest;

namespace {

typedef std::vector<BYTE> Bytes;

struct StreamRead
{
    GUID major = GUID_NULL;
    Bytes bytes;
    std::vector<LONGLONG> times;        // timed samples, in order
    std::set<LONGLONG> cleanTimes;      // timed samples marked clean points
    int samples = 0;
    bool ended = false;
};

// Selects every stream and reads until each one has ended; false when the
// reader fails or stalls.
bool ReadAll(IMFSourceReader* reader, DWORD count, std::vector<StreamRead>* out, int maxSamples = 200000)
{
    out->assign(count, StreamRead());
    HRESULT hrSelect = reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, TRUE);
    if (FAILED(hrSelect)) {
        ADD_FAILURE() << "SetStreamSelection: 0x" << std::hex << hrSelect;
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        IMFMediaType* type = nullptr;
        if (SUCCEEDED(reader->GetNativeMediaType(i, 0, &type))) {
            type->GetGUID(MF_MT_MAJOR_TYPE, &(*out)[i].major);
            type->Release();
        }
    }
    DWORD ended = 0;
    // Round robin over the streams that have not ended.
    for (int n = 0; n < maxSamples && ended < count; ++n) {
        DWORD wanted = (DWORD)n % count;
        while ((*out)[wanted].ended)
            wanted = (wanted + 1) % count;
        DWORD index = 0, flags = 0;
        LONGLONG ts = 0;
        IMFSample* sample = nullptr;
        HRESULT hr = reader->ReadSample(wanted, 0, &index, &flags, &ts, &sample);
        if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR) || index >= count) {
            ADD_FAILURE() << "ReadSample: 0x" << std::hex << hr << " flags " << flags << " stream " << index
                          << " after " << std::dec << n << " reads";
            return false;
        }
        StreamRead& s = (*out)[index];
        if (sample) {
            ++s.samples;
            LONGLONG t = 0;
            if (SUCCEEDED(sample->GetSampleTime(&t))) {
                s.times.push_back(t);
                UINT32 clean = 0;
                if (SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean)
                    s.cleanTimes.insert(t);
            }
            IMFMediaBuffer* buffer = nullptr;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
                BYTE* p = nullptr;
                DWORD len = 0;
                if (SUCCEEDED(buffer->Lock(&p, nullptr, &len))) {
                    s.bytes.insert(s.bytes.end(), p, p + len);
                    buffer->Unlock();
                }
                buffer->Release();
            }
            sample->Release();
        }
        if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) && !s.ended) {
            s.ended = true;
            ++ended;
        }
    }
    if (ended != count)
    {
        std::string text;
        for (const StreamRead& r : *out)
            text += " [" + std::to_string(r.samples) + " samples, " + std::to_string(r.bytes.size()) + " bytes, " +
                    (r.ended ? "ended]" : "open]");
        ADD_FAILURE() << ended << " of " << count << " streams ended:" << text;
    }
    return ended == count;
}

size_t CommonPrefix(const Bytes& a, const Bytes& b)
{
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

size_t CommonSuffix(const Bytes& a, const Bytes& b)
{
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n])
        ++n;
    return n;
}

IMFSourceReader* ReaderOn(CMPEG2Source* source)
{
    IMFSourceReader* reader = nullptr;
    IMFMediaSource* ms = nullptr;
    source->QueryInterface(IID_IMFMediaSource, (void**)&ms);
    HRESULT hr = MFCreateSourceReaderFromMediaSource(ms, nullptr, &reader);
    ms->Release();
    return SUCCEEDED(hr) ? reader : nullptr;
}

// ffprobe's packets of each stream: times from the given first PTS, and the
// first PTS of each stream.
struct Probed
{
    std::set<LONGLONG> times, keyTimes;
    LONGLONG firstPTS = MAX_INT64;
};

std::map<int, Probed> ProbeTimes(const std::string& name, LONGLONG first)
{
    std::map<int, Probed> out;
    std::vector<fixtures::ProbePacket> packets;
    fixtures::ReadPackets(name, &packets);
    for (const fixtures::ProbePacket& p : packets) {
        if (!p.hasPts)
            continue;
        Probed& s = out[p.streamIndex];
        s.firstPTS = std::min<LONGLONG>(s.firstPTS, p.pts);
        const LONGLONG t = (p.pts - first) * 1000 / 9;
        s.times.insert(t);
        if (p.keyFrame)
            s.keyTimes.insert(t);
    }
    return out;
}

struct ReadCase
{
    const char* file;
    // The stream copies, in the source's stream order; "=" for the file itself.
    const char* copies[3];
    // ffprobe's stream index of each of the source's streams.
    int probeIndex[3];
    bool checkTimes;
};

class SourceReader : public ::testing::TestWithParam<ReadCase>
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

TEST_P(SourceReader, ReadsEveryStreamToItsEndWithTheStreamCopysPayloadAndTheProbedTimes)
{
    const ReadCase& c = GetParam();
    const LONG before = MediaFoundationSamples::GetModuleObjectCount();
    HRESULT hr = E_FAIL;
    CMPEG2Source* source = OpenFixture(c.file, &hr);
    ASSERT_EQ(S_OK, hr);
    IMFSourceReader* reader = ReaderOn(source);
    ASSERT_NE(nullptr, reader);
    DWORD count = 0;
    while (count < 3 && c.copies[count])
        ++count;
    ASSERT_EQ(count, source->GetStreamCount());
    std::vector<StreamRead> streams;
    ASSERT_TRUE(ReadAll(reader, count, &streams));
    // Stream time 0 is the input's first timestamp as the source measured
    // it at the open: the first timestamp of one of its streams.
    double firstPTS = 0;
    ASSERT_EQ(S_OK, source->get_FirstStreamPTS(&firstPTS));
    const std::map<int, Probed> probed = ProbeTimes(c.file, (LONGLONG)firstPTS);
    if (c.checkTimes) {
        bool isFirst = false;
        for (DWORD i = 0; i < count; ++i) {
            const auto it = probed.find(c.probeIndex[i]);
            isFirst = isFirst || (it != probed.end() && it->second.firstPTS == (LONGLONG)firstPTS);
        }
        EXPECT_TRUE(isFirst) << firstPTS;
    }
    for (DWORD i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const StreamRead& s = streams[i];
        EXPECT_GT(s.samples, 0);
        Bytes copy;
        const std::string copyName = std::string(c.copies[i]) == "=" ? c.file : "copy/" + std::string(c.copies[i]);
        ASSERT_TRUE(fixtures::Read(copyName, &copy)) << copyName;
        if (s.major == MFMediaType_Video) {
            // Every byte of the video, the headers in front of the first
            // picture included.
            EXPECT_EQ(copy.size(), s.bytes.size());
            EXPECT_TRUE(copy == s.bytes) << "common prefix " << CommonPrefix(copy, s.bytes) << ", common suffix "
                                         << CommonSuffix(copy, s.bytes);
        } else {
            // Audio ahead of the first video frame may be trimmed: the
            // delivered bytes are the end of the copy, nearly all of it.
            ASSERT_LE(s.bytes.size(), copy.size());
            EXPECT_GE(s.bytes.size(), copy.size() * 9 / 10);
            EXPECT_TRUE(std::equal(s.bytes.rbegin(), s.bytes.rend(), copy.rbegin()));
        }
        if (!c.checkTimes) {
            continue;
        }
        const auto it = probed.find(c.probeIndex[i]);
        ASSERT_TRUE(it != probed.end());
        // Video times are exact; an audio frame's time may lie one unit
        // (100 ns) off, as the pin times frames from their durations.
        const LONGLONG tolerance = s.major == MFMediaType_Video ? 0 : 1;
        for (LONGLONG t : s.times) {
            const auto closest = it->second.times.lower_bound(t - tolerance);
            EXPECT_TRUE(closest != it->second.times.end() && *closest <= t + tolerance) << t;
        }
        if (s.major == MFMediaType_Video) {
            std::set<LONGLONG> delivered(s.times.begin(), s.times.end());
            for (LONGLONG t : it->second.keyTimes) {
                if (delivered.count(t)) {
                    EXPECT_EQ(1u, s.cleanTimes.count(t)) << "key frame at " << t;
                }
            }
            // The headers ahead of a key picture may travel with the frame
            // before it, which is then a clean point too.
            std::vector<LONGLONG> frames(it->second.times.begin(), it->second.times.end());
            for (LONGLONG t : s.cleanTimes) {
                auto f = std::lower_bound(frames.begin(), frames.end(), t);
                const bool key = f != frames.end() && *f == t &&
                                 (it->second.keyTimes.count(t) || (f + 1 != frames.end() && it->second.keyTimes.count(*(f + 1))));
                EXPECT_TRUE(key) << "clean point at " << t;
            }
        }
    }
    reader->Release();
    source->Shutdown();
    source->Release();
    EXPECT_EQ(before, MediaFoundationSamples::GetModuleObjectCount());
}

const ReadCase kReadCases[] = {
    {"ps_mpeg2_mp2.vob", {"ps_mpeg2_mp2.vob.video", "ps_mpeg2_mp2.vob.mp2"}, {0, 1}, true},
    {"ps_mpeg1_mp2.mpg", {"ps_mpeg1_mp2.mpg.video", "ps_mpeg1_mp2.mpg.mp2"}, {0, 1}, true},
    {"ps_h264_mp2.vob", {"ps_h264_mp2.vob.video", "ps_h264_mp2.vob.mp2"}, {0, 1}, true},
    // The H.265 parameter sets and their long SEI span several packets.
    {"ps_hevc_mp2.vob", {"ps_hevc_mp2.vob.video", "ps_hevc_mp2.vob.mp2"}, {0, 1}, true},
    {"ps_mpeg4_mp2.vob", {"ps_mpeg4_mp2.vob.video", "ps_mpeg4_mp2.vob.mp2"}, {0, 1}, true},
    {"es_mpeg1.m1v", {"="}, {0}, false},
    {"es_mpeg2.m2v", {"="}, {0}, false},
    {"es_h264.h264", {"="}, {0}, false},
    {"es_h264_aud.h264", {"="}, {0}, false},
    {"es_hevc.hevc", {"="}, {0}, false},
    {"es_mpeg4.m4v", {"="}, {0}, false},
    {"es_mpeg4_sar.m4v", {"="}, {0}, false},
    {"es_mp2.mp2", {"="}, {0}, false},
    {"es_mp3_plain.mp3", {"="}, {0}, false},
    {"es_aac.adts", {"="}, {0}, false},
    {"es_ac3.ac3", {"="}, {0}, false},
};

// Inputs that do not play whole yet: the DVD files begin playing at the
// first AC-3 packet and lose the video before it. (ffprobe lists the DVD
// navigation stream first.)
const ReadCase kKnownGaps[] = {
    {"ps_mpeg2_ac3.vob", {"ps_mpeg2_ac3.vob.video", "ps_mpeg2_ac3.vob.ac3"}, {1, 2}, true},
    {"ps_mpeg2_3streams.vob",
     {"ps_mpeg2_3streams.vob.video", "ps_mpeg2_3streams.vob.mp2", "ps_mpeg2_3streams.vob.ac3"},
     {1, 2, 3},
     true},
};

std::string CaseName(const ::testing::TestParamInfo<ReadCase>& info)
{
    std::string s = info.param.file;
    for (char& ch : s)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Files, SourceReader, ::testing::ValuesIn(kReadCases), CaseName);
INSTANTIATE_TEST_SUITE_P(DISABLED_KnownGaps, SourceReader, ::testing::ValuesIn(kKnownGaps), CaseName);

// SetCurrentPosition: the next video sample is a key frame at or before the
// target, at most one GOP (1 s) before it.
void SeekAndCheck(const char* file, LONGLONG target, bool readFirst)
{
    SCOPED_TRACE(testing::Message() << file << " " << target << (readFirst ? " while reading" : ""));
    HRESULT hr = E_FAIL;
    CMPEG2Source* source = OpenFixture(file, &hr);
    ASSERT_EQ(S_OK, hr);
    IMFSourceReader* reader = ReaderOn(source);
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(S_OK, reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, FALSE));
    ASSERT_EQ(S_OK, reader->SetStreamSelection(0, TRUE));
    DWORD index = 0, flags = 0;
    LONGLONG ts = 0;
    IMFSample* sample = nullptr;
    if (readFirst) {
        ASSERT_EQ(S_OK, reader->ReadSample(0, 0, &index, &flags, &ts, &sample));
        ASSERT_NE(nullptr, sample);
        sample->Release();
    }
    PROPVARIANT position;
    PropVariantInit(&position);
    position.vt = VT_I8;
    position.hVal.QuadPart = target;
    ASSERT_EQ(S_OK, reader->SetCurrentPosition(GUID_NULL, position));
    sample = nullptr;
    ASSERT_EQ(S_OK, reader->ReadSample(0, 0, &index, &flags, &ts, &sample));
    ASSERT_NE(nullptr, sample) << std::hex << flags;
    LONGLONG t = -1;
    EXPECT_EQ(S_OK, sample->GetSampleTime(&t));
    UINT32 clean = 0;
    EXPECT_EQ(S_OK, sample->GetUINT32(MFSampleExtension_CleanPoint, &clean));
    EXPECT_TRUE(clean);
    EXPECT_LE(t, target);
    EXPECT_GT(t, target - 10000000 - 400000);
    sample->Release();
    reader->Release();
    source->Shutdown();
    source->Release();
}

// Disabled: a seek forward while reading starts at the position search's
// result, because every pin has already delivered data before it and the
// key-frame walk finds no pin to align on; the first sample is the next key
// frame after the target.
TEST_F(SourceReader, DISABLED_ASeekWhileReadingStartsAtAKeyFrameAtOrBeforeTheTarget)
{
    SeekAndCheck("seek_mpeg2.vob", 35000000, true);
    SeekAndCheck("seek_mpeg2.vob", 61000000, true);
}

// The URL decides the road: a local file is read directly, a network URL
// through the byte stream. The byte stream is an in-memory one holding
// other bytes than the file, so what the source plays tells which it read.
class SourceUrl : public SourceReader
{
protected:
    static IMFByteStream* MemoryStream(const Bytes& bytes)
    {
        IStream* stream = SHCreateMemStream(bytes.data(), (UINT)bytes.size());
        if (!stream)
            return nullptr;
        IMFByteStream* bs = nullptr;
        HRESULT hr = MFCreateMFByteStreamOnStream(stream, &bs);
        stream->Release();
        return SUCCEEDED(hr) ? bs : nullptr;
    }
    static BOOL ReadsFile(CMPEG2Source* source)
    {
        SharedExclusiveGuard guard(source->GetReaderLock(), FALSE);
        return source->GetReader() && source->GetReader()->HasFile();
    }
};

TEST_F(SourceUrl, FileUrlsAndPathsOpenTheLocalFileAndNetworkUrlsReadTheByteStream)
{
    Bytes program, audio;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &program));
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &audio));
    std::string path = fixtures::Path("ps_mpeg2_mp2.vob");
    for (char& ch : path)
        if (ch == '\\')
            ch = '/';
    const std::wstring wpath(path.begin(), path.end());
    const struct
    {
        std::wstring url;
        BOOL file;        // the local file is read
    } cases[] = {
        {L"file://" + wpath, TRUE},
        {L"FILE://" + wpath, TRUE},
        {L"file:///" + wpath, TRUE},
        {wpath, TRUE},
        {L"HTTP://example.invalid/" + wpath, FALSE},
        {L"http://example.invalid/clip.mpg", FALSE},
        {L"https://example.invalid/clip.mpg", FALSE},
        {L"ftp://example.invalid/clip.mpg", FALSE},
        {L"Z:/no/such/dir/clip.mpg", FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
        // The byte stream holds the file's bytes when it is to be read,
        // elementary audio otherwise.
        IMFByteStream* bs = MemoryStream(c.file ? audio : program);
        ASSERT_NE(nullptr, bs);
        CMPEG2Source* source = nullptr;
        ASSERT_EQ(S_OK, CMPEG2Source::CreateInstance(&source));
        ASSERT_EQ(S_OK, source->Open(bs, c.url.c_str()));
        bs->Release();
        EXPECT_EQ(c.file, ReadsFile(source));
        EXPECT_EQ(2u, source->GetStreamCount());
        source->Shutdown();
        source->Release();
    }
}

TEST_F(SourceUrl, ANetworkUrlPlaysToItsEndThroughTheByteStream)
{
    Bytes program, copy;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &program));
    ASSERT_TRUE(fixtures::Read("copy/ps_mpeg2_mp2.vob.video", &copy));
    IMFByteStream* bs = MemoryStream(program);
    ASSERT_NE(nullptr, bs);
    CMPEG2Source* source = nullptr;
    ASSERT_EQ(S_OK, CMPEG2Source::CreateInstance(&source));
    ASSERT_EQ(S_OK, source->Open(bs, L"HTTP://example.invalid/clip.vob"));
    bs->Release();
    IMFSourceReader* reader = ReaderOn(source);
    ASSERT_NE(nullptr, reader);
    std::vector<StreamRead> streams;
    ASSERT_TRUE(ReadAll(reader, 2, &streams));
    EXPECT_TRUE(copy == streams[0].bytes);
    EXPECT_GT(streams[1].samples, 0);
    reader->Release();
    source->Shutdown();
    source->Release();
}

} // namespace
