/*
 * Keeps the demuxer's picture of its input current while that input grows, shrinks or is cut at
 * the front, and lets playback follow the live end. UpdateDVRMode detects a growing input and
 * starts the duration thread; UpdateFirstPTS and UpdateLastPTS then re-read the two ends and
 * update the stream positions, the interval list and the durations. A newly found end goes through
 * OnLastPTSUpdated, which may store a target offset that AdvanceToLiveIfNecessary later consumes.
 * The position setters turn an offset, timestamp or time, negative values counting back from the
 * live end, into one consistent set of start fields and then seek. Shared positions sit behind
 * several small locks, and results are often copied out of one lock before the next is taken.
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
// Growing input, the duration thread and live playback.

namespace {

// The end refresh starts with this scan window before the available end and
// doubles it, while nothing is found, up to the largest one.
const LONGLONG MAX_GROWING_SCAN_WINDOW = 0x40000;
// Backward retries of the end refresh reach this far below its first start.
const LONGLONG LAST_PTS_RETRY_SPAN = 0x80000;
// Poll step and overall limit of WaitForLastPTS, in milliseconds.
const DWORD WAIT_FOR_LAST_PTS_STEP_MS = 100;
const DWORD WAIT_FOR_LAST_PTS_LIMIT_MS = 15000;
// A jump to live lands this many ticks (0.1 s) before the live end.
const LONGLONG LIVE_JUMP_MARGIN_TICKS = 9000;
// Timestamps the jump to live and a seek from the live end move back over
// (AdjustOffset's count: count + 1 timestamps).
const int LIVE_ADJUST_COUNT = 3;

}  // namespace

// Growing means that fewer bytes are available than the input's total length. A null reader is not
// growing.
BOOL CMpg2TSDmx::IsReaderGrowing(MpegStreamReader* reader)
{
    if (!reader)
        return FALSE;
    HRESULT hr = reader->RefreshLengths();
    // A length that cannot be refreshed counts as growing, so UpdateDVRMode switches to DVR mode
    // in that case too.
    if (FAILED(hr))
        return TRUE;
    return reader->m_nAvailableLength < reader->m_nTotalLength;
}

BOOL CMpg2TSDmx::IsFileGrowing()
{
    SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
    return IsReaderGrowing(m_pReader);
}

// One-way switch: once m_bDVRMode is set, further calls return at once. Without a reader the mode
// stays undecided and VFW_E_NO_ALLOCATOR is returned.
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
        // The pins get both lengths but unset timestamps, because the end timestamp of a growing
        // input is not yet known at this point.
        ForEachPin([&](IDmxOutputPin* pin) { pin->SetStreamDuration(INVALIDPTS, INVALIDPTS, total, available); });
    }
    // The duration-thread lock is never taken under the reader lock.
    HRESULT hr = CreateGetDurationThread();
    // A thread that cannot be started is traced and otherwise ignored: DVR mode stays on, and the
    // caller still gets S_OK.
    if (FAILED(hr))
        TracePrintf("\nCMpg2TSDmx::UpdateDVRMode: CreateGetDurationThread failed %s", TraceHResult(hr));
    return S_OK;
}

// Replaces a running duration thread with a new one. The pointer is published only after both the
// constructor's result and Create succeeded, so the other methods never see a half-started thread.
HRESULT CMpg2TSDmx::CreateGetDurationThread()
{
    // Closing comes before the guard is taken, which leaves a gap in which another caller may
    // install its own thread. The check under the guard catches that and keeps the other thread.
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

// Does nothing when there is no thread. The lock is held across the call so that
// CreateGetDurationThread cannot exchange the pointer meanwhile.
void CMpg2TSDmx::WakeUpGetDurationThread()
{
    SharedExclusiveGuard guard(&m_DurationThreadLock, FALSE);
    if (m_pDurationThread)
        m_pDurationThread->CallWorker(DURATION_CMD_RESTART);
}

// Despite the name, the argument says whether the thread shall run: TRUE sends the run command,
// FALSE the pause command.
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

// Looks for the first timestamp again and moves the stream start if its offset changed. Returns
// S_OK only when the start moved, S_FALSE when the check came too early or found the same offset,
// and otherwise the result of the search.
HRESULT CMpg2TSDmx::UpdateFirstPTS(BOOL bFirstOnly)
{
    SharedExclusiveGuard readerGuard(&m_ReaderLock, FALSE);
    MpegStreamReader* reader = m_pReader;
    if (!reader)
        return VFW_E_NO_ALLOCATOR;
    // The unsigned difference stays right when the tick counter wraps. The position setters put
    // m_nLastFirstCheckTick to 0, which makes this difference as large as the uptime, so the next
    // check normally runs at once.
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
    // Offsets decide, not timestamps: an input whose start was not cut keeps its first offset, and
    // nothing below needs to change.
    if (first.offset == oldFirst.offset)
        return S_FALSE;
    // The start of the input was cut away: sync points before the old start
    // no longer exist.
    {
        ForEachPin([&](IDmxOutputPin* pin) {
            if (LockedOffsetMap* sync = pin->GetSyncPoints())
                sync->EraseBelow(IsValueSet(oldFirst.offset) ? &oldFirst : &first);
        });
    }
    {
        CAutoLock lock(&m_csBasePos);
        TracePrintf("\n  CMpg2TSDmx::UpdateFirstPTS(%s): Reset m_nStreamFirstPTS from %s to %s, m_nStreamLastPTS=%s",
                    FormatStreamPos(&first), PTSText(oldFirst.pts), PTSText(first.pts), PTSText(last.pts));
        m_nStreamFirstPos = first;
    }
    m_IntervalList.SetStartPTSIntervalList(first);
    // The tick is recorded only when the start has moved. A failed search or an unchanged start
    // leaves it alone, so the next call is not held back.
    m_nLastFirstCheckTick = GetTickCount();
    return S_OK;
}

// Searches the tail of the input for a timestamp and makes it the new stream end. S_OK means that
// one was found and applied; S_FALSE means too little data or nothing new to scan; 2 means the
// scan found nothing. With bFromThread set, a single scan is made without stepping back, and the
// thread relies on later calls.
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
    // Too little data to scan: the end becomes unknown instead of keeping a position that may no
    // longer exist.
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
            // An unchanged size alone does not stop the scan. With 1,000,000 bytes available and a
            // timestamp found at 990,000, the next call still looks at the bytes behind it. If
            // that finds nothing, m_nLastOffsetChecked becomes 1,000,000 and the call after it
            // stops here.
            if (available <= m_nLastOffsetChecked) {
                TracePrintf(" -- aborting UpdateLastPTS");
                return S_FALSE;
            }
            TracePrintf(" -- continue because nLastOffsetChecked = %s", Int64Text(m_nLastOffsetChecked));
        } else if (available < m_nLastAvailableData) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS the file has shrunk from %s to %s. Invalidate last PTS",
                        Int64Text(m_nLastAvailableData), Int64Text(available));
            // Both offsets refer to data that may have been cut away. m_nLastAvailableData keeps
            // the old size for now, since the test for a rewritten input further down compares
            // against it.
            m_nLastFoundOffset = 0;
            m_nLastOffsetChecked = 0;
            bShrunk = TRUE;
        }

        // The search array and buffer are set up on first use and kept for later calls. The flag
        // is set last, so a call that failed halfway makes the next one start the set-up again.
        if (!m_bLastPTSSearchAllocated || !m_pScanBuffer) {
            HRESULT hr = AllocPTSSearchArray(&m_LastPTSSearch, TRUE, nullptr);
            if (hr != S_OK)
                return FAILED(hr) ? hr : S_FALSE;
            LONG size = ReadSizeOf(reader);
            // The buffer need not exceed the input. The cast cannot lose bits, because available
            // is below a LONG here.
            if (available < size)
                size = (LONG)available;
            // One transport stream packet is 188 bytes, so the buffer holds at least one.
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
        // The scan begins behind the last found timestamp or one window before the end, whichever
        // is later. With 5,000,000 bytes available, a window of 262,144 and a last find at
        // 4,000,000, it starts at 4,737,856.
        LONGLONG scanStart = lastFound + 1;
        if (available - m_nLastScanWindow > scanStart)
            scanStart = available - m_nLastScanWindow;
        // The last found timestamp lies at or beyond the present end, so it cannot serve as a
        // lower limit. The scan starts one window before the end, or at 0 for a short input.
        if (lastFound + 1 > available) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS the file has been reduced! Reset the last PTS, since it is "
                        "invalid now");
            bShrunk = TRUE;
            scanStart = available - m_nLastScanWindow;
            if (scanStart < 0)
                scanStart = 0;
        }
        // Floor for the backward retries, never before the byte behind the last find. In the
        // example above this is 4,737,856 - 524,288 = 4,213,568.
        LONGLONG lowBound = scanStart - LAST_PTS_RETRY_SPAN;
        if (lowBound < lastFound + 1)
            lowBound = lastFound + 1;
        if (lowBound < 0)
            lowBound = 0;

        // The limit is given by offset only; its timestamp is left unset.
        const StreamPos limit = {INVALIDPTS, available};
        // The array is reused between calls, so it is reset before each search; otherwise an entry
        // from an earlier scan could pass for a new find.
        ResetPTSSearchArray(m_LastPTSSearch);
        TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: calling GetNextPTS2(offset=%s, available=%s)", Int64Text(scanStart),
                    Int64Text(available));
        HRESULT hr;
        {
            // The pin lock is held for one search at a time and released between retries.
            SharedExclusiveGuard pins(&m_PinLock, FALSE);
            hr = GetNextPTS2(reader, m_pScanBuffer, m_nScanBufferSize, scanStart, &limit, &m_LastPTSSearch);
        }
        // From here on e is non-null only for an entry with a valid timestamp; the code below
        // relies on that.
        const PTSSearchEntry* e = hr == S_OK ? FirstFoundPTSSearchEntry(m_LastPTSSearch) : nullptr;
        if (!e || !IsValueSet(e->found.pts)) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: Something is wrong. I didn't find any timestamp...");
            e = nullptr;
            // Outside the thread the end is looked for further back, one
            // buffer at a time.
            while (!bFromThread && hr == SCAN_DATA_END && lowBound < scanStart) {
                TracePrintf("\nCMpg2TSDmx::GetNextPTS2 failed %s from start offset = %s. Try again", TraceHResult(hr),
                            Int64Text(scanStart));
                scanStart -= m_nScanBufferSize;
                // The last step is shortened to land exactly on lowBound, after which the loop
                // condition ends the search.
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
            // The minimum is not fixed: a window that falls below it pulls it down, and both take
            // the average. A window of 100,000 with a minimum of 200,000 gives 150,000 for both.
            if (m_nLastScanWindow < m_nMinScanWindow)
                m_nLastScanWindow = m_nMinScanWindow = (m_nLastScanWindow + m_nMinScanWindow) / 2;
            action = LAST_FOUND;
            // Has to be read before m_nLastAvailableData takes the new size. A cut input that
            // again holds a timestamp gets its interval list rebuilt below.
            bRewritten = available < m_nLastAvailableData;
            m_nLastFoundOffset = found.offset;
            // Set to the find, not to the end of the data, so that the bytes behind it are still
            // looked at when the size stays the same.
            m_nLastOffsetChecked = found.offset;
        } else if (FAILED(hr)) {
            hrResult = hr;
        } else {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: Did not find a timestamp in %d bytes...",
                        (int)(available - scanStart));
            // The minimum rises to the stretch that proved too short to hold a timestamp.
            if (available - scanStart > m_nMinScanWindow)
                m_nMinScanWindow = available - scanStart;
            // The limit is tested before doubling: a window of 0x30000 still becomes 0x60000 and
            // then stops growing here.
            if (m_nLastScanWindow < MAX_GROWING_SCAN_WINDOW)
                m_nLastScanWindow *= 2;
            m_nLastOffsetChecked = available;
            // The size of this look counts too: an input that has not grown
            // since is not scanned again.
            m_nLastAvailableData = available;
            // A success code that is neither S_OK nor S_FALSE: FAILED does not catch it, and
            // WaitForLastPTS keeps polling on it.
            hrResult = 2;
        }
        // After a cut the old end must not survive a scan without a find, even one that failed.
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
    // A plain extension just moves the end of the interval list; its earlier intervals stay valid.
    if (!bRewritten) {
        m_IntervalList.SetEndPTSIntervalList(found);
    } else {
        // The input was cut and written again: the list starts over from the
        // first and the last position.
        const LONGLONG t = PTSToTime(found.pts);
        if (!IsValueSet(t)) {
            TracePrintf("\n  CMpg2TSDmx::UpdateLastPTS: something is wrong! I do not have a base PTS yet, so I will "
                        "leave nLastAvailableData unchanged...");
            // With the old size kept, the next call sees the input as shrunk again and repeats the
            // rebuild, by which time a base timestamp may exist.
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
            // The first position is used as the base only if it is complete and lies before the
            // new end. Otherwise the list starts from the found position alone. In both cases
            // tStart is added to the converted time.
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
    // Recorded only after the list was updated, and under its own lock again, because the
    // last-position lock was left before the base-position lock was taken.
    if (!bKeepAvailable) {
        CAutoLock lock(&m_csLastPos);
        m_nLastAvailableData = available;
    }
    OnLastPTSUpdated();
    return S_OK;
}

// Polls until UpdateLastPTS finds a timestamp. An end that is already known does not suffice, so
// an input that has stopped growing can use up the whole time limit. A failure ends the wait at
// once; S_FALSE and 2 lead to another try.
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
        // The limit is checked between scans, so a long scan can push the total wait beyond it.
        if (GetTickCount() - begin > WAIT_FOR_LAST_PTS_LIMIT_MS) {
            TracePrintf("\nCMpg2TSDmx::WaitForLastPTS: timeout expired. I give up waiting for a timestamp");
            return VFW_E_TIMEOUT;
        }
        Sleep(WAIT_FOR_LAST_PTS_STEP_MS);
    }
}

// Follows up a newly found end: refreshes the duration and, in DVR mode with auto live on,
// requests a jump when playback is too far from the end. It only stores the target; the jump is
// made by AdvanceToLiveIfNecessary.
void CMpg2TSDmx::OnLastPTSUpdated()
{
    UpdateDuration2();
    StreamPos last;
    {
        CAutoLock lock(&m_csBasePos);
        // One-shot flag: it suppresses a single live check and clears itself, while the duration
        // has already been updated.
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
    // The distance counts in both directions, so a delivered position far beyond the end also
    // triggers the jump.
    if (AbsTicks(gap) <= tolerance)
        return;
    TracePrintf(" - Signal jump to live");
    // The scan back runs outside the AutoLive lock, which the pull loop takes.
    LONGLONG target = last.offset;
    AdjustOffset(&target, LIVE_ADJUST_COUNT);
    CAutoLock lock(&m_csAutoLive);
    m_nLiveTargetOffset = target;
}

// Carries out a pending jump to live and puts the new read position in *offset. S_OK means that
// the caller has to continue from there; on other results *offset is untouched. INVALIDPTS in
// m_nLiveTargetOffset means that no jump is pending.
HRESULT CMpg2TSDmx::AdvanceToLiveIfNecessary(LONGLONG* offset)
{
    if (!offset)
        return E_POINTER;
    CAutoLock lock(&m_csAutoLive);
    if (m_nLiveTargetOffset == INVALIDPTS)
        return S_FALSE;
    StreamPos delivered;
    HRESULT hr = GetLastDeliveredPos(&delivered);
    // Without a delivered position the jump cannot be measured yet. The target is kept, so a later
    // call can still make it.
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
        // Samples still queued belong to the stretch being skipped.
        FreeAllQueuedSamples();
        // With the end at 9,000,000 and the last delivery at 4,500,000, adj is 9,000,000 -
        // 4,500,000 - 9,000 = 4,491,000 ticks, or 49.9 s. The base timestamp and the start time
        // both move on by this amount.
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
    // The request is used up; leaving it set would repeat the jump on the next call.
    m_nLiveTargetOffset = INVALIDPTS;
    {
        SharedExclusiveGuard pins(&m_PinLock, FALSE);
        // Data at the new offset does not continue what the pins have collected, so partial PES
        // data is dropped, the parsers resynchronise and the remembered positions become invalid.
        ForEachPin([&](IDmxOutputPin* pin) {
            pin->ClearPESBuffer();
            pin->ResetParser(RESET_RESYNC);
            pin->InvalidatePositions();
        });
    }
    // Starvation is disallowed for three check intervals after the jump; with an interval of 1000
    // ms, that is 3 s.
    m_nNextTimeStarvationIsAllowed = GetTickCount() + 3 * (DWORD)GetDurationCheckInterval();
    return S_OK;
}

// Answers the main pin's last delivered position. The output is preset to unset values, so it is
// defined even when S_FALSE reports a missing pin or timestamp.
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

// Sets the start time and derives start frame and start offset from it, answering the one that
// fits the current time format. A negative or unset time becomes 0. m_startPos.pts is not touched,
// so callers set it themselves.
LONGLONG CMpg2TSDmx::SetStartTime2(LONGLONG time)
{
    const LONGLONG t = time < 0 || !IsValueSet(time) ? 0 : time;
    m_tStartTime = t;
    m_tReportedStartTime = t;
    LONGLONG frame = 0;
    // If the time has no frame number, the previous start frame stays.
    if (SUCCEEDED(TimeToFrame(t, &frame)))
        m_nStartFrame = frame;
    LONGLONG offset = 0;
    if (TimeToByte(t, &offset) != S_OK)
        offset = 0;
    m_startPos.offset = offset;
    m_nStartOffset = offset;
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_FRAME: return m_nStartFrame.load();
    case SEEKING_FORMAT_BYTE: return offset;
    default: return t;
    }
}

// Runs a position setter between the begin and end calls. If the begin fails, neither the setter
// nor the end runs; once it succeeded, the end follows whatever the setter returns.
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
    // The marker applies just for this seek and is cleared whether or not the seek succeeds.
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
    // The result is ignored on purpose of the contract here: after a timeout the position may be
    // older or unset, and the callers test its timestamp before using it.
    WaitForLastPTS();
    PauseDurationThread(TRUE);
    CAutoLock lock(&m_csBasePos);
    return m_nStreamLastPos;
}

// Seeks to a byte offset. With 10,000,000 bytes available, -2,000,000 gives 8,000,000, which
// AdjustOffset then moves back over a few timestamps. A value reaching before the start becomes 0.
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
        // Nothing but the first-check tick has changed by now, so a failure leaves the old start
        // position intact.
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
    // Offset 0 skips the position lookup. There, and when the lookup yields no timestamp, it is
    // derived from the time, and failing that the previous start timestamp is kept.
    if (off == 0 || GetPos(off, &at) != S_OK || !IsValueSet(at.pts)) {
        const LONGLONG pts = TimeToPTS(t);
        at.pts = IsValueSet(pts) ? pts : m_startPos.pts;
    }
    {
        // Only the offset is replaced, here and in the main pin; the delivered timestamps stay as
        // they were.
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
    // All start fields have to describe the same place before RepositionForSetter uses them.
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

// Seeks to a timestamp in 90 kHz ticks. With the live end at 9,000,000, -900,000 gives 8,100,000,
// ten seconds before it. If no end is known, the value is used as it is.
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
    // The order matters: SetStartTime2 fills in m_startPos.offset, which the delivered position
    // set right after it reads.
    m_startPos.pts = p;
    SetStartTime2(m_IntervalList.ConvertPTSToTime(p, base));
    SetLastDeliveredPos({p, m_startPos.offset});
    HRESULT hr = RepositionForSetter();
    TracePrintf("\n- CMpg2TSDmx::put_CurrentStreamPTS\n");
    return hr;
}

// Seeks to a stream time. A negative value is added to the time of the last known position; if
// that is unknown or the sum is still negative, the start becomes 0.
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
    // Without a matching interval the timestamp comes from the plain conversion. The unset offset
    // does not last, since SetStartTime2 stores its own.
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

// Stores the new interval and wakes the thread to it with the run command, which a paused thread
// receives as well.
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
