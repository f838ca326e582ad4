#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <vector>
#include "CAMThread.h"
#include "ThreadTestHelpers.h"

namespace {

constexpr DWORD kExit = 0xFFFFFFFF;
constexpr DWORD kStillWaitingMs = 100;

// A worker whose body the test supplies.
class TestWorker : public CAMThread
{
public:
    typedef std::function<DWORD(TestWorker&)> Body;
    explicit TestWorker(Body body, HRESULT* phr = nullptr) : CAMThread(phr), m_body(std::move(body)) {}
    DWORD ThreadProc() override { return m_body(*this); }

private:
    Body m_body;
};

// Serves requests until kExit: the reply is request * 2 + 1.
DWORD ServeDoubled(TestWorker& w)
{
    for (;;) {
        DWORD request = w.GetRequest();
        if (request == kExit) {
            w.Reply(0);
            return 0;
        }
        w.Reply(request * 2 + 1);
    }
}

// CallWorker on a thread of its own, so that a hang fails instead of blocking.
bool CallWithin(CAMThread& worker, DWORD request, DWORD* pReply)
{
    TestThread t([&] { *pReply = worker.CallWorker(request); });
    return t.Join();
}

TEST(CAMThread, CallWorkerWithoutThreadFails)
{
    HRESULT hr = S_OK;
    TestWorker worker(ServeDoubled, &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0u, worker.GetWorkerThreadId());
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), worker.CallWorker(1));
}

TEST(CAMThread, RoundTripFromSeveralCallers)
{
    TestWorker worker(ServeDoubled);
    ASSERT_TRUE(worker.Create());
    EXPECT_FALSE(worker.Create()) << "a second thread was started";
    EXPECT_NE(0u, worker.GetWorkerThreadId());

    // Two callers at once: each must get the reply to its own request.
    std::atomic<int> mismatches{0};
    auto caller = [&](DWORD base) {
        for (DWORD i = 0; i < 200; ++i) {
            DWORD request = base + i;
            if (worker.CallWorker(request) != request * 2 + 1)
                ++mismatches;
        }
    };
    {
        TestThread a([&] { caller(1000); });
        TestThread b([&] { caller(5000); });
        ASSERT_TRUE(a.Join());
        ASSERT_TRUE(b.Join());
    }
    EXPECT_EQ(0, mismatches.load());
    // The answered request no longer waits to be taken.
    EXPECT_FALSE(worker.CheckRequest(nullptr, 0));

    EXPECT_EQ(0u, worker.CallWorker(kExit));
}

// A polling worker: CheckRequest times out while nothing is asked and hands
// over the request, still pending for GetRequest, once one arrives.
TEST(CAMThread, CheckRequestTimesOutThenSeesTheRequest)
{
    std::atomic<int> timeouts{0};
    TestEvent polled;
    TestWorker worker([&](TestWorker& w) -> DWORD {
        for (;;) {
            DWORD peeked = 0;
            if (!w.CheckRequest(&peeked, 5)) {
                ++timeouts;
                polled.Set();
                continue;
            }
            DWORD taken = w.GetRequest();
            w.Reply(peeked == taken ? taken : 0xBAD);
            if (taken == kExit)
                return 0;
        }
    });
    // Nothing pending: a time-out, and the output is left alone.
    DWORD untouched = 77;
    EXPECT_FALSE(worker.CheckRequest(&untouched, 1));
    EXPECT_EQ(77u, untouched);

    ASSERT_TRUE(worker.Create());
    ASSERT_TRUE(polled.Wait());
    EXPECT_GT(timeouts.load(), 0);
    EXPECT_EQ(42u, worker.CallWorker(42));
    EXPECT_EQ(kExit, worker.CallWorker(kExit));
}

// A worker waiting with a long time-out wakes as soon as a request arrives.
TEST(CAMThread, CheckRequestWakesOnRequest)
{
    TestWorker worker([](TestWorker& w) -> DWORD {
        DWORD request = 0;
        while (!w.CheckRequest(&request, 60000)) {}
        w.Reply(request + 1);
        return 0;
    });
    ASSERT_TRUE(worker.Create());
    DWORD reply = 0;
    ASSERT_TRUE(CallWithin(worker, 9, &reply));
    EXPECT_EQ(10u, reply);
}

// A worker that ends without replying fails the caller instead of hanging it,
// whether it ends after taking the request or without ever looking.
TEST(CAMThread, WorkerEndingWithoutReplyFailsTheCall)
{
    struct Case
    {
        const char* name;
        TestWorker::Body body;
    };
    const Case cases[] = {
        {"takes the request and ends",
         [](TestWorker& w) -> DWORD {
             w.GetRequest();
             return 5;
         }},
        {"ends at once", [](TestWorker&) -> DWORD { return 6; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorker worker(c.body);
        ASSERT_TRUE(worker.Create());
        DWORD reply = 0;
        ASSERT_TRUE(CallWithin(worker, 1, &reply));
        EXPECT_EQ(static_cast<DWORD>(E_FAIL), reply);
        // The thread is gone: a further call fails at once, too.
        ASSERT_TRUE(CallWithin(worker, 2, &reply));
        EXPECT_EQ(static_cast<DWORD>(E_FAIL), reply);
    }
}

// A call straight after Create, before the new thread has run at all, is
// served: starting the thread never waits on the channel's lock.
TEST(CAMThread, CallRightAfterCreateIsServed)
{
    for (DWORD i = 0; i < 200; ++i) {
        TestWorker worker(ServeDoubled);
        ASSERT_TRUE(worker.Create());
        DWORD reply = 0;
        ASSERT_TRUE(CallWithin(worker, i, &reply)) << "iteration " << i;
        EXPECT_EQ(i * 2 + 1, reply);
        EXPECT_EQ(0u, worker.CallWorker(kExit));
    }
}

// A worker that replies and ends at once still delivers its reply.
TEST(CAMThread, ReplyBeforeEndingIsDelivered)
{
    TestWorker worker([](TestWorker& w) -> DWORD {
        w.Reply(w.GetRequest() + 100);
        return 0;
    });
    ASSERT_TRUE(worker.Create());
    DWORD reply = 0;
    ASSERT_TRUE(CallWithin(worker, 3, &reply));
    EXPECT_EQ(103u, reply);
}

// A worker that deletes its own object (through its last reference) does not
// wait for itself in the destructor.
class SelfDeletingWorker : public CAMThread
{
public:
    SelfDeletingWorker(TestEvent* pDone, DWORD* pDestroyedOn) : m_pDone(pDone), m_pDestroyedOn(pDestroyedOn) {}
    ~SelfDeletingWorker() override { *m_pDestroyedOn = GetCurrentThreadId(); }
    DWORD ThreadProc() override
    {
        TestEvent* pDone = m_pDone;
        Release();
        pDone->Set();
        return 0;
    }

private:
    TestEvent* m_pDone;
    DWORD* m_pDestroyedOn;
};

TEST(CAMThread, DeletedOnItsOwnWorkerDoesNotBlock)
{
    TestEvent done;
    DWORD destroyedOn = 0;
    SelfDeletingWorker* pWorker = new SelfDeletingWorker(&done, &destroyedOn);
    EXPECT_EQ(2, pWorker->AddRef());
    EXPECT_EQ(1, pWorker->Release());
    ASSERT_TRUE(pWorker->Create());
    ASSERT_TRUE(done.Wait()) << "the destructor blocked on its own thread";
    EXPECT_NE(0u, destroyedOn);
    EXPECT_NE(GetCurrentThreadId(), destroyedOn);
}

// A request posted without waiting is served first: the next CallWorker waits
// out its reply, then gets the reply to its own request. The caller may come
// before or after the worker took the posted request: either way it gets its
// own reply.
TEST(CAMThread, CallWorkerWaitsOutAPostedRequest)
{
    TestEvent gate;
    std::vector<DWORD> served;
    TestWorker worker([&](TestWorker& w) -> DWORD {
        gate.Wait();
        for (;;) {
            DWORD request = w.GetRequest();
            served.push_back(request);
            w.Reply(request + 100);
            if (request == kExit)
                return 0;
        }
    });
    worker.PostRequest(1);  // no thread yet: dropped
    ASSERT_TRUE(worker.Create());
    worker.PostRequest(2);
    DWORD reply = 0;
    TestThread caller([&] { reply = worker.CallWorker(3); });
    gate.Set();
    ASSERT_TRUE(caller.Join());
    EXPECT_EQ(103u, reply);
    EXPECT_EQ(kExit + 100, worker.CallWorker(kExit));
    EXPECT_EQ((std::vector<DWORD>{2, 3, kExit}), served);
}

// The posted request already taken and its reply still to come when the
// caller arrives: the caller waits for that reply instead of taking it for
// its own, and its own request is not lost to the worker's reply.
TEST(CAMThread, CallWorkerWaitsOutAPostedRequestBeingServed)
{
    TestEvent taken, gate;
    std::vector<DWORD> served;
    TestWorker worker([&](TestWorker& w) -> DWORD {
        for (;;) {
            DWORD request = w.GetRequest();
            served.push_back(request);
            if (request == 2) {
                taken.Set();
                gate.Wait();
            }
            w.Reply(request + 100);
            if (request == kExit)
                return 0;
        }
    });
    ASSERT_TRUE(worker.Create());
    worker.PostRequest(2);
    ASSERT_TRUE(taken.Wait());
    DWORD reply = 0;
    TestThread caller([&] { reply = worker.CallWorker(3); });
    // A bounded wait for something that must not happen (it cannot fail a
    // sound build): the caller cannot have its answer while the worker is
    // still held on the posted request. A caller that comes later still gets
    // its own reply.
    EXPECT_FALSE(caller.Join(kStillWaitingMs)) << "the caller returned before the worker answered anything";
    gate.Set();
    ASSERT_TRUE(caller.Join());
    EXPECT_EQ(103u, reply);
    EXPECT_EQ(kExit + 100, worker.CallWorker(kExit));
    EXPECT_EQ((std::vector<DWORD>{2, 3, kExit}), served);
}

}  // namespace
