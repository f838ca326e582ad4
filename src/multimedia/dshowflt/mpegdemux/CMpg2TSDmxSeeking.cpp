/*
 * Answers the seeking interface of the demultiplexer and turns a requested window, in time, frames
 * or bytes, into the byte range the pull pin reads. UpdateCurrentPosition drives a seek: it saves
 * the base position, pauses the duration thread, runs FindAndSeekToStartOffset, and puts the base
 * back unless that returned S_OK. The search brackets the start with sync points and the interval
 * list, walks back to a usable key frame, locates the stop, and hands both offsets to m_pPullPin.
 * Start time, base position and last delivered position end up describing where reading really
 * restarts, which can lie before the requested start.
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

// ---------------------------------------------------------------------------
// The seeking interface on the input.

// The duration and the last position as the pins know them now become the
// reported ones.
void CMpg2TSDmx::RefreshReportedDuration()
{
    // The pins are asked first, so that the position copied next and the snapshot taken last both
    // build on the refreshed figures. The lock covers just the copy.
    UpdateDuration2FromPins();
    {
        CAutoLock lock(&m_csBasePos);
        m_nReportedLastPos = m_nStreamLastPos;
    }
    TakeDurationSnapshot();
}

// Answers in the unit chosen by m_nTimeFormat; formats other than byte and frame get the duration
// itself. Rounding can make a very short stream zero units long: 100000 ticks at 400000 per frame
// gives (100000 + 200000) / 400000 = 0, which is then raised to 1.
HRESULT CMpg2TSDmx::GetDuration(LONGLONG* pDuration)
{
    if (!pDuration)
        return E_POINTER;
    RefreshReportedDuration();
    const LONGLONG duration = m_rtReportedDuration.load();
    LONGLONG value = duration;
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_BYTE: value = m_rtReportedStreamLength.load(); break;
    // Without a known frame length the conversion fails, and the error is returned with *pDuration
    // left untouched.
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

// The base class takes the window first, since the conversion below starts from m_tStartTime. The
// result returned is the base class's; the outcome of the conversion shows only in m_startPos and
// m_nSeekFormat.
HRESULT CMpg2TSDmx::SetStartStopPosition(LONGLONG start, BOOL bStart, LONGLONG stop, BOOL bStop)
{
    HRESULT hr = CSeeking::SetStartStopPosition(start, bStart, stop, bStop);
    // Preloaded with the current start, so that a conversion that writes nothing leaves m_startPos
    // as it was.
    StreamPos pos = m_startPos;
    if (ConvertTimeToPos(m_tStartTime.load(), &pos) == S_FALSE) {
        // The time lies outside what the interval list knows: the position
        // came from a scan, so the repositioning starts at its offset.
        TracePrintf("\nCMpg2TSDmx::SetStartStopPosition: The PTS is not reliable, so switch temporarily to byte "
                    "seeking to %s",
                    Int64Text(pos.offset));
        // FindAndSeekToStartOffset tests this value and then takes m_startPos.offset as an
        // explicit byte start instead of searching by timestamp.
        m_nSeekFormat = SEEK_FORMAT_UNRELIABLE_PTS;
    }
    m_startPos = pos;
    return hr;
}

// Uses the frame length of the first video pin. Without one the frame number passes through
// unchanged and the call still succeeds, unlike TimeToFrame, which reports E_NOTIMPL. MAX_INT64 is
// kept as it is, because multiplying it would overflow.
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

// With 400000 ticks per frame, 4100000 becomes (4100000 + 200000) / 400000 = 10 and 4300000
// becomes 11. When the frame length is unknown the time is still stored in *frame, but the result
// is a failure, which GetDuration passes on.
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
    ForEachPin([&](IDmxOutputPin* pin) {
        if (pin->IsStreamSelected())
            pin->StopStreaming();
    });
}

// Needs two passes over the pins: StartStreaming is told whether fewer than two streams are
// selected, so the count must be complete before the first pin starts. The section buffers are
// emptied in between, before new data can reach them.
HRESULT CMpg2TSDmx::RestartPins(BOOL)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    int active = 0;
    ForEachPin([&](IDmxOutputPin* pin) {
        if (pin->IsStreamSelected())
            ++active;
    });
    ResetSectionBuffers();
    ForEachPin([&](IDmxOutputPin* pin) {
        if (pin->IsStreamSelected())
            pin->StartStreaming(active < 2);
    });
    return S_OK;
}

// Gives the callers one consistent set of window values. A stop before the start is raised to the
// start, so start 50 and stop 30 are reported as 50 and 50, and the window never has a negative
// length.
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
    // Byte offsets mean something only in byte format. In the others the pair INVALIDPTS and
    // MAX_INT64 says that no byte window was asked for, which makes the search go by time.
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

// With bCheck FALSE the answer is TRUE whatever is known; otherwise a real duration above zero
// must have been stored.
BOOL CMpg2TSDmx::HasDuration(BOOL bCheck)
{
    return !bCheck || m_rtRealDuration.load() > 0;
}

// Falls back to the first pin when there is no video. The shared lock ends with this call, so a
// caller that goes on using the pointer has to hold m_PinLock itself, as SetLastDeliveredPos does.
IDmxOutputPin* CMpg2TSDmx::GetMainPin()
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    IDmxOutputPin* pin = GetFirstVideoPin();
    return pin ? pin : GetPin(0);
}

// Records the position for the demultiplexer and for the main pin. The first lock is released
// before the pin lock is taken, so the two are not nested here. With no pin the call fails, but
// the demultiplexer's own position has already been changed.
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

// Copied under the lock because a position is a timestamp and an offset that belong together; an
// unlocked read could mix halves of two positions.
StreamPos CMpg2TSDmx::GetDmxLastDeliveredPos()
{
    CAutoLock lock(&m_csLastDelivered);
    return m_lastDeliveredPos;
}

// ---------------------------------------------------------------------------
// The repositioning.

HRESULT CMpg2TSDmx::UpdateCurrentPosition(BOOL)
{
    // Runs the repositioning for the current window. The values are read before the search, which
    // later replaces m_tStartTime by the time actually reached.
    LONGLONG tStart = 0, tStop = 0, duration = 0, startOffset = 0, stopOffset = 0;
    double rate = 1.0;
    GetSeekingInfo(&tStart, &tStop, &rate, &duration, &startOffset, &stopOffset);
    // The same start, stop and rate as the last remembered seek need no work: the pull pin already
    // stands there.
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
        // The search overwrites both base values early, before steps that can fail, so copies are
        // kept for putting them back.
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
        // The duration thread is paused for the length of the search. The guard is released before
        // the search starts and taken again for the resume, so m_DurationThreadLock is not held
        // over a long scan. The resume is sent whatever the search returned.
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
        // Success codes other than S_OK also count as not moved. The flags are cleared in the same
        // locked section that restores the base, so code holding m_csBasePos cannot see the seek
        // as ended while the base is still the abandoned one.
        CAutoLock lock(&m_csBasePos);
        if (hr != S_OK) {
            // Nothing moved: the samples keep the base they were timed from.
            m_nBasePos = savedBase;
            m_nOldBasePTS = savedOldBase;
        }
        m_bSeeking = FALSE;
        m_bProtectBasePos = FALSE;
    }
    // Packet buffer and pins are reset after a failed search too, since the delivered positions
    // were already forgotten above.
    ResetPacketBuffer();
    {
        ForEachPin([&](IDmxOutputPin* pin) { pin->ResetForSeek(); });
    }
    // Remembers the requested start from before the search, not the key frame time stored in
    // m_tStartTime.
    if (hr == S_OK && bRemember)
        m_lastSeek = {TRUE, tStart, tStop, rate};
    return hr;
}

// Narrows low and high to the given limits, then checks them against estimated times. The offsets
// are compared first because the time check below works on the clamped values and may widen a side
// again, at most to its limit.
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
    // An explicit byte start needs no plausibility check by time.
    if (IsValueSet(startOffset))
        return;
    LONGLONG t = 0;
    // low has to lie at or before the start. For a start of 10 s, a low whose offset converts to
    // 12 s would exclude the target, so it falls back to lowLimit. An offset that cannot be
    // converted is left alone.
    if (IsValueSet(low->offset) && ByteToTime(low->offset, &t, FALSE) == S_OK && t > startTime) {
        TracePrintf("\nCMpg2TSDmx::IntersectRange: time found for low is too high(%s), so I reduced low=%s to %s",
                    StreamTimeText(t), FormatStreamPos(low), FormatStreamPos(lowLimit));
        *low = *lowLimit;
    }
    // The mirror case: a high whose time is still before the start would end the range too early,
    // so it is widened to highLimit.
    if (IsValueSet(high->offset) && ByteToTime(high->offset, &t, FALSE) == S_OK && t < startTime) {
        TracePrintf("\nCMpg2TSDmx::IntersectRange: time found for high is too low(%s), so I increased high=%s to %s",
                    StreamTimeText(t), FormatStreamPos(high), FormatStreamPos(highLimit));
        *high = *highLimit;
    }
}

// Works in stages: resolve the start, bracket it, find the key frame, find the stop, publish the
// new base, and move the pull pin last. An error before the final stages leaves the pull pin where
// it was, but stream base and first position may already have changed; UpdateCurrentPosition
// restores only m_nBasePos and m_nOldBasePTS.
HRESULT CMpg2TSDmx::FindAndSeekToStartOffset()
{
    TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: m_nStreamBasePos=%s, m_nBasePos=%s, startPos=%s",
                FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&m_nBasePos), FormatStreamPos(&m_startPos));
    m_IntervalList.TraceIntervals("Before CMpg2TSDmx::FindAndSeekToStartOffset", nullptr);
    LONGLONG start = 0, stop = 0, duration = 0, byteStart = INVALIDPTS, byteStop = MAX_INT64;
    double rate = 1.0;
    GetSeekingInfo(&start, &stop, &rate, &duration, &byteStart, &byteStop);

    // A set startOffset selects the byte path throughout this method; an unset one selects the
    // search by timestamp.
    LONGLONG startOffset = m_nSeekFormat == SEEK_FORMAT_UNRELIABLE_PTS ? m_startPos.offset : byteStart;
    StreamPos startPos = m_startPos;
    // Refines the start's offset with a time-to-byte estimate; if that gives no S_OK, the offset
    // already in m_startPos stays.
    if (m_nSeekFormat == SEEK_FORMAT_NONE) {
        LONGLONG estimate = startPos.offset;
        if (TimeToByte(start, &estimate) == S_OK)
            startPos.offset = estimate;
    }
    StreamPos stopPos = {-1, -1};

    {
        CAutoLock lock(&m_csBasePos);
        // Stream times count from this base. When it is still unknown the first timestamp takes
        // its place, and the interval list is told so that both count from the same zero.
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
        // The old base is dropped and the current one set back to the stream's base for the
        // duration of the search; the final base is set near the end.
        m_nOldBasePTS = {INVALIDPTS, INVALIDPTS};
        m_nBasePos = m_nStreamBasePos;
    }

    // UpdateFirstPTS runs on each seek in this mode, being the first operand. If no last position
    // is known yet, the first one stands in, so that the stop computed from it has a valid
    // timestamp.
    if (m_bDVRMode && (UpdateFirstPTS(TRUE) == S_OK || m_nStreamLastPos.pts == INVALIDPTS)) {
        CAutoLock lock(&m_csBasePos);
        TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: FirstPTS=%s, LastPTS=%s, desiredPTS=%s",
                    PTSText(m_nStreamFirstPos.pts), PTSText(m_nStreamLastPos.pts), PTSText(startPos.pts));
        if (m_nStreamLastPos.pts == INVALIDPTS && IsValueSet(m_nStreamFirstPos.pts)) {
            m_nStreamLastPos = m_nStreamFirstPos;
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: m_nStreamLastPos changed from INVALIDPTS to "
                        "FirstPos=%s",
                        FormatStreamPos(&m_nStreamFirstPos));
        }
    }

    // Held until the method returns, because the reader is a plain pointer that the scans below
    // keep using.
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
    // The buffer belongs to scan and is shared by the searches below; it is valid until this
    // method returns.
    const LONG size = GetScanBufferSize(reader);
    CBuffer scan;
    hr = scan.ReserveMore(size);
    if (FAILED(hr))
        return hr;
    BYTE* buffer = scan.m_pData;

    if (IsValueSet(startOffset)) {
        BOOL bPrevious = FALSE;
        // Less than one scan buffer before the end there may be no later timestamp, so the search
        // goes backwards. With 1000000 bytes available and a buffer of 65536, a start of 950000
        // sums to 1015536 and takes this branch.
        if (startOffset + size >= available) {
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: not calling GetNextPTS because I am seeking %s from "
                        "end of the file",
                        Int64Text(available - startOffset));
            bPrevious = TRUE;
        } else {
            const StreamPos limit = {MAX_INT64, byteStop < available ? byteStop : available};
            hr = GetNextPTS(reader, buffer, size, startOffset, &limit, &startPos);
            // Running out of input while looking forward is not an error here; the nearest earlier
            // timestamp is used instead.
            if (IsEndOfInput(hr))
                bPrevious = TRUE;
            else if (hr != S_OK)
                return hr;
        }
        if (bPrevious) {
            // An offset beyond the data would give the backward search nothing to start from.
            if (startOffset > available)
                startOffset = available;
            hr = GetPrevPTS(reader, buffer, size, startOffset, &startPos);
            if (hr != S_OK) {
                TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: GetPrevPTS(%s) failed %s", Int64Text(startOffset),
                            TraceHResult(hr));
                return hr;
            }
        }
        // Reading from offset 0 sees the true beginning, so the timestamp found there redefines
        // both base and first position, even when it is greater than the old ones.
        if (startOffset == 0) {
            CAutoLock lock(&m_csBasePos);
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Adjust m_nStreamBasePos from %s to %s because I "
                        "restarted from beginning",
                        FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&startPos));
            m_nStreamBasePos = m_nStreamFirstPos = startPos;
            m_IntervalList.SetStreamBasePosition(m_nStreamBasePos);
        } else {
            // A timestamp below the stream's first shows that the clock went back within the
            // input. The recorded sync points are dropped before GetSyncPointRange consults them
            // for the bracket.
            if (IsValueSet(m_nStreamFirstPos.pts) && startPos.pts < m_nStreamFirstPos.pts) {
                ForEachPin([](IDmxOutputPin* pin) { pin->ClearSyncPoints(); });
            }
            CAutoLock lock(&m_csBasePos);
            if (IsValueSet(m_nStreamBasePos.pts) && startPos.pts < m_nStreamBasePos.pts) {
                TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: Adjust m_nStreamBasePos from %s to %s because I "
                            "have a file with discontinuities",
                            FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&startPos));
                m_nStreamBasePos = startPos;
            }
        }
    }

    const BOOL bToEnd = IsPlayingToEnd();
    // Playing to the end takes the last known position as the stop. A negative timestamp there
    // means it is unknown, and MAX_INT64 keeps the comparisons below from treating the stop as
    // lying before the start.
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

    BOOL bRebased = FALSE;
    {
        CAutoLock lock(&m_csBasePos);
        // A seek to time 0 is the moment the base can follow a changed first position. The flag
        // carries the news out of the block, so that UpdateDuration2 runs after m_csBasePos is
        // released.
        if (start == 0 && IsValueSet(m_nStreamFirstPos.pts) && m_nStreamFirstPos.pts != m_nStreamBasePos.pts) {
            TracePrintf("\nCMpg2TSDmx::FindAndSeekToStartOffset: seek to beginning of stream, which allows me to "
                        "reset m_nStreamBasePos from %s to %s",
                        FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&m_nStreamFirstPos));
            m_nStreamBasePos = m_nStreamFirstPos;
            m_IntervalList.SetStreamBasePosition(m_nStreamBasePos);
            bRebased = TRUE;
        }
    }
    if (bRebased)
        UpdateDuration2();

    // Held to the end, as the pins are consulted for the bracket and reset further down. A and B
    // are the lower and upper bounds of the search for the start.
    SharedExclusiveGuard pinGuard(&m_PinLock, FALSE);
    StreamPos A, B;
    GetSyncPointRange(&startPos, available, &A, &B);

    // With no interval found these limits equal the bracket, and the clamping in IntersectRange
    // changes nothing.
    StreamPos lowLimit = A, highLimit = B;
    {
        CAutoLock lock(m_IntervalList.GetLock());
        PTSInterval* n = nullptr;
        if (!IsValueSet(startOffset)) {
            // Nearest can mean an interval that begins after the start. With intervals 0-10 s and
            // 20-30 s and a start of 18 s, the second is nearest, so the step back selects the
            // first. The start is beyond its end, so the upper limit becomes the end of the
            // second, and the range spans both.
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
                // Timestamps may restart in the next interval; the upper limit must not drop below
                // the end of the current one.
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
        // Only a multiplexed input sought past its first position is searched by timestamp.
        // Otherwise reading starts at the lower bound A and the key frame walk is skipped; an
        // elementary input keeps its own startPos for timing.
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
        // A byte seek starts from exactly the requested offset, paired with the timestamp found
        // near it.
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
        // A key frame too far from the target, measured against the longest frame duration, is
        // more likely across a timestamp jump than a real predecessor, so the position from before
        // the walk is used.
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
            // The stop offset is an estimate and can land at or before the start; one byte past
            // the start keeps the range from being empty.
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
            // If the upper bound is still earlier than the stop, the estimate was too low. The
            // range is fetched once more from just behind that bound.
            if (B.pts < stopPos.pts && IsValueSet(B.offset)) {
                stopPos.offset = B.offset + 1;
                GetSyncPointRange(&stopPos, available, &A, &B);
            }
        }
        // An elementary input stops at the upper bound and a byte stop is taken literally; the
        // remaining case needs the scan across all streams.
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

    // Parsers start a new pass before the pull pin moves. Pins of a multiplexed input lose their
    // positions, whereas an elementary input's pins are given the start directly.
    ForEachPin([&](IDmxOutputPin* pin) {
        pin->ResetParser(RESET_NEW_PASS);
        if (bMultiplexed)
            pin->InvalidatePositions();
        else
            pin->SetSeekStartPos(foundPos);
    });

    if (stopFound.offset < startPos.offset)
        stopFound.offset = startPos.offset + 1;
    // Samples are timed from the key frame reading restarts at, so that it
    // is delivered (with its own time) instead of being dropped as lying
    // before the target.
    LONGLONG basePTS = startPos.pts;
    // If the target is 9000 and the key frame found is 8550, the base becomes 8550 and
    // m_tStartTime moves back by the same distance.
    if (IsValueSet(foundPos.pts) && IsValueSet(basePTS) && foundPos.pts < basePTS)
        basePTS = foundPos.pts;
    m_nBasePos = {basePTS, foundPos.offset};
    // Keeps the base's offset from lying beyond the stop.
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

    // This offset means there is nowhere to move to. Base and last delivered position are already
    // published, so the call still succeeds.
    if (foundPos.offset == MAX_INT64)
        return S_OK;
    // The header cache is kept only while the new position lies within its used length.
    if (foundPos.offset > m_HeaderCache.m_nUsed)
        m_HeaderCache.Clear();
    // Pull pins count a byte as one second, in units of 100 ns, so offset 4096 is passed as
    // 40960000000. MAX_INT64 is handed over unscaled because the product would overflow.
    const LONGLONG kUnits = 10000000;
    m_pPullPin->Seek(foundPos.offset * kUnits, stopFound.offset == MAX_INT64 ? MAX_INT64 : stopFound.offset * kUnits);
    // The next data request starts the new window afresh: its stop applies
    // and its first unit is marked discontinuous.
    m_pPullPin->ResetPosition();
    return S_OK;
}

// Walks back from the target to a key picture from which a forward scan meets the awaited streams
// no later than the target's timestamp. When none qualifies, the lower bound is returned with
// S_OK; only a failed scan or allocation is an error.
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
            // A pin with an unset last position, or one not before pos, still needs aligning.
            // After UpdateCurrentPosition has forgotten the positions, this picks the first video
            // pin.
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
    // Pins already positioned before the target need not be found again, and they reduce the
    // number still awaited.
    DiscountKnownPins(&array, pos);
    if (hr != S_OK || array.remaining <= 0) {
        *out = *in;
        return S_OK;
    }
    // Kept because each retry allocates a new array, whose count would include the discounted pins
    // again.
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
        // The limit ends one byte behind the key picture, so a timestamp is accepted only if it
        // starts exactly there.
        const StreamPos ownLimit = {MAX_INT64, pos.offset + 1};
        if (GetNextPTSForPin(reader, video, buffer, size, pos.offset, &ownLimit, &own) != S_OK ||
            own.offset != pos.offset || !IsValueSet(own.pts)) {
            // One byte back makes the next walk find an earlier key picture instead of this one
            // again.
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
        // From here on pos carries the packet's own timestamp, not that of the picture inside it.
        pos.pts = own.pts;
        const StreamPos limit = *high;
        hr = GetNextPTS2(reader, buffer, size, pos.offset, &limit, &array);
        // Running out of data merely means that some stream was not met from here, and the walk
        // goes on further back. Other results end it.
        if (hr != S_OK && hr != SCAN_DATA_END)
            break;
        BOOL bLate = FALSE;
        for (int i = 0; i < array.count; ++i) {
            const PTSSearchEntry& e = array.entries[i];
            // With a target of 1000, a stream whose first timestamp is 1040 would begin too late,
            // so an earlier key picture is tried.
            if (!e.done && IsValueSet(e.found.pts) && e.found.pts > in->pts)
                bLate = TRUE;
        }
        if (hr == S_OK && !bLate) {
            bFound = TRUE;
            break;
        }
        // Moves back a whole buffer, stopping at 0, so that the late or missing stream has a
        // chance to appear in the next scan.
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

// Looks for the offset by which the streams have reached stopPTS. Failures inside still return
// S_OK with the best stop so far, starting from the upper bound, since an approximate stop does
// not prevent playback.
HRESULT CMpg2TSDmx::FindStopPos(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG startPTS, LONGLONG stopPTS,
                                LONGLONG available, StreamPos* low, StreamPos* high, StreamPos* stopFound)
{
    *stopFound = {stopPTS, high->offset};
    StreamPos lo = *low, hi = *high;
    HRESULT hr = GetPrevOffsetBinarySearch(reader, buffer, size, stopPTS, &lo, &hi, stopFound);
    if (FAILED(hr))
        return S_OK;
    TracePrintf("\n   GetPrevOffsetBinarySearch(%s) returned pos=%s, low=%s, high=%s", PTSText(stopPTS),
                FormatStreamPos(stopFound), FormatStreamPos(&lo), FormatStreamPos(&hi));
    // The timestamp found is still before the stop; starting one byte later keeps the scan from
    // returning it again.
    if (stopFound->pts < stopPTS)
        stopFound->offset += 1;

    PTSSearchArray array;
    hr = AllocPTSSearchArray(&array, FALSE, nullptr);
    if (hr != S_OK)
        return S_OK;
    // The forward scan may go past the original bound, so the caller's high is widened to the end
    // of the data.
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
            // The greatest offset among the streams becomes the candidate. The first stream still
            // short of the stop ends this loop and forces another pass.
            if (e.found.offset > candidate.offset)
                candidate = e.found;
            if (e.found.pts < stopPTS) {
                bAgain = TRUE;
                break;
            }
        }
        // No timestamp, or one behind the current position, means no progress, so the loop ends
        // with the stop it has.
        if (!IsValueSet(candidate.pts) || candidate.offset < stopFound->offset)
            break;
        const LONGLONG span = stopPTS - startPTS;
        const LONGLONG d = stopFound->pts - startPTS + DISCONTINUITY_GAP_TICKS;
        // With start 0, stop 1000, a last timestamp of 400 and a jump to 9000, d is 400 plus the
        // gap allowance g. The start becomes 8600 - g and the stop 9600 - g, leaving 600 - g to
        // play after the jump.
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
        // This offset was set to the available length above, so reading continues to the end of
        // the data.
        stopFound->offset = high->offset;
        TracePrintf(" - using foundStopPos = %s", FormatStreamPos(stopFound));
    }
    return S_OK;
}

// Moves an offset back over timestamps of the first video pin. The loop includes count itself, so
// a count of 2 makes up to three steps. Without a video pin the offset stays unchanged and the
// call succeeds.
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
        // Each step needs a new array, because a search marks its entry as found.
        if (FAILED(AllocPinSearchArray(&array, video)))
            return E_OUTOFMEMORY;
        HRESULT r = GetPrevPTS2(reader, scan.m_pData, size, off, &array);
        const PTSSearchEntry* e = r == S_OK ? FirstFoundPTSSearchEntry(array) : nullptr;
        // A step must end strictly before the current offset. If it does not, the walk stops and
        // the last good offset is kept, which is still a success.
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
