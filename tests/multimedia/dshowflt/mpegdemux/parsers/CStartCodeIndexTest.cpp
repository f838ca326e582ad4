#include "CStartCodeIndex.h"
#include "StartCodes.h"
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

Bytes RandomStream(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (BYTE& x : b) {
        const unsigned r = rng() % 8;
        x = r < 4 ? 0 : (r < 6 ? 1 : (BYTE)rng());
    }
    return b;
}

// A buffer that grows at its end in pieces and is taken from its front, as a
// frame-assembly buffer is: every search through the index finds what a
// plain scan of the same range finds, also for ranges that end inside a
// prefix or begin in the middle of one.
TEST(CStartCodeIndex, AgreesWithAPlainScanWhileTheRangeGrowsAndShrinks)
{
    std::mt19937 rng(1227);
    const Bytes stream = RandomStream(rng, 200000);
    CStartCodeIndex index;
    Bytes window;  // the range: stream[front, front + window.size())
    size_t front = 0, appended = 0;
    index.Reset(0);
    while (appended < stream.size()) {
        const size_t piece = std::min<size_t>(1 + rng() % 700, stream.size() - appended);
        window.insert(window.end(), stream.begin() + (long)appended, stream.begin() + (long)(appended + piece));
        appended += piece;
        // A new block now and then: the range moves in memory.
        Bytes moved(window);
        window.swap(moved);
        index.Bind(window.data(), (LONGLONG)front, (LONG)window.size());
        for (int q = 0; q < 8 && !window.empty(); ++q) {
            const size_t a = rng() % window.size();
            const size_t e = a + rng() % (window.size() - a + 1);
            const BYTE* from = window.data() + a;
            const BYTE* end = window.data() + e;
            const BYTE* expected = FindStartCode(from, (LONG)(end - from));
            ASSERT_EQ(expected, index.Find(from, end)) << "front " << front << " range " << a << ".." << e;
        }
        // Walking the whole range code by code.
        const BYTE* end = window.data() + window.size();
        for (const BYTE* p = window.data();;) {
            const BYTE* code = index.Find(p, end);
            ASSERT_EQ(FindStartCode(p, (LONG)(end - p)), code);
            if (!code)
                break;
            p = code;
        }
        const size_t take = window.empty() ? 0 : rng() % (window.size() + 1);
        window.erase(window.begin(), window.begin() + (long)take);
        front += take;
    }
}

// Each byte is scanned once: a prefix written into bytes already scanned is
// not seen (the bytes of a range never change while they are in it), one in
// bytes added later is.
TEST(CStartCodeIndex, ScansEachByteOnce)
{
    Bytes data(64, 0x55);
    CStartCodeIndex index;
    index.Reset(0);
    index.Bind(data.data(), 0, 32);
    EXPECT_EQ(nullptr, index.Find(data.data(), data.data() + 32));
    data[10] = 0;
    data[11] = 0;
    data[12] = 1;
    data[40] = 0;
    data[41] = 0;
    data[42] = 1;
    index.Bind(data.data(), 0, 64);
    EXPECT_EQ(data.data() + 43, index.Find(data.data(), data.data() + 64));
    EXPECT_EQ(1, index.CodeCount());
}

// A prefix split by the end of the range is found once its code byte is
// there; a range outside the indexed one is scanned as it is; codes before
// the front are forgotten.
TEST(CStartCodeIndex, PrefixAcrossTheEndAndRangesOutside)
{
    Bytes data = {0x11, 0x00, 0x00, 0x01, 0xB3, 0x22, 0x00, 0x00, 0x01, 0x00};
    CStartCodeIndex index;
    index.Reset(100);
    index.Bind(data.data(), 100, 4);
    EXPECT_EQ(nullptr, index.Find(data.data(), data.data() + 4));
    index.Bind(data.data(), 100, 10);
    EXPECT_EQ(data.data() + 4, index.Find(data.data(), data.data() + 10));
    EXPECT_EQ(data.data() + 9, index.Find(data.data() + 2, data.data() + 10));
    EXPECT_EQ(2, index.CodeCount());
    // Outside the bound range: a plain scan.
    Bytes other = {0x00, 0x00, 0x01, 0xB8};
    EXPECT_EQ(other.data() + 3, index.Find(other.data(), other.data() + 4));
    // The first code's prefix lies before the new front.
    index.Bind(data.data() + 5, 105, 5);
    EXPECT_EQ(1, index.CodeCount());
    EXPECT_EQ(data.data() + 9, index.Find(data.data() + 5, data.data() + 10));
    EXPECT_EQ(nullptr, index.Find(data.data() + 5, data.data() + 5));
}

}  // namespace
