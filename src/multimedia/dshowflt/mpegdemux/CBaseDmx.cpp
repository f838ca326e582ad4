/*
 * Holds a demultiplexer's output pins in an array, lets readers walk it while a new pin is being
 * appended, and passes flushes and end of stream on to every pin. A new pin is created, configured
 * and written to its entry before the count rises to cover it, so appending needs only a shared
 * hold, while removal shifts entries and needs the exclusive one. A table indexed by PID shadows
 * the array so that lookups in its range take no lock; it follows each append and is refilled
 * after each removal. Notifications run on short-lived threads that use this object, so their
 * handles are recorded and the destructor waits for them.
 */
#include "CBaseDmx.h"
#include "CAutoLock.h"
#include "SharedExclusiveGuard.h"
#include "StreamKindMapping.h"
#include "Trace.h"
#include "TraceText.h"
#include <cwchar>
#include <new>
#include <evcode.h>
#include <vfwmsgs.h>

namespace {

// Lives on the caller's stack until the notification thread has copied it.
struct NotifyParams
{
    long code;
    LONG_PTR param1;
    LONG_PTR param2;
    HANDLE evCopied;   // set by the thread once it holds its copy
    HANDLE evRelease;  // set by the caller once it no longer uses the events
    // The thread calls NotifyEvent through this pointer, so the object must outlive the thread.
    CBaseDmx* pThis;
};

// Room for "Output " (7 characters), up to 8 digits and the terminator.
const int kPinNameChars = 16;

}  // namespace

CBaseDmx::CBaseDmx(REFCLSID, const WCHAR*, HRESULT* phr, int maxPins)
      : m_nFileType(-1), m_dwDetectorFlags(0), m_pReader(nullptr), m_nPinCount(0),
        m_nMaxPins(maxPins > 0 ? maxPins : 0), m_ppPins(nullptr), m_nRunState(DMX_STATE_STOPPED), m_bStarvation(FALSE),
        m_bDVRMode(FALSE), m_pPinByPID(new (std::nothrow) std::atomic<IDmxOutputPin*>[kPinTableSlots])
{
    // Relaxed stores are enough here, since no other thread can know the object yet. Without a
    // table, FindFirstPinByPID falls back to walking the array.
    if (m_pPinByPID)
        for (int i = 0; i < kPinTableSlots; ++i)
            m_pPinByPID[i].store(nullptr, std::memory_order_relaxed);
    // A limit of 0 still gets one entry, so the array pointer is never null for lack of pins;
    // AddPin refuses by m_nMaxPins, not by this size.
    const int entries = m_nMaxPins > 0 ? m_nMaxPins : 1;
    m_ppPins = new IDmxOutputPin*[entries];
    if (m_ppPins) {
        for (int i = 0; i < entries; ++i)
            m_ppPins[i] = nullptr;
    } else {
        m_nMaxPins = 0;
        if (phr && SUCCEEDED(*phr))
            *phr = E_OUTOFMEMORY;
    }
}

CBaseDmx::~CBaseDmx()
{
    // Comes first because it still writes to the array and the PID table, which are deleted below.
    DeleteAllPins();
    WaitForNotifyThreads();
    delete[] m_ppPins;
    m_ppPins = nullptr;
    delete[] m_pPinByPID;
    SetReader(nullptr);
}

HRESULT CBaseDmx::StartStreaming()
{
    return S_OK;
}

HRESULT CBaseDmx::StopStreaming()
{
    return S_OK;
}

HRESULT CBaseDmx::OnPinMediaType(int, const MediaType*)
{
    return S_OK;
}

HRESULT CBaseDmx::CheckInputType(int, const MediaType*)
{
    return S_OK;
}

HRESULT CBaseDmx::GetMediaType(int, int, MediaType*)
{
    // This is a success code, so a caller that tests only SUCCEEDED would take the untouched type
    // for a valid one.
    return VFW_S_NO_MORE_ITEMS;
}

HRESULT CBaseDmx::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props)
{
    if (!allocator || !props)
        return E_POINTER;
    // Requests are only raised, never lowered: 1 buffer of 1000 bytes becomes 2 of 1504, while 4
    // of 65536 stay as they are. Alignment and prefix are overwritten whatever was asked.
    if (props->cBuffers < 2)
        props->cBuffers = 2;
    if (props->cbBuffer < 1504)
        props->cbBuffer = 1504;
    props->cbAlign = 4;
    props->cbPrefix = 0;
    // What the allocator really granted is dropped; the caller learns only the result code.
    ALLOCATOR_PROPERTIES actual = {};
    return allocator->SetProperties(props, &actual);
}

HRESULT CBaseDmx::OnFirstPinNotice(int, LONG_PTR)
{
    return S_OK;
}

HRESULT CBaseDmx::OnSecondPinNotice(int, LONG_PTR)
{
    return S_OK;
}

HRESULT CBaseDmx::OnPinNotify(int)
{
    return S_OK;
}

HRESULT CBaseDmx::OnThirdPinNotice(int, LONG_PTR)
{
    return S_OK;
}

HRESULT CBaseDmx::EndFlush()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    ForEachPin([&](IDmxOutputPin* pin) { pin->QueueEndFlush(); });
    return S_OK;
}

HRESULT CBaseDmx::BeginFlush()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    ForEachPin([&](IDmxOutputPin* pin) { pin->QueueBeginFlush(); });
    return S_OK;
}

BOOL CBaseDmx::IsValidPinNumber(int pinNumber)
{
    // There is no upper bound: a number beyond the count passes here although GetOrCreatePin
    // returns null for it.
    return pinNumber >= 1;
}

HRESULT CBaseDmx::EndOfStream()
{
    return DeliverEndOfStream();
}

HRESULT CBaseDmx::DeliverEndOfStream()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    ForEachPin([&](IDmxOutputPin* pin) { pin->EndOfStream(); });
    return S_OK;
}

int CBaseDmx::GetNextPinNumber()
{
    return GetPinCount() + 1;
}

IDmxOutputPin* CBaseDmx::GetOrCreatePin(int pinNumber)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    // The count is read before the entry: an entry is written before the
    // count that covers it.
    const LONG count = m_nPinCount;
    if (pinNumber < 1 || pinNumber > count)
        return nullptr;
    // No reference is added and the shared hold ends on return, so a caller that must rule out a
    // removal keeps a hold of its own while it uses the pin.
    return m_ppPins[pinNumber - 1];
}

HRESULT CBaseDmx::AddPin(IDmxOutputPin* pin)
{
    if (!pin)
        return E_POINTER;
    // Shared is enough, because the new entry lies beyond the count that walkers read. The
    // creation lock keeps a second creator from taking the same entry. AddAndGetOutputPin already
    // holds both on this thread, so both must allow recursion.
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    CAutoLock create(&m_csPinCreation);
    const LONG count = m_nPinCount;
    if (count >= m_nMaxPins)
        return E_FAIL;
    // The caller's reference passes to the array here; on the failure returns above it stays with
    // the caller.
    m_ppPins[count] = pin;
    // A full barrier: the entry is visible before the count.
    InterlockedIncrement(&m_nPinCount);
    // Only an empty slot is filled, so among pins sharing a PID the lowest index wins. The release
    // store pairs with the acquire load in FindFirstPinByPID, which then sees the pin fully
    // configured.
    const int slot = PidSlot(pin->GetPID());
    if (slot >= 0 && m_pPinByPID && !m_pPinByPID[slot].load(std::memory_order_relaxed))
        m_pPinByPID[slot].store(pin, std::memory_order_release);
    return S_OK;
}

int CBaseDmx::PidSlot(LONG pid)
{
    // Shifted by one to make room for -1: PID -1 is slot 0, 0 is slot 1, 0x1FFF is the last slot
    // 0x2000, and 0x2000 is outside.
    return pid >= -1 && pid < kPinTableSlots - 1 ? (int)pid + 1 : -1;
}

void CBaseDmx::RebuildPinTable()
{
    if (!m_pPinByPID)
        return;
    for (int i = 0; i < kPinTableSlots; ++i)
        m_pPinByPID[i].store(nullptr, std::memory_order_relaxed);
    const LONG count = m_nPinCount;
    for (LONG i = 0; i < count; ++i) {
        IDmxOutputPin* pin = m_ppPins[i];
        const int slot = pin ? PidSlot(pin->GetPID()) : -1;
        // Going upwards and keeping what is already there leaves the first pin of each PID. If
        // indexes 0 and 2 share a PID and index 0 is removed, the slot goes to the pin now at
        // index 1.
        if (slot >= 0 && !m_pPinByPID[slot].load(std::memory_order_relaxed))
            m_pPinByPID[slot].store(pin, std::memory_order_release);
    }
}

IDmxOutputPin* CBaseDmx::FindFirstPinByPID(LONG pid)
{
    const int slot = PidSlot(pid);
    // Inside the table's range an empty slot is the final answer; the walk below serves only other
    // PIDs or a missing table.
    if (slot >= 0 && m_pPinByPID)
        return m_pPinByPID[slot].load(std::memory_order_acquire);
    return FindPin([&](IDmxOutputPin* pin) { return pin->GetPID() == pid; });
}

HRESULT CBaseDmx::RemoveAllPins()
{
    if (m_nRunState != DMX_STATE_STOPPED)
        return S_FALSE;
    DeleteAllPins();
    return S_OK;
}

int CBaseDmx::GetPinCount()
{
    return m_nPinCount;
}

IDmxOutputPin* CBaseDmx::GetPin(int index)
{
    return GetOrCreatePin(index + 1);
}

HRESULT CBaseDmx::AddAndGetOutputPin(IDmxOutputPin** ppPin, int pid, int kind, int streamType)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    TracePrintf("\nAddAndGetOutputPin(%03X=%s)", (unsigned)pid, StreamKindName(kind));

    // Both locks are held until the pin is published, so the index used for its name and creation
    // is still its place in the array. They are taken in the class's lock order.
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    CAutoLock create(&m_csPinCreation);
    const int index = m_nPinCount;
    if (index >= m_nMaxPins)
        return E_FAIL;

    WCHAR name[kPinNameChars];
    // Index 0 gives "Output 01". _snwprintf adds no terminator when the text fills the limit,
    // hence the explicit one below.
    _snwprintf(name, kPinNameChars - 1, L"Output %.2d", index + 1);
    name[kPinNameChars - 1] = 0;
    IDmxOutputPin* pin = nullptr;
    HRESULT hr = CreateOutputPin(index, name, &pin);
    // A factory that reports success without a pin counts as a failure too, and its own error code
    // is replaced.
    if (FAILED(hr) || !pin) {
        if (pin)
            pin->Release();
        return E_OUTOFMEMORY;
    }

    // Configured before it is published, so no walker sees it half made.
    hr = pin->CreateParser(pid, kind, streamType, m_nFileType);
    // Runs even when CreateParser failed, so a failure code from this method can come with a
    // published, non-null *ppPin.
    HRESULT hrAdd = AddPin(pin);
    if (FAILED(hrAdd)) {
        pin->Release();
        return hrAdd;
    }
    *ppPin = pin;
    return hr;
}

HRESULT CBaseDmx::RemovePin(int index)
{
    // Walkers must be out: during the shift they could meet one pin twice or miss another.
    // Removing index 1 of A, B, C leaves A, C, null with count 2, and C's pin number drops from 3
    // to 2.
    SharedExclusiveGuard guard(&m_PinLock, TRUE);
    const int count = m_nPinCount;
    if (index < 0 || index >= count)
        return E_INVALIDARG;
    IDmxOutputPin* pin = m_ppPins[index];
    for (int i = index; i < count - 1; ++i)
        m_ppPins[i] = m_ppPins[i + 1];
    m_ppPins[count - 1] = nullptr;
    InterlockedDecrement(&m_nPinCount);
    // Must precede the Release below, so that the table no longer names a pin that may be
    // destroyed by it.
    RebuildPinTable();
    if (pin)
        pin->Release();
    return S_OK;
}

HRESULT CBaseDmx::RemovePinByPointer(IPacketPin* pin)
{
    SharedExclusiveGuard guard(&m_PinLock, TRUE);
    const int count = m_nPinCount;
    for (int i = 0; i < count; ++i) {
        // RemovePin takes the exclusive lock again inside this hold, so the index found cannot
        // shift in between. A null pointer matches no entry, not even an empty one.
        if (pin && m_ppPins[i] && static_cast<IPacketPin*>(m_ppPins[i]) == pin)
            return RemovePin(i);
    }
    return E_FAIL;
}

void CBaseDmx::DeleteAllPins()
{
    SharedExclusiveGuard guard(&m_PinLock, TRUE);
    const int count = m_nPinCount;
    for (int i = 0; i < count; ++i) {
        IDmxOutputPin* pin = m_ppPins[i];
        // Cleared before the release, so a walk started from within the pin's release skips this
        // entry.
        m_ppPins[i] = nullptr;
        if (pin)
            pin->Release();
    }
    InterlockedExchange(&m_nPinCount, 0);
    RebuildPinTable();
}

HRESULT CBaseDmx::NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2)
{
    TracePrintf("\nCBaseDmx::NotifyEvent(%s, 0x%08X, 0x%08X)", EventCodeText(code), (unsigned)param1, (unsigned)param2);
    return S_OK;
}

HRESULT CBaseDmx::SendNotifyEvent(long code, LONG_PTR param1, LONG_PTR param2)
{
    // These parameters live in this stack frame, so two events form a handshake: evCopied says the
    // thread no longer needs the frame, evRelease says this side has finished with the event
    // handles and the thread may close them.
    NotifyParams params = {code, param1, param2, nullptr, nullptr, this};
    params.evCopied = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    params.evRelease = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!params.evCopied || !params.evRelease) {
        if (params.evCopied)
            CloseHandle(params.evCopied);
        if (params.evRelease)
            CloseHandle(params.evRelease);
        return E_OUTOFMEMORY;
    }

    HANDLE hThread = nullptr;
    BOOL bRecorded = FALSE;
    {
        // Creating and recording happen under one hold, so WaitForNotifyThreads cannot run between
        // them and miss the thread. Pruning first keeps the record from growing with threads that
        // have ended.
        CAutoLock lock(&m_csNotifyThreads);
        PruneNotifyThreads();
        hThread = CreateThread(nullptr, 0, SendNotifyEventThreadProc, &params, 0, nullptr);
        if (hThread)
            bRecorded = SUCCEEDED(
                m_NotifyThreads.Append(reinterpret_cast<const BYTE*>(&hThread), static_cast<int>(sizeof hThread)));
    }
    if (!hThread) {
        // With no thread to close the events, that falls to this side.
        CloseHandle(params.evCopied);
        CloseHandle(params.evRelease);
        return E_OUTOFMEMORY;
    }

    WaitForSingleObject(params.evCopied, INFINITE);
    // The thread closes both events once it sees this one.
    SetEvent(params.evRelease);
    if (!bRecorded) {
        // Without a record the destructor could not wait for it: wait here.
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
    return S_OK;
}

DWORD WINAPI CBaseDmx::SendNotifyEventThreadProc(LPVOID pv)
{
    if (!pv) {
        TracePrintf("\nSendNotifyEventThreadProc: Invalid event parameters!");
        return (DWORD)-1;
    }
    // The whole structure is copied before the signal; afterwards only the copy may be used, since
    // the caller's frame can vanish.
    const NotifyParams params = *static_cast<const NotifyParams*>(pv);
    SetEvent(params.evCopied);
    // Closing the events earlier could pull evRelease away while the caller is still about to set
    // it.
    WaitForSingleObject(params.evRelease, INFINITE);
    CloseHandle(params.evCopied);
    CloseHandle(params.evRelease);
    params.pThis->NotifyEvent(params.code, params.param1, params.param2);
    return 0;
}

// The caller holds m_csNotifyThreads. A zero timeout only polls, so running threads are not waited
// for.
void CBaseDmx::PruneNotifyThreads()
{
    HANDLE* handles = reinterpret_cast<HANDLE*>(m_NotifyThreads.m_pData);
    int n = m_NotifyThreads.m_nUsed / static_cast<int>(sizeof(HANDLE));
    for (int i = 0; i < n;) {
        if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
            CloseHandle(handles[i]);
            // The last handle fills the gap and i stays put so that it is tested next: with A, B,
            // C and A ended, the list becomes C, B and C is checked at index 0. Order is not kept.
            handles[i] = handles[--n];
        } else {
            ++i;
        }
    }
    // m_nUsed counts bytes, not handles: 2 handles take 16 bytes in a 64-bit build.
    m_NotifyThreads.m_nUsed = n * static_cast<int>(sizeof(HANDLE));
}

void CBaseDmx::WaitForNotifyThreads()
{
    CAutoLock lock(&m_csNotifyThreads);
    HANDLE* handles = reinterpret_cast<HANDLE*>(m_NotifyThreads.m_pData);
    const int n = m_NotifyThreads.m_nUsed / static_cast<int>(sizeof(HANDLE));
    // The threads take no lock of ours, so waiting inside it is safe.
    for (int i = 0; i < n; ++i) {
        WaitForSingleObject(handles[i], INFINITE);
        CloseHandle(handles[i]);
    }
    // Forgets the closed handles, so a later prune or wait does not touch them again.
    m_NotifyThreads.m_nUsed = 0;
}

HRESULT CBaseDmx::AbortAndSendEOS(HRESULT hr)
{
    TracePrintf("\nCBaseDmx::AbortAndSendEOS(0x%08X)", (unsigned)hr);
    if (FAILED(hr))
        NotifyEvent(EC_ERRORABORT, hr, 0);
    // Sent whatever hr is; only the notification above depends on failure.
    DeliverEndOfStream();
    return hr == DMX_STOP ? static_cast<HRESULT>(DMX_STOP_AFTER_EOS) : hr;
}

BOOL CBaseDmx::FewerThanTwoActivePins()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    int active = 0;
    ForEachPin([&](IDmxOutputPin* pin) {
        if (pin->IsStreamSelected())
            ++active;
    });
    return active < 2;
}

BOOL CBaseDmx::IsAnyPinBlocked()
{
    BOOL bAllFull = TRUE;
    BOOL bAnyPin = FALSE;
    // The search doubles as a full walk when no pin is blocked. It stops early at a blocked pin,
    // leaving bAllFull incomplete, but then the result is TRUE anyway. One pin with room among
    // three unblocked ones makes it FALSE.
    const IDmxOutputPin* blocked = FindPin([&](IDmxOutputPin* pin) {
        bAnyPin = TRUE;
        if (pin->IsBlocked())
            return true;
        if (!pin->IsQueueFull())
            bAllFull = FALSE;
        return false;
    });
    return blocked || !bAnyPin || bAllFull;
}

// The tick test uses a signed difference, so it holds across the wrap: allowed from 0xFFFFFFF0 and
// now 0x10 gives +32 and goes on, the reverse gives -32 and returns. It works for spans below 2^31
// ms, about 24.8 days.
HRESULT CBaseDmx::SetStarvation(DWORD nAllowedFromTick)
{
    if (m_bStarvation)
        return S_FALSE;
    if (m_nRunState != DMX_STATE_RUNNING && !m_bDVRMode)
        return S_FALSE;
    // Tick counts wrap: the difference tells which comes first.
    if ((LONG)(GetTickCount() - nAllowedFromTick) < 0)
        return S_FALSE;
    BOOL bBlocked = FALSE;
    BOOL bWaiting = FALSE;
    {
        // A pin sets at most one of the two flags, so at least two pins are needed. Unselected or
        // ended pins that are not blocked count for neither.
        ForEachPin([&](IDmxOutputPin* pin) {
            if (pin->IsBlocked())
                bBlocked = TRUE;
            else if (pin->IsStreamSelected() && !pin->IsEndOfStream())
                bWaiting = TRUE;
        });
    }
    if (!bBlocked || !bWaiting)
        return S_FALSE;
    TracePrintf("\nCBaseDmx::SetStarvation: Sending EC_STARVATION notification!");
    // Set before sending, and the send's result is ignored: the state is entered, and S_OK
    // returned, even if no notification thread could be made.
    m_bStarvation = TRUE;
    SendNotifyEvent(EC_STARVATION, 0, 0);
    return S_OK;
}

void CBaseDmx::SetRunState(int state)
{
    InterlockedExchange(&m_nRunState, state);
}

void CBaseDmx::SetReader(MpegStreamReader* reader)
{
    // Added before the old reference is dropped, so passing the current reader again cannot
    // destroy it: its count goes from 1 to 2 and back to 1.
    if (reader)
        reader->AddRef();
    // Waits until every holder of the shared reader lock is done with the old reader before it is
    // swapped out and released.
    SharedExclusiveGuard guard(&m_ReaderLock, TRUE);
    MpegStreamReader* old = m_pReader;
    m_pReader = reader;
    if (old)
        old->Release();
}
