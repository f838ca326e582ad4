/*
 * Exercises TraceLock's recursion, owner record and blocking from two threads, with bounded waits
 * so that a stuck lock fails the test.
 */
#include "ThreadTestHelpers.h"
#include "TraceLock.h"
#include <gtest/gtest.h>

namespace {

// Probes from a second thread because the owner's own TryLock succeeds by recursion; a successful
// probe unlocks again.
BOOL TryLockOnOtherThread(TraceLock& lock)
{
    BOOL got = TRUE;
    TestThread t([&] {
        got = lock.TryLock();
        if (got)
            lock.Unlock();
    });
    EXPECT_TRUE(t.Join());
    return got;
}

TEST(TraceLock, RecursiveHoldRecordsItsOwnerUntilTheLastUnlock)
{
    TraceLock lock;
    EXPECT_EQ(0u, lock.Owner());
    lock.Lock();
    ASSERT_TRUE(lock.TryLock());  // the owner enters again
    EXPECT_EQ(GetCurrentThreadId(), lock.Owner());
    EXPECT_FALSE(TryLockOnOtherThread(lock));
    lock.Unlock();
    // Two holds minus one unlock leaves one, so the owner stays recorded.
    EXPECT_EQ(GetCurrentThreadId(), lock.Owner());
    EXPECT_FALSE(TryLockOnOtherThread(lock));
    lock.Unlock();
    EXPECT_EQ(0u, lock.Owner());
    EXPECT_TRUE(TryLockOnOtherThread(lock));
}

// A thread blocked in Lock gets the lock once the owner lets go.
TEST(TraceLock, LockWaitsForTheOwner)
{
    TraceLock lock;
    lock.Lock();
    TestEvent entered;
    DWORD ownerSeen = 0;
    TestThread t([&] {
        lock.Lock();
        ownerSeen = lock.Owner();
        entered.Set();
        lock.Unlock();
    });
    // A slow thread start also times out here, so delay cannot fail this check.
    EXPECT_FALSE(entered.Wait(50));
    lock.Unlock();
    EXPECT_TRUE(entered.Wait());
    EXPECT_TRUE(t.Join());
    EXPECT_NE(0u, ownerSeen);
    EXPECT_NE(GetCurrentThreadId(), ownerSeen);
    EXPECT_EQ(0u, lock.Owner());
}

}  // namespace
