// Stream time as a client receives it, through Media Foundation's source
// resolver and source reader: program streams whose timestamps jump back,
// jump forward, repeat, or wrap at 2^33. Every sample's time lies within the
// presented duration and rises per stream, every byte of every stream is
// delivered, a jump is marked as a discontinuity and a wrap is not, and a seek
// into a later part starts at the key frame at or before its target.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <algorithm>
#include <string>
#include <vector>
#include "EndToEnd.h"
#include "Fixtures.h"
#include "MediaProbe.h"
#include "SourceReaderRecord.h"

namespace {

using e2e::Append;
using e2e::Open;
using e2e::Opened;
using e2e::Read;
using e2e::Received;
using e2e::StreamRecord;
using e2e::VideoIndex;

struct TimelineCase
{
    const char* file;
    int jumps;  // discontinuities besides the first sample
};

class StreamTime : public ::testing::TestWithParam<TimelineCase>
{};

TEST_P(StreamTime, EverySampleLiesOnOneRisingTimelineAndEveryByteArrives)
{
    const TimelineCase& c = GetParam();
    const std::string name = std::string("stime/") + c.file;
    const std::wstring path = e2e::CopyFixture(name, L".mpg");
    ASSERT_FALSE(path.empty()) << name;
    Opened o;
    ASSERT_NO_FATAL_FAILURE(Open(path, &o));
    ASSERT_TRUE(Read(o.reader, &o.streams));
    ASSERT_EQ(2u, o.streams.size());
    const char* copies[] = {".video", ".mp2"};
    for (size_t i = 0; i < o.streams.size(); ++i) {
        const StreamRecord& s = o.streams[i];
        const bool video = IsEqualGUID(s.major, MFMediaType_Video);
        SCOPED_TRACE(video ? "video" : "audio");
        std::vector<BYTE> copy;
        ASSERT_TRUE(fixtures::Read(name + copies[video ? 0 : 1], &copy));
        EXPECT_EQ(copy.size(), s.bytes.size());
        EXPECT_TRUE(copy == s.bytes);
        ASSERT_FALSE(s.samples.empty());
        EXPECT_TRUE(s.samples[0].discontinuity);
        int marks = 0;
        LONGLONG highest = LLONG_MIN;
        for (size_t k = 0; k < s.samples.size(); ++k) {
            const Received& r = s.samples[k];
            marks += k > 0 && r.discontinuity ? 1 : 0;
            if (!r.timed)
                continue;
            EXPECT_GE(r.time, 0) << k;
            EXPECT_LE(r.time, o.duration) << k;
            // Video in decode order steps back only by its reordering (two
            // B pictures here); audio never.
            const LONGLONG allowed = video ? 3 * 400000 : 0;
            if (highest != LLONG_MIN) {
                EXPECT_GE(r.time, highest - allowed) << k;
            }
            highest = std::max(highest, r.time);
        }
        EXPECT_EQ(c.jumps, marks);
        // The stream ends within a few frames of the duration.
        EXPECT_GT(highest, o.duration - 2000000);
    }
}

// A seek to 30 % and 70 % of the duration starts the video at the key frame
// at or before the target: the one the whole playback timed at or before it.
TEST_P(StreamTime, ASeekStartsAtTheKeyFrameAtOrBeforeItsTarget)
{
    const TimelineCase& c = GetParam();
    const std::string name = std::string("stime/") + c.file;
    const std::wstring path = e2e::CopyFixture(name, L".mpg");
    ASSERT_FALSE(path.empty()) << name;
    Opened whole;
    ASSERT_NO_FATAL_FAILURE(Open(path, &whole));
    ASSERT_TRUE(Read(whole.reader, &whole.streams));
    const int v = VideoIndex(whole.streams);
    ASSERT_GE(v, 0);
    const StreamRecord& played = whole.streams[v];

    for (int percent : {30, 70}) {
        SCOPED_TRACE(percent);
        const LONGLONG target = whole.duration * percent / 100;
        const Received* key = nullptr;
        for (const Received& r : played.samples)
            if (r.timed && r.clean && r.time <= target)
                key = &r;
        ASSERT_NE(nullptr, key);

        // The video alone, as a player that seeks reads it first.
        Opened o;
        ASSERT_NO_FATAL_FAILURE(Open(path, &o));
        ASSERT_EQ(S_OK, o.reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, FALSE));
        ASSERT_EQ(S_OK, o.reader->SetStreamSelection((DWORD)v, TRUE));
        DWORD index = 0, flags = 0;
        LONGLONG ts = 0;
        IMFSample* sample = nullptr;
        ASSERT_EQ(S_OK, o.reader->ReadSample((DWORD)v, 0, &index, &flags, &ts, &sample));
        ASSERT_NE(nullptr, sample) << std::hex << flags;
        sample->Release();
        PROPVARIANT position;
        PropVariantInit(&position);
        position.vt = VT_I8;
        position.hVal.QuadPart = target;
        ASSERT_EQ(S_OK, o.reader->SetCurrentPosition(GUID_NULL, position));
        // Samples read ahead before the seek may still come: the new
        // position begins with a discontinuity.
        for (int n = 0; n < 100 && o.streams[v].samples.empty(); ++n) {
            sample = nullptr;
            ASSERT_EQ(S_OK, o.reader->ReadSample((DWORD)v, 0, &index, &flags, &ts, &sample));
            ASSERT_NE(nullptr, sample) << std::hex << flags;
            if (MFGetAttributeUINT32(sample, MFSampleExtension_Discontinuity, 0) != 0)
                Append(sample, &o.streams[v]);
            sample->Release();
        }
        const StreamRecord& s = o.streams[v];
        ASSERT_FALSE(s.samples.empty());
        const Received& first = s.samples[0];
        ASSERT_TRUE(first.timed);
        EXPECT_TRUE(first.clean);
        EXPECT_EQ(key->time, first.time);
        // The same bytes as the key frame's sample in the whole playback.
        ASSERT_LE(key->at + first.size, played.bytes.size());
        EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.begin() + first.size, played.bytes.begin() + key->at));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, StreamTime,
                         ::testing::Values(TimelineCase{"wrap.mpg", 0}, TimelineCase{"back.mpg", 1},
                                           TimelineCase{"forward.mpg", 1}, TimelineCase{"repeat.mpg", 1}),
                         [](const ::testing::TestParamInfo<TimelineCase>& info) {
                             std::string s = info.param.file;
                             return s.substr(0, s.find('.'));
                         });

}  // namespace
