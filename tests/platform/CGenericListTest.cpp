#include <gtest/gtest.h>
#include "CGenericList.h"

namespace {

TEST(CGenericList, FirstInFirstOutThroughTheNodeCache)
{
    CGenericList<int> list(TEXT("test list"), 2);
    EXPECT_EQ(nullptr, list.GetHead());
    EXPECT_EQ(nullptr, list.RemoveHead());
    EXPECT_EQ(0, list.GetCount());

    int values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Fill and drain in waves larger than the cache, emptying the list in
    // between, so that nodes come from both the cache and the heap.
    int next = 0, expected = 0;
    for (int wave = 0; wave < 3; ++wave) {
        for (int i = 0; i < 4; ++i, next = (next + 1) % 8)
            ASSERT_NE(nullptr, list.AddTail(&values[next]));
        EXPECT_EQ(4, list.GetCount());
        EXPECT_EQ(&values[expected], list.GetHead());
        for (int i = 0; i < 3; ++i, expected = (expected + 1) % 8)
            EXPECT_EQ(&values[expected], list.RemoveHead());
        // One left; a new entry goes behind it.
        ASSERT_NE(nullptr, list.AddTail(&values[next]));
        next = (next + 1) % 8;
        for (int i = 0; i < 2; ++i, expected = (expected + 1) % 8)
            EXPECT_EQ(&values[expected], list.RemoveHead());
        EXPECT_EQ(0, list.GetCount());
        EXPECT_EQ(nullptr, list.RemoveHead());
    }

    ASSERT_NE(nullptr, list.AddTail(&values[0]));
    ASSERT_NE(nullptr, list.AddTail(&values[1]));
    list.RemoveAll();
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(nullptr, list.GetHead());
    ASSERT_NE(nullptr, list.AddTail(&values[2]));
    EXPECT_EQ(&values[2], list.RemoveHead());
}

}  // namespace
