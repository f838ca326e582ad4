// The sample unit as a decoding client receives it through the resolver:
// one access unit per video sample and whole frames per audio sample, as
// ffprobe cuts the same file into packets, each timed at its presentation,
// clean exactly on key frames, the payload equal to ffmpeg's stream copy.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include "EndToEnd.h"
#include "Fixtures.h"
#include "SourceReaderRecord.h"

namespace {

struct UnitCase
{
    const char* file;
    const char* videoCopy;  // the stream copy of the video beside the file ("" for the file itself, null none)
    const char* audioCopy;
    // Frames in front of the audio that ffprobe leaves out: the encoder's
    // Info frame of an MP3 file, a frame of silence the source delivers.
    int infoFrames = 0;
};

// Elementary files are their own stream copy: the bytes from the first
// packet on (an ID3 tag in front is no part of it).
bool ExpectedPayload(const std::string& file, const char* copy, const std::vector<fixtures::ProbePacket>& packets,
                     size_t front, std::vector<BYTE>* out)
{
    if (*copy)
        return fixtures::Read("copy/" + file + copy, out);
    std::vector<BYTE> whole;
    if (!fixtures::Read(file, &whole) || packets.empty() || !packets[0].hasPos)
        return false;
    size_t length = 0;
    for (const fixtures::ProbePacket& p : packets)
        length += (size_t)p.size;
    if ((size_t)packets[0].pos < front)
        return false;
    const size_t from = (size_t)packets[0].pos - front;
    length += front;
    if (from + length > whole.size())
        return false;
    out->assign(whole.begin() + from, whole.begin() + from + length);
    return true;
}

// 100-ns units per tick of a stream's time base ("1/90000").
double UnitsPerTick(const fixtures::ProbeFields& stream)
{
    return fixtures::Ratio(stream.Get("time_base")) * 1e7;
}

// The display index of each access unit of an elementary video file, by its
// file position (ffprobe's decoding in display order); empty without it.
std::map<int64_t, size_t> DisplayIndex(const std::string& file)
{
    std::map<int64_t, size_t> shown;
    std::vector<fixtures::DisplayFrame> frames;
    if (fixtures::ReadDisplayFrames(file, &frames))
        for (const fixtures::DisplayFrame& f : frames)
            shown[f.pos] = shown.size();
    return shown;
}

bool BeginsWithStartCode(const BYTE* p, size_t n)
{
    return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
           (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

class AccessUnits : public ::testing::TestWithParam<UnitCase>
{};

TEST_P(AccessUnits, EachSampleIsOneOfFfprobesPacketsAtItsPresentationTime)
{
    const UnitCase& c = GetParam();
    const std::string file = c.file;
    const bool program = file.rfind("ps_", 0) == 0;
    std::vector<fixtures::ProbeFields> probed;
    ASSERT_TRUE(fixtures::ReadStreams(file, &probed));
    std::vector<fixtures::ProbePacket> all;
    ASSERT_TRUE(fixtures::ReadPackets(file, &all));
    // Program streams: stream time counts from the earliest timestamp.
    int64_t base = INT64_MAX;
    for (const fixtures::ProbePacket& p : all)
        if (p.hasPts)
            base = std::min(base, p.pts);

    const std::wstring path = e2e::CopyFixture(file, L".mpg");
    ASSERT_FALSE(path.empty());
    e2e::Opened o;
    ASSERT_NO_FATAL_FAILURE(e2e::Open(path, &o));
    ASSERT_TRUE(e2e::Read(o.reader, &o.streams));

    int checked = 0;
    int nth[2] = {0, 0};
    for (const e2e::StreamRecord& s : o.streams) {
        const bool video = IsEqualGUID(s.major, MFMediaType_Video);
        const char* copy = video ? c.videoCopy : c.audioCopy;
        const int n = nth[video ? 0 : 1]++;
        if (!copy || n > 0)
            continue;
        SCOPED_TRACE(video ? "video" : "audio");
        ++checked;
        const char* type = video ? "video" : "audio";
        const std::vector<fixtures::ProbePacket> packets = fixtures::PacketsOfType(file, type, 0);
        ASSERT_FALSE(packets.empty());
        const fixtures::ProbeFields* stream = nullptr;
        int seen = 0;
        for (const fixtures::ProbeFields& f : probed)
            if (f.Get("codec_type") == type && seen++ == 0)
                stream = &f;
        ASSERT_NE(nullptr, stream);
        const double perTick = UnitsPerTick(*stream);
        ASSERT_GT(perTick, 0);

        const size_t skip = video ? 0 : (size_t)c.infoFrames;
        ASSERT_EQ(packets.size() + skip, s.samples.size());
        size_t front = 0;
        for (size_t i = 0; i < skip; ++i)
            front += s.samples[i].size;
        std::vector<BYTE> expected;
        ASSERT_TRUE(ExpectedPayload(file, copy, packets, front, &expected));
        EXPECT_EQ(expected.size(), s.bytes.size());
        EXPECT_TRUE(expected == s.bytes) << "payload differs from the stream copy";
        // An MPEG-1 layer III frame: 1152 samples.
        const LONGLONG infoTime = skip > 0 ? (LONGLONG)(skip * 1152 * 1e7 / stream->GetInt("sample_rate")) : 0;

        const std::map<int64_t, size_t> shown = video && !program ? DisplayIndex(file) : std::map<int64_t, size_t>();
        const double rate = fixtures::Ratio(stream->Get("r_frame_rate"));
        std::vector<LONGLONG> times;
        for (size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE(i);
            const fixtures::ProbePacket& p = packets[i];
            const e2e::Received& r = s.samples[i + skip];
            ASSERT_EQ((size_t)p.size, r.size);
            EXPECT_EQ(p.keyFrame, r.clean);
            if (video) {
                EXPECT_TRUE(BeginsWithStartCode(s.bytes.data() + r.at, r.size));
            }
            LONGLONG want = -1;
            if (program && p.hasPts)
                want = (LONGLONG)(p.pts - base) * 1000 / 9;
            else if (!program && p.hasPts)
                want = (LONGLONG)((double)(p.pts - packets[0].pts) * perTick + 0.5);
            else if (!program && p.hasPos && shown.count(p.pos) && rate > 0)
                want = (LONGLONG)((double)shown.at(p.pos) * 1e7 / rate + 0.5);
            if (want >= 0) {
                want += infoTime;
                ASSERT_TRUE(r.timed);
                // Elementary audio is timed in 90 kHz ticks frame by frame.
                EXPECT_NEAR((double)want, (double)r.time, program ? 0.0 : 112.0);
            }
            if (r.timed)
                times.push_back(r.time);
        }
        // Presentation times, not decode-order times: none twice.
        std::sort(times.begin(), times.end());
        EXPECT_TRUE(std::adjacent_find(times.begin(), times.end()) == times.end()) << "a time given twice";
    }
    EXPECT_GT(checked, 0);
}

const UnitCase kUnitCases[] = {
    {"ps_h264_mp2.vob", ".video", ".mp2"},  // H.264 with B pictures
    {"es_h264.h264", "", nullptr},         {"ps_mpeg2_mp2.vob", ".video", ".mp2"},
    {"es_mpeg2.m2v", "", nullptr},         {"ps_mpeg4_mp2.vob", ".video", ".mp2"},
    {"es_mpeg4.m4v", "", nullptr},         {"ps_mpeg1_mp3.mpg", ".video", ".mp3"},
    {"es_mp2.mp2", nullptr, ""},           {"es_mp3_id3v23.mp3", nullptr, "", 1},   // ID3v2 in front, ID3v1 behind
    {"es_ac3.ac3", nullptr, ""},           {"ps_mpeg2_ac3.vob", ".video", ".ac3"},  // AC-3 in private stream 1
    {"es_aac.adts", nullptr, ""},
};

INSTANTIATE_TEST_SUITE_P(Files, AccessUnits, ::testing::ValuesIn(kUnitCases),
                         [](const ::testing::TestParamInfo<UnitCase>& info) {
                             return fixtures::TestName(info.param.file);
                         });

}  // namespace
