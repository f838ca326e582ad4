/*
 * Converts byte offsets of the input to stream times and back by way of a list of intervals, each
 * tying offset, timestamp and time together at its two ends. ByteToTime answers from a cache or
 * probes the input for a timestamp and lets ByteToTime3 place it; that step may also update the
 * list, so one lookup can change later answers. TimeToByte takes an estimate and bounds from the
 * list and narrows them with the pins' sync points, while ConvertTimeToPos looks for a timestamp.
 * The base-position and cache locks are released before the list is consulted.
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
// Byte and time conversion.

namespace {

// The byte-to-time cache reuses a neighbour's time this long after a miss.
const DWORD NEAR_CONVERSION_WINDOW_MS = 1000;
// Each refinement step of TimeToByte moves the estimate at least this far.
const LONGLONG REFINE_STEP_BYTES = 10000;
// Caps the refinement loop in TimeToByte, so it ends even if the pins' sync points keep offering
// new bounds.
const int MAX_REFINE_STEPS = 4096;
// After a timestamp from past a discontinuity, stream time resumes this long
// after the interval's end (1 s).
const LONGLONG PAST_DISCONTINUITY_TIME = 10000000;

}  // namespace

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
        // A neighbour's time is accepted just within the window after a miss, so a burst of nearby
        // queries need not probe the input each time. The unsigned subtraction survives the wrap
        // of GetTickCount: 5 minus 0xFFFFFFFB is 10.
        const BOOL bExact = !(bNearOk && GetTickCount() - m_nLastByteToTimeMiss <= NEAR_CONVERSION_WINDOW_MS);
        if (m_ByteToTimeCache.Lookup(offset, time, bExact))
            return S_OK;
        // Stamped before the probe, so other threads may accept a neighbour while this one is
        // still working.
        m_nLastByteToTimeMiss = GetTickCount();
    }
    StreamPos pos = {INVALIDPTS, offset};
    HRESULT hr = GetPos(offset, &pos);
    if (FAILED(hr)) {
        TracePrintf("\nCMpg2TSDmx::ByteToTime: GetPos(%s) failed %s!!!!", Int64Text(offset), TraceHResult(hr));
        // A failed probe is not passed on to the caller. The record is reset in case GetPos
        // changed it, and ByteToTime3 then works from the offset alone; that result is cached like
        // any other.
        pos = {INVALIDPTS, offset};
    }
    ByteToTime3(&pos, time);
    CAutoLock lock(&m_csByteToTime);
    m_ByteToTimeCache.Insert(offset, *time);
    return S_OK;
}

// The offset decides the case: inside an interval, in a gap between two, outside them all, or no
// intervals yet. A timestamp that continues its interval takes precedence over interpolation by
// offset. With a null argument nothing is written.
void CMpg2TSDmx::ByteToTime3(const StreamPos* pos, LONGLONG* time)
{
    if (!pos || !time)
        return;
    // Needed just when the list is empty: the first timestamp set among stream base, base and
    // first position becomes time zero.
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
        if (PTSInterval* n = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET,
                                                         CPTSIntervalList::FIND_CONTAINING, pos->offset)) {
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
                // A timestamp below the interval's start at an offset inside it means that the
                // count restarted. For an interval from 900000 to 1800000 ticks starting at time
                // 0, the answer is 10 s for its length plus 1 s, or 110000000. An interval without
                // an end timestamp gives its start time.
                TracePrintf("\nCMpg2TSDmx::ByteToTime3(%s, searched past discontinuity) Returned %s (nStartPTS=%s, "
                            "nStartTime=%s, nStartOffset=%s)",
                            FormatStreamPos(pos), StreamTimeText(*time), PTSText(n->nStartPTS),
                            StreamTimeText(n->nStartTime), Int64Text(n->nStartOffset));
                m_IntervalList.RecordBasePTS(pos->pts, *time, pos->offset, FALSE);
            }
        } else if (PTSInterval* g = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET,
                                                                CPTSIntervalList::FIND_IN_GAP_AFTER, pos->offset)) {
            PTSInterval* m = g->pNext;
            // The time suggested by the offset's place in the gap. It serves when there is no
            // timestamp, or when the timestamp falls back behind the earlier interval's end and is
            // not close to it.
            const LONGLONG across =
                Interpolate(pos->offset, g->nEndOffset, m->nStartOffset, g->nEndTime, m->nStartTime);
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
                // The timestamp continues the earlier interval, so time is counted from that
                // interval's start and its end moves up to this position.
                m_IntervalList.SetEndInterval(g, *pos);
            }
        } else if (PTSInterval* e = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET,
                                                                CPTSIntervalList::FIND_NEAREST, pos->offset)) {
            if (pos->offset < e->nStartOffset) {
                *time = e->nStartTime;
            } else {
                // Past the known end, a later timestamp moves the end first, so the end time read
                // below is taken after that update. Without one the answer stays at the known end.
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

// Finds the nearest known positions around pos. A starts at the stream base and rises to the
// largest offset before it; B starts at the available length and falls to the smallest offset
// after it. If two selected pins offer 4000 and 7000 before and 9000 and 12000 after, the result
// is 7000 and 9000.
void CMpg2TSDmx::GetSyncPointRange(const StreamPos* pos, LONGLONG available, StreamPos* A, StreamPos* B)
{
    {
        CAutoLock lock(&m_csBasePos);
        *A = m_nStreamBasePos;
    }
    *B = {MAX_INT64, available};
    ForEachPin([&](IDmxOutputPin* pin) {
        LockedOffsetMap* sync = pin->IsStreamSelected() ? pin->GetSyncPoints() : nullptr;
        StreamPos before, after;
        if (!sync || !sync->FindBracket(*pos, &before, &after))
            return;
        if (IsValueSet(before.offset) && (!IsValueSet(A->offset) || before.offset > A->offset))
            *A = before;
        if (IsValueSet(after.offset) && after.offset < B->offset)
            *B = after;
    });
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
    // An input that cannot tell its length is treated as endless. The value is set again because
    // the failed call may have changed it.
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
    // This estimate stands just when the list is empty; otherwise one of the branches below
    // replaces both of its parts.
    StreamPos pos = {(IsValueSet(base.pts) ? base.pts : 0) + TimeToPTSDiff(time), MAX_INT64};
    StreamPos lo = {INVALIDPTS, INVALIDPTS}, hi = {INVALIDPTS, INVALIDPTS};
    {
        CAutoLock lock(m_IntervalList.GetLock());
        if (PTSInterval* n =
                m_IntervalList.FindInterval(CPTSIntervalList::KEY_TIME, CPTSIntervalList::FIND_CONTAINING, time)) {
            // Inside an interval the timestamp is counted from the interval's start while the
            // offset is only estimated, and the interval's two ends become the bounds.
            pos.pts = n->nStartPTS + TimeToPTSDiff(time - n->nStartTime);
            pos.offset = Interpolate(time, n->nStartTime, n->nEndTime, n->nStartOffset, n->nEndOffset);
            lo = {n->nStartPTS, n->nStartOffset};
            hi = {n->nEndPTS, n->nEndOffset};
        } else if (PTSInterval* g = m_IntervalList.FindInterval(CPTSIntervalList::KEY_TIME,
                                                                CPTSIntervalList::FIND_IN_GAP_AFTER, time)) {
            PTSInterval* m = g->pNext;
            // In a gap the timestamp continues from the earlier interval as if nothing had broken
            // off, and the edges of the gap are the bounds.
            pos.pts = g->nEndPTS + TimeToPTSDiff(time - g->nEndTime);
            pos.offset = Interpolate(time, g->nEndTime, m->nStartTime, g->nEndOffset, m->nStartOffset);
            lo = {g->nEndPTS, g->nEndOffset};
            hi = {m->nStartPTS, m->nStartOffset};
        } else if (PTSInterval* e =
                       m_IntervalList.FindInterval(CPTSIntervalList::KEY_TIME, CPTSIntervalList::FIND_NEAREST, time)) {
            // Outside the intervals the estimate is held at the nearest known edge and not
            // extrapolated. Beyond that edge the upper side is left open; before it the lower
            // bound is byte 0 without a timestamp.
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
        // The target timestamp is earlier than the sync point below the estimate, so the estimate
        // lies too far on: A becomes the upper bound and the estimate moves back. From offset
        // 1005000, an interpolated 998000 would move just 7000 bytes, so 995000 is taken.
        if (IsValueSet(A.pts) && pos.pts < A.pts && IsValueSet(lo.pts) && IsStreamPosBefore(lo, A) &&
            IsStreamPosBefore(A, hi)) {
            hi = A;
            const LONGLONG n = Interpolate(pos.pts, lo.pts, A.pts, lo.offset, A.offset);
            const LONGLONG next = n <= pos.offset - REFINE_STEP_BYTES ? n : pos.offset - REFINE_STEP_BYTES;
            // A step past the bound is dropped, and the last estimate stands.
            if (next < lo.offset)
                break;
            pos.offset = next;
        } else if (IsValueSet(B.pts) && pos.pts > B.pts && IsStreamPosBefore(lo, B) && IsStreamPosBefore(B, hi)) {
            // The mirror case: the target is later than the sync point above the estimate, so B
            // becomes the lower bound and the estimate moves forward.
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
    // The bracket of the last pass may be tighter than the bounds, so it replaces them where it
    // lies inside.
    if (IsValueSet(A.offset) && IsStreamPosBefore(lo, A))
        lo = A;
    if (IsValueSet(B.offset) && IsValueSet(B.pts) && IsStreamPosBefore(B, hi))
        hi = B;
    // With both bounds known the offset is interpolated by timestamp: between {90000, 1000000} and
    // {180000, 2000000}, 135000 gives 1500000. The strict order of the timestamps rules out a
    // division by zero, and the product is formed in double because bytes times ticks can exceed
    // 64 bits.
    if (IsValueSet(hi.pts) && IsValueSet(lo.pts) && IsValueSet(lo.offset) && IsValueSet(hi.offset) && lo.pts < hi.pts &&
        lo.pts <= pos.pts && pos.pts <= hi.pts) {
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
    // An unset time asks for the stream base's timestamp; the offset is left alone.
    if (!IsValueSet(time)) {
        pos->pts = base.pts;
        return S_OK;
    }
    // The list works on a copy, so a lookup without a result leaves the caller's record unchanged.
    StreamPos estimate = *pos;
    const HRESULT r = m_IntervalList.ConvertTimeToPos(time, &estimate);
    if (r == S_OK) {
        pos->pts = estimate.pts;
        return S_OK;
    }
    // S_FALSE offers an estimated offset to probe. If the probe answers S_OK, the whole record is
    // replaced by what was found there; otherwise the calculation below takes over.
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
    // The last resort assumes an unbroken count from the base: a time of 20000000 is 180000 ticks,
    // which on a base of 900000 gives 1080000. Just the timestamp is set.
    pos->pts = TimeToPTSDiff(time) + (IsValueSet(base.pts) ? base.pts : 0);
    return S_OK;
}
