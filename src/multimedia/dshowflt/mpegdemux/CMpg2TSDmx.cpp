#include "CMpg2TSDmx.h"
#include "CAutoLock.h"
#include "FileType.h"
#include "MediaType.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"
#include "TraceText.h"

CMpg2TSDmx::CMpg2TSDmx(HRESULT* phr)
    : CBaseDmx(CLSID_VXFMpgSourceP, L"CMpg2TSDmx", phr, MPEG_DMX_MAX_PINS),
      m_nFlags(DemuxFlag_IgnoreCorruptedPackets),
      m_nDataStartOffset(0),
      m_pDurationThread(nullptr),
      m_nDurationCheckInterval(DEFAULT_DURATION_CHECK_INTERVAL_MS),
      m_nPinsStreaming(0),
      m_evState(FALSE, phr),
      m_dwStartTick(GetTickCount()),
      m_hrDownStreamError(S_OK),
      m_hrAbortError(S_OK)
{
    TracePrintf("\n\nCMpg2TSDmx::CMpg2TSDmx(%08X)", (unsigned)(UINT_PTR)this);
}

CMpg2TSDmx::~CMpg2TSDmx()
{
    TracePrintf("\n~CMpg2TSDmx::CMpg2TSDmx(%08X)\n-------------------------------------------\n",
                (unsigned)(UINT_PTR)this);
    // The duration thread walks the pins: it goes first. The pins go before
    // the members they may still reach.
    CloseGetDurationThread();
    DeleteAllPins();
    WaitForNotifyThreads();
}

HRESULT CMpg2TSDmx::StartStreaming()
{
    TracePrintf("\nCMpg2TSDmx::StartStreaming");
    CBaseDmx::StartStreaming();

    {
        CAutoLock lock(&m_csPinsStreaming);
        m_nPinsStreaming = GetPinCount();
    }
    ResetPacketBuffer();
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (pin)
                pin->ResetParser(1);
        }
    }
    if (!IsElementaryFile())
        ResetPinPositions();

    UpdateDVRMode();
    if (m_bDVRMode)
        UpdateFirstPTS(TRUE);

    ResetHighestPTS();
    m_dwStartTick = GetTickCount();
    m_bStarvation = FALSE;
    ResetSectionBuffers();

    if (GetPinCount() == 0)
        return S_OK;
    const BOOL bSingle = FewerThanTwoActivePins();
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    HRESULT hrResult = E_FAIL;
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (!pin)
            continue;
        HRESULT hr = pin->StartStreaming(bSingle);
        if (SUCCEEDED(hr))
            hrResult = hr;
    }
    return hrResult;
}

HRESULT CMpg2TSDmx::StopStreaming()
{
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (pin)
                pin->StopStreaming();
        }
        m_hrAbortError = S_OK;
        m_hrDownStreamError = S_OK;
    }
    return CBaseDmx::StopStreaming();
}

HRESULT CMpg2TSDmx::CheckInputType(int pinNumber, const MediaType* mt)
{
    if (IsValidPinNumber(pinNumber)) {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        IDmxOutputPin* pin = GetOrCreatePin(pinNumber);
        if (pin)
            return pin->CheckMediaType(mt);
    }
    if (!mt)
        return E_POINTER;
    return CheckInputMediaType(mt->majortype, mt->subtype);
}

void CMpg2TSDmx::ResetPinPositions()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->InvalidatePositions();
    }
}

HRESULT CMpg2TSDmx::RemoveAllPins()
{
    // Nothing may go while running: the duration thread keeps measuring the
    // pins that stay.
    if (GetRunState() != DMX_STATE_STOPPED)
        return S_FALSE;
    CloseGetDurationThread();
    FreePTSSearchArrays();
    return CBaseDmx::RemoveAllPins();
}

HRESULT CMpg2TSDmx::SetAbortError(HRESULT hr)
{
    if (hr == DMX_STOP || hr == DMX_STOP_AFTER_EOS)
        return hr;
    if (FAILED(hr))
        TracePrintf("\nSetAbortError(0x%08X)", (unsigned)hr);
    m_hrAbortError = hr;
    return hr != S_OK ? E_ABORTED_BY_THIS_FILTER : S_OK;
}

HRESULT CMpg2TSDmx::SetDownStreamError(HRESULT hr)
{
    m_hrDownStreamError = hr;
    return hr != S_OK ? E_ABORTED_BY_DOWNSTREAM_FILTER : S_OK;
}

HRESULT CMpg2TSDmx::OnError(HRESULT result)
{
    if (result == DMX_STOP || result == DMX_STOP_AFTER_EOS) {
        if (m_hrAbortError != S_OK || m_hrDownStreamError != S_OK) {
            TracePrintf("\nCMpg2TSDmx::OnError(%s): Clearing error codes", TraceHResult(result));
            m_hrAbortError = S_OK;
            m_hrDownStreamError = S_OK;
        }
        return result;
    }
    if (m_hrDownStreamError != S_OK) {
        TracePrintf("\nCMpg2TSDmx::OnError: m_hrDownStreamError = %s", TraceHResult(m_hrDownStreamError));
        m_hrAbortError = S_OK;
        m_hrDownStreamError = S_OK;
        return DMX_STOP;
    }
    if (m_hrAbortError != S_OK) {
        TracePrintf("\nCMpg2TSDmx::OnError: Calling NotifyGraphOfError(%s)", TraceHResult(m_hrAbortError));
        m_hrAbortError = S_OK;
        m_hrDownStreamError = S_OK;
        return DMX_STOP;
    }
    return result;
}

void CMpg2TSDmx::OnPinEndOfStream()
{
    BOOL bLast;
    {
        CAutoLock lock(&m_csPinsStreaming);
        bLast = --m_nPinsStreaming == 0;
    }
    if (bLast)
        EventNotification(EVENTTYPE_ENDOFSTREAM, 0.0, 0.0);
}

IDmxOutputPin* CMpg2TSDmx::FindPinByPID(int pid)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->GetPID() == pid)
            return pin;
    }
    return nullptr;
}

IDmxOutputPin* CMpg2TSDmx::FindPinBySubStreamID(int pid, int subStreamId)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->GetPID() == pid && pin->GetSubStreamID() == subStreamId)
            return pin;
    }
    return nullptr;
}

IDmxOutputPin* CMpg2TSDmx::GetFirstVideoPin()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->GetMediaClass() == PIN_CLASS_VIDEO)
            return pin;
    }
    return nullptr;
}

BOOL CMpg2TSDmx::IgnoreCorruptedPackets()
{
    return (m_nFlags & DemuxFlag_IgnoreCorruptedPackets) && !IsElementaryFile();
}

BOOL CMpg2TSDmx::AreAllActivePinsFinished()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && !pin->IsEndOfStream() && pin->IsStreamSelected())
            return FALSE;
    }
    return TRUE;
}

void CMpg2TSDmx::FreeAllQueuedSamples()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->FreeQueuedSamples();
    }
}

void CMpg2TSDmx::ClearSyncPointsAndStart()
{
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (pin)
                pin->ClearSyncPoints();
        }
    }
    m_nDataStartOffset = 0;
}

void CMpg2TSDmx::SignalStateEvent()
{
    m_evState.Set();
}

BOOL CMpg2TSDmx::IsElementaryFile()
{
    return IsElementaryFileType(m_nFileType);
}

void CMpg2TSDmx::CloseGetDurationThread()
{
    SharedExclusiveGuard guard(&m_DurationThreadLock, TRUE);
    if (!m_pDurationThread)
        return;
    m_pDurationThread->CallWorker(DURATION_CMD_EXIT);
    // The base's destructor waits for the thread to end.
    delete m_pDurationThread;
    m_pDurationThread = nullptr;
}

LONG CMpg2TSDmx::GetDurationCheckInterval()
{
    CAutoLock lock(&m_csDurationInterval);
    return m_nDurationCheckInterval;
}
