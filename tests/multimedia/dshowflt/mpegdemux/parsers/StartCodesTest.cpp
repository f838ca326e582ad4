/*
 * Checks the start code searches, the step back over leading zeros and the private stream 1
 * substream ids. Tables pin down the edge cases first, mostly as offsets into small buffers, with
 * -1 standing for a null pointer. The StartCodeScan tests then compare FindStartCode and
 * FindNextStartCode with the plain loop in NaiveStartCode, through ExpectScansAgree. They place
 * the data against an unreadable page with GuardedBytes, so that a read past the range faults
 * instead of going unnoticed.
 */
#include "Private1Substream.h"
#include "StartCodes.h"
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

// Offset of a found position in the data, -1 for null.
LONG Off(const BYTE* found, const Bytes& data)
{
    return found ? (LONG)(found - data.data()) : -1;
}

// The expected offsets for one buffer. A found start code is given by its code byte, just after 00
// 00 01, while a partial one is given by the first byte of the unfinished prefix at the end.
// FindNextStartCode also wants a byte behind the code byte.
struct SearchCase
{
    const char* name;
    Bytes data;
    LONG startCode;      // FindStartCode
    LONG partial;        // FindPartialStartCode
    LONG nextStartCode;  // FindNextStartCode
};

TEST(StartCodes, SearchTable)
{
    // In "second candidate" BA at 5 is the code byte and 44 follows it, so both full searches
    // answer 5, while the lone 00 at 7 may begin another prefix. In "three bytes" only the last
    // two zeros can still belong to a prefix, so the partial one starts at 1, not 0.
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
    // A null pointer with a positive length, a negative length and a zero length all have to
    // answer null.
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
    // Every seventh round holds a real prefix. Round 0 writes 00 01 00 00 01, so its code byte
    // lands at offset 5, which is the size of the data just before that byte is added.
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
        // The next search starts on the code byte itself, since a code byte of 00 can be the first
        // byte of the following prefix. The loop still ends, because a found code byte lies at
        // least three bytes past p.
        p = c;
    }
    EXPECT_EQ(expected, found);
}

// The data pointer and length are both input and output. Result 0 means found, with the pointer on
// the first prefix byte and the length counting from there. Result 2 means not found, with the
// pointer on a tail that may begin a prefix, or null and length 0 when there is none.
struct OfCase
{
    const char* name;
    Bytes data;
    BYTE code;
    int result;
    LONG offset;  // of *data afterwards, -1 for null
    LONG length;
};

TEST(StartCodes, FindStartCodeOfTable)
{
    // In the zero-length picture case the 00 at offset 3 is both the code byte of the first start
    // code and the first zero of the second, so the match is at 3 with 4 bytes left. A search that
    // skipped the code byte would miss it.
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
    // B5 is at 0, B8 at 4 and B3 at 8. The earlier of the two wanted codes wins whatever the
    // argument order, so the answer is offset 4 with 8 bytes left.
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
    // One hundred zeros stand before the prefix at offset 100, so a step back of at most 64 stops
    // at 36.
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
        EXPECT_EQ(c.expected, Off(BackOverLeadingZeros(c.data.data() + c.from, c.data.data() + c.prefix), c.data));
    }
    EXPECT_EQ(nullptr, BackOverLeadingZeros((const BYTE*)nullptr, (const BYTE*)nullptr));
}

TEST(StartCodes, Private1SubstreamIds)
{
    // Ids 0x80 to 0x87 and 0xA0 to 0xA7 stand for themselves. 0x0B, which is also the first byte
    // of the AC-3 sync word, maps to 0x80, and the remaining values give -1.
    for (int b = 0; b < 256; ++b) {
        LONG expected = -1;
        if ((b >= 0x80 && b <= 0x87) || (b >= 0xA0 && b <= 0xA7))
            expected = b;
        else if (b == 0x0B)
            expected = 0x80;
        EXPECT_EQ(expected, GetPrivate1SubstreamId((BYTE)b)) << b;
    }
}

// The scans against a byte-by-byte reference: random buffers full of zeros
// and ones at every alignment and length, single prefixes at every place
// around the 16-byte steps, and buffers that end at the last byte of a page
// whose successor cannot be read (a scan reading past the range faults).
LONG NaiveStartCode(const BYTE* d, LONG n, LONG after)
{
    // The bound asks for a code byte and then for as many more bytes as after says. For 00 00 01
    // B3 with n = 4, after = 0 finds offset 3 and after = 1 finds nothing, which is how the two
    // real searches differ.
    for (LONG i = 0; i + 3 + after < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            return i + 3;
    }
    return -1;
}

// A failed ASSERT leaves only this function, so the calling loop goes on with its next buffer.
void ExpectScansAgree(const BYTE* d, LONG n, const char* what)
{
    const BYTE* code = FindStartCode(d, n);
    ASSERT_EQ(NaiveStartCode(d, n, 0), code ? (LONG)(code - d) : -1) << what << " length " << n;
    const BYTE* next = FindNextStartCode(d, n);
    ASSERT_EQ(NaiveStartCode(d, n, 1), next ? (LONG)(next - d) : -1) << what << " length " << n;
}

// A readable range of n bytes that ends where an unreadable page begins.
class GuardedBytes
{
public:
    GuardedBytes()
          : m_pBase(static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)))
    {
        // VirtualProtect fails without a place to store the old protection, even though the value
        // is not used.
        DWORD old = 0;
        if (m_pBase)
            VirtualProtect(m_pBase + kPage, kPage, PAGE_NOACCESS, &old);
    }
    ~GuardedBytes()
    {
        // MEM_RELEASE requires the base address of the reservation and a size of 0.
        if (m_pBase)
            VirtualFree(m_pBase, 0, MEM_RELEASE);
    }
    // n has to lie between 0 and kPage. The start moves with n, so different lengths also give
    // different alignments; Tail(0) is the first unreadable byte.
    BYTE* Tail(LONG n) { return m_pBase + kPage - n; }
    bool Ok() const { return m_pBase != nullptr; }
    static const LONG kPage = 4096;

private:
    BYTE* m_pBase;
};

TEST(StartCodeScan, AgreesWithByteByByteScanOnRandomBuffers)
{
    std::mt19937 rng(20261227);
    GuardedBytes guard;
    ASSERT_TRUE(guard.Ok());
    for (int round = 0; round < 4000; ++round) {
        const LONG n = (LONG)(rng() % 300);
        const LONG align = (LONG)(rng() % 16);
        // The extra byte keeps the vector from being empty when n and align are both 0, and puts a
        // byte outside the range right behind it.
        Bytes buffer((size_t)(n + align + 1));
        for (BYTE& b : buffer) {
            // Of eight draws four give 00, two give 01 and two give a random byte, which makes
            // prefixes and near misses common.
            const unsigned r = rng() % 8;
            b = r < 4 ? 0 : (r < 6 ? 1 : (BYTE)rng());
        }
        ExpectScansAgree(buffer.data() + align, n, "random");
        // The same bytes at the very end of readable memory.
        BYTE* tail = guard.Tail(n);
        memcpy(tail, buffer.data() + align, (size_t)n);
        ExpectScansAgree(tail, n, "random at a page end");
        // Every code of the buffer, walking from one to the next.
        const BYTE* p = tail;
        const BYTE* end = tail + n;
        for (;;) {
            const LONG expected = NaiveStartCode(p, (LONG)(end - p), 0);
            const BYTE* code = FindStartCode(p, (LONG)(end - p));
            ASSERT_EQ(expected, code ? (LONG)(code - p) : -1);
            if (!code)
                break;
            p = code;
        }
    }
}

TEST(StartCodeScan, FindsOnePrefixAtEveryPlaceAroundTheSteps)
{
    GuardedBytes guard;
    ASSERT_TRUE(guard.Ok());
    const BYTE fills[] = {0xFF, 0x00, 0x01};
    for (BYTE fill : fills) {
        for (LONG n = 3; n <= 70; ++n) {
            // When at + 3 equals n the prefix ends the range without a code byte, so neither
            // search may report it. Lengths up to 70 cover more than four 16-byte steps.
            for (LONG at = 0; at + 3 <= n; ++at) {
                for (LONG align = 0; align < 16; align += 5) {
                    Bytes buffer((size_t)(n + align), fill);
                    BYTE* d = buffer.data() + align;
                    // Near misses around the prefix: 00 01 and 00 00 02.
                    if (fill == 0xFF && at >= 2) {
                        d[at - 2] = 0x00;
                        d[at - 1] = 0x01;
                    }
                    d[at] = 0;
                    d[at + 1] = 0;
                    d[at + 2] = 1;
                    ExpectScansAgree(d, n, "one prefix");
                    BYTE* tail = guard.Tail(n);
                    memcpy(tail, d, (size_t)n);
                    ExpectScansAgree(tail, n, "one prefix at a page end");
                }
            }
        }
    }
}

TEST(StartCodeScan, NearMissesFindNothing)
{
    GuardedBytes guard;
    ASSERT_TRUE(guard.Ok());
    // 00 00 02, 00 01, 01 00 00, 00 00 00 ... ended by the range: no prefix.
    const Bytes patterns[] = {{0x00, 0x00, 0x02}, {0x00, 0x01}, {0x01, 0x00, 0x00}, {0x00}};
    for (const Bytes& pattern : patterns) {
        for (LONG n = 0; n <= 100; ++n) {
            // The pattern is written straight into the guarded page. With n = 0 the pointer is
            // already on the unreadable page, so the searches may not touch a single byte.
            BYTE* d = guard.Tail(n);
            for (LONG i = 0; i < n; ++i)
                d[i] = pattern[(size_t)i % pattern.size()];
            ExpectScansAgree(d, n, "near misses");
        }
    }
}

}  // namespace
