/*
 * Tests the bit-level reading of NAL unit payloads: removing emulation bytes, finding the end of
 * the data, Exp-Golomb and fixed-length reads, and the probe for a picture's first slice. Most
 * tests run a table of inputs through the free functions and, where there is one, the
 * H264BitReader form of the same read. Inputs usually sit in GuardedBytes, right before a
 * no-access page, so a read past the end faults instead of passing unnoticed. A recurring rule is
 * that a failed read leaves the bit offset where it was. The last test writes values with
 * BitWriter and reads them back.
 */
#include "H264BitReader.h"
#include "H264Nalu.h"
#include "BitWriter.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes from a string of '0' and '1' (spaces ignored), padded with zeros.
Bytes FromBits(const char* bits)
{
    Bytes out;
    int n = 0;
    for (const char* p = bits; *p; ++p) {
        if (*p != '0' && *p != '1')
            continue;
        // A new byte starts at every eighth digit and fills from its top bit, so "010" becomes
        // 0x40.
        if (n % 8 == 0)
            out.push_back(0);
        if (*p == '1')
            out.back() |= (uint8_t)(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

struct EmulationCase
{
    Bytes in;
    // Index where the scan starts; bytes before it are kept and do not count towards a run of
    // zeros.
    int begin;
    Bytes out;
};

TEST(RemoveEmulationBytes, Table)
{
    const EmulationCase cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, 0, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03}, 0, {0x00, 0x00}},                    // last byte dropped
        {{0x00, 0x00, 0x00, 0x03}, 0, {0x00, 0x00, 0x00, 0x03}},  // three zeros: kept
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, 0, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x00, 0x03, 0x03}, 0, {0x00, 0x00, 0x03}},  // count restarts after a skip
        {{0x01, 0x00, 0x03}, 1, {0x01, 0x00, 0x03}},
        {{0x00, 0x00, 0x03, 0x01}, 1, {0x00, 0x00, 0x03, 0x01}},  // header byte not counted
        {{0x67}, 1, {0x67}},
        {{0x11, 0x22}, 2, {0x11, 0x22}},
    };
    for (const EmulationCase& c : cases) {
        // The removal works in place, so each case runs on a copy and the table's input stays
        // intact for the message.
        Bytes b = c.in;
        // The return value is the new length; bytes beyond it are leftovers and are cut off before
        // comparing.
        int end = RemoveEmulationBytes(b.data(), (int)b.size(), c.begin);
        b.resize((size_t)end);
        EXPECT_EQ(c.out, b) << "case of " << c.in.size() << " bytes from " << c.begin;
    }
    uint8_t one = 0;
    EXPECT_EQ(0, RemoveEmulationBytes(&one, 0, 2));  // end below begin
}

TEST(StripNaluEmulationBytes, CleansThePayloadAndKeepsTheHeader)
{
    Bytes b = {0x67, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03};
    NALU n = {};
    n.buffer = b.data();
    n.length = (int)b.size();
    StripNaluEmulationBytes(&n);
    // Both 03 bytes go, the one in the middle and the one at the end, so 8 bytes become 6 and the
    // 01 moves from index 4 to 3.
    EXPECT_EQ(6, n.length);
    EXPECT_EQ(0x01, b[3]);

    // A unit of just its header has no payload to scan and must keep length 1.
    uint8_t header = 0x65;
    NALU h = {};
    h.buffer = &header;
    h.length = 1;
    StripNaluEmulationBytes(&h);
    EXPECT_EQ(1, h.length);
}

// Only zeros at the very end are cut: 12 00 34 00 gives 3, keeping the inner zero. Data that is
// empty or all zero gives 0.
TEST(RBSPtoSODB, TrailingZeroBytes)
{
    const struct
    {
        Bytes in;
        int expected;
    } cases[] = {
        {{0x80, 0x00, 0x00}, 1}, {{0x00, 0x00}, 0}, {{}, 0}, {{0x12, 0x00, 0x34}, 3}, {{0x12, 0x00, 0x34, 0x00}, 3},
    };
    for (const auto& c : cases) {
        GuardedBytes g(c.in.data(), c.in.size());
        EXPECT_EQ(c.expected, RBSPtoSODB(g.data(), g.size()));
    }
}

// A code of k zeros, a 1 and k info bits has value 2^k - 1 + info: 00101 is 3 + 1 = 4 and takes 5
// bits. The signed form maps odd values to positive and even ones to negative numbers, so 4
// becomes -2.
TEST(ExpGolomb, ValuesOfShortCodes)
{
    const struct
    {
        const char* bits;
        uint32_t ue;
        int32_t se;
        int len;
    } cases[] = {
        {"1", 0, 0, 1},
        {"010", 1, 1, 3},
        {"011", 2, -1, 3},
        {"00100", 3, 2, 5},
        {"00101", 4, -2, 5},
        {"0001000", 7, 4, 7},
        // 31 zero bits, then 31 ones: the largest code the reader accepts.
        {"0000000000000000000000000000000 1 1111111111111111111111111111111", 0xFFFFFFFEu, INT32_MIN + 1, 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        Bytes b = FromBits(c.bits);
        GuardedBytes g(b.data(), b.size());
        H264BitReader r;
        SetUpBitReader(&r, g.data(), g.size());
        EXPECT_EQ(c.ue, ReadUEv(&r));
        EXPECT_EQ(c.len, r.bit_offset);
        // ReadUEv has moved the offset, so the reader is set up again to read the same code as
        // signed.
        SetUpBitReader(&r, g.data(), g.size());
        EXPECT_EQ(c.se, ReadSEv(&r));
        int32_t info = -1;
        EXPECT_EQ(c.len, ReadExpGolombCode(g.data(), 0, &info, g.size()));
    }
}

TEST(ExpGolomb, FailedReads)
{
    const struct
    {
        const char* bits;
        int length;  // bytes readable
    } cases[] = {
        {"00000000", 1},                                      // no 1 bit before the end
        {"00000001", 1},                                      // info bits run past the end
        {"00000000 00000000 00000000 00000000 11111111", 5},  // 32 zeros
        {"00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 1", 9},
        {"1", 0},  // the first byte is already past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        Bytes b = FromBits(c.bits);
        // Cuts the bytes to the readable length; for the last case this leaves none at all.
        b.resize((size_t)c.length);
        GuardedBytes g(b.data(), b.size());
        int32_t info = 12345;
        EXPECT_EQ(-1, ReadExpGolombCode(g.data(), 0, &info, g.size()));
        H264BitReader r;
        SetUpBitReader(&r, g.data(), g.size());
        // The 0 returned on failure is also a valid value, that of the code "1". Only the unmoved
        // offset tells the two apart.
        EXPECT_EQ(0u, ReadUEv(&r));
        EXPECT_EQ(0, r.bit_offset);
        EXPECT_EQ(0, ReadSEv(&r));
        EXPECT_EQ(0, r.bit_offset);
    }
}

// Covers reads across byte borders, such as 8 bits from offset 4 of A5 FF giving 5F, and reads at
// the end of the 64 bits. Reading 0 bits succeeds even at offset 64, while 1 bit there fails.
TEST(FixedBits, ReadsAndTheirLimits)
{
    const uint8_t data[] = {0xA5, 0xFF, 0x00, 0x80, 0x12, 0x34, 0x56, 0x78};
    GuardedBytes g(data, sizeof(data));
    const struct
    {
        int offset;
        int n;
        int32_t result;  // -1 failed
        uint32_t value;
    } cases[] = {
        {0, 8, 8, 0xA5},
        {4, 8, 8, 0x5F},
        {0, 0, 0, 0},
        {0, 1, 1, 1},
        {1, 1, 1, 0},
        {32, 32, 32, 0x12345678u},
        {24, 32, 32, 0x80123456u},
        {60, 8, -1, 0},  // 4 bits before the end
        {60, 4, 4, 0x8},
        {64, 1, -1, 0},
        {64, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.n);
        // A marker value: a failed read must leave the output untouched.
        int32_t v = 77;
        EXPECT_EQ(c.result, ReadFixedBits(g.data(), c.offset, &v, g.size(), c.n));
        if (c.result >= 0)
            EXPECT_EQ(c.value, (uint32_t)v);
        else
            EXPECT_EQ(77, v);
        // The peek returns the value itself, or -1 on failure, where ReadFixedBits returns the
        // number of bits.
        EXPECT_EQ(c.result < 0 ? -1 : (int32_t)c.value, PeekFixedBits(g.data(), c.offset, g.size(), c.n));

        H264BitReader r;
        SetUpBitReader(&r, g.data(), g.size());
        r.bit_offset = c.offset;
        // ReadU reports failure as 0 and advances by n only when the read succeeds.
        EXPECT_EQ(c.result < 0 ? 0u : c.value, ReadU(c.n, &r));
        EXPECT_EQ(c.offset + (c.result < 0 ? 0 : c.n), r.bit_offset);
    }
}

TEST(SyntaxElement, ElementFormsLeaveTheOffsetOnFailure)
{
    const uint8_t data[] = {0x40};  // 010 then zeros
    GuardedBytes g(data, sizeof(data));
    H264BitReader r;
    SetUpBitReader(&r, g.data(), g.size());
    SyntaxElementRec e = {};
    e.mapping = MapSignedExpGolomb;
    e.value2 = 99;
    EXPECT_EQ(1, ReadExpGolombElement(&e, &r));
    EXPECT_EQ(3, e.len);
    // The code 010 has value 1, which the signed mapping turns into +1; value2 keeps its 99.
    EXPECT_EQ(1, e.value1);
    EXPECT_EQ(99, e.value2);
    EXPECT_EQ(3, r.bit_offset);
    // The five bits left are all zero, so no 1 bit ends the prefix.
    EXPECT_EQ(-1, ReadExpGolombElement(&e, &r));
    EXPECT_EQ(3, r.bit_offset);
    // Six bits from offset 3 would end at bit 9 of 8, so the read fails; five end exactly at bit 8
    // and succeed.
    e.len = 6;
    EXPECT_EQ(-1, ReadFixedElement(&e, &r));
    e.len = 5;
    EXPECT_EQ(1, ReadFixedElement(&e, &r));
    EXPECT_EQ(8, r.bit_offset);
    EXPECT_EQ(0, e.info);
}

// The result is 0 when the current bit is 1 and only zeros follow, which makes it the stop bit,
// and 1 when more data follows. An offset before the start or at the end gives -8. In 0x41 at
// offset 1 the last bit is still set, hence 1.
TEST(MoreRbspData, StopBitAndEnd)
{
    const struct
    {
        Bytes data;
        int offset;
        int expected;
    } cases[] = {
        {{0x80}, 0, 0}, {{0xC0}, 0, 1}, {{0x80}, 8, -8}, {{0x40}, 0, 1},  // current bit 0: not the stop bit
        {{0x41}, 1, 1}, {{0x40}, 1, 0}, {{0x01}, 7, 0},  {{0x80, 0x80}, 0, 1}, {{0x80, 0x80}, 8, 0}, {{0x80}, -1, -8},
    };
    for (const auto& c : cases) {
        GuardedBytes g(c.data.data(), c.data.size());
        EXPECT_EQ(c.expected, MoreRbspData(g.data(), c.offset, g.size())) << c.offset;
    }
}

TEST(IsFirstSliceOfPicture, FirstMbInSlice)
{
    const struct
    {
        Bytes data;
        int expected;
    } cases[] = {
        {{0x88, 0x84}, 1},  // first_mb_in_slice 0
        {{0x40, 0x00}, 0},  // 010: 1
        {{0x00, 0x00}, 1},  // all zero: every read fails, so 0
        {{}, 1},
    };
    for (const auto& c : cases) {
        GuardedBytes g(c.data.data(), c.data.size());
        H264BitReader r;
        // The probe is handed the data directly, so the reader is only cleared and not set up on a
        // buffer.
        ClearBitReader(&r);
        EXPECT_EQ(c.expected, IsFirstSliceOfPicture(&r, g.data(), g.size()));
    }
}

// The probe over the slices of every fixture finds exactly one first slice
// per frame, also where each picture is cut into four slices.
TEST(IsFirstSliceOfPicture, CountsTheFramesOfTheFixtures)
{
    int checked = 0;
    for (const std::string& name : fixtures::List()) {
        if (name.compare(0, 7, "es_h264") != 0)
            continue;
        SCOPED_TRACE(name);
        std::vector<BYTE> s;
        ASSERT_TRUE(fixtures::Read(name, &s));
        std::vector<fixtures::ProbeFrame> frames;
        ASSERT_TRUE(fixtures::ReadFrames(name, &frames));
        size_t n = s.size();
        int firsts = 0, slices = 0;
        // The bound keeps the header byte at i + 3 inside the stream.
        for (size_t i = 0; i + 3 < n; ++i) {
            if (s[i] || s[i + 1] || s[i + 2] != 1)
                continue;
            int type = s[i + 3] & 0x1F;
            if (type != 1 && type != 5)
                continue;
            size_t begin = i + 4, end = begin;
            // A payload ends at 00 00 00 or 00 00 01, so zero padding before the next start code
            // is left out.
            while (end + 2 < n && !(s[end] == 0 && s[end + 1] == 0 && s[end + 2] <= 1))
                ++end;
            // The search stops two bytes short of the end; without a terminator those bytes belong
            // to the payload too.
            if (end + 2 >= n)
                end = n;
            GuardedBytes g(s.data() + begin, end - begin);
            H264BitReader r;
            ClearBitReader(&r);
            firsts += IsFirstSliceOfPicture(&r, g.data(), g.size());
            ++slices;
        }
        EXPECT_EQ((int)frames.size(), firsts);
        if (name == "es_h264_slices4.h264") {
            EXPECT_EQ(4 * firsts, slices);
            ++checked;
        }
    }
    // Fails if the four-slice fixture was not among those listed, as its check would otherwise be
    // skipped silently.
    EXPECT_EQ(1, checked);
}

TEST(ClearBitReader, ZeroesEveryField)
{
    H264BitReader r;
    // Filled with a non-zero pattern first, so that the zeros below can only come from
    // ClearBitReader.
    memset(&r, 0x5A, sizeof(r));
    ClearBitReader(&r);
    EXPECT_EQ(0, r.bit_offset);
    EXPECT_EQ(0, r.payload_length);
    EXPECT_EQ(nullptr, r.streamBuffer);
    EXPECT_EQ(0, r.error_flag);
}

TEST(BitWriter, RoundTripsThroughTheReader)
{
    BitWriter w;
    const uint32_t ues[] = {0, 1, 2, 255, 65535, 0x7FFFFFFFu, 0xFFFFFFFEu};
    // INT32_MIN is left out because its code value would be 2^32, beyond 32 bits; INT32_MIN + 1
    // maps to 0xFFFFFFFE, the largest code the reader accepts.
    const int32_t ses[] = {0, 1, -1, 1000, -1000, INT32_MAX, INT32_MIN + 1};
    for (uint32_t v : ues)
        w.UE(v);
    for (int32_t v : ses)
        w.SE(v);
    // The codes before take 183 + 175 = 358 bits, so this 32-bit value starts 6 bits into a byte
    // and spans five bytes.
    w.U(32, 0xDEADBEEFu);
    w.Trailing();
    Bytes b = w.Bytes();
    GuardedBytes g(b.data(), b.size());
    H264BitReader r;
    SetUpBitReader(&r, g.data(), RBSPtoSODB(g.data(), g.size()));
    for (uint32_t v : ues)
        EXPECT_EQ(v, ReadUEv(&r));
    for (int32_t v : ses)
        EXPECT_EQ(v, ReadSEv(&r));
    EXPECT_EQ(0xDEADBEEFu, ReadU(32, &r));
    // Everything written has been read, so the reader must now stand on the stop bit.
    EXPECT_EQ(0, MoreRbspData(g.data(), r.bit_offset, r.payload_length));
}

}  // namespace
