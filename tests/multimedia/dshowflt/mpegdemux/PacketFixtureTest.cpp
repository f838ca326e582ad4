// Packet parsing over the program streams that ffmpeg made, against ffprobe's
// packet list and a byte scan of the pack start codes.
#include "CMpegPacketParser.h"
#include "CPSPackReader.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "PacketTestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

using namespace packettest;

namespace {

const LONGLONG WRAP = 1LL << 33;

struct ParsedPES
{
    DWORD pid;
    LONG substream;
    DWORD flags;
    LONGLONG pts, dts;
};

// ffprobe's stream id: "0x1e0" is a stream id code, "0x80" a substream of
// private stream 1.
void StreamOfProbeId(const std::string& id, DWORD* pid, LONG* substream)
{
    long v = strtol(id.c_str(), nullptr, 16);
    if (v < 0x100) {
        *pid = 0x1BD;
        *substream = v;
    } else {
        *pid = (DWORD)v;
        *substream = -1;
    }
}

LONGLONG Mod33(LONGLONG v)
{
    return ((v % WRAP) + WRAP) % WRAP;
}

class ProgramStreamFixture : public ::testing::TestWithParam<const char*>
{};

TEST_P(ProgramStreamFixture, EveryProbedPacketIsAParsedPESWithItsStreamAndTimestamps)
{
    const std::string name = GetParam();
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes)) << name;
    std::vector<fixtures::ProbeFields> streams;
    std::vector<fixtures::ProbePacket> probed;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    ASSERT_TRUE(fixtures::ReadPackets(name, &probed));

    FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    parser.m_nSystemHeaderStreamId = 0x1BB;
    parser.m_nProgramMapStreamId = 0x1BC;
    GuardedBytes g(bytes);
    std::map<LONGLONG, ParsedPES> parsed;
    int packs = 0;
    bool ended = false;
    int steps = WalkPackets(
        parser, g.data(), g.size(),
        [&](int r, const PacketInfo& info, const BYTE*, LONG) {
            if (r == 1)
                ++packs;
            else if (info.PESHeaderPresent && info.stream_id != 0)
                parsed[info.fileOffset] = {info.PID, info.substreamId, info.PTS_DTS_flags, info.PTS, info.DTS};
        },
        &ended);
    EXPECT_LE(steps, g.size() + 1);
    EXPECT_FALSE(ended);  // ffmpeg writes no program end code
    EXPECT_EQ((int)ScanPackCodes(bytes).size(), packs);

    int compared = 0, interpolated = 0;
    for (const fixtures::ProbePacket& p : probed) {
        if (!p.hasPos)
            continue;  // a frame that ffprobe split itself
        SCOPED_TRACE(testing::Message() << name << " packet at " << p.pos);
        auto it = parsed.find(p.pos);
        ASSERT_NE(parsed.end(), it);
        ASSERT_LT(p.streamIndex, (int)streams.size());
        DWORD pid;
        LONG substream;
        StreamOfProbeId(streams[p.streamIndex].Get("id"), &pid, &substream);
        const ParsedPES& pes = it->second;
        EXPECT_EQ(pid, pes.pid);
        EXPECT_EQ(substream, pes.substream);
        ++compared;
        if (p.hasPts && !(pes.flags & 2)) {
            // The PES header carries no PTS (the last LPCM packet of a vob):
            // ffprobe reports a timestamp it interpolated itself.
            ++interpolated;
            continue;
        }
        EXPECT_EQ(p.hasPts, (pes.flags & 2) != 0);
        if (p.hasPts) {
            EXPECT_EQ(Mod33(p.pts), pes.pts);  // ffprobe gives a PTS before a wrap as raw - 2^33
        }
        if (p.hasDts) {
            // A PES header with only a PTS gives ffprobe a DTS equal to it.
            LONGLONG dts = pes.flags == 3 ? pes.dts : pes.pts;
            EXPECT_EQ(Mod33(p.dts), dts);
        }
    }
    EXPECT_GT(compared, 20);
    EXPECT_LE(interpolated, 1);
}

// The pack walker visits the same packs and packets as the packet walk.
TEST_P(ProgramStreamFixture, PackReaderWalksThePacksAndPacketsOfTheWalk)
{
    const std::string name = GetParam();
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    parser.m_nSystemHeaderStreamId = 0x1BB;
    parser.m_nProgramMapStreamId = 0x1BC;
    std::vector<LONGLONG> walked;
    WalkPackets(parser, bytes.data(), (LONG)bytes.size(),
                [&](int, const PacketInfo& info, const BYTE*, LONG) { walked.push_back(info.fileOffset); });

    FakeReader r(bytes);
    Bytes zeros(2048, 0);
    GuardedBytes window(zeros);
    CPSPackReader packs(r.reader, const_cast<BYTE*>(window.data()), window.size());
    std::vector<LONGLONG> visited;
    BYTE id = 0;
    int steps = 0;
    while (packs.NextPacket(&id) == 0 && steps++ <= (int)bytes.size())
        visited.push_back(id == 0xBA ? packs.GetPackOffset() : packs.GetPacketOffset());
    EXPECT_EQ(walked, visited);
    EXPECT_EQ(ScanPackCodes(bytes).size(), (size_t)std::count_if(visited.begin(), visited.end(), [&](LONGLONG at) {
                  return bytes[(size_t)at + 3] == 0xBA;
              }));
}

INSTANTIATE_TEST_SUITE_P(Files, ProgramStreamFixture,
                         ::testing::Values("ps_mpeg2_mp2.vob", "ps_mpeg1_mp2.mpg", "ts_wrap.mpg",
                                           "ps_mpeg2_3streams.vob", "ps_mpeg2_lpcm.vob", "ps_vcd.mpg",
                                           "ps_h264_mp2.vob", "cat_back.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return fixtures::TestName(info.param);
                         });

}  // namespace
