// The source's event queue and the module's work queue: events in arrival
// order through BeginGetEvent and GetEvent, the subscriber rules, shutdown,
// urgent callbacks going first, and memory that stays flat however many
// events pass.
#include "CEventQueue.h"
#include "WorkItems.h"

#include <mfapi.h>
#include <mferror.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Upper bound for a single wait, 30 seconds, so that a callback that never comes fails its test
// instead of hanging the run.
const DWORD kWaitMs = 30000;

// A callback that runs a function and counts its invocations; its reference
// count shows whether the queue still holds it. It lives on the test's stack:
// its end waits until the work queue has let go of it.
class TestCallback : public IMFAsyncCallback
{
public:
    // The count starts at 1 for the test's own reference, so anything above 1 belongs to somebody
    // else. Both events are auto reset: one signal lets one wait through.
    explicit TestCallback(std::function<void(IMFAsyncResult*)> fn = nullptr)
        : m_cRef(1), m_fn(fn), m_hInvoked(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_hIdle(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_nInvoked(0)
    {
    }
    ~TestCallback()
    {
        // The count is checked again after every wake, because m_hIdle may still be set from an
        // earlier drop to 1 that was followed by a new AddRef. A wait that times out ends the
        // loop.
        while (m_cRef > 1 && WaitForSingleObject(m_hIdle, kWaitMs) == WAIT_OBJECT_0) {
        }
        CloseHandle(m_hInvoked);
        CloseHandle(m_hIdle);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_cRef); }
    // The test owns the object: it is never deleted through Release.
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_cRef);
        // With one outside holder the count goes from 2 to 1 here, which wakes a destructor
        // waiting on the stack.
        if (n == 1)
            SetEvent(m_hIdle);
        return (ULONG)n;
    }
    // E_NOTIMPL tells Media Foundation that the callback has no special needs, so the defaults
    // apply.
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override
    {
        if (m_fn)
            m_fn(result);
        // The function has finished before the counter and the event change. A test woken by
        // WaitInvoked therefore sees everything the function wrote, and a count of 0 means that no
        // call has completed yet.
        InterlockedIncrement(&m_nInvoked);
        SetEvent(m_hInvoked);
        return S_OK;
    }

    bool WaitInvoked() { return WaitForSingleObject(m_hInvoked, kWaitMs) == WAIT_OBJECT_0; }
    LONG Refs() const { return m_cRef; }
    LONG Invoked() const { return m_nInvoked; }

private:
    volatile LONG m_cRef;
    std::function<void(IMFAsyncResult*)> m_fn;
    HANDLE m_hInvoked;
    HANDLE m_hIdle;  // auto reset: set when the test's reference is the last one
    volatile LONG m_nInvoked;
};

// Returns the commit charge, or the working set where the system reports no commit charge. The
// structure starts zeroed, so a failed query yields 0.
SIZE_T PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage ? counters.PagefileUsage : counters.WorkingSetSize;
}

// Media Foundation is started once for the suite, while each test gets a fresh queue, so neither a
// subscriber nor a waiting event carries over to the next test.
class EventQueueTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }

    void SetUp() override { ASSERT_EQ(S_OK, CEventQueue::Create(&m_pQueue)); }
    void TearDown() override
    {
        if (m_pQueue) {
            // Some tests have already shut the queue down; the second call then answers
            // MF_E_SHUTDOWN, which is ignored here.
            m_pQueue->Shutdown();
            m_pQueue->Release();
        }
    }

    // Subscribes, waits for the callback and takes its event's type.
    MediaEventType NextByCallback()
    {
        MediaEventType type = MEUnknown;
        // Starts as a failure, so the check below also fails when the callback never ran.
        HRESULT hrEnd = E_FAIL;
        // The function writes to locals of this method from a work queue thread. The callback is
        // declared after them and so destroyed first, and its destructor waits for outstanding
        // references while they still exist.
        TestCallback callback([&](IMFAsyncResult* result) {
            IMFMediaEvent* event = nullptr;
            hrEnd = m_pQueue->EndGetEvent(result, &event);
            if (event) {
                event->GetType(&type);
                event->Release();
            }
        });
        EXPECT_EQ(S_OK, m_pQueue->BeginGetEvent(&callback, nullptr));
        EXPECT_TRUE(callback.WaitInvoked());
        EXPECT_EQ(S_OK, hrEnd);
        return type;
    }

    IMFMediaEventQueue* m_pQueue = nullptr;
};

TEST_F(EventQueueTest, EventsComeOutInArrivalOrderByCallbackAndByGetEvent)
{
    const MediaEventType types[] = {MEStreamStarted, MEMediaSample, MEMediaSample, MEEndOfStream};
    // Subscribed before the events arrive, and with events already waiting.
    TestCallback early([&](IMFAsyncResult*) {});
    for (MediaEventType t : types)
        ASSERT_EQ(S_OK, m_pQueue->QueueEventParamVar(t, GUID_NULL, S_OK, nullptr));
    EXPECT_EQ(MEStreamStarted, NextByCallback());
    EXPECT_EQ(MEMediaSample, NextByCallback());

    IMFMediaEvent* event = nullptr;
    // Nobody is subscribed at this point, which a direct GetEvent requires. It takes the third of
    // the four events, showing that both ways of reading draw on the same sequence.
    ASSERT_EQ(S_OK, m_pQueue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event));
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    event->Release();
    EXPECT_EQ(MEMediaSample, type);
    EXPECT_EQ(MEEndOfStream, NextByCallback());
    EXPECT_EQ(MF_E_NO_EVENTS_AVAILABLE, m_pQueue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event));
    // The count is not part of IMFMediaEventQueue, hence the cast to the class that Create made.
    EXPECT_EQ(0u, static_cast<CEventQueue*>(m_pQueue)->GetQueuedCount());
}

TEST_F(EventQueueTest, AnEventQueuedAfterTheSubscriptionReachesItWithItsValue)
{
    IUnknown* value = nullptr;
    TestCallback callback([&](IMFAsyncResult* result) {
        IMFMediaEvent* event = nullptr;
        if (SUCCEEDED(m_pQueue->EndGetEvent(result, &event))) {
            PROPVARIANT v;
            PropVariantInit(&v);
            event->GetValue(&v);
            if (v.vt == VT_UNKNOWN)
                value = v.punkVal;
            // Releases the reference that GetValue put into the variant. The pointer kept in value
            // is only compared as an address afterwards, so it needs no reference of its own.
            PropVariantClear(&v);
            event->Release();
        }
    });
    ASSERT_EQ(S_OK, m_pQueue->BeginGetEvent(&callback, nullptr));
    EXPECT_EQ(0, callback.Invoked());
    TestCallback payload;
    ASSERT_EQ(S_OK, m_pQueue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, &payload));
    ASSERT_TRUE(callback.WaitInvoked());
    EXPECT_EQ(static_cast<IUnknown*>(&payload), value);
    // Back to the test's own reference: neither the queue nor the delivered event holds the
    // payload any more.
    EXPECT_EQ(1, payload.Refs());
}

TEST_F(EventQueueTest, OneSubscriberAtATime)
{
    TestCallback first, second;
    ASSERT_EQ(S_OK, m_pQueue->BeginGetEvent(&first, nullptr));
    // The answer depends on who asks: the callback already waiting gets MF_E_MULTIPLE_BEGIN, a
    // different one MF_E_MULTIPLE_SUBSCRIBERS. GetEvent counts as a different one, even when it
    // would not wait.
    EXPECT_EQ(MF_E_MULTIPLE_BEGIN, m_pQueue->BeginGetEvent(&first, nullptr));
    EXPECT_EQ(MF_E_MULTIPLE_SUBSCRIBERS, m_pQueue->BeginGetEvent(&second, nullptr));
    IMFMediaEvent* event = nullptr;
    EXPECT_EQ(MF_E_MULTIPLE_SUBSCRIBERS, m_pQueue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event));
    // A result the queue did not hand out is refused.
    IMFAsyncResult* foreign = nullptr;
    // The foreign result names the very callback that is subscribed, so the refusal shows that a
    // matching callback is not enough.
    ASSERT_EQ(S_OK, MFCreateAsyncResult(nullptr, &first, nullptr, &foreign));
    EXPECT_EQ(E_INVALIDARG, m_pQueue->EndGetEvent(foreign, &event));
    foreign->Release();
    // The queue still refers to the first callback, whose destructor runs before TearDown. Without
    // this shutdown it would sit out the full wait.
    m_pQueue->Shutdown();
}

TEST_F(EventQueueTest, ShutdownDropsTheSubscriberUninvokedAndEveryLaterCallAnswersShutdown)
{
    TestCallback callback;
    ASSERT_EQ(S_OK, m_pQueue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr));
    // The waiting event goes to the first subscriber; the second one waits.
    EXPECT_EQ(MEStreamStarted, NextByCallback());
    ASSERT_EQ(S_OK, m_pQueue->BeginGetEvent(&callback, nullptr));
    EXPECT_GT(callback.Refs(), 1);
    ASSERT_EQ(S_OK, m_pQueue->Shutdown());
    // Read without any waiting: Shutdown itself must have let go of the subscriber by the time it
    // returns.
    EXPECT_EQ(1, callback.Refs());
    EXPECT_EQ(0, callback.Invoked());

    IMFMediaEvent* event = nullptr;
    EXPECT_EQ(MF_E_SHUTDOWN, m_pQueue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event));
    // Flag 0 asks to wait for an event, but after the shutdown the call has to return at once.
    EXPECT_EQ(MF_E_SHUTDOWN, m_pQueue->GetEvent(0, &event));
    EXPECT_EQ(MF_E_SHUTDOWN, m_pQueue->BeginGetEvent(&callback, nullptr));
    EXPECT_EQ(MF_E_SHUTDOWN, m_pQueue->QueueEventParamVar(MEMediaSample, GUID_NULL, S_OK, nullptr));
    EXPECT_EQ(MF_E_SHUTDOWN, m_pQueue->Shutdown());
}

TEST_F(EventQueueTest, AWaitingGetEventReturnsAtShutdown)
{
    struct Args
    {
        IMFMediaEventQueue* queue;
        HRESULT hr;
    } args = {m_pQueue, S_OK};
    struct Waiter
    {
        static DWORD WINAPI Run(LPVOID p)
        {
            Args* a = static_cast<Args*>(p);
            IMFMediaEvent* event = nullptr;
            // The result holds whichever thread is quicker: a wait already begun is ended by the
            // shutdown, and a call made after it is refused with the same code.
            a->hr = a->queue->GetEvent(0, &event);
            return 0;
        }
    };
    HANDLE thread = CreateThread(nullptr, 0, Waiter::Run, &args, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    m_pQueue->Shutdown();
    // The thread writes into args on this stack, so hr is read only once the thread has ended.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kWaitMs));
    CloseHandle(thread);
    EXPECT_EQ(MF_E_SHUTDOWN, args.hr);
}

TEST_F(EventQueueTest, AnUrgentQueuesCallbackOvertakesTheWaitingOnes)
{
    IMFMediaEventQueue* urgent = nullptr;
    // The second argument makes this queue's callbacks urgent; the fixture's queue is created
    // without it.
    ASSERT_EQ(S_OK, CEventQueue::Create(&urgent, TRUE));
    // A callback holding the work queue while the others line up behind it.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TestCallback blocker([&](IMFAsyncResult*) { WaitForSingleObject(gate, kWaitMs); });
    ASSERT_EQ(S_OK, PutWorkItem(&blocker, nullptr));

    std::vector<int> order;
    // Guards order while callbacks append to it. The test reads the vector only after all three
    // have signalled, when no lock is needed.
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    auto record = [&](int who) {
        EnterCriticalSection(&cs);
        order.push_back(who);
        LeaveCriticalSection(&cs);
    };
    TestCallback plainFirst([&](IMFAsyncResult*) { record(1); });
    TestCallback plainSecond([&](IMFAsyncResult*) { record(2); });
    TestCallback urgentOne([&](IMFAsyncResult*) { record(3); });
    ASSERT_EQ(S_OK, m_pQueue->BeginGetEvent(&plainFirst, nullptr));
    ASSERT_EQ(S_OK, m_pQueue->QueueEventParamVar(MEMediaSample, GUID_NULL, S_OK, nullptr));
    ASSERT_EQ(S_OK, PutWorkItem(&plainSecond, nullptr));
    ASSERT_EQ(S_OK, urgent->BeginGetEvent(&urgentOne, nullptr));
    // The urgent callback is queued last, behind the event callback 1 and the direct work item 2,
    // yet 3, 1, 2 is expected: it passes both, and those two keep their order.
    ASSERT_EQ(S_OK, urgent->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, nullptr));
    SetEvent(gate);
    EXPECT_TRUE(plainFirst.WaitInvoked());
    EXPECT_TRUE(plainSecond.WaitInvoked());
    EXPECT_TRUE(urgentOne.WaitInvoked());
    EXPECT_EQ((std::vector<int>{3, 1, 2}), order);

    m_pQueue->Shutdown();
    urgent->Shutdown();
    urgent->Release();
    CloseHandle(gate);
    DeleteCriticalSection(&cs);
}

TEST_F(EventQueueTest, ALongOperationDoesNotHoldBackTheEventCallbacks)
{
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TestCallback operation([&](IMFAsyncResult*) { WaitForSingleObject(gate, kWaitMs); });
    // The operation goes to a lane of its own. In the lane of the event callbacks it would keep
    // NextByCallback waiting behind the closed gate.
    ASSERT_EQ(S_OK, PutWorkItem(&operation, nullptr, WORK_LANE_OPERATIONS));
    // The operation is still running while the event arrives.
    ASSERT_EQ(S_OK, m_pQueue->QueueEventParamVar(MEMediaSample, GUID_NULL, S_OK, nullptr));
    EXPECT_EQ(MEMediaSample, NextByCallback());
    // The counter rises only after the function returns, so 0 proves that the operation had not
    // finished when the event was delivered.
    EXPECT_EQ(0, operation.Invoked());
    SetEvent(gate);
    EXPECT_TRUE(operation.WaitInvoked());
    CloseHandle(gate);
}

// The platform's own work queue keeps about 170 bytes for every callback it
// ran: 30000 events (a minute of samples) grew a process by 5 MB.
TEST_F(EventQueueTest, MemoryStaysFlatHoweverManyEventsPass)
{
    // A client that takes each event and asks for the next, as a player does.
    LONG remaining = 0;
    HRESULT hrChain = S_OK;
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IMFAsyncCallback* self = nullptr;
    TestCallback chain([&](IMFAsyncResult* result) {
        IMFMediaEvent* event = nullptr;
        HRESULT hr = m_pQueue->EndGetEvent(result, &event);
        if (event)
            event->Release();
        // One event is under way at a time: each call subscribes again and then queues the next
        // event. With remaining at 3000, pass queues the first event, the chain the other 2999,
        // and the 3000th call ends it.
        if (SUCCEEDED(hr) && --remaining > 0) {
            hr = m_pQueue->BeginGetEvent(self, nullptr);
            if (SUCCEEDED(hr))
                hr = m_pQueue->QueueEventParamVar(MEMediaSample, GUID_NULL, S_OK, nullptr);
        }
        if (FAILED(hr) || remaining <= 0) {
            // Stored before the signal, because pass reads it as soon as its wait returns.
            hrChain = hr;
            SetEvent(done);
        }
    });
    // Set before the first subscription, so the function finds a valid pointer from its first call
    // on.
    self = &chain;
    // Runs n events through the chain and waits up to four times kWaitMs, 120 seconds, for the
    // last one or for a failure.
    auto pass = [&](LONG n) {
        remaining = n;
        if (FAILED(m_pQueue->BeginGetEvent(&chain, nullptr)) ||
            FAILED(m_pQueue->QueueEventParamVar(MEMediaSample, GUID_NULL, S_OK, nullptr)))
            return false;
        return WaitForSingleObject(done, kWaitMs * 4) == WAIT_OBJECT_0 && SUCCEEDED(hrChain);
    };
    const LONG kEvents = 30000;
    // The first pass settles the pool's threads and the heap.
    ASSERT_TRUE(pass(kEvents / 10));
    const SIZE_T before = PrivateBytes();
    ASSERT_TRUE(pass(kEvents));
    const SIZE_T after = PrivateBytes();
    // Signed, since the process may also have shrunk; an unsigned difference would wrap to a huge
    // value.
    const LONGLONG grown = (LONGLONG)after - (LONGLONG)before;
    // 2 MiB over 30000 events allows about 69 bytes per event, well below the 170 or so that would
    // add up to 5 MB.
    EXPECT_LT(grown, 2 * 1024 * 1024) << grown / kEvents << " bytes per event";
    m_pQueue->Shutdown();
    CloseHandle(done);
}

} // namespace
