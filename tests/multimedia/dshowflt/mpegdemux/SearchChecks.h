#pragma once
// Checks of the timestamp searches against ffprobe's packet list, shared by
// the program-stream and the transport-stream tests.
#include "Fixtures.h"
#include "SearchDmx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace searchtest {

// The PES packets with a timestamp and a position, by offset, from ffprobe.
inline std::vector<fixtures::ProbePacket> TimedPackets(const std::string& name)
{
    std::vector<fixtures::ProbePacket> all, timed;
    EXPECT_TRUE(fixtures::ReadPackets(name, &all));
    for (const auto& p : all)
        if (p.hasPts && p.hasPos)
            timed.push_back(p);
    std::sort(timed.begin(), timed.end(),
              [](const fixtures::ProbePacket& a, const fixtures::ProbePacket& b) { return a.pos < b.pos; });
    return timed;
}

// The forward scan from each offset finds the first packet at or after it
// (S_FALSE when none follows), within a few reads of readSize bytes.
inline void ExpectNextPTSAtOrAfter(SearchDmx& dmx, BYTE* buffer, LONG size,
                                   const std::vector<fixtures::ProbePacket>& timed, LONGLONG fileSize,
                                   const std::vector<LONGLONG>& offsets, LONGLONG readSize)
{
    for (LONGLONG offset : offsets) {
        SCOPED_TRACE(offset);
        const fixtures::ProbePacket* expected = nullptr;
        for (const auto& p : timed)
            if (p.pos >= offset) {
                expected = &p;
                break;
            }
        const StreamPos limit = {MAX_INT64, fileSize};
        StreamPos found = {INVALIDPTS, INVALIDPTS};
        dmx.ResetReads();
        HRESULT hr = dmx.GetNextPTS(dmx.Reader(), buffer, size, offset, &limit, &found);
        if (!expected) {
            EXPECT_EQ(S_FALSE, hr);
            continue;
        }
        ASSERT_EQ(S_OK, hr);
        EXPECT_EQ(expected->pos, found.offset);
        EXPECT_EQ(expected->pts, found.pts);
        EXPECT_LE(dmx.Reads(), (int)((expected->pos - offset) / readSize) + 3);
    }
}

// Targets from half a second after the smallest timestamp on, one second
// apart: each search by timestamp lands at or before its target, within
// 0.5 s, in at most maxReads reads, on a packet ffprobe lists with that PTS.
inline void ExpectSearchesLandOnListedPackets(SearchDmx& dmx, BYTE* buffer, LONG size,
                                              const std::vector<fixtures::ProbePacket>& timed, LONGLONG fileSize,
                                              int maxReads)
{
    LONGLONG smallest = MAX_INT64, largest = 0;
    for (const auto& p : timed) {
        smallest = std::min<LONGLONG>(smallest, p.pts);
        largest = std::max<LONGLONG>(largest, p.pts);
    }
    for (LONGLONG target = smallest + 45000; target < largest; target += 90000) {
        SCOPED_TRACE(target);
        StreamPos low = {smallest, 0}, high = {largest, fileSize}, out;
        dmx.ResetReads();
        ASSERT_EQ(S_OK, dmx.GetPrevOffsetBinarySearch(dmx.Reader(), buffer, size, target, &low, &high, &out));
        EXPECT_LE(out.pts, target);
        EXPECT_LE(target - out.pts, 45000);
        EXPECT_LE(dmx.Reads(), maxReads);
        bool listed = false;
        for (const auto& p : timed)
            listed |= p.pos == out.offset && p.pts == out.pts;
        EXPECT_TRUE(listed);
    }
}

// The key-frame walks of pin from each offset stop at ffprobe's key packets
// (keys, by offset): the first at or after it, the last at or before it;
// without one the walk answers S_FALSE.
inline void ExpectKeyFrameWalks(SearchDmx& dmx, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                const std::vector<fixtures::ProbePacket>& keys, const std::vector<LONGLONG>& froms)
{
    for (const LONGLONG from : froms) {
        SCOPED_TRACE(from);
        const fixtures::ProbePacket* next = nullptr;
        const fixtures::ProbePacket* prev = nullptr;
        for (const auto& k : keys) {
            if (!next && k.pos >= from)
                next = &k;
            if (k.pos <= from)
                prev = &k;
        }
        StreamPos pos = {INVALIDPTS, from};
        if (next) {
            ASSERT_EQ(S_OK, dmx.GetNextIOffsetFast(dmx.Reader(), pin, buffer, size, &pos));
            EXPECT_EQ(next->pos, pos.offset);
            EXPECT_EQ(next->pts, pos.pts);
        } else {
            EXPECT_EQ(S_FALSE, dmx.GetNextIOffsetFast(dmx.Reader(), pin, buffer, size, &pos));
        }
        pos = {INVALIDPTS, from};
        if (prev) {
            ASSERT_EQ(S_OK, dmx.GetPrevIOffsetFast(dmx.Reader(), pin, buffer, size, &pos));
            EXPECT_EQ(prev->pos, pos.offset);
            EXPECT_EQ(prev->pts, pos.pts);
        } else {
            EXPECT_EQ(S_FALSE, dmx.GetPrevIOffsetFast(dmx.Reader(), pin, buffer, size, &pos));
        }
    }
}

}  // namespace searchtest
