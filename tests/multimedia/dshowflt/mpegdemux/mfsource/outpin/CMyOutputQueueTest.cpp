// The output queue on its own, with a recording target: the direct mode's
// downstream pin, and the threaded mode's worker (delivery order, flush, end
// of stream, reset after a failed delivery, shutdown with entries queued).
#include "CMyOutputQueue.h"
#include "IOutputQueueTarget.h"
#include "InternalSample.h"
#include "InternalSampleAllocator.h"
#include "LockedTraceCapture.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <objbase.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD kWaitMs = 30000;

// Records what the queue hands it, on which thread, and whether COM is
// initialised there. Deliveries of the sample with m_nGatePTS block until
// the gate opens.
class RecordingTarget final : public IOutputQueueTarget
{
public:
    RecordingTarget()
    {
        m_evEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_evGate = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        m_evDelivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        InitializeCriticalSection(&m_cs);
    }
    ~RecordingTarget()
    {
        CloseHandle(m_evEntered);
        CloseHandle(m_evGate);
        CloseHandle(m_evDelivered);
        DeleteCriticalSection(&m_cs);
    }

    HRESULT DeliverDirectShowSample(IMFSample*, LONGLONG pts, LONGLONG offset) override
    {
        if (pts == m_nGatePTS) {
            SetEvent(m_evEntered);
            WaitForSingleObject(m_evGate, INFINITE);
        }
        return Record("sample " + std::to_string(pts) + "@" + std::to_string(offset),
                      pts == m_nFailPTS ? E_FAIL : S_OK);
    }
    HRESULT Deliver(InternalSample* s) override { return Record("record " + std::to_string(s->pos.pts), S_OK); }
    HRESULT DeliverEndOfStreamInQueue() override { return Record("pin eos", S_OK); }
    void OnQueuedEndOfStream() override { Record("queued eos", S_OK); }

    std::vector<std::string> Seen()
    {
        EnterCriticalSection(&m_cs);
        std::vector<std::string> seen = m_seen;
        LeaveCriticalSection(&m_cs);
        return seen;
    }
    // TRUE once n deliveries have been seen.
    bool WaitForCount(size_t n)
    {
        const DWORD start = GetTickCount();
        while (Seen().size() < n) {
            if (GetTickCount() - start > kWaitMs)
                return false;
            WaitForSingleObject(m_evDelivered, 100);
        }
        return true;
    }
    void CloseGate(LONGLONG pts)
    {
        m_nGatePTS = pts;
        ResetEvent(m_evGate);
    }
    void OpenGate() { SetEvent(m_evGate); }
    bool WaitUntilEntered() { return WaitForSingleObject(m_evEntered, kWaitMs) == WAIT_OBJECT_0; }

    LONGLONG m_nFailPTS = -1;
    DWORD m_nThread = 0;  // the thread of the last delivery
    bool m_bComOnThread = true;

private:
    HRESULT Record(const std::string& what, HRESULT hr)
    {
        // COM is initialised for the multithreaded apartment on the worker:
        // a second initialisation answers S_FALSE.
        const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(hrCom))
            CoUninitialize();
        EnterCriticalSection(&m_cs);
        m_seen.push_back(what);
        m_nThread = GetCurrentThreadId();
        m_bComOnThread = m_bComOnThread && hrCom == S_FALSE;
        LeaveCriticalSection(&m_cs);
        SetEvent(m_evDelivered);
        return hr;
    }

    CRITICAL_SECTION m_cs;
    std::vector<std::string> m_seen;
    LONGLONG m_nGatePTS = -1;
    HANDLE m_evEntered, m_evGate, m_evDelivered;
};

// A downstream pin that records its end of stream and new segments.
class RecordingDownstreamPin final : public IPin
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&m_cRef); }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override
    {
        InterlockedIncrement(&m_nEndOfStream);
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) override
    {
        m_segment = {tStart, tStop, (LONGLONG)rate};
        InterlockedIncrement(&m_nNewSegment);
        return S_OK;
    }

    volatile LONG m_cRef = 1;
    volatile LONG m_nEndOfStream = 0, m_nNewSegment = 0;
    std::vector<LONGLONG> m_segment;
};

class OutputQueue : public LockedTraceCapture
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
    void TearDown() override
    {
        for (IMFSample* s : m_samples)
            s->Release();
        LockedTraceCapture::TearDown();
    }
    // A platform sample that the test keeps a reference to as well; the
    // queue gets the other one.
    IMFSample* NewSample()
    {
        IMFSample* s = nullptr;
        EXPECT_EQ(S_OK, MFCreateSample(&s));
        s->AddRef();
        m_samples.push_back(s);
        return s;
    }
    // TRUE when only the test's reference is left.
    static bool OnlyOurs(IMFSample* s)
    {
        s->AddRef();
        return s->Release() == 1;
    }
    // Polls (bounded) until the queue's worker waits with nothing queued.
    static bool WaitUntilIdle(CMyOutputQueue* q)
    {
        const DWORD start = GetTickCount();
        while (!q->IsIdle()) {
            if (GetTickCount() - start > kWaitMs)
                return false;
            Sleep(1);
        }
        return true;
    }
    std::unique_ptr<CMyOutputQueue> MakeQueue(BOOL threaded)
    {
        HRESULT hr = S_OK;
        std::unique_ptr<CMyOutputQueue> q(new CMyOutputQueue(&m_target, &hr, FALSE, threaded, 3, 1, FALSE));
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(threaded, q->IsThreaded());
        return q;
    }

    RecordingTarget m_target;
    std::vector<IMFSample*> m_samples;
};

// Direct mode: everything reaches the target at once on the caller's thread;
// end of stream and new segments go to a downstream pin when one is set.
TEST_F(OutputQueue, DirectModeDeliversOnTheCallersThreadAndPassesOnToADownstreamPin)
{
    HRESULT hr = S_OK;
    CMyOutputQueue automatic(&m_target, &hr, TRUE, FALSE, 3, 1, FALSE);
    EXPECT_EQ(S_OK, hr);
    EXPECT_FALSE(automatic.IsThreaded());

    std::unique_ptr<CMyOutputQueue> q = MakeQueue(FALSE);
    RecordingDownstreamPin downstream;
    q->SetInputPin(&downstream);
    EXPECT_EQ(2, downstream.m_cRef);
    IMFSample* s = NewSample();
    EXPECT_EQ(S_OK, q->Receive(s, 100, 5000));
    EXPECT_TRUE(OnlyOurs(s));
    InternalSample record;
    record.pos = {200, 6000};
    EXPECT_EQ(S_OK, q->ReceiveInternalSample(&record));
    q->NewSegment(10, 20, 1.0);
    q->EOS();
    q->DecodeEOS();
    EXPECT_EQ((std::vector<std::string>{"sample 100@5000", "record 200", "pin eos"}), m_target.Seen());
    EXPECT_EQ(GetCurrentThreadId(), m_target.m_nThread);
    EXPECT_EQ(1, downstream.m_nEndOfStream);
    EXPECT_EQ(1, downstream.m_nNewSegment);
    EXPECT_EQ((std::vector<LONGLONG>{10, 20, 1}), downstream.m_segment);
    EXPECT_EQ(0, q->GetQueueCount());
    EXPECT_TRUE(q->IsIdle());
    q->SetInputPin(nullptr);
    EXPECT_EQ(1, downstream.m_cRef);
}

// Threaded mode: every kind of entry reaches the target in the order it was
// queued, on the worker (with COM initialised), which takes each entry with
// the pop event; records come from the allocator and go back to it.
TEST_F(OutputQueue, TheWorkerDeliversEveryEntryInOrder)
{
    std::unique_ptr<CMyOutputQueue> q = MakeQueue(TRUE);
    InternalSampleAllocator allocator;
    q->SetSampleAllocator(&allocator);
    RecordingDownstreamPin downstream;
    q->SetInputPin(&downstream);
    HANDLE pop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    q->SetPopEvent(pop);

    std::vector<IMFSample*> samples;
    for (int i = 0; i < 3; ++i) {
        samples.push_back(NewSample());
        EXPECT_EQ(S_OK, q->Receive(samples.back(), i, 1000 * i));
    }
    InternalSample record;
    record.pos = {77, 7000};
    BYTE bytes[3] = {1, 2, 3};
    record.SetData(bytes, 3, FALSE);
    EXPECT_EQ(S_OK, q->ReceiveInternalSample(&record));
    q->NewSegment(1, 2, 1.0);
    q->DecodeEOS();
    q->EOS();
    ASSERT_TRUE(m_target.WaitForCount(6));
    ASSERT_TRUE(WaitUntilIdle(q.get()));
    EXPECT_EQ((std::vector<std::string>{"sample 0@0", "sample 1@1000", "sample 2@2000", "record 77", "pin eos",
                                        "queued eos"}),
              m_target.Seen());
    EXPECT_NE(GetCurrentThreadId(), m_target.m_nThread);
    EXPECT_TRUE(m_target.m_bComOnThread);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pop, 0));
    EXPECT_EQ(1, downstream.m_nNewSegment);
    EXPECT_EQ(1, downstream.m_nEndOfStream);
    for (IMFSample* s : samples)
        EXPECT_TRUE(OnlyOurs(s));
    EXPECT_EQ(0, allocator.GetOutstanding());
    EXPECT_EQ(0, q->GetQueueCount());
    q.reset();
    CloseHandle(pop);
}

// A flush drops what is queued and refuses samples until it ends; the entry
// being delivered when it began is delivered.
TEST_F(OutputQueue, AFlushDropsTheQueuedSamples)
{
    std::unique_ptr<CMyOutputQueue> q = MakeQueue(TRUE);
    m_target.CloseGate(1);
    IMFSample* s1 = NewSample();
    ASSERT_EQ(S_OK, q->Receive(s1, 1, 0));
    ASSERT_TRUE(m_target.WaitUntilEntered());
    IMFSample* s2 = NewSample();
    IMFSample* s3 = NewSample();
    EXPECT_EQ(S_OK, q->Receive(s2, 2, 0));
    EXPECT_EQ(S_OK, q->Receive(s3, 3, 0));
    EXPECT_EQ(2, q->GetQueueCount());
    q->BeginFlush();
    EXPECT_TRUE(q->IsFlushing());
    IMFSample* s4 = NewSample();
    EXPECT_EQ(S_FALSE, q->Receive(s4, 4, 0));
    EXPECT_TRUE(OnlyOurs(s4));
    q->EOS();
    m_target.OpenGate();
    q->EndFlush();
    EXPECT_FALSE(q->IsFlushing());
    EXPECT_EQ(S_OK, q->GetResult());
    EXPECT_EQ(0, q->GetQueueCount());
    EXPECT_TRUE(OnlyOurs(s2));
    EXPECT_TRUE(OnlyOurs(s3));
    IMFSample* s5 = NewSample();
    EXPECT_EQ(S_OK, q->Receive(s5, 5, 0));
    ASSERT_TRUE(m_target.WaitForCount(2));
    EXPECT_EQ((std::vector<std::string>{"sample 1@0", "sample 5@0"}), m_target.Seen());
    ASSERT_TRUE(WaitUntilIdle(q.get()));
    EXPECT_TRUE(OnlyOurs(s1));
    EXPECT_TRUE(OnlyOurs(s5));
}

// A failed delivery stops the deliveries and the queue refuses samples; a
// reset, once the worker reaches it, lets them through again.
TEST_F(OutputQueue, AFailedDeliveryHoldsTheQueueUntilAReset)
{
    std::unique_ptr<CMyOutputQueue> q = MakeQueue(TRUE);
    m_target.m_nFailPTS = 2;
    m_target.CloseGate(2);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(S_OK, q->Receive(NewSample(), i, 0));
    ASSERT_TRUE(m_target.WaitUntilEntered());
    m_target.OpenGate();
    ASSERT_TRUE(WaitUntilIdle(q.get()));
    EXPECT_EQ(E_FAIL, q->GetResult());
    EXPECT_EQ(E_FAIL, q->Receive(NewSample(), 4, 0));
    EXPECT_EQ(1, Count("CMyOutputQueue::SetReturnValue("));
    q->Reset();
    EXPECT_EQ(S_OK, q->GetResult());
    EXPECT_EQ(1, Count("\nCMyOutputQueue: Q_RESET -> m_hr changed from "));
    EXPECT_EQ(S_OK, q->Receive(NewSample(), 5, 0));
    ASSERT_TRUE(m_target.WaitForCount(3));
    EXPECT_EQ((std::vector<std::string>{"sample 1@0", "sample 2@0", "sample 5@0"}), m_target.Seen());
    ASSERT_TRUE(WaitUntilIdle(q.get()));
    for (IMFSample* s : m_samples)
        EXPECT_TRUE(OnlyOurs(s));
}

// Destroying a threaded queue ends its worker after the delivery in
// progress; what is still queued is freed, not delivered.
TEST_F(OutputQueue, DestructionEndsTheWorkerAndFreesTheQueue)
{
    std::unique_ptr<CMyOutputQueue> q = MakeQueue(TRUE);
    InternalSampleAllocator allocator;
    q->SetSampleAllocator(&allocator);
    m_target.CloseGate(1);
    ASSERT_EQ(S_OK, q->Receive(NewSample(), 1, 0));
    ASSERT_TRUE(m_target.WaitUntilEntered());
    ASSERT_EQ(S_OK, q->Receive(NewSample(), 2, 0));
    InternalSample record;
    record.pos = {3, 0};
    ASSERT_EQ(S_OK, q->ReceiveInternalSample(&record));
    q->EOS();
    EXPECT_EQ(1, allocator.GetOutstanding());
    CMyOutputQueue* raw = q.release();
    std::thread destroy([raw] { delete raw; });
    // The destructor has asked the worker to end once the queue refuses.
    const DWORD start = GetTickCount();
    while (raw->GetResult() == S_OK && GetTickCount() - start < kWaitMs)
        Sleep(1);
    m_target.OpenGate();
    destroy.join();
    EXPECT_EQ((std::vector<std::string>{"sample 1@0"}), m_target.Seen());
    EXPECT_EQ(0, allocator.GetOutstanding());
    for (IMFSample* s : m_samples)
        EXPECT_TRUE(OnlyOurs(s));
}

// Threaded records need an allocator; a failed delivery result in direct
// mode sticks as well.
TEST_F(OutputQueue, RecordsWithoutAnAllocatorAreRefused)
{
    std::unique_ptr<CMyOutputQueue> q = MakeQueue(TRUE);
    InternalSample record;
    EXPECT_EQ(E_UNEXPECTED, q->ReceiveInternalSample(&record));
    EXPECT_EQ(E_POINTER, q->ReceiveInternalSample(nullptr));
    q->FreeSamples();
    EXPECT_TRUE(WaitUntilIdle(q.get()));
}

}  // namespace
