/*
 * Hands samples and events to a callback, either directly on the calling thread or, when
 * marshalling is switched on and the caller is on another thread, through a message posted to a
 * hidden window. Data and events each have one slot of argument members, guarded by a lock of
 * their own, and an idle event that is reset while a delivery is under way. A poster fills the
 * slot, takes a reference for the message and may wait; the window procedure makes the call,
 * stores the result and sets the idle event. If the window dies first, the delivery is claimed,
 * which frees the slot and drops that reference.
 */
#include "CCallback.h"
#include "CAutoLock.h"

#include <oleauto.h>

namespace {

const WCHAR kClassName[] = L"VESK MPEG-2 Demux Callback class";
const WCHAR kWindowName[] = L"CCallback APC";

}  // namespace

const WCHAR* CCallback::WindowClassName()
{
    return kClassName;
}

// The reference count starts at 1 for the creator. On failure the object still exists, but without
// a window, so deliveries answer S_FALSE; the caller learns of it only through phr.
CCallback::CCallback(HINSTANCE instance, IUnknown* callback, HRESULT* phr)
      : m_pPendingSample(nullptr), m_bDataPosted(FALSE), m_hDataWindow(nullptr), m_pCallback(nullptr), m_nRef(1),
        m_evCancel(TRUE), m_bCancelled(FALSE), m_hrData(S_FALSE), m_evDataIdle(TRUE), m_nFileType(0), m_nPID(0),
        m_nStreamType(0), m_nPTSType(0), m_nPTS(0), m_nDataFlags(0), m_hrEvent(S_FALSE), m_evEventIdle(TRUE),
        m_bEventPosted(FALSE), m_hEventWindow(nullptr), m_nEventType(0), m_nParam1(0), m_nParam2(0), m_hWnd(nullptr),
        m_nCreatingThread(0), m_bCallInSameThread(FALSE), m_hInstance(instance)
{
    HRESULT hr = S_OK;
    if (!(HANDLE)m_evCancel || !(HANDLE)m_evDataIdle || !(HANDLE)m_evEventIdle) {
        hr = E_OUTOFMEMORY;
    } else {
        // Both slots start free; with the idle events unset every delivery would be turned away as
        // busy.
        m_evDataIdle.Set();
        m_evEventIdle.Set();
        hr = callback ? callback->QueryInterface(IID_IVXFMpgSourceCallback, reinterpret_cast<void**>(&m_pCallback))
                      : E_POINTER;
        if (FAILED(hr)) {
            m_pCallback = nullptr;
        } else {
            // Thread and window belong together: messages posted to the window run on the thread
            // that created it, which must therefore pump messages.
            m_nCreatingThread = GetCurrentThreadId();
            m_hWnd = CreateCallbackWindow();
            if (!m_hWnd)
                hr = E_OUTOFMEMORY;
        }
    }
    if (phr)
        *phr = hr;
}

CCallback::~CCallback()
{
    if (m_hWnd) {
        // A message that still names this object finds it gone.
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyCallbackWindow(m_hWnd);
    }
    if (m_pCallback)
        m_pCallback->Release();
    if (m_pPendingSample)
        m_pPendingSample->Release();
}

ULONG CCallback::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_nRef);
}

ULONG CCallback::Release()
{
    // When this reference and those of posted deliveries may be all that is
    // left, deliveries whose window is gone are claimed first: nothing else
    // would release their references. The claim runs while this reference
    // still keeps the object alive.
    if (InterlockedCompareExchange(&m_nRef, 0, 0) <= 1 + MAX_POSTED)
        ClaimLostDeliveries();
    // ReleaseClaimed calls Release again from within the claim above. That ends because a claim
    // clears the posted flag, so the nested call finds nothing more to claim.
    LONG n = InterlockedDecrement(&m_nRef);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

// Must be called with m_csData held. Answers how many references the caller has to drop and hands
// over the sample; both are released only after unlocking, since a release can run foreign code or
// delete this object.
int CCallback::ClaimLostDataUnlocked(IMediaSample** sample)
{
    *sample = nullptr;
    // Tests the window the message was posted to, not m_hWnd, which SetCallback may have replaced
    // since. Messages of a destroyed window are discarded, so nobody else will finish this
    // delivery.
    if (!m_bDataPosted || IsWindow(m_hDataWindow))
        return 0;
    m_bDataPosted = FALSE;
    *sample = m_pPendingSample;
    m_pPendingSample = nullptr;
    m_hrData = S_FALSE;
    // Frees the slot and wakes a poster still waiting, which then reads S_FALSE.
    m_evDataIdle.Set();
    return 1;
}

// The same for the event slot, with m_csEvent held; there is no sample to hand over.
int CCallback::ClaimLostEventUnlocked()
{
    if (!m_bEventPosted || IsWindow(m_hEventWindow))
        return 0;
    m_bEventPosted = FALSE;
    m_hrEvent = S_FALSE;
    m_evEventIdle.Set();
    return 1;
}

int CCallback::ClaimLostDeliveries()
{
    IMediaSample* sample = nullptr;
    int claimed = 0;
    m_csData.Lock();
    claimed += ClaimLostDataUnlocked(&sample);
    m_csData.Unlock();
    m_csEvent.Lock();
    claimed += ClaimLostEventUnlocked();
    m_csEvent.Unlock();
    // Comes after both locks are left, because dropping the references could otherwise delete the
    // object while it holds one.
    ReleaseClaimed(sample, claimed);
    return claimed;
}

// The window belongs to the calling thread, so this decides where marshalled deliveries run.
HWND CCallback::CreateCallbackWindow()
{
    WNDCLASSW wc = {};
    if (!GetClassInfoW(m_hInstance, kClassName, &wc)) {
        wc = WNDCLASSW{};
        wc.lpfnWndProc = &CCallback::WindowProc;
        wc.hInstance = m_hInstance;
        wc.lpszClassName = kClassName;
        // Another thread may have registered it meanwhile: creating the
        // window tells.
        RegisterClassW(&wc);
    }
    // A message-only window: it needs no display, shows nowhere and gets no
    // broadcasts; all it does is receive the posted deliveries.
    HWND window = CreateWindowExW(0, kClassName, kWindowName, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, HWND_MESSAGE, nullptr, m_hInstance, nullptr);
    // The window procedure serves only messages that name this marshaller.
    if (window)
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return window;
}

void CCallback::DestroyCallbackWindow(HWND window)
{
    // Only the owning thread can destroy a window; any other asks it to.
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        DestroyWindow(window);
    else
        PostMessageW(window, WM_CALLBACK_DESTROY, 0, 0);
}

// Answers a reference the caller must release, or null. SetCallback changes the pointer with both
// locks held, so holding either one is enough to read it.
IVXFMpgSourceCallback* CCallback::GetCallback()
{
    CAutoLock lock(&m_csEvent);
    if (m_pCallback)
        m_pCallback->AddRef();
    return m_pCallback;
}

// Moves marshalled deliveries to the calling thread along with the new callback, which may be
// null. If no window can be made, the old callback and window stay in use.
HRESULT CCallback::SetCallback(IVXFMpgSourceCallback* callback)
{
    IVXFMpgSourceCallback* old = nullptr;
    {
        // Data lock first, then event lock. This is the one place that nests them; code that needs
        // both must keep the order to avoid a deadlock.
        CAutoLock dataLock(&m_csData);
        CAutoLock eventLock(&m_csEvent);
        // Setting the current callback again changes nothing, not even the thread the deliveries
        // run on.
        if (callback == m_pCallback)
            return S_OK;
        HWND window = CreateCallbackWindow();
        if (!window)
            return E_OUTOFMEMORY;
        // Posted, not destroyed here: deliveries already posted to the old
        // window come first and still drop their references.
        if (m_hWnd)
            PostMessageW(m_hWnd, WM_CALLBACK_DESTROY, 0, 0);
        m_hWnd = window;
        m_nCreatingThread = GetCurrentThreadId();
        old = m_pCallback;
        m_pCallback = callback;
        if (callback)
            callback->AddRef();
    }
    // Released outside the locks, because the old callback's last release may run foreign code.
    if (old)
        old->Release();
    return S_OK;
}

void CCallback::SetCallInSameThread(BOOL sameThread)
{
    InterlockedExchange(&m_bCallInSameThread, sameThread ? TRUE : FALSE);
}

// The flag turns away new data and drops data still queued. The event ends waits in progress,
// including those for event notifications, which the flag does not block.
void CCallback::SetCancel(BOOL cancel)
{
    InterlockedExchange(&m_bCancelled, cancel ? TRUE : FALSE);
    if (cancel)
        m_evCancel.Set();
    else
        m_evCancel.Reset();
}

// False on the creating thread even when marshalling is on: that thread would wait for a message
// only it can handle. Callers hold one of the locks, so the thread id can't change meanwhile.
bool CCallback::Marshalled() const
{
    return InterlockedCompareExchange(const_cast<LONG*>(&m_bCallInSameThread), 0, 0) &&
           GetCurrentThreadId() != m_nCreatingThread;
}

bool CCallback::WaitForAnswer(HANDLE idle)
{
    // The idle event comes first, so it wins when both are signalled. The callers ignore the
    // result and look at the slot again under the lock.
    HANDLE handles[2] = {idle, m_evCancel};
    return WaitForMultipleObjects(2, handles, FALSE, MARSHAL_WAIT_MS) == WAIT_OBJECT_0;
}

// A notification that finds the slot busy is not queued but answered with S_FALSE. This also
// covers a callback that raises another event from inside its own call.
HRESULT CCallback::EventNotification(LONG eventType, double param1, double param2)
{
    m_csEvent.Lock();
    int lost = ClaimLostEventUnlocked();
    if (!m_evEventIdle.Check() || !m_hWnd) {
        m_csEvent.Unlock();
        ReleaseClaimed(nullptr, lost);
        return S_FALSE;
    }

    if (Marshalled()) {
        m_nEventType = eventType;
        m_nParam1 = param1;
        m_nParam2 = param2;
        m_hrEvent = S_FALSE;
        m_evEventIdle.Reset();
        // This reference belongs to the message and keeps the object alive until the window
        // procedure, a claim or the failed post below drops it.
        AddRef();
        // Posted under the lock, so that the window procedure finds the
        // delivery marked and a failed post is undone before anyone looks.
        m_bEventPosted = TRUE;
        m_hEventWindow = m_hWnd;
        if (!PostMessageW(m_hWnd, WM_CALLBACK_EVENT, 0, reinterpret_cast<LPARAM>(this))) {
            // The window is gone with its thread: nobody will answer.
            m_bEventPosted = FALSE;
            m_evEventIdle.Set();
            lost++;
        }
        // Copied under the lock, since the window procedure may clear the flag as soon as it is
        // left.
        const bool posted = m_bEventPosted != FALSE;
        m_csEvent.Unlock();
        ReleaseClaimed(nullptr, lost);
        // Only these two event types wait for the callback's answer; the others return S_FALSE at
        // once and are delivered later.
        if (!posted || (eventType != EVENTTYPE_REBUILDNEEDED && eventType != EVENTTYPE_PROGRAMMAPPACKET))
            return S_FALSE;
        // Waits without the lock, which the window procedure needs to deliver.
        WaitForAnswer(m_evEventIdle);
        m_csEvent.Lock();
        lost = ClaimLostEventUnlocked();
        // After a timeout or a cancel the idle event may still be unset: the answer is S_FALSE,
        // and the slot stays busy until the message is handled or claimed.
        HRESULT hr = m_evEventIdle.Check() ? m_hrEvent : S_FALSE;
        m_csEvent.Unlock();
        ReleaseClaimed(nullptr, lost);
        return hr;
    }

    // The direct call runs without the lock. The extra references keep the callback and this
    // object alive if SetCallback or a last Release comes in meanwhile.
    IVXFMpgSourceCallback* callback = m_pCallback;
    if (callback)
        callback->AddRef();
    AddRef();
    m_evEventIdle.Reset();
    m_csEvent.Unlock();
    ReleaseClaimed(nullptr, lost);

    HRESULT hr =
        callback ? callback->EventNotification((EventNotificationConstants)eventType, param1, param2) : S_FALSE;

    m_csEvent.Lock();
    m_evEventIdle.Set();
    m_csEvent.Unlock();
    if (callback)
        callback->Release();
    // May delete the object, so only the local result is used afterwards.
    Release();
    return hr;
}

// Works like EventNotification, but refuses data while cancelled, and a marshalled delivery always
// waits for its answer.
HRESULT CCallback::DataAvailable(IMediaSample* sample, LONG fileType, LONG PID, LONG streamType, LONG PTSType,
                                 double PTS, LONG flags)
{
    IMediaSample* dropped = nullptr;
    m_csData.Lock();
    int lost = ClaimLostDataUnlocked(&dropped);
    if (m_bCancelled || !m_evDataIdle.Check() || !m_hWnd) {
        m_csData.Unlock();
        ReleaseClaimed(dropped, lost);
        return S_FALSE;
    }

    if (Marshalled()) {
        if (sample)
            sample->AddRef();
        // Swapped out here and released after unlocking.
        IMediaSample* earlier = m_pPendingSample;
        m_pPendingSample = sample;
        m_nFileType = fileType;
        m_nPID = PID;
        m_nStreamType = streamType;
        m_nPTSType = PTSType;
        m_nPTS = PTS;
        m_nDataFlags = flags;
        m_hrData = S_FALSE;
        m_evDataIdle.Reset();
        AddRef();
        m_bDataPosted = TRUE;
        m_hDataWindow = m_hWnd;
        if (!PostMessageW(m_hWnd, WM_CALLBACK_DATA, 0, reinterpret_cast<LPARAM>(this))) {
            m_bDataPosted = FALSE;
            m_pPendingSample = nullptr;
            m_evDataIdle.Set();
            // Adds the reference just taken to those to drop. If an earlier delivery was claimed
            // above and this post fails too, lost is 2, one for each message.
            lost++;
        }
        const bool posted = m_bDataPosted != FALSE;
        m_csData.Unlock();
        if (earlier)
            earlier->Release();
        if (!posted && sample)
            sample->Release();
        ReleaseClaimed(dropped, lost);
        if (!posted)
            return S_FALSE;
        WaitForAnswer(m_evDataIdle);
        m_csData.Lock();
        // The claim first sets dropped to null, so the sample released above is not released a
        // second time.
        lost = ClaimLostDataUnlocked(&dropped);
        HRESULT hr = m_evDataIdle.Check() ? m_hrData : S_FALSE;
        m_csData.Unlock();
        ReleaseClaimed(dropped, lost);
        return hr;
    }

    IVXFMpgSourceCallback* callback = m_pCallback;
    if (callback)
        callback->AddRef();
    AddRef();
    m_evDataIdle.Reset();
    m_csData.Unlock();
    ReleaseClaimed(dropped, lost);

    HRESULT hr = CallDataAvailable(callback, sample, fileType, PID, streamType, PTSType, PTS, flags);

    m_csData.Lock();
    m_evDataIdle.Set();
    m_csData.Unlock();
    if (callback)
        callback->Release();
    Release();
    return hr;
}

void CCallback::ReleaseClaimed(IMediaSample* sample, int references)
{
    if (sample)
        sample->Release();
    for (; references > 0; references--)
        Release();
}

// Passes the sample's memory itself, so the array is valid only during the call: a callee that
// wants the bytes later must copy them. Without a callback it answers S_OK.
HRESULT CCallback::CallDataAvailable(IVXFMpgSourceCallback* callback, IMediaSample* sample, LONG fileType, LONG PID,
                                     LONG streamType, LONG PTSType, double PTS, LONG flags)
{
    if (!callback)
        return S_OK;
    BYTE* data = nullptr;
    LONG length = 0;
    if (sample) {
        HRESULT hr = sample->GetPointer(&data);
        if (FAILED(hr))
            return hr;
        length = sample->GetActualDataLength();
        // Never more than the buffer holds.
        const LONG size = sample->GetSize();
        // With 5000 bytes reported in a buffer of 4096, 4096 are passed; a negative length or a
        // null pointer gives an empty array.
        if (length > size)
            length = size;
        if (length < 0 || !data)
            length = 0;
    }
    // The sample's bytes as a byte array, without a copy. The descriptor is
    // one the platform allocated, and it stays locked for the call: a callee
    // that destroys the array or clears the variant gets
    // DISP_E_ARRAYISLOCKED instead of freeing the descriptor or the sample's
    // bytes.
    SAFEARRAY* array = nullptr;
    HRESULT hr = SafeArrayAllocDescriptor(1, &array);
    if (FAILED(hr))
        return hr;
    array->fFeatures = FADF_AUTO | FADF_FIXEDSIZE;
    array->cbElements = 1;
    array->cLocks = 1;
    array->pvData = data;
    array->rgsabound[0].cElements = (ULONG)length;
    array->rgsabound[0].lLbound = 0;
    VARIANT variant;
    VariantInit(&variant);
    V_VT(&variant) = VT_ARRAY | VT_UI1;
    V_ARRAY(&variant) = array;
    hr = callback->DataAvailable(&variant, length, (FileTypeConstants)fileType, PID, streamType,
                                 (PTSTypeConstants)PTSType, PTS, flags);
    // The bytes stay the sample's: only the descriptor goes.
    array->cLocks = 0;
    array->pvData = nullptr;
    // The variant is not cleared, since that would try to destroy the array it refers to.
    SafeArrayDestroyDescriptor(array);
    return hr;
}

// True means this call used up the delivery, even if it dropped it, and the message's reference is
// to be released; false means a claim already took care of both.
bool CCallback::DeliverPendingData()
{
    m_csData.Lock();
    if (!m_bDataPosted) {
        m_csData.Unlock();
        return false;
    }
    // Cleared before the call, so that a window destroyed during the callback can't lead to a
    // claim and a second release. The idle event stays unset, which keeps new data out until the
    // call returns.
    m_bDataPosted = FALSE;
    // A delivery cancelled while its message waited is dropped.
    if (m_pCallback && m_pPendingSample && !m_bCancelled) {
        IVXFMpgSourceCallback* callback = m_pCallback;
        callback->AddRef();
        IMediaSample* sample = m_pPendingSample;
        m_pPendingSample = nullptr;
        LONG fileType = m_nFileType, PID = m_nPID, streamType = m_nStreamType, PTSType = m_nPTSType;
        LONG flags = m_nDataFlags;
        double PTS = m_nPTS;
        m_csData.Unlock();

        HRESULT hr = CallDataAvailable(callback, sample, fileType, PID, streamType, PTSType, PTS, flags);
        sample->Release();
        callback->Release();

        m_csData.Lock();
        // Stored before the idle event is set, so a woken poster finds the finished result.
        m_hrData = hr;
        m_evDataIdle.Set();
        m_csData.Unlock();
        return true;
    }
    IMediaSample* dropped = m_pPendingSample;
    m_pPendingSample = nullptr;
    m_hrData = S_FALSE;
    m_evDataIdle.Set();
    m_csData.Unlock();
    if (dropped)
        dropped->Release();
    return true;
}

// Follows the same steps for events, except that a cancel does not drop them.
bool CCallback::DeliverPendingEvent()
{
    m_csEvent.Lock();
    if (!m_bEventPosted) {
        m_csEvent.Unlock();
        return false;
    }
    m_bEventPosted = FALSE;
    if (m_pCallback) {
        IVXFMpgSourceCallback* callback = m_pCallback;
        callback->AddRef();
        LONG eventType = m_nEventType;
        double param1 = m_nParam1, param2 = m_nParam2;
        m_csEvent.Unlock();

        HRESULT hr = callback->EventNotification((EventNotificationConstants)eventType, param1, param2);
        callback->Release();

        m_csEvent.Lock();
        m_hrEvent = hr;
        m_evEventIdle.Set();
        m_csEvent.Unlock();
        return true;
    }
    m_hrEvent = S_FALSE;
    m_evEventIdle.Set();
    m_csEvent.Unlock();
    return true;
}

LRESULT CALLBACK CCallback::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CALLBACK_DATA:
    case WM_CALLBACK_EVENT: {
        CCallback* self = reinterpret_cast<CCallback*>(lParam);
        // The pointer is compared with the one stored in the window before it is used; a message
        // that names another object, or one already destroyed, goes to the default procedure.
        if (!self || GetWindowLongPtrW(window, GWLP_USERDATA) != lParam)
            break;
        bool delivered = message == WM_CALLBACK_DATA ? self->DeliverPendingData() : self->DeliverPendingEvent();
        // The poster's reference, unless the delivery was claimed elsewhere
        // (or the message was not ours).
        if (delivered)
            self->Release();
        return 0;
    }
    // Runs on the window's own thread, as DestroyWindow requires, and after the deliveries posted
    // before it.
    case WM_CALLBACK_DESTROY: DestroyWindow(window); return 0;
    default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
