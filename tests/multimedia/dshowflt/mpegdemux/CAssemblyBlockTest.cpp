// The assembler's byte store: units handed out as buffers over its bytes keep
// their bytes while more arrive, blocks fill and the store moves on.
#include "CAssemblyBlock.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <random>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

// Copies out the current length of a buffer, not its maximum. A failed Lock gives an empty vector,
// which callers notice because they compare the size as well.
Bytes BufferBytes(IMFMediaBuffer* b)
{
    BYTE* p = nullptr;
    DWORD max = 0, current = 0;
    if (FAILED(b->Lock(&p, &max, &current)))
        return Bytes();
    Bytes out(p, p + current);
    b->Unlock();
    return out;
}

TEST(CAssemblyBlock, ViewsKeepTheirBytesAcrossAppendsAndNewBlocks)
{
    // The seed is fixed, so each run cuts the stream into the same pieces and the same views.
    std::mt19937 rng(7);
    Bytes stream(3 * CAssemblyBlock::kBlockBytes + 12345);
    for (BYTE& b : stream)
        b = (BYTE)rng();
    CAssemblyBlock store;
    struct Out
    {
        IMFMediaBuffer* buffer;
        // The offset is kept from the start of the stream, so a view can still be checked after
        // the store has consumed its bytes.
        size_t at, size;
    };
    std::vector<Out> outs;
    size_t appended = 0, front = 0;
    while (appended < stream.size()) {
        const size_t piece = std::min<size_t>(1 + rng() % 5000, stream.size() - appended);
        ASSERT_EQ(S_OK, store.Append(stream.data() + appended, (LONG)piece));
        appended += piece;
        ASSERT_EQ((LONG)(appended - front), store.Used());
        ASSERT_TRUE(std::equal(store.Data(), store.Data() + store.Used(), stream.begin() + (long)front));
        // A unit from the front now and then, as a buffer over the bytes.
        if (rng() % 3 == 0) {
            // A piece was just appended, so Used() is at least 1 and the size falls between 1 and
            // Used(): never empty, never more than is held.
            const size_t size = 1 + rng() % (size_t)store.Used();
            IMFMediaBuffer* view = nullptr;
            ASSERT_EQ(S_OK, store.View(store.Data(), (LONG)size, &view));
            outs.push_back({view, front, size});
            store.Consume((LONG)size);
            front += size;
        }
    }
    // With too few views the loop below would prove next to nothing.
    ASSERT_GT(outs.size(), 10u);
    for (const Out& o : outs) {
        DWORD max = 0;
        ASSERT_EQ(S_OK, o.buffer->GetMaxLength(&max));
        EXPECT_EQ(o.size, max);
        const Bytes got = BufferBytes(o.buffer);
        EXPECT_EQ(o.size, got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + (long)o.at)) << o.at;
        o.buffer->Release();
    }
}

TEST(CAssemblyBlock, ViewsOnlyOfBytesHeldAndALargeUnitGetsABlockOfItsSize)
{
    CAssemblyBlock store;
    IMFMediaBuffer* view = nullptr;
    const BYTE none[4] = {1, 2, 3, 4};
    EXPECT_EQ(E_INVALIDARG, store.View(none, 4, &view));
    ASSERT_EQ(S_OK, store.Append(none, 4));
    EXPECT_EQ(E_INVALIDARG, store.View(store.Data(), 5, &view));
    EXPECT_EQ(E_INVALIDARG, store.View(none, 4, &view));
    store.Consume(2);
    // These two bytes were held until Consume(2); a view may not reach back before Data().
    EXPECT_EQ(E_INVALIDARG, store.View(store.Data() - 2, 2, &view));
    // More than a block in one piece.
    Bytes big(CAssemblyBlock::kBlockBytes * 2 + 1, 0x3C);
    ASSERT_EQ(S_OK, store.Append(big.data(), (LONG)big.size()));
    EXPECT_EQ((LONG)big.size() + 2, store.Used());
    // Two of the four small bytes are gone, so the 3 leads and the large piece follows the 4.
    EXPECT_EQ(3, store.Data()[0]);
    ASSERT_EQ(S_OK, store.View(store.Data(), store.Used(), &view));
    EXPECT_EQ((size_t)store.Used(), BufferBytes(view).size());
    view->Release();
    store.Clear();
    EXPECT_EQ(0, store.Used());
}

}  // namespace
