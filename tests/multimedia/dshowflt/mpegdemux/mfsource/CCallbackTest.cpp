// The callback marshaller: direct delivery on the calling thread, marshalled
// delivery on the creating thread through its hidden window (answered while
// that thread pumps, S_FALSE when it does not in time), one pending delivery
// per road, cancellation, the sample as a byte array (bounded by its buffer,
// not the callee's to free), the lifetimes of the marshaller, the user
// callback and the sample, and deliveries lost with their window's thread.
#include "CCallback.h"
#include "../../common/ThreadTestHelpers.h"

#include <oleauto.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The callback returns this value from both of its methods, so a caller that gets it back knows
// the call really reached the callback. S_OK or S_FALSE could have come from the marshaller
// itself.
const HRESULT kAnswer = 0x00040123;  // a success that is neither S_OK nor S_FALSE

struct EventCall
{
    DWORD thread;
    LONG type;
    double param1;
    double param2;
};

// The variant and its array are only lent for the call, so everything a test checks later is
// copied out here. The data member is kept for comparing addresses and is not read through
// afterwards.
struct DataCall
{
    DWORD thread;
    VARTYPE vt;
    const void* data;  // the array's data pointer as received
    std::string bytes;
    LONG size;
    LONG dims;
    LONG lower;
    LONG upper;
    LONG fileType, PID, streamType, PTSType;
    double PTS;
    LONG flags;
};

// The application's callback: records each call and the thread it came on,
// and signals m_called.
class TestCallback : public IVXFMpgSourceCallback
{
public:
    // Hands out a counted reference for the two interfaces it knows. The marshaller's hold on the
    // callback therefore shows up in Refs().
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVXFMpgSourceCallback)) {
            *ppv = static_cast<IVXFMpgSourceCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_nRef); }
    // Release never deletes, because the object is a local or a member of the test code. The count
    // is there to be read: back at 1 means that nobody but the test holds it.
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&m_nRef); }

    STDMETHODIMP DataAvailable(VARIANT* pData, LONG size, FileTypeConstants fileType, LONG PID, LONG streamType,
                               PTSTypeConstants PTSType, double PTS, LONG flags) override
    {
        // Zeroed first, so that a variant of another type leaves the dimension, the bounds and the
        // pointer at 0 instead of garbage.
        DataCall c = {};
        c.thread = GetCurrentThreadId();
        c.vt = V_VT(pData);
        c.size = size;
        c.fileType = fileType;
        c.PID = PID;
        c.streamType = streamType;
        c.PTSType = PTSType;
        c.PTS = PTS;
        c.flags = flags;
        // V_ARRAY may be read only when the type says that the variant holds an array, so the
        // exact type is tested first.
        if (c.vt == (VT_ARRAY | VT_UI1)) {
            SAFEARRAY* array = V_ARRAY(pData);
            c.dims = (LONG)SafeArrayGetDim(array);
            SafeArrayGetLBound(array, 1, &c.lower);
            SafeArrayGetUBound(array, 1, &c.upper);
            void* p = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(array, &p))) {
                c.data = p;
                // An array without elements may give a null pointer; the bytes then stay empty.
                // Otherwise the length comes from the inclusive bounds: 0 to 11 makes 11 - 0 + 1 =
                // 12 bytes.
                if (p)
                    c.bytes.assign(static_cast<const char*>(p), (size_t)(c.upper - c.lower + 1));
                SafeArrayUnaccessData(array);
            }
        }
        if (m_bDestroyArray) {
            // A careless callee: it tries to free what it was lent.
            m_hrDestroy = SafeArrayDestroy(V_ARRAY(pData));
            // Clearing a variant that holds an array destroys the array as well, so this is a
            // second way to free it. Both results are kept for the test to compare.
            m_hrClear = VariantClear(pData);
        }
        // Stored before the event is set, so that a thread woken by m_called finds the record in
        // place. The vectors have no lock; where a test lets two calls overlap, one is an event
        // and the other is data, which go to different vectors.
        m_data.push_back(c);
        SetEvent(m_called.Handle());
        return kAnswer;
    }
    STDMETHODIMP EventNotification(EventNotificationConstants type, double param1, double param2) override
    {
        // The order matters: record, signal, then hold. A test that waits for m_called knows that
        // the call is recorded and still inside the callback as long as m_pHold is not set.
        m_events.push_back({GetCurrentThreadId(), (LONG)type, param1, param2});
        SetEvent(m_called.Handle());
        if (m_pHold)
            m_pHold->Wait();
        return kAnswer;
    }

    LONG Refs() const { return m_nRef; }

    // Starts at 1 for the test's own reference, so a marshaller that holds the callback makes it
    // 2.
    LONG m_nRef = 1;
    TestEvent* m_pHold = nullptr;  // when set, event calls wait for it
    bool m_bDestroyArray = false;  // when set, data calls destroy the array they get
    HRESULT m_hrDestroy = S_OK;
    HRESULT m_hrClear = S_OK;
    std::vector<EventCall> m_events;
    std::vector<DataCall> m_data;
    TestEvent m_called;
};

// An object that is not a callback.
class NotACallback : public IUnknown
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Answers for IUnknown only, so a query for the callback interface fails with
        // E_NOINTERFACE. The object lives on a test's stack and does no counting, hence the fixed
        // results of AddRef and Release.
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// A sample over a byte string; GetPointer can be made to fail.
class TestSample : public IMediaSample
{
public:
    explicit TestSample(std::string bytes) : m_bytes(std::move(bytes)) {}
    // Offers no other interface, so the marshaller has to work with the plain IMediaSample
    // methods.
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_nRef); }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&m_nRef); }
    // Gives out the string's own storage, not a copy. A test can thus compare addresses to see
    // whether the bytes were copied on their way to the callback.
    STDMETHODIMP GetPointer(BYTE** pp) override
    {
        if (FAILED(m_hrPointer))
            return m_hrPointer;
        *pp = reinterpret_cast<BYTE*>(&m_bytes[0]);
        return S_OK;
    }
    // The buffer's true size, which stays right even when GetActualDataLength is told to report
    // something else.
    STDMETHODIMP_(LONG) GetSize() override { return (LONG)m_bytes.size(); }
    STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP IsSyncPoint() override { return S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    // Zero is a length that can be reported, so only a negative m_nActual means that the string's
    // size is used.
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_nActual >= 0 ? m_nActual : (LONG)m_bytes.size(); }
    STDMETHODIMP SetActualDataLength(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

    const BYTE* Data() const { return reinterpret_cast<const BYTE*>(m_bytes.data()); }
    LONG m_nRef = 1;
    HRESULT m_hrPointer = S_OK;
    LONG m_nActual = -1;  // the actual length it reports; the buffer's size when negative
    std::string m_bytes;
};

// Dispatches this thread's messages until handle is signalled or the bound
// passes; true when it was signalled.
bool PumpUntil(HANDLE handle, DWORD boundMs = kBoundMs)
{
    // The start is kept, not an end time, because the unsigned difference stays right when the
    // tick counter wraps: from 0xFFFFFFF0 to 0x10 is still 0x20, or 32 ms.
    DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        // The queue is emptied before the handle is looked at, so messages already posted get
        // dispatched even when the handle was signalled before the call.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // This is the only place where the handle's state decides the result. The wait at the end
        // of the loop may also be ended by the handle, but its result is not used, so the handle
        // has to stay signalled once it is set.
        if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0)
            return true;
        DWORD spent = GetTickCount() - start;
        if (spent >= boundMs)
            return false;
        // Sleeps until a message arrives, the handle is signalled or the rest of the bound is
        // over. The subtraction cannot wrap, since spent is below boundMs here.
        MsgWaitForMultipleObjects(1, &handle, FALSE, boundMs - spent, QS_ALLINPUT);
    }
}

// The marshaller's hidden window (a message-only window), if one exists.
HWND FindCallbackWindow()
{
    // Message-only windows are found only under HWND_MESSAGE. The first window with this class and
    // title is returned, so the answer is clear only while a single marshaller has its window;
    // both strings must match those the marshaller uses.
    return FindWindowExW(HWND_MESSAGE, nullptr, L"VESK MPEG-2 Demux Callback class", L"CCallback APC");
}

// Dispatches whatever is queued now.
void PumpPending()
{
    // Does not wait: it returns as soon as the queue is empty. Messages posted by a handler during
    // the loop are dispatched too, but one that another thread posts later is missed.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

// A call made on a thread of its own; the test thread decides whether it
// pumps its messages while waiting for it.
class OtherThreadCall
{
public:
    explicit OtherThreadCall(std::function<HRESULT()> call)
          : m_thread([this, call] {
                // Thread and result are written before m_done is set, so whoever has waited for
                // m_done can read both without a lock.
                m_nThread = GetCurrentThreadId();
                m_hr = call();
                m_done.Set();
            })
    {}
    // Waits without pumping: the creating thread does not answer meanwhile.
    bool WaitWithoutPumping() { return m_done.Wait(); }
    // Pumping on the creating thread is what lets a marshalled call be delivered and answered
    // while its caller is still waiting.
    bool WaitPumping() { return PumpUntil(m_done.Handle()); }
    // Has a meaning only after one of the waits returned true; until then it is E_UNEXPECTED.
    HRESULT Result() const { return m_hr; }
    DWORD Thread() const { return m_nThread; }

private:
    TestEvent m_done;
    HRESULT m_hr = E_UNEXPECTED;
    DWORD m_nThread = 0;
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread's function uses m_done, m_hr and m_nThread as soon as it runs.
    TestThread m_thread;
};

// Makes the marshaller on the test thread, which is therefore the creating thread: marshalled
// deliveries run only when the test pumps. Tear-down checks the reference counts, so each test
// also covers leaks.
class CCallbackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Starts as a failure, so that S_OK afterwards must have been written by the constructor.
        HRESULT hr = E_UNEXPECTED;
        m_pMarshaller = new CCallback(GetModuleHandleW(nullptr), &m_callback, &hr);
        ASSERT_NE(nullptr, m_pMarshaller);
        ASSERT_EQ(S_OK, hr);
        EXPECT_EQ(2, m_callback.Refs()) << "the marshaller holds the callback";
    }
    void TearDown() override
    {
        // Deliveries still posted hold the marshaller: let them run out.
        if (m_pMarshaller)
            m_pMarshaller->Release();
        // Has to come after the Release: a delivery still in the queue keeps its own reference,
        // and the marshaller lets go of the callback only when the last one is dropped. The counts
        // below would be too high without it.
        PumpPending();
        EXPECT_EQ(1, m_callback.Refs()) << "the marshaller must be gone and have released the callback";
        EXPECT_EQ(1, m_sample.m_nRef) << "every reference to the sample must be dropped";
    }

    // Sends the fixture's sample with fixed arguments, which ExpectData repeats. The flags are the
    // part that varies, so a test can tell which of several deliveries arrived.
    HRESULT SendData(LONG flags = 9)
    {
        return m_pMarshaller->DataAvailable(&m_sample, Mpeg2_Program_Stream, 0x1E0, 2, PTS_Valid, 12.5, flags);
    }
    // Checks everything SendData passes except the flags, which each test compares itself. The
    // thread is given by the caller, because it is what differs between direct and marshalled
    // delivery.
    void ExpectData(const DataCall& c, DWORD thread)
    {
        EXPECT_EQ(thread, c.thread);
        EXPECT_EQ(VT_ARRAY | VT_UI1, c.vt);
        // Equal addresses are a stronger check than equal bytes, which a copy would pass too.
        EXPECT_EQ(m_sample.Data(), c.data) << "the bytes are handed over without a copy";
        EXPECT_EQ(m_sample.m_bytes, c.bytes);
        EXPECT_EQ((LONG)m_sample.m_bytes.size(), c.size);
        EXPECT_EQ(1, c.dims);
        EXPECT_EQ(0, c.lower);
        EXPECT_EQ((LONG)Mpeg2_Program_Stream, c.fileType);
        EXPECT_EQ(0x1E0, c.PID);
        EXPECT_EQ(2, c.streamType);
        EXPECT_EQ((LONG)PTS_Valid, c.PTSType);
        EXPECT_EQ(12.5, c.PTS);
    }

    TestCallback m_callback;
    // The length is given because the text begins with zero bytes: 4 bytes, the 7 letters of
    // payload and a last byte make 12. Without it the string would end at the first zero and be
    // empty.
    TestSample m_sample{std::string("\x00\x00\x01\xE0payload\xFF", 12)};
    CCallback* m_pMarshaller = nullptr;
};

// --- Construction ----------------------------------------------------------

TEST(CCallbackConstruction, AnObjectWithoutTheCallbackInterfaceMakesNoWindowAndGetsNoCalls)
{
    NotACallback object;
    struct Case
    {
        const char* name;
        IUnknown* callback;
        HRESULT expected;
    };
    const Case cases[] = {{"not a callback", &object, E_NOINTERFACE}, {"null", nullptr, E_POINTER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as success, so that the expected failure must come from the constructor.
        HRESULT hr = S_OK;
        CCallback* marshaller = new CCallback(GetModuleHandleW(nullptr), c.callback, &hr);
        ASSERT_NE(nullptr, marshaller);
        EXPECT_EQ(c.expected, hr);
        EXPECT_EQ(nullptr, marshaller->GetCallback());
        // Without a callback both calls answer S_FALSE, meaning not delivered, and no error. The
        // caller can go on using the object it got from a failed construction.
        EXPECT_EQ(S_FALSE, marshaller->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0));
        EXPECT_EQ(S_FALSE, marshaller->DataAvailable(nullptr, 0, 0, 0, 0, 0, 0));
        // The constructor's failure does not free the object; the caller still owns one reference.
        // The 0 shows that the failed set-up left no other reference behind.
        EXPECT_EQ(0u, marshaller->Release());
    }
}

TEST_F(CCallbackTest, TheHiddenWindowBelongsToTheCreatingThreadAndItsClass)
{
    WNDCLASSW wc = {};
    // The class is registered under the module handle given to the constructor, so it is looked up
    // with the same handle.
    EXPECT_TRUE(GetClassInfoW(GetModuleHandleW(nullptr), L"VESK MPEG-2 Demux Callback class", &wc));
    HWND window = FindCallbackWindow();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(window, nullptr));
    EXPECT_FALSE(IsWindowVisible(window));

    IVXFMpgSourceCallback* callback = m_pMarshaller->GetCallback();
    EXPECT_EQ(static_cast<IVXFMpgSourceCallback*>(&m_callback), callback);
    // GetCallback adds a reference for its caller. The three are the test's own, the marshaller's
    // and the one just returned, which has to be released below.
    EXPECT_EQ(3, m_callback.Refs());
    callback->Release();
}

// --- The direct road -------------------------------------------------------

TEST_F(CCallbackTest, DirectCallsRunOnTheCallingThreadAndAnswerWithTheCallback)
{
    struct Case
    {
        const char* name;
        BOOL sameThread;
        bool fromOtherThread;
    };
    // Calls are marshalled only when the flag is set and the caller is not on the creating thread.
    // These are the three other combinations, and each must run directly.
    const Case cases[] = {
        {"another thread, no marshalling", FALSE, true},
        {"creating thread, no marshalling", FALSE, false},
        {"creating thread with call in same thread set", TRUE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_callback.m_events.clear();
        m_callback.m_data.clear();
        m_pMarshaller->SetCallInSameThread(c.sameThread);
        // Every event type runs directly, the answering ones and the others.
        const LONG types[] = {EVENTTYPE_REBUILDNEEDED, EVENTTYPE_CORRUPTEDPACKET};
        // Holds for the calls made on this thread; the branches for another thread replace it with
        // that thread's id.
        DWORD thread = GetCurrentThreadId();
        for (LONG type : types) {
            auto call = [&] { return m_pMarshaller->EventNotification(type, 1.5, -2.5); };
            HRESULT hr;
            if (c.fromOtherThread) {
                OtherThreadCall other(call);
                // Waiting without pumping is part of the check: a call that went through the
                // window would get no answer here, and the result could not be kAnswer.
                ASSERT_TRUE(other.WaitWithoutPumping());
                hr = other.Result();
                thread = other.Thread();
            } else {
                hr = call();
            }
            EXPECT_EQ(kAnswer, hr);
            ASSERT_EQ(1u, m_callback.m_events.size());
            EXPECT_EQ(thread, m_callback.m_events[0].thread);
            EXPECT_EQ(type, m_callback.m_events[0].type);
            EXPECT_EQ(1.5, m_callback.m_events[0].param1);
            EXPECT_EQ(-2.5, m_callback.m_events[0].param2);
            // Emptied for each type, so that the count of 1 and the index 0 always refer to the
            // call just made.
            m_callback.m_events.clear();
        }

        HRESULT hr;
        if (c.fromOtherThread) {
            OtherThreadCall other([&] { return SendData(); });
            ASSERT_TRUE(other.WaitWithoutPumping());
            hr = other.Result();
            thread = other.Thread();
        } else {
            hr = SendData();
        }
        EXPECT_EQ(kAnswer, hr);
        ASSERT_EQ(1u, m_callback.m_data.size());
        ExpectData(m_callback.m_data[0], thread);
        EXPECT_EQ(9, m_callback.m_data[0].flags);
    }
}

TEST_F(CCallbackTest, WhileADirectEventRunsFurtherEventsAreRefusedAndDataStillGoes)
{
    // Declared before the thread's call, so that it outlives the call that waits on it.
    TestEvent hold;
    m_callback.m_pHold = &hold;
    OtherThreadCall running([&] { return m_pMarshaller->EventNotification(EVENTTYPE_SIZECHANGED, 1, 2); });
    // Makes sure that the first event is inside the callback. Without this wait the next event
    // could get there first and be delivered.
    ASSERT_TRUE(m_callback.m_called.Wait());
    // Events and data each have their own road. The event road is taken by the call that is still
    // held, while the data call below finds its road free.
    EXPECT_EQ(S_FALSE, m_pMarshaller->EventNotification(EVENTTYPE_ENDOFSTREAM, 0, 0));
    EXPECT_EQ(kAnswer, SendData());
    hold.Set();
    // The call must have ended before m_pHold is cleared, because the callback reads that pointer
    // on the other thread.
    ASSERT_TRUE(running.WaitWithoutPumping());
    EXPECT_EQ(kAnswer, running.Result());
    m_callback.m_pHold = nullptr;
    // Only the held event was recorded; the refused one never reached the callback.
    ASSERT_EQ(1u, m_callback.m_events.size());
    EXPECT_EQ(kAnswer, m_pMarshaller->EventNotification(EVENTTYPE_ENDOFSTREAM, 0, 0)) << "free again";
}

TEST_F(CCallbackTest, DirectDataWithoutASampleIsAnEmptyArrayAndAPointerFailureIsTheAnswer)
{
    // A null sample is allowed. The callback still gets a byte array of one dimension, with bounds
    // 0 and -1, which makes -1 - 0 + 1 = 0 elements.
    EXPECT_EQ(kAnswer, m_pMarshaller->DataAvailable(nullptr, 1, 2, 3, 4, 5.0, 6));
    ASSERT_EQ(1u, m_callback.m_data.size());
    EXPECT_EQ(VT_ARRAY | VT_UI1, m_callback.m_data[0].vt);
    EXPECT_EQ(0, m_callback.m_data[0].size);
    EXPECT_EQ(-1, m_callback.m_data[0].upper) << "no elements";
    EXPECT_EQ(6, m_callback.m_data[0].flags);

    // When the sample cannot give its pointer, its error code goes back to the caller unchanged.
    m_sample.m_hrPointer = E_UNEXPECTED;
    EXPECT_EQ(E_UNEXPECTED, SendData());
    EXPECT_EQ(1u, m_callback.m_data.size()) << "the callback is not called";
}

TEST_F(CCallbackTest, TheArrayCoversAtMostTheBufferAndCannotBeFreedByTheCallee)
{
    // A sample that reports more data than its buffer holds is handed over
    // with its buffer's bytes only.
    m_sample.m_nActual = (LONG)m_sample.m_bytes.size() + 100;
    EXPECT_EQ(kAnswer, SendData());
    ASSERT_EQ(1u, m_callback.m_data.size());
    ExpectData(m_callback.m_data[0], GetCurrentThreadId());
    // The sample claims 12 + 100 = 112 bytes but has 12, so the upper bound must be 11. A bound of
    // 111 would let the callee read past the end of the buffer.
    EXPECT_EQ((LONG)m_sample.m_bytes.size() - 1, m_callback.m_data[0].upper);
    m_sample.m_nActual = -1;

    // The array is lent for the call: destroying it or clearing the variant
    // is refused, and the sample's bytes and the heap stay whole.
    const std::string before = m_sample.m_bytes;
    // SafeArrayDestroy and VariantClear refuse an array that is locked. The callback has already
    // undone its own access at that point, so the lock that stops them is one held for the length
    // of the call.
    m_callback.m_bDestroyArray = true;
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(kAnswer, SendData());
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, m_callback.m_hrDestroy);
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, m_callback.m_hrClear);
    EXPECT_EQ(before, m_sample.m_bytes);
    // The array's data belongs to the sample's string. Had it been freed through the array, the
    // heap could be damaged without any other check noticing.
    EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr));
    m_callback.m_bDestroyArray = false;
    EXPECT_EQ(kAnswer, SendData()) << "the road stays open";
}

// --- The marshalled road ---------------------------------------------------

TEST_F(CCallbackTest, MarshalledCallsRunOnThePumpingCreatingThreadAndBringBackItsAnswer)
{
    m_pMarshaller->SetCallInSameThread(TRUE);
    // For these two types the caller waits for the callback's result, as the next test shows is
    // not so for every event.
    const LONG answering[] = {EVENTTYPE_REBUILDNEEDED, EVENTTYPE_PROGRAMMAPPACKET};
    for (LONG type : answering) {
        SCOPED_TRACE(type);
        m_callback.m_events.clear();
        OtherThreadCall other([&] { return m_pMarshaller->EventNotification(type, 3.0, 4.0); });
        // The delivery runs inside this pump, on the test thread, while the other thread waits for
        // the answer.
        ASSERT_TRUE(other.WaitPumping());
        EXPECT_EQ(kAnswer, other.Result());
        ASSERT_EQ(1u, m_callback.m_events.size());
        EXPECT_EQ(GetCurrentThreadId(), m_callback.m_events[0].thread);
        EXPECT_EQ(type, m_callback.m_events[0].type);
        EXPECT_EQ(3.0, m_callback.m_events[0].param1);
        EXPECT_EQ(4.0, m_callback.m_events[0].param2);
    }

    OtherThreadCall data([&] { return SendData(5); });
    ASSERT_TRUE(data.WaitPumping());
    EXPECT_EQ(kAnswer, data.Result());
    ASSERT_EQ(1u, m_callback.m_data.size());
    ExpectData(m_callback.m_data[0], GetCurrentThreadId());
    // The flags 5 differ from the default 9, so they show that the caller's value came through the
    // message.
    EXPECT_EQ(5, m_callback.m_data[0].flags);
}

TEST_F(CCallbackTest, AMarshalledEventThatNeedsNoAnswerReturnsAtOnceAndRunsLater)
{
    m_pMarshaller->SetCallInSameThread(TRUE);
    OtherThreadCall other([&] { return m_pMarshaller->EventNotification(EVENTTYPE_CORRUPTEDPACKET, 7.0, 8.0); });
    // The creating thread does not pump: the call must come back by itself.
    ASSERT_TRUE(other.WaitWithoutPumping());
    // S_FALSE does not mean that the event was lost: it is queued, and there is no answer to give
    // yet.
    EXPECT_EQ(S_FALSE, other.Result());
    // Nothing can have been delivered, since delivery needs this thread to dispatch. That is also
    // why the vector can be read here without a lock.
    EXPECT_TRUE(m_callback.m_events.empty());

    ASSERT_TRUE(PumpUntil(m_callback.m_called.Handle()));
    ASSERT_EQ(1u, m_callback.m_events.size());
    EXPECT_EQ(GetCurrentThreadId(), m_callback.m_events[0].thread);
    EXPECT_EQ((LONG)EVENTTYPE_CORRUPTEDPACKET, m_callback.m_events[0].type);
    EXPECT_EQ(7.0, m_callback.m_events[0].param1);
    EXPECT_EQ(8.0, m_callback.m_events[0].param2);
}

TEST_F(CCallbackTest, AnUnansweredEventExpiresAndBlocksTheEventRoadUntilDelivered)
{
    m_pMarshaller->SetCallInSameThread(TRUE);
    OtherThreadCall first([&] { return m_pMarshaller->EventNotification(EVENTTYPE_REBUILDNEEDED, 1.0, 2.0); });
    // The call comes back only because the marshaller gives up its own wait. Its message stays in
    // the queue and the event stays pending.
    ASSERT_TRUE(first.WaitWithoutPumping());
    EXPECT_EQ(S_FALSE, first.Result()) << "no answer in time";
    EXPECT_TRUE(m_callback.m_events.empty());

    // Still pending: every further event is refused at once, from any thread,
    // while the data road stays open.
    OtherThreadCall second([&] { return m_pMarshaller->EventNotification(EVENTTYPE_ENDOFSTREAM, 5.0, 6.0); });
    ASSERT_TRUE(second.WaitWithoutPumping());
    EXPECT_EQ(S_FALSE, second.Result());
    // A call on the creating thread would run directly, but it is refused as well: the pending
    // event blocks the road for direct calls too.
    EXPECT_EQ(S_FALSE, m_pMarshaller->EventNotification(EVENTTYPE_SIZECHANGED, 0, 0));
    EXPECT_EQ(kAnswer, SendData()) << "direct data on the creating thread";

    // The late delivery carries the first event only; then the road is free.
    ASSERT_TRUE(PumpUntil(m_callback.m_called.Handle()));
    // Empties the queue once more, so that a second event posted by mistake would show up in the
    // count below.
    PumpPending();
    ASSERT_EQ(1u, m_callback.m_events.size());
    EXPECT_EQ((LONG)EVENTTYPE_REBUILDNEEDED, m_callback.m_events[0].type);
    EXPECT_EQ(1.0, m_callback.m_events[0].param1);
    EXPECT_EQ(kAnswer, m_pMarshaller->EventNotification(EVENTTYPE_SIZECHANGED, 0, 0));
    // One late delivery and one direct call make 2; neither of the refused events was kept for
    // later.
    EXPECT_EQ(2u, m_callback.m_events.size());
}

TEST_F(CCallbackTest, UnansweredDataKeepsItsSampleUntilTheCreatingThreadDeliversIt)
{
    m_pMarshaller->SetCallInSameThread(TRUE);
    OtherThreadCall first([&] { return SendData(1); });
    ASSERT_TRUE(first.WaitWithoutPumping());
    EXPECT_EQ(S_FALSE, first.Result());
    // One reference is the test's, the other the pending delivery's. The caller has already
    // returned, so without that reference the sample could be gone before its bytes are read.
    EXPECT_EQ(2, m_sample.m_nRef) << "the pending sample is held";

    // A second sample, so that its own count shows whether the refused call kept a reference to
    // it.
    TestSample other(std::string("other"));
    OtherThreadCall second(
        [&] { return m_pMarshaller->DataAvailable(&other, Mpeg2_Other_Stream, 1, 1, PTS_Invalid, 0, 2); });
    ASSERT_TRUE(second.WaitWithoutPumping());
    EXPECT_EQ(S_FALSE, second.Result());
    EXPECT_EQ(1, other.m_nRef) << "a refused delivery keeps nothing";
    EXPECT_EQ(S_FALSE, SendData(3)) << "refused on the creating thread too";

    ASSERT_TRUE(PumpUntil(m_callback.m_called.Handle()));
    ASSERT_EQ(1u, m_callback.m_data.size());
    ExpectData(m_callback.m_data[0], GetCurrentThreadId());
    // The flags 1 belong to the first call. The refused calls carried 2 and 3 and must not have
    // replaced the pending values.
    EXPECT_EQ(1, m_callback.m_data[0].flags);
    EXPECT_EQ(1, m_sample.m_nRef);
}

// --- Cancellation ----------------------------------------------------------

TEST_F(CCallbackTest, CancelStopsDataAndCutsMarshalledWaitsShort)
{
    m_pMarshaller->SetCancel(TRUE);
    EXPECT_EQ(S_FALSE, SendData()) << "direct data while cancelled";
    EXPECT_TRUE(m_callback.m_data.empty());
    // Cancelling stops data before it reaches the callback, while a direct event is still
    // delivered and answered.
    EXPECT_EQ(kAnswer, m_pMarshaller->EventNotification(EVENTTYPE_DISCONTINUITY, 0, 0)) << "events still go";

    m_pMarshaller->SetCallInSameThread(TRUE);
    OtherThreadCall other([&] { return m_pMarshaller->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0); });
    ASSERT_TRUE(other.WaitWithoutPumping());
    EXPECT_EQ(S_FALSE, other.Result());
    // Cancelling ended the caller's wait, not the event: its message is still queued and blocks
    // the event road until it is dispatched here.
    ASSERT_TRUE(PumpUntil(m_callback.m_called.Handle()));

    m_pMarshaller->SetCancel(FALSE);
    m_pMarshaller->SetCallInSameThread(FALSE);
    EXPECT_EQ(kAnswer, SendData());
    // Only the last call is counted; data refused during the cancellation is not sent afterwards.
    EXPECT_EQ(1u, m_callback.m_data.size());
}

TEST_F(CCallbackTest, DataCancelledWhileItsMessageWaitsIsDropped)
{
    m_pMarshaller->SetCallInSameThread(TRUE);
    OtherThreadCall first([&] { return SendData(); });
    ASSERT_TRUE(first.WaitWithoutPumping());
    EXPECT_EQ(S_FALSE, first.Result());

    // Set after the message was posted, so the check has to be made again at delivery and not only
    // when the call comes in.
    m_pMarshaller->SetCancel(TRUE);
    PumpPending();
    EXPECT_TRUE(m_callback.m_data.empty());
    // Dropping the delivery must also release the sample and free the road; the second call below
    // depends on the latter.
    EXPECT_EQ(1, m_sample.m_nRef);

    m_pMarshaller->SetCancel(FALSE);
    OtherThreadCall second([&] { return SendData(); });
    ASSERT_TRUE(second.WaitPumping());
    EXPECT_EQ(kAnswer, second.Result()) << "the road is free again";
    EXPECT_EQ(1u, m_callback.m_data.size());
}

// --- Lifetimes -------------------------------------------------------------

TEST_F(CCallbackTest, APostedDeliveryKeepsTheMarshallerAliveUntilItRuns)
{
    m_pMarshaller->SetCallInSameThread(TRUE);
    OtherThreadCall other([&] { return m_pMarshaller->EventNotification(EVENTTYPE_DECODINGSTOPPED, 0, 0); });
    ASSERT_TRUE(other.WaitWithoutPumping());
    // The 1 that is left is the reference of the posted message. It keeps the marshaller valid
    // until its window has handled that message.
    EXPECT_EQ(1u, m_pMarshaller->Release()) << "the posted delivery still holds it";
    // The fixture's reference is given up, so tear-down must not release it again.
    m_pMarshaller = nullptr;
    EXPECT_EQ(2, m_callback.Refs()) << "still held by the marshaller";

    PumpPending();
    ASSERT_EQ(1u, m_callback.m_events.size());
    EXPECT_EQ(GetCurrentThreadId(), m_callback.m_events[0].thread);
    EXPECT_EQ(1, m_callback.Refs()) << "the marshaller went with its last message";
    // The window goes together with the marshaller, so nothing is left to be found.
    EXPECT_EQ(nullptr, FindCallbackWindow());
}

// A marshaller whose window belongs to a thread of its own, which never
// dispatches a message: with endOnPost the thread ends as soon as a message
// reaches its queue (and the message with it), otherwise when End is called.
class WindowThread
{
public:
    WindowThread(TestCallback* callback, bool endOnPost)
          : m_thread([this, callback, endOnPost] {
                HRESULT hr = E_UNEXPECTED;
                m_pMarshaller = new CCallback(GetModuleHandleW(nullptr), callback, &hr);
                m_hr = hr;
                m_made.Set();
                // A posted message ends this wait without being taken from the queue. The thread
                // function then returns, and Windows destroys the thread's window and queue with
                // the message still in it.
                if (endOnPost)
                    MsgWaitForMultipleObjects(0, nullptr, FALSE, kBoundMs, QS_POSTMESSAGE);
                else
                    m_end.Wait();
            })
    {
        // Until this returns, m_pMarshaller and m_hr may still be written by the new thread.
        m_made.Wait();
    }
    void End()
    {
        // Has no effect on a thread that ends on a post, as it does not wait for m_end. After the
        // join the window is surely gone, which the callers rely on.
        m_end.Set();
        m_thread.Join();
    }
    // Made on the window's thread but not released by this class: it outlives the thread, and the
    // test drops the last reference.
    CCallback* m_pMarshaller = nullptr;
    HRESULT m_hr = E_UNEXPECTED;

private:
    TestEvent m_made;
    TestEvent m_end;
    // Last for the same reason as in OtherThreadCall: the thread writes to the members above,
    // whose initial values must be set before it starts.
    TestThread m_thread;
};

// A marshaller of a window thread that never dispatches, asked to marshal.
struct LostWindowCase
{
    explicit LostWindowCase(bool endOnPost) : owner(&callback, endOnPost), marshaller(owner.m_pMarshaller)
    {
        EXPECT_EQ(S_OK, owner.m_hr);
        // The test thread did not create this marshaller, so with the flag set its own calls are
        // marshalled to the window thread.
        marshaller->SetCallInSameThread(TRUE);
    }
    HRESULT SendData() { return marshaller->DataAvailable(&sample, Mpeg2_Program_Stream, 1, 2, PTS_Valid, 0, 0); }
    // Direct calls of both roads, which answer only when the roads are free.
    void ExpectDirectCallsGoThrough()
    {
        // Turns marshalling off, so that no window is needed. Each road is used exactly once,
        // which the tests count on when they compare the number of recorded calls.
        marshaller->SetCallInSameThread(FALSE);
        EXPECT_EQ(kAnswer, marshaller->EventNotification(EVENTTYPE_DISCONTINUITY, 0, 0));
        EXPECT_EQ(kAnswer, SendData());
    }

    // The order of these members matters: owner is built with the address of callback, and
    // marshaller is read from owner once the window thread has made it.
    TestCallback callback;
    TestSample sample{std::string("lost")};
    WindowThread owner;
    CCallback* marshaller;
};

TEST(CCallbackWindowThread, ADeliveryLostWithTheWindowsThreadIsClaimedByItsCaller)
{
    for (bool data : {true, false}) {
        SCOPED_TRACE(data ? "data" : "event");
        LostWindowCase c(true);
        // The message goes down with the thread; the caller's wait runs out
        // and it finds the window gone.
        HRESULT hr = data ? c.SendData() : c.marshaller->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0);
        // The caller gets the same answer as for a delivery nobody answered in time; a lost window
        // is not reported as an error.
        EXPECT_EQ(S_FALSE, hr);
        c.owner.End();
        EXPECT_EQ(1, c.sample.m_nRef) << "the pending sample is dropped";
        c.ExpectDirectCallsGoThrough();
        // The 1 in each list is the direct call made just above. The lost delivery itself never
        // ran.
        EXPECT_EQ(1u, c.callback.m_events.size());
        EXPECT_EQ(1u, c.callback.m_data.size());
        // The lost message held a reference too. If the caller had not taken it back, this would
        // be above 0 and the marshaller would leak.
        EXPECT_EQ(0u, c.marshaller->Release()) << "no posted reference is left";
        EXPECT_EQ(1, c.callback.Refs());
    }
}

TEST(CCallbackWindowThread, LostDeliveriesNobodyWaitsForAreClaimedByTheNextCallerOrTheLastRelease)
{
    for (bool nextCaller : {true, false}) {
        SCOPED_TRACE(nextCaller ? "next caller" : "last release");
        // The window thread stays until End is called, so both deliveries can be left pending
        // before their window disappears.
        LostWindowCase c(false);
        // Posted while the window lives: the event returns at once, the data
        // after its wait; both stay pending.
        EXPECT_EQ(S_FALSE, c.marshaller->EventNotification(EVENTTYPE_CORRUPTEDPACKET, 0, 0));
        EXPECT_EQ(S_FALSE, c.SendData());
        EXPECT_EQ(2, c.sample.m_nRef);
        EXPECT_EQ(S_FALSE, c.marshaller->EventNotification(EVENTTYPE_ENDOFSTREAM, 0, 0)) << "still pending";
        // Both messages vanish here with no caller waiting for them, so nobody notices the loss
        // until the marshaller is used again.
        c.owner.End();

        if (nextCaller) {
            // Marshalled calls have no window to go to, but they free the
            // roads.
            EXPECT_EQ(S_FALSE, c.marshaller->EventNotification(EVENTTYPE_CORRUPTEDPACKET, 0, 0));
            EXPECT_EQ(S_FALSE, c.SendData());
            // The new call also sends the sample, so a count of 1 shows both that the old delivery
            // let go of it and that the new one kept nothing.
            EXPECT_EQ(1, c.sample.m_nRef);
            c.ExpectDirectCallsGoThrough();
        }
        // In the second round nobody has cleaned up before. A plain decrement could not reach 0
        // while references of lost messages are counted, so the release has to claim them itself.
        EXPECT_EQ(0u, c.marshaller->Release()) << "the marshaller goes with its last reference";
        EXPECT_EQ(1, c.sample.m_nRef);
        EXPECT_EQ(1, c.callback.Refs()) << "and releases the callback";
    }
}

TEST_F(CCallbackTest, MessagesThatDoNotNameTheMarshallerAreIgnored)
{
    HWND window = FindCallbackWindow();
    ASSERT_NE(nullptr, window);
    TestCallback unrelated;
    // The LPARAM is a valid pointer to the wrong kind of object. The window must compare it with
    // its own marshaller and not use what it points to.
    ASSERT_TRUE(PostMessageW(window, CCallback::WM_CALLBACK_EVENT, 0, reinterpret_cast<LPARAM>(&unrelated)));
    ASSERT_TRUE(PostMessageW(window, CCallback::WM_CALLBACK_DATA, 0, 0));
    PumpPending();
    EXPECT_TRUE(m_callback.m_events.empty());
    // The foreign object was neither kept nor released.
    EXPECT_EQ(1, unrelated.Refs());
    // The road was free before, and the ignored messages must not have changed its state.
    EXPECT_EQ(kAnswer, m_pMarshaller->EventNotification(EVENTTYPE_DISCONTINUITY, 0, 0));
}

TEST_F(CCallbackTest, SetCallbackSwitchesTheCallbackAndTheWindow)
{
    HWND oldWindow = FindCallbackWindow();
    ASSERT_NE(nullptr, oldWindow);
    EXPECT_EQ(S_OK, m_pMarshaller->SetCallback(&m_callback)) << "the same callback changes nothing";
    EXPECT_EQ(2, m_callback.Refs());
    // If setting the same callback had asked for the window to be destroyed, that message would
    // run now and the next check would catch it.
    PumpPending();
    EXPECT_TRUE(IsWindow(oldWindow));

    TestCallback next;
    EXPECT_EQ(S_OK, m_pMarshaller->SetCallback(&next));
    EXPECT_EQ(1, m_callback.Refs()) << "the old callback is released";
    EXPECT_EQ(2, next.Refs());
    // The old window is still there when SetCallback returns. It goes only when its thread
    // dispatches, so the check has to follow the pump.
    PumpPending();
    EXPECT_FALSE(IsWindow(oldWindow)) << "the old window is destroyed on its thread";
    // The search returns the first match, so it is made after the old window has been destroyed.
    HWND newWindow = FindCallbackWindow();
    ASSERT_NE(nullptr, newWindow);
    EXPECT_NE(oldWindow, newWindow);

    IVXFMpgSourceCallback* current = m_pMarshaller->GetCallback();
    EXPECT_EQ(static_cast<IVXFMpgSourceCallback*>(&next), current);
    current->Release();

    m_pMarshaller->SetCallInSameThread(TRUE);
    OtherThreadCall other([&] { return m_pMarshaller->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0); });
    // The marshalled call must travel through the new window and reach the new callback, which the
    // two lists below tell apart.
    ASSERT_TRUE(other.WaitPumping());
    EXPECT_EQ(kAnswer, other.Result());
    EXPECT_TRUE(m_callback.m_events.empty());
    ASSERT_EQ(1u, next.m_events.size());
    EXPECT_EQ(GetCurrentThreadId(), next.m_events[0].thread);

    // Back to the fixture's callback, so that tear-down finds it held.
    EXPECT_EQ(S_OK, m_pMarshaller->SetCallback(&m_callback));
    // This callback lives on the test's stack, while the marshaller lives until tear-down, so the
    // marshaller must have let go of it before the test returns.
    EXPECT_EQ(1, next.Refs());
}

}  // namespace
