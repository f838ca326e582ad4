// The bounded supply of owned sample records.
#include "InternalSample.h"
#include "InternalSampleAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A record is an owned copy: fields and data, whatever the source owns.
TEST(InternalSampleAllocator, ARecordIsAnOwnedCopyOfItsSource)
{
    InternalSampleAllocator allocator;
    EXPECT_EQ(INTERNAL_SAMPLE_LIMIT, allocator.GetLimit());
    EXPECT_EQ(1024, allocator.GetLimit());
    BYTE bytes[4] = {9, 8, 7, 6};
    InternalSample source;
    source.flags = SAMPLE_TIMES_VALID | SAMPLE_SYNC_POINT;
    source.pos = {1234, 5678};
    source.m_rtRelStartTime = 111;
    source.SetData(bytes, 4, FALSE);
    InternalSample* record = allocator.Alloc(source);
    ASSERT_TRUE(record);
    EXPECT_EQ(1, allocator.GetOutstanding());
    EXPECT_TRUE(record->ownsData);
    EXPECT_NE(bytes, record->data);
    bytes[0] = 0;
    EXPECT_EQ(9, record->data[0]);
    EXPECT_EQ(4, record->size);
    EXPECT_EQ(source.flags, record->flags);
    EXPECT_EQ(5678, record->pos.offset);
    EXPECT_EQ(111, record->m_rtRelStartTime);
    allocator.Free(record);
    EXPECT_EQ(0, allocator.GetOutstanding());
    allocator.Free(nullptr);
    EXPECT_EQ(0, allocator.GetOutstanding());
}

// Once the limit is out, Alloc waits until a record is freed.
TEST(InternalSampleAllocator, AllocWaitsWhileTheLimitIsOut)
{
    InternalSampleAllocator allocator(2);
    InternalSample source;
    InternalSample* a = allocator.Alloc(source);
    InternalSample* b = allocator.Alloc(source);
    ASSERT_TRUE(a && b);
    std::atomic<InternalSample*> third(nullptr);
    std::thread waiter([&] { third = allocator.Alloc(source); });
    // It has not got one while two are out.
    Sleep(50);
    EXPECT_EQ(nullptr, third.load());
    EXPECT_EQ(2, allocator.GetOutstanding());
    allocator.Free(a);
    waiter.join();
    ASSERT_TRUE(third.load());
    EXPECT_EQ(2, allocator.GetOutstanding());
    allocator.Free(b);
    allocator.Free(third.load());
    EXPECT_EQ(0, allocator.GetOutstanding());
}

}  // namespace
