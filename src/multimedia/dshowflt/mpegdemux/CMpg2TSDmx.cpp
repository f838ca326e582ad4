#include "CMpg2TSDmx.h"
#include "CAutoLock.h"
#include "FileType.h"
#include "MediaType.h"
#include "PTSIntervalHelpers.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"
#include "StreamKind.h"
#include "CParseDescriptors.h"
#include "CPullMFPin.h"
#include "CPSPackReader.h"
#include "LockedOffsetMap.h"
#include "StartCodes.h"
#include "Stopwatch.h"
#include "CGetDurationThread.h"
#include <new>
#include <algorithm>
#include "CParseMpeg1Audio.h"
#include <cstdlib>
#include <vfwmsgs.h>
#include <mferror.h>
#include <cstdio>
#include <cstring>
#include "TraceText.h"
#include "MpegHelpers.h"
#include "SearchConstants.h"

CMpg2TSDmx::CMpg2TSDmx(HRESULT* phr)
    : CBaseDmx(CLSID_VXFMpgSourceP, L"CMpg2TSDmx", phr, MPEG_DMX_MAX_PINS),
      m_nFlags(DemuxFlag_IgnoreCorruptedPackets),
      m_nDataStartOffset(0),
      m_pDurationThread(nullptr),
      m_nDurationCheckInterval(DEFAULT_DURATION_CHECK_INTERVAL_MS),
      m_nLastFirstCheckTick(GetTickCount()),
      m_nNextTimeStarvationIsAllowed(0),
      m_nLiveTargetOffset(INVALIDPTS),
      m_nPinsStreaming(0),
      m_evState(FALSE, phr),
      m_dwStartTick(GetTickCount()),
      m_hrDownStreamError(S_OK),
      m_hrAbortError(S_OK),
      m_bProtectBasePos(FALSE),
      m_nDesiredStreamPTS(0),
      m_nResyncCount(0),
      m_bSkipLiveCheck(FALSE),
      m_lastSeek{FALSE, 0, 0, 1.0},
      m_bSeeking(FALSE),
      m_lastDeliveredPos{INVALIDPTS, INVALIDPTS},
      m_PacketParser(this, this),
      m_bParsingHeader(TRUE),
      m_nProgramInfoLength(0),
      m_nPacketCursor(0),
      m_nHighestPTS(INVALIDPTS),
      m_nReceivePos(0),
      m_nMediaDataEnd(INVALIDPTS),
      m_pStreamInfo(nullptr),
      m_nStreamInfoCount(0),
      m_pPullPin(new CPullMFPin(this)),
      m_nMaxFrameDuration(0),
      m_bLastPTSSearchAllocated(FALSE),
      m_nLastAvailableData(0),
      m_nLastScanWindow(10000),
      m_nMinScanWindow(0),
      m_nLastFoundOffset(-1),
      m_nLastOffsetChecked(-1),
      m_pScanBuffer(nullptr),
      m_nScanBufferSize(0),
      m_ByteToTimeCache(10),
      m_nLastByteToTimeMiss(0)
{
    TracePrintf("\n\nCMpg2TSDmx::CMpg2TSDmx(%08X)", (unsigned)(UINT_PTR)this);
    if (!m_pPullPin && phr && SUCCEEDED(*phr))
        *phr = E_OUTOFMEMORY;
    InitDemux(0);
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
    if (m_pPullPin)
        m_pPullPin->Release();
    CMpg2TSDmx::FreePTSSearchArrays();
    CAutoLock lock(&m_csStreamInfo);
    FreeESEntryArray(&m_pStreamInfo, &m_nStreamInfoCount);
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

    {
        CAutoLock lock(&m_csBasePos);
        const LONGLONG tStart = GetStartTime();
        StreamPos base = {INVALIDPTS, INVALIDPTS};
        if (IsValueSet(m_nStreamBasePos.pts)) {
            base = m_nStreamBasePos;
            ConvertTimeToPos(tStart, &base);
            base.offset = GetStartOffset();
        }
        m_nBasePos = base;
        SetPinsBasePos(base);
        TracePrintf("\nCMpg2TSDmx::StartStreaming: set m_nBasePos to %s (m_nStreamBasePos=%s, m_tStartTime=%s)",
                    FormatStreamPos(&m_nBasePos), FormatStreamPos(&m_nStreamBasePos), StreamTimeText(tStart));
        m_nDesiredStreamPTS = 0;
        m_nResyncCount = 0;
    }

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
    // A growing input, or one whose length is unknown, may have moved on by
    // the next start: its stream base is measured again.
    BOOL bMoving = FALSE;
    {
        SharedExclusiveGuard reader(&m_ReaderLock, FALSE);
        if (m_pReader) {
            HRESULT hr = m_pReader->RefreshLengths();
            bMoving = m_bDVRMode || FAILED(hr) || m_pReader->m_nAvailableLength < m_pReader->m_nTotalLength;
        }
    }
    if (bMoving && GetTickCount() - m_dwStartTick > (DWORD)GetDurationCheckInterval()) {
        TracePrintf("\nCMpg2TSDmx::StopStreaming: set m_nStreamBasePTS to INVALIDPTS");
        CAutoLock lock(&m_csBasePos);
        m_nStreamBasePos.pts = INVALIDPTS;
        m_nStreamBasePos.offset = 0;
    }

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

void CMpg2TSDmx::ForgetDeliveredPositions()
{
    const StreamPos unset = {INVALIDPTS, INVALIDPTS};
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->SetLastDeliveredPos(unset);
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

IDmxOutputPin* CMpg2TSDmx::FindPinByPID(LONG pid)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->GetPID() == pid)
            return pin;
    }
    return nullptr;
}

IDmxOutputPin* CMpg2TSDmx::FindPinBySubStreamID(LONG pid, LONG subStreamId)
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

void CMpg2TSDmx::ResetTimeBase(LONGLONG desiredPTS)
{
    CAutoLock lock(&m_csBasePos);
    m_bProtectBasePos = FALSE;
    m_nStreamBasePos = {INVALIDPTS, MAX_INT64};
    m_nOldBasePTS = m_nStreamBasePos;
    m_nBasePos = m_nStreamBasePos;
    m_nStreamFirstPos = {INVALIDPTS, INVALIDPTS};
    m_nStreamLastPos = {MAX_INT64, 0};
    m_nReportedLastPos = {INVALIDPTS, MAX_INT64};
    m_nDesiredStreamPTS = desiredPTS;
    m_nResyncCount = 0;
    m_bSkipLiveCheck = FALSE;
}

StreamPos CMpg2TSDmx::GetBasePos()
{
    CAutoLock lock(&m_csBasePos);
    if (m_nResyncCount >= 1)
        return {INVALIDPTS, INVALIDPTS};
    return m_nBasePos;
}

void CMpg2TSDmx::SetProtectBasePos(BOOL bProtect)
{
    CAutoLock lock(&m_csBasePos);
    m_bProtectBasePos = bProtect;
}

void CMpg2TSDmx::SetBasePos(StreamPos newPos)
{
    CAutoLock lock(&m_csBasePos);
    if (m_bProtectBasePos) {
        TracePrintf("\nWarning: CMpg2TSDmx::SetBasePos is called, but m_bProtectBasePos is TRUE!");
        return;
    }

    // Near the end of a resynchronisation, the last important pin that has a
    // position from before the discontinuity and a new first one decides.
    if (m_nResyncCount <= 1) {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        StreamPos candidate = {INVALIDPTS, INVALIDPTS};
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (!pin || !pin->get_IsImportant())
                continue;
            const StreamPos first = pin->GetFirstPos();
            const StreamPos lastMax = pin->GetLastMaxPos();
            if (!IsValueSet(first.pts) || !IsValueSet(lastMax.pts))
                continue;
            const LONGLONG delta = first.pts - lastMax.pts;
            TracePrintf("\nCMpg2TSDmx::SetBasePos: pin %d m_lastMaxPos=%s, m_nBasePos=%s, delta=%s", i,
                        FormatStreamPos(&lastMax), FormatStreamPos(&first), PTSText(delta));
            if (delta < MAX_INT64)
                candidate = first;
        }
        if (IsValueSet(candidate.pts) && candidate.pts != newPos.pts) {
            TracePrintf("\nSetBasePos: override newBasePos from %s to %s", FormatStreamPos(&newPos),
                        FormatStreamPos(&candidate));
            newPos = candidate;
        }
    }

    if (!IsValueSet(newPos.pts) || !IsValueSet(m_nDesiredStreamPTS)) {
        // Nothing to compute a base from; the report still counts.
        TracePrintf("\nCMpg2TSDmx::SetBasePos(%s) ignored! m_nBasePTS=%s", FormatStreamPos(&newPos),
                    PTSText(m_nBasePos.pts));
    } else {
        const LONGLONG newBasePTS = newPos.pts - m_nDesiredStreamPTS;
        const LONGLONG desiredTime = PTSDiffToTime(m_nDesiredStreamPTS);
        // The base offset is the smallest first offset of all pins, whatever
        // their timestamps: a stream whose data begins before the packet
        // with the earliest timestamp must still be read from its start.
        const BOOL bLowerOffset =
            IsValueSet(newPos.offset) && (!IsValueSet(m_nBasePos.offset) || m_nBasePos.offset > newPos.offset);
        if (IsValueSet(m_nBasePos.pts) && m_nBasePos.pts <= newBasePTS) {
            // The base PTS only moves down: the earliest first timestamp fixes it.
            TracePrintf("\nCMpg2TSDmx::SetBasePos(%s) ignored! m_nBasePTS=%s", FormatStreamPos(&newPos),
                        PTSText(m_nBasePos.pts));
            if (bLowerOffset) {
                m_nBasePos.offset = newPos.offset;
                const LONGLONG tStart = GetStartTime();
                const StreamPos point = {m_nBasePos.pts + m_nDesiredStreamPTS, m_nBasePos.offset};
                if (IsValueSet(tStart) && m_nResyncCount < 1 && !m_IntervalList.IsMappedPosition(point))
                    m_IntervalList.RecordBasePTS(point.pts, tStart + desiredTime, point.offset, TRUE);
            }
        } else {
            m_nBasePos.pts = newBasePTS;
            if (bLowerOffset)
                m_nBasePos.offset = newPos.offset;
            UpdateDuration2();
            TracePrintf("\nCMpg2TSDmx::SetBasePos: NEW m_nBasePos = %s (m_nDesiredStreamPTS=%s)",
                        FormatStreamPos(&m_nBasePos), PTSText(m_nDesiredStreamPTS));
            if (!IsValueSet(m_nStreamBasePos.pts)) {
                TracePrintf("\nCMpg2TSDmx::SetBasePos: m_nStreamBasePos is invalid, so set it to (%s,%s)",
                            PTSText(newBasePTS), Int64Text(newPos.offset));
                m_nStreamBasePos = {newBasePTS, newPos.offset};
            }
            // A part the open mapped keeps its place in stream time, and a
            // jump met while playing is in the list already.
            const LONGLONG tStart = GetStartTime();
            if (IsValueSet(tStart) && m_nResyncCount < 1 && !m_IntervalList.IsMappedPosition(newPos))
                m_IntervalList.RecordBasePTS(newPos.pts, tStart + desiredTime,
                                             IsValueSet(m_nBasePos.offset) ? m_nBasePos.offset : newPos.offset, TRUE);
        }
    }

    // Outside a resynchronisation the count stays at 0.
    if (m_nResyncCount > 0 && --m_nResyncCount > 0)
        return;
    m_bSkipLiveCheck = TRUE;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->ResumeSuspendedSamples(m_nBasePos);
    }
}

void CMpg2TSDmx::InputDiscontinuity(BOOL bReset)
{
    CAutoLock lock(&m_csBasePos);
    m_bSkipLiveCheck = TRUE;
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (pin)
                pin->ResetParser(2);
        }
    }

    StreamPos maxPos = {INVALIDPTS, INVALIDPTS};
    int count = 0;
    GetDmxMaxPTS(&maxPos, &count);
    if (IsValueSet(m_jumpPos.pts)) {
        m_IntervalList.RecordJump(maxPos, m_jumpPos);
        m_jumpPos = {INVALIDPTS, INVALIDPTS};
    }

    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (pin)
                pin->OnInputDiscontinuity(bReset);
        }
    }
    TracePrintf("\nCMpg2TSDmx::InputDiscontinuity: InputDiscontinuity detected!!! nDmxMaxPTS=%s, m_nBasePTS=%s, "
                "m_nStreamBasePTS=%s",
                PTSText(maxPos.pts), PTSText(m_nBasePos.pts), PTSText(m_nStreamBasePos.pts));
    if (!bReset)
        return;

    if (IsValueSet(m_nBasePos.pts)) {
        TracePrintf("\nCMpg2TSDmx::InputDiscontinuity(TRUE): saving m_nBasePTS=%s to m_nOldBasePTS",
                    PTSText(m_nBasePos.pts));
        m_nOldBasePTS = m_nBasePos;
    }
    if (count != 0) {
        if (IsValueSet(m_nBasePos.pts) && IsValueSet(maxPos.pts)) {
            // Stream time resumes one frame gap after the last delivered sample.
            m_nDesiredStreamPTS = maxPos.pts - m_nBasePos.pts + DISCONTINUITY_GAP_TICKS;
            TracePrintf(" New m_nDesiredStreamPTS=%s", PTSText(m_nDesiredStreamPTS));
        } else {
            TracePrintf(" m_nDesiredStreamPTS is unchanged = %s", PTSText(m_nDesiredStreamPTS));
        }
        m_nResyncCount = count;
    }
    m_nBasePos = {INVALIDPTS, INVALIDPTS};
    UpdateDVRMode();
}

void CMpg2TSDmx::SetPinsBasePos(StreamPos pos)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->SetFirstPos(pos);
    }
}

LONGLONG CMpg2TSDmx::PTSToTime(LONGLONG pts)
{
    const StreamPos base = GetBasePos();
    if (!IsValueSet(base.pts) || !IsValueSet(pts))
        return INVALIDPTS;
    return PTSDiffToTime(pts - base.pts);
}

LONGLONG CMpg2TSDmx::TimeToPTS(LONGLONG t)
{
    const StreamPos base = GetBasePos();
    if (!IsValueSet(base.pts) || !IsValueSet(t))
        return INVALIDPTS;
    return TimeToPTSDiff(t) + base.pts;
}

// The one mapping from an input position to stream time: the samples, the
// repositioning and the reported positions all take their times from here.
LONGLONG CMpg2TSDmx::GetStreamTime(LONGLONG pts, LONGLONG offset)
{
    StreamPos streamBase;
    {
        CAutoLock lock(&m_csBasePos);
        streamBase = m_nStreamBasePos;
    }
    if (!IsValueSet(streamBase.pts))
        return 0;
    // An elementary file is timed by its own frames from the stream base: its
    // timeline has no jumps.
    if (m_nFileType != FILETYPE_UNDECIDED && IsElementaryFile())
        return IsValueSet(pts) ? PTSDiffToTime(pts - streamBase.pts) : INVALIDPTS;
    if (offset == INVALIDPTS)
        return m_IntervalList.ConvertPTSToTime(pts, streamBase);
    if (!IsValueSet(pts))
        return INVALIDPTS;

    // The nodes stay valid while the list's lock is held.
    CAutoLock lock(m_IntervalList.GetLock());
    PTSInterval* n = m_IntervalList.FindNearestInterval(CPTSIntervalList::KEY_OFFSET, offset);
    if (!n)
        return PTSDiffToTime(pts - streamBase.pts);

    PTSInterval* current = n;
    PTSInterval* next = nullptr;
    if (offset < n->nStartOffset) {
        current = n->pPrev;
        next = n;
    } else {
        next = n->pNext;
    }
    PTSInterval* chosen = n;
    if (current && next) {
        TracePrintf("\nCMpg2TSDmx::GetStreamTime(%s, %s) needs to pick one of these two intervals:", PTSText(pts),
                    Int64Text(offset));
        TracePrintf("\n            Current=%s", FormatPTSInterval(current));
        TracePrintf("\n            Next   =%s", FormatPTSInterval(next));
        // Near the border of two parts the packets of the streams interleave:
        // a timestamp belongs to the part whose timestamps it lies in, or
        // nearer to (modulo 2^33, so that a wrap is no jump).
        if (PTSDistanceTo(next, pts) < PTSDistanceTo(current, pts)) {
            TracePrintf("\n            choose Next");
            chosen = next;
        } else {
            TracePrintf("\n            choose Current");
            chosen = current;
        }
    }
    return PTSDiffToTime(PTSFromNodeStart(chosen, pts)) + chosen->nStartTime;
}

void CMpg2TSDmx::ResetBasePTS()
{
    CAutoLock lock(&m_csBasePos);
    if (m_bProtectBasePos) {
        TracePrintf("\nWarning: CMpg2TSDmx::ResetBasePTS is called, but m_bProtectBasePos is TRUE!");
        return;
    }
    TracePrintf("\nCMpg2TSDmx::ResetBasePTS");
    m_nBasePos = {INVALIDPTS, INVALIDPTS};
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (!pin)
            continue;
        const StreamPos first = pin->GetFirstPos();
        if (IsValueSet(first.pts) && (!IsValueSet(m_nBasePos.pts) || first.pts < m_nBasePos.pts))
            m_nBasePos = first;
    }
}

void CMpg2TSDmx::NewSegment(LONGLONG, LONGLONG, double)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    if (m_bDVRMode)
        UpdateFirstPTS(TRUE);
    {
        CAutoLock lock(&m_csBasePos);
        TracePrintf("\nCMpg2TSDmx::NewSegment: m_nStreamBasePTS=%s, m_nBasePTS=%s", PTSText(m_nStreamBasePos.pts),
                    PTSText(m_nBasePos.pts));
    }
    if (m_hrAbortError != S_OK || m_hrDownStreamError != S_OK)
        TracePrintf("\nCMpg2TSDmx::NewSegment: m_hrAbortError = %08X, m_hrDownStreamError = %08X",
                    (unsigned)m_hrAbortError, (unsigned)m_hrDownStreamError);
    m_hrAbortError = S_OK;
    m_hrDownStreamError = S_OK;

    LONGLONG tStart = 0, tStop = 0, duration = 0, startOffset = 0, stopOffset = 0;
    double rate = 1.0;
    GetSeekingInfo(&tStart, &tStop, &rate, &duration, &startOffset, &stopOffset);
    if (tStart < 0) {
        TracePrintf("\nCMpg2TSDmx::NewSegment: Changed segmentStartTime from -%s to 0",
                    IsValueSet(tStart) ? StreamTimeText(-tStart) : StreamTimeText(tStart));
        tStart = 0;
    }
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->IsStreamSelected())
            pin->PrepareNewSegment(tStart, tStop, startOffset, stopOffset, rate);
    }
    m_dwStartTick = GetTickCount();
    ResetPacketBuffer();
}

// ---------------------------------------------------------------------------
// Stream discovery at open.

namespace {

const LONGLONG MIN_INT64 = (LONGLONG)0x8000000000000000ULL;
const LONG HEADER_READ_PS_MIN_BYTES = 0x60000;
const LONGLONG HEADER_READ_BOUND_LIMIT = 8 * 1024 * 1024;
const LONG DEFAULT_READ_SIZE = 8192;
const LONG PROBE_MIN_BYTES = 4048;
const LONG PROBE_MAX_BYTES = 32768;

LONG ReadSizeOf(MpegStreamReader* reader)
{
    LONG n = reader ? reader->m_props.cbBuffer : 0;
    return n > 0 ? n : DEFAULT_READ_SIZE;
}

const char* DesiredPTSText(LONGLONG pts)
{
    if (pts == MAX_INT64)
        return "MAX_INT64";
    if (pts == MIN_INT64)
        return "MIN_INT64";
    return MsText(pts / 90);
}

// Big-endian bit reader over a bounded byte range.
class BitReader
{
public:
    BitReader(const BYTE* data, LONG bits) : m_p(data), m_nBits(bits > 0 ? bits : 0), m_nPos(0) {}
    LONG Left() const { return m_nBits - m_nPos; }
    bool Read(int n, DWORD* v)
    {
        if (n < 0 || n > 32 || Left() < n)
            return false;
        DWORD r = 0;
        for (int i = 0; i < n; ++i, ++m_nPos)
            r = (r << 1) | ((m_p[m_nPos >> 3] >> (7 - (m_nPos & 7))) & 1);
        *v = r;
        return true;
    }
    bool Skip(LONG n)
    {
        if (n < 0 || Left() < n)
            return false;
        m_nPos += n;
        return true;
    }
    bool Peek1(DWORD* v)
    {
        LONG save = m_nPos;
        bool ok = Read(1, v);
        m_nPos = save;
        return ok;
    }
    const BYTE* Cursor() const { return m_p + (m_nPos >> 3); }

private:
    const BYTE* m_p;
    LONG m_nBits;
    LONG m_nPos;
};

// The bits of a program-stream table packet, cut to its declared length (the
// packet given may carry bytes after it).
LONG TablePacketBits(const PacketInfo* info)
{
    if (!info->pPayload || info->payloadBits < 48)
        return 0;
    LONG declared = 6 + ((info->pPayload[4] << 8) | info->pPayload[5]);
    LONG bits = info->payloadBits;
    return bits < declared * 8 ? bits : declared * 8;
}

} // namespace

void CMpg2TSDmx::SetFileType(int fileType)
{
    m_nFileType = fileType;
    m_PacketParser.SetFileType(fileType);
}

void CMpg2TSDmx::InitDemux(LONGLONG desiredPTS)
{
    TracePrintf("\n\nCMpg2TSDmx::InitDemux(%s)", DesiredPTSText(desiredPTS));
    ResetTimeBase(desiredPTS);
    ResetDurations();
    m_nDataStartOffset = -1;
    m_PacketParser.InitPacketState();
    for (LONG& bound : m_nSystemHeaderBounds)
        bound = -1;
    m_nProgramInfoLength = 0;
    m_ProgramData.Clear();
    m_nHighestPTS = INVALIDPTS;
    m_HeaderCache.Clear();
    m_IntervalList.Clear();
    m_nMaxFrameDuration = 0;
    CMpg2TSDmx::FreePTSSearchArrays();
    m_bDVRMode = FALSE;
    m_nLastFirstCheckTick = GetTickCount();
    {
        CAutoLock live(&m_csAutoLive);
        m_nLiveTargetOffset = INVALIDPTS;
    }
    CAutoLock lock(&m_csByteToTime);
    m_nLastByteToTimeMiss = GetTickCount() - 10000;
    m_ByteToTimeCache.Clear();
}

HRESULT CMpg2TSDmx::SetStream(LONG pid, int kind, int streamType)
{
    IDmxOutputPin* pin = nullptr;
    HRESULT hr = AddAndGetOutputPin(&pin, (int)pid, kind, streamType);
    if (!m_bParsingHeader)
        TracePrintf("\nWARNING!!! I am adding an output pin and I am not parsing the header!");
    return hr;
}

BOOL CMpg2TSDmx::IsDiscoveringStreams()
{
    return m_bParsingHeader && m_ProgramData.m_nUsed == 0;
}

int CMpg2TSDmx::IsHeaderReadComplete(LONGLONG position)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    if (GetPinCount() == 0)
        return 0;
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (!pin || !pin->get_IsImportant() || pin->IsFormatKnown())
            continue;
        LONGLONG limit = 1048576;
        switch (pin->GetMediaClass()) {
        case PIN_CLASS_VIDEO: limit = 8388608; break;
        case PIN_CLASS_AUDIO: limit = 2097152; break;
        case PIN_CLASS_DATA: limit = m_nFileType == FILETYPE_PROGRAM ? 2097152 : 1048576; break;
        default: break;
        }
        return position >= limit ? 1 : 0;
    }
    return 1;
}

int CMpg2TSDmx::PassPinResult(IDmxOutputPin* pin, int r)
{
    if (r == 0 || !pin)
        return r;
    r = pin->SetAbortError(r);
    return pin->FilterResult(r);
}

HRESULT CMpg2TSDmx::ReadAndParseHeader(MpegStreamReader* reader)
{
    if (!reader)
        return E_POINTER;
    int type = FILETYPE_UNDECIDED;
    LONGLONG dataStart = -1;
    HRESULT hr = DetectFileType(reader, &m_PacketBuffer, &type, &m_dwDetectorFlags, &dataStart, nullptr);
    if (hr != S_OK)
        return hr;
    SetFileType(type);
    m_nDataStartOffset = dataStart;
    ResetPacketBuffer();
    switch (type) {
    case FILETYPE_TS192:
    case FILETYPE_TS188:
        return VFW_E_INVALID_FILE_FORMAT;
    case FILETYPE_PROGRAM:
        m_PacketParser.m_nSystemHeaderStreamId = 0x1BB;
        m_PacketParser.m_nProgramMapStreamId = 0x1BC;
        return ReadMultiplexedHeader(reader);
    case FILETYPE_MPEG_AUDIO:
    case FILETYPE_AC3:
    case FILETYPE_AMR:
        return ReadElementaryHeader(reader, ReadSizeOf(reader));
    default:
        return ReadElementaryHeader(reader, 1024);
    }
}

int CMpg2TSDmx::ReadElementaryHeader(MpegStreamReader* reader, LONG chunk)
{
    IDmxOutputPin* pin = nullptr;
    HRESULT hr = SetStream(-1, FileTypeToKind(m_nFileType), FileTypeToStreamType(m_nFileType));
    if (FAILED(hr))
        return hr;
    pin = FindPinByPID(-1);
    if (!pin)
        return E_FAIL;
    if (!m_PacketBuffer.Reserve(chunk))
        return E_OUTOFMEMORY;
    LONGLONG p = 0;
    for (;;) {
        LONGLONG offset = p;
        LONG got = chunk;
        hr = ReadAtOffset(reader, &offset, m_PacketBuffer.m_pData, &got);
        if (FAILED(hr))
            return hr;
        if (got <= 0)
            return S_FALSE;
        // A short last chunk is parsed too: a small file can still open.
        p += got;
        PacketInfo info;
        memset(&info, 0, sizeof(info));
        info.PID = (DWORD)-1;
        info.substreamId = -1;
        info.payloadPresent = 1;
        info.pPayload = m_PacketBuffer.m_pData;
        info.payloadBits = got * 8;
        info.fileOffset = p;
        int r = PassPinResult(pin, pin->SendData(&info, m_PacketBuffer.m_pData, got, 0));
        if (r != 0)
            return r;
        if (IsHeaderReadComplete(p))
            return S_OK;
        if (hr != S_OK)
            return pin->IsFormatKnown() ? S_OK : S_FALSE;
    }
}

int CMpg2TSDmx::RemoveUnknownPins()
{
    SharedExclusiveGuard guard(&m_PinLock, TRUE);
    for (int i = 0; i < GetPinCount();) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && !pin->IsFormatKnown()) {
            pin->FlushPESBuffer();
            if (!pin->IsFormatKnown()) {
                HRESULT hr = RemovePin(i);
                if (FAILED(hr))
                    return hr;
                continue;
            }
        }
        ++i;
    }
    return GetPinCount() == 0 ? VFW_E_INVALID_FILE_FORMAT : S_OK;
}

HRESULT CMpg2TSDmx::RemoveEmptyPins()
{
    return RemoveUnknownPins();
}

int CMpg2TSDmx::ReadMultiplexedHeader(MpegStreamReader* reader)
{
    m_HeaderCache.Clear();
    LONGLONG start = -1;
    int pinsSeen = 0;
    const LONG n = ReadSizeOf(reader);
    LONGLONG p = 0;
    bool ended = false;
    for (;;) {
        int r = 0;
        LONG got = 0;
        if (!ended) {
            if (!m_PacketBuffer.Reserve(m_PacketBuffer.m_nUsed + n))
                return E_OUTOFMEMORY;
            BYTE* dst = m_PacketBuffer.m_pData + m_PacketBuffer.m_nUsed;
            LONGLONG offset = p;
            got = n;
            HRESULT hr = ReadAtOffset(reader, &offset, dst, &got);
            if (FAILED(hr) && hr != E_FAIL && hr != HRESULT_FROM_WIN32(ERROR_HANDLE_EOF))
                return hr;
            if (got < 0)
                got = 0;
            if (hr != S_OK)
                ended = true;
            // The last, short chunk is parsed before the end is handled.
            if (got > 0) {
                if (start < 0) {
                    start = p;
                    m_nDataStartOffset = p;
                }
                p += got;
                m_PacketBuffer.m_nUsed += got;
            }
        }
        if (got == 0 && ended)
            break;
        const BYTE* cursor = m_PacketBuffer.m_pData + m_nPacketCursor;
        LONG left = GetBufferedCount();
        bool stop = false;
        for (;;) {
            LONG packetLength = 0;
            r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
            if (r == 3) {
                // A program end code ends the header read.
                TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: program end at %s",
                            Int64Text(p - left));
                stop = true;
                ended = true;
                break;
            }
            if (r != 0)
                break;
            LONGLONG fileOffset = p - left;
            PacketInfo info;
            int pr = m_PacketParser.ParseAndProcessPacketInfo(&info, cursor, packetLength, fileOffset);
            if (pr < 0)
                return pr;
            if (pr == 2) {
                TracePrintf("\nReadAndParseMultiplexedHeader: Error in ParseAndProcessPacketInfo!");
                IDmxOutputPin* pin = FindPinByPID((LONG)info.PID);
                if (pin)
                    pin->ResetParser(0);
                ++cursor;
                --left;
                continue;
            }
            if (pr == 3) {
                stop = true;
                ended = true;
                break;
            }
            if (GetPinCount() != pinsSeen) {
                start = fileOffset;
                pinsSeen = GetPinCount();
                TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: New startStreamPos = %s", Int64Text(start));
            }
            LONGLONG d = p - start;
            if (d > HEADER_READ_PS_MIN_BYTES) {
                bool boundsMet = true;
                if (m_nSystemHeaderBounds[1] >= 0 && d < HEADER_READ_BOUND_LIMIT) {
                    int video = 0, audio = 0;
                    SharedExclusiveGuard guard(&m_PinLock, FALSE);
                    for (int i = 0; i < GetPinCount(); ++i) {
                        IDmxOutputPin* pin = GetPin(i);
                        if (pin && pin->GetMediaClass() == PIN_CLASS_VIDEO)
                            ++video;
                        else if (pin && pin->GetMediaClass() == PIN_CLASS_AUDIO)
                            ++audio;
                    }
                    boundsMet = video >= m_nSystemHeaderBounds[6] && audio >= m_nSystemHeaderBounds[1];
                }
                if (boundsMet && IsHeaderReadComplete(d)) {
                    TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: %d pins created, pos = %s",
                                GetPinCount(), Int64Text(p));
                    ResetPacketBuffer();
                    return S_OK;
                }
            }
            if (packetLength <= 0 || packetLength > left) {
                left = 0;
                break;
            }
            cursor += packetLength;
            left -= packetLength;
        }
        // Keep the unconsumed tail at the base for the next chunk.
        LONG keep = left > 0 ? left : 0;
        if (keep > 0 && cursor != m_PacketBuffer.m_pData)
            memmove(m_PacketBuffer.m_pData, cursor, keep);
        m_PacketBuffer.m_nUsed = keep;
        m_nPacketCursor = 0;
        if (stop)
            break;
    }
    ResetPacketBuffer();
    if (IsHeaderReadComplete(p))
        return S_OK;
    LONGLONG total = 0, available = 0;
    if (FAILED(reader->Length(&total, &available)) || available < total) {
        // An input still being written (or that cannot tell its length)
        // opens with the streams its data so far made known; without one it
        // is not ready (2).
        TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: the growing input ended at %s", Int64Text(p));
        return RemoveUnknownPins() == S_OK ? S_OK : 2;
    }
    return RemoveUnknownPins();
}

void CMpg2TSDmx::SortPins()
{
    SharedExclusiveGuard guard(&m_PinLock, TRUE);
    int target = 0;
    for (int cls = PIN_CLASS_VIDEO; cls <= PIN_CLASS_AUDIO; ++cls) {
        int best = -1;
        LONGLONG bestPts = 0;
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (!pin || pin->GetMediaClass() != cls)
                continue;
            StreamPos last = pin->GetLastDeliveredPos();
            if (!IsValueSet(last.pts))
                continue;
            if (best < 0 || last.pts > bestPts) {
                best = i;
                bestPts = last.pts;
            }
        }
        if (best < 0)
            continue;
        if (best != target) {
            IDmxOutputPin* t = m_ppPins[target];
            m_ppPins[target] = m_ppPins[best];
            m_ppPins[best] = t;
        }
        ++target;
    }
}

// ---------------------------------------------------------------------------
// The receive road.

HRESULT CMpg2TSDmx::AppendPacketData(const BYTE* data, LONG length)
{
    if (length <= 0)
        return S_OK;
    if (!data)
        return E_POINTER;
    LONG count = GetBufferedCount();
    if ((LONGLONG)m_PacketBuffer.m_nUsed + length > m_PacketBuffer.m_nCapacity) {
        if ((LONGLONG)count + length > 0x40000000) {
            printf("CMpg2TSDmx::Allocate(%X) error allocating %X bytes\n", (unsigned)length,
                   (unsigned)(count + length));
            return E_OUTOFMEMORY;
        }
        if (count > 0 && m_nPacketCursor > 0)
            memmove(m_PacketBuffer.m_pData, m_PacketBuffer.m_pData + m_nPacketCursor, count);
        m_PacketBuffer.m_nUsed = count;
        m_nPacketCursor = 0;
        if (count + length > m_PacketBuffer.m_nCapacity) {
            LONG size = 1;
            while (size < count + length)
                size <<= 1;
            if (!m_PacketBuffer.Reserve(size))
                return E_OUTOFMEMORY;
        }
    }
    memcpy(m_PacketBuffer.m_pData + m_PacketBuffer.m_nUsed, data, length);
    m_PacketBuffer.m_nUsed += length;
    return S_OK;
}

void CMpg2TSDmx::ResetPacketBuffer()
{
    m_PacketBuffer.m_nUsed = 0;
    m_nPacketCursor = 0;
}

void CMpg2TSDmx::ResetHighestPTS()
{
    m_nHighestPTS = INVALIDPTS;
}

void CMpg2TSDmx::ResetSectionBuffers()
{
    m_PacketParser.m_patBuffer.Clear();
}

LONGLONG CMpg2TSDmx::GetBufferFileOffset()
{
    return m_nReceivePos - GetBufferedCount();
}

int CMpg2TSDmx::Receive(const BYTE* data, LONG length)
{
    if (length < 0 || (length > 0 && !data))
        return E_INVALIDARG;
    if (m_nFileType == FILETYPE_UNDECIDED) {
        HRESULT hr = AppendPacketData(data, length);
        if (FAILED(hr)) {
            TracePrintf("\nReceive: Append failed 0x%08X", (unsigned)hr);
            return AbortAndSendEOS(hr);
        }
        if (GetBufferedCount() <= PROBE_MIN_BYTES)
            return 0;
        int type = FILETYPE_UNDECIDED;
        hr = GetStreamType(m_PacketBuffer.m_pData + m_nPacketCursor, GetBufferedCount(), &type, &m_dwDetectorFlags);
        if (FAILED(hr)) {
            TracePrintf("\n: Receive: GetStreamType has failed %s", TraceHResult(hr));
            return AbortAndSendEOS(hr);
        }
        if (hr != S_OK || type == FILETYPE_UNDECIDED) {
            if (GetBufferedCount() > PROBE_MAX_BYTES) {
                LONG keep = length;
                m_nPacketCursor = m_PacketBuffer.m_nUsed - keep;
            }
            return 0;
        }
        SetFileType(type);
        if (!FindPinByPID(-1) && IsElementaryFileType(type) && type != FILETYPE_PROGRAM) {
            hr = SetStream(-1, FileTypeToKind(type), FileTypeToStreamType(type));
            if (FAILED(hr)) {
                TracePrintf("\n: Receive: SetStream has failed %s", TraceHResult(hr));
                return AbortAndSendEOS(hr);
            }
        }
        // Every probe byte buffered so far is this call's data: for video as
        // for audio nothing is lost.
        length = 0;
        data = nullptr;
    }

    if (m_nFileType == FILETYPE_PROGRAM || IsTransportFileType(m_nFileType)) {
        HRESULT hr = AppendPacketData(data, length);
        if (FAILED(hr)) {
            TracePrintf("\n: Receive: Abort has failed %s", TraceHResult(hr));
            return AbortAndSendEOS(hr);
        }
        for (;;) {
            const BYTE* cursor = m_PacketBuffer.m_pData + m_nPacketCursor;
            LONG left = GetBufferedCount();
            LONG packetLength = 0;
            int r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
            m_nPacketCursor = (LONG)(cursor - m_PacketBuffer.m_pData);
            if (r != 0)
                return r == 3 ? DMX_STOP : 0;
            PacketInfo info;
            r = m_PacketParser.ParseAndProcessPacketInfo(&info, cursor, packetLength, GetBufferFileOffset());
            if (r < 0) {
                TracePrintf("\n: Receive: ParseAndProcessPacketInfo has failed %s", TraceHResult(r));
                return r;
            }
            if (r == 2) {
                TracePrintf("\nCMpg2TSDmx::Receive: Error in ParseAndProcessPacketInfo!");
                if (m_nPacketCursor >= m_PacketBuffer.m_nUsed)
                    return 0;
                ++m_nPacketCursor;
                IDmxOutputPin* pin = FindPinByPID((LONG)info.PID);
                if (pin)
                    pin->ResetParser(0);
                continue;
            }
            if (r == 5) {
                TracePrintf("\nCMpg2TSDmx::Receive: Size has changed!");
                return DMX_STOP;
            }
            if (r != 0) {
                TracePrintf("\n: Receive: ParseAndProcessPacketInfo has failed %s", TraceHResult(r));
                return r;
            }
            if (packetLength <= 0 || packetLength > left) {
                m_nPacketCursor = m_PacketBuffer.m_nUsed;
                return 0;
            }
            m_nPacketCursor += packetLength;
            WaitForPinsToDrain();
        }
    }

    if (IsElementaryFileType(m_nFileType)) {
        // Probe bytes still buffered go first.
        const BYTE* p = data;
        LONG n = length;
        bool fromBuffer = false;
        if (GetBufferedCount() > 0) {
            HRESULT hr = AppendPacketData(data, length);
            if (FAILED(hr))
                return AbortAndSendEOS(hr);
            p = m_PacketBuffer.m_pData + m_nPacketCursor;
            n = GetBufferedCount();
            fromBuffer = true;
        }
        const bool audio = m_nFileType == FILETYPE_MPEG_AUDIO || m_nFileType == FILETYPE_AC3 ||
                           m_nFileType == FILETYPE_AMR;
        // Nothing from a trailing tag on.
        if (IsValueSet(m_nMediaDataEnd) && m_nReceivePos > m_nMediaDataEnd)
            n -= (LONG)std::min<LONGLONG>(n, m_nReceivePos - m_nMediaDataEnd);
        PacketInfo info;
        memset(&info, 0, sizeof(info));
        info.PID = (DWORD)-1;
        info.substreamId = -1;
        info.payloadPresent = 1;
        info.pPayload = p;
        info.payloadBits = n * 8;
        info.fileOffset = audio ? 0 : -1;
        IDmxOutputPin* pin = FindPinByPID(-1);
        int r = 0;
        if (pin && n > 0)
            r = PassPinResult(pin, pin->SendData(&info, const_cast<BYTE*>(p), n, 0));
        if (fromBuffer)
            ResetPacketBuffer();
        if (r == 0 || r == 2)
            WaitForPinsToDrain();
        if (r == 2) {
            SetFileType(FILETYPE_UNDECIDED);
            return 0;
        }
        if (r != 0)
            TracePrintf(audio ? "\n: Receive: AddData2 has failed %s" : "\n: Receive: AddData has failed %s",
                        TraceHResult(r));
        return r;
    }
    return 0;
}

int CMpg2TSDmx::ProcessPacketInfo(PacketInfo* info)
{
    if (!info)
        return E_POINTER;
    const LONG pid = (LONG)info->PID;
    if (IsTransportFileType(m_nFileType) && pid == 0)
        return m_PacketParser.ProcessProgramAssociation(info);
    if (m_nFileType == FILETYPE_PROGRAM) {
        if (pid == m_PacketParser.m_nProgramMapStreamId)
            return ProcessProgramMap(info);
        if (pid == m_PacketParser.m_nSystemHeaderStreamId)
            return ProcessSystemHeader(info);
    }
    IDmxOutputPin* pin = FindPinByPID(pid);
    if (!pin && IsDiscoveringStreams()) {
        info->continuity_counter = 0;
        HRESULT hr = SetStream(pid, MPEG_STREAM_UNKNOWN, pid);
        if (FAILED(hr))
            return hr;
        pin = FindPinByPID(pid);
    }
    if (!pin)
        return 0;
    if (!(m_bParsingHeader || pin->IsStreamSelected()) || pin->CheckContinuityCounter(info) == 1 ||
        !info->payloadPresent || !info->pPayload)
        return 0;
    BYTE* payload = const_cast<BYTE*>(info->pPayload);
    const LONG payloadBytes = info->payloadBits > 0 ? info->payloadBits / 8 : 0;
    if (!info->payload_unit_start_indicator)
        return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));

    int r = 0;
    if (pin->GetCurrentKind() == MPEG4_STREAM_SECTIONS) {
        r = pin->AddCachedPESBuffer(info);
        if (r < 0)
            return r;
        return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));
    }
    switch (info->stream_id) {
    case 0xBE:  // padding
        return 0;
    case 0xBC:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
        r = pin->AddCachedPESBuffer(info);
        if (r < 0)
            return r;
        return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));
    default:
        break;
    }

    const bool hasPTS = HasPTS(*info);
    if (hasPTS && !m_bProtectBasePos) {
        if (!IsValueSet(m_nHighestPTS) || m_nHighestPTS < info->PTS)
            m_nHighestPTS = info->PTS;
    }
    r = pin->AddCachedPESBuffer(info);
    if (r < 0)
        return r;
    char name[16];
    wsprintfA(name, "Pin %X", (unsigned)pin->GetPID());
    if (!hasPTS)
        TracePrintf("\n%s: Dmx_Parse  (NO TIME,%s)", name, Int64Text(info->fileOffset));
    if (hasPTS && !m_bProtectBasePos) {
        LONGLONG pts = info->PTS;
        if (pin->IsDiscontinuity(&pts)) {
            bool force = true;
            if (pin->IsStreamSelected() && !pin->IsDeliveringPin()) {
                // A pin that does not deliver follows the main pin's judgement.
                IDmxOutputPin* main = GetFirstVideoPin();
                if (!main) {
                    SharedExclusiveGuard guard(&m_PinLock, FALSE);
                    for (int i = 0; i < GetPinCount() && !main; ++i) {
                        IDmxOutputPin* p = GetPin(i);
                        if (p && p->GetMediaClass() == PIN_CLASS_AUDIO)
                            main = p;
                    }
                }
                LONGLONG mainPts = info->PTS;
                if (main && main != pin && !main->IsDiscontinuity(&mainPts))
                    force = false;
            }
            if (force) {
                StreamPos expected = pin->GetNextExpectedPos();
                TracePrintf("\n%s: The PTS gap is too big! Expected PTS = %s, new PTS = %s, off=%s\n---Force "
                            "Discontinuity!",
                            name, MsText(expected.pts / 90), MsText(info->PTS / 90), Int64Text(info->fileOffset));
                if (IsValueSet(expected.pts) && info->PTS + 18000 < expected.pts) {
                    TracePrintf("\n                         Timestamps went backward, I will clear the sync point list");
                    SharedExclusiveGuard guard(&m_PinLock, FALSE);
                    for (int i = 0; i < GetPinCount(); ++i) {
                        IDmxOutputPin* p = GetPin(i);
                        if (p)
                            p->ClearSyncPoints();
                    }
                }
                // The interval list learns the jump where the pins met it
                // (the open's map knows it already), once the pins have
                // delivered what they held from before it.
                m_jumpPos = {info->PTS, info->fileOffset};
                InputDiscontinuity(TRUE);
                r = pin->AddCachedPESBuffer(info);
                if (r < 0)
                    return r;
            }
        }
    }
    if (pin->IsPesOutput()) {
        r = PassPinResult(pin, pin->AddPESHeader(info));
        if (r != 0)
            return r;
    }
    return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));
}

// ---------------------------------------------------------------------------
// Program tables.

int CMpg2TSDmx::ProcessSystemHeader(const PacketInfo* info)
{
    BitReader br(info->pPayload, TablePacketBits(info));
    if (!br.Skip(48))
        return 2;
    DWORD v[8] = {};
    DWORD marker = 0;
    if (!br.Read(1, &marker) || !br.Read(22, &v[0]) || !br.Read(1, &marker) || !br.Read(6, &v[1]) ||
        !br.Read(1, &v[2]) || !br.Read(1, &v[3]) || !br.Read(1, &v[4]) || !br.Read(1, &v[5]) ||
        !br.Read(1, &marker) || !br.Read(5, &v[6]) || !br.Read(1, &v[7]) || !br.Skip(7))
        return 2;
    // Stream entries while the next bit is 1; the header's own length bounds
    // them, and one cut short by the data or by that length stores nothing.
    LONG headerLength = (info->pPayload[4] << 8) | info->pPayload[5];
    LONG entryBits = (headerLength - 6) * 8;
    for (;;) {
        DWORD next = 0;
        if (entryBits <= 0)
            break;
        if (!br.Peek1(&next))
            return 2;
        if (next != 1)
            break;
        if (entryBits < 24 || !br.Skip(24))
            return 2;
        entryBits -= 24;
    }
    for (int i = 0; i < 8; ++i)
        m_nSystemHeaderBounds[i] = (LONG)v[i];
    return 0;
}

int CMpg2TSDmx::UpdatePinsFromProgramMap(const BYTE* data, LONG bits)
{
    CParseDescriptors parser;
    BitReader br(data, bits);
    int matching = 0;
    while (br.Left() > 32) {
        DWORD streamType = 0, esId = 0, infoLength = 0;
        if (!br.Read(8, &streamType) || !br.Read(8, &esId) || !br.Read(16, &infoLength))
            return 2;
        const BYTE* descriptors = br.Cursor();
        if (!br.Skip((LONG)infoLength * 8))
            return 2;
        ESEntry* entry = parser.FindOrAddESEntry(0x100 + (LONG)esId, (LONG)streamType);
        if (!entry)
            return E_OUTOFMEMORY;
        if (infoLength > 0 && parser.ParseDescriptors(descriptors, (LONG)infoLength, entry) != 0)
            return 2;
        int kind = StreamTypeToKind((int)streamType);
        if (kind == MPEG_STREAM_UNKNOWN)
            continue;
        IDmxOutputPin* pin = FindPinByPID(0x100 + (LONG)esId);
        if (!pin || !pin->Matches(0x100 + (LONG)esId, kind, (int)streamType))
            return 1;
        ++matching;
    }
    int avPins = 0;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && (pin->GetMediaClass() == PIN_CLASS_VIDEO || pin->GetMediaClass() == PIN_CLASS_AUDIO))
            ++avPins;
    }
    return matching < avPins ? 1 : 0;
}

HRESULT CMpg2TSDmx::SetProgramData(const BYTE* data, LONG count)
{
    HRESULT hr = m_ProgramData.Set(data, count);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    TracePrintf("\nSetProgramData: %d bytes", (int)count);
    return S_OK;
}

int CMpg2TSDmx::ProgramDataHasChanged(const BYTE* data, LONG count)
{
    if (m_ProgramData.m_nUsed == 0)
        return 0;
    if (count == m_ProgramData.m_nUsed) {
        if (count < 5 || memcmp(data, m_ProgramData.m_pData, count - 4) == 0)
            return 0;
        TracePrintf("\nCMpg2TSDmx::ProgramDataHasChanged ProgramMap data has changed! A rebuild might be needed");
    } else {
        TracePrintf("\nCMpg2TSDmx::ProgramDataHasChanged ProgramMap size has changed from %d to %d! A rebuild might be needed",
                    m_ProgramData.m_nUsed, (int)count);
    }
    int r = UpdatePinsFromProgramMap(data, count * 8);
    if (r == 0)
        return FAILED(SetProgramData(data, count)) ? 1 : 0;
    if (r != 1)
        return 0;
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (pin && pin->IsStreamSelected())
                return 1;
        }
    }
    // Nothing plays: restart on the new map.
    LONGLONG saved = m_nDesiredStreamPTS;
    InputDiscontinuity(TRUE);
    ResetPinPositions();
    RemoveAllPins();
    InitDemux(saved);
    TracePrintf("\nRestartDemux: saved nDesiredStreamPTS = %s, m_nDesiredStreamPTS = %s", DesiredPTSText(saved),
                DesiredPTSText(m_nDesiredStreamPTS));
    // The map being read re-creates the pins; later tables go the PES road.
    return 0;
}

int CMpg2TSDmx::ProcessProgramMap(const PacketInfo* info)
{
    BitReader br(info->pPayload, TablePacketBits(info));
    if (br.Left() < 80)
        return 2;
    br.Skip(64);
    DWORD infoLength = 0;
    br.Read(16, &infoLength);
    m_nProgramInfoLength = infoLength;
    if (!br.Skip((LONG)infoLength * 8))
        return 2;
    DWORD mapLength = 0;
    if (!br.Read(16, &mapLength) || br.Left() < (LONG)mapLength * 8)
        return 2;
    const BYTE* entries = br.Cursor();
    LONG count = br.Left() / 8;
    if (ProgramDataHasChanged(entries, count) == 1) {
        FreeAllQueuedSamples();
        m_HeaderCache.Clear();
        TracePrintf("\nCMpg2TSDmx: Send EVENTTYPE_REBUILDNEEDED");
        EventNotification(EVENTTYPE_REBUILDNEEDED, 0.0, 0.0);
        return DMX_STOP;
    }
    if (m_ProgramData.m_nUsed > 0)
        return 0;
    HRESULT hr = SetProgramData(entries, count);
    if (FAILED(hr))
        return hr;
    CParseDescriptors parser;
    if (infoLength > 0) {
        int pr = parser.ParseDescriptors(info->pPayload + 10, (LONG)infoLength, nullptr);
        if (pr < 0)
            return pr;
    }
    BitReader er(entries, count * 8);
    while (er.Left() > 32) {
        DWORD streamType = 0, esId = 0, esInfoLength = 0;
        if (!er.Read(8, &streamType) || !er.Read(8, &esId) || !er.Read(16, &esInfoLength))
            return 2;
        const BYTE* descriptors = er.Cursor();
        if (!er.Skip((LONG)esInfoLength * 8))
            return 2;
        const LONG pid = 0x100 + (LONG)esId;
        ESEntry* entry = parser.FindOrAddESEntry(pid, (LONG)streamType);
        if (!entry)
            return E_OUTOFMEMORY;
        if (esInfoLength > 0) {
            BYTE* copy = (BYTE*)malloc(esInfoLength);
            if (!copy)
                return E_OUTOFMEMORY;
            memcpy(copy, descriptors, esInfoLength);
            free(entry->pDescriptors);
            entry->pDescriptors = copy;
            entry->descriptorLength = (LONG)esInfoLength;
            int pr = parser.ParseDescriptors(descriptors, (LONG)esInfoLength, entry);
            if (pr < 0)
                return pr;
        }
        int kind = StreamTypeToKind((int)streamType);
        if (kind == MPEG_STREAM_UNKNOWN)
            continue;
        IDmxOutputPin* pin = FindPinByPID(pid);
        if (!pin) {
            hr = SetStream(pid, kind, (int)streamType);
            if (FAILED(hr))
                return hr;
        } else {
            pin->ChangeStreamType(kind, (int)streamType);
        }
    }
    ProcessStreamInfo(&parser);
    EventNotification(EVENTTYPE_PROGRAMMAPPACKET, 0.0, 0.0);
    NotifyEvent(0x43, 0x100, (LONG_PTR)this);
    if (er.Left() < 32)
        return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// The stream-information table.

namespace {

// Moves the blocks src has into dst (freeing what dst held there).
void MoveESEntryBlocks(ESEntry* dst, ESEntry* src)
{
    if (src->pSLConfig) {
        free(dst->pSLConfig);
        dst->pSLConfig = src->pSLConfig;
        src->pSLConfig = nullptr;
    }
    if (src->pDescriptors) {
        free(dst->pDescriptors);
        dst->pDescriptors = src->pDescriptors;
        dst->descriptorLength = src->descriptorLength;
        src->pDescriptors = nullptr;
        src->descriptorLength = 0;
    }
    if (src->pDecoderSpecificInfo) {
        free(dst->pDecoderSpecificInfo);
        dst->pDecoderSpecificInfo = src->pDecoderSpecificInfo;
        dst->decoderSpecificInfoLength = src->decoderSpecificInfoLength;
        src->pDecoderSpecificInfo = nullptr;
        src->decoderSpecificInfoLength = 0;
    }
}

} // namespace

void CMpg2TSDmx::ProcessStreamInfo(CParseDescriptors* parser)
{
    SharedExclusiveGuard pinGuard(&m_PinLock, TRUE);
    CAutoLock lock(&m_csStreamInfo);
    ESEntry* table = nullptr;
    LONG count = 0;
    if (FAILED(parser->TakeEntries(&table, &count)))
        return;
    FreeESEntryArray(&m_pStreamInfo, &m_nStreamInfoCount);
    m_pStreamInfo = table;
    m_nStreamInfoCount = count;
    for (LONG i = 0; i < m_nStreamInfoCount; ++i) {
        ESEntry* e = &m_pStreamInfo[i];
        if (e->key == 0)
            continue;
        for (LONG j = 0; e->ES_ID != 0 && j < m_nStreamInfoCount; ++j) {
            ESEntry* other = &m_pStreamInfo[j];
            if (j == i || other->ES_ID != e->ES_ID)
                continue;
            e->objectTypeIndication = other->objectTypeIndication;
            e->streamType = other->streamType;
            MoveESEntryBlocks(e, other);
            FreeESEntry(other);
            memmove(other, other + 1, (m_nStreamInfoCount - j - 1) * sizeof(ESEntry));
            --m_nStreamInfoCount;
            if (j < i) {
                --i;
                e = &m_pStreamInfo[i];
            }
            --j;
        }
        IDmxOutputPin* pin = FindPinByPID(e->key);
        if (pin)
            pin->SetStreamInfo(e);
    }
    for (int i = 0; i < GetPinCount();) {
        IDmxOutputPin* pin = GetPin(i);
        bool listed = false;
        for (LONG k = 0; pin && k < m_nStreamInfoCount && !listed; ++k)
            listed = m_pStreamInfo[k].key == pin->GetPID();
        if (pin && !listed) {
            TracePrintf("\nCMpg2TSDmx::ProcessStreamInfo: removing pin with streamPID = %x", (unsigned)pin->GetPID());
            if (SUCCEEDED(RemovePin(i)))
                continue;
        }
        ++i;
    }
}

void CMpg2TSDmx::UpdateStreamInfo(CParseDescriptors* parser)
{
    SharedExclusiveGuard pinGuard(&m_PinLock, FALSE);
    CAutoLock lock(&m_csStreamInfo);
    for (LONG i = 0; i < parser->GetEntryCount(); ++i) {
        ESEntry* src = parser->GetEntry(i);
        if (!src || src->ES_ID == 0)
            continue;
        for (LONG k = 0; k < m_nStreamInfoCount; ++k) {
            ESEntry* dst = &m_pStreamInfo[k];
            if (dst->ES_ID != src->ES_ID)
                continue;
            dst->objectTypeIndication = src->objectTypeIndication;
            dst->streamType = src->streamType;
            MoveESEntryBlocks(dst, src);
            IDmxOutputPin* pin = FindPinByPID(dst->key);
            if (pin)
                pin->SetStreamInfo(dst);
            break;
        }
    }
}

LONG CMpg2TSDmx::GetStreamInfoCount()
{
    CAutoLock lock(&m_csStreamInfo);
    return m_nStreamInfoCount;
}

HRESULT CMpg2TSDmx::GetStreamInfo(LONG index, ESEntry* copy)
{
    if (!copy)
        return E_POINTER;
    CAutoLock lock(&m_csStreamInfo);
    if (index < 0 || index >= m_nStreamInfoCount)
        return E_INVALIDARG;
    memset(copy, 0, sizeof(*copy));
    return CopyESEntry(copy, &m_pStreamInfo[index]);
}

// ---------------------------------------------------------------------------
// The open's bookkeeping after the header read.

void CMpg2TSDmx::ResetElementaryPins()
{
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->ZeroPositions();
    }
}

void CMpg2TSDmx::UpdateDiscardFlags()
{
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->SyncDiscardFlag();
    }
}

void CMpg2TSDmx::ClearPESBuffers()
{
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin)
            pin->ClearPESBuffer();
    }
}

HRESULT CMpg2TSDmx::CheckFirstKeyFrame()
{
    IDmxOutputPin* pin = GetFirstVideoPin();
    if (!pin)
        return S_OK;
    CBaseParse* parser = pin->GetParser();
    if (!parser)
        return E_POINTER;
    SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
    if (!m_pReader)
        return VFW_E_NO_ALLOCATOR;
    if (parser->GetStartKeyFrameFlags() != 0)
        return S_OK;
    const LONG size = 1880;
    BYTE buffer[size];
    StreamPos pos = {INVALIDPTS, 0};
    if (GetNextIOffsetFast(m_pReader, pin, buffer, size, &pos) != S_OK || pos.offset < 0)
        return S_OK;
    LONGLONG offset = pos.offset;
    LONG got = size;
    if (FAILED(ReadAtOffset(m_pReader, &offset, buffer, &got)) || got <= 0)
        return S_OK;
    const BYTE* cursor = buffer;
    LONG left = got;
    LONG packetLength = 0;
    int r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
    // A program-stream packet longer than the buffer is read whole.
    BYTE* whole = nullptr;
    if (r == 2 && left >= 6 && cursor[0] == 0 && cursor[1] == 0 && cursor[2] == 1) {
        LONG length = 6 + ((LONG)cursor[4] << 8 | cursor[5]);
        offset = pos.offset + (cursor - buffer);
        whole = new BYTE[length];
        if (!whole)
            return S_OK;
        got = length;
        if (FAILED(ReadAtOffset(m_pReader, &offset, whole, &got)) || got <= 0) {
            delete[] whole;
            return S_OK;
        }
        cursor = whole;
        left = got;
        r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
    } else {
        offset = pos.offset;
    }
    const BYTE* base = whole ? whole : buffer;
    PacketInfo info;
    if (r == 0 && m_PacketParser.ParsePacketInfo(&info, cursor, packetLength, offset + (cursor - base)) == 0) {
        const LONG substream = pin->GetSubStreamID();
        if ((LONG)info.PID == pin->GetPID() && (substream == -1 || info.substreamId == substream) && info.pPayload) {
            const BYTE* payload = info.pPayload;
            const LONG bytes = info.payloadBits > 0 ? info.payloadBits / 8 : 0;
            const BOOL key = parser->IsKeyPicture(payload, payload + bytes) == 1;
            parser->SetStartKeyFrameFlags(key ? CBaseParse::StartsWithKeyFrame : CBaseParse::StartsWithNonKeyFrame);
        }
    }
    delete[] whole;
    return S_OK;
}

void CMpg2TSDmx::WaitForPinsToDrain()
{
    m_evState.Reset();
    // Only a threaded output queue can fill up, and no pin makes one: every
    // selected pin that has not ended has room.
}

void CMpg2TSDmx::ResetParsers(const PacketInfo* info, int kind)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && (!info || pin->GetPID() == (LONG)info->PID))
            pin->ResetParser(kind);
    }
}

CID3TagParser* CMpg2TSDmx::GetID3TagStore()
{
    if (m_nFileType != FILETYPE_MPEG_AUDIO)
        return nullptr;
    IDmxOutputPin* pin = GetPin(0);
    if (!pin || (pin->GetCurrentKind() != AUDIO_MPEG1 && pin->GetCurrentKind() != AUDIO_AAC))
        return nullptr;
    CBaseParse* parser = pin->GetParser();
    if (!parser)
        return nullptr;
    // The MPEG audio parser keeps the file's ID3 tag.
    return static_cast<CParseMpeg1Audio*>(parser);
}

void CMpg2TSDmx::ReadID3v1Tag(MpegStreamReader* reader)
{
    if (!reader)
        return;
    LONGLONG total = 0, available = 0;
    if (FAILED(reader->Length(&total, &available)) || total <= ID3V1_TAG_BYTES)
        return;
    BYTE tag[ID3V1_TAG_BYTES];
    const LONGLONG tagOffset = total - ID3V1_TAG_BYTES;
    LONGLONG offset = tagOffset;
    LONG length = ID3V1_TAG_BYTES;
    if (ReadAtOffset(reader, &offset, tag, &length) != S_OK || length != ID3V1_TAG_BYTES)
        return;
    if (tag[0] != 'T' || tag[1] != 'A' || tag[2] != 'G')
        return;
    // The tag is no audio: the stream ends in front of it.
    m_nMediaDataEnd = tagOffset;
    CID3TagParser* store = GetID3TagStore();
    if (store && store->GetVersion() == 0)
        store->SetID3v1Tag(tag, ID3V1_TAG_BYTES);
}

// ---------------------------------------------------------------------------
// Timestamp searches.

namespace {

// Read results that mean the end of the data.
bool IsEndOfData(HRESULT hr)
{
    return hr == S_FALSE || hr == E_FAIL || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) || hr == 3 || hr == 4;
}

// Stream ids whose packets the scans skip by their length: the PES streams
// from 0xC0 on and the system header.
bool IsSkippedByLength(BYTE id)
{
    return id >= 0xC0 || id == 0xBB;
}

bool IsVideoFileType(int fileType)
{
    return fileType == FILETYPE_H264 || fileType == FILETYPE_H265 || fileType == FILETYPE_MPEG_VIDEO ||
           fileType == FILETYPE_MPEG4;
}

// The smallest (or largest) timestamp among the entries found, and the
// position that lies after every other found one in both fields (for the
// known end of the input). Entries closed without a packet count only when
// bWithoutPacket.
bool PickFound(const PTSSearchArray& array, bool bSmallest, bool bWithoutPacket, StreamPos* out, StreamPos* latest)
{
    bool found = false;
    *latest = {INVALIDPTS, INVALIDPTS};
    for (int i = 0; array.entries && i < array.count; ++i) {
        const PTSSearchEntry& e = array.entries[i];
        if (e.done || e.open || !IsValueSet(e.found.pts) || !IsValueSet(e.found.offset))
            continue;
        if (!bWithoutPacket && e.packetSize == PTS_SEARCH_NO_PACKET)
            continue;
        if (!found || (bSmallest ? e.found.pts < out->pts : e.found.pts > out->pts))
            *out = e.found;
        if (!found || IsStreamPosBefore(*latest, e.found))
            *latest = e.found;
        found = true;
    }
    return found;
}

} // namespace

HRESULT CMpg2TSDmx::AllocPTSSearchArray(PTSSearchArray* array, BOOL bFirstOnly, IDmxOutputPin* exclude)
{
    if (!array)
        return E_POINTER;
    delete[] array->entries;
    array->entries = nullptr;
    array->count = 0;
    array->remaining = 0;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    const int pins = GetPinCount();
    int n = 0;
    for (int i = 0; i < pins; ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && (m_bParsingHeader || pin->IsStreamSelected()))
            ++n;
    }
    if (n == 0)
        return S_FALSE;
    array->entries = new (std::nothrow) PTSSearchEntry[n];
    if (!array->entries)
        return E_OUTOFMEMORY;
    int k = 0;
    BOOL excluded = FALSE;
    for (int i = 0; i < pins && k < n; ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (!pin || !(m_bParsingHeader || pin->IsStreamSelected()))
            continue;
        const BOOL bExcluded = pin == exclude;
        excluded |= bExcluded;
        FillPTSSearchEntry(&array->entries[k++], pin, !bFirstOnly && !exclude, bExcluded);
    }
    array->count = k;
    array->remaining = bFirstOnly ? 1 : k - (excluded ? 1 : 0);
    return S_OK;
}

void CMpg2TSDmx::FillPTSSearchEntry(PTSSearchEntry* entry, IDmxOutputPin* pin, BOOL bAllPins, BOOL bExcluded)
{
    entry->open = bExcluded ? 0 : 1;
    entry->passed = 0;
    entry->done = bExcluded ? 1 : 0;
    entry->pid = (int)pin->GetPID();
    entry->substream = (int)pin->GetSubStreamID();
    entry->mediaClass = pin->GetMediaClass();
    entry->maxPos = {INVALIDPTS, MAX_INT64};
    entry->found = {INVALIDPTS, -1};
    entry->packetSize = PTS_SEARCH_NO_PACKET;
    entry->count = bAllPins && entry->mediaClass == PIN_CLASS_VIDEO ? 5 : 1;
}

HRESULT CMpg2TSDmx::AllocPinSearchArray(PTSSearchArray* array, IDmxOutputPin* pin)
{
    delete[] array->entries;
    array->entries = new (std::nothrow) PTSSearchEntry[1];
    array->count = 0;
    array->remaining = 0;
    if (!array->entries)
        return E_OUTOFMEMORY;
    FillPTSSearchEntry(&array->entries[0], pin, FALSE, FALSE);
    array->count = 1;
    array->remaining = 1;
    return S_OK;
}

void CMpg2TSDmx::DiscountKnownPins(PTSSearchArray* array, const StreamPos& pos)
{
    if (!array)
        return;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; array->entries && i < array->count; ++i) {
        const PTSSearchEntry& e = array->entries[i];
        if (e.done) {
            --array->remaining;
            continue;
        }
        IDmxOutputPin* pin = e.substream == -1 ? FindPinByPID(e.pid) : FindPinBySubStreamID(e.pid, e.substream);
        if (!pin)
            continue;
        const StreamPos last = pin->GetLastDeliveredPos();
        if (IsValueSet(last.pts) && IsValueSet(last.offset) && IsStreamPosBefore(last, pos))
            --array->remaining;
    }
}

int CMpg2TSDmx::WalkPSBuffer(MpegStreamReader* reader, const BYTE* buffer, LONG got, LONGLONG base,
                             PTSSearchArray* array, const StreamPos& noPTSPos, LONGLONG* next)
{
    const BYTE* end = buffer + got;
    const BYTE* p = buffer;
    // By default the next read starts 3 bytes before this one's end, so that
    // a start code split across the two reads is found.
    *next = base + got - (got < 3 ? got : 3);
    for (;;) {
        const BYTE* code = FindStartCode(p, (LONG)(end - p));
        if (!code)
            return 1;
        const BYTE* start = code - 3;
        const LONG avail = (LONG)(end - start);
        const LONGLONG packetOffset = base + (start - buffer);
        const DWORD id = 0x100 + *code;
        PTSSearchEntry* e = FindPTSSearchEntry(*array, (int)id, -1);
        if (!e || (!e->open && e->substream == -1)) {
            if (!e && !IsSkippedByLength(*code)) {
                p = start + 4;
                continue;
            }
            // The rest of a packet that the buffer does not hold is not read.
            const LONG length = SkipPESPacket(start, avail, packetOffset, next);
            if (length == 0)
                return 1;
            p = start + length;
            continue;
        }
        const BYTE* cursor = start;
        LONG left = avail;
        PacketInfo info;
        LONG pesLength = 0;
        int r = m_PacketParser.ReadAndParsePSPacketInfo(&cursor, &left, reader, base + got, &info, &pesLength, id);
        if (r < 0)
            return r;
        if (r == 3)
            return 3;
        if (r != 0) {
            TracePrintf("\nGetNextPTS: Error in ReadAndParsePSPacketInfo! (2)");
            p = start + 4;
            continue;
        }
        if (info.PESHeaderPresent) {
            PTSSearchEntry* pe = FindPTSSearchEntry(*array, (int)info.PID, e->substream == -1 ? -1 : info.substreamId);
            if (pe && pe->open) {
                if (HasPTS(info))
                    ClosePTSSearchEntry(*array, pe, {info.PTS, packetOffset}, 6 + pesLength);
                else if (!IsAudioOrVideoClass(pe->mediaClass))
                    ClosePTSSearchEntry(*array, pe, noPTSPos, PTS_SEARCH_NO_PACKET);
                if (array->remaining <= 0)
                    return S_OK;
            }
        }
        if (6 + pesLength > avail) {
            *next = packetOffset + 6 + pesLength;
            return 1;
        }
        p = start + 6 + pesLength;
    }
}

HRESULT CMpg2TSDmx::GetNextPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                const StreamPos* limit, PTSSearchArray* array)
{
    if (!reader || !buffer || size <= 0 || !array || !array->entries)
        return E_POINTER;
    const StreamPos lim = limit ? *limit : StreamPos{MAX_INT64, MAX_INT64};
    if (offset < 0)
        offset = 0;
    const StreamPos atEnd = {lim.pts, offset};
    HRESULT hrRead = S_OK;
    LONGLONG pos = offset;
    if (m_nFileType == FILETYPE_PROGRAM) {
        while (pos < lim.offset) {
            LONG got = size;
            LONGLONG at = pos;
            hrRead = ReadAtOffset(reader, &at, buffer, &got);
            if (FAILED(hrRead) || got < 4)
                break;
            LONGLONG next = pos + got;
            int r = WalkPSBuffer(reader, buffer, got, pos, array, atEnd, &next);
            if (r == S_OK)
                return S_OK;
            if (r < 0)
                return r;
            // The short last read of the input has been walked too.
            if (r == 3 || hrRead != S_OK)
                break;
            pos = next > pos ? next : pos + got;
        }
    } else if (IsTransportFileType(m_nFileType)) {
        int r = ScanTSForward(reader, buffer, size, &pos, lim.offset, array, atEnd, &hrRead);
        if (r == S_OK || r < 0)
            return r;
    } else if (IsVideoFileType(m_nFileType)) {
        // Elementary video: the first entry's pin answers from its sync points.
        PTSSearchEntry* e = &array->entries[0];
        IDmxOutputPin* pin = FindPinByPID(e->pid);
        LockedOffsetMap* sync = pin ? pin->GetSyncPoints() : nullptr;
        StreamPos before, after;
        if (sync && sync->FindBracket({INVALIDPTS, offset}, &before, &after) && IsValueSet(after.offset) &&
            after.offset >= offset && after.offset <= lim.offset) {
            ClosePTSSearchEntry(*array, e, after, PTS_SEARCH_NO_PACKET);
            return S_OK;
        }
    } else {
        // Elementary audio and undecided inputs have no timestamps to scan.
        return 3;
    }
    TracePrintf("\nCMpg2TSDmx::GetNextPTS2: pReader->ReadData returned %s. pos=%s, max=%s, uBufferSize=%d",
                TraceHResult(hrRead), Int64Text(pos), Int64Text(lim.offset), (int)size);
    for (int i = 0; i < array->count; ++i)
        ClosePTSSearchEntry(*array, &array->entries[i], atEnd, PTS_SEARCH_NO_PACKET);
    return FAILED(hrRead) ? hrRead : 3;
}

HRESULT CMpg2TSDmx::GetPrevPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                PTSSearchArray* array)
{
    if (!reader || !buffer || size <= 0 || !array || !array->entries)
        return E_POINTER;
    LONGLONG lowerBound = offset - SCAN_SPAN_BYTES;
    if (lowerBound <= size)
        lowerBound = size;
    if (lowerBound >= offset)
        return S_FALSE;
    const StreamPos noPTSPos = {MAX_INT64, offset};
    if (IsTransportFileType(m_nFileType))
        return GetPrevTSPTS2(reader, buffer, size, offset, lowerBound, noPTSPos, array);
    if (m_nFileType != FILETYPE_PROGRAM)
        return S_FALSE;
    LONGLONG end = offset;
    for (;;) {
        LONGLONG start = end - size;
        if (start < 0)
            start = 0;
        LONG got = (LONG)(end - start);
        LONGLONG at = start;
        HRESULT hr = ReadAtOffset(reader, &at, buffer, &got);
        if (FAILED(hr))
            return IsEndOfData(hr) ? S_FALSE : hr;
        if (got < 4)
            return S_FALSE;
        LONGLONG next = 0;
        int r = WalkPSBuffer(reader, buffer, got, start, array, noPTSPos, &next);
        if (r < 0)
            return IsEndOfData(r) ? S_FALSE : r;
        if (r == S_OK || array->remaining <= 0)
            return AnyPTSSearchEntryFound(*array) ? S_OK : 3;
        if (start <= lowerBound)
            return S_FALSE;
        end = start;
    }
}

HRESULT CMpg2TSDmx::ScanNextPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                const StreamPos* limit, IDmxOutputPin* pin, StreamPos* out, StreamPos* latest)
{
    if (!out)
        return E_POINTER;
    PTSSearchArray array;
    HRESULT hr = pin ? AllocPinSearchArray(&array, pin) : AllocPTSSearchArray(&array, TRUE, nullptr);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_FALSE;
    hr = GetNextPTS2(reader, buffer, size, offset, limit, &array);
    if (FAILED(hr))
        return hr;
    if (!PickFound(array, true, hr == S_OK, out, latest)) {
        TracePrintf("\nCMpg2TSDmx::GetNextPTS didn't find any PTS. Returning S_FALSE...");
        return S_FALSE;
    }
    TracePrintf("\nCMpg2TSDmx::GetNextPTS(%s) returned %s", Int64Text(offset), FormatStreamPos(out));
    return S_OK;
}

HRESULT CMpg2TSDmx::ScanPrevPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                IDmxOutputPin* pin, StreamPos* out, StreamPos* latest)
{
    if (!out)
        return E_POINTER;
    PTSSearchArray array;
    HRESULT hr = pin ? AllocPinSearchArray(&array, pin) : AllocPTSSearchArray(&array, TRUE, nullptr);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_FALSE;
    hr = GetPrevPTS2(reader, buffer, size, offset, &array);
    if (FAILED(hr))
        return hr;
    if (!PickFound(array, false, false, out, latest)) {
        TracePrintf("\nCMpg2TSDmx::GetPrevPTS didn't find any PTS. Returning S_FALSE...");
        return S_FALSE;
    }
    return S_OK;
}

HRESULT CMpg2TSDmx::GetNextPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                               const StreamPos* limit, StreamPos* out)
{
    StreamPos latest;
    HRESULT hr = ScanNextPTS(reader, buffer, size, offset, limit, nullptr, out, &latest);
    if (hr == S_OK)
        CheckIfLastPTSShouldBeUpdated(&latest);
    return hr;
}

HRESULT CMpg2TSDmx::GetPrevPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, StreamPos* out)
{
    StreamPos latest;
    HRESULT hr = ScanPrevPTS(reader, buffer, size, offset, nullptr, out, &latest);
    if (hr == S_OK)
        CheckIfLastPTSShouldBeUpdated(&latest);
    return hr;
}

HRESULT CMpg2TSDmx::GetNextPTSForPin(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                     LONGLONG offset, const StreamPos* limit, StreamPos* out)
{
    if (!pin)
        return E_POINTER;
    StreamPos latest;
    return ScanNextPTS(reader, buffer, size, offset, limit, pin, out, &latest);
}

HRESULT CMpg2TSDmx::GetPrevPTSForPin(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                     LONGLONG offset, StreamPos* out)
{
    if (!pin)
        return E_POINTER;
    StreamPos latest;
    return ScanPrevPTS(reader, buffer, size, offset, pin, out, &latest);
}

HRESULT CMpg2TSDmx::GetPos(LONGLONG offset, StreamPos* out)
{
    if (!out)
        return E_POINTER;
    HRESULT hr;
    StreamPos latest = {INVALIDPTS, INVALIDPTS};
    {
        SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
        if (!m_pReader)
            return VFW_E_NO_ALLOCATOR;
        hr = m_pReader->RefreshLengths();
        if (FAILED(hr))
            return hr;
        const LONG size = GetScanBufferSize(m_pReader);
        BYTE* buffer = new (std::nothrow) BYTE[size];
        if (!buffer)
            return E_OUTOFMEMORY;
        LONGLONG end = offset + SCAN_SPAN_BYTES;
        if (end > m_pReader->m_nAvailableLength)
            end = m_pReader->m_nAvailableLength;
        const StreamPos limit = {MAX_INT64, end};
        hr = ScanNextPTS(m_pReader, buffer, size, offset, &limit, nullptr, out, &latest);
        if (hr != S_OK)
            hr = ScanPrevPTS(m_pReader, buffer, size, offset, nullptr, out, &latest);
        delete[] buffer;
    }
    // The known end moves outside the reader lock: it refreshes the duration.
    if (hr == S_OK)
        CheckIfLastPTSShouldBeUpdated(&latest);
    return hr == S_OK ? S_OK : (FAILED(hr) ? hr : E_FAIL);
}

HRESULT CMpg2TSDmx::GetPrevOffsetBinarySearch(MpegStreamReader* reader, BYTE* buffer, LONG size,
                                              LONGLONG targetPTS, StreamPos* low, StreamPos* high, StreamPos* out)
{
    if (!reader || !buffer || size <= 0 || !low || !high || !out)
        return E_POINTER;
    TracePrintf("\n++ CMpg2TSDmx::GetPrevOffsetBinarySearch(%s), low=%s, high=%s", PTSText(targetPTS),
                FormatStreamPos(low), FormatStreamPos(high));
    Stopwatch watch("\n-- CMpg2TSDmx::GetPrevOffsetBinarySearch took %s");
    StreamPos L = *low, H = *high;
    PTSSearchArray array;
    HRESULT hr = AllocPTSSearchArray(&array, TRUE, nullptr);
    if (hr != S_OK) {
        *out = L;
        return FAILED(hr) ? hr : S_FALSE;
    }
    hr = GetNextPTS2(reader, buffer, size, L.offset, &H, &array);
    PTSSearchEntry* e = hr == S_OK ? FirstFoundPTSSearchEntry(array) : nullptr;
    if (!e || !IsValueSet(e->found.pts)) {
        *out = L;
        return hr == S_OK || hr == 3 ? S_FALSE : hr;
    }
    L = e->found;
    LONGLONG lsize = e->packetSize;
    ResetPTSSearchArray(array);
    TracePrintf("\n    CMpg2TSDmx::GetNextPTS2(%s) returned %s", Int64Text(low->offset), FormatStreamPos(&L));
    if (targetPTS <= L.pts) {
        *out = L;
        *low = L;
        *high = H;
        return S_OK;
    }

    bool bisect = false;
    bool haveP = false;
    StreamPos P = L;
    for (int probe = 0; probe < MAX_SEARCH_PROBES && L.offset + lsize < H.offset; ++probe) {
        const LONGLONG span = H.offset - L.offset;
        LONGLONG at = L.offset + span / 2;
        // Interpolation needs two set, rising timestamps; otherwise, and
        // after a probe without progress, the range is bisected.
        if (!bisect && IsValueSet(H.pts) && H.pts > L.pts) {
            const LONGLONG step = span / 16;
            const double estimate = (double)(targetPTS - L.pts) * (double)span / (double)(H.pts - L.pts);
            if (!(estimate >= (double)step))
                at = L.offset + step;
            else if (estimate > (double)(span - step))
                at = H.offset - step;
            else
                at = L.offset + (LONGLONG)estimate;
        }
        // A probe looks at most SCAN_SPAN_BYTES ahead: a stretch without
        // timestamps (a damaged region) then costs a bounded number of reads
        // and counts as a probe without progress.
        StreamPos probeLimit = H;
        if (probeLimit.offset - at > SCAN_SPAN_BYTES)
            probeLimit.offset = at + SCAN_SPAN_BYTES;
        hr = GetNextPTS2(reader, buffer, size, at, &probeLimit, &array);
        if (hr != S_OK && hr != 3)
            return hr;
        e = FirstFoundPTSSearchEntry(array);
        if (!e) {
            TracePrintf("\n    CMpg2TSDmx::GetPrevOffsetBinarySearch: GetNextPTS2 did not find any timestamp!");
            break;
        }
        const StreamPos found = e->found;
        const LONGLONG psize = e->packetSize;
        ResetPTSSearchArray(array);
        TracePrintf("\n    CMpg2TSDmx::GetNextPTS2(%s) returned %s", Int64Text(at), FormatStreamPos(&found));
        const bool noProgress = !IsValueSet(found.pts) || found.pts == L.pts ||
                                (IsValueSet(H.pts) && found.pts == H.pts) || found.offset >= H.offset ||
                                found.offset <= L.offset;
        if (noProgress) {
            if (bisect)
                break;
            bisect = true;
            continue;
        }
        P = found;
        haveP = true;
        if (targetPTS <= P.pts) {
            H = P;
        } else {
            L = P;
            lsize = psize;
        }
    }
    *out = haveP && P.pts <= targetPTS ? P : L;
    *low = L;
    *high = H;
    return S_OK;
}

int CMpg2TSDmx::TestKeyFrame(MpegStreamReader* reader, IDmxOutputPin* pin, PacketInfo* info, const BYTE* packet,
                             LONG held, LONGLONG heldEnd, LONG packetLength, LONGLONG startPTS, BOOL bForward,
                             LONGLONG* pts)
{
    CPESBuffer packets;
    LONGLONG later = *pts;
    int r = m_PacketParser.IsKeyFrameAtPacket(reader, &packets, info, pin->GetPID(), heldEnd, packet, held, &later,
                                              packetLength, (DWORD)(0x100 | (pin->GetPID() & 0xFF)));
    if (r < 0)
        return r;
    if (r == 0)
        return 0;
    if (r != 12 || !IsValueSet(*pts) || !IsValueSet(startPTS))
        return 1;
    if (bForward && *pts > startPTS + KEY_FRAME_GIVE_UP_TICKS) {
        TracePrintf("\nCMpg2TSDmx::GetNextIOffsetFast: Gave up looking for an I frame! Accept a P frame. startPTS = "
                    "%s, curPTS = %s",
                    PTSText(startPTS), PTSText(*pts));
        return 0;
    }
    if (!bForward && *pts < startPTS - KEY_FRAME_GIVE_UP_TICKS) {
        TracePrintf("\nCMpg2TSDmx::GetPrevIOffsetFast: Gave up looking for an I frame! Accept a P frame. startPTS = "
                    "%s, curPTS = %s",
                    PTSText(startPTS), PTSText(*pts));
        return 0;
    }
    return 1;
}

int CMpg2TSDmx::TestSyncPointInPacket(MpegStreamReader* reader, IDmxOutputPin* pin, const BYTE* packet, LONG held,
                                      LONGLONG packetOffset, LONG packetLength)
{
    CBaseParse* parser = pin->GetParser();
    if (!parser || !packet || held < 6 || packetLength < 6)
        return 1;
    CBuffer whole;
    const BYTE* data = packet;
    if (held < packetLength) {
        // The packet runs past the buffer of the walk: the rest is read.
        BYTE* rest = nullptr;
        if (FAILED(whole.Set(packet, held)) || FAILED(whole.Extend(&rest, packetLength - held)))
            return E_OUTOFMEMORY;
        LONGLONG at = packetOffset + held;
        LONG got = packetLength - held;
        HRESULT hr = ReadAtOffset(reader, &at, rest, &got);
        if (FAILED(hr))
            return hr;
        whole.m_nUsed = held + got;
        data = whole.m_pData;
        packetLength = whole.m_nUsed;
    }
    PacketInfo info;
    const DWORD id = 0x100 | (pin->GetPID() & 0xFF);
    if (m_PacketParser.ParsePSPacket(&info, data, packetLength, packetOffset, id) != 0 || !info.pPayload)
        return 1;
    const LONG bytes = info.payloadBits / 8;
    if (bytes <= 0)
        return 1;
    // Some parsers judge only the first picture of the data they get: each
    // unit that begins in the payload is offered in turn, so that a key
    // picture behind another picture is found too.
    const BYTE* payload = info.pPayload;
    const BYTE* end = payload + bytes;
    if (parser->CheckSyncPoint(payload, bytes) == 0)
        return 0;
    for (const BYTE* from = payload;;) {
        const BYTE* code = FindStartCode(from, (LONG)(end - from));
        if (!code)
            return 1;
        const BYTE* unit = code - 3;
        if (unit > payload && parser->CheckSyncPoint(unit, (LONG)(end - unit)) == 0)
            return 0;
        from = code;
    }
}

HRESULT CMpg2TSDmx::GetNextIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                       StreamPos* pos)
{
    if (!reader || !pin || !buffer || size <= 0 || !pos)
        return E_POINTER;
    if (IsElementaryFile())
        return S_OK;
    if (IsTransportFileType(m_nFileType))
        return GetNextTSIOffsetFast(reader, pin, buffer, size, pos);
    if (m_nFileType != FILETYPE_PROGRAM)
        return S_FALSE;
    const LONGLONG startPTS = pos->pts;
    const BYTE idByte = (BYTE)(pin->GetPID() & 0xFF);
    const DWORD id = 0x100 | idByte;
    const LONG substream = pin->GetSubStreamID();
    LONGLONG readPos = pos->offset < 0 ? 0 : pos->offset;
    for (;;) {
        LONG got = size;
        LONGLONG at = readPos;
        HRESULT hr = ReadAtOffset(reader, &at, buffer, &got);
        if (FAILED(hr) || got < 4) {
            pos->offset = readPos;
            return S_FALSE;
        }
        const BYTE* end = buffer + got;
        const BYTE* p = buffer;
        LONGLONG next = readPos + got - 3;
        for (;;) {
            const BYTE* code = FindStartCode(p, (LONG)(end - p));
            if (!code)
                break;
            const BYTE* start = code - 3;
            const LONG avail = (LONG)(end - start);
            const LONGLONG packetOffset = readPos + (start - buffer);
            if (*code != idByte) {
                if (!IsSkippedByLength(*code)) {
                    p = start + 4;
                    continue;
                }
                const LONG length = SkipPESPacket(start, avail, packetOffset, &next);
                if (length == 0)
                    break;
                p = start + length;
                continue;
            }
            const BYTE* cursor = start;
            LONG left = avail;
            PacketInfo info;
            LONG pesLength = 0;
            int r = m_PacketParser.ReadAndParsePSPacketInfo(&cursor, &left, reader, readPos + got, &info, &pesLength,
                                                            id);
            if (r < 0)
                return r;
            if (r == 3) {
                pos->offset = readPos + got;
                return 3;
            }
            if (r != 0) {
                TracePrintf("\nGetNextIOffsetFast: Error in ReadAndParsePSPacketInfo! (Program stream)");
                p = start + 4;
                continue;
            }
            if (info.PID == id && (substream == -1 || info.substreamId == substream)) {
                if (!HasPTS(info)) {
                    if (!IsAudioOrVideoClass(pin->GetMediaClass()))
                        return S_FALSE;
                } else {
                    pos->pts = info.PTS;
                    LONGLONG pts = info.PTS;
                    int k = TestKeyFrame(reader, pin, &info, start, avail, readPos + got, 6 + pesLength, startPTS,
                                         TRUE, &pts);
                    if (k < 0)
                        return k;
                    if (k == 0) {
                        pos->offset = packetOffset;
                        pin->AddSyncPoint(pos);
                        return S_OK;
                    }
                }
            }
            if (6 + pesLength > avail) {
                next = packetOffset + 6 + pesLength;
                break;
            }
            p = start + 6 + pesLength;
        }
        if (hr != S_OK) {
            pos->offset = readPos + got;
            return S_FALSE;
        }
        readPos = next > readPos ? next : readPos + got;
    }
}

HRESULT CMpg2TSDmx::GetPrevIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                       StreamPos* pos)
{
    if (!reader || !pin || !buffer || size <= 16 || !pos)
        return E_POINTER;
    if (IsElementaryFile()) {
        // Elementary files: the sync points the pin has seen.
        LockedOffsetMap* sync = pin->GetSyncPoints();
        StreamPos before, after;
        if (!sync || !sync->FindBracket(*pos, &before, &after))
            return S_FALSE;
        *pos = before;
        return S_OK;
    }
    if (IsTransportFileType(m_nFileType))
        return GetPrevTSIOffsetFast(reader, pin, buffer, size, pos);
    if (m_nFileType != FILETYPE_PROGRAM)
        return S_FALSE;
    const LONGLONG startPTS = pos->pts;
    const LONGLONG target = pos->offset < 0 ? 0 : pos->offset;
    const BYTE idByte = (BYTE)(pin->GetPID() & 0xFF);
    const DWORD id = 0x100 | idByte;
    const LONG substream = pin->GetSubStreamID();
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    if (FAILED(hr))
        available = MAX_INT64;
    LONGLONG windowEnd = target + size;
    if (windowEnd > available)
        windowEnd = available;
    for (;;) {
        LONGLONG windowStart = windowEnd - size;
        if (windowStart < 0)
            windowStart = 0;
        LONG got = (LONG)(windowEnd - windowStart);
        LONGLONG at = windowStart;
        hr = ReadAtOffset(reader, &at, buffer, &got);
        if (FAILED(hr) || got < 4)
            return S_FALSE;
        // The key frame nearest before the target in this window: packets
        // are walked forward and the last one that qualifies is kept.
        bool found = false;
        StreamPos candidate = {INVALIDPTS, INVALIDPTS};
        const BYTE* end = buffer + got;
        const BYTE* p = buffer;
        for (;;) {
            const BYTE* code = FindStartCode(p, (LONG)(end - p));
            if (!code)
                break;
            const BYTE* start = code - 3;
            const LONG avail = (LONG)(end - start);
            const LONGLONG packetOffset = windowStart + (start - buffer);
            if (packetOffset > target)
                break;
            if (*code != idByte) {
                if (!IsSkippedByLength(*code)) {
                    p = start + 4;
                    continue;
                }
                LONGLONG resume = 0;
                const LONG length = SkipPESPacket(start, avail, packetOffset, &resume);
                if (length == 0)
                    break;
                p = start + length;
                continue;
            }
            const BYTE* cursor = start;
            LONG left = avail;
            PacketInfo info;
            LONG pesLength = 0;
            int r = m_PacketParser.ReadAndParsePSPacketInfo(&cursor, &left, reader, windowStart + got, &info,
                                                            &pesLength, id);
            if (r < 0)
                return r;
            if (r == 3)
                break;
            if (r != 0) {
                p = start + 4;
                continue;
            }
            if (info.PID == id && (substream == -1 || info.substreamId == substream)) {
                LONGLONG pts = HasPTS(info) ? info.PTS : INVALIDPTS;
                int k = TestKeyFrame(reader, pin, &info, start, avail, windowStart + got, 6 + pesLength, startPTS,
                                     FALSE, &pts);
                if (k < 0)
                    return k;
                // The test above looks at the first picture-level start code
                // only. A key picture may begin after another picture in the
                // same packet; its sample is then a sync point timed with the
                // packet's timestamp, so the packet is a key packet of that
                // time. Without a timestamp the packet is left to the test.
                if (k == 1 && HasPTS(info) && pin->GetMediaClass() == PIN_CLASS_VIDEO) {
                    k = TestSyncPointInPacket(reader, pin, start, avail, packetOffset, 6 + pesLength);
                    if (k < 0)
                        return k;
                }
                if (k == 0) {
                    found = true;
                    candidate = {HasPTS(info) ? info.PTS : INVALIDPTS, packetOffset};
                }
            }
            if (6 + pesLength > avail)
                break;
            p = start + 6 + pesLength;
        }
        if (found)
            return AcceptPrevKeyFrame(reader, pin, buffer, size, candidate, pos);
        if (windowStart == 0)
            return S_FALSE;
        // Windows overlap by 3 bytes, so that no start code is split.
        windowEnd = windowStart + 3;
    }
}

HRESULT CMpg2TSDmx::AcceptPrevKeyFrame(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                       StreamPos candidate, StreamPos* pos)
{
    // Where the pin cuts access units, the key picture's own time.
    LONGLONG keyTime = INVALIDPTS;
    HRESULT hr = GetKeyPictureTime(reader, pin, candidate.offset, &keyTime);
    if (FAILED(hr))
        return hr;
    if (hr == S_OK)
        candidate.pts = keyTime;
    bool known = IsValueSet(candidate.pts);
    if (!known) {
        StreamPos before;
        if (GetPrevPTSForPin(reader, pin, buffer, size, candidate.offset + 1, &before) == S_OK) {
            candidate.pts = before.pts;
            known = true;
        }
    }
    *pos = candidate;
    if (known)
        pin->AddSyncPoint(pos);
    return S_OK;
}

void CMpg2TSDmx::FreePTSSearchArrays()
{
    CAutoLock lock(&m_csLastPos);
    delete[] m_LastPTSSearch.entries;
    m_LastPTSSearch.entries = nullptr;
    m_LastPTSSearch.count = 0;
    m_LastPTSSearch.remaining = 0;
    m_bLastPTSSearchAllocated = FALSE;
    m_nLastAvailableData = 0;
    m_nLastScanWindow = 10000;
    m_nMinScanWindow = 0;
    m_nLastFoundOffset = -1;
    m_nLastOffsetChecked = -1;
    delete[] m_pScanBuffer;
    m_pScanBuffer = nullptr;
    m_nScanBufferSize = 0;
}

// ---------------------------------------------------------------------------
// Stream extent and duration.

namespace {

// Inputs shorter than this have no first timestamp.
const LONGLONG MIN_SCANNED_INPUT = 8192;
// The header bytes of a packet that the end-of-input walk parses.
const LONG LAST_PTS_HEADER_BYTES = 512;
// The stream time of one full cycle of a 33-bit timestamp, (2^33 - 1) x 1000 / 9.
const LONGLONG WRAP_TIME = 954437176777LL;
// A stream base this close below the 33-bit wrap (0x1000000 ticks, about
// 186 s) and a last timestamp this small mean that the input wraps.
const LONGLONG WRAP_WINDOW_START = 0x1FF000000LL;
const LONGLONG WRAPPED_LAST_PTS = 0x7FFFFFFF;
const long EC_LENGTH_CHANGED_CODE = 0x1E;

LONG ReadSizeOfReader(MpegStreamReader* reader)
{
    LONG n = reader ? reader->m_props.cbBuffer : 0;
    return n > 0 ? n : 8192;
}

} // namespace

HRESULT CMpg2TSDmx::GetStreamFirstPTS(MpegStreamReader* reader, StreamPos* first, BOOL bFirstOnly)
{
    if (!reader || !first)
        return E_POINTER;
    if (IsElementaryFile() && m_nFileType != FILETYPE_UNDECIDED) {
        // An elementary file carries no timestamps: its single pin times it
        // from 0 at the start of its data.
        *first = {0, m_nDataStartOffset > 0 ? m_nDataStartOffset : 0};
        return S_OK;
    }
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    const BOOL bKnownLength = SUCCEEDED(hr);
    if (!bKnownLength) {
        // An input that cannot tell its length (still being written) is
        // scanned up to the end of its data.
        if (hr != MF_E_BYTESTREAM_UNKNOWN_LENGTH)
            return hr;
        total = available = MAX_INT64;
    } else if (available < MIN_SCANNED_INPUT) {
        TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: The file size is too short (%s)! return S_FALSE",
                    Int64Text(available));
        first->pts = INVALIDPTS;
        return S_FALSE;
    }
    TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: File size=%s!", Int64Text(available));
    LONG size = ReadSizeOfReader(reader);
    if (available < size)
        size = (LONG)available;
    if (size < 188)
        size = 188;
    BYTE* buffer = new (std::nothrow) BYTE[size];
    if (!buffer)
        return E_OUTOFMEMORY;
    *first = {MAX_INT64, available};
    const StreamPos limit = {MAX_INT64, available};
    const LONGLONG start = m_nDataStartOffset > 0 ? m_nDataStartOffset : 0;
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        PTSSearchArray array;
        hr = AllocPTSSearchArray(&array, bFirstOnly, nullptr);
        if (hr == S_OK) {
            hr = GetNextPTS2(reader, buffer, size, start, &limit, &array);
            if (hr != S_OK)
                TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: GetNextPTS2 failed with code 0x%08X, start=%s, end=%s",
                            (unsigned)hr, Int64Text(start), Int64Text(available));
            for (int i = 0; i < array.count; ++i) {
                const PTSSearchEntry& e = array.entries[i];
                if (e.done || !IsValueSet(e.found.pts) || e.packetSize == PTS_SEARCH_NO_PACKET)
                    continue;
                IDmxOutputPin* pin = e.substream == -1 ? FindPinByPID(e.pid) : FindPinBySubStreamID(e.pid, e.substream);
                if (!pin)
                    continue;
                TracePrintf("\n%s: GetStreamFirstPTS: first = %s", pin->GetName(), FormatStreamPos(&e.found));
                if (e.found.pts < first->pts)
                    *first = e.found;
            }
        } else if (hr == S_FALSE) {
            hr = 3;
        }
    }
    delete[] buffer;
    if (first->pts == MAX_INT64) {
        TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: did not find a stamp, set *pFirstPTS to INVALIDPTS");
        first->pts = INVALIDPTS;
        return FAILED(hr) ? hr : S_FALSE;
    }
    // A timestamp was found: pins that never showed one do not make it fail.
    return S_OK;
}

HRESULT CMpg2TSDmx::GetStreamLastPTS(MpegStreamReader* reader, StreamPos* last, BOOL bFirstOnly, IDmxOutputPin* pin)
{
    if (!reader || !last)
        return E_POINTER;
    *last = {INVALIDPTS, MAX_INT64};
    LONGLONG total = 0, available = 0;
    HRESULT r = reader->Length(&total, &available);
    if (FAILED(r) && r != MF_E_BYTESTREAM_UNKNOWN_LENGTH)
        return r;
    if (SUCCEEDED(r)) {
        TracePrintf("\nCMpg2TSDmx::GetStreamLastPTS: available=%s", Int64Text(available));
        LONG size = ReadSizeOfReader(reader);
        if (total < size)
            size = (LONG)total;
        if (size < 188)
            size = 188;
        BYTE* buffer = new (std::nothrow) BYTE[size];
        if (!buffer)
            return E_OUTOFMEMORY;
        {
            SharedExclusiveGuard guard(&m_PinLock, FALSE);
            PTSSearchArray array;
            r = pin ? AllocPinSearchArray(&array, pin) : AllocPTSSearchArray(&array, bFirstOnly, nullptr);
            if (r == S_OK)
                r = GetLastPTS(reader, available, buffer, size, &array);
            if (FAILED(r)) {
                TracePrintf("\n- CMpg2TSDmx::GetStreamLastPTS: GetLastPTS failed %s", TraceHResult(r));
                delete[] buffer;
                return r;
            }
            for (int i = 0; i < array.count; ++i) {
                const PTSSearchEntry& e = array.entries[i];
                if (e.done || !IsValueSet(e.found.pts) || !IsValueSet(e.found.offset))
                    continue;
                IDmxOutputPin* p = e.substream == -1 ? FindPinByPID(e.pid) : FindPinBySubStreamID(e.pid, e.substream);
                if (!p)
                    continue;
                TracePrintf("\n%s: GetStreamLastPTS: last Pos = %s", p->GetName(), FormatStreamPos(&e.found));
                p->SetStreamDuration(e.found.pts, e.found.offset, total, available);
                if (!IsValueSet(last->pts) || e.found.pts > last->pts)
                    *last = e.found;
            }
        }
        delete[] buffer;
    } else {
        // The end of an input of unknown length cannot be looked for.
        r = S_FALSE;
    }
    if (!IsValueSet(last->pts)) {
        TracePrintf("\n  CMpg2TSDmx::GetStreamLastPTS: did not find the last PTS (GetLastPTS returned %s)! "
                    "available=%s. Try GetDmxMaxPos",
                    TraceHResult(r), Int64Text(available));
        StreamPos maxPos;
        int count = 0;
        GetDmxMaxPTS(&maxPos, &count);
        if (!IsValueSet(maxPos.pts)) {
            CAutoLock lock(&m_csBasePos);
            TracePrintf("\n- CMpg2TSDmx::GetStreamLastPTS: GetDmxMaxPos failed too, set it to m_nStreamBasePos=%s",
                        FormatStreamPos(&m_nStreamBasePos));
            *last = m_nStreamBasePos;
        } else {
            TracePrintf("\n- CMpg2TSDmx::GetStreamLastPTS: GetDmxMaxPos returned %s", FormatStreamPos(&maxPos));
            *last = maxPos;
        }
    }
    return r;
}

HRESULT CMpg2TSDmx::GetLastPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size,
                               PTSSearchArray* array)
{
    if (!reader || !buffer || size <= 0 || !array || !array->entries)
        return E_POINTER;
    if (m_nFileType == FILETYPE_PROGRAM)
        return GetLastPSPTS(reader, available, buffer, size, array);
    if (IsTransportFileType(m_nFileType))
        return GetLastTSPTS(reader, available, buffer, size, array);
    if (IsElementaryFile() && m_nFileType != FILETYPE_UNDECIDED) {
        // The single pin measures its file frame by frame.
        IDmxOutputPin* pin = GetPin(0);
        if (!pin)
            return S_FALSE;
        StreamPos end = {INVALIDPTS, INVALIDPTS};
        HRESULT hr = pin->ScanFrames(reader, available, &end, buffer, size);
        if (hr != S_OK)
            return hr;
        PTSSearchEntry* e = &array->entries[0];
        e->maxPos = end;
        ClosePTSSearchEntry(*array, e, end, PTS_SEARCH_NO_PACKET);
        return S_OK;
    }
    return S_FALSE;
}

BOOL CMpg2TSDmx::ApplyLastPTSPacket(PTSSearchArray* array, PTSSearchEntry* entry, const PacketInfo& info,
                                    LONGLONG packetOffset, LONGLONG* windowMinPTS)
{
    if (!HasPTS(info)) {
        if (!IsAudioOrVideoClass(entry->mediaClass))
            ClosePTSSearchEntry(*array, entry, entry->found, entry->packetSize);
        return array->remaining <= 0;
    }
    const LONGLONG pts = info.PTS;
    if (!IsValueSet(entry->maxPos.pts) || pts > entry->maxPos.pts) {
        // A packet before the one that held the maximum beats it: the
        // reordered picture that ends the stream has been seen.
        if (IsValueSet(entry->maxPos.pts) && packetOffset < entry->maxPos.offset)
            entry->passed = 1;
        entry->maxPos = {pts, packetOffset};
        entry->found = entry->maxPos;
        entry->packetSize = info.PES_packet_length > 0 ? (int)(6 + info.PES_packet_length) : PTS_SEARCH_NO_PACKET;
    } else if (pts < *windowMinPTS) {
        *windowMinPTS = pts;
    }
    --entry->count;
    return FALSE;
}

// The end of a program stream. The walk steps back from the available end in
// windows of the read size. In each window it resynchronises on the first pack
// start and walks the packs and packets forward from there up to the first
// pack of the window after it (the part walked before), so every packet is
// seen once, whatever the packet and pack sizes. Per entry the largest
// timestamp is kept; each timestamp counts one off the entry's count (5 for
// video in an all-pins search: with reordered pictures the last packet need
// not carry the largest timestamp). After each window an entry closes when
// its count has run out, when a packet before its maximum beat it (passed),
// or when the window's timestamps fall further below the maximum than the
// remaining pictures can explain. The walk stops when every entry has closed,
// at the start of the input, or LAST_PTS_SCAN_LIMIT bytes before the end;
// what was found so far stands and the caller falls back for the rest.
HRESULT CMpg2TSDmx::GetLastPSPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size,
                                 PTSSearchArray* array)
{
    if (size < 16)
        return E_POINTER;
    (void)buffer;
    // The walker's window holds a window of the walk, the one after it (up to
    // where the walk before began) and the headers of its last packets, so
    // that each step back is one read.
    const LONG capacity = 2 * size + LAST_PTS_HEADER_BYTES;
    BYTE* window = new (std::nothrow) BYTE[capacity];
    LONGLONG* windowMin = new (std::nothrow) LONGLONG[array->count];
    if (!window || !windowMin) {
        delete[] window;
        delete[] windowMin;
        return E_OUTOFMEMORY;
    }
    const LONGLONG maxFrameDuration = m_nMaxFrameDuration.load();
    CPSPackReader walker(reader, window, capacity);
    HRESULT result = S_FALSE;
    LONGLONG stopAt = available;     // packets from here on have been walked
    LONGLONG windowEnd = available;
    bool done = false;
    while (!done) {
        const LONGLONG windowStart = windowEnd - size > 0 ? windowEnd - size : 0;
        for (int i = 0; i < array->count; ++i)
            windowMin[i] = MAX_INT64;
        walker.SetEnd(available);
        LONGLONG span = available - windowStart;
        if (span > capacity)
            span = capacity;
        HRESULT hrRead = walker.Refill(windowStart, (LONG)span);
        if (FAILED(hrRead)) {
            result = hrRead;
            break;
        }
        // A pack start code whose first byte lies in the window.
        walker.SetEnd(windowEnd + 3 < available ? windowEnd + 3 : available);
        int r = walker.ResyncFrom(windowStart);
        if (r < 0) {
            result = r;
            break;
        }
        if (r == 0 && walker.GetPackOffset() < stopAt) {
            const LONGLONG firstPack = walker.GetPackOffset();
            walker.SetEnd(available);
            for (;;) {
                BYTE id = 0;
                int n = walker.NextPacket(&id);
                if (n < 0) {
                    result = n;
                    done = true;
                    break;
                }
                // A program end code, or no pack after a damaged stretch.
                if (n != 0)
                    break;
                const LONGLONG at = id == 0xBA ? walker.GetPackOffset() : walker.GetPacketOffset();
                if (at >= stopAt)
                    break;
                if (id == 0xBA)
                    continue;
                const DWORD code = 0x100 | id;
                PTSSearchEntry* e = FindPTSSearchEntry(*array, (int)code, -1);
                if (!e || (!e->open && e->substream == -1))
                    continue;
                const BYTE* data = nullptr;
                LONG count = 0;
                if (walker.GetData(at, LAST_PTS_HEADER_BYTES, &data, &count) != 0 || count < 6)
                    continue;
                PacketInfo info;
                int pr = m_PacketParser.ParsePSPacket(&info, data, count, at, code);
                if (pr < 0) {
                    result = pr;
                    done = true;
                    break;
                }
                if (pr == 1) {
                    done = true;
                    break;
                }
                if (pr != 0) {
                    TracePrintf("\nFake pack start code!");
                    if (walker.Resync() != 0)
                        break;
                    continue;
                }
                PTSSearchEntry* pe = e->substream == -1 ? e : FindPTSSearchEntry(*array, (int)info.PID, info.substreamId);
                if (!pe || !pe->open)
                    continue;
                if (ApplyLastPTSPacket(array, pe, info, at, &windowMin[pe - array->entries])) {
                    result = S_OK;
                    done = true;
                    break;
                }
            }
            stopAt = firstPack;
        }
        if (done)
            break;
        const BOOL anyOpen = CloseFinishedLastPTSEntries(*array, windowMin, maxFrameDuration);
        if (array->remaining <= 0 || !anyOpen) {
            result = S_OK;
            break;
        }
        if (windowStart == 0 || available - windowStart >= LAST_PTS_SCAN_LIMIT)
            break;
        windowEnd = windowStart;
    }
    delete[] window;
    delete[] windowMin;
    return result;
}

void CMpg2TSDmx::GetDmxMaxPTS(StreamPos* maxPos, int* count)
{
    if (!maxPos || !count)
        return;
    *maxPos = {INVALIDPTS, INVALIDPTS};
    *count = 0;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (!pin || !pin->IsStreamSelected())
            continue;
        StreamPos pos = {INVALIDPTS, INVALIDPTS};
        pin->GetMaxPos(&pos);
        if (!IsValueSet(pos.pts))
            continue;
        if (!IsValueSet(maxPos->pts) || pos.pts > maxPos->pts)
            *maxPos = pos;
        TracePrintf("\nCMpg2TSDmx::GetDmxMaxPTS: nMaxPTS(%s) = %s", pin->GetName(), FormatStreamPos(&pos));
        if (IsAudioOrVideoClass(pin->GetMediaClass()))
            ++*count;
    }
}

void CMpg2TSDmx::GetMaxFrameDuration()
{
    LONGLONG largest = 0;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        const LONGLONG d = pin ? pin->GetAvgTimePerFrame() : 0;
        if (IsValueSet(d) && d > largest)
            largest = d;
    }
    m_nMaxFrameDuration = largest;
}

void CMpg2TSDmx::CheckIfLastPTSShouldBeUpdated(const StreamPos* pos)
{
    if (!pos || !IsValueSet(pos->pts) || !IsValueSet(pos->offset))
        return;
    {
        CAutoLock lock(&m_csBasePos);
        // An unset last position (no end known, or seeking switched off at
        // open) is not revived by a scan.
        if (!IsValueSet(m_nStreamLastPos.pts) || !IsValueSet(m_nStreamLastPos.offset) ||
            !IsStreamPosBefore(m_nStreamLastPos, *pos))
            return;
        TracePrintf("\nCheckIfLastPTSShouldBeUpdated: m_nStreamLastPos updated to %s", FormatStreamPos(pos));
        m_nStreamLastPos = *pos;
    }
    {
        CAutoLock lock(&m_csLastPos);
        m_nLastOffsetChecked = pos->offset;
        m_nLastFoundOffset = pos->offset;
    }
    UpdateDuration2();
}

HRESULT CMpg2TSDmx::UpdateDuration2()
{
    LONGLONG total = 0, available = MAX_INT64;
    HRESULT hr;
    {
        SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
        if (!m_pReader)
            return VFW_E_NO_ALLOCATOR;
        hr = m_pReader->Length(&total, &available);
    }
    // An input of unknown length still has a duration: its stream length
    // stays unknown.
    if (FAILED(hr) && hr != MF_E_BYTESTREAM_UNKNOWN_LENGTH)
        return hr;
    const LONGLONG old = GetRealDuration();
    LONGLONG duration = m_IntervalList.GetEndTime();
    if (duration < 0) {
        StreamPos base, last;
        {
            CAutoLock lock(&m_csBasePos);
            base = m_nStreamBasePos;
            last = m_nStreamLastPos;
        }
        if (IsValueSet(base.pts) && base.pts > WRAP_WINDOW_START && IsValueSet(last.pts) &&
            last.pts < WRAPPED_LAST_PTS) {
            duration += WRAP_TIME;
            TracePrintf("\nCMpg2TSDmx::UpdateDuration2: 33-bit wraparound detected! Change m_rtRealDuration to %s",
                        StreamTimeText(duration));
        }
        // Whatever the list holds, a duration is never negative.
        if (duration < 0)
            duration = 0;
    }
    SetRealDuration(duration, SUCCEEDED(hr) ? available : MAX_INT64);
    if (IsPlayingToEnd() && duration != old) {
        TracePrintf("\nCMpg2TSDmx::UpdateDuration2: duration changed from %s to %s. Send EC_LENGTH_CHANGED",
                    StreamTimeText(old), StreamTimeText(duration));
        SendNotifyEvent(EC_LENGTH_CHANGED_CODE, 0, 0);
    }
    return S_OK;
}

HRESULT CMpg2TSDmx::UpdateDuration2FromPins()
{
    {
        CAutoLock lock(&m_csBasePos);
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (!pin)
                continue;
            StreamPos pos = {INVALIDPTS, INVALIDPTS};
            pin->GetMaxPos(&pos);
            if (IsValueSet(pos.pts) && IsValueSet(pos.offset) && IsValueSet(m_nStreamLastPos.pts) &&
                IsValueSet(m_nStreamLastPos.offset) && IsStreamPosBefore(m_nStreamLastPos, pos))
                m_nStreamLastPos = pos;
        }
    }
    return UpdateDuration2();
}

void CMpg2TSDmx::UpdateBitrate(MpegStreamReader* reader)
{
    const LONGLONG duration = GetRealDuration();
    LONGLONG total = 0, available = 0;
    if (!reader || duration < 10000 || reader->Length(&total, &available) != S_OK)
        return;
    const LONGLONG bitrate = available * 8000 / (duration / 10000);
    IDmxOutputPin* pin = GetPin(0);
    if (pin && bitrate > 0 && bitrate <= 0x7FFFFFFF)
        pin->SetAudioBitrate((LONG)bitrate);
}

HRESULT CMpg2TSDmx::GetAvailableLength(LONGLONG* available)
{
    if (!available)
        return E_POINTER;
    SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
    if (!m_pReader)
        return VFW_E_NO_ALLOCATOR;
    LONGLONG total = 0;
    return m_pReader->Length(&total, available);
}

// ---------------------------------------------------------------------------
// Byte and time conversion.

namespace {

// The byte-to-time cache reuses a neighbour's time this long after a miss.
const DWORD NEAR_CONVERSION_WINDOW_MS = 1000;
// Each refinement step of TimeToByte moves the estimate at least this far.
const LONGLONG REFINE_STEP_BYTES = 10000;
const int MAX_REFINE_STEPS = 4096;
// After a timestamp from past a discontinuity, stream time resumes this long
// after the interval's end (1 s).
const LONGLONG PAST_DISCONTINUITY_TIME = 10000000;

} // namespace

HRESULT CMpg2TSDmx::ByteToTime(LONGLONG offset, LONGLONG* time, BOOL bNearOk)
{
    if (!time)
        return E_POINTER;
    if (offset == 0) {
        *time = 0;
        return S_OK;
    }
    {
        CAutoLock lock(&m_csByteToTime);
        const BOOL bExact = !(bNearOk && GetTickCount() - m_nLastByteToTimeMiss <= NEAR_CONVERSION_WINDOW_MS);
        if (m_ByteToTimeCache.Lookup(offset, time, bExact))
            return S_OK;
        m_nLastByteToTimeMiss = GetTickCount();
    }
    StreamPos pos = {INVALIDPTS, offset};
    HRESULT hr = GetPos(offset, &pos);
    if (FAILED(hr)) {
        TracePrintf("\nCMpg2TSDmx::ByteToTime: GetPos(%s) failed %s!!!!", Int64Text(offset), TraceHResult(hr));
        pos = {INVALIDPTS, offset};
    }
    ByteToTime3(&pos, time);
    CAutoLock lock(&m_csByteToTime);
    m_ByteToTimeCache.Insert(offset, *time);
    return S_OK;
}

void CMpg2TSDmx::ByteToTime3(const StreamPos* pos, LONGLONG* time)
{
    if (!pos || !time)
        return;
    LONGLONG base = 0;
    {
        CAutoLock lock(&m_csBasePos);
        if (IsValueSet(m_nStreamBasePos.pts))
            base = m_nStreamBasePos.pts;
        else if (IsValueSet(m_nBasePos.pts))
            base = m_nBasePos.pts;
        else if (IsValueSet(m_nStreamFirstPos.pts))
            base = m_nStreamFirstPos.pts;
    }
    const bool hasPTS = IsValueSet(pos->pts);
    StreamPos extend = {INVALIDPTS, INVALIDPTS};
    {
        CAutoLock lock(m_IntervalList.GetLock());
        if (PTSInterval* n =
                m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET, CPTSIntervalList::FIND_CONTAINING, pos->offset)) {
            if (!hasPTS) {
                *time = Interpolate(pos->offset, n->nStartOffset, n->nEndOffset, n->nStartTime, n->nEndTime);
            } else if (pos->pts >= n->nStartPTS) {
                *time = n->nStartTime + PTSDiffToTime(pos->pts - n->nStartPTS);
                if (pos->pts > n->nEndPTS && pos->offset > n->nEndOffset)
                    m_IntervalList.SetEndInterval(n, *pos);
            } else {
                *time = !IsValueSet(n->nEndPTS)
                            ? n->nStartTime
                            : n->nStartTime + PTSDiffToTime(n->nEndPTS - n->nStartPTS) + PAST_DISCONTINUITY_TIME;
                TracePrintf("\nCMpg2TSDmx::ByteToTime3(%s, searched past discontinuity) Returned %s (nStartPTS=%s, "
                            "nStartTime=%s, nStartOffset=%s)",
                            FormatStreamPos(pos), StreamTimeText(*time), PTSText(n->nStartPTS),
                            StreamTimeText(n->nStartTime), Int64Text(n->nStartOffset));
                m_IntervalList.RecordBasePTS(pos->pts, *time, pos->offset, FALSE);
            }
        } else if (PTSInterval* g = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET,
                                                                 CPTSIntervalList::FIND_IN_GAP_AFTER, pos->offset)) {
            PTSInterval* m = g->pNext;
            const LONGLONG across = Interpolate(pos->offset, g->nEndOffset, m->nStartOffset, g->nEndTime, m->nStartTime);
            if (!hasPTS) {
                *time = across;
            } else if (pos->pts < g->nEndPTS && !IsClose(pos->pts, pos->offset, g->nEndPTS, g->nEndOffset)) {
                *time = across;
                TracePrintf("\nCMpg2TSDmx::ByteToTime3%s searched past discontinuity! Returning %s.\n   "
                            "pPTSInterval=%s, pPTSInterval->pNext=%s",
                            FormatStreamPos(pos), StreamTimeText(*time), FormatPTSInterval(g), FormatPTSInterval(m));
                m_IntervalList.RecordBasePTS(pos->pts, *time, pos->offset, FALSE);
            } else {
                *time = g->nStartTime + PTSDiffToTime(pos->pts - g->nStartPTS);
                m_IntervalList.SetEndInterval(g, *pos);
            }
        } else if (PTSInterval* e = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET,
                                                                 CPTSIntervalList::FIND_NEAREST, pos->offset)) {
            if (pos->offset < e->nStartOffset) {
                *time = e->nStartTime;
            } else {
                if (hasPTS && e->nEndPTS < pos->pts) {
                    TracePrintf("\nCMpg2TSDmx::ByteToTime3: Update end position of interval %s to %s",
                                FormatPTSInterval(e), FormatStreamPos(pos));
                    m_IntervalList.SetEndInterval(e, *pos);
                    m_IntervalList.TraceIntervals("After SetEndInterval", e);
                    extend = *pos;
                }
                *time = e->nEndTime;
            }
        } else {
            *time = hasPTS ? PTSDiffToTime(pos->pts - base) : 0;
        }
    }
    // The known end moves outside the list's lock.
    if (IsValueSet(extend.pts))
        CheckIfLastPTSShouldBeUpdated(&extend);
}

void CMpg2TSDmx::GetSyncPointRange(const StreamPos* pos, LONGLONG available, StreamPos* A, StreamPos* B)
{
    {
        CAutoLock lock(&m_csBasePos);
        *A = m_nStreamBasePos;
    }
    *B = {MAX_INT64, available};
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        LockedOffsetMap* sync = pin && pin->IsStreamSelected() ? pin->GetSyncPoints() : nullptr;
        StreamPos before, after;
        if (!sync || !sync->FindBracket(*pos, &before, &after))
            continue;
        if (IsValueSet(before.offset) && (!IsValueSet(A->offset) || before.offset > A->offset))
            *A = before;
        if (IsValueSet(after.offset) && after.offset < B->offset)
            *B = after;
    }
}

HRESULT CMpg2TSDmx::TimeToByte(LONGLONG time, LONGLONG* offset)
{
    if (!offset)
        return E_POINTER;
    if (time < 0)
        return E_INVALIDARG;
    if (time == 0) {
        *offset = 0;
        return S_OK;
    }
    LONGLONG length = MAX_INT64;
    if (FAILED(GetAvailableLength(&length)))
        length = MAX_INT64;
    if (!IsValueSet(time)) {
        *offset = length;
        return S_OK;
    }
    StreamPos base;
    {
        CAutoLock lock(&m_csBasePos);
        base = m_nStreamBasePos;
    }
    StreamPos pos = {(IsValueSet(base.pts) ? base.pts : 0) + TimeToPTSDiff(time), MAX_INT64};
    StreamPos lo = {INVALIDPTS, INVALIDPTS}, hi = {INVALIDPTS, INVALIDPTS};
    {
        CAutoLock lock(m_IntervalList.GetLock());
        if (PTSInterval* n = m_IntervalList.FindInterval(CPTSIntervalList::KEY_TIME, CPTSIntervalList::FIND_CONTAINING,
                                                         time)) {
            pos.pts = n->nStartPTS + TimeToPTSDiff(time - n->nStartTime);
            pos.offset = Interpolate(time, n->nStartTime, n->nEndTime, n->nStartOffset, n->nEndOffset);
            lo = {n->nStartPTS, n->nStartOffset};
            hi = {n->nEndPTS, n->nEndOffset};
        } else if (PTSInterval* g = m_IntervalList.FindInterval(CPTSIntervalList::KEY_TIME,
                                                                 CPTSIntervalList::FIND_IN_GAP_AFTER, time)) {
            PTSInterval* m = g->pNext;
            pos.pts = g->nEndPTS + TimeToPTSDiff(time - g->nEndTime);
            pos.offset = Interpolate(time, g->nEndTime, m->nStartTime, g->nEndOffset, m->nStartOffset);
            lo = {g->nEndPTS, g->nEndOffset};
            hi = {m->nStartPTS, m->nStartOffset};
        } else if (PTSInterval* e = m_IntervalList.FindInterval(CPTSIntervalList::KEY_TIME,
                                                                 CPTSIntervalList::FIND_NEAREST, time)) {
            if (e->nStartTime <= time) {
                pos = lo = {e->nEndPTS, e->nEndOffset};
                hi = {MAX_INT64, MAX_INT64};
            } else {
                pos = hi = {e->nStartPTS, e->nStartOffset};
                lo = {INVALIDPTS, 0};
            }
        }
    }
    // Sync points the pins have seen bound the target more closely: each step
    // moves the estimate at least REFINE_STEP_BYTES toward them.
    StreamPos A = {INVALIDPTS, INVALIDPTS}, B = {INVALIDPTS, INVALIDPTS};
    for (int step = 0; IsValueSet(pos.offset) && IsValueSet(pos.pts) && step < MAX_REFINE_STEPS; ++step) {
        GetSyncPointRange(&pos, length, &A, &B);
        if (IsValueSet(A.pts) && pos.pts < A.pts && IsValueSet(lo.pts) && IsStreamPosBefore(lo, A) &&
            IsStreamPosBefore(A, hi)) {
            hi = A;
            const LONGLONG n = Interpolate(pos.pts, lo.pts, A.pts, lo.offset, A.offset);
            const LONGLONG next = n <= pos.offset - REFINE_STEP_BYTES ? n : pos.offset - REFINE_STEP_BYTES;
            if (next < lo.offset)
                break;
            pos.offset = next;
        } else if (IsValueSet(B.pts) && pos.pts > B.pts && IsStreamPosBefore(lo, B) && IsStreamPosBefore(B, hi)) {
            lo = B;
            const LONGLONG n = Interpolate(pos.pts, B.pts, hi.pts, B.offset, hi.offset);
            const LONGLONG next = n >= pos.offset + REFINE_STEP_BYTES ? n : pos.offset + REFINE_STEP_BYTES;
            if (next > hi.offset)
                break;
            pos.offset = next;
        } else {
            break;
        }
    }
    if (IsValueSet(A.offset) && IsStreamPosBefore(lo, A))
        lo = A;
    if (IsValueSet(B.offset) && IsValueSet(B.pts) && IsStreamPosBefore(B, hi))
        hi = B;
    if (IsValueSet(hi.pts) && IsValueSet(lo.pts) && IsValueSet(lo.offset) && IsValueSet(hi.offset) &&
        lo.pts < hi.pts && lo.pts <= pos.pts && pos.pts <= hi.pts) {
        *offset = lo.offset +
                  (LONGLONG)((double)(hi.offset - lo.offset) * (double)(pos.pts - lo.pts) / (double)(hi.pts - lo.pts));
    } else if (IsValueSet(pos.offset)) {
        *offset = pos.offset;
    } else {
        *offset = IsValueSet(lo.offset) ? lo.offset : 0;
    }
    if (*offset < 0)
        *offset = 0;
    return S_OK;
}

HRESULT CMpg2TSDmx::ConvertTimeToPos(LONGLONG time, StreamPos* pos)
{
    if (!pos)
        return E_POINTER;
    StreamPos base, first;
    {
        CAutoLock lock(&m_csBasePos);
        base = m_nStreamBasePos;
        first = m_nStreamFirstPos;
    }
    if (!IsValueSet(time)) {
        pos->pts = base.pts;
        return S_OK;
    }
    StreamPos estimate = *pos;
    const HRESULT r = m_IntervalList.ConvertTimeToPos(time, &estimate);
    if (r == S_OK) {
        pos->pts = estimate.pts;
        return S_OK;
    }
    if (r == S_FALSE) {
        StreamPos found;
        if (GetPos(estimate.offset, &found) == S_OK) {
            *pos = found;
            return S_FALSE;
        }
    }
    if (!IsValueSet(base.pts)) {
        base = first;
        TracePrintf("\nCMpg2TSDmx::SetStartPTS: Warning! m_nStreamBasePTS is invalid! Using %s instead",
                    FormatStreamPos(&first));
    }
    pos->pts = TimeToPTSDiff(time) + (IsValueSet(base.pts) ? base.pts : 0);
    return S_OK;
}

// ---------------------------------------------------------------------------
// The open's time-base bookkeeping.

void CMpg2TSDmx::ExtendIntervalTo(const StreamPos& pos)
{
    // The interval of the part pos lies in is the last one starting at or
    // before it; a far position would otherwise open an interval of its own
    // one gap after the nearest one.
    CAutoLock lock(m_IntervalList.GetLock());
    PTSInterval* holder = nullptr;
    for (PTSInterval* n = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET, CPTSIntervalList::FIND_NEAREST, -1);
         n && n->nStartOffset <= pos.offset; n = n->pNext)
        holder = n;
    if (holder && pos.pts >= holder->nStartPTS)
        m_IntervalList.SetEndInterval(holder, pos);
    else
        m_IntervalList.UpdateIntervalList(pos);
}

void CMpg2TSDmx::CloseIntervalGaps(MpegStreamReader* reader)
{
    // The intervals the header read learned end where it last recorded a
    // sync point; each is extended to the last position before the jump to
    // the next one, so that the stream time of the part after it follows the
    // whole part before it.
    const int MAX_GAPS = 16;
    StreamPos ends[MAX_GAPS], starts[MAX_GAPS];
    int gaps = 0;
    {
        CAutoLock lock(m_IntervalList.GetLock());
        PTSInterval* n = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET, CPTSIntervalList::FIND_NEAREST, -1);
        for (; n && n->pNext && gaps < MAX_GAPS; n = n->pNext) {
            ends[gaps] = {n->nEndPTS, n->nEndOffset};
            starts[gaps] = {n->pNext->nStartPTS, n->pNext->nStartOffset};
            ++gaps;
        }
    }
    for (int i = 0; i < gaps; ++i) {
        StreamPos before, after;
        if (FindDiscontinuityPTS(reader, &ends[i], &starts[i], &before, &after) == S_OK &&
            before.offset > ends[i].offset)
            ExtendIntervalTo(before);
    }
}

HRESULT CMpg2TSDmx::CompleteConnect()
{
    MpegStreamReader* reader = nullptr;
    {
        SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
        reader = m_pReader;
        if (reader)
            reader->AddRef();
    }
    if (!reader)
        return VFW_E_NO_ALLOCATOR;
    if (m_nDataStartOffset == -1)
        m_nDataStartOffset = 0;

    StreamPos base;
    {
        CAutoLock lock(&m_csBasePos);
        // A timestamp jump inside the bytes the header read went through
        // re-based the pins after it; the input still begins where the first
        // base was set.
        if (IsValueSet(m_nStreamBasePos.pts) && IsValueSet(m_nStreamBasePos.offset) &&
            (!IsValueSet(m_nBasePos.pts) || !IsValueSet(m_nBasePos.offset) ||
             m_nStreamBasePos.offset < m_nBasePos.offset)) {
            TracePrintf("\nCMpg2TSDmx::CompleteConnect: the header read was re-based from %s to %s; the input begins "
                        "at %s",
                        FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&m_nBasePos),
                        FormatStreamPos(&m_nStreamBasePos));
            m_nBasePos = m_nStreamBasePos;
        }
        m_nStreamBasePos = m_nBasePos;
        m_nStreamFirstPos = m_nBasePos;
        GetMaxFrameDuration();
        m_IntervalList.SetTimeGap(m_nMaxFrameDuration.load());
        m_IntervalList.OnSetBasePos(m_nBasePos);
        // An empty list has no position for time 0: the first position stays.
        StreamPos zero = m_nStreamFirstPos;
        if (SUCCEEDED(m_IntervalList.ConvertTimeToPos(0, &zero)))
            m_nStreamFirstPos = zero;
        m_bProtectBasePos = TRUE;
        base = m_nBasePos;
    }

    if (!IsValueSet(base.pts)) {
        StreamPos found = {INVALIDPTS, INVALIDPTS};
        GetStreamFirstPTS(reader, &found, FALSE);
        CAutoLock lock(&m_csBasePos);
        m_nBasePos = found;
        m_nStreamFirstPos = m_nStreamBasePos = m_nBasePos;
        if (IsValueSet(found.pts))
            m_IntervalList.RecordBasePTS(found.pts, 0, found.offset, FALSE);
        base = found;
    }

    if (!IsValueSet(base.pts)) {
        CAutoLock lock(&m_csBasePos);
        m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
    } else {
        StreamPos last = {INVALIDPTS, INVALIDPTS};
        HRESULT hr = GetStreamLastPTS(reader, &last, FALSE, nullptr);
        {
            CAutoLock lock(&m_csBasePos);
            m_nStreamLastPos = last;
            m_bProtectBasePos = FALSE;
        }
        if (FAILED(hr)) {
            reader->Release();
            return hr;
        }
        // The whole timeline when the timestamps jump or wrap on the way.
        const HRESULT hrMap = MapTimeline(reader, base, last);
        if (FAILED(hrMap)) {
            reader->Release();
            return hrMap;
        }
        if (hrMap == S_OK) {
            // Stream time 0 lies at the smallest timestamp of the first part.
            CAutoLock lock(&m_csBasePos);
            StreamPos start = {INVALIDPTS, INVALIDPTS};
            {
                CAutoLock listLock(m_IntervalList.GetLock());
                if (PTSInterval* head = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET,
                                                                    CPTSIntervalList::FIND_NEAREST, -1))
                    start = {head->nStartPTS, head->nStartOffset};
            }
            if (IsValueSet(start.pts)) {
                if (IsValueSet(m_nBasePos.offset) && m_nBasePos.offset < start.offset)
                    start.offset = m_nBasePos.offset;
                m_nStreamBasePos = m_nStreamFirstPos = m_nBasePos = start;
            }
            if (base.pts > last.pts) {
                TracePrintf("\nCMpg2TSDmx::CompleteConnect: Invalid start(%s) and end(%s) time! Disable seeking",
                            PTSText(base.pts), PTSText(last.pts));
                m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
            }
        } else {
            CloseIntervalGaps(reader);
            if (IsValueSet(last.pts) && base.pts > last.pts) {
                // The timestamps jump back (a wrap, or joined recordings): the
                // list learns both parts; positions by timestamp are not reliable.
                StreamPos before, after;
                if (FindDiscontinuityPTS(reader, &base, &last, &before, &after) == S_OK) {
                    ExtendIntervalTo(before);
                    m_IntervalList.RecordBasePTS(after.pts, PTSDiffToTime(before.pts - base.pts), after.offset, FALSE);
                    ExtendIntervalTo(last);
                } else {
                    m_IntervalList.RecordBasePTS(last.pts, CPTSIntervalList::EMPTY_END_TIME, last.offset, FALSE);
                }
                TracePrintf("\nCMpg2TSDmx::CompleteConnect: Invalid start(%s) and end(%s) time! Disable seeking",
                            PTSText(base.pts), PTSText(last.pts));
                CAutoLock lock(&m_csBasePos);
                m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
            } else if (IsValueSet(last.pts)) {
                ExtendIntervalTo(last);
                if (base.pts == last.pts) {
                    CAutoLock lock(&m_csBasePos);
                    TracePrintf("\nCMpg2TSDmx::CompleteConnect: m_nBasePTS == m_nStreamLastPTS (%s). m_nStreamBasePTS=%s, "
                                "Change m_nStreamLastPTS to 10ms!",
                                PTSText(last.pts), PTSText(m_nStreamBasePos.pts));
                    m_nStreamLastPos.pts += 100000;
                }
            }
        }
    }

    {
        CAutoLock lock(&m_csBasePos);
        m_nReportedLastPos = m_nStreamLastPos;
    }
    UpdateDuration2();
    InitPlaybackWindow();
    // The open starts in normal mode; an input that grows switches it on and
    // starts the duration thread.
    UpdateDVRMode();

    SortPins();
    m_bIsStreaming = FALSE;
    CheckFirstKeyFrame();
    {
        // The automation's positions as the open leaves them.
        CAutoLock lock(&m_csBasePos);
        SetPositionSnapshot(m_nStreamBasePos, m_nBasePos, m_nStreamFirstPos, m_nStreamLastPos);
    }
    ClearPESBuffers();
    if (IsElementaryFile()) {
        ResetElementaryPins();
        if (m_nFileType == FILETYPE_MPEG_AUDIO) {
            UpdateBitrate(reader);
            ReadID3v1Tag(reader);
        }
    } else {
        UpdateDiscardFlags();
    }
    reader->Release();
    RefreshPosition(0);
    TracePrintf("\nCMpg2TSDmx::CompleteConnect succeeded!");
    return S_OK;
}

// ---------------------------------------------------------------------------
// The seeking interface on the input.

// The duration and the last position as the pins know them now become the
// reported ones.
void CMpg2TSDmx::RefreshReportedDuration()
{
    UpdateDuration2FromPins();
    {
        CAutoLock lock(&m_csBasePos);
        m_nReportedLastPos = m_nStreamLastPos;
    }
    TakeDurationSnapshot();
}

HRESULT CMpg2TSDmx::GetDuration(LONGLONG* pDuration)
{
    if (!pDuration)
        return E_POINTER;
    RefreshReportedDuration();
    const LONGLONG duration = m_rtReportedDuration.load();
    LONGLONG value = duration;
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_BYTE: value = m_rtReportedStreamLength.load(); break;
    case SEEKING_FORMAT_FRAME: {
        HRESULT hr = TimeToFrame(duration, &value);
        if (FAILED(hr))
            return hr;
        break;
    }
    default: break;
    }
    // A positive duration never reads as none.
    if (duration > 0 && value == 0)
        value = 1;
    *pDuration = value;
    return S_OK;
}

HRESULT CMpg2TSDmx::GetStopPosition(LONGLONG* pStop)
{
    if (!pStop)
        return E_POINTER;
    RefreshReportedDuration();
    return CSeeking::GetStopPosition(pStop);
}

HRESULT CMpg2TSDmx::SetStartStopPosition(LONGLONG start, BOOL bStart, LONGLONG stop, BOOL bStop)
{
    HRESULT hr = CSeeking::SetStartStopPosition(start, bStart, stop, bStop);
    StreamPos pos = m_startPos;
    if (ConvertTimeToPos(m_tStartTime.load(), &pos) == S_FALSE) {
        // The time lies outside what the interval list knows: the position
        // came from a scan, so the repositioning starts at its offset.
        TracePrintf("\nCMpg2TSDmx::SetStartStopPosition: The PTS is not reliable, so switch temporarily to byte "
                    "seeking to %s",
                    Int64Text(pos.offset));
        m_nSeekFormat = SEEK_FORMAT_UNRELIABLE_PTS;
    }
    m_startPos = pos;
    return hr;
}

HRESULT CMpg2TSDmx::FrameToTime(LONGLONG frame, LONGLONG* time)
{
    if (!time)
        return E_POINTER;
    IDmxOutputPin* pin = GetFirstVideoPin();
    const LONGLONG d = pin ? pin->GetAvgTimePerFrame() : 0;
    if (d == 0)
        *time = frame;
    else
        *time = frame == MAX_INT64 ? MAX_INT64 : frame * d;
    return S_OK;
}

HRESULT CMpg2TSDmx::TimeToFrame(LONGLONG time, LONGLONG* frame)
{
    if (!frame)
        return E_POINTER;
    IDmxOutputPin* pin = GetFirstVideoPin();
    const LONGLONG d = pin ? pin->GetAvgTimePerFrame() : 0;
    if (d == 0) {
        *frame = time;
        return E_NOTIMPL;
    }
    // Rounded to the nearest frame.
    *frame = time == MAX_INT64 ? MAX_INT64 : (time + d / 2) / d;
    return S_OK;
}

void CMpg2TSDmx::StopPins(BOOL)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->IsStreamSelected())
            pin->StopStreaming();
    }
}

HRESULT CMpg2TSDmx::RestartPins(BOOL)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    int active = 0;
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->IsStreamSelected())
            ++active;
    }
    ResetSectionBuffers();
    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && pin->IsStreamSelected())
            pin->StartStreaming(active < 2);
    }
    return S_OK;
}

HRESULT CMpg2TSDmx::GetSeekingInfo(LONGLONG* tStart, LONGLONG* tStop, double* rate, LONGLONG* duration,
                                   LONGLONG* startOffset, LONGLONG* stopOffset)
{
    if (!tStart || !tStop || !rate || !duration || !startOffset || !stopOffset)
        return E_POINTER;
    const LONGLONG start = m_tStartTime.load();
    const LONGLONG stop = m_tReportedStopTime.load();
    *tStart = start;
    *tStop = stop < start ? start : stop;
    *rate = m_dRate.load();
    *duration = m_rtReportedDuration.load();
    if (m_nTimeFormat == SEEKING_FORMAT_BYTE) {
        *startOffset = m_nStartOffset.load();
        *stopOffset = m_tReportedStopOffset.load();
    } else {
        *startOffset = INVALIDPTS;
        *stopOffset = MAX_INT64;
    }
    return S_OK;
}

LONGLONG CMpg2TSDmx::GetRealDuration()
{
    return m_rtRealDuration.load();
}

void CMpg2TSDmx::SetRealDuration(LONGLONG duration, LONGLONG streamLength)
{
    m_rtRealDuration = duration;
    m_rtRealStreamLength = streamLength;
}

void CMpg2TSDmx::InitPlaybackWindow()
{
    SetPlayTillEnd();
    TakeDurationSnapshot();
}

BOOL CMpg2TSDmx::HasDuration(BOOL bCheck)
{
    return !bCheck || m_rtRealDuration.load() > 0;
}

IDmxOutputPin* CMpg2TSDmx::GetMainPin()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    IDmxOutputPin* pin = GetFirstVideoPin();
    return pin ? pin : GetPin(0);
}

HRESULT CMpg2TSDmx::SetLastDeliveredPos(StreamPos pos)
{
    {
        CAutoLock lock(&m_csLastDelivered);
        m_lastDeliveredPos = pos;
    }
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    IDmxOutputPin* pin = GetMainPin();
    if (!pin)
        return E_UNEXPECTED;
    pin->SetLastDeliveredPos(pos);
    return S_OK;
}

StreamPos CMpg2TSDmx::GetDmxLastDeliveredPos()
{
    CAutoLock lock(&m_csLastDelivered);
    return m_lastDeliveredPos;
}

// ---------------------------------------------------------------------------
// The repositioning.

namespace {

// Answers of the forward scan after which the start is taken from the
// backward one.
BOOL IsNoNextPTS(HRESULT hr)
{
    return hr == S_FALSE || hr == E_FAIL || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) || hr == 3 || hr == 4;
}

LONGLONG AbsTicks(LONGLONG v)
{
    return v < 0 ? -v : v;
}

} // namespace

HRESULT CMpg2TSDmx::UpdateCurrentPosition(BOOL)
{
    LONGLONG tStart = 0, tStop = 0, duration = 0, startOffset = 0, stopOffset = 0;
    double rate = 1.0;
    GetSeekingInfo(&tStart, &tStop, &rate, &duration, &startOffset, &stopOffset);
    if (m_lastSeek.bValid && m_lastSeek.tStart == tStart && m_lastSeek.tStop == tStop && m_lastSeek.dRate == rate)
        return S_OK;
    // Only a window sought while not running is remembered, and only once it
    // has been reached: a failed repositioning must run again when retried.
    const BOOL bRemember = GetFilterState() != DMX_STATE_RUNNING;
    m_lastSeek.bValid = FALSE;
    if (bRemember)
        TracePrintf("\nMPEGDemux: SeekTo(Start=%s, Stop=%s, Rate=%g)", StreamTimeText(tStart), StreamTimeText(tStop),
                    rate);

    StreamPos savedBase, savedOldBase;
    {
        CAutoLock lock(&m_csBasePos);
        savedBase = m_nBasePos;
        savedOldBase = m_nOldBasePTS;
        m_bProtectBasePos = TRUE;
        m_nDesiredStreamPTS = 0;
    }
    m_bSeeking = TRUE;
    // Every pin is flushed and read afresh from the position found: what it
    // delivered before (while playing, or the base of an earlier seek) no
    // longer tells where its data starts, and must not let the key-frame
    // walk take it for already positioned.
    ForgetDeliveredPositions();

    {
        SharedExclusiveGuard guard(&m_DurationThreadLock, FALSE);
        if (m_pDurationThread)
            m_pDurationThread->CallWorker(DURATION_CMD_PAUSE);
    }
    HRESULT hr;
    {
        Stopwatch watch("\n---- CMpg2TSDmx::UpdateCurrentPosition: FindAndSeekToStartOffset took %s");
        hr = FindAndSeekToStartOffset();
    }
    {
        SharedExclusiveGuard guard(&m_DurationThreadLock, FALSE);
        if (m_pDurationThread)
            m_pDurationThread->CallWorker(DURATION_CMD_RUN);
    }

    {
        CAutoLock lock(&m_csBasePos);
        if (hr != S_OK) {
            // Nothing moved: the samples keep the base they were timed from.
            m_nBasePos = savedBase;
            m_nOldBasePTS = savedOldBase;
        }
        m_bSeeking = FALSE;
        m_bProtectBasePos = FALSE;
    }
    ResetPacketBuffer();
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (pin)
                pin->ResetForSeek();
        }
    }
    if (hr == S_OK && bRemember)
        m_lastSeek = {TRUE, tStart, tStop, rate};
    return hr;
}

void CMpg2TSDmx::IntersectRange(LONGLONG startTime, LONGLONG startOffset, StreamPos* low, StreamPos* high,
                                const StreamPos* lowLimit, const StreamPos* highLimit)
{
    if (low->offset < lowLimit->offset) {
        TracePrintf("\nCMpg2TSDmx::IntersectRange(%s): low=%s is too low. Set it to %s", StreamTimeText(startTime),
                    FormatStreamPos(low), FormatStreamPos(lowLimit));
        *low = *lowLimit;
    }
    if (high->offset > highLimit->offset) {
        TracePrintf("\nCMpg2TSDmx::IntersectRange(%s): high=%s is too high. Set it to %s", StreamTimeText(startTime),
                    FormatStreamPos(high), FormatStreamPos(highLimit));
        *high = *highLimit;
    }
    if (IsValueSet(startOffset))
        return;
    LONGLONG t = 0;
    if (IsValueSet(low->offset) && ByteToTime(low->offset, &t, FALSE) == S_OK && t > startTime) {
        TracePrintf("\nCMpg2TSDmx::IntersectRange: time found for low is too high(%s), so I reduced low=%s to %s",
                    StreamTimeText(t), FormatStreamPos(low), FormatStreamPos(lowLimit));
        *low = *lowLimit;
    }
    if (IsValueSet(high->offset) && ByteToTime(high->offset, &t, FALSE) == S_OK && t < startTime) {
        TracePrintf("\nCMpg2TSDmx::IntersectRange: time found for high is too low(%s), so I increased high=%s to %s",
                    StreamTimeText(t), FormatStreamPos(high), FormatStreamPos(highLimit));
        *high = *highLimit;
    }
}

HRESULT CMpg2TSDmx::FindAndSeekToStartOffset()
{
    TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: m_nStreamBasePos=%s, m_nBasePos=%s, startPos=%s",
                FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&m_nBasePos), FormatStreamPos(&m_startPos));
    m_IntervalList.TraceIntervals("Before CMpg2TSDmx::FindAndSeekToStartOffset", nullptr);
    LONGLONG start = 0, stop = 0, duration = 0, byteStart = INVALIDPTS, byteStop = MAX_INT64;
    double rate = 1.0;
    GetSeekingInfo(&start, &stop, &rate, &duration, &byteStart, &byteStop);

    LONGLONG startOffset = m_nSeekFormat == SEEK_FORMAT_UNRELIABLE_PTS ? m_startPos.offset : byteStart;
    StreamPos startPos = m_startPos;
    if (m_nSeekFormat == SEEK_FORMAT_NONE) {
        LONGLONG estimate = startPos.offset;
        if (TimeToByte(start, &estimate) == S_OK)
            startPos.offset = estimate;
    }
    StreamPos stopPos = {-1, -1};

    {
        CAutoLock lock(&m_csBasePos);
        if (!IsValueSet(m_nStreamBasePos.pts)) {
            if (!IsValueSet(m_nStreamFirstPos.pts)) {
                TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Leave m_nStreamBasePos as INVALIDPTS, because "
                            "m_nStreamFirstPos is invalid");
            } else {
                m_nStreamBasePos = m_nStreamFirstPos;
                TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Change m_nStreamBasePos from INVALIDPTS to %s",
                            FormatStreamPos(&m_nStreamBasePos));
                m_IntervalList.SetStreamBasePosition(m_nStreamBasePos);
            }
        }
        m_nOldBasePTS = {INVALIDPTS, INVALIDPTS};
        m_nBasePos = m_nStreamBasePos;
    }

    if (m_bDVRMode && (UpdateFirstPTS(TRUE) == S_OK || m_nStreamLastPos.pts == INVALIDPTS)) {
        TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: FirstPTS=%s, LastPTS=%s, desiredPTS=%s",
                    PTSText(m_nStreamFirstPos.pts), PTSText(m_nStreamLastPos.pts), PTSText(startPos.pts));
        if (m_nStreamLastPos.pts == INVALIDPTS && IsValueSet(m_nStreamFirstPos.pts)) {
            m_nStreamLastPos = m_nStreamFirstPos;
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: m_nStreamLastPos changed from INVALIDPTS to "
                        "FirstPos=%s",
                        FormatStreamPos(&m_nStreamFirstPos));
        }
    }

    SharedExclusiveGuard readerGuard(&m_ReaderLock, FALSE);
    MpegStreamReader* reader = m_pReader;
    if (!reader)
        return VFW_E_NO_ALLOCATOR;
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    if (FAILED(hr)) {
        // An input that cannot tell its length is still read up to what
        // has arrived so far.
        if (hr != MF_E_BYTESTREAM_UNKNOWN_LENGTH)
            return hr;
        available = reader->CachedAvailableLength();
    }
    const LONG size = GetScanBufferSize(reader);
    CBuffer scan;
    hr = scan.ReserveMore(size);
    if (FAILED(hr))
        return hr;
    BYTE* buffer = scan.m_pData;

    if (IsValueSet(startOffset)) {
        BOOL bPrevious = FALSE;
        if (startOffset + size >= available) {
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: not calling GetNextPTS because I am seeking %s from "
                        "end of the file",
                        Int64Text(available - startOffset));
            bPrevious = TRUE;
        } else {
            const StreamPos limit = {MAX_INT64, byteStop < available ? byteStop : available};
            hr = GetNextPTS(reader, buffer, size, startOffset, &limit, &startPos);
            if (IsNoNextPTS(hr))
                bPrevious = TRUE;
            else if (hr != S_OK)
                return hr;
        }
        if (bPrevious) {
            if (startOffset > available)
                startOffset = available;
            hr = GetPrevPTS(reader, buffer, size, startOffset, &startPos);
            if (hr != S_OK) {
                TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: GetPrevPTS(%s) failed %s", Int64Text(startOffset),
                            TraceHResult(hr));
                return hr;
            }
        }
        if (startOffset == 0) {
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Adjust m_nStreamBasePos from %s to %s because I "
                        "restarted from beginning",
                        FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&startPos));
            m_nStreamBasePos = m_nStreamFirstPos = startPos;
            m_IntervalList.SetStreamBasePosition(m_nStreamBasePos);
        } else {
            if (IsValueSet(m_nStreamFirstPos.pts) && startPos.pts < m_nStreamFirstPos.pts) {
                SharedExclusiveGuard guard(&m_PinLock, FALSE);
                for (int i = 0; i < GetPinCount(); ++i)
                    if (IDmxOutputPin* pin = GetPin(i))
                        pin->ClearSyncPoints();
            }
            if (IsValueSet(m_nStreamBasePos.pts) && startPos.pts < m_nStreamBasePos.pts) {
                TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Adjust m_nStreamBasePos from %s to %s because I "
                            "have a file with discontinuities",
                            FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&startPos));
                m_nStreamBasePos = startPos;
            }
        }
    }

    const BOOL bToEnd = IsPlayingToEnd();
    if (bToEnd) {
        stopPos = m_nStreamLastPos;
        if (stopPos.pts < 0) {
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Playing until the end. m_nStreamLastPos was "
                        "invalid(%s), so I am setting stopPTS=MAX_INT64",
                        FormatStreamPos(&m_nStreamLastPos));
            stopPos.pts = MAX_INT64;
        } else {
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Playing until the end. m_nStreamLastPos=%s",
                        FormatStreamPos(&m_nStreamLastPos));
        }
    } else {
        ConvertTimeToPos(stop, &stopPos);
        TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Not playing until the end. stopPos=%s, "
                    "m_tRealStopTime=%s",
                    FormatStreamPos(&stopPos), StreamTimeText(m_tRealStopTime.load()));
    }

    if (!IsValueSet(startOffset) && stopPos.pts < startPos.pts)
        TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Warning! startPos.pts=%s > stopPos.pts=%s "
                    "(DirectShowStart/Stop=%s,%s).",
                    PTSText(startPos.pts), PTSText(stopPos.pts), StreamTimeText(start), StreamTimeText(stop));
    TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: startPos=%s, stopPos = %s", FormatStreamPos(&startPos),
                FormatStreamPos(&stopPos));

    if (start == 0 && IsValueSet(m_nStreamFirstPos.pts) && m_nStreamFirstPos.pts != m_nStreamBasePos.pts) {
        TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: seek to beginning of stream, which allows me to reset "
                    "m_nStreamBasePos from %s to %s",
                    FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&m_nStreamFirstPos));
        m_nStreamBasePos = m_nStreamFirstPos;
        m_IntervalList.SetStreamBasePosition(m_nStreamBasePos);
        UpdateDuration2();
    }

    SharedExclusiveGuard pinGuard(&m_PinLock, FALSE);
    StreamPos A, B;
    GetSyncPointRange(&startPos, available, &A, &B);

    StreamPos lowLimit = A, highLimit = B;
    {
        CAutoLock lock(m_IntervalList.GetLock());
        PTSInterval* n = nullptr;
        if (!IsValueSet(startOffset)) {
            n = m_IntervalList.FindNearestInterval(CPTSIntervalList::KEY_TIME, start);
            if (n && start < n->nStartTime && n->pPrev)
                n = n->pPrev;
        } else {
            n = m_IntervalList.FindNearestInterval(CPTSIntervalList::KEY_OFFSET, startOffset);
            if (n && startOffset < n->nStartOffset && n->pPrev)
                n = n->pPrev;
        }
        if (n) {
            lowLimit = {n->nStartPTS, n->nStartOffset};
            highLimit = {n->nEndPTS, n->nEndOffset};
            const BOOL bBeyond = IsValueSet(startOffset) ? startOffset > n->nEndOffset : start > n->nEndTime;
            if (n->pNext && bBeyond) {
                highLimit = {n->pNext->nEndPTS, n->pNext->nEndOffset};
                if (highLimit.pts < n->nEndPTS)
                    highLimit.pts = n->nEndPTS;
            }
        }
        TracePrintf("\nCMpg2TSDmx::GetRange(%s, %s) returned %s, %s", StreamTimeText(start), Int64Text(startOffset),
                    FormatStreamPos(&lowLimit), FormatStreamPos(&highLimit));
    }
    IntersectRange(start, startOffset, &A, &B, &lowLimit, &highLimit);

    const BOOL bMultiplexed = !IsElementaryFile();
    StreamPos foundPos;
    BOOL bKeyFrame = TRUE;
    if (!IsValueSet(startOffset)) {
        if (bMultiplexed && IsValueSet(m_nStreamFirstPos.offset) && startPos.offset > m_nStreamFirstPos.offset) {
            StreamPos low = A, high = B;
            hr = GetPrevOffsetBinarySearch(reader, buffer, size, startPos.pts, &low, &high, &foundPos);
            if (FAILED(hr))
                return hr;
        } else {
            foundPos = A;
            if (bMultiplexed)
                startPos = A;
            bKeyFrame = FALSE;
        }
    } else {
        foundPos = {startPos.pts, startOffset};
    }
    if (bKeyFrame) {
        const StreamPos saved = foundPos;
        StreamPos keyPos = foundPos;
        // Every pin must have data at or before the target itself: the
        // position found holds the last timestamp before it, which may be
        // another stream's.
        const StreamPos keyTarget = {IsValueSet(startPos.pts) ? startPos.pts : foundPos.pts, foundPos.offset};
        hr = FindKeyFrameStartPos(reader, buffer, size, &keyTarget, &A, &B, &keyPos);
        if (FAILED(hr))
            return hr;
        foundPos = keyPos;
        if (IsValueSet(foundPos.pts) && IsValueSet(startPos.pts) &&
            IsPTSGapTooBig(AbsTicks(foundPos.pts - startPos.pts), GetMaxFrameDurationValue())) {
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: The difference between foundPos%s and startPos%s is "
                        "too large! I will seek to previous foundStartPos%s",
                        FormatStreamPos(&foundPos), FormatStreamPos(&startPos), FormatStreamPos(&saved));
            foundPos = saved;
        }
    }

    StreamPos stopFound;
    if (bToEnd) {
        stopPos = stopFound = {MAX_INT64, MAX_INT64};
    } else {
        const BOOL bByteStop = IsValueSet(byteStop);
        if (!bByteStop) {
            if (stopPos.offset <= foundPos.offset) {
                TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: the estimated stopPos=%s is before "
                            "foundStartPos=%s",
                            FormatStreamPos(&stopPos), FormatStreamPos(&foundPos));
                stopPos.offset = foundPos.offset + 1;
            }
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Look for the first timestamp following stopPos=%s",
                        FormatStreamPos(&stopPos));
            GetSyncPointRange(&stopPos, available, &A, &B);
            if (A.offset < startPos.offset)
                A = startPos;
            if (B.pts < stopPos.pts && IsValueSet(B.offset)) {
                stopPos.offset = B.offset + 1;
                GetSyncPointRange(&stopPos, available, &A, &B);
            }
        }
        if (!bMultiplexed) {
            stopFound = B;
        } else if (bByteStop) {
            stopFound = {stopPos.pts, byteStop};
        } else {
            hr = FindStopPos(reader, buffer, size, startPos.pts, stopPos.pts, available, &A, &B, &stopFound);
            if (FAILED(hr))
                return hr;
        }
    }

    for (int i = 0; i < GetPinCount(); ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (!pin)
            continue;
        pin->ResetParser(1);
        if (bMultiplexed)
            pin->InvalidatePositions();
        else
            pin->SetSeekStartPos(foundPos);
    }

    if (stopFound.offset < startPos.offset)
        stopFound.offset = startPos.offset + 1;
    // Samples are timed from the key frame reading restarts at, so that it
    // is delivered (with its own time) instead of being dropped as lying
    // before the target.
    LONGLONG basePTS = startPos.pts;
    if (IsValueSet(foundPos.pts) && IsValueSet(basePTS) && foundPos.pts < basePTS)
        basePTS = foundPos.pts;
    m_nBasePos = {basePTS, foundPos.offset};
    if (stopFound.offset < foundPos.offset) {
        const StreamPos reduced = {stopPos.pts, stopFound.offset};
        TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Reduce m_nBasePos from %s to %s",
                    FormatStreamPos(&m_nBasePos), FormatStreamPos(&reduced));
        m_nBasePos = reduced;
    }

    SetPinsBasePos(m_nBasePos);
    // The base's own offset tells which part of the input its timestamp
    // belongs to (timestamps repeat in joined recordings).
    m_tStartTime = GetStreamTime(m_nBasePos.pts, IsValueSet(m_nBasePos.offset) ? m_nBasePos.offset : startOffset);
    TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: set m_nBasePos to %s, m_tStartTime to %s, foundPos=%s",
                FormatStreamPos(&m_nBasePos), StreamTimeText(m_tStartTime.load()), FormatStreamPos(&foundPos));
    SetLastDeliveredPos(m_nBasePos);

    if (foundPos.offset == MAX_INT64)
        return S_OK;
    if (foundPos.offset > m_HeaderCache.m_nUsed)
        m_HeaderCache.Clear();
    const LONGLONG kUnits = 10000000;
    m_pPullPin->Seek(foundPos.offset * kUnits, stopFound.offset == MAX_INT64 ? MAX_INT64 : stopFound.offset * kUnits);
    // The next data request starts the new window afresh: its stop applies
    // and its first unit is marked discontinuous.
    m_pPullPin->ResetPosition();
    return S_OK;
}

HRESULT CMpg2TSDmx::FindKeyFrameStartPos(MpegStreamReader* reader, BYTE* buffer, LONG size, const StreamPos* in,
                                         const StreamPos* low, const StreamPos* high, StreamPos* out)
{
    StreamPos pos = *in;
    // The video pin to align on: the first one that has not already been
    // delivered up to a point before pos.
    IDmxOutputPin* video = nullptr;
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount() && !video; ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (!pin || pin->GetMediaClass() != PIN_CLASS_VIDEO)
                continue;
            const StreamPos last = pin->GetLastDeliveredPos();
            if (!IsValueSet(last.pts) || !IsValueSet(last.offset) || !IsStreamPosBefore(last, pos))
                video = pin;
        }
    }
    if (!video) {
        *out = pos;
        return S_OK;
    }
    PTSSearchArray array;
    HRESULT hr = AllocPTSSearchArray(&array, FALSE, nullptr);
    if (FAILED(hr))
        return hr;
    DiscountKnownPins(&array, pos);
    if (hr != S_OK || array.remaining <= 0) {
        *out = *in;
        return S_OK;
    }
    const int wanted = array.remaining;

    hr = S_OK;
    BOOL bFound = FALSE;
    // Each round either answers or moves pos back by at least one buffer.
    while (low->offset < pos.offset) {
        HRESULT walk = GetPrevIOffsetFast(reader, video, buffer, size, &pos);
        if (walk != S_OK || pos.offset <= low->offset)
            break;
        // A key picture that begins inside a packet without a timestamp has
        // no time of its own here; the one the walk gave belongs to an
        // earlier picture, and the key picture may well be shown after the
        // target. The key picture before it is taken instead.
        StreamPos own = {INVALIDPTS, INVALIDPTS};
        const StreamPos ownLimit = {MAX_INT64, pos.offset + 1};
        if (GetNextPTSForPin(reader, video, buffer, size, pos.offset, &ownLimit, &own) != S_OK ||
            own.offset != pos.offset || !IsValueSet(own.pts)) {
            pos.offset -= 1;
            continue;
        }
        // The walk times the key picture itself: behind another picture in
        // its packet it is shown after the packet's time, and serves only
        // when it is shown by the target.
        if (IsValueSet(pos.pts) && IsValueSet(in->pts) && PTSWrapDelta(pos.pts, in->pts) > 0) {
            pos.offset -= 1;
            continue;
        }
        pos.pts = own.pts;
        const StreamPos limit = *high;
        hr = GetNextPTS2(reader, buffer, size, pos.offset, &limit, &array);
        if (hr != S_OK && hr != 3)
            break;
        BOOL bLate = FALSE;
        for (int i = 0; i < array.count; ++i) {
            const PTSSearchEntry& e = array.entries[i];
            if (!e.done && IsValueSet(e.found.pts) && e.found.pts > in->pts)
                bLate = TRUE;
        }
        if (hr == S_OK && !bLate) {
            bFound = TRUE;
            break;
        }
        pos.offset = pos.offset > size ? pos.offset - size : 0;
        hr = AllocPTSSearchArray(&array, FALSE, nullptr);
        if (FAILED(hr))
            break;
        array.remaining = wanted;
        hr = S_OK;
        if (pos.offset <= low->offset)
            break;
    }
    if (FAILED(hr))
        return hr;
    if (!bFound)
        pos = *low;
    *out = pos;
    return S_OK;
}

HRESULT CMpg2TSDmx::FindStopPos(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG startPTS,
                                LONGLONG stopPTS, LONGLONG available, StreamPos* low, StreamPos* high,
                                StreamPos* stopFound)
{
    *stopFound = {stopPTS, high->offset};
    StreamPos lo = *low, hi = *high;
    HRESULT hr = GetPrevOffsetBinarySearch(reader, buffer, size, stopPTS, &lo, &hi, stopFound);
    if (FAILED(hr))
        return S_OK;
    TracePrintf("\n   GetPrevOffsetBinarySearch(%s) returned pos=%s, low=%s, high=%s", PTSText(stopPTS),
                FormatStreamPos(stopFound), FormatStreamPos(&lo), FormatStreamPos(&hi));
    if (stopFound->pts < stopPTS)
        stopFound->offset += 1;

    PTSSearchArray array;
    hr = AllocPTSSearchArray(&array, FALSE, nullptr);
    if (hr != S_OK)
        return S_OK;
    high->offset = available;
    const StreamPos limit = {MAX_INT64, available};
    const LONGLONG maxFrame = GetMaxFrameDurationValue();
    HRESULT scan = S_OK;
    // Every pass starts after the greatest offset the previous one found.
    while (stopFound->offset < available) {
        TracePrintf("\n   + GetNextPTS2(offset=%s)", Int64Text(stopFound->offset));
        scan = GetNextPTS2(reader, buffer, size, stopFound->offset, &limit, &array);
        TracePrintf("\n   - GetNextPTS2 returned %s", TraceHResult(scan));
        if (scan != S_OK)
            break;
        BOOL bAgain = FALSE;
        StreamPos candidate = {INVALIDPTS, -1};
        for (int i = 0; i < array.count; ++i) {
            const PTSSearchEntry& e = array.entries[i];
            if (e.done || !IsValueSet(e.found.pts))
                continue;
            TracePrintf("\n   GetNextPTS2 returned pin %d, %s", i, FormatStreamPos(&e.found));
            if (e.found.offset > candidate.offset)
                candidate = e.found;
            if (e.found.pts < stopPTS) {
                bAgain = TRUE;
                break;
            }
        }
        if (!IsValueSet(candidate.pts) || candidate.offset < stopFound->offset)
            break;
        const LONGLONG span = stopPTS - startPTS;
        const LONGLONG d = stopFound->pts - startPTS + DISCONTINUITY_GAP_TICKS;
        if (IsValueSet(stopFound->pts) && IsPTSGapTooBig(candidate.pts - stopFound->pts, maxFrame) && d < span) {
            // The timestamps jumped before the stop: the rest of the span
            // continues after the jump.
            startPTS = candidate.pts - d;
            stopPTS = startPTS + span;
            bAgain = TRUE;
        }
        *stopFound = candidate;
        if (!bAgain)
            break;
        stopFound->offset += 1;
        if (AllocPTSSearchArray(&array, FALSE, nullptr) != S_OK)
            break;
    }
    if (scan == 3) {
        stopFound->offset = high->offset;
        TracePrintf(" - using foundStopPos = %s", FormatStreamPos(stopFound));
    }
    return S_OK;
}

HRESULT CMpg2TSDmx::AdjustOffset(LONGLONG* offset, int count)
{
    if (!offset)
        return E_POINTER;
    SharedExclusiveGuard readerGuard(&m_ReaderLock, FALSE);
    MpegStreamReader* reader = m_pReader;
    if (!reader)
        return VFW_E_NO_ALLOCATOR;
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    if (FAILED(hr))
        return hr;
    const LONG size = GetScanBufferSize(reader);
    CBuffer scan;
    if (FAILED(scan.ReserveMore(size)))
        return E_OUTOFMEMORY;
    IDmxOutputPin* video = GetFirstVideoPin();
    if (!video)
        return S_OK;
    const LONGLONG from = *offset;
    LONGLONG off = from;
    PTSSearchArray array;
    for (int i = 0; i <= count; ++i) {
        if (off <= 0)
            break;
        if (FAILED(AllocPinSearchArray(&array, video)))
            return E_OUTOFMEMORY;
        HRESULT r = GetPrevPTS2(reader, scan.m_pData, size, off, &array);
        const PTSSearchEntry* e = r == S_OK ? FirstFoundPTSSearchEntry(array) : nullptr;
        if (!e || e->found.offset >= off) {
            TracePrintf("\nCMpg2TSDmx::AdjustOffset: GetPrevPTS2(%s) returned %s!", Int64Text(off), TraceHResult(r));
            break;
        }
        off = e->found.offset;
    }
    TracePrintf("\nCMpg2TSDmx::AdjustOffset: Offset adjusted from %s to %s", Int64Text(from), Int64Text(off));
    *offset = off;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Growing input, the duration thread and live playback.

namespace {

// The end refresh starts with this scan window before the available end and
// doubles it, while nothing is found, up to the largest one.
const LONGLONG MAX_GROWING_SCAN_WINDOW = 0x40000;
// Backward retries of the end refresh reach this far below its first start.
const LONGLONG LAST_PTS_RETRY_SPAN = 0x80000;
const DWORD WAIT_FOR_LAST_PTS_STEP_MS = 100;
const DWORD WAIT_FOR_LAST_PTS_LIMIT_MS = 15000;
// A jump to live lands this many ticks (0.1 s) before the live end.
const LONGLONG LIVE_JUMP_MARGIN_TICKS = 9000;
// Timestamps the jump to live and a seek from the live end move back over
// (AdjustOffset's count: count + 1 timestamps).
const int LIVE_ADJUST_COUNT = 3;

LONGLONG Abs64(LONGLONG v)
{
    return v < 0 ? -v : v;
}

} // namespace

BOOL CMpg2TSDmx::IsReaderGrowing(MpegStreamReader* reader)
{
    if (!reader)
        return FALSE;
    HRESULT hr = reader->RefreshLengths();
    if (FAILED(hr))
        return TRUE;
    return reader->m_nAvailableLength < reader->m_nTotalLength;
}

BOOL CMpg2TSDmx::IsFileGrowing()
{
    SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
    return IsReaderGrowing(m_pReader);
}

HRESULT CMpg2TSDmx::UpdateDVRMode()
{
    if (m_bDVRMode)
        return S_OK;
    {
        SharedExclusiveGuard reader(&m_ReaderLock, FALSE);
        if (!m_pReader)
            return VFW_E_NO_ALLOCATOR;
        m_bDVRMode = IsReaderGrowing(m_pReader);
        if (!m_bDVRMode)
            return S_OK;
        TracePrintf("\nCMpg2TSDmx::UpdateDVRMode: switched to DVR mode");
        const LONGLONG total = m_pReader->m_nTotalLength;
        const LONGLONG available = m_pReader->m_nAvailableLength;
        SharedExclusiveGuard pins(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i)
            if (IDmxOutputPin* pin = GetPin(i))
                pin->SetStreamDuration(INVALIDPTS, INVALIDPTS, total, available);
    }
    // The duration-thread lock is never taken under the reader lock.
    HRESULT hr = CreateGetDurationThread();
    if (FAILED(hr))
        TracePrintf("\nCMpg2TSDmx::UpdateDVRMode: CreateGetDurationThread failed %s", TraceHResult(hr));
    return S_OK;
}

HRESULT CMpg2TSDmx::CreateGetDurationThread()
{
    CloseGetDurationThread();
    SharedExclusiveGuard guard(&m_DurationThreadLock, TRUE);
    if (m_pDurationThread)
        return S_OK;
    HRESULT hr = S_OK;
    CGetDurationThread* thread = new CGetDurationThread(this, &hr);
    if (!thread)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete thread;
        return hr;
    }
    if (!thread->Create()) {
        delete thread;
        return E_FAIL;
    }
    m_pDurationThread = thread;
    TracePrintf("\nCMpg2TSDmx::CreateGetDurationThread: started (interval %ld ms)", (long)GetDurationCheckInterval());
    thread->CallWorker(DURATION_CMD_RUN);
    return S_OK;
}

void CMpg2TSDmx::WakeUpGetDurationThread()
{
    SharedExclusiveGuard guard(&m_DurationThreadLock, FALSE);
    if (m_pDurationThread)
        m_pDurationThread->CallWorker(DURATION_CMD_RESTART);
}

void CMpg2TSDmx::PauseDurationThread(BOOL bRun)
{
    SharedExclusiveGuard guard(&m_DurationThreadLock, FALSE);
    if (m_pDurationThread)
        m_pDurationThread->CallWorker(bRun ? DURATION_CMD_RUN : DURATION_CMD_PAUSE);
}

BOOL CMpg2TSDmx::HasDurationThread()
{
    SharedExclusiveGuard guard(&m_DurationThreadLock, FALSE);
    return m_pDurationThread != nullptr;
}

HRESULT CMpg2TSDmx::UpdateFirstPTS(BOOL bFirstOnly)
{
    SharedExclusiveGuard readerGuard(&m_ReaderLock, FALSE);
    MpegStreamReader* reader = m_pReader;
    if (!reader)
        return VFW_E_NO_ALLOCATOR;
    const DWORD since = GetTickCount() - m_nLastFirstCheckTick;
    if (since < (DWORD)GetDurationCheckInterval()) {
        TracePrintf("\n  CMpg2TSDmx::UpdateFirstPTS: Do nothing (I just checked the first PTS %s ago)",
                    MsText((LONGLONG)since));
        return S_FALSE;
    }
    TracePrintf("\n+ CMpg2TSDmx::UpdateFirstPTS");
    Stopwatch watch("\n- CMpg2TSDmx::UpdateFirstPTS took %s");
    reader->RefreshLengths();
    StreamPos first = {INVALIDPTS, INVALIDPTS};
    HRESULT hr = GetStreamFirstPTS(reader, &first, bFirstOnly);
    if (hr != S_OK)
        return hr;
    StreamPos oldFirst, last;
    {
        CAutoLock lock(&m_csBasePos);
        oldFirst = m_nStreamFirstPos;
        last = m_nStreamLastPos;
    }
    if (first.offset == oldFirst.offset)
        return S_FALSE;
    // The start of the input was cut away: sync points before the old start
    // no longer exist.
    {
        SharedExclusiveGuard pins(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            LockedOffsetMap* sync = pin ? pin->GetSyncPoints() : nullptr;
            if (sync)
                sync->EraseBelow(IsValueSet(oldFirst.offset) ? &oldFirst : &first);
        }
    }
    {
        CAutoLock lock(&m_csBasePos);
        TracePrintf("\n  CMpg2TSDmx::UpdateFirstPTS(%s): Reset m_nStreamFirstPTS from %s to %s, m_nStreamLastPTS=%s",
                    FormatStreamPos(&first), PTSText(oldFirst.pts), PTSText(first.pts), PTSText(last.pts));
        m_nStreamFirstPos = first;
    }
    m_IntervalList.SetStartPTSIntervalList(first);
    m_nLastFirstCheckTick = GetTickCount();
    return S_OK;
}

HRESULT CMpg2TSDmx::UpdateLastPTS(BOOL bFromThread)
{
    // The end moves with the input: the open's reach of the last frames no
    // longer applies.
    m_IntervalList.SetEndReach(0);
    TracePrintf("\n+ CMpg2TSDmx::UpdateLastPTS");
    Stopwatch watch("\n- CMpg2TSDmx::UpdateLastPTS took %s");
    SharedExclusiveGuard readerGuard(&m_ReaderLock, FALSE);
    MpegStreamReader* reader = m_pReader;
    if (!reader)
        return VFW_E_NO_ALLOCATOR;

    // What the refresh found, applied under the base-position lock after the
    // last-position lock is left.
    enum LastAction
    {
        LAST_KEEP,
        LAST_UNSET,
        LAST_FOUND,
    };
    LastAction action = LAST_KEEP;
    BOOL bShrunk = FALSE;
    BOOL bRewritten = FALSE;
    LONGLONG available = 0;
    StreamPos found = {INVALIDPTS, INVALIDPTS};
    HRESULT hrResult = S_OK;
    // An input that cannot tell its length keeps the available length of its
    // last successful refresh (0 at first): never a negative count.
    reader->RefreshLengths();
    available = reader->CachedAvailableLength();
    if (available < MIN_SCANNED_INPUT) {
        TracePrintf("  CMpg2TSDmx::AvailableData too short(%s). Reset m_nStreamLastPTS to INVALIDPTS and return "
                    "S_FALSE",
                    Int64Text(available));
        CAutoLock base(&m_csBasePos);
        m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
        return S_FALSE;
    }
    {
        CAutoLock lock(&m_csLastPos);
        if (available == m_nLastAvailableData) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS the size is unchanged at %s", Int64Text(available));
            if (available <= m_nLastOffsetChecked) {
                TracePrintf(" -- aborting UpdateLastPTS");
                return S_FALSE;
            }
            TracePrintf(" -- continue because nLastOffsetChecked = %s", Int64Text(m_nLastOffsetChecked));
        } else if (available < m_nLastAvailableData) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS the file has shrunk from %s to %s. Invalidate last PTS",
                        Int64Text(m_nLastAvailableData), Int64Text(available));
            m_nLastFoundOffset = 0;
            m_nLastOffsetChecked = 0;
            bShrunk = TRUE;
        }

        if (!m_bLastPTSSearchAllocated || !m_pScanBuffer) {
            HRESULT hr = AllocPTSSearchArray(&m_LastPTSSearch, TRUE, nullptr);
            if (hr != S_OK)
                return FAILED(hr) ? hr : S_FALSE;
            LONG size = ReadSizeOfReader(reader);
            if (available < size)
                size = (LONG)available;
            if (size < 188)
                size = 188;
            delete[] m_pScanBuffer;
            m_pScanBuffer = new (std::nothrow) BYTE[size];
            m_nScanBufferSize = m_pScanBuffer ? size : 0;
            if (!m_pScanBuffer)
                return E_OUTOFMEMORY;
            m_bLastPTSSearchAllocated = TRUE;
        }

        const LONGLONG lastFound = m_nLastFoundOffset < 0 ? -1 : m_nLastFoundOffset;
        LONGLONG scanStart = lastFound + 1;
        if (available - m_nLastScanWindow > scanStart)
            scanStart = available - m_nLastScanWindow;
        if (lastFound + 1 > available) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS the file has been reduced! Reset the last PTS, since it is "
                        "invalid now");
            bShrunk = TRUE;
            scanStart = available - m_nLastScanWindow;
            if (scanStart < 0)
                scanStart = 0;
        }
        LONGLONG lowBound = scanStart - LAST_PTS_RETRY_SPAN;
        if (lowBound < lastFound + 1)
            lowBound = lastFound + 1;
        if (lowBound < 0)
            lowBound = 0;

        const StreamPos limit = {INVALIDPTS, available};
        ResetPTSSearchArray(m_LastPTSSearch);
        TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: calling GetNextPTS2(offset=%s, available=%s)", Int64Text(scanStart),
                    Int64Text(available));
        HRESULT hr;
        {
            SharedExclusiveGuard pins(&m_PinLock, FALSE);
            hr = GetNextPTS2(reader, m_pScanBuffer, m_nScanBufferSize, scanStart, &limit, &m_LastPTSSearch);
        }
        const PTSSearchEntry* e = hr == S_OK ? FirstFoundPTSSearchEntry(m_LastPTSSearch) : nullptr;
        if (!e || !IsValueSet(e->found.pts)) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: Something is wrong. I didn't find any timestamp...");
            e = nullptr;
            // Outside the thread the end is looked for further back, one
            // buffer at a time.
            while (!bFromThread && hr == 3 && lowBound < scanStart) {
                TracePrintf("\nCMpg2TSDmx::GetNextPTS2 failed %s from start offset = %s. Try again", TraceHResult(hr),
                            Int64Text(scanStart));
                scanStart -= m_nScanBufferSize;
                if (scanStart < lowBound)
                    scanStart = lowBound;
                ResetPTSSearchArray(m_LastPTSSearch);
                SharedExclusiveGuard pins(&m_PinLock, FALSE);
                hr = GetNextPTS2(reader, m_pScanBuffer, m_nScanBufferSize, scanStart, &limit, &m_LastPTSSearch);
                e = hr == S_OK ? FirstFoundPTSSearchEntry(m_LastPTSSearch) : nullptr;
                if (e && IsValueSet(e->found.pts))
                    break;
                e = nullptr;
            }
        }
        if (e) {
            found = e->found;
            // The window moves toward the distance at which the timestamp lay.
            m_nLastScanWindow = ((found.offset - scanStart) + m_nLastScanWindow) / 2;
            if (m_nLastScanWindow < m_nMinScanWindow)
                m_nLastScanWindow = m_nMinScanWindow = (m_nLastScanWindow + m_nMinScanWindow) / 2;
            action = LAST_FOUND;
            bRewritten = available < m_nLastAvailableData;
            m_nLastFoundOffset = found.offset;
            m_nLastOffsetChecked = found.offset;
        } else if (FAILED(hr)) {
            hrResult = hr;
        } else {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: Did not find a timestamp in %d bytes...",
                        (int)(available - scanStart));
            if (available - scanStart > m_nMinScanWindow)
                m_nMinScanWindow = available - scanStart;
            if (m_nLastScanWindow < MAX_GROWING_SCAN_WINDOW)
                m_nLastScanWindow *= 2;
            m_nLastOffsetChecked = available;
            // The size of this look counts too: an input that has not grown
            // since is not scanned again.
            m_nLastAvailableData = available;
            hrResult = 2;
        }
        if (bShrunk && action != LAST_FOUND)
            action = LAST_UNSET;
    }

    // The input was cut: its sync points and its data start are gone.
    if (bShrunk)
        ClearSyncPointsAndStart();
    if (action == LAST_UNSET) {
        CAutoLock lock(&m_csBasePos);
        m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
    }
    if (action != LAST_FOUND)
        return hrResult;

    BOOL bKeepAvailable = FALSE;
    {
        CAutoLock lock(&m_csBasePos);
        TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: Change m_nStreamLastPos from %s to %s",
                    FormatStreamPos(&m_nStreamLastPos), FormatStreamPos(&found));
        m_nStreamLastPos = found;
    }
    if (!bRewritten) {
        m_IntervalList.SetEndPTSIntervalList(found);
    } else {
        // The input was cut and written again: the list starts over from the
        // first and the last position.
        const LONGLONG t = PTSToTime(found.pts);
        if (!IsValueSet(t)) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: something is wrong! I do not have a base PTS yet, so I will "
                        "leave nLastAvailableData unchanged...");
            bKeepAvailable = TRUE;
        } else {
            StreamPos first;
            {
                CAutoLock lock(&m_csBasePos);
                first = m_nStreamFirstPos;
            }
            const LONGLONG tStart = m_tStartTime.load();
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: The file has been truncated, so I will clear the interval list "
                        "and set it to first=%s,last=%s,%s+%s",
                        FormatStreamPos(&first), FormatStreamPos(&found), StreamTimeText(tStart), StreamTimeText(t));
            m_IntervalList.Clear();
            if (IsValueSet(first.pts) && IsValueSet(first.offset) && first.offset < found.offset) {
                const LONGLONG tFirst = PTSToTime(first.pts);
                m_IntervalList.RecordBasePTS(first.pts, (IsValueSet(tFirst) ? tFirst : 0) + tStart, first.offset,
                                             FALSE);
                m_IntervalList.UpdateIntervalList(found);
            } else {
                m_IntervalList.RecordBasePTS(found.pts, tStart + t, found.offset, FALSE);
            }
        }
    }
    if (!bKeepAvailable) {
        CAutoLock lock(&m_csLastPos);
        m_nLastAvailableData = available;
    }
    OnLastPTSUpdated();
    return S_OK;
}

HRESULT CMpg2TSDmx::WaitForLastPTS()
{
    const DWORD begin = GetTickCount();
    for (;;) {
        HRESULT hr = UpdateLastPTS(FALSE);
        if (hr != S_OK) {
            TracePrintf("\nCMpg2TSDmx::WaitForLastPTS: UpdateLastPTS failed %s", TraceHResult(hr));
            if (FAILED(hr))
                return hr;
        } else {
            StreamPos last;
            {
                CAutoLock lock(&m_csBasePos);
                last = m_nStreamLastPos;
            }
            TracePrintf("\nCMpg2TSDmx::WaitForLastPTS: UpdateLastPTS set m_nStreamLastPTS to %s", PTSText(last.pts));
            if (last.pts != INVALIDPTS)
                return S_OK;
        }
        if (GetTickCount() - begin > WAIT_FOR_LAST_PTS_LIMIT_MS) {
            TracePrintf("\nCMpg2TSDmx::WaitForLastPTS: timeout expired. I give up waiting for a timestamp");
            return VFW_E_TIMEOUT;
        }
        Sleep(WAIT_FOR_LAST_PTS_STEP_MS);
    }
}

void CMpg2TSDmx::OnLastPTSUpdated()
{
    UpdateDuration2();
    StreamPos last;
    {
        CAutoLock lock(&m_csBasePos);
        if (m_bSkipLiveCheck) {
            m_bSkipLiveCheck = FALSE;
            return;
        }
        last = m_nStreamLastPos;
    }
    BOOL bAutoLive;
    LONGLONG tolerance;
    {
        CAutoLock lock(&m_csAutoLive);
        bAutoLive = m_bAutoLive;
        tolerance = m_nAutoLiveTolerance;
    }
    StreamPos delivered;
    if (!bAutoLive || !m_bDVRMode || !IsValueSet(last.pts) || GetLastDeliveredPos(&delivered) != S_OK)
        return;
    const LONGLONG gap = last.pts - delivered.pts;
    TracePrintf("\nCMpg2TSDmx::OnLastPTSUpdated: LastDelivered=%s, Last=%s, gap=%s", PTSText(delivered.pts),
                PTSText(last.pts), PTSText(gap));
    if (Abs64(gap) <= tolerance)
        return;
    TracePrintf(" - Signal jump to live");
    // The scan back runs outside the AutoLive lock, which the pull loop takes.
    LONGLONG target = last.offset;
    AdjustOffset(&target, LIVE_ADJUST_COUNT);
    CAutoLock lock(&m_csAutoLive);
    m_nLiveTargetOffset = target;
}

HRESULT CMpg2TSDmx::AdvanceToLiveIfNecessary(LONGLONG* offset)
{
    if (!offset)
        return E_POINTER;
    CAutoLock lock(&m_csAutoLive);
    if (m_nLiveTargetOffset == INVALIDPTS)
        return S_FALSE;
    StreamPos delivered;
    HRESULT hr = GetLastDeliveredPos(&delivered);
    if (hr != S_OK)
        return hr;
    LONGLONG adj, tStart;
    StreamPos base;
    {
        CAutoLock baseLock(&m_csBasePos);
        if (!IsValueSet(m_nStreamLastPos.pts) || !IsValueSet(m_nBasePos.pts)) {
            // Nothing to measure the jump by: it is dropped.
            TracePrintf("\nCMpg2TSDmx::AdvanceToLiveIfNecessary: no last position (%s) or base (%s); the jump to live "
                        "is skipped",
                        FormatStreamPos(&m_nStreamLastPos), FormatStreamPos(&m_nBasePos));
            m_nLiveTargetOffset = INVALIDPTS;
            return S_FALSE;
        }
        FreeAllQueuedSamples();
        adj = m_nStreamLastPos.pts - delivered.pts - LIVE_JUMP_MARGIN_TICKS;
        // Sample times continue where playback was instead of jumping forward
        // with the stretch skipped.
        m_nBasePos.pts += adj;
        tStart = m_tStartTime.load() + PTSDiffToTime(adj);
        m_tStartTime = tStart;
        base = m_nBasePos;
    }
    TracePrintf("\nCMpg2TSDmx::AdvanceToLiveIfNecessary: new off=%s, adj=%s, new BasePos=%s, new m_tStartTime=%s",
                Int64Text(m_nLiveTargetOffset), PTSText(adj), FormatStreamPos(&base), StreamTimeText(tStart));
    *offset = m_nLiveTargetOffset;
    m_nLiveTargetOffset = INVALIDPTS;
    {
        SharedExclusiveGuard pins(&m_PinLock, FALSE);
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (!pin)
                continue;
            pin->ClearPESBuffer();
            pin->ResetParser(0);
            pin->InvalidatePositions();
        }
    }
    m_nNextTimeStarvationIsAllowed = GetTickCount() + 3 * (DWORD)GetDurationCheckInterval();
    return S_OK;
}

HRESULT CMpg2TSDmx::GetLastDeliveredPos(StreamPos* pos)
{
    if (!pos)
        return E_POINTER;
    *pos = {INVALIDPTS, INVALIDPTS};
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    IDmxOutputPin* pin = GetMainPin();
    if (!pin)
        return S_FALSE;
    *pos = pin->GetLastDeliveredPos();
    return IsValueSet(pos->pts) ? S_OK : S_FALSE;
}

LONGLONG CMpg2TSDmx::SetStartTime2(LONGLONG time)
{
    const LONGLONG t = time < 0 || !IsValueSet(time) ? 0 : time;
    m_tStartTime = t;
    m_tReportedStartTime = t;
    LONGLONG frame = 0;
    if (SUCCEEDED(TimeToFrame(t, &frame)))
        m_nStartFrame = frame;
    LONGLONG offset = 0;
    if (TimeToByte(t, &offset) != S_OK)
        offset = 0;
    m_startPos.offset = offset;
    m_nStartOffset = offset;
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_FRAME:
        return m_nStartFrame.load();
    case SEEKING_FORMAT_BYTE:
        return offset;
    default:
        return t;
    }
}

HRESULT CMpg2TSDmx::RunExternalReposition(HRESULT (CMpg2TSDmx::*setter)(LONGLONG), LONGLONG value)
{
    HRESULT hr = BeginExternalReposition();
    if (FAILED(hr))
        return hr;
    hr = (this->*setter)(value);
    EndExternalReposition();
    return hr;
}

// The repositioning of a position setter, once it has set the start fields:
// the window is sought (a repeat of the last window too: the setter asks for
// it).
HRESULT CMpg2TSDmx::RepositionForSetter()
{
    m_nSeekFormat = SEEK_FORMAT_TIME_SETTER;
    m_lastSeek.bValid = FALSE;
    HRESULT hr = UpdateCurrentPosition(FALSE);
    m_nSeekFormat = SEEK_FORMAT_NONE;
    return hr;
}

// For a setter counting back from the live end: waits (bounded) for the last
// timestamp with the duration thread paused, and answers the last position.
StreamPos CMpg2TSDmx::WaitForLivePos()
{
    PauseDurationThread(FALSE);
    WaitForLastPTS();
    PauseDurationThread(TRUE);
    CAutoLock lock(&m_csBasePos);
    return m_nStreamLastPos;
}

HRESULT CMpg2TSDmx::SetCurrentStreamOffset(LONGLONG off)
{
    if (off < 0)
        TracePrintf("\n\n+ CMpg2TSDmx::put_CurrentStreamOffset(LIVE - %s)", Int64Text(-off));
    else
        TracePrintf("\n\n+ CMpg2TSDmx::put_CurrentStreamOffset(%s)", Int64Text(off));
    m_nLastFirstCheckTick = 0;
    if (off < 0) {
        LONGLONG available = 0;
        HRESULT hr = GetAvailableLength(&available);
        if (FAILED(hr))
            return hr;
        off = available + off;
        if (off < 0)
            off = 0;
        AdjustOffset(&off, LIVE_ADJUST_COUNT);
        const DWORD wait = 3 * (DWORD)GetDurationCheckInterval();
        m_nNextTimeStarvationIsAllowed = GetTickCount() + wait;
        TracePrintf("\nCMpg2TSDmx::put_CurrentStreamOffset: desired offset updated to %s. Set "
                    "m_nNextTimeStarvationIsAllowed to NOW+%s",
                    Int64Text(off), MsText((LONGLONG)wait));
    }
    TracePrintf("\nCMpg2TSDmx::SetStartOffset(%s)", Int64Text(off));
    LONGLONG t = 0;
    ByteToTime(off, &t, FALSE);
    // The start timestamp is that of the position sought, so that the
    // search by time finds the same place.
    StreamPos at = {INVALIDPTS, off};
    if (off == 0 || GetPos(off, &at) != S_OK || !IsValueSet(at.pts)) {
        const LONGLONG pts = TimeToPTS(t);
        at.pts = IsValueSet(pts) ? pts : m_startPos.pts;
    }
    {
        CAutoLock lock(&m_csLastDelivered);
        m_lastDeliveredPos.offset = off;
    }
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        if (IDmxOutputPin* pin = GetMainPin()) {
            StreamPos delivered = pin->GetLastDeliveredPos();
            delivered.offset = off;
            pin->SetLastDeliveredPos(delivered);
        }
    }
    m_startPos = {at.pts, off};
    m_nStartOffset = off;
    m_tStartTime = t;
    m_tReportedStartTime = t;
    LONGLONG frame = 0;
    if (SUCCEEDED(TimeToFrame(t, &frame)))
        m_nStartFrame = frame;
    HRESULT hr = RepositionForSetter();
    TracePrintf("\n- CMpg2TSDmx::put_CurrentStreamOffset\n");
    return hr;
}

HRESULT CMpg2TSDmx::SetCurrentStreamPTS(LONGLONG p)
{
    if (p < 0)
        TracePrintf("\n\n+ CMpg2TSDmx::put_CurrentStreamPTS(LIVE - %s)", PTSText(-p));
    else
        TracePrintf("\n\n+ CMpg2TSDmx::put_CurrentStreamPTS(%s)", PTSText(p));
    m_IntervalList.TraceIntervals("Before put_CurrentStreamPTS", nullptr);
    m_nLastFirstCheckTick = 0;
    if (p < 0) {
        const StreamPos last = WaitForLivePos();
        if (IsValueSet(last.pts)) {
            p += last.pts;
            TracePrintf("\nCMpg2TSDmx::put_CurrentStreamPTS: desired PTS updated to %s", PTSText(p));
        }
    }
    TracePrintf("\nCMpg2TSDmx::SetStartPTS(%s)", PTSText(p));
    StreamPos base;
    {
        CAutoLock lock(&m_csBasePos);
        base = m_nStreamBasePos;
        if (base.pts == INVALIDPTS) {
            base = m_nStreamFirstPos;
            TracePrintf("\nCMpg2TSDmx::SetStartTime2: Warning! m_nStreamBasePos.pts is invalid! Using %s instead",
                        FormatStreamPos(&base));
        }
    }
    m_startPos.pts = p;
    SetStartTime2(m_IntervalList.ConvertPTSToTime(p, base));
    SetLastDeliveredPos({p, m_startPos.offset});
    HRESULT hr = RepositionForSetter();
    TracePrintf("\n- CMpg2TSDmx::put_CurrentStreamPTS\n");
    return hr;
}

HRESULT CMpg2TSDmx::SetCurrentStreamTime(LONGLONG t)
{
    if (t < 0)
        TracePrintf("\n\n+ CMpg2TSDmx::put_CurrentStreamTime(LIVE - %s)", StreamTimeText(-t));
    else
        TracePrintf("\n\n+ CMpg2TSDmx::put_CurrentStreamTime(%s)", StreamTimeText(t));
    m_nLastFirstCheckTick = 0;
    if (t < 0) {
        const StreamPos last = WaitForLivePos();
        if (IsValueSet(last.pts)) {
            LONGLONG tl = 0;
            HRESULT hr = ByteToTime(last.offset, &tl, FALSE);
            if (FAILED(hr)) {
                TracePrintf("CMpg2TSDmx::put_CurrentStreamTime: ByteToTime(%s) failed %s", Int64Text(last.offset),
                            TraceHResult(hr));
                return hr;
            }
            t += tl;
            TracePrintf("\nCMpg2TSDmx::put_CurrentStreamTime: desired Time updated to %s", StreamTimeText(t));
        }
    }
    if (t < 0)
        t = 0;
    TracePrintf("\nCMpg2TSDmx::SetStartTime(%s)", StreamTimeText(t));
    StreamPos pos = m_startPos;
    if (FAILED(m_IntervalList.ConvertTimeToPos(t, &pos)))
        pos = {TimeToPTS(t), INVALIDPTS};
    m_startPos = pos;
    SetStartTime2(t);
    {
        CAutoLock lock(&m_csLastDelivered);
        m_lastDeliveredPos.pts = pos.pts;
    }
    HRESULT hr = RepositionForSetter();
    TracePrintf("\n- CMpg2TSDmx::put_CurrentStreamTime\n");
    return hr;
}

HRESULT CMpg2TSDmx::SetDurationCheckInterval(LONG ms)
{
    {
        CAutoLock lock(&m_csDurationInterval);
        m_nDurationCheckInterval = ms;
    }
    // The thread reads the interval under the interval lock: it is told
    // after that lock is left.
    PauseDurationThread(TRUE);
    return S_OK;
}
