/*
 * Drives the demultiplexer through a pass over its input and keeps the time base by which the
 * pins' samples are timed. A start first resets the shared state and derives a base from the start
 * time, then starts the pins; their first timestamps come back through SetBasePos, which may lower
 * that base. An input discontinuity unsets the base and counts the pins that must report again,
 * and GetBasePos hides the base until that count is used up. Failures of the pins are stored as
 * they occur and turned into a stop by OnError further up the receive path. The base-position lock
 * guards the time base and is taken after the reader lock and before the pin-array lock.
 */
#include "CMpg2TSDmx.h"
#include "CAutoLock.h"
#include "FileDetection.h"
#include "MediaType.h"
#include "PTSIntervalHelpers.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"
#include "StreamKindMapping.h"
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
#include "CMpg2TSDmxShared.h"

CMpg2TSDmx::CMpg2TSDmx(HRESULT* phr)
      : CBaseDmx(CLSID_VXFMpgSourceP, L"CMpg2TSDmx", phr, MPEG_DMX_MAX_PINS),
        m_nFlags(DemuxFlag_IgnoreCorruptedPackets), m_nDataStartOffset(0), m_pDurationThread(nullptr),
        m_nDurationCheckInterval(DEFAULT_DURATION_CHECK_INTERVAL_MS), m_nLastFirstCheckTick(GetTickCount()),
        m_nNextTimeStarvationIsAllowed(0), m_nLiveTargetOffset(INVALIDPTS), m_nPinsStreaming(0), m_evState(FALSE, phr),
        m_nStateWaiters(0), m_dwStartTick(GetTickCount()), m_hrDownStreamError(S_OK), m_hrAbortError(S_OK),
        m_bProtectBasePos(FALSE), m_nDesiredStreamPTS(0), m_nResyncCount(0),
        m_bSkipLiveCheck(FALSE), m_lastSeek{FALSE, 0, 0, 1.0},
        m_bSeeking(FALSE), m_lastDeliveredPos{INVALIDPTS, INVALIDPTS}, m_PacketParser(this, this),
        m_bParsingHeader(TRUE), m_nProgramInfoLength(0), m_nPacketCursor(0), m_pInPlace(nullptr), m_nInPlaceLength(0),
        m_nHighestPTS(INVALIDPTS), m_nReceivePos(0), m_nMediaDataEnd(INVALIDPTS), m_pStreamInfo(nullptr),
        m_nStreamInfoCount(0), m_pPullPin(new CPullMFPin(this)), m_nMaxFrameDuration(0),
        m_bLastPTSSearchAllocated(FALSE), m_nLastAvailableData(0), m_nLastScanWindow(10000), m_nMinScanWindow(0),
        m_nLastFoundOffset(-1), m_nLastOffsetChecked(-1), m_pScanBuffer(nullptr), m_nScanBufferSize(0),
        m_ByteToTimeCache(10), m_nLastByteToTimeMiss(0)
{
    TracePrintf("\n\nCMpg2TSDmx::CMpg2TSDmx(%08X)", (unsigned)(UINT_PTR)this);
    // An earlier failure in *phr is kept, so that the caller sees the first cause.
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
    // Virtual calls in a destructor resolve to this class in any case; the qualified name makes
    // that visible.
    CMpg2TSDmx::FreePTSSearchArrays();
    // The lock object ends with the destructor's body, before the member it refers to is
    // destroyed.
    CAutoLock lock(&m_csStreamInfo);
    FreeESEntryArray(&m_pStreamInfo, &m_nStreamInfoCount);
}

// The shared counts, positions and the base are all set before a pin is started, because a started
// pin may deliver at once and report into them.
HRESULT CMpg2TSDmx::StartStreaming()
{
    TracePrintf("\nCMpg2TSDmx::StartStreaming");
    CBaseDmx::StartStreaming();

    {
        CAutoLock lock(&m_csPinsStreaming);
        // Pins without a selected stream are counted too: with three pins, OnPinEndOfStream must
        // run three times before the end-of-stream event goes out. Set after the pins had started,
        // the count could miss one that ended early.
        m_nPinsStreaming = GetPinCount();
    }
    ResetPacketBuffer();
    {
        ForEachPin([&](IDmxOutputPin* pin) { pin->ResetParser(RESET_NEW_PASS); });
    }
    if (!IsElementaryFile())
        ResetPinPositions();

    // This comes first because it can switch m_bDVRMode on, which the next test reads. Both steps
    // stay outside the base-position lock below, since the first-position refresh takes the reader
    // lock, which comes before it.
    UpdateDVRMode();
    if (m_bDVRMode)
        UpdateFirstPTS(TRUE);

    {
        CAutoLock lock(&m_csBasePos);
        const LONGLONG tStart = GetStartTime();
        StreamPos base = {INVALIDPTS, INVALIDPTS};
        // With a known stream base, the new base is the position of the start time, so samples are
        // timed from the start of the window. The offset from the conversion is then replaced by
        // the window's own start offset. Without a stream base everything stays unset, and the
        // first report to SetBasePos supplies it.
        if (IsValueSet(m_nStreamBasePos.pts)) {
            base = m_nStreamBasePos;
            ConvertTimeToPos(tStart, &base);
            base.offset = GetStartOffset();
        }
        m_nBasePos = base;
        SetPinsBasePos(base);
        TracePrintf("\nCMpg2TSDmx::StartStreaming: set m_nBasePos to %s (m_nStreamBasePos=%s, m_tStartTime=%s)",
                    FormatStreamPos(&m_nBasePos), FormatStreamPos(&m_nStreamBasePos), StreamTimeText(tStart));
        // Drops a resynchronisation that the previous pass left unfinished; a count left above 0
        // would make GetBasePos answer unset.
        m_nDesiredStreamPTS = 0;
        m_nResyncCount = 0;
    }

    ResetHighestPTS();
    m_dwStartTick = GetTickCount();
    m_bStarvation = FALSE;
    ResetSectionBuffers();

    if (GetPinCount() == 0)
        return S_OK;
    // Worked out once before the walk, so that all pins are started with the same answer.
    const BOOL bSingle = FewerThanTwoActivePins();
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    HRESULT hrResult = E_FAIL;
    ForEachPin([&](IDmxOutputPin* pin) {
        HRESULT hr = pin->StartStreaming(bSingle);
        if (SUCCEEDED(hr))
            hrResult = hr;
    });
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
            // A failed length query counts as moving, as does an input with, say, 40 MB available
            // of 100 MB in total.
            bMoving = m_bDVRMode || FAILED(hr) || m_pReader->m_nAvailableLength < m_pReader->m_nTotalLength;
        }
    }
    // A short pass keeps the base: with the default interval of 5000 ms, a stop after 3000 ms
    // changes nothing and one after 6000 ms unsets it. The unsigned subtraction stays right when
    // the tick count wraps: from 0xFFFFFF00 to 0x00000100 it gives 512 ms.
    if (bMoving && GetTickCount() - m_dwStartTick > (DWORD)GetDurationCheckInterval()) {
        TracePrintf("\nCMpg2TSDmx::StopStreaming: set m_nStreamBasePTS to INVALIDPTS");
        CAutoLock lock(&m_csBasePos);
        // With this unset, the next StartStreaming leaves m_nBasePos unset as well, and the first
        // timestamp accepted by SetBasePos becomes the new stream time 0.
        m_nStreamBasePos.pts = INVALIDPTS;
        m_nStreamBasePos.offset = 0;
    }

    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        ForEachPin([&](IDmxOutputPin* pin) { pin->StopStreaming(); });
        // Cleared after the pins have stopped, so that an error stored while they were stopping
        // does not reach the next pass.
        m_hrAbortError = S_OK;
        m_hrDownStreamError = S_OK;
    }
    return CBaseDmx::StopStreaming();
}

HRESULT CMpg2TSDmx::CheckInputType(int pinNumber, const MediaType* mt)
{
    if (IsValidPinNumber(pinNumber)) {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        // The query may create the pin. That fits under the shared hold, because the pin-creation
        // lock comes after the pin-array lock. If no pin results, the general check below answers
        // instead.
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
    ForEachPin([&](IDmxOutputPin* pin) { pin->InvalidatePositions(); });
}

void CMpg2TSDmx::ForgetDeliveredPositions()
{
    const StreamPos unset = {INVALIDPTS, INVALIDPTS};
    ForEachPin([&](IDmxOutputPin* pin) { pin->SetLastDeliveredPos(unset); });
}

HRESULT CMpg2TSDmx::RemoveAllPins()
{
    // Nothing may go while running: the duration thread keeps measuring the
    // pins that stay.
    if (GetRunState() != DMX_STATE_STOPPED)
        return S_FALSE;
    CloseGetDurationThread();
    // The search records hold entries that belong to pins, so they are released before the pins
    // are.
    FreePTSSearchArrays();
    return CBaseDmx::RemoveAllPins();
}

// The pin returns the substitute code up the call chain while the real one waits here for OnError.
// Every value other than S_OK counts as an error, so S_FALSE is stored and answered with
// E_ABORTED_BY_THIS_FILTER too. Only failures are traced.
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

// A stored error wins over the result passed in, and a downstream error is looked at before an
// abort error. Both are cleared together, so one failure stops the input once: after a stored
// E_FAIL the first call returns DMX_STOP, and a following OnError(S_OK) returns S_OK.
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
        // Decrement and test happen under one hold, so only one pin can see the count reach 0. The
        // event is sent after the lock is released, because this lock is a leaf under which
        // nothing else may be taken.
        bLast = --m_nPinsStreaming == 0;
    }
    if (bLast)
        EventNotification(EVENTTYPE_ENDOFSTREAM, 0.0, 0.0);
}

IDmxOutputPin* CMpg2TSDmx::FindPinByPID(LONG pid)
{
    return FindFirstPinByPID(pid);
}

IDmxOutputPin* CMpg2TSDmx::FindPinBySubStreamID(LONG pid, LONG subStreamId)
{
    // Both values are compared because several substreams can share one PID.
    return FindPin([&](IDmxOutputPin* pin) { return pin->GetPID() == pid && pin->GetSubStreamID() == subStreamId; });
}

IDmxOutputPin* CMpg2TSDmx::GetFirstVideoPin()
{
    return FindPin([&](IDmxOutputPin* pin) { return pin->GetMediaClass() == PIN_CLASS_VIDEO; });
}

BOOL CMpg2TSDmx::IgnoreCorruptedPackets()
{
    return (m_nFlags & DemuxFlag_IgnoreCorruptedPackets) && !IsElementaryFile();
}

BOOL CMpg2TSDmx::AreAllActivePinsFinished()
{
    return !FindPin([](IDmxOutputPin* pin) { return !pin->IsEndOfStream() && pin->IsStreamSelected(); });
}

void CMpg2TSDmx::FreeAllQueuedSamples()
{
    ForEachPin([&](IDmxOutputPin* pin) { pin->FreeQueuedSamples(); });
}

void CMpg2TSDmx::ClearSyncPointsAndStart()
{
    {
        ForEachPin([&](IDmxOutputPin* pin) { pin->ClearSyncPoints(); });
    }
    m_nDataStartOffset = 0;
}

void CMpg2TSDmx::SignalStateEvent()
{
    m_evState.Set();
}

void CMpg2TSDmx::NotifyStateWaiters()
{
    if (m_nStateWaiters.load() > 0)
        m_evState.Set();
}

BOOL CMpg2TSDmx::IsElementaryFile()
{
    return IsElementaryFileType(m_nFileType);
}

// Does nothing when there is no thread, so the destructor may call it again after RemoveAllPins.
// The exclusive hold lasts until the thread has ended; the thread must therefore not wait for this
// lock on its way out, or neither side would go on.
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

// INVALIDPTS and MAX_INT64 both mean unset, so of all the positions written here only the offset
// of m_nStreamLastPos, 0, is a real value. The interval list is not touched.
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
    // During a resynchronisation m_nBasePos may already hold the report of one pin, but a later
    // pin can still lower it. Hiding it keeps PTSToTime and TimeToPTS from using a provisional
    // base.
    if (m_nResyncCount >= 1)
        return {INVALIDPTS, INVALIDPTS};
    return m_nBasePos;
}

void CMpg2TSDmx::SetProtectBasePos(BOOL bProtect)
{
    CAutoLock lock(&m_csBasePos);
    m_bProtectBasePos = bProtect;
}

// Works in three steps: choose the position to use, lower the base PTS and base offset
// independently of each other, then count the report and release held samples once the last one is
// in. With a desired PTS of 0, reports of 900000, 897000 and 903000 leave the base PTS at 897000.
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
        // The count is 0 in normal running, so this walk is made for ordinary reports too. The
        // pin-array lock is taken under the base-position lock, which is the permitted order.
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
        // Subtracting the desired PTS makes the reported sample fall at that stream time. With a
        // desired PTS of 452970, a first timestamp of 200000 gives a base of -252970, and the
        // sample lands at 200000 + 252970 = 452970 ticks. A negative base is therefore a normal
        // value.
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
                // Adding the desired PTS back turns the base into a real timestamp of the input,
                // which is what the interval list stores. While a resynchronisation is pending
                // nothing is recorded here, as InputDiscontinuity has entered the jump itself.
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
            // Only a base found while none is known becomes stream time 0. A later report that
            // lowers m_nBasePos does not move it here.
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
    // Reached by ordinary reports and by the last report of a resynchronisation. Suspended samples
    // wait until now because the base could still move down before, which would give them wrong
    // times.
    m_bSkipLiveCheck = TRUE;
    ForEachPin([&](IDmxOutputPin* pin) { pin->ResumeSuspendedSamples(m_nBasePos); });
}

void CMpg2TSDmx::InputDiscontinuity(BOOL bReset)
{
    CAutoLock lock(&m_csBasePos);
    m_bSkipLiveCheck = TRUE;
    {
        ForEachPin([&](IDmxOutputPin* pin) { pin->ResetParser(RESET_DISCONTINUITY); });
    }

    StreamPos maxPos = {INVALIDPTS, INVALIDPTS};
    int count = 0;
    // Read before the pins are told of the discontinuity, since this position must describe the
    // part before the jump.
    GetDmxMaxPTS(&maxPos, &count);
    if (IsValueSet(m_jumpPos.pts)) {
        m_IntervalList.RecordJump(maxPos, m_jumpPos);
        // Unset once used, so that a later discontinuity without a timestamp jump records none.
        m_jumpPos = {INVALIDPTS, INVALIDPTS};
    }

    {
        ForEachPin([&](IDmxOutputPin* pin) { pin->OnInputDiscontinuity(bReset); });
    }
    TracePrintf("\nCMpg2TSDmx::InputDiscontinuity: InputDiscontinuity detected!!! nDmxMaxPTS=%s, m_nBasePTS=%s, "
                "m_nStreamBasePTS=%s",
                PTSText(maxPos.pts), PTSText(m_nBasePos.pts), PTSText(m_nStreamBasePos.pts));
    // Without a reset the base, the desired PTS and the resynchronisation count all stay as they
    // are, so timing goes on unchanged.
    if (!bReset)
        return;

    if (IsValueSet(m_nBasePos.pts)) {
        TracePrintf("\nCMpg2TSDmx::InputDiscontinuity(TRUE): saving m_nBasePTS=%s to m_nOldBasePTS",
                    PTSText(m_nBasePos.pts));
        m_nOldBasePTS = m_nBasePos;
    }
    if (count != 0) {
        // With a largest timestamp of 1350000 and a base of 900000, the desired PTS becomes 450000
        // + 2970 = 452970. If either value is unset, the previous desired PTS is kept.
        if (IsValueSet(m_nBasePos.pts) && IsValueSet(maxPos.pts)) {
            // Stream time resumes one frame gap after the last delivered sample.
            m_nDesiredStreamPTS = maxPos.pts - m_nBasePos.pts + DISCONTINUITY_GAP_TICKS;
            TracePrintf(" New m_nDesiredStreamPTS=%s", PTSText(m_nDesiredStreamPTS));
        } else {
            TracePrintf(" m_nDesiredStreamPTS is unchanged = %s", PTSText(m_nDesiredStreamPTS));
        }
        m_nResyncCount = count;
    }
    // SetBasePos otherwise only lowers the base, so an old one left here would make it ignore the
    // first timestamps after a jump upwards.
    m_nBasePos = {INVALIDPTS, INVALIDPTS};
    UpdateDVRMode();
}

void CMpg2TSDmx::SetPinsBasePos(StreamPos pos)
{
    ForEachPin([&](IDmxOutputPin* pin) { pin->SetFirstPos(pos); });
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
// repositioning and the reported positions all take their times from here,
// through the interval list, which owns the rules for wraps and stream time
// (CPTSIntervalList.h).
LONGLONG CMpg2TSDmx::GetStreamTime(LONGLONG pts, LONGLONG offset)
{
    StreamPos streamBase;
    {
        CAutoLock lock(&m_csBasePos);
        streamBase = m_nStreamBasePos;
    }
    // Until a first timestamp has fixed the stream base there is nothing to measure from, so this
    // answer comes even before pts is looked at.
    if (!IsValueSet(streamBase.pts))
        return 0;
    // An elementary file is timed by its own frames from the stream base: its
    // timeline has no jumps.
    if (m_nFileType != FILETYPE_UNDECIDED && IsElementaryFile())
        return IsValueSet(pts) ? PTSDiffToTime(pts - streamBase.pts) : INVALIDPTS;
    // Without an offset the interval has to be found from the timestamp alone.
    if (offset == INVALIDPTS)
        return m_IntervalList.ConvertPTSToTime(pts, streamBase);
    if (!IsValueSet(pts))
        return INVALIDPTS;

    // The nodes stay valid while the list's lock is held.
    CAutoLock lock(m_IntervalList.GetLock());
    PTSInterval* n = m_IntervalList.FindNearestInterval(CPTSIntervalList::KEY_OFFSET, offset);
    if (!n)
        return PTSDiffToTime(pts - streamBase.pts);

    // The nearest interval is paired with a neighbour: an offset before its start makes it the
    // later of the two, otherwise it is the earlier. For parts starting at bytes 0 and 1000000,
    // offset 990000 with the second part nearest gives the first as current and the second as
    // next. At either end of the list one of the two is null and the nearest interval is used.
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
    // Each part has its own start time, which keeps stream time continuous across jumps. A
    // timestamp 90000 ticks (10000000 units of 100 ns) into a part that starts at 50330000 gives
    // 60330000.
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
    // If no pin has a first timestamp the base stays unset. The pin with the smallest timestamp
    // supplies both fields, unlike SetBasePos, which tracks the smallest offset separately, and
    // the desired PTS is not subtracted.
    m_nBasePos = {INVALIDPTS, INVALIDPTS};
    ForEachPin([&](IDmxOutputPin* pin) {
        const StreamPos first = pin->GetFirstPos();
        if (IsValueSet(first.pts) && (!IsValueSet(m_nBasePos.pts) || first.pts < m_nBasePos.pts))
            m_nBasePos = first;
    });
}

void CMpg2TSDmx::NewSegment(LONGLONG, LONGLONG, double)
{
    // Nothing is held here: the first-position refresh takes the reader and
    // base-position locks, which come before the pin-array lock.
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
    // Errors stored before the repositioning would otherwise make OnError stop the new segment at
    // its first unit.
    m_hrAbortError = S_OK;
    m_hrDownStreamError = S_OK;

    LONGLONG tStart = 0, tStop = 0, duration = 0, startOffset = 0, stopOffset = 0;
    double rate = 1.0;
    GetSeekingInfo(&tStart, &tStop, &rate, &duration, &startOffset, &stopOffset);
    // A window reaching back before the start of the stream is cut to begin at 0; the stop and the
    // offsets are passed on as they are.
    if (tStart < 0) {
        TracePrintf("\nCMpg2TSDmx::NewSegment: Changed segmentStartTime from -%s to 0",
                    IsValueSet(tStart) ? StreamTimeText(-tStart) : StreamTimeText(tStart));
        tStart = 0;
    }
    ForEachPin([&](IDmxOutputPin* pin) {
        if (pin->IsStreamSelected())
            pin->PrepareNewSegment(tStart, tStop, startOffset, stopOffset, rate);
    });
    // StopStreaming measures the length of the pass from this tick, so a new segment begins that
    // measurement again.
    m_dwStartTick = GetTickCount();
    // Bytes still buffered come from the old position and must not be joined to the data read at
    // the new one.
    ResetPacketBuffer();
}
