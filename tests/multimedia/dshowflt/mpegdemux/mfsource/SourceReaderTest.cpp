// The media source driven by the platform's source reader, as applications
// drive it: every stream read to its end and compared with ffmpeg's stream
// copy and ffprobe's packets; a seek through SetCurrentPosition.
#include "CMPEG2Source.h"
#include "MpegStreamReader.h"
#include "SharedExclusiveGuard.h"
#include "ModuleObjects.h"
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
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

using namespace sourcetest;

namespace {

typedef std::vector<BYTE> Bytes;

struct StreamRead
{
    GUID major = GUID_NULL;
    Bytes bytes;
    std::vector<LONGLONG> times;       // timed samples, in order
    std::vector<size_t> timedOffsets;  // where each timed sample starts in bytes
    std::set<LONGLONG> cleanTimes;     // timed samples marked clean points
    int samples = 0;
    int restarts = 0;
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
            Bytes bytes;
            IMFMediaBuffer* buffer = nullptr;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
                BYTE* p = nullptr;
                DWORD len = 0;
                if (SUCCEEDED(buffer->Lock(&p, nullptr, &len))) {
                    bytes.assign(p, p + len);
                    buffer->Unlock();
                }
                buffer->Release();
            }
            LONGLONG t = 0;
            // Wine's reader starts the source a second time when a read comes
            // before it has handled the source's start event, and keeps the
            // samples of the first start queued: a stream whose time goes back
            // to its first one and whose bytes are its first ones again plays
            // again from the start, and what it delivered before is dropped.
            // It happens once at most. (Two samples of one elementary frame
            // share its time: a time alone tells no restart.)
            const size_t same = std::min(bytes.size(), s.bytes.size());
            if (SUCCEEDED(sample->GetSampleTime(&t)) && !s.times.empty() && t <= s.times.front() && same > 0 &&
                std::equal(bytes.begin(), bytes.begin() + same, s.bytes.begin())) {
                if (++s.restarts > 1)
                    ADD_FAILURE() << "stream " << index << " restarted twice";
                const int restarts = s.restarts;
                const GUID major = s.major;
                s = StreamRead();
                s.major = major;
                s.restarts = restarts;
            }
            ++s.samples;
            if (SUCCEEDED(sample->GetSampleTime(&t))) {
                s.times.push_back(t);
                s.timedOffsets.push_back(s.bytes.size());
                UINT32 clean = 0;
                if (SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean)
                    s.cleanTimes.insert(t);
            }
            s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
            sample->Release();
        }
        if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) && !s.ended) {
            s.ended = true;
            ++ended;
        }
    }
    if (ended != count) {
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

// ffprobe's packets of each stream: times from the given first PTS, and the
// first PTS of each stream.
struct Probed
{
    std::set<LONGLONG> times, keyTimes;
    LONGLONG firstPTS = MAX_INT64;
    LONGLONG leadTime = INVALIDPTS;  // time of the stream's first packet in the file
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
        if (s.leadTime == INVALIDPTS)
            s.leadTime = t;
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
    const LONG before = SettledModuleObjectCount();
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
    // it at the open: the smallest timestamp of all its streams.
    double firstPTS = 0;
    ASSERT_EQ(S_OK, source->get_FirstStreamPTS(&firstPTS));
    const std::map<int, Probed> probed = ProbeTimes(c.file, (LONGLONG)firstPTS);
    if (c.checkTimes) {
        LONGLONG smallest = MAX_INT64;
        for (DWORD i = 0; i < count; ++i) {
            const auto it = probed.find(c.probeIndex[i]);
            if (it != probed.end())
                smallest = std::min(smallest, it->second.firstPTS);
        }
        EXPECT_EQ(smallest, (LONGLONG)firstPTS);
    }
    for (DWORD i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const StreamRead& s = streams[i];
        EXPECT_GT(s.samples, 0);
        Bytes copy;
        const std::string copyName = std::string(c.copies[i]) == "=" ? c.file : "copy/" + std::string(c.copies[i]);
        ASSERT_TRUE(fixtures::Read(copyName, &copy)) << copyName;
        // Playback from the start loses nothing: every stream from its
        // first byte, audio ahead of the first video frame included.
        EXPECT_EQ(copy.size(), s.bytes.size());
        EXPECT_TRUE(copy == s.bytes) << "common prefix " << CommonPrefix(copy, s.bytes) << ", common suffix "
                                     << CommonSuffix(copy, s.bytes);
        if (!c.checkTimes) {
            continue;
        }
        const auto it = probed.find(c.probeIndex[i]);
        ASSERT_TRUE(it != probed.end());
        // Video times are exact; an audio frame's time may lie one unit
        // (100 ns) off, as the pin times frames from their durations.
        const LONGLONG tolerance = s.major == MFMediaType_Video ? 0 : 1;
        // A chunk of audio in which no frame begins (the tail of the last
        // frame, alone in the last packet) is timed where the frames before
        // it end.
        // Each stream starts with its first packet, timed from the input's
        // first timestamp.
        ASSERT_FALSE(s.times.empty());
        EXPECT_NEAR((double)it->second.leadTime, (double)s.times.front(), (double)tolerance);
        std::set<LONGLONG> accepted = it->second.times;
        if (s.major != MFMediaType_Video && accepted.size() >= 2) {
            const LONGLONG last = *accepted.rbegin(), before = *std::next(accepted.rbegin());
            accepted.insert(last + (last - before));
        }
        // A video access unit without a timestamp of its own is timed from
        // its place in presentation order: on the frame grid of the others,
        // never twice the same time.
        LONGLONG step = 0;
        for (auto a = accepted.begin(), b = std::next(a); a != accepted.end() && b != accepted.end(); ++a, ++b)
            if (step == 0 || *b - *a < step)
                step = *b - *a;
        std::set<LONGLONG> seen;
        for (LONGLONG t : s.times) {
            const auto closest = accepted.lower_bound(t - tolerance);
            const bool probed = closest != accepted.end() && *closest <= t + tolerance;
            const bool derived = s.major == MFMediaType_Video && step > 0 && !accepted.empty() &&
                                 t >= *accepted.begin() && (t - *accepted.begin()) % step == 0 &&
                                 t < *accepted.begin() + step * (LONGLONG)s.times.size();
            EXPECT_TRUE(probed || derived) << t;
            if (s.major == MFMediaType_Video) {
                EXPECT_TRUE(seen.insert(t).second) << "twice " << t;
            }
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
                const bool key =
                    f != frames.end() && *f == t &&
                    (it->second.keyTimes.count(t) || (f + 1 != frames.end() && it->second.keyTimes.count(*(f + 1))));
                EXPECT_TRUE(key) << "clean point at " << t;
            }
        }
    }
    reader->Release();
    source->Shutdown();
    source->Release();
    EXPECT_TRUE(WaitForModuleObjectCountAtMost(before)) << MediaFoundationSamples::GetModuleObjectCount();
}

const ReadCase kReadCases[] = {
    {"ps_mpeg2_mp2.vob", {"ps_mpeg2_mp2.vob.video", "ps_mpeg2_mp2.vob.mp2"}, {0, 1}, true},
    {"ps_mpeg1_mp2.mpg", {"ps_mpeg1_mp2.mpg.video", "ps_mpeg1_mp2.mpg.mp2"}, {0, 1}, true},
    {"ps_mpeg1_mp3.mpg", {"ps_mpeg1_mp3.mpg.video", "ps_mpeg1_mp3.mpg.mp3"}, {0, 1}, true},
    {"ps_vcd.mpg", {"ps_vcd.mpg.video", "ps_vcd.mpg.mp2"}, {0, 1}, true},
    {"ps_h264_mp2.vob", {"ps_h264_mp2.vob.video", "ps_h264_mp2.vob.mp2"}, {0, 1}, true},
    // The H.265 parameter sets and their long SEI span several packets.
    {"ps_hevc_mp2.vob", {"ps_hevc_mp2.vob.video", "ps_hevc_mp2.vob.mp2"}, {0, 1}, true},
    {"ps_mpeg4_mp2.vob", {"ps_mpeg4_mp2.vob.video", "ps_mpeg4_mp2.vob.mp2"}, {0, 1}, true},
    // ffprobe lists the DVD navigation stream first.
    {"ps_mpeg2_ac3.vob", {"ps_mpeg2_ac3.vob.video", "ps_mpeg2_ac3.vob.ac3"}, {1, 2}, true},
    {"ps_mpeg2_3streams.vob",
     {"ps_mpeg2_3streams.vob.video", "ps_mpeg2_3streams.vob.mp2", "ps_mpeg2_3streams.vob.ac3"},
     {1, 2, 3},
     true},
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

std::string CaseName(const ::testing::TestParamInfo<ReadCase>& info)
{
    return fixtures::TestName(info.param.file);
}

INSTANTIATE_TEST_SUITE_P(Files, SourceReader, ::testing::ValuesIn(kReadCases), CaseName);

// An elementary file has no timestamps: it is cut into access units, one per
// ffprobe packet, and each is timed at its presentation: its place in
// ffprobe's display order (NAME.display.csv, where pictures are reordered),
// else in decode order, times the frame duration.
struct ElementaryTimesCase
{
    const char* file;
    LONGLONG frameDuration;  // 100 ns
};

class ElementaryTimes : public ::testing::TestWithParam<ElementaryTimesCase>
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

TEST_P(ElementaryTimes, EachAccessUnitIsTimedAtItsPresentation)
{
    const ElementaryTimesCase& c = GetParam();
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(c.file, &packets));
    ASSERT_GT(packets.size(), 10u);
    // Display index of each access unit, by its file position.
    std::map<LONGLONG, size_t> shown;
    std::vector<std::string> lines;
    if (fixtures::ReadLinesAt(fixtures::Path(std::string(c.file) + ".display.csv"), &lines)) {
        for (const std::string& line : lines)
            if (!line.empty())
                shown[std::atoll(line.c_str())] = shown.size();
    } else {
        for (const fixtures::ProbePacket& p : packets)
            shown[p.pos] = shown.size();
    }
    ASSERT_EQ(packets.size(), shown.size());

    HRESULT hr = E_FAIL;
    CMPEG2Source* source = OpenFixture(c.file, &hr);
    ASSERT_EQ(S_OK, hr);
    IMFSourceReader* reader = ReaderOn(source);
    ASSERT_NE(nullptr, reader);
    std::vector<StreamRead> streams;
    ASSERT_TRUE(ReadAll(reader, 1, &streams));
    const StreamRead& s = streams[0];
    ASSERT_EQ(packets.size(), (size_t)s.samples);
    ASSERT_EQ(packets.size(), s.times.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(packets[i].hasPos);
        EXPECT_EQ((size_t)packets[i].pos, s.timedOffsets[i]);
        EXPECT_EQ((LONGLONG)shown[packets[i].pos] * c.frameDuration, s.times[i]);
    }
    reader->Release();
    source->Shutdown();
    source->Release();
}

const ElementaryTimesCase kElementaryTimes[] = {
    {"es_mpeg1.m1v", 400000},                                                    // 25 frames/s
    {"es_mpeg2.m2v", 400000}, {"es_h264.h264", 400000}, {"es_mp2.mp2", 240000},  // 1152 samples at 48 kHz
    {"es_ac3.ac3", 320000},                                                      // 1536 samples at 48 kHz
};

INSTANTIATE_TEST_SUITE_P(Files, ElementaryTimes, ::testing::ValuesIn(kElementaryTimes),
                         [](const ::testing::TestParamInfo<ElementaryTimesCase>& info) {
                             return fixtures::TestName(info.param.file);
                         });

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

TEST_F(SourceReader, ASeekWhileReadingStartsAtAKeyFrameAtOrBeforeTheTarget)
{
    SeekAndCheck("seek_mpeg2.vob", 35000000, true);
    SeekAndCheck("seek_mpeg2.vob", 61000000, true);
}

// Seeks while playing: every stream selected and delivering, the video read
// between the seeks. The first video sample after each seek is a clean
// point at most one GOP (plus a frame) before the target and not after it;
// its bytes are a key picture of ffmpeg's stream copy, timed as ffprobe
// times it; the samples after it rise (B pictures trail by two frames).
struct PlayingSeeks
{
    const char* file;
    int probeIndex;        // ffprobe's index of the video stream
    LONGLONG targets[12];  // 100 ns; 0 ends the list
};

const LONGLONG kGop = 10000000, kFrame = 400000;

class SeekWhilePlaying : public ::testing::TestWithParam<PlayingSeeks>
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

// Reads the next video sample: its time, clean flag and bytes. False at the
// end of the stream (eos set) or on a failure.
bool ReadVideo(IMFSourceReader* reader, LONGLONG* time, bool* clean, Bytes* bytes, bool* eos = nullptr)
{
    DWORD index = 0, flags = 0;
    LONGLONG ts = 0;
    IMFSample* sample = nullptr;
    HRESULT hr = reader->ReadSample(0, 0, &index, &flags, &ts, &sample);
    if (eos)
        *eos = SUCCEEDED(hr) && !sample && (flags & MF_SOURCE_READERF_ENDOFSTREAM);
    if (eos && *eos)
        return false;
    if (FAILED(hr) || !sample) {
        ADD_FAILURE() << "ReadSample: 0x" << std::hex << hr << " flags " << flags;
        if (sample)
            sample->Release();
        return false;
    }
    *time = -1;
    sample->GetSampleTime(time);
    UINT32 v = 0;
    *clean = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &v)) && v;
    bytes->clear();
    IMFMediaBuffer* buffer = nullptr;
    if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
        BYTE* p = nullptr;
        DWORD len = 0;
        if (SUCCEEDED(buffer->Lock(&p, nullptr, &len))) {
            bytes->assign(p, p + len);
            buffer->Unlock();
        }
        buffer->Release();
    }
    sample->Release();
    return true;
}

TEST_P(SeekWhilePlaying, EachSeekStartsAtTheKeyPictureAtOrBeforeItsTarget)
{
    const PlayingSeeks& c = GetParam();
    Bytes copy;
    ASSERT_TRUE(fixtures::Read("copy/" + std::string(c.file) + ".video", &copy));
    // The copy is ffprobe's video packets end to end, in decode order.
    std::vector<fixtures::ProbePacket> all, video;
    ASSERT_TRUE(fixtures::ReadPackets(c.file, &all));
    std::vector<size_t> starts;
    size_t end = 0;
    for (const fixtures::ProbePacket& p : all) {
        if (p.streamIndex != c.probeIndex)
            continue;
        video.push_back(p);
        starts.push_back(end);
        end += (size_t)p.size;
    }
    ASSERT_EQ(copy.size(), end);

    HRESULT hr = E_FAIL;
    CMPEG2Source* source = OpenFixture(c.file, &hr);
    ASSERT_EQ(S_OK, hr);
    double firstPTS = 0;
    ASSERT_EQ(S_OK, source->get_FirstStreamPTS(&firstPTS));
    IMFSourceReader* reader = ReaderOn(source);
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(S_OK, reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, TRUE));
    IMFMediaType* type = nullptr;
    ASSERT_EQ(S_OK, reader->GetNativeMediaType(0, 0, &type));
    GUID major = GUID_NULL;
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    type->Release();
    ASSERT_TRUE(major == MFMediaType_Video);

    LONGLONG t = 0;
    bool clean = false;
    Bytes bytes;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(ReadVideo(reader, &t, &clean, &bytes));
    for (int k = 0; k < 12 && c.targets[k]; ++k) {
        const LONGLONG target = c.targets[k];
        SCOPED_TRACE(testing::Message() << c.file << " seek to " << target / 10000 << " ms");
        PROPVARIANT position;
        PropVariantInit(&position);
        position.vt = VT_I8;
        position.hVal.QuadPart = target;
        ASSERT_EQ(S_OK, reader->SetCurrentPosition(GUID_NULL, position));
        ASSERT_TRUE(ReadVideo(reader, &t, &clean, &bytes));
        EXPECT_TRUE(clean);
        EXPECT_LE(t, target);
        EXPECT_GE(t, target - kGop - kFrame);

        // The picture hit in the stream copy.
        ASSERT_FALSE(bytes.empty());
        const auto it = std::search(copy.begin(), copy.end(), bytes.begin(), bytes.end());
        ASSERT_TRUE(it != copy.end()) << "first sample of " << bytes.size() << " bytes not in the copy";
        const size_t at = (size_t)(it - copy.begin());
        const size_t hit = (size_t)(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
        ASSERT_LT(hit, video.size());
        EXPECT_TRUE(video[hit].keyFrame) << "packet " << hit << " at " << t;
        if (video[hit].hasPts) {
            EXPECT_EQ((video[hit].pts - (LONGLONG)firstPTS) * 1000 / 9, t) << "packet " << hit;
        }

        // Playing on from there.
        LONGLONG maxTime = t;
        bool eos = false;
        for (int i = 0; i < 15 && !eos; ++i) {
            if (!ReadVideo(reader, &t, &clean, &bytes, &eos)) {
                ASSERT_TRUE(eos);
                break;
            }
            if (t < 0)
                continue;
            EXPECT_GE(t, maxTime - 2 * kFrame - 1) << i;
            maxTime = std::max(maxTime, t);
        }
        EXPECT_GT(maxTime, target - kGop);
    }
    reader->Release();
    source->Shutdown();
    source->Release();
}

// Forward and backward, mid-GOP, in one sequence per file.
const PlayingSeeks kPlayingSeeks[] = {
    {"seek_mpeg2.vob", 0, {35000000, 61000000, 12000000, 40000000, 50000000, 72000000, 5000000, 0}},
    {"seek_dvd_ac3.vob", 1, {35000000, 61000000, 12000000, 50000000, 40000000, 72000000, 5000000, 0}},
    // Its key pictures begin inside packets, behind the last pictures of the
    // GOP before them.
    {"seek_h264.vob", 0, {35000000, 61000000, 40000000, 32000000, 12000000, 38000000, 50000000, 5000000, 72000000, 0}},
};

std::string PlayingName(const ::testing::TestParamInfo<PlayingSeeks>& info)
{
    return fixtures::TestName(info.param.file);
}

INSTANTIATE_TEST_SUITE_P(Files, SeekWhilePlaying, ::testing::ValuesIn(kPlayingSeeks), PlayingName);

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
        BOOL file;  // the local file is read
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

// An application repositions through the automation setter on its own thread
// while a client pulls samples: the setter answers the repositioning's result
// and the following video samples come from the new position.
TEST_F(SeekWhilePlaying, AnAutomationSetterOnAnotherThreadRepositionsWhileTheReaderPulls)
{
    HRESULT hr = E_FAIL;
    CMPEG2Source* source = OpenFixture("seek_mpeg2.vob", &hr);
    ASSERT_EQ(S_OK, hr);
    IMFSourceReader* reader = ReaderOn(source);
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(S_OK, reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, TRUE));
    LONGLONG t = 0;
    bool clean = false;
    Bytes bytes;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ReadVideo(reader, &t, &clean, &bytes));
        EXPECT_LT(t, 2 * kGop);
    }
    IVXFMpgSource* automation = nullptr;
    ASSERT_EQ(S_OK, source->QueryInterface(IID_IVXFMpgSource, (void**)&automation));
    HRESULT setter = E_FAIL;
    std::thread application([&] { setter = automation->put_CurrentStreamTime(5.0); });
    application.join();
    EXPECT_EQ(S_OK, setter);
    // Samples already queued may still come; then the stream continues from
    // the key picture before 5 s. Thirty samples from where the reader stood
    // cover little more than a second of pictures: only a repositioning
    // reaches 4 s within them.
    bool moved = false;
    for (int i = 0; i < 30 && !moved; ++i) {
        bool eos = false;
        if (!ReadVideo(reader, &t, &clean, &bytes, &eos))
            break;
        moved = t >= 4 * kGop;
    }
    EXPECT_TRUE(moved) << "last time " << t;
    // Playback stays at the new position.
    for (int i = 0; i < 10; ++i) {
        bool eos = false;
        if (!ReadVideo(reader, &t, &clean, &bytes, &eos))
            break;
        if (t >= 0) {
            EXPECT_GE(t, 4 * kGop);
        }
    }
    automation->Release();
    reader->Release();
    source->Shutdown();
    source->Release();
}

}  // namespace
