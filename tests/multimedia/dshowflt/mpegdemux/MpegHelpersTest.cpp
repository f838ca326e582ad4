/*
 * Pins down the results of the demuxer's small parsing helpers: pattern search, CRC checks, the
 * read position of a PES buffer, PTS gap detection, PMT entry parsing, blob copying and PID
 * lookup. Most tests compare a call with literal values at the edges, such as empty, null,
 * negative or cut input. Several inputs sit in GuardedBytes, so that a read past their end hits a
 * guard page instead of passing unnoticed. The CRC checks share one convention: 0 for a match, 2
 * for a mismatch and, from the buffer, 1 when nothing is unread.
 */
#include "MpegHelpers.h"
#include "CPESBuffer.h"
#include "DescriptorRecords.h"
#include "GuardedBytes.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(FindBytePattern, FindsTheFirstWholePatternInsideTheData)
{
    const std::vector<BYTE> data = {0, 0, 1, 0, 0, 1, 0xB3, 7, 0, 0};
    GuardedBytes d(data);
    const BYTE code[] = {0, 0, 1, 0xB3};
    const BYTE tail[] = {0, 0, 0xFF};
    const BYTE end[] = {7, 0, 0};
    const BYTE one[] = {1};
    const struct
    {
        const char* name;
        const BYTE* pattern;
        int patternLength;
        int length;
        int expected;  // offset, -1 for none
    } cases[] = {
        {"after a partial match", code, 4, 10, 3},
        {"ends exactly at the end", end, 3, 10, 7},
        {"would run past the end", tail, 3, 10, -1},
        {"cut by the length", code, 4, 6, -1},
        {"one byte", one, 1, 10, 2},
        {"empty pattern finds nothing", code, 0, 10, -1},
        {"negative pattern length", code, -1, 10, -1},
        {"empty data", code, 1, 0, -1},
        {"pattern longer than the data", code, 4, 3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The searched range always ends at the guard page.
        const BYTE* base = d.data() + (data.size() - c.length);
        // The range is the last c.length bytes, so a shorter length cuts off the front of the
        // data. With length 6 the search sees 0 1 B3 7 0 0, and the pattern has lost its first
        // zero. Expected offsets count from the start of the whole data, which is why 10 -
        // c.length is subtracted below.
        const BYTE* hit = FindBytePattern(base, c.length, c.pattern, c.patternLength);
        if (c.expected < 0)
            EXPECT_EQ(nullptr, hit);
        else
            EXPECT_EQ(base + c.expected - (10 - c.length), hit);
    }
    EXPECT_EQ(nullptr, FindBytePattern(nullptr, 10, code, 4));
    EXPECT_EQ(nullptr, FindBytePattern(d.data(), 10, nullptr, 4));
}

TEST(CheckCRC, KnownValuesOfBothCRCs)
{
    const BYTE abc[] = {'a', 'b', 'c'};
    const BYTE digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    GuardedBytes a(abc, 3), d(digits, 9);
    EXPECT_EQ(0x514A, ComputeCRC16(a.data(), a.data() + 3));
    EXPECT_EQ(0x0376E6E7u, ComputeCRC32(d.data(), d.data() + 9));  // CRC-32/MPEG-2 check value
    EXPECT_EQ(0xFFFF, ComputeCRC16(a.data(), a.data()));
    // A reversed range counts as empty and yields the initial value, rather than running on
    // through memory.
    EXPECT_EQ(0xFFFFFFFFu, ComputeCRC32(d.data() + 9, d.data()));
    EXPECT_EQ(0, CheckCRC16(a.data(), a.data() + 3, 0x514A));
    EXPECT_EQ(2, CheckCRC16(a.data(), a.data() + 3, 0x514B));
    EXPECT_EQ(0, CheckCRC32(d.data(), d.data() + 9, 0x0376E6E7u));
    EXPECT_EQ(2, CheckCRC32(d.data(), d.data() + 8, 0x0376E6E7u));
    // A section followed by its CRC_32 checks to a zero remainder.
    std::vector<BYTE> section(digits, digits + 9);
    DWORD crc = ComputeCRC32(section.data(), section.data() + 9);
    // The CRC goes in most significant byte first; in any other order the remainder would not come
    // out as zero.
    for (int shift = 24; shift >= 0; shift -= 8)
        section.push_back((BYTE)(crc >> shift));
    EXPECT_EQ(0u, ComputeCRC32(section.data(), section.data() + section.size()));
}

TEST(CPESBuffer, ReadPositionAndCRCOfTheUnreadBytes)
{
    CPESBuffer b;
    EXPECT_EQ(1, b.CheckCRC(0xFFFF));  // nothing unread
    const BYTE data[] = {9, 9, 'a', 'b', 'c'};
    ASSERT_EQ(S_OK, b.Assign(data, 5));
    EXPECT_EQ(S_OK, b.SetReadPosition(2));
    EXPECT_EQ(3, b.GetRemaining());
    EXPECT_EQ(b.GetData() + 2, b.GetReadPointer());
    EXPECT_EQ(0, b.CheckCRC(0x514A));
    EXPECT_EQ(2, b.CheckCRC(0x514B));
    // Position 5, the size, would still be allowed; 6 is not. A refused call leaves the position
    // at 2, as checked below.
    EXPECT_EQ(E_INVALIDARG, b.SetReadPosition(6));
    EXPECT_EQ(E_INVALIDARG, b.SetReadPosition(-1));
    EXPECT_EQ(2, b.GetReadPosition());
    EXPECT_EQ(E_INVALIDARG, b.Consume(4));
    EXPECT_EQ(S_OK, b.Consume(1));
    // Three bytes are consumed by now (2 skipped, 1 taken), so compacting drops them, moves 'b' to
    // the front and leaves size 2 with position 0.
    b.Compact();
    EXPECT_EQ(0, b.GetReadPosition());
    ASSERT_EQ(2, b.GetSize());
    EXPECT_EQ('b', b.GetData()[0]);
    EXPECT_EQ(S_OK, b.SetReadPosition(2));
    EXPECT_EQ(1, b.CheckCRC(0));

    CPESBuffer other;
    ASSERT_EQ(S_OK, other.Assign(data, 3));
    // The read position travels with the bytes: b had 2 bytes, all read, and that state is now
    // found in other.
    ASSERT_EQ(S_OK, b.Swap(&other));
    EXPECT_EQ(0, b.GetReadPosition());
    EXPECT_EQ(3, b.GetSize());
    EXPECT_EQ(2, other.GetReadPosition());
    EXPECT_EQ(2, other.GetSize());
    b.Clear();
    EXPECT_EQ(0, b.GetSize());
    EXPECT_EQ(0, b.GetRemaining());
}

// The gap is in 90 kHz ticks and the frame time in 100 ns units. A jump must exceed 180000 ticks
// forwards or 45000 backwards, and also five frames when the frame time is known. For 5000000
// (half a second, 45000 ticks) five frames are 225000 ticks, so 200000 still passes as no gap. A
// frame time of 0 leaves the time limit alone to decide.
TEST(IsPTSGapTooBig, NeedsBothTheTimeLimitAndFiveFrames)
{
    const struct
    {
        LONGLONG delta, avgTimePerFrame;
        BOOL expected;
    } cases[] = {
        {180000, 0, FALSE},
        {180001, 0, TRUE},
        {-45000, 0, FALSE},
        {-45001, 0, TRUE},
        {0, 0, FALSE},
        {200000, 400000, TRUE},    // 25 fps: five frames are 18000 ticks
        {200000, 5000000, FALSE},  // five frames are 225000 ticks
        {225001, 5000000, TRUE},
        {-200000, 5000000, FALSE},
        {-225001, 5000000, TRUE},
        {0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, TRUE},  // no overflow in the frame length
        {-0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, TRUE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, IsPTSGapTooBig(c.delta, c.avgTimePerFrame)) << c.delta << " " << c.avgTimePerFrame;
}

TEST(ReadPMTStreamEntry, ReadsAcrossByteBoundariesAndStopsShort)
{
    const BYTE entry[] = {0x1B, 0xE1, 0x00, 0xF0, 0x00};
    GuardedBytes g(entry, 5);
    // An entry takes 40 bits: 8 of type, 3 reserved, 13 of PID, 4 reserved and 12 of info length.
    // E1 00 without its top three bits gives PID 0x100.
    int bits = 40, pos = 0, type = -1, pid = -1, info = -1;
    const BYTE* p = g.data();
    EXPECT_EQ(0, ReadPMTStreamEntry(bits, p, pos, type, pid, info));
    EXPECT_EQ(0x1B, type);
    EXPECT_EQ(0x100, pid);
    EXPECT_EQ(0, info);
    EXPECT_EQ(0, bits);
    EXPECT_EQ(0, pos);
    EXPECT_EQ(g.data() + 5, p);

    // One bit short, the last field cannot be read and the result is 2, yet type and PID are
    // already stored. Callers must look at the result before using the outputs.
    bits = 39;
    p = g.data();
    type = pid = info = -1;
    EXPECT_EQ(2, ReadPMTStreamEntry(bits, p, pos, type, pid, info));
    EXPECT_EQ(0x1B, type);
    EXPECT_EQ(0x100, pid);
    EXPECT_EQ(-1, info);  // untouched

    // From bit 4 of a byte: the same entry shifted by half a byte.
    const BYTE shifted[] = {0xA1, 0xBE, 0x10, 0x0F, 0x3F, 0xF0};
    GuardedBytes s(shifted, 6);
    bits = 44;
    pos = 4;
    p = s.data();
    EXPECT_EQ(0, ReadPMTStreamEntry(bits, p, pos, type, pid, info));
    EXPECT_EQ(0x1B, type);
    EXPECT_EQ(0x100, pid);
    EXPECT_EQ(0x3FF, info);
    EXPECT_EQ(4, pos);
    EXPECT_EQ(s.data() + 5, p);
    EXPECT_EQ(4, bits);
}

TEST(Blobs, CopyAndCompare)
{
    const BYTE data[] = {1, 2, 3, 0xFF};
    // A junk pointer and length show what a failed copy does: the pointer becomes null while the
    // length keeps its old value.
    BYTE* copy = (BYTE*)1;
    int length = -7;
    EXPECT_EQ(E_OUTOFMEMORY, CopyBlob(copy, length, data, 0));
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(-7, length);
    EXPECT_EQ(E_OUTOFMEMORY, CopyBlob(copy, length, nullptr, 4));
    EXPECT_EQ(E_OUTOFMEMORY, CopyBlob(copy, length, data, -1));
    ASSERT_EQ(S_OK, CopyBlob(copy, length, data, 4));
    EXPECT_EQ(4, length);
    EXPECT_EQ(0, memcmp(copy, data, 4));

    const BYTE other[] = {1, 2, 4, 0x00};
    EXPECT_EQ(0, CompareBlobs(copy, 4, data, 4));
    EXPECT_EQ(-1, CompareBlobs(data, 4, other, 4));
    EXPECT_EQ(1, CompareBlobs(other, 4, data, 4));
    // Equal leading bytes do not make blobs of different length equal.
    EXPECT_EQ(1, CompareBlobs(data, 3, data, 4));
    EXPECT_EQ(1, CompareBlobs(data, 4, nullptr, 4));
    EXPECT_EQ(0, CompareBlobs(nullptr, 4, nullptr, 4));
    EXPECT_EQ(-1, CompareBlobs(other + 3, 1, data + 3, 1));  // unsigned: 0x00 before 0xFF
    EXPECT_EQ(1, CompareBlobs(data + 3, 1, other + 3, 1));
    // The copy belongs to the caller and is released with free.
    free(copy);
}

TEST(FindESEntryByPID, FirstEntryWithThePID)
{
    ESEntry entries[3];
    memset(entries, 0, sizeof(entries));
    entries[0].key = 0x100;
    // Two entries share PID 0x101; the search must stop at the lower index.
    entries[1].key = 0x101;
    entries[2].key = 0x101;
    EXPECT_EQ(&entries[1], FindESEntryByPID(entries, 3, 0x101));
    EXPECT_EQ(nullptr, FindESEntryByPID(entries, 3, 0x102));
    EXPECT_EQ(nullptr, FindESEntryByPID(entries, 1, 0x101));
    EXPECT_EQ(nullptr, FindESEntryByPID(nullptr, 3, 0x100));
}

}  // namespace
