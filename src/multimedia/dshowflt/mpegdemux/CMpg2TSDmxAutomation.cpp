/*
 * Serves the scripting interface of the demultiplexer by converting between the doubles and
 * VARIANT_BOOLs of its callers and the 64-bit ticks, 100 ns times and byte offsets used inside.
 * Most position getters read a locked copy of a snapshot, so they report the state at the open or
 * at the last RefreshPosition, and a caller wanting fresh values calls that first;
 * get_StreamPosition asks the demultiplexer directly instead. The position setters check that the
 * double fits and pass it on to RunExternalReposition. Late-bound calls enter through Invoke, and
 * the cached type information dispatches them to the same members that early-bound callers use.
 */
#include "CMpg2TSDmxAutomation.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "DescriptorRecords.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"
#include <cmath>
#include <cstring>
#include <mferror.h>
#include <vfwmsgs.h>

namespace {

// The locale the type library is registered in. LoadRegTypeLib finds a
// library only in the locale it was registered with, so every caller's
// locale is served from this one.
const LCID kLibraryLcid = 0x409;
const WORD kLibraryMajor = 1;
const WORD kLibraryMinor = 0;

// 2^63: the first double outside the range of a signed 64-bit integer.
const double kInt64Limit = 9223372036854775808.0;

// A double that converts to a signed 64-bit integer without overflow.
bool FitsInt64(double v)
{
    // Casting a double outside the integer's range is undefined in C++, so callers test here
    // before they cast. NaN and the infinities fail isfinite; both bounds are strict, so -2^63 is
    // refused as well.
    return std::isfinite(v) && v > -kInt64Limit && v < kInt64Limit;
}

double Seconds(LONGLONG t)
{
    // Stream times count 100 ns units: 15000000 gives 1.5.
    return (double)t / 10000000.0;
}

// The library from the resources (TYPELIB 1) of the module that holds this
// code, for a process in which it is not registered.
HRESULT LoadModuleTypeLib(ITypeLib** lib)
{
    HMODULE module = nullptr;
    // The function's own address picks out the module that contains it, where a null module name
    // would give the host executable. The reference count is left unchanged, so no FreeLibrary has
    // to follow.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&LoadModuleTypeLib), &module))
        return HRESULT_FROM_WIN32(GetLastError());
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    // A return value equal to the buffer size means the path was cut off, and a cut path could
    // name another file, so it is refused.
    if (n == 0 || n >= MAX_PATH)
        return E_FAIL;
    // REGKIND_NONE loads the library without registering it, so the machine's registry stays as it
    // was.
    return LoadTypeLibEx(path, REGKIND_NONE, lib);
}

}  // namespace

// The default tolerance of 45000 ticks is 0.5 s at 90 kHz.
CMpg2TSDmxAutomation::CMpg2TSDmxAutomation()
      : m_bAutoLive(FALSE), m_nAutoLiveTolerance(45000), m_bIsStreaming(FALSE), m_pTypeInfo(nullptr),
        m_bCallInSameThread(FALSE), m_bShutDown(0), m_MediaContent(this)
{
    // INVALIDPTS marks each record and time as unknown until SetPositionSnapshot or
    // RefreshPosition fills it. ConvertFrameToPTS and ConvertPTSToFrame refuse to work while the
    // start timestamp is still unset.
    const StreamPos unset = {INVALIDPTS, INVALIDPTS};
    m_Snapshot.start = m_Snapshot.base = m_Snapshot.current = m_Snapshot.first = m_Snapshot.last = unset;
    m_Snapshot.tBase = m_Snapshot.tCurrent = m_Snapshot.tFirst = m_Snapshot.tLast = INVALIDPTS;
}

CMpg2TSDmxAutomation::~CMpg2TSDmxAutomation()
{
    // Gives back the one reference that GetSourceTypeInfo caches; the pointer is null when no
    // IDispatch call ever loaded it.
    if (m_pTypeInfo)
        m_pTypeInfo->Release();
}

// The cast makes no run-time check. It must not be used from this class's constructor or
// destructor, when the derived part does not exist.
CMpg2TSDmx* CMpg2TSDmxAutomation::Dmx()
{
    // Only the demultiplexer derives from this class.
    return static_cast<CMpg2TSDmx*>(this);
}

void CMpg2TSDmxAutomation::MarkShutDown()
{
    // Nothing in this class sets the flag back to 0. Members read it without a lock, so a call
    // that has already passed its test still runs to its end.
    InterlockedExchange(&m_bShutDown, 1);
}

// The order of the tests is part of the contract: a null output answers E_POINTER even after
// shutdown. On failure the output is not written, so the caller's variable keeps its old value.
HRESULT CMpg2TSDmxAutomation::CheckCall(const void* out)
{
    if (!out)
        return E_POINTER;
    return m_bShutDown ? MF_E_SHUTDOWN : S_OK;
}

void CMpg2TSDmxAutomation::SetPositionSnapshot(const StreamPos& streamBase, const StreamPos& base,
                                               const StreamPos& first, const StreamPos& last)
{
    // The records change under one hold of the lock, so a reader cannot see a new start beside an
    // old base.
    CAutoLock lock(&m_csSnapshot);
    m_Snapshot.start = m_Snapshot.current = streamBase;
    m_Snapshot.base = base;
    m_Snapshot.first = first;
    m_Snapshot.last = last;
    m_Snapshot.tCurrent = 0;
}

// Returning a copy keeps the lock out of the caller's arithmetic. Two calls can straddle a
// refresh, so values that must belong together have to come from one returned copy.
CMpg2TSDmxAutomation::PositionSnapshot CMpg2TSDmxAutomation::ReadSnapshot()
{
    CAutoLock lock(&m_csSnapshot);
    return m_Snapshot;
}

// ---------------------------------------------------------------------------
// IDispatch

HRESULT CMpg2TSDmxAutomation::GetSourceTypeInfo(ITypeInfo** ppInfo)
{
    // Held through the load, so two threads making the first call cannot both load the library and
    // overwrite the cached pointer, which would leak a reference.
    CAutoLock lock(&m_csTypeInfo);
    if (!m_pTypeInfo) {
        ITypeLib* lib = nullptr;
        HRESULT hr = LoadRegTypeLib(LIBID_VXFMpgSourcePLib, kLibraryMajor, kLibraryMinor, kLibraryLcid, &lib);
        if (FAILED(hr)) {
            TracePrintf("\nCMpg2TSDmxAutomation: LoadRegTypeLib failed %08X; loading the module's own library",
                        (unsigned)hr);
            hr = LoadModuleTypeLib(&lib);
        }
        if (FAILED(hr))
            return hr;
        hr = lib->GetTypeInfoOfGuid(IID_IVXFMpgSource, &m_pTypeInfo);
        // The library pointer is finished with on success and failure alike, so it is released
        // before the result is tested.
        lib->Release();
        // A failure leaves the cache null, and the next call tries the whole load again, beginning
        // with the registry.
        if (FAILED(hr)) {
            m_pTypeInfo = nullptr;
            return hr;
        }
    }
    // The cached reference stays with this object; the caller gets one of its own and has to
    // release it.
    m_pTypeInfo->AddRef();
    *ppInfo = m_pTypeInfo;
    return S_OK;
}

// The count of 1 matches GetTypeInfo, which accepts index 0 alone.
HRESULT CMpg2TSDmxAutomation::GetTypeInfoCount(UINT* pctinfo)
{
    if (!pctinfo)
        return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo)
{
    if (!ppTInfo)
        return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0)
        return DISP_E_BADINDEX;
    return GetSourceTypeInfo(ppTInfo);
}

HRESULT CMpg2TSDmxAutomation::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId)
{
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = GetSourceTypeInfo(&info);
    if (FAILED(hr))
        return hr;
    // The first name is the member and further names are its parameters. An unknown name comes
    // back as the type information's own failure code.
    hr = info->GetIDsOfNames(rgszNames, cNames, rgDispId);
    info->Release();
    return hr;
}

HRESULT CMpg2TSDmxAutomation::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr)
{
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = GetSourceTypeInfo(&info);
    if (FAILED(hr))
        return hr;
    // When the caller passes no EXCEPINFO, this local one receives the failure details, since the
    // member's HRESULT is available just from scode. It is zeroed so that the strings freed below
    // are null if nothing was written.
    EXCEPINFO own;
    memset(&own, 0, sizeof(own));
    EXCEPINFO* error = pExcepInfo ? pExcepInfo : &own;
    // The cast selects the IVXFMpgSource vtable, the layout that the type information describes. A
    // pointer to another base would make it call the wrong slots.
    hr =
        info->Invoke(static_cast<IVXFMpgSource*>(this), dispIdMember, wFlags, pDispParams, pVarResult, error, puArgErr);
    info->Release();
    if (!pExcepInfo) {
        // Without an EXCEPINFO the member's own failure is the answer.
        if (hr == DISP_E_EXCEPTION && FAILED(own.scode))
            hr = own.scode;
        // Strings in an EXCEPINFO belong to whoever supplied it, here this method. SysFreeString
        // accepts null. A caller that passed its own structure frees its own strings.
        SysFreeString(own.bstrSource);
        SysFreeString(own.bstrDescription);
        SysFreeString(own.bstrHelpFile);
    }
    return hr;
}

// ---------------------------------------------------------------------------
// Callback, flags and switches

HRESULT CMpg2TSDmxAutomation::put_CallbackObj(IUnknown*)
{
    // The argument is not stored and no reference is taken on it, so the caller's object is left
    // as it was.
    return m_bShutDown ? MF_E_SHUTDOWN : E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_CallbackObj(IUnknown** pCallback)
{
    HRESULT hr = CheckCall(pCallback);
    if (FAILED(hr))
        return hr;
    // No member makes a callback marshaller, so there is no user callback.
    CAutoLock lock(&m_csCallback);
    *pCallback = nullptr;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::put_CallInSameThread(VARIANT_BOOL newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    CAutoLock lock(&m_csCallback);
    // Any nonzero value counts as true and reads back as VARIANT_TRUE: a 1 put in comes out as -1.
    m_bCallInSameThread = newVal != 0;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::get_CallInSameThread(VARIANT_BOOL* pbVal)
{
    HRESULT hr = CheckCall(pbVal);
    if (FAILED(hr))
        return hr;
    CAutoLock lock(&m_csCallback);
    *pbVal = m_bCallInSameThread ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::GetKlvParser(LONG, IVXKlvParser** pVal)
{
    // The output is cleared before the failure is returned, so a caller that overlooks the HRESULT
    // does not go on with an old pointer. A null pVal is tolerated here and not answered with
    // E_POINTER.
    if (pVal)
        *pVal = nullptr;
    return m_bShutDown ? MF_E_SHUTDOWN : E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::GetKlvSubkeyParser(VARIANT, IVXKlvParser** pVal)
{
    if (pVal)
        *pVal = nullptr;
    return m_bShutDown ? MF_E_SHUTDOWN : E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_IsStreaming(VARIANT_BOOL* pVal)
{
    HRESULT hr = CheckCall(pVal);
    if (FAILED(hr))
        return hr;
    *pVal = m_bIsStreaming ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::EventNotification(EventNotificationConstants, double, double)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    // Without a callback marshaller (none is ever made) nobody is told.
    CAutoLock lock(&m_csCallback);
    // S_FALSE passes the SUCCEEDED test, so a caller has to compare the code to learn that the
    // event went nowhere.
    return S_FALSE;
}

HRESULT CMpg2TSDmxAutomation::put_Flags(LONG newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    CMpg2TSDmx* dmx = Dmx();
    // Writing the value already held succeeds in any run state; a real change is accepted just
    // while the demultiplexer is stopped.
    if (newVal == dmx->m_nFlags)
        return S_OK;
    if (dmx->GetRunState() != DMX_STATE_STOPPED)
        return VFW_E_NOT_STOPPED;
    dmx->m_nFlags = newVal;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::get_Flags(LONG* pVal)
{
    HRESULT hr = CheckCall(pVal);
    if (FAILED(hr))
        return hr;
    *pVal = Dmx()->m_nFlags;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::put_StreamFlags(LONG, LONG)
{
    return m_bShutDown ? MF_E_SHUTDOWN : E_NOTIMPL;
}

// The interval is held in milliseconds and reported in seconds. The cast to DWORD reads it as
// unsigned, so a stored -1 would come out as 4294967.295 and not as -0.001.
HRESULT CMpg2TSDmxAutomation::get_DurationCheckInterval(double* Interval)
{
    HRESULT hr = CheckCall(Interval);
    if (FAILED(hr))
        return hr;
    *Interval = (double)(DWORD)Dmx()->GetDurationCheckInterval() / 1000.0;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::get_AutoLive(VARIANT_BOOL* pAutoLive)
{
    HRESULT hr = CheckCall(pAutoLive);
    if (FAILED(hr))
        return hr;
    CAutoLock lock(&m_csAutoLive);
    *pAutoLive = m_bAutoLive ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::put_AutoLive(VARIANT_BOOL newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    CAutoLock lock(&m_csAutoLive);
    // The 16-bit value is sign-extended, so VARIANT_TRUE is stored as -1. Code that reads this
    // field must test for nonzero and not compare with TRUE, which is 1.
    m_bAutoLive = (BOOL)(SHORT)newVal;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::get_AutoLiveTolerance(double* pAutoLiveTolerance)
{
    HRESULT hr = CheckCall(pAutoLiveTolerance);
    if (FAILED(hr))
        return hr;
    CAutoLock lock(&m_csAutoLive);
    *pAutoLiveTolerance = (double)m_nAutoLiveTolerance / 90000.0;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::put_AutoLiveTolerance(double newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    // The product is tested and not the argument, because scaling by 90000 can push a finite value
    // past 64 bits. An argument of 0.5 is stored as 45000 ticks, and the fraction of a tick is
    // dropped.
    if (!std::isfinite(newVal) || newVal < 0.1 || !FitsInt64(newVal * 90000.0))
        return E_INVALIDARG;
    CAutoLock lock(&m_csAutoLive);
    m_nAutoLiveTolerance = (LONGLONG)(newVal * 90000.0);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Stream information

HRESULT CMpg2TSDmxAutomation::get_StreamCount(LONG* pCount)
{
    // The count is momentary. GetStreamInfo tests its index again under the stream-information
    // lock, so a table that shrank in between gives E_INVALIDARG.
    HRESULT hr = CheckCall(pCount);
    if (FAILED(hr))
        return hr;
    *pCount = Dmx()->GetStreamInfoCount();
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::GetStreamInfo(LONG streamIndex, LONG* pStreamPID, LONG* pStreamType,
                                            VARIANT* pStreamDescriptor)
{
    // Each output is optional and skipped when null, which is why CheckCall is not used here.
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    CMpg2TSDmx* dmx = Dmx();
    // Held until the method returns, because entry refers into the demultiplexer's own array and
    // its descriptor bytes are still read in the copy below.
    CAutoLock lock(&dmx->m_csStreamInfo);
    if (streamIndex < 0 || streamIndex >= dmx->m_nStreamInfoCount)
        return E_INVALIDARG;
    if (!dmx->m_pStreamInfo)
        return E_UNEXPECTED;
    const ESEntry& entry = dmx->m_pStreamInfo[streamIndex];
    if (pStreamPID)
        *pStreamPID = entry.key;
    if (pStreamType)
        *pStreamType = entry.stream_type;
    if (pStreamDescriptor) {
        // VariantInit overwrites without freeing, so whatever the VARIANT held before is not
        // released. A stream without descriptors leaves it VT_EMPTY, still with S_OK.
        VariantInit(pStreamDescriptor);
        if (entry.descriptorLength > 0 && entry.pDescriptors) {
            SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, (ULONG)entry.descriptorLength);
            if (!array)
                return E_OUTOFMEMORY;
            void* data = nullptr;
            HRESULT hr = SafeArrayAccessData(array, &data);
            if (FAILED(hr)) {
                SafeArrayDestroy(array);
                return hr;
            }
            memcpy(data, entry.pDescriptors, (size_t)entry.descriptorLength);
            SafeArrayUnaccessData(array);
            // The VARIANT takes over the array once the copy is complete, so the failure exits
            // above leave it VT_EMPTY. The caller frees the array with VariantClear.
            V_VT(pStreamDescriptor) = VT_ARRAY | VT_UI1;
            V_ARRAY(pStreamDescriptor) = array;
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Positions

HRESULT CMpg2TSDmxAutomation::RefreshPosition(LONG)
{
    // The new values are built in a local copy and published in one step at the end, so readers
    // see the old set or the new one. The pin, base-position and snapshot locks are taken one
    // after another here, not nested.
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    CMpg2TSDmx* dmx = Dmx();
    {
        SharedExclusiveGuard pins(dmx->GetPinArrayLock(), FALSE);
        // With neither a video pin nor a first pin there is nothing to measure; the call ends
        // before the snapshot is touched.
        if (!dmx->GetFirstVideoPin() && !dmx->GetPin(0))
            return E_UNEXPECTED;
    }
    // Starting from the old snapshot lets the current position and its time survive when no pin
    // has a usable delivery to report.
    PositionSnapshot s = ReadSnapshot();

    // The duration, with the last position raised to where the pins are.
    dmx->UpdateDuration2FromPins();

    StreamPos last;
    {
        CAutoLock lock(&dmx->m_csBasePos);
        // The positions are read under one hold of the lock, so they belong to the same moment. A
        // stream base without a timestamp is replaced as a whole by the first position, offset
        // included.
        s.start = dmx->m_nStreamBasePos;
        if (!IsValueSet(s.start.pts))
            s.start = dmx->m_nStreamFirstPos;
        s.base = dmx->m_nBasePos;
        s.first = dmx->m_nStreamFirstPos;
        last = dmx->m_nStreamLastPos;
    }
    s.tBase = dmx->GetStartTime();

    {
        SharedExclusiveGuard pins(dmx->GetPinArrayLock(), FALSE);
        IDmxOutputPin* pin = dmx->GetFirstVideoPin();
        if (!pin)
            pin = dmx->GetPin(0);
        if (pin) {
            StreamPos delivered;
            LONGLONG tDelivered = INVALIDPTS;
            pin->GetLastDelivered(&delivered, &tDelivered);
            // A negative offset is no place in the input, so that record is ignored and the
            // previous current position stays.
            if (delivered.offset >= 0) {
                s.current = delivered;
                s.tCurrent = tDelivered;
            }
        }
    }

    // ByteToTime3 takes the base-position and interval locks itself, so it is called after the
    // guards above have been released.
    dmx->ByteToTime3(&s.first, &s.tFirst);

    // Delivery may have passed the known end. The end moves just when both values are behind:
    // {900000, 5000} gives way to {990000, 6000}, while a larger offset with a smaller timestamp,
    // as after a restarted count, leaves it alone.
    if (last.pts < s.current.pts && last.offset < s.current.offset)
        last = s.current;
    s.last = last;
    dmx->ByteToTime3(&last, &s.tLast);
    if (s.tLast < s.tCurrent)
        s.tLast = s.tCurrent;

    // The reported last offset is the available length, not the byte where the last timestamp was
    // found. The time above was computed from the separate variable last, whose offset still
    // matches its timestamp. If the length is unavailable, the snapshot is published with that
    // offset and the failure is returned.
    LONGLONG available = 0;
    const HRESULT hr = dmx->GetAvailableLength(&available);
    if (SUCCEEDED(hr))
        s.last.offset = available;

    CAutoLock lock(&m_csSnapshot);
    m_Snapshot = s;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CMpg2TSDmxAutomation::get_StreamPosition(double* pStreamPosition)
{
    HRESULT hr = CheckCall(pStreamPosition);
    if (FAILED(hr))
        return hr;
    CMpg2TSDmx* dmx = Dmx();
    LONGLONG tStart = 0, tStop = 0, duration = 0, startOffset = 0, stopOffset = 0;
    double rate = 1.0;
    hr = dmx->GetSeekingInfo(&tStart, &tStop, &rate, &duration, &startOffset, &stopOffset);
    if (FAILED(hr))
        return hr;
    // The seek start is the answer in run states other than running, and the fallback inside the
    // branch below.
    LONGLONG t = tStart;
    if (dmx->GetRunState() == DMX_STATE_RUNNING) {
        // While running, the position playback has reached: the time of the
        // main pin's last delivered sample, the start until it delivers one.
        SharedExclusiveGuard pins(dmx->GetPinArrayLock(), FALSE);
        IDmxOutputPin* pin = dmx->GetFirstVideoPin();
        if (!pin)
            pin = dmx->GetPin(0);
        if (pin) {
            StreamPos delivered;
            LONGLONG tDelivered = INVALIDPTS;
            pin->GetLastDelivered(&delivered, &tDelivered);
            if (IsValueSet(delivered.pts) && IsValueSet(tDelivered))
                t = tDelivered;
        }
    }
    *pStreamPosition = Seconds(t);
    return S_OK;
}

// Reports raw 90 kHz ticks, not seconds. A timestamp still unset comes out as INVALIDPTS converted
// to double, with S_OK, so success alone does not mean that the position is known. The other PTS
// getters behave alike.
HRESULT CMpg2TSDmxAutomation::get_CurrentStreamPTS(double* pPTS)
{
    HRESULT hr = CheckCall(pPTS);
    if (SUCCEEDED(hr))
        *pPTS = (double)ReadSnapshot().current.pts;
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_BaseStreamPTS(double* PTS)
{
    HRESULT hr = CheckCall(PTS);
    if (SUCCEEDED(hr))
        *PTS = (double)ReadSnapshot().base.pts;
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_LastStreamPTS(double* PTS)
{
    HRESULT hr = CheckCall(PTS);
    if (FAILED(hr))
        return hr;
    *PTS = (double)ReadSnapshot().last.pts;
    // Called after the output is stored, so it has no effect on the value returned. No other
    // snapshot getter makes this call.
    Dmx()->ReportRealDuration();
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::get_FirstStreamPTS(double* PTS)
{
    HRESULT hr = CheckCall(PTS);
    if (SUCCEEDED(hr))
        *PTS = (double)ReadSnapshot().first.pts;
    return hr;
}

// The start is the stream base, or after a refresh the first position if that base has no
// timestamp. It is a separate record from base, which get_BaseStreamPTS reports.
HRESULT CMpg2TSDmxAutomation::get_StartStreamPTS(double* PTS)
{
    HRESULT hr = CheckCall(PTS);
    if (SUCCEEDED(hr))
        *PTS = (double)ReadSnapshot().start.pts;
    return hr;
}

// After a refresh that could read the available length, this is that length and can lie beyond the
// byte that get_LastStreamPTS refers to.
HRESULT CMpg2TSDmxAutomation::get_LastStreamOffset(double* pOffset)
{
    HRESULT hr = CheckCall(pOffset);
    if (SUCCEEDED(hr))
        *pOffset = (double)ReadSnapshot().last.offset;
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_CurrentStreamOffset(double* pOffset)
{
    HRESULT hr = CheckCall(pOffset);
    if (SUCCEEDED(hr))
        *pOffset = (double)ReadSnapshot().current.offset;
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_FirstStreamOffset(double* pOffset)
{
    HRESULT hr = CheckCall(pOffset);
    if (SUCCEEDED(hr))
        *pOffset = (double)ReadSnapshot().first.offset;
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_BaseStreamOffset(double* pOffset)
{
    HRESULT hr = CheckCall(pOffset);
    if (SUCCEEDED(hr))
        *pOffset = (double)ReadSnapshot().base.offset;
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_StartStreamOffset(double* pOffset)
{
    HRESULT hr = CheckCall(pOffset);
    if (SUCCEEDED(hr))
        *pOffset = (double)ReadSnapshot().start.offset;
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_FirstStreamTime(double* pTime)
{
    HRESULT hr = CheckCall(pTime);
    if (SUCCEEDED(hr))
        *pTime = Seconds(ReadSnapshot().tFirst);
    return hr;
}

// This is the demultiplexer's start time as of the last refresh, not a conversion of the base
// record's timestamp or offset.
HRESULT CMpg2TSDmxAutomation::get_BaseStreamTime(double* pTime)
{
    HRESULT hr = CheckCall(pTime);
    if (SUCCEEDED(hr))
        *pTime = Seconds(ReadSnapshot().tBase);
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_CurrentStreamTime(double* pTime)
{
    HRESULT hr = CheckCall(pTime);
    if (SUCCEEDED(hr))
        *pTime = Seconds(ReadSnapshot().tCurrent);
    return hr;
}

HRESULT CMpg2TSDmxAutomation::get_LastStreamTime(double* pTime)
{
    HRESULT hr = CheckCall(pTime);
    if (SUCCEEDED(hr))
        *pTime = Seconds(ReadSnapshot().tLast);
    return hr;
}

// ---------------------------------------------------------------------------
// Conversions

HRESULT CMpg2TSDmxAutomation::ConvertPTSToStreamPosition(double PTS, double* pStreamPosition)
{
    HRESULT hr = CheckCall(pStreamPosition);
    if (FAILED(hr))
        return hr;
    if (!std::isfinite(PTS))
        return E_INVALIDARG;
    CMpg2TSDmx* dmx = Dmx();
    // The base comes from the demultiplexer and not from the snapshot, so no RefreshPosition is
    // needed before this call.
    const StreamPos base = dmx->GetBasePos();
    // S_FALSE marks the case without an answer. The -1.0 alone does not, because a PTS 90000 ticks
    // before the base with a start of 0 also gives -1.0.
    if (!IsValueSet(base.pts) || PTS <= 0) {
        *pStreamPosition = -1.0;
        return S_FALSE;
    }
    // With a known duration the base timestamp corresponds to the start time, otherwise to 0. For
    // a base of 900000, a start of 2 s and a PTS of 990000 the result is 1 + 2 = 3 s.
    const LONGLONG start = dmx->HasDuration(TRUE) ? dmx->GetStartTime() : 0;
    *pStreamPosition = (PTS - (double)base.pts) / 90000.0 + Seconds(start);
    return S_OK;
}

// Timestamps relative to the snapshot's start: a conversion whose result does
// not fit 64 bits is refused (E_INVALIDARG), as is one without a start
// timestamp to count from (E_UNEXPECTED).
HRESULT CMpg2TSDmxAutomation::ConvertFrameToPTS(double Frame, double* pPTS)
{
    HRESULT hr = CheckCall(pPTS);
    if (FAILED(hr))
        return hr;
    // Adding 0.49 before the cast rounds to the nearest frame, with halves going down: 10.6
    // becomes 11.09 and then 11, while 10.5 becomes 10.99 and then 10. The sum is what gets cast,
    // so the sum is tested.
    if (!FitsInt64(Frame + 0.49))
        return E_INVALIDARG;
    const LONGLONG start = ReadSnapshot().start.pts;
    if (!IsValueSet(start))
        return E_UNEXPECTED;
    LONGLONG t = 0;
    hr = Dmx()->FrameToTime((LONGLONG)(Frame + 0.49), &t);
    if (FAILED(hr))
        return hr;
    LONGLONG scaled = 0, pts = 0;
    // Multiplying by 9 and dividing by 1000 turns 100 ns units into 90 kHz ticks: 333667 gives
    // 3003003, then 3003, and the start is added. Multiplying first keeps the precision, and the
    // checked operations refuse an overflow that would otherwise be undefined.
    if (!IsValueSet(t) || __builtin_mul_overflow(t, (LONGLONG)9, &scaled) ||
        __builtin_add_overflow(scaled / 1000, start, &pts))
        return E_INVALIDARG;
    *pPTS = (double)pts;
    return S_OK;
}

HRESULT CMpg2TSDmxAutomation::ConvertPTSToFrame(double PTS, double* pFrame)
{
    HRESULT hr = CheckCall(pFrame);
    if (FAILED(hr))
        return hr;
    if (!FitsInt64(PTS))
        return E_INVALIDARG;
    const LONGLONG start = ReadSnapshot().start.pts;
    if (!IsValueSet(start))
        return E_UNEXPECTED;
    LONGLONG ticks = 0, scaled = 0;
    // The reverse scaling also multiplies first: 3003 ticks give 3003000, then 333666 after
    // truncation. That is one unit below the 333667 which maps to 3003 the other way, so times do
    // not round-trip exactly.
    if (__builtin_sub_overflow((LONGLONG)PTS, start, &ticks) || __builtin_mul_overflow(ticks, (LONGLONG)1000, &scaled))
        return E_INVALIDARG;
    LONGLONG frame = 0;
    hr = Dmx()->TimeToFrame(scaled / 9, &frame);
    if (FAILED(hr))
        return hr;
    *pFrame = (double)frame;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Position setters and the duration-check interval. The setters reposition
// through the demultiplexer's repositioning hook, which the owner serialises
// with its own operations; they answer the repositioning's result. A negative
// position counts back from the live end of a growing input.

namespace {

// A setter's PTS this little before the live end is a plain jump to live.
const double kSimpleLiveJumpTicks = 2700.0;
// The largest time a setter takes, in seconds (2^63 100-ns units).
const double kSecondsLimit = 922337203685.0;

}  // namespace

HRESULT CMpg2TSDmxAutomation::put_CurrentStreamPTS(double newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    if (!FitsInt64(newVal))
        return E_INVALIDARG;
    // 2700 ticks are 30 ms. The test precedes the cast, so a fraction such as -0.5 also means
    // live, where the cast would make it 0. A value of -2701 goes on to SetCurrentStreamPTS.
    if (newVal < 0 && newVal >= -kSimpleLiveJumpTicks) {
        TracePrintf("\n- CMpg2TSDmx::put_CurrentStreamPTS: a simple seek to live is requested, so redirect to "
                    "put_CurrentStreamOffset(-1)");
        return put_CurrentStreamOffset(-1.0);
    }
    return Dmx()->RunExternalReposition(&CMpg2TSDmx::SetCurrentStreamPTS, (LONGLONG)newVal);
}

// The upper limit keeps the product within a 32-bit LONG: 2147483 s is 2147483000 ms, below
// 2147483647. The lower limit is exclusive, yet a value just above it still truncates to 30 ms.
HRESULT CMpg2TSDmxAutomation::put_DurationCheckInterval(double newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    // NaN fails both comparisons.
    if (!(newVal > 0.03 && newVal <= 2147483.0))
        return E_INVALIDARG;
    // Truncated to whole milliseconds; the bias keeps a decimal such as 0.031
    // (30.9999... ms as a double) at the millisecond it names.
    return Dmx()->SetDurationCheckInterval((LONG)(newVal * 1000.0 + 1e-6));
}

HRESULT CMpg2TSDmxAutomation::put_CurrentStreamOffset(double newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    if (!FitsInt64(newVal))
        return E_INVALIDARG;
    // The cast drops the fraction, so values between -1 and 0 become offset 0 and no longer count
    // as negative.
    return Dmx()->RunExternalReposition(&CMpg2TSDmx::SetCurrentStreamOffset, (LONGLONG)newVal);
}

HRESULT CMpg2TSDmxAutomation::put_CurrentStreamTime(double newVal)
{
    if (m_bShutDown)
        return MF_E_SHUTDOWN;
    // NaN fails both comparisons.
    if (!(newVal > -kSecondsLimit && newVal < kSecondsLimit))
        return E_INVALIDARG;
    // The limits above keep the product inside 64 bits, so FitsInt64 is not needed: 2^63 divided
    // by 10000000 is about 922337203685.48. An argument of -1.5 becomes -15000000.
    return Dmx()->RunExternalReposition(&CMpg2TSDmx::SetCurrentStreamTime, (LONGLONG)(newVal * 10000000.0));
}
