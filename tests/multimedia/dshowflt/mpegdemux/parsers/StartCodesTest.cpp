#include "Private1Substream.h"
#include "StartCodes.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

// Offset of a found position in the data, -1 for null.
LONG Off(const BYTE* found, const Bytes& data)
{
    return found ? (LONG)(found - data.data()) : -1;
}

struct SearchCase
{
    const char* name;
    Bytes data;
    LONG startCode;     // FindStartCode
    LONG partial;       // FindPartialStartCode
    LONG nextStartCode; // FindNextStartCode
};

TEST(StartCodes, SearchTable)
{
    const SearchCase cases[] = {
        {"empty", {}, -1, -1, -1},
        {"code byte last", {0x00, 0x00, 0x01, 0xB3}, 3, -1, -1},
        {"prefix only", {0x00, 0x00, 0x01}, -1, 0, -1},
        {"four-byte prefix", {0x00, 0x00, 0x00, 0x01, 0xB3}, 4, -1, -1},
        {"two bytes after code", {0x00, 0x00, 0x01, 0x65, 0x88}, 3, -1, 3},
        {"long prefix, two after", {0x00, 0x00, 0x00, 0x01, 0x67, 0x42}, 4, -1, 4},
        {"ends 01 00", {0x12, 0x01, 0x00}, -1, 2, -1},
        {"ends 00 00", {0x12, 0x34, 0x00, 0x00}, -1, 2, -1},
        {"ends 12", {0x00, 0x12}, -1, -1, -1},
        {"zeros without one", {0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, -1, -1, -1},
        {"second candidate", {0x00, 0x07, 0x00, 0x00, 0x01, 0xBA, 0x44, 0x00}, 5, 7, 5},
        {"three bytes", {0x00, 0x00, 0x00}, -1, 1, -1},
    };
    for (const SearchCase& c : cases) {
        LONG n = (LONG)c.data.size();
        EXPECT_EQ(c.startCode, Off(FindStartCode(c.data.data(), n), c.data)) << c.name;
        EXPECT_EQ(c.partial, Off(FindPartialStartCode(c.data.data(), n), c.data)) << c.name;
        EXPECT_EQ(c.nextStartCode, Off(FindNextStartCode(c.data.data(), n), c.data)) << c.name;
    }
    EXPECT_EQ(nullptr, FindStartCode((const BYTE*)nullptr, 10));
    const BYTE sc[] = {0x00, 0x00, 0x01, 0xB3};
    EXPECT_EQ(nullptr, FindStartCode(sc, -4));
    EXPECT_EQ(nullptr, FindPartialStartCode(sc, 0));
}

TEST(StartCodes, SearchFindsEveryPrefixOfALongRun)
{
    // Start codes at known places in a buffer full of near misses.
    Bytes data;
    std::vector<LONG> expected;
    for (int i = 0; i < 200; ++i) {
        data.push_back(0x00);
        data.push_back((BYTE)(i % 3 == 0 ? 0x01 : 0x00));
        data.push_back(0x00);
        if (i % 7 == 0) {
            data.push_back(0x00);
            data.push_back(0x01);
            expected.push_back((LONG)data.size());
            data.push_back((BYTE)i);
        }
        data.push_back(0x55);
    }
    std::vector<LONG> found;
    const BYTE* p = data.data();
    const BYTE* end = p + data.size();
    while (const BYTE* c = FindStartCode(p, (LONG)(end - p))) {
        found.push_back((LONG)(c - data.data()));
        p = c;
    }
    EXPECT_EQ(expected, found);
}

struct OfCase
{
    const char* name;
    Bytes data;
    BYTE code;
    int result;
    LONG offset; // of *data afterwards, -1 for null
    LONG length;
};

TEST(StartCodes, FindStartCodeOfTable)
{
    const OfCase cases[] = {
        {"match first", {0x00, 0x00, 0x01, 0xB3, 0x11}, 0xB3, 0, 0, 5},
        {"match after other", {0x00, 0x00, 0x01, 0xB5, 0x11, 0x00, 0x00, 0x01, 0xB3}, 0xB3, 0, 5, 4},
        {"match after zero-length picture code", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xB3}, 0xB3, 0, 3, 4},
        {"no match, tail 00 00", {0x00, 0x00, 0x01, 0xB5, 0x11, 0x00, 0x00}, 0xB3, 2, 5, 2},
        {"no match, no tail", {0x00, 0x00, 0x01, 0xB5, 0x11}, 0xB3, 2, -1, 0},
        {"ends at non-matching code byte", {0x11, 0x00, 0x00, 0x01, 0xB5}, 0xB3, 2, -1, 0},
        {"no start code, tail 00 00 01", {0x11, 0x22, 0x00, 0x00, 0x01}, 0xB3, 2, 2, 3},
        {"nothing", {}, 0xB3, 2, -1, 0},
    };
    for (const OfCase& c : cases) {
        BYTE* data = const_cast<BYTE*>(c.data.data());
        LONG length = (LONG)c.data.size();
        EXPECT_EQ(c.result, FindStartCodeOf(&data, &length, c.code)) << c.name;
        EXPECT_EQ(c.offset, data ? (LONG)(data - c.data.data()) : -1) << c.name;
        EXPECT_EQ(c.length, length) << c.name;
    }
    Bytes two = {0x00, 0x00, 0x01, 0xB5, 0x00, 0x00, 0x01, 0xB8, 0x00, 0x00, 0x01, 0xB3};
    const BYTE* data = two.data();
    LONG length = (LONG)two.size();
    EXPECT_EQ(0, FindStartCodeOf2(&data, &length, 0xB3, 0xB8));
    EXPECT_EQ(4, data - two.data());
    EXPECT_EQ(8, length);
}

// The zero bytes in front of a prefix, bounded by the range start and by 64.
TEST(StartCodes, BackOverLeadingZeros)
{
    Bytes longRun(100, 0);
    longRun.insert(longRun.end(), {0, 0, 1, 0x67});
    const struct
    {
        const char* name;
        Bytes data;
        LONG from, prefix, expected;
    } cases[] = {
        {"four-byte start code", {0x00, 0x00, 0x00, 0x01, 0x67}, 0, 1, 0},
        {"three-byte start code", {0x12, 0x00, 0x00, 0x01, 0x67}, 0, 1, 1},
        {"leading zero bytes", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 0, 3, 0},
        {"not before from", {0x00, 0x00, 0x00, 0x00, 0x01}, 1, 2, 1},
        {"prefix at from", {0x00, 0x00, 0x01}, 0, 0, 0},
        {"at most 64 bytes", longRun, 0, 100, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected,
                  Off(BackOverLeadingZeros(c.data.data() + c.from, c.data.data() + c.prefix), c.data));
    }
    EXPECT_EQ(nullptr, BackOverLeadingZeros((const BYTE*)nullptr, (const BYTE*)nullptr));
}

TEST(StartCodes, Private1SubstreamIds)
{
    for (int b = 0; b < 256; ++b) {
        LONG expected = -1;
        if ((b >= 0x80 && b <= 0x87) || (b >= 0xA0 && b <= 0xA7))
            expected = b;
        else if (b == 0x0B)
            expected = 0x80;
        EXPECT_EQ(expected, GetPrivate1SubstreamId((BYTE)b)) << b;
    }
}

} // namespace
