/*
 * Exercises the CBuffer byte buffer, its CHeapBuffer relative, the last-error helpers and
 * ScopedFree, with most checks made directly on the public fields for block, used length and
 * capacity. TestBuffer swaps in realloc and free callbacks that count calls in globals and can
 * refuse to grow, so a test can prove that an operation did not allocate or that a failed one
 * changed nothing. The BufferTest fixture resets those globals before a test runs. Contents are
 * compared through Bytes, which honours the used length, so zero bytes and terminators count as
 * data.
 */
#include "CBuffer.h"
#include "CHeapBuffer.h"
#include "automyfree.h"
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Realloc callback that counts calls and fails while g_failGrowth is set.
int g_reallocCalls = 0;
// Global because the callbacks are plain functions without access to the buffer; set it just
// around the step that must fail, since it affects every TestBuffer alive.
bool g_failGrowth = false;
int g_freeCalls = 0;

// Counts the call before deciding to fail, so refused attempts are counted too. On refusal the old
// block stays allocated and valid, as with realloc itself.
void* CountingRealloc(void* block, int size)
{
    ++g_reallocCalls;
    if (g_failGrowth)
        return nullptr;
    // A size of 0 is raised to 1, because realloc with size 0 may free the block and return null,
    // which would look like a failed growth.
    return realloc(block, size ? size : 1);
}

void CountingFree(void* block)
{
    ++g_freeCalls;
    free(block);
}

// A CBuffer whose growth can be made to fail.
class TestBuffer : public CBuffer
{
public:
    // The callbacks must be replaced while the buffer is still empty, so that one matching pair
    // handles its block from first allocation to release.
    TestBuffer()
    {
        m_pfnRealloc = CountingRealloc;
        m_pfnFree = CountingFree;
    }
};

class BufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_reallocCalls = 0;
        g_failGrowth = false;
        g_freeCalls = 0;
    }
    // Clears the switch even when an ASSERT left the test early with growth still failing.
    void TearDown() override { g_failGrowth = false; }
};

// Takes the length from m_nUsed instead of stopping at the first zero, so callers must spell out
// the terminator in the expected string.
std::string Bytes(const CBaseBuffer& b)
{
    return std::string((const char*)b.m_pData, (size_t)b.m_nUsed);
}

const BYTE* B(const char* s)
{
    return (const BYTE*)s;
}

}  // namespace

// The first Reserve(16) makes the one callback call; 16, 3 and even -5 already fit. Asking for 17
// with growth refused returns false and keeps the capacity at 16.
TEST_F(BufferTest, ReserveWithinCapacityDoesNotAllocate)
{
    TestBuffer b;
    ASSERT_TRUE(b.Reserve(16));
    EXPECT_EQ(1, g_reallocCalls);
    EXPECT_EQ(16, b.m_nCapacity);
    EXPECT_TRUE(b.Reserve(16));
    EXPECT_TRUE(b.Reserve(3));
    EXPECT_TRUE(b.Reserve(-5));
    EXPECT_EQ(1, g_reallocCalls);
    g_failGrowth = true;
    EXPECT_FALSE(b.Reserve(17));
    EXPECT_EQ(16, b.m_nCapacity);
}

// Capacity follows the request without rounding up: 10 bytes give 10, one more gives 11. Clear
// resets the used length but keeps the block for reuse.
TEST_F(BufferTest, GrowsToExactlyTheSizeAsked)
{
    CBuffer b;
    ASSERT_EQ(S_OK, b.Append(B("0123456789"), 10));
    EXPECT_EQ(10, b.m_nCapacity);
    ASSERT_EQ(S_OK, b.Append(B("x"), 1));
    EXPECT_EQ(11, b.m_nCapacity);
    EXPECT_EQ("0123456789x", Bytes(b));
    b.Clear();
    EXPECT_EQ(0, b.m_nUsed);
    EXPECT_EQ(11, b.m_nCapacity);
    EXPECT_NE(nullptr, b.m_pData);
}

// Both arguments are read and then rewritten: "CD" with length 2 goes in, the buffer's own block
// with length 4 comes out. On failure they must keep the caller's values.
TEST_F(BufferTest, AppendAndGetHandsBackTheWholeBuffer)
{
    TestBuffer b;
    ASSERT_EQ(S_OK, b.Append(B("AB"), 2));
    const BYTE* data = B("CD");
    int len = 2;
    ASSERT_EQ(S_OK, b.AppendAndGet(&data, &len));
    EXPECT_EQ(b.m_pData, data);
    EXPECT_EQ(4, len);
    EXPECT_EQ("ABCD", Bytes(b));

    const BYTE* cd = B("CD");
    data = cd;
    len = 2;
    g_failGrowth = true;
    EXPECT_EQ(E_OUTOFMEMORY, b.AppendAndGet(&data, &len));
    EXPECT_EQ(cd, data);
    EXPECT_EQ(2, len);
    EXPECT_EQ("ABCD", Bytes(b));
    EXPECT_EQ(E_POINTER, b.AppendAndGet(nullptr, &len));
}

TEST_F(BufferTest, SetZeroFillsAndMovesItsOwnTail)
{
    CBuffer b;
    ASSERT_EQ(S_OK, b.Set(nullptr, 5));
    EXPECT_EQ(std::string(5, '\0'), Bytes(b));

    ASSERT_EQ(S_OK, b.Set(B("01234567"), 8));
    // The source overlaps the destination: bytes 3 to 7 move down to 0 to 4, which needs an
    // overlap-tolerant move. Starting at 6 instead, five bytes would end at 11, past the 8 that
    // were set.
    ASSERT_EQ(S_OK, b.Set(b.m_pData + 3, 5));
    EXPECT_EQ("34567", Bytes(b));
    // A source inside the block that runs past it is refused.
    EXPECT_EQ(E_INVALIDARG, b.Set(b.m_pData + 6, 5));
    EXPECT_EQ("34567", Bytes(b));
}

// Growing may move the block and leave the source pointer dangling, so the append has to cope with
// a source inside its own buffer. Lengths go 4, 4 + 3 = 7, then 7 + 7 = 14.
TEST_F(BufferTest, AppendOfItsOwnBytesSurvivesGrowth)
{
    CBuffer b;
    ASSERT_EQ(S_OK, b.Append(B("abcd"), 4));
    ASSERT_EQ(S_OK, b.Append(b.m_pData + 1, 3));
    EXPECT_EQ("abcdbcd", Bytes(b));
    ASSERT_EQ(S_OK, b.Append(b.m_pData, b.m_nUsed));
    EXPECT_EQ("abcdbcdabcdbcd", Bytes(b));
}

TEST_F(BufferTest, TextOperations)
{
    CBuffer b;
    ASSERT_EQ(S_OK, b.AppendTextChar('q'));
    EXPECT_EQ(std::string("q\0", 2), Bytes(b));

    CBuffer f;
    ASSERT_EQ(S_OK, f.Set(B("x\0"), 2));
    // Formatted text overwrites the trailing zero and adds a new one: "x" plus zero is 2 bytes,
    // and appending "7" makes 3, not 4.
    ASSERT_EQ(S_OK, f.AppendFormatted("%d", 7));
    EXPECT_EQ(std::string("x7\0", 3), Bytes(f));
    ASSERT_EQ(S_OK, f.AppendFormatted("-%s", "yz"));
    EXPECT_EQ(std::string("x7-yz\0", 6), Bytes(f));

    int capacity = f.m_nCapacity;
    ASSERT_EQ(S_OK, f.EnsureTerminator());
    EXPECT_EQ(6, f.m_nUsed);
    EXPECT_EQ(capacity, f.m_nCapacity);

    ASSERT_EQ(S_OK, f.SetFormatted("%s=%d", "n", 42));
    EXPECT_EQ(std::string("n=42\0", 5), Bytes(f));

    ASSERT_EQ(S_OK, f.AppendText(b));
    EXPECT_EQ(std::string("n=42q\0", 6), Bytes(f));
    // Appending a buffer to itself doubles the text but not the terminator: 5 + 5 characters and
    // one zero make 11 bytes.
    ASSERT_EQ(S_OK, f.AppendText(f));
    EXPECT_EQ(std::string("n=42qn=42q\0", 11), Bytes(f));

    // With the zero already there, three now trail the ten characters; StripTerminators drops them
    // all and returns the remaining length.
    ASSERT_EQ(S_OK, f.Append(B("\0\0"), 2));
    EXPECT_EQ(10, f.StripTerminators());
    f.StripTerminator();  // no zero left to drop
    EXPECT_EQ(10, f.m_nUsed);
    ASSERT_EQ(S_OK, f.EnsureTerminator());
    EXPECT_EQ(std::string("n=42qn=42q\0", 11), Bytes(f));
}

TEST_F(BufferTest, NegativeLengthsAreRefusedAndChangeNothing)
{
    CBuffer b;
    ASSERT_EQ(S_OK, b.Append(B("abc"), 3));
    BYTE* end = nullptr;
    EXPECT_EQ(E_INVALIDARG, b.Append(B("x"), -1));
    EXPECT_EQ(E_INVALIDARG, b.Set(B("x"), -1));
    EXPECT_EQ(E_INVALIDARG, b.Extend(&end, -1));
    EXPECT_EQ(nullptr, end);
    EXPECT_EQ(E_INVALIDARG, b.ReserveMore(-1));
    // A length of -1 is accepted elsewhere here for zero-terminated text, so -2 is the first truly
    // invalid one. The next line's count, doubled, is 2147483648, one more than an int holds.
    EXPECT_EQ(E_INVALIDARG, b.AppendWide(L"x", -2, CP_ACP));
    EXPECT_EQ(E_INVALIDARG, b.AppendWide(L"x", INT_MAX / 2 + 1, CP_ACP));
    EXPECT_EQ(E_INVALIDARG, b.SetAux(B("x"), -1));
    const BYTE* data = B("x");
    int len = -3;
    EXPECT_EQ(E_INVALIDARG, b.AppendAndGet(&data, &len));
    EXPECT_EQ(-3, len);
    EXPECT_EQ("abc", Bytes(b));
    EXPECT_EQ(3, b.m_nCapacity);
}

TEST_F(BufferTest, LengthsThatOverflowAreRefusedBeforeAnyAccess)
{
    TestBuffer b;
    ASSERT_EQ(S_OK, b.Append(B("abcd"), 4));
    BYTE* block = b.m_pData;
    // Pretend to hold almost 2 GiB: the checks must fail before touching memory.
    b.m_nUsed = INT_MAX - 2;
    b.m_nCapacity = INT_MAX - 2;
    // From INT_MAX - 2, adding 3 already exceeds INT_MAX by one. The call count is compared
    // afterwards to show that the refusal comes before any realloc with a wrapped size.
    int calls = g_reallocCalls;
    EXPECT_EQ(E_OUTOFMEMORY, b.Append(B("abcd"), 4));
    EXPECT_EQ(E_OUTOFMEMORY, b.ReserveMore(3));
    EXPECT_EQ(E_OUTOFMEMORY, b.Extend(nullptr, 100));
    EXPECT_EQ(calls, g_reallocCalls);
    EXPECT_EQ(INT_MAX - 2, b.m_nUsed);
    EXPECT_EQ(block, b.m_pData);
    // Restores the true sizes, so that nothing after this trusts the pretended length of a 4-byte
    // block.
    b.m_nUsed = 4;
    b.m_nCapacity = 4;
}

// Every growing operation, with growth failing: E_OUTOFMEMORY and the buffer
// exactly as it was (block, used length, capacity, contents).
TEST_F(BufferTest, FailedGrowthLeavesTheBufferUnchanged)
{
    CBuffer other;
    ASSERT_EQ(S_OK, other.Set(B("12345\0"), 6));
    struct Case
    {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing; the second buffer
        // matters just to AppendText.
        HRESULT (*op)(CBuffer& b, CBuffer& other);
    };
    const Case cases[] = {
        {"Append", [](CBuffer& b, CBuffer&) { return b.Append(B("xyz"), 3); }},
        {"AppendAndGet",
         [](CBuffer& b, CBuffer&) {
             const BYTE* d = B("xyz");
             int n = 3;
             return b.AppendAndGet(&d, &n);
         }},
        {"Set", [](CBuffer& b, CBuffer&) { return b.Set(B("0123456789"), 10); }},
        {"Extend",
         [](CBuffer& b, CBuffer&) {
             BYTE* end = nullptr;
             return b.Extend(&end, 1);
         }},
        {"ReserveMore", [](CBuffer& b, CBuffer&) { return b.ReserveMore(1); }},
        {"AppendByte", [](CBuffer& b, CBuffer&) { return b.AppendByte('z'); }},
        {"AppendTextChar", [](CBuffer& b, CBuffer&) { return b.AppendTextChar('z'); }},
        {"AppendFormatted", [](CBuffer& b, CBuffer&) { return b.AppendFormatted("%d", 12345); }},
        {"SetFormatted", [](CBuffer& b, CBuffer&) { return b.SetFormatted("%s", "0123456789"); }},
        {"AppendText", [](CBuffer& b, CBuffer& o) { return b.AppendText(o); }},
        {"AppendWide", [](CBuffer& b, CBuffer&) { return b.AppendWide(L"wide", -1, CP_ACP); }},
        {"SetFromWide", [](CBuffer& b, CBuffer&) { return b.SetFromWide(L"wide text", -1, CP_ACP); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBuffer b;
        // Fills the block exactly, 4 of 4 bytes, so even the smallest operation needs growth:
        // AppendTextChar reuses the zero's place yet still needs 3 + 1 + 1 = 5.
        ASSERT_EQ(S_OK, b.Set(B("abc\0"), 4));
        BYTE* block = b.m_pData;
        // Set after the buffer is filled, so that the operation under test is what meets the
        // failure.
        g_failGrowth = true;
        EXPECT_EQ(E_OUTOFMEMORY, c.op(b, other));
        g_failGrowth = false;
        EXPECT_EQ(block, b.m_pData);
        EXPECT_EQ(4, b.m_nUsed);
        EXPECT_EQ(4, b.m_nCapacity);
        EXPECT_EQ(std::string("abc\0", 4), Bytes(b));
    }
}

TEST_F(BufferTest, SwapExchangesBlocksAndKeepsCallbacks)
{
    {
        TestBuffer a;
        TestBuffer b;
        ASSERT_EQ(S_OK, a.Append(B("aaaa"), 4));
        ASSERT_EQ(S_OK, b.Append(B("bb"), 2));
        ASSERT_EQ(S_OK, a.SetAux(B("aux"), 3));
        BYTE* aBlock = a.m_pData;
        // The qualified call reaches the base class version, which the plain call on the next line
        // does not name; both must refuse null.
        EXPECT_EQ(E_POINTER, a.CBaseBuffer::Swap(nullptr));
        EXPECT_EQ(E_POINTER, a.Swap(nullptr));
        ASSERT_EQ(S_OK, a.Swap(&b));
        EXPECT_EQ("bb", Bytes(a));
        EXPECT_EQ("aaaa", Bytes(b));
        // The block itself changes owner, with no copying, and the auxiliary data travels along
        // with it.
        EXPECT_EQ(aBlock, b.m_pData);
        EXPECT_EQ(nullptr, a.m_pAux);
        BYTE* aux = nullptr;
        int auxLen = 0;
        b.GetAux(&aux, &auxLen);
        EXPECT_EQ(3, auxLen);
        EXPECT_EQ(0, memcmp(aux, "aux", 3));
        EXPECT_EQ(CountingFree, a.m_pfnFree);
    }
    // Three blocks existed, counting the auxiliary one, but two frees are expected: auxiliary
    // storage does not pass through these callbacks.
    EXPECT_EQ(2, g_freeCalls);  // each freed the other's former block

    // Buffers on different heaps cannot exchange blocks.
    CBuffer c;
    ASSERT_EQ(S_OK, c.Append(B("c"), 1));
    CHeapBuffer* h = CHeapBuffer::Create();
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(h->Reserve(8));
    BYTE* hBlock = h->m_pData;
    // After such an exchange each buffer would release a block with the wrong heap's function, so
    // the swap is refused and both sides keep what they had.
    EXPECT_EQ(E_INVALIDARG, h->Swap(&c));
    EXPECT_EQ(hBlock, h->m_pData);
    EXPECT_EQ("c", Bytes(c));
    delete h;
}

TEST_F(BufferTest, AuxiliaryBuffer)
{
    CBuffer b;
    // Junk start values prove that GetAux writes null and 0 when there is no auxiliary data,
    // rather than leaving the outputs alone.
    BYTE* data = (BYTE*)1;
    int len = 7;
    EXPECT_EQ(S_OK, b.GetAux(&data, &len));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0, len);
    ASSERT_EQ(S_OK, b.SetAux(B("hello"), 5));
    EXPECT_EQ(S_OK, b.GetAux(&data, nullptr));
    EXPECT_EQ(S_OK, b.GetAux(nullptr, &len));
    EXPECT_EQ(5, len);
    EXPECT_EQ(0, memcmp(data, "hello", 5));
    ASSERT_EQ(S_OK, b.SetAux(B("hey"), 3));
    b.GetAux(&data, &len);
    EXPECT_EQ(3, len);
    // Unlike Set, where a null source means zero fill, a null source here removes the data
    // whatever the length says.
    ASSERT_EQ(S_OK, b.SetAux(nullptr, 3));  // deletes it
    EXPECT_EQ(nullptr, b.m_pAux);

    ASSERT_EQ(S_OK, b.SetAux(B("x"), 1));
    ASSERT_EQ(S_OK, b.Append(B("main"), 4));
    b.Free();
    EXPECT_EQ(nullptr, b.m_pAux);
    EXPECT_EQ(nullptr, b.m_pData);
    EXPECT_EQ(0, b.m_nUsed);
    EXPECT_EQ(0, b.m_nCapacity);
    b.GetAux(&data, &len);
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0, len);
}

TEST_F(BufferTest, WideTextRoundTripsThroughBstr)
{
    struct Case
    {
        UINT codePage;
        const WCHAR* text;
        const char* narrow;
    };
    // The seven characters take 7 bytes in code page 1252 and 11 in UTF-8, plus the terminator.
    // The literals are split before "e" because it is a hex digit and would be absorbed into the
    // preceding escape.
    const Case cases[] = {
        {1252, L"Gr\u00fc\u00dfe \u20ac",
         "Gr\xfc\xdf"
         "e \x80"},
        {CP_UTF8, L"Gr\u00fc\u00dfe \u20ac",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac"},
        {CP_UTF8, L"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        CBuffer b;
        ASSERT_EQ(S_OK, b.SetFromWide(c.text, -1, c.codePage));
        EXPECT_EQ(std::string(c.narrow) + '\0', Bytes(b));
        BSTR s = nullptr;
        ASSERT_EQ(S_OK, b.ToBSTR(&s, c.codePage));
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(wcslen(c.text), SysStringLen(s));
        EXPECT_STREQ(c.text, s);
        SysFreeString(s);

        WCHAR wide[32] = {};
        ASSERT_EQ(S_OK, b.ToWide(wide, 32, c.codePage));
        EXPECT_STREQ(c.text, wide);

        // The source is given as one character without its zero, yet the result is terminated: "!"
        // takes the old terminator's place and a new one follows.
        ASSERT_EQ(S_OK, b.AppendWide(L"!", 1, c.codePage));
        EXPECT_EQ(std::string(c.narrow) + "!" + '\0', Bytes(b));
    }
}

TEST_F(BufferTest, WideTextNeedingMoreThanTwoBytesPerCharacterAppendsNothing)
{
    CBuffer b;
    ASSERT_EQ(S_OK, b.SetFormatted("ab"));
    // These three characters need 9 bytes in UTF-8, more than two for each. The failed call must
    // leave the existing text and its terminator in place.
    EXPECT_TRUE(FAILED(b.AppendWide(L"\u65e5\u672c\u8a9e", 3, CP_UTF8)));
    EXPECT_EQ(std::string("ab\0", 3), Bytes(b));
}

TEST(HResultFromLastError, MapsWin32Codes)
{
    struct Case
    {
        DWORD error;
        HRESULT expected;
    };
    // Zero stays success; other codes keep their low 16 bits under 0x8007, so 0x12345 becomes
    // 0x80072345. A value with the top bit set is already an HRESULT and passes unchanged.
    const Case cases[] = {
        {0, S_OK},
        {ERROR_FILE_NOT_FOUND, (HRESULT)0x80070002},
        {0x12345, (HRESULT)0x80072345},
        {0x80004005, (HRESULT)0x80004005},
    };
    for (const Case& c : cases) {
        SetLastError(c.error);
        EXPECT_EQ(c.expected, HResultFromLastError()) << c.error;
    }
    // With no error recorded the plain mapping would give S_OK; FailureFromLastError must still
    // report a failure.
    SetLastError(0);
    EXPECT_EQ(E_FAIL, FailureFromLastError());
}

TEST(CHeapBuffer, LivesOnTheProcessHeap)
{
    CHeapBuffer* h = CHeapBuffer::Create();
    ASSERT_NE(nullptr, h);
    // HeapValidate with a pointer checks that one block on the given heap, so this covers the
    // object itself; the later calls cover its data, before and after growth.
    EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, h));
    ASSERT_TRUE(h->Reserve(100));
    EXPECT_EQ(100, h->m_nCapacity);
    EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, h->m_pData));
    ASSERT_TRUE(h->Reserve(5000));
    EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, h->m_pData));
    h->Free();
    EXPECT_EQ(nullptr, h->m_pData);
    delete h;
}

TEST(ScopedFree, FreesItsBlock)
{
    void* p = malloc(16);
    {
        ScopedFree holder(p);
        EXPECT_EQ(p, holder.m_pBlock);
    }
    // Without an argument the holder starts with null, so there is no block for it to release.
    ScopedFree empty;
    EXPECT_EQ(nullptr, empty.m_pBlock);
}
