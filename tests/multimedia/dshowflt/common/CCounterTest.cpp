#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>
#include "CCounter.h"
#include "SharedExclusiveGuard.h"
#include "ThreadTestHelpers.h"

namespace {

// A bounded wait for something that must NOT happen: it cannot fail a sound
// build, it can only miss a fault on a very slow machine.
constexpr DWORD kStillWaitingMs = 100;

typedef std::vector<std::pair<DWORD, LONG>> PairList;

// Looks at the pair table and can make its growth fail.
class TestCounter : public CCounter
{
public:
    PairList Holds()
    {
        m_csState.Lock();
        PairList list;
        for (int i = 0; i < PairCount(); ++i)
            list.push_back({Pairs()[i].dwThreadId, Pairs()[i].nCount});
        m_csState.Unlock();
        return list;
    }
    // Every new pair fails to be stored: no spare room in the table (the block
    // is kept; it is only reported smaller) and no growth.
    void FailGrowth()
    {
        m_Pairs.m_nCapacity = m_Pairs.m_nUsed;
        m_Pairs.m_pfnRealloc = [](void*, int) -> void* { return nullptr; };
    }
    void RestoreGrowth() { m_Pairs.m_pfnRealloc = m_pfnSaved; }
    bool ReaderLeftSignalled() { return m_evReaderLeft.Check() != FALSE; }
    void SignalReaderLeft() { m_evReaderLeft.Set(); }
    void ResetReaderLeft() { m_evReaderLeft.Reset(); }

private:
    CBaseBuffer::PfnRealloc m_pfnSaved = m_Pairs.m_pfnRealloc;
};

// Waits, with a bound, until an exclusive acquirer has found readers and is
// waiting for them: it resets the reader-left event before its wait, so the
// test sets it beforehand and watches it drop.
bool WaitUntilWriterWaits(TestCounter& lock)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < kBoundMs;) {
        if (!lock.ReaderLeftSignalled())
            return true;
        SwitchToThread();
    }
    return false;
}

// A thread that runs the given step each time the test asks and reports when
// the step is done, so that a test can drive several threads in a set order.
class StepThread
{
public:
    StepThread() : m_thread([this] { Run(); })
    {
        Do([] {});
    }
    ~StepThread() { Do(nullptr); }
    // Runs fn on the thread; true when it finished within the bound.
    bool Do(std::function<void()> fn)
    {
        Post(std::move(fn));
        return WaitDone(kBoundMs);
    }
    // Starts fn on the thread without waiting for it.
    void Post(std::function<void()> fn)
    {
        m_fn = std::move(fn);
        m_done.Reset();
        m_go.Set();
    }
    bool WaitDone(DWORD timeoutMs = kBoundMs) { return m_done.Wait(timeoutMs); }
    DWORD Id() const { return m_id; }

private:
    void Run()
    {
        m_id = GetCurrentThreadId();
        for (;;) {
            if (!m_go.Wait())
                return;
            m_go.Reset();
            bool bExit = !m_fn;
            if (m_fn)
                m_fn();
            m_done.Set();
            if (bExit)
                return;
        }
    }
    class AutoEvent
    {
    public:
        AutoEvent() : m_h(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
        ~AutoEvent() { CloseHandle(m_h); }
        void Set() { SetEvent(m_h); }
        void Reset() { ResetEvent(m_h); }
        bool Wait(DWORD timeoutMs = kBoundMs) { return WaitForSingleObject(m_h, timeoutMs) == WAIT_OBJECT_0; }

    private:
        HANDLE m_h;
    };
    std::function<void()> m_fn;
    AutoEvent m_go;
    AutoEvent m_done;
    DWORD m_id = 0;
    TestThread m_thread;
};

TEST(CCounter, ThreeSharedHoldsKeepAWriterWaitingUntilTheLastRelease)
{
    TestCounter lock;
    const DWORD me = GetCurrentThreadId();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, lock.AcquireShared());
    EXPECT_EQ((PairList{{me, 3}}), lock.Holds());

    // With no writer waiting, no release touches the reader-left event (a
    // kernel object): the uncontended lock stays inside the process.
    lock.ResetReaderLeft();
    EXPECT_EQ(S_OK, lock.ReleaseShared());
    EXPECT_EQ(S_OK, lock.ReleaseShared());
    EXPECT_FALSE(lock.ReaderLeftSignalled());
    EXPECT_EQ(S_OK, lock.ReleaseShared());
    EXPECT_FALSE(lock.ReaderLeftSignalled());
    EXPECT_TRUE(lock.Holds().empty());

    // Now with a writer waiting on another thread.
    for (int i = 0; i < 3; ++i)
        lock.AcquireShared();
    lock.SignalReaderLeft();
    TestEvent acquired;
    TestThread writer([&] {
        lock.AcquireExclusive();
        acquired.Set();
        lock.ReleaseExclusive();
    });
    ASSERT_TRUE(WaitUntilWriterWaits(lock));
    for (LONG left = 2; left >= 1; --left) {
        EXPECT_EQ(S_OK, lock.ReleaseShared());
        EXPECT_EQ((PairList{{me, left}}), lock.Holds());
        EXPECT_FALSE(acquired.Wait(kStillWaitingMs)) << "writer got in with " << left << " holds left";
    }
    EXPECT_EQ(S_OK, lock.ReleaseShared());
    EXPECT_TRUE(acquired.Wait());
    EXPECT_TRUE(writer.Join());
}

TEST(CCounter, ReleaseWithoutAHoldChangesNothing)
{
    TestCounter lock;
    EXPECT_EQ(S_FALSE, lock.ReleaseShared());

    StepThread reader;
    ASSERT_TRUE(reader.Do([&] { lock.AcquireShared(); }));
    const PairList before = lock.Holds();
    ASSERT_EQ(1u, before.size());
    EXPECT_TRUE(lock.IsSharedByOthers());
    lock.ResetReaderLeft();
    EXPECT_EQ(S_FALSE, lock.ReleaseShared());
    EXPECT_EQ(before, lock.Holds());
    EXPECT_FALSE(lock.ReaderLeftSignalled());

    HRESULT hr = E_FAIL;
    ASSERT_TRUE(reader.Do([&] { hr = lock.ReleaseShared(); }));
    EXPECT_EQ(S_OK, hr);
    EXPECT_FALSE(lock.IsSharedByOthers());
}

TEST(CCounter, SoleReaderUpgradesAtOnce)
{
    // Each case on a thread of its own, so that a wait for itself fails the
    // test instead of hanging it.
    TestCounter lock;
    PairList during;
    DWORD self = 0;
    TestThread sole([&] {
        self = GetCurrentThreadId();
        lock.AcquireShared();
        lock.AcquireExclusive();
        lock.AcquireExclusive();  // recursive
        lock.ReleaseExclusive();
        lock.ReleaseExclusive();
        during = lock.Holds();
        lock.ReleaseShared();
    });
    ASSERT_TRUE(sole.Join());
    // The shared hold survived the exclusive one.
    EXPECT_EQ((PairList{{self, 1}}), during);
    EXPECT_TRUE(lock.Holds().empty());

    // Through the guard; afterwards the lock is free for a writer.
    TestThread guarded([&] {
        SharedExclusiveGuard guard(&lock, FALSE);
        guard.Upgrade();
        EXPECT_TRUE(lock.Holds().empty());
    });
    ASSERT_TRUE(guarded.Join());
    TestThread writer([&] {
        lock.AcquireExclusive();
        lock.ReleaseExclusive();
    });
    EXPECT_TRUE(writer.Join()) << "the guard did not release its exclusive hold";

    // Not the sole reader: the upgrade waits for the other one.
    lock.AcquireShared();
    TestThread second([&] {
        lock.AcquireShared();
        lock.AcquireExclusive();
        lock.ReleaseExclusive();
        lock.ReleaseShared();
    });
    EXPECT_FALSE(second.Join(kStillWaitingMs));
    EXPECT_EQ(S_OK, lock.ReleaseShared());
    EXPECT_TRUE(second.Join());

    // A guard on no lock does nothing.
    SharedExclusiveGuard none(nullptr, FALSE);
    none.Upgrade();
}

// Threads arrive in a set order; the table stays sorted by thread id whatever
// the order, with one pair per thread.
TEST(CCounter, PairsStaySortedWithSeveralThreads)
{
    constexpr int kThreads = 6;
    // Arrival orders as ranks of the thread ids: ascending, descending, mixed.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4, 5},
        {5, 4, 3, 2, 1, 0},
        {3, 0, 5, 1, 4, 2},
    };
    for (const std::vector<int>& order : orders) {
        TestCounter lock;
        std::vector<std::unique_ptr<StepThread>> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(new StepThread);
        std::vector<StepThread*> byId;
        for (auto& t : threads)
            byId.push_back(t.get());
        std::sort(byId.begin(), byId.end(), [](StepThread* a, StepThread* b) { return a->Id() < b->Id(); });

        for (int rank : order) {
            StepThread* t = byId[rank];
            // The threads of odd rank hold twice.
            ASSERT_TRUE(t->Do([&lock, rank] {
                lock.AcquireShared();
                if (rank % 2)
                    lock.AcquireShared();
            }));
        }
        PairList expected;
        for (int rank = 0; rank < kThreads; ++rank)
            expected.push_back({byId[rank]->Id(), rank % 2 ? 2 : 1});
        EXPECT_EQ(expected, lock.Holds());

        // Leave in the arrival order; the rest stays sorted.
        for (int rank : order) {
            ASSERT_TRUE(byId[rank]->Do([&lock, rank] {
                lock.ReleaseShared();
                if (rank % 2)
                    lock.ReleaseShared();
            }));
            expected.erase(std::find_if(expected.begin(), expected.end(),
                                        [&](const std::pair<DWORD, LONG>& p) { return p.first == byId[rank]->Id(); }));
            EXPECT_EQ(expected, lock.Holds());
        }
    }
}

// Readers and writers at once: writers change two values under the exclusive
// hold, readers (with nested shared holds) must never see them differ. The
// lock favours nobody, so the readers stop after a fixed number of rounds
// rather than wait for the writers.
TEST(CCounter, ReadersNeverSeeAWriterHalfway)
{
    CCounter lock;
    volatile LONG a = 0, b = 0;
    std::atomic<int> torn{0};
    auto reader = [&] {
        for (int i = 0; i < 2000; ++i) {
            SharedExclusiveGuard outer(&lock, FALSE);
            SharedExclusiveGuard inner(&lock, FALSE);
            if (a != b)
                ++torn;
        }
    };
    auto writer = [&] {
        for (int i = 0; i < 500; ++i) {
            SharedExclusiveGuard guard(&lock, TRUE);
            a = a + 1;
            SwitchToThread();
            b = b + 1;
        }
    };
    {
        TestThread r1(reader), r2(reader), r3(reader), w1(writer), w2(writer);
        EXPECT_TRUE(w1.Join());
        EXPECT_TRUE(w2.Join());
        EXPECT_TRUE(r1.Join());
        EXPECT_TRUE(r2.Join());
        EXPECT_TRUE(r3.Join());
    }
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(1000, a);
    EXPECT_EQ(1000, b);
}

// A shared hold that cannot be recorded is taken exclusively: it waits for the
// readers already in, keeps writers out until it is released, nests, and is
// ended by ReleaseShared.
TEST(CCounter, UnrecordableSharedHoldFallsBackToExclusive)
{
    TestCounter lock;
    StepThread reader, holder;
    ASSERT_TRUE(reader.Do([&] { lock.AcquireShared(); }));
    lock.FailGrowth();

    HRESULT hrAcquire = E_FAIL;
    holder.Post([&] { hrAcquire = lock.AcquireShared(); });
    EXPECT_FALSE(holder.WaitDone(kStillWaitingMs)) << "the fallback did not wait for the reader";
    ASSERT_TRUE(reader.Do([&] { lock.ReleaseShared(); }));
    ASSERT_TRUE(holder.WaitDone());
    EXPECT_EQ(S_OK, hrAcquire);
    EXPECT_TRUE(lock.Holds().empty());

    TestEvent writerIn;
    TestThread writer([&] {
        lock.AcquireExclusive();
        writerIn.Set();
        lock.ReleaseExclusive();
    });
    EXPECT_FALSE(writerIn.Wait(kStillWaitingMs)) << "a writer got in during the fallback hold";
    // Another reader waits as well: the holder is exclusive.
    TestEvent readerIn;
    reader.Post([&] {
        lock.AcquireShared();
        readerIn.Set();
        lock.ReleaseShared();
    });
    EXPECT_FALSE(readerIn.Wait(kStillWaitingMs));

    HRESULT hrRelease = E_FAIL, hrExtra = E_FAIL;
    ASSERT_TRUE(holder.Do([&] {
        hrRelease = lock.ReleaseShared();
        hrExtra = lock.ReleaseShared();
    }));
    EXPECT_EQ(S_OK, hrRelease);
    EXPECT_EQ(S_FALSE, hrExtra);
    EXPECT_TRUE(writerIn.Wait());
    EXPECT_TRUE(writer.Join());
    EXPECT_TRUE(readerIn.Wait());
    ASSERT_TRUE(reader.WaitDone());

    // Nested fallback holds, one release each; then the lock is free.
    lock.FailGrowth();
    HRESULT hr[4] = {E_FAIL, E_FAIL, E_FAIL, E_FAIL};
    ASSERT_TRUE(holder.Do([&] {
        hr[0] = lock.AcquireShared();
        hr[1] = lock.AcquireShared();
        hr[2] = lock.ReleaseShared();
        hr[3] = lock.ReleaseShared();
    }));
    EXPECT_EQ(S_OK, hr[0]);
    EXPECT_EQ(S_OK, hr[1]);
    EXPECT_EQ(S_OK, hr[2]);
    EXPECT_EQ(S_OK, hr[3]);
    TestThread writer2([&] {
        lock.AcquireExclusive();
        lock.ReleaseExclusive();
    });
    EXPECT_TRUE(writer2.Join()) << "a fallback hold was not released";

    // With memory again, shared holds are recorded as before.
    lock.RestoreGrowth();
    lock.AcquireShared();
    EXPECT_EQ((PairList{{GetCurrentThreadId(), 1}}), lock.Holds());
    lock.ReleaseShared();
}

}  // namespace
