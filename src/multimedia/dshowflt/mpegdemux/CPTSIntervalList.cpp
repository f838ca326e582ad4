/*
 * Keeps a doubly linked list of intervals, each tying a run of PTS values and a byte range to a
 * span of continuous stream time, and converts between the three. Recorded points extend, split,
 * merge or add intervals, and after such a change RecalculateStreamTime lays the stream times out
 * again from the head's start time, with one gap between neighbours. Start offsets must keep
 * ascending, while PTS may jump back and byte ranges may overlap. Methods that hold m_csIntervals
 * call others that take it again, so the lock must be recursive.
 */
#include "CPTSIntervalList.h"
#include "CAutoLock.h"
#include "PTSIntervalHelpers.h"
#include "Trace.h"
#include "TraceText.h"

namespace {

// How far back the times before a new point move when the point falls inside
// its predecessor's stream time although it lies beyond its bytes.
const LONGLONG kOverlapShift = 330000;
// A PTS this far below an interval's end, past its bytes, starts a new one.
const LONGLONG kDecreaseTicks = 45000;
// The largest PTS step back at which overlapping bytes still merge two
// intervals.
const LONGLONG kSmallBackStepTicks = 44999;
// Truncation keeps an end PTS that lies at most this far below the old one.
const LONGLONG kEndPTSSlackTicks = 90000;

// Trace lines cost nothing while tracing is off: their arguments are only
// formatted behind this test.
bool TraceOn()
{
    return (TraceFlags & TRACE_FLAG_ON) != 0;
}

// A position in a trace line, as "(pts=<ms>,off=<bytes>)".
#define POS_FMT "(pts=%s,off=%s)"
// Expands to two arguments that match the two %s of POS_FMT, and evaluates pos twice, so pass it
// an expression without side effects.
#define POS_ARGS(pos) PTSText((pos).pts), Int64Text((pos).offset)

// A point counts only when both halves are set; a half-set one would bring the unset marker into
// the comparisons and differences below.
bool IsPointSet(const StreamPos& pos)
{
    return IsValueSet(pos.pts) && IsValueSet(pos.offset);
}

LONGLONG Max(LONGLONG a, LONGLONG b)
{
    return a > b ? a : b;
}

LONGLONG Min(LONGLONG a, LONGLONG b)
{
    return a < b ? a : b;
}

// The start and end of a node for a search key.
LONGLONG StartOf(const PTSInterval* n, int key)
{
    // Any key other than PTS or offset reads the stream time, which matches the way the search
    // methods turn unknown keys into KEY_TIME.
    return key == CPTSIntervalList::KEY_PTS      ? n->nStartPTS
           : key == CPTSIntervalList::KEY_OFFSET ? n->nStartOffset
                                                 : n->nStartTime;
}

LONGLONG EndOf(const PTSInterval* n, int key)
{
    return key == CPTSIntervalList::KEY_PTS      ? n->nEndPTS
           : key == CPTSIntervalList::KEY_OFFSET ? n->nEndOffset
                                                 : n->nEndTime;
}

}  // namespace

CPTSIntervalList::CPTSIntervalList()
      : m_pHead(nullptr), m_nGap(DEFAULT_GAP_TICKS), m_bMapped(FALSE), m_nEndReachTicks(0)
{}

CPTSIntervalList::~CPTSIntervalList()
{
    Clear();
}

PTSInterval* CPTSIntervalList::AllocNode()
{
    return new PTSInterval();
}

LONGLONG CPTSIntervalList::GapTime() const
{
    return PTSDiffToTime(m_nGap);
}

// An unset or negative gap is ignored. The intervals keep their present times until the next
// RecalculateStreamTime, which spaces them by the new gap.
void CPTSIntervalList::SetTimeGap(LONGLONG t)
{
    if (!IsValueSet(t) || t < 0)
        return;
    m_nGap = TimeToPTSDiff(t);
}

void CPTSIntervalList::Clear()
{
    CAutoLock lock(&m_csIntervals);
    while (m_pHead) {
        PTSInterval* next = m_pHead->pNext;
        delete m_pHead;
        m_pHead = next;
    }
    m_bMapped = FALSE;
    m_nEndReachTicks = 0;
}

// Replaces the whole list with a known layout. Start offsets must strictly ascend, but a part's
// end may reach past the next part's start. Once m_bMapped is set, RecordJump leaves the list
// alone until Clear.
HRESULT CPTSIntervalList::SetParts(const Part* parts, int count)
{
    if (!parts || count < 1)
        return E_INVALIDARG;
    for (int i = 0; i < count; ++i) {
        if (!IsPointSet(parts[i].start) || !IsPointSet(parts[i].end))
            return E_INVALIDARG;
        if (i > 0 && parts[i].start.offset <= parts[i - 1].start.offset)
            return E_INVALIDARG;
    }
    // The new chain is built aside from m_pHead, so the old list stays whole until every part has
    // its node.
    CAutoLock lock(&m_csIntervals);
    PTSInterval* head = nullptr;
    PTSInterval* tail = nullptr;
    for (int i = 0; i < count; ++i) {
        PTSInterval* node = AllocNode();
        if (!node) {
            while (head) {
                PTSInterval* next = head->pNext;
                delete head;
                head = next;
            }
            return E_OUTOFMEMORY;
        }
        const Part& p = parts[i];
        node->nStartPTS = p.start.pts;
        node->nStartOffset = p.start.offset;
        node->nEndPTS = Max(p.end.pts, p.start.pts);
        // An interval spans at least one byte step: a part starting and ending at offset 500 is
        // stored as 500 to 501.
        node->nEndOffset = Max(p.end.offset, p.start.offset + 1);
        // Every part starts at time 0 with only its length set; RecalculateStreamTime below moves
        // each one behind its predecessor.
        node->nStartTime = 0;
        node->nEndTime = PTSDiffToTime(node->nEndPTS - node->nStartPTS);
        node->pPrev = tail;
        node->pNext = nullptr;
        if (tail)
            tail->pNext = node;
        else
            head = node;
        tail = node;
    }
    // Clear has to run before the two assignments after it: it deletes whatever m_pHead points to
    // and resets m_bMapped.
    Clear();
    m_pHead = head;
    m_bMapped = TRUE;
    RecalculateStreamTime();
    TraceIntervals("After CPTSIntervalList::SetParts", nullptr);
    return S_OK;
}

// Unlinks and deletes; the node must be in this list and the caller must hold the lock. Stream
// times are not closed up here, so callers re-chain them afterwards.
void CPTSIntervalList::RemoveNode(PTSInterval* node)
{
    if (node->pPrev)
        node->pPrev->pNext = node->pNext;
    else
        m_pHead = node->pNext;
    if (node->pNext)
        node->pNext->pPrev = node->pPrev;
    delete node;
}

void CPTSIntervalList::RemoveAfter(PTSInterval* node)
{
    while (node->pNext)
        RemoveNode(node->pNext);
}

// --- Queries ---------------------------------------------------------------

LONGLONG CPTSIntervalList::GetEndTime()
{
    CAutoLock lock(&m_csIntervals);
    PTSInterval* tail = GetLastInterval();
    // The extra reach is added to the answer only; the tail's own nEndTime stays as the chain
    // computed it.
    return tail ? tail->nEndTime + PTSDiffToTime(m_nEndReachTicks) : EMPTY_END_TIME;
}

// Takes no lock itself, so call it with m_csIntervals held. Null means the list is empty.
PTSInterval* CPTSIntervalList::GetLastInterval()
{
    PTSInterval* n = m_pHead;
    while (n && n->pNext)
        n = n->pNext;
    return n;
}

// Returns a pointer into the list, which stays good only until the next change, so callers keep
// the lock while they use it. The modes complement each other: containing includes both ends, the
// gap mode excludes both, and nearest is meant for values that the first two did not place.
PTSInterval* CPTSIntervalList::FindInterval(int key, int mode, LONGLONG value)
{
    CAutoLock lock(&m_csIntervals);
    if (key != KEY_PTS && key != KEY_OFFSET)
        key = KEY_TIME;
    // Offsets and times ascend along the list, so their walks may stop early.
    const bool bOrdered = key != KEY_PTS;

    if (mode == FIND_CONTAINING) {
        for (PTSInterval* n = m_pHead; n; n = n->pNext) {
            if (StartOf(n, key) <= value && value <= EndOf(n, key))
                return n;
            if (bOrdered && StartOf(n, key) > value)
                return nullptr;
        }
        return nullptr;
    }

    if (mode == FIND_IN_GAP_AFTER) {
        // A gap needs a successor, so values past the last interval are not found here and are
        // left to the nearest mode.
        for (PTSInterval* n = m_pHead; n && n->pNext; n = n->pNext) {
            if (EndOf(n, key) < value && value < StartOf(n->pNext, key))
                return n;
            if (bOrdered && EndOf(n, key) >= value)
                return nullptr;
        }
        return nullptr;
    }

    if (!m_pHead)
        return nullptr;
    // Nearest by offset or time looks at the ends of the list only.
    if (bOrdered)
        return StartOf(m_pHead, key) <= value ? GetLastInterval() : m_pHead;

    // Nearest by PTS. A distance involving an unset value is meaningless.
    if (!IsValueSet(value))
        return nullptr;
    PTSInterval* best = nullptr;
    LONGLONG bestDistance = 0;
    for (PTSInterval* n = m_pHead; n; n = n->pNext) {
        // From an interval starting at or below the value the distance is measured from its end,
        // otherwise from its start. For value 500, an interval 100 to 300 is 200 away and one from
        // 600 to 900 is 100 away, so the second wins. A containing interval gives zero or less,
        // and ties keep the earlier interval.
        LONGLONG distance = n->nStartPTS <= value ? value - n->nEndPTS : n->nStartPTS - value;
        if (!best || distance < bestDistance) {
            best = n;
            bestDistance = distance;
        }
    }
    return best;
}

// Unlike FindInterval, the end is exclusive here, so a value shared by one interval's end and the
// next one's start goes to the next. Null comes back only for an empty list.
PTSInterval* CPTSIntervalList::FindNearestInterval(int key, LONGLONG value)
{
    CAutoLock lock(&m_csIntervals);
    if (key != KEY_PTS && key != KEY_OFFSET)
        key = KEY_TIME;
    for (PTSInterval* n = m_pHead; n; n = n->pNext) {
        if (StartOf(n, key) <= value && value < EndOf(n, key))
            return n;
        if (key != KEY_PTS && StartOf(n, key) > value) {
            PTSInterval* p = n->pPrev;
            // In a gap the closer side wins and a tie goes to the later interval. With a gap from
            // 100 to 200, value 130 picks the earlier one (30 against 70) and value 150 the later
            // one. For a PTS there is no such choice: a value in no interval yields the last one.
            if (p && value - EndOf(p, key) < StartOf(n, key) - value)
                return p;
            return n;
        }
    }
    return GetLastInterval();
}

// Makes the byte at after.offset the start of a new part, by cutting the interval that holds it or
// by recognising an existing start. S_FALSE means that nothing was changed, because the list is
// mapped or empty.
HRESULT CPTSIntervalList::RecordJump(const StreamPos& before, const StreamPos& after)
{
    CAutoLock lock(&m_csIntervals);
    if (!IsPointSet(after))
        return E_INVALIDARG;
    if (m_bMapped)
        return S_FALSE;
    PTSInterval* n = m_pHead;
    // Stops on the last interval that starts at or before the jump, or on the head when the jump
    // lies before it.
    while (n && n->pNext && n->pNext->nStartOffset <= after.offset)
        n = n->pNext;
    if (!n)
        return S_FALSE;
    PTSInterval* part = n;
    if (n->nStartOffset < after.offset) {
        if (TraceOn())
            TracePrintf("\nCPTSIntervalList::RecordJump(" POS_FMT ", " POS_FMT ") splits %s", POS_ARGS(before),
                        POS_ARGS(after), FormatPTSInterval(n));
        PTSInterval* node = AllocNode();
        if (!node)
            return E_OUTOFMEMORY;
        // What lay in n's bytes from after on is the new part's.
        node->nStartPTS = after.pts;
        // With n covering bytes 0 to 1000 and a jump to 400, the new part gets 400 to 1000 and n
        // keeps 0 to 399. The PTS range starts as the single value after.pts and grows as later
        // points arrive.
        node->nStartOffset = after.offset;
        node->nEndPTS = after.pts;
        node->nEndOffset = Max(n->nEndOffset, after.offset + 1);
        // Zero is only a placeholder; RecalculateStreamTime below puts the part behind n on the
        // stream time line.
        node->nStartTime = 0;
        node->nEndTime = 0;
        node->pPrev = n;
        node->pNext = n->pNext;
        if (n->pNext)
            n->pNext->pPrev = node;
        n->pNext = node;
        n->nEndOffset = Max(after.offset - 1, n->nStartOffset);
    } else {
        // The jump is known (an earlier pass over the same bytes): the part
        // before may now reach further.
        part = n->pPrev;
    }
    // The part before ends where the pins delivered up to.
    if (part && IsPointSet(before) && before.offset < after.offset &&
        PTSDistanceTo(part, before.pts) <= CLOSE_PTS_TICKS && PTSWrapDelta(before.pts, part->nEndPTS) > 0) {
        // The end time is derived again from the new PTS length, because re-chaining moves
        // intervals but recomputes a length only for the tail.
        part->nEndPTS = Max(before.pts, part->nStartPTS);
        part->nEndTime = part->nStartTime + PTSDiffToTime(part->nEndPTS - part->nStartPTS);
    }
    RecalculateStreamTime();
    TraceIntervals("After CPTSIntervalList::RecordJump", part);
    return S_OK;
}

// True only for a list set by SetParts, and only when a single interval holds both the offset and
// the PTS. Ascending start offsets let the walk stop at the first interval beyond the offset.
BOOL CPTSIntervalList::IsMappedPosition(const StreamPos& pos)
{
    CAutoLock lock(&m_csIntervals);
    if (!m_bMapped || !IsPointSet(pos))
        return FALSE;
    for (PTSInterval* n = m_pHead; n && n->nStartOffset <= pos.offset; n = n->pNext)
        if (pos.offset <= n->nEndOffset && PTSDistanceTo(n, pos.pts) == 0)
            return TRUE;
    return FALSE;
}

// Tries the containing interval, then the gap between two, then the nearest edge. A PTS of zero or
// less, or an unset one, gives -1, which callers have to tell apart from a time.
LONGLONG CPTSIntervalList::ConvertPTSToTime(LONGLONG pts, const StreamPos& base)
{
    CAutoLock lock(&m_csIntervals);
    if (pts <= 0 || !IsValueSet(pts))
        return -1;

    if (PTSInterval* n = FindInterval(KEY_PTS, FIND_CONTAINING, pts))
        return n->nStartTime + PTSDiffToTime(pts - n->nStartPTS);

    if (PTSInterval* g = FindInterval(KEY_PTS, FIND_IN_GAP_AFTER, pts)) {
        PTSInterval* s = g->pNext;
        return Interpolate(pts, g->nEndPTS, s->nStartPTS, g->nEndTime, s->nStartTime);
    }

    // The PTS lies outside every interval and gap here, so the answer is clamped to the near edge:
    // the end time when the interval starts at or below it, the start time otherwise.
    if (PTSInterval* n = FindInterval(KEY_PTS, FIND_NEAREST, pts))
        return n->nStartPTS <= pts ? n->nEndTime : n->nStartTime;

    // Reached only with an empty list, since the nearest search finds an interval whenever there
    // is one and the PTS is set.
    if (IsValueSet(base.pts))
        return PTSDiffToTime(pts - base.pts);
    return PTSDiffToTime(pts);
}

// The reverse of ConvertPTSToTime, giving a byte offset as well. Times before the head or after
// the last interval are clamped to that interval's edge and still return S_OK; an empty list
// returns E_FAIL with a zero position.
HRESULT CPTSIntervalList::ConvertTimeToPos(LONGLONG time, StreamPos* out)
{
    if (!out)
        return E_POINTER;
    CAutoLock lock(&m_csIntervals);

    if (PTSInterval* n = FindInterval(KEY_TIME, FIND_CONTAINING, time)) {
        out->pts = n->nStartPTS + TimeToPTSDiff(time - n->nStartTime);
        // An interval without duration would divide by zero below. Otherwise the offset follows
        // the elapsed share of the time: bytes 0 to 1000 over times 0 to 200 put time 50 at byte
        // 250.
        if (n->nEndTime <= n->nStartTime)
            out->offset = n->nStartOffset;
        else
            out->offset =
                n->nStartOffset + (LONGLONG)((double)(n->nEndOffset - n->nStartOffset) *
                                             (double)(time - n->nStartTime) / (double)(n->nEndTime - n->nStartTime));
        return S_OK;
    }

    if (PTSInterval* g = FindInterval(KEY_TIME, FIND_IN_GAP_AFTER, time)) {
        PTSInterval* s = g->pNext;
        out->offset = Interpolate(time, g->nEndTime, s->nStartTime, g->nEndOffset, s->nStartOffset);
        out->pts = Interpolate(time, g->nEndTime, s->nStartTime, g->nEndPTS, s->nStartPTS);
        // S_FALSE tells the caller that the PTS does not rise across this gap, so the interpolated
        // PTS is not a value between ascending timestamps.
        return g->nEndPTS >= s->nStartPTS ? S_FALSE : S_OK;
    }

    if (!m_pHead) {
        out->pts = 0;
        out->offset = 0;
        return E_FAIL;
    }
    PTSInterval* n = time < m_pHead->nStartTime ? m_pHead : GetLastInterval();
    if (time < n->nStartTime) {
        out->pts = n->nStartPTS;
        out->offset = n->nStartOffset;
    } else {
        out->pts = n->nEndPTS;
        out->offset = n->nEndOffset;
    }
    return S_OK;
}

// --- Building the list -----------------------------------------------------

HRESULT CPTSIntervalList::RecordBasePTS(LONGLONG pts, LONGLONG time, LONGLONG offset, BOOL bUpdate)
{
    CAutoLock lock(&m_csIntervals);
    if (TraceOn())
        TracePrintf("\nPTSIntervalList::RecordBasePTS(PTS=%s, time=%s, offset=%s)", PTSText(pts), StreamTimeText(time),
                    Int64Text(offset));
    if (!IsValueSet(pts) || !IsValueSet(time) || !IsValueSet(offset))
        return E_INVALIDARG;

    PTSInterval* prev = FindInterval(KEY_OFFSET, FIND_CONTAINING, offset);
    if (!prev)
        prev = FindInterval(KEY_OFFSET, FIND_IN_GAP_AFTER, offset);
    // Past the end of the last byte range neither search succeeds, and the last interval is the
    // predecessor.
    if (!prev && m_pHead && offset >= m_pHead->nStartOffset) {
        prev = GetLastInterval();
        if (offset < prev->nStartOffset)
            prev = prev->pPrev;
    }
    // Where byte ranges overlap, the first node holding the offset may have
    // successors that start before it: insert after the last of them, so
    // that start offsets keep ascending.
    while (prev && prev->pNext && prev->pNext->nStartOffset <= offset)
        prev = prev->pNext;

    HRESULT hr = AddNewNode(prev, pts, time, offset, bUpdate);
    RecalculateStreamTime();
    return hr;
}

// A point close to prev's start or end only adjusts that edge; any other point gets its own node
// after prev. bUpdate lets the neighbouring interval be trimmed or moved to fit. The caller must
// choose prev so that start offsets keep ascending.
HRESULT CPTSIntervalList::AddNewNode(PTSInterval* prev, LONGLONG pts, LONGLONG time, LONGLONG offset, BOOL bUpdate)
{
    if (TraceOn()) {
        TracePrintf("\nCPTSIntervalList::AddNewNode(%s)", FormatPTSInterval(prev));
        TracePrintf("\n                            (PTS=%s,time=%s,off=%s)", PTSText(pts), StreamTimeText(time),
                    Int64Text(offset));
    }
    if (prev) {
        if (offset >= prev->nStartOffset && offset <= prev->nEndOffset &&
            IsClose(prev->nStartPTS, prev->nStartOffset, pts, offset))
            return UpdateStartInterval(prev, pts, time, offset, bUpdate);
        if (offset >= prev->nStartOffset && IsClose(prev->nEndPTS, prev->nEndOffset, pts, offset))
            return UpdateEnd(prev, pts, time, offset, bUpdate);
        if (offset < prev->nStartOffset && IsClose(prev->nStartPTS, prev->nStartOffset, pts, offset))
            return UpdateStartInterval(prev, pts, time, offset, bUpdate);
    }

    PTSInterval* node = AllocNode();
    if (!node)
        return E_OUTOFMEMORY;
    // Saved before prev is trimmed below, because the new node may inherit the rest of prev's
    // range.
    const LONGLONG prevEndPTS = prev ? prev->nEndPTS : INVALIDPTS;
    const LONGLONG prevEndOffset = prev ? prev->nEndOffset : INVALIDPTS;

    if (!prev) {
        node->pNext = m_pHead;
        if (m_pHead)
            m_pHead->pPrev = node;
        m_pHead = node;
    } else {
        if (bUpdate) {
            if (TraceOn())
                TracePrintf("\nAddNewNode: Update interval %s with PTS=%s,time=%s,off=%s", FormatPTSInterval(prev),
                            PTSText(pts), StreamTimeText(time), Int64Text(offset));
            // prev now ends at the new point; it cannot end before it starts.
            const LONGLONG end = Max(time, prev->nStartTime);
            // When prev's time has run out by the new point, or the point cuts into its bytes, the
            // end PTS is derived from the stream time between prev's start and the point.
            // Otherwise prev and everything before it move back in time and prev keeps its end
            // PTS.
            if (prev->nEndTime <= time || offset <= prev->nEndOffset) {
                prev->nEndPTS = prev->nStartPTS + TimeToPTSDiff(end - prev->nStartTime);
            } else {
                const LONGLONG shift = prev->nEndTime - time + kOverlapShift;
                for (PTSInterval* p = prev; p; p = p->pPrev) {
                    p->nStartTime -= shift;
                    p->nEndTime -= shift;
                }
            }
            if (offset < prev->nEndOffset)
                prev->nEndOffset = Max(offset - 1, prev->nStartOffset);
            UpdateEndTime(prev, Max(time, prev->nStartTime));
            if (TraceOn())
                TracePrintf("\nCPTSIntervalList::AddNewNode: Update previous interval to nEndPTS = %s, nEndTime=%s",
                            PTSText(prev->nEndPTS), StreamTimeText(prev->nEndTime));
        }
        // prev->pNext must be read only now: UpdateEndTime above may have merged the old successor
        // into prev and deleted it.
        node->pNext = prev->pNext;
        if (prev->pNext)
            prev->pNext->pPrev = node;
        prev->pNext = node;
    }

    node->nStartPTS = pts;
    node->nStartOffset = offset;
    node->nStartTime = time;
    // If prev reached beyond the point, the new node takes over the rest: with prev ending at byte
    // 1000 and offset 400 it covers 400 to 1000. Without bUpdate prev is not trimmed, so both then
    // cover those bytes, which is why the offset walks have to cope with overlaps.
    if (prevEndOffset <= offset) {
        node->nEndPTS = pts;
        node->nEndOffset = offset + 1;
    } else {
        node->nEndOffset = prevEndOffset;
        node->nEndPTS = Max(prevEndPTS, pts);
    }
    node->nEndTime = time + PTSDiffToTime(node->nEndPTS - pts);
    node->pPrev = prev;

    // The new node must be filled in and linked by now, as this compares it with its successor and
    // may merge the successor into it.
    if (node->pNext)
        RemoveSmallGap(node->pNext);
    if (!RecalculateStreamTime())
        TraceIntervals("CPTSIntervalList::AddNewNode (after update)", node);
    return S_OK;
}

HRESULT CPTSIntervalList::UpdateStartInterval(PTSInterval* node, LONGLONG pts, LONGLONG time, LONGLONG offset,
                                              BOOL bUpdatePrev)
{
    // PTS, time and offset are lowered independently, so the start never moves forward and a later
    // point leaves it unchanged. The node's end is not touched.
    node->nStartPTS = Min(node->nStartPTS, pts);
    node->nStartTime = Min(node->nStartTime, time);
    node->nStartOffset = Min(node->nStartOffset, offset);
    if (TraceOn())
        TracePrintf("\nCPTSIntervalList::UpdateStartInterval: Update startPos = %s", FormatPTSInterval(node));
    PTSInterval* p = node->pPrev;
    if (bUpdatePrev && p) {
        // p ends where node starts, never before its own start.
        p->nEndTime = Max(node->nStartTime, p->nStartTime);
        // The end PTS follows from the stream time that is left. The end offset below is cut to
        // one byte before the node: with the node starting at 400, an end of 500 becomes 399.
        p->nEndPTS = p->nStartPTS + TimeToPTSDiff(Max(time, p->nStartTime) - p->nStartTime);
        if (node->nStartOffset <= p->nEndOffset)
            p->nEndOffset = Max(node->nStartOffset - 1, p->nStartOffset);
        if (TraceOn())
            TracePrintf("\nCPTSIntervalList::UpdateStartInterval: Update previous interval end to %s",
                        FormatPTSInterval(p));
    }
    TraceIntervals("CPTSIntervalList::UpdateStartInterval (after update)", node);
    return S_OK;
}

HRESULT CPTSIntervalList::UpdateEnd(PTSInterval* node, LONGLONG pts, LONGLONG time, LONGLONG offset, BOOL bUpdateNext)
{
    node->nEndTime = Max(node->nEndTime, time);
    // A higher PTS decides the end time by its distance from the start and replaces the value just
    // taken from time, which therefore counts only when the PTS does not extend the node.
    if (pts > node->nEndPTS) {
        node->nEndPTS = pts;
        node->nEndTime = node->nStartTime + PTSDiffToTime(pts - node->nStartPTS);
    }
    node->nEndOffset = Max(node->nEndOffset, offset);
    if (TraceOn())
        TracePrintf("\nCPTSIntervalList::UpdateEnd: Update endPos = %s", FormatPTSInterval(node));
    PTSInterval* s = node->pNext;
    if (bUpdateNext && s) {
        // The successor moves as a whole, so its length stays.
        s->nEndTime += node->nEndTime - s->nStartTime;
        s->nStartTime = node->nEndTime;
    }
    TraceIntervals("CPTSIntervalList::UpdateEnd (after update)", node);
    return S_OK;
}

// Sets the end and pushes overlapped successors back, each keeping its length. With t at 100, a
// successor from 80 to 130 becomes 100 to 150, and a next one from 140 to 160 becomes 150 to 170.
void CPTSIntervalList::UpdateEndTime(PTSInterval* node, LONGLONG t)
{
    node->nEndTime = t;
    // A merge may have extended the node, so the successors have to be compared with its new end.
    if (RemoveSmallGap(node->pNext) == 0)
        t = node->nEndTime;
    for (PTSInterval* n = node->pNext; n; n = n->pNext) {
        if (n->nStartTime < t) {
            if (n->nEndTime != INVALIDPTS)
                n->nEndTime += t - n->nStartTime;
            n->nStartTime = t;
            t = n->nEndTime;
        }
    }
}

// Merges node into its predecessor when their timestamps nearly join, and returns 0 if it did, 1
// if not. After a 0 node is deleted, so callers must not touch it again; the predecessor always
// survives.
int CPTSIntervalList::RemoveSmallGap(PTSInterval* node)
{
    if (!node || !node->pPrev)
        return 1;
    PTSInterval* p = node->pPrev;
    const LONGLONG d = node->nStartPTS - p->nEndPTS;
    const bool bNear = node->nStartOffset < p->nEndOffset + CLOSE_OFFSET_BYTES;
    // Overlapping bytes allow a step back of up to 44999 ticks: an end of 90000 and a start of
    // 60000 merge. Otherwise the node must start near or before the predecessor's end, and the PTS
    // may step back by two gaps or forward by less than CLOSE_PTS_TICKS.
    const bool bMerge = (d >= -kSmallBackStepTicks && d <= -1 && p->nEndOffset > node->nStartOffset) ||
                        (d >= -2 * m_nGap && d <= 0 && bNear) || (d >= 0 && d < CLOSE_PTS_TICKS && bNear);
    if (!bMerge)
        return 1;

    TraceIntervals("RemoveSmallGap: About to remove an interval", p);
    if (TraceOn())
        TracePrintf("\nRemoveSmallGap: %s and %s are too close! combine them into one interval", FormatPTSInterval(p),
                    FormatPTSInterval(node));
    if (node->nEndPTS > p->nEndPTS) {
        p->nEndPTS = node->nEndPTS;
        p->nEndTime = p->nStartTime + PTSDiffToTime(p->nEndPTS - p->nStartPTS);
    }
    p->nEndOffset = Max(p->nEndOffset, node->nEndOffset);
    RemoveNode(node);
    return 0;
}

LONGLONG CPTSIntervalList::ChainedStartTime(const PTSInterval* prev, const PTSInterval* node) const
{
    // Across a 33-bit wrap the timestamps go on: the stream time follows
    // them exactly. Any other jump is bridged by one gap.
    if (IsPTSWrap(prev->nEndPTS, node->nStartPTS, CLOSE_PTS_TICKS))
        return prev->nEndTime + PTSDiffToTime(PTSWrapDelta(node->nStartPTS, prev->nEndPTS));
    return prev->nEndTime + GapTime();
}

// The head's start time is the fixed anchor; each successor is placed behind the one before it and
// keeps its length. One pass is enough because every interval is placed after its predecessor is
// final. Returns TRUE when anything moved.
BOOL CPTSIntervalList::RecalculateStreamTime()
{
    BOOL bMoved = FALSE;
    PTSInterval* n = m_pHead;
    for (; n && n->pNext; n = n->pNext) {
        PTSInterval* s = n->pNext;
        const LONGLONG start = ChainedStartTime(n, s);
        if (s->nStartTime != start) {
            // The end has to move first, while nStartTime still holds the old start.
            s->nEndTime += start - s->nStartTime;
            s->nStartTime = start;
            bMoved = TRUE;
        }
    }
    // n is the tail here, and non-null since something moved. Only its end time is derived afresh
    // from its PTS range.
    if (bMoved) {
        n->nEndTime = n->nStartTime + PTSDiffToTime(n->nEndPTS - n->nStartPTS);
        TraceIntervals("After RecalculateStreamTime", nullptr);
    }
    return bMoved;
}

// Takes in one observed position: it extends the nearest interval forward, opens a new one in a
// gap, or grows the head backwards. The first point of an empty list becomes a head at time 0.
void CPTSIntervalList::UpdateIntervalList(const StreamPos& pos)
{
    CAutoLock lock(&m_csIntervals);
    if (!IsPointSet(pos))
        return;

    BOOL bChanged = FALSE;
    PTSInterval* n = FindNearestInterval(KEY_OFFSET, pos.offset);
    if (!n) {
        AddNewNode(nullptr, pos.pts, 0, pos.offset, FALSE);
    } else if (n->nStartOffset <= pos.offset) {
        bChanged = SetEndInterval(n, pos);
    } else if (n->pPrev) {
        // The point lies in a gap and nearer to n, so it gets a node in front of n. That may merge
        // n away; bChanged stays FALSE, so n is not used again.
        AddNewNode(n->pPrev, pos.pts, n->nStartTime, pos.offset, FALSE);
    } else {
        // The head grows backwards.
        n->nStartOffset = pos.offset;
        // Only a lower PTS moves the start time, by the same step, so the end time still fits the
        // end PTS.
        if (pos.pts < n->nStartPTS) {
            n->nStartTime += PTSDiffToTime(pos.pts - n->nStartPTS);
            n->nStartPTS = pos.pts;
        }
        bChanged = TRUE;
    }
    RecalculateStreamTime();
    if (bChanged)
        TraceIntervals("After UpdateIntervalList", n);
}

// Extends node to pos. Returns TRUE only if node's own end grew; when the point went to another
// interval, or was dropped as a straggler, the result is FALSE.
BOOL CPTSIntervalList::SetEndInterval(PTSInterval* node, const StreamPos& pos)
{
    CAutoLock lock(&m_csIntervals);
    if (!node || !IsPointSet(pos))
        return FALSE;

    const LONGLONG g = GapTime();
    BOOL bChanged = FALSE;
    if (IsPTSWrap(node->nStartPTS, pos.pts, PTS_WRAP_TICKS / 4)) {
        // The point lies on the other side of a wrap: a node never spans one.
        // A straggler from before the wrap belongs to the part before; a
        // point after it starts the next part.
        if (PTSWrapDelta(pos.pts, node->nStartPTS) < 0 || pos.offset <= node->nEndOffset)
            return FALSE;
        if (TraceOn())
            TracePrintf("\nCPTSIntervalList::SetEndInterval(%s, " POS_FMT "). The timestamp wrapped",
                        FormatPTSInterval(node), POS_ARGS(pos));
        RecordBasePTS(pos.pts, node->nEndTime + g, pos.offset, FALSE);
        return FALSE;
    }
    if (pos.pts > node->nEndPTS) {
        node->nEndPTS = pos.pts;
        UpdateEndTime(node, node->nStartTime + PTSDiffToTime(pos.pts - node->nStartPTS));
        bChanged = TRUE;
    } else if (pos.pts + kDecreaseTicks < node->nEndPTS && pos.offset > node->nEndOffset) {
        // The timestamp went back by more than 0.5 s past the node's bytes.
        PTSInterval* s = node->pNext;
        // A successor that starts after pos in both PTS and offset is stretched back to pos, which
        // avoids a separate interval just before it. With an end PTS of 900000, a PTS of 850000
        // counts as a step back here, while 860000 stays within the 45000 ticks allowed.
        if (s && pos.pts < s->nStartPTS && pos.offset < s->nStartOffset) {
            s->nStartPTS = pos.pts;
            s->nStartOffset = pos.offset;
            s->nStartTime = node->nEndTime + g;
            s->nEndTime = s->nStartTime + PTSDiffToTime(s->nEndPTS - s->nStartPTS);
            RecalculateStreamTime();
        } else {
            if (TraceOn())
                TracePrintf("\nCPTSIntervalList::SetEndInterval(%s, " POS_FMT
                            "). The timestamp has decreased, so create a new interval",
                            FormatPTSInterval(node), POS_ARGS(pos));
            RecordBasePTS(pos.pts, node->nEndTime + g, pos.offset, FALSE);
        }
        return FALSE;
    }

    // Also reached when the PTS stepped back only a little: the bytes then grow while the higher
    // end PTS is kept.
    if (pos.offset > node->nEndOffset) {
        node->nEndOffset = pos.offset;
        bChanged = TRUE;
        // Every successor that now starts inside node's bytes is absorbed or
        // starts at pos, so that start offsets keep ascending.
        PTSInterval* s = node->pNext;
        while (s && s->nStartOffset < pos.offset) {
            // Saved first, because RemoveNode deletes s.
            PTSInterval* next = s->pNext;
            if (node->nStartPTS <= s->nEndPTS) {
                node->nEndPTS = s->nEndPTS;
                if (node->nEndPTS != INVALIDPTS)
                    node->nEndTime = node->nStartTime + PTSDiffToTime(node->nEndPTS - node->nStartPTS);
                RemoveNode(s);
            } else {
                if (TraceOn())
                    TracePrintf("\nCPTSIntervalList::UpdateEndOffset: I should merge intervals %s and %s, but "
                                "nStartPTS>nEndPTS",
                                FormatPTSInterval(node), FormatPTSInterval(s));
                s->nStartOffset = pos.offset;
                s->nEndOffset = Max(s->nEndOffset, pos.offset);
            }
            s = next;
        }
        RecalculateStreamTime();
        TraceIntervals("After CPTSIntervalList::UpdateEndOffset", node);
    }
    RecalculateStreamTime();
    return bChanged;
}

// Makes stream time count from base for the intervals before it, so their times become negative:
// one starting 90000 ticks below base.pts starts at minus the time of 90000 ticks. Intervals whose
// PTS is not below base.pts are skipped.
void CPTSIntervalList::OnSetBasePos(StreamPos base)
{
    CAutoLock lock(&m_csIntervals);
    if (TraceOn())
        TracePrintf("\nCPTSIntervalList::OnSetBasePos(" POS_FMT ")", POS_ARGS(base));
    if (base.pts < 0 || !IsValueSet(base.pts)) {
        TracePrintf(" - don't do anything because basePos.pts seems invalid");
        return;
    }
    for (PTSInterval* n = m_pHead; n && n->nStartOffset < base.offset; n = n->pNext) {
        if (n->nStartPTS < base.pts) {
            n->nStartTime = PTSDiffToTime(n->nStartPTS - base.pts);
            n->nEndTime = PTSDiffToTime(n->nEndPTS - base.pts);
        }
    }
    // Keeps the head's new time and chains all later intervals from it, including those skipped
    // above.
    RecalculateStreamTime();
    TraceIntervals("After OnSetBasePos", nullptr);
}

// Moves the start of the list to pos and then makes that start time 0. Subtracting the same amount
// from every interval keeps the lengths and gaps that RecalculateStreamTime has just set.
void CPTSIntervalList::SetStreamBasePosition(const StreamPos& pos)
{
    CAutoLock lock(&m_csIntervals);
    if (TraceOn())
        TracePrintf("\nSetStreamBasePosition(" POS_FMT ")", POS_ARGS(pos));
    TraceIntervals("Before SetStreamBasePosition", nullptr);
    if (!IsPointSet(pos))
        return;
    SetStartPTSIntervalList(pos);
    RecalculateStreamTime();
    if (m_pHead) {
        const LONGLONG t0 = m_pHead->nStartTime;
        for (PTSInterval* n = m_pHead; n; n = n->pNext) {
            n->nStartTime -= t0;
            n->nEndTime -= t0;
        }
    }
    TraceIntervals("After SetStreamBasePosition", nullptr);
}

void CPTSIntervalList::SetStartPTSIntervalList(const StreamPos& pos)
{
    CAutoLock lock(&m_csIntervals);
    if (!IsPointSet(pos))
        return;
    // Each pass either discards the head or returns. A head is discarded only if it has a
    // successor, so a list that had intervals keeps at least one; an empty list stays empty.
    while (PTSInterval* h = m_pHead) {
        // Where byte ranges overlap, h may reach beyond the start of its
        // successor: once that successor starts at or before pos, h lies
        // before the new start whatever its end.
        if (h->pNext && pos.offset >= h->pNext->nStartOffset) {
            if (TraceOn())
                TracePrintf("\nCPTSIntervalList::SetStartPTSIntervalList: discarding interval (StartPTS=%s, "
                            "offset=%s, StartTime=%s). New start offset=%s",
                            PTSText(h->nStartPTS), Int64Text(h->nStartOffset), StreamTimeText(h->nStartTime),
                            Int64Text(pos.offset));
            RemoveNode(h);
            continue;
        }
        if (pos.offset <= h->nEndOffset) {
            if (pos.pts <= h->nStartPTS || IsClose(h->nStartPTS, h->nStartOffset, pos.pts, pos.offset))
                UpdateStart(h, pos);
            else
                RecordBasePTS(pos.pts, h->nStartTime, pos.offset, TRUE);
            RecalculateStreamTime();
            TraceIntervals("After CPTSIntervalList::SetStartPTSIntervalList1", nullptr);
            return;
        }
        // pos lies past the head's bytes but before any successor, so the head itself is moved to
        // start there.
        UpdateStart(h, pos);
        RecalculateStreamTime();
        TraceIntervals("After CPTSIntervalList::SetStartPTSIntervalList2", nullptr);
        return;
    }
}

// Moves the start to pos in either direction and shifts the start time by the PTS step. Callers
// re-chain the successors afterwards.
void CPTSIntervalList::UpdateStart(PTSInterval* node, const StreamPos& pos)
{
    if (TraceOn())
        TracePrintf("\nUpdateStart(%s, " POS_FMT ")", FormatPTSInterval(node), POS_ARGS(pos));
    node->nStartOffset = pos.offset;
    node->nEndOffset = Max(node->nEndOffset, pos.offset);
    node->nStartTime += PTSDiffToTime(pos.pts - node->nStartPTS);
    node->nStartPTS = pos.pts;
    if (node->nEndPTS < pos.pts) {
        // The new start lies past the old end PTS, so the old length means nothing and the
        // interval gets a length of one gap instead.
        node->nEndPTS = pos.pts + m_nGap;
        node->nEndTime = node->nStartTime + GapTime();
    }
    // The start moved by its PTS step; the end time cannot lie before it.
    node->nEndTime = Max(node->nEndTime, node->nStartTime);
}

// Makes pos the end of the list: the interval it belongs to is cut, extended or followed by a new
// one, and everything after it is removed.
void CPTSIntervalList::SetEndPTSIntervalList(const StreamPos& pos)
{
    CAutoLock lock(&m_csIntervals);
    TraceIntervals("Before CPTSIntervalList::SetEndPTSIntervalList", nullptr);
    if (!IsPointSet(pos) || !m_pHead)
        return;

    PTSInterval* n = FindInterval(KEY_OFFSET, FIND_CONTAINING, pos.offset);
    if (!n) {
        n = FindInterval(KEY_OFFSET, FIND_IN_GAP_AFTER, pos.offset);
        // In a gap, a PTS no later than the end of the interval before cannot extend that
        // interval, so the point is matched with the one after the gap.
        if (n && pos.pts <= n->nEndPTS)
            n = n->pNext;
    }
    if (!n)
        n = pos.offset >= m_pHead->nStartOffset ? GetLastInterval() : m_pHead;

    if (pos.offset < n->nEndOffset) {
        // The new end lies inside n, or before it: n ends at pos.
        if (TraceOn())
            TracePrintf(
                "\nCPTSIntervalList::SetEndPTSIntervalList: truncating interval %s and setting the end to " POS_FMT,
                FormatPTSInterval(n), POS_ARGS(pos));
        n->nEndOffset = pos.offset;
        // pos may lie before the interval altogether; lowering the start as well keeps it from
        // lying after the end.
        n->nStartOffset = Min(n->nStartOffset, pos.offset);
        n->nEndPTS = pos.pts;
        n->nStartPTS = Min(n->nStartPTS, pos.pts);
        n->nEndTime = n->nStartTime + PTSDiffToTime(n->nEndPTS - n->nStartPTS);
        RemoveAfter(n);
    } else if (pos.pts < n->nStartPTS || n->nEndPTS > pos.pts + CLOSE_PTS_TICKS) {
        // The end belongs to a new interval after n; nothing lies beyond it.
        if (TraceOn())
            TracePrintf(pos.pts < n->nStartPTS
                            ? "\nCPTSIntervalList::SetEndPTSIntervalList: Setting end of %s to " POS_FMT
                              ", but the end PTS is less than startPTS, so I am calling RecordBasePTS instead"
                            : "\nCPTSIntervalList::SetEndPTSIntervalList: Setting end of %s to " POS_FMT
                              ", but the new end PTS is less than endPTS, so I am calling RecordBasePTS instead",
                        FormatPTSInterval(n), POS_ARGS(pos));
        // The later intervals go first, so that the recorded point ends up at the end of the list.
        RemoveAfter(n);
        RecordBasePTS(pos.pts, n->nEndTime, pos.offset, FALSE);
    } else {
        n->nEndOffset = pos.offset;
        if (pos.pts > n->nEndPTS || n->nEndPTS - pos.pts > kEndPTSSlackTicks) {
            n->nEndPTS = pos.pts;
            n->nEndTime = n->nStartTime + PTSDiffToTime(n->nEndPTS - n->nStartPTS);
        }
        RemoveAfter(n);
    }
    RecalculateStreamTime();
    TraceIntervals("After CPTSIntervalList::SetEndPTSIntervalList", nullptr);
}

// Cuts the interval holding pos when the PTS there jumps well past its end, and starts a new one
// at the given stream time. A point at the interval's first byte, outside its bytes or without
// such a jump is recorded as an ordinary position.
void CPTSIntervalList::RecordSplitPoint(const StreamPos& pos, LONGLONG time)
{
    CAutoLock lock(&m_csIntervals);
    if (!IsPointSet(pos) || !IsValueSet(time))
        return;

    PTSInterval* n = FindInterval(KEY_OFFSET, FIND_CONTAINING, pos.offset);
    if (!n || pos.offset <= n->nStartOffset || pos.pts <= n->nEndPTS + CLOSE_PTS_TICKS) {
        UpdateIntervalList(pos);
        return;
    }
    PTSInterval* node = AllocNode();
    if (!node)
        return;

    // Kept because the cut drops everything from pos on; it is fed back at the end.
    const StreamPos oldEnd = {n->nEndPTS, n->nEndOffset};
    // Leaves exactly one gap before the new node: with time 200 and a gap of 10, n ends at 190, so
    // re-chaining puts the node at 200 again. If n starts later than 190 it is left without
    // duration and the node moves to one gap after that start.
    n->nEndTime = Max(time - GapTime(), n->nStartTime);
    n->nEndOffset = pos.offset - 1;
    n->nEndPTS = n->nStartPTS + TimeToPTSDiff(n->nEndTime - n->nStartTime);

    node->nStartPTS = pos.pts;
    node->nStartOffset = pos.offset;
    node->nStartTime = time;
    node->nEndPTS = pos.pts;
    node->nEndOffset = pos.offset + 1;
    node->nEndTime = time;
    // After the last node that starts at or before pos, so that start offsets
    // keep ascending where byte ranges overlap.
    PTSInterval* at = n;
    while (at->pNext && at->pNext->nStartOffset <= pos.offset)
        at = at->pNext;
    node->pPrev = at;
    node->pNext = at->pNext;
    if (at->pNext)
        at->pNext->pPrev = node;
    at->pNext = node;

    RecalculateStreamTime();
    // The new node spans only one byte step so far. Recording the old end again lets the normal
    // rules extend the node over the remaining bytes or open another interval for them.
    UpdateIntervalList(oldEnd);
}

// Only ever moves the start back: an offset or PTS above the present one is ignored, each on its
// own. The start time follows the PTS step.
void CPTSIntervalList::SetStartInterval(PTSInterval* node, const StreamPos& pos)
{
    CAutoLock lock(&m_csIntervals);
    if (!node || !IsPointSet(pos))
        return;
    PTSInterval* p = node->pPrev;
    // The start moves back, but not before the predecessor's start offset.
    const LONGLONG offset = p ? Max(pos.offset, p->nStartOffset) : pos.offset;
    if (offset < node->nStartOffset)
        node->nStartOffset = offset;
    if (pos.pts < node->nStartPTS) {
        node->nStartTime += PTSDiffToTime(pos.pts - node->nStartPTS);
        node->nStartPTS = pos.pts;
    }
    if (p && node->nStartTime < p->nEndTime) {
        if (TraceOn())
            TracePrintf("\nCPTSIntervalList::SetStartInterval: overlapping intervals %s and %s. Call UpdateEndTime to "
                        "slide the remaining intervals",
                        FormatPTSInterval(p), FormatPTSInterval(node));
        // Passing p's own end leaves p's length alone and slides the following intervals behind
        // it. This can also merge node into p, so node must not be used after it.
        UpdateEndTime(p, p->nEndTime);
    }
    RecalculateStreamTime();
}

// The interval equal to marked is flagged with ***; null flags none. marked is only compared, not
// read.
void CPTSIntervalList::TraceIntervals(const char* label, const PTSInterval* marked)
{
    if (!TraceOn())
        return;
    CAutoLock lock(&m_csIntervals);
    TracePrintf("\n%s: Intervals list:", label);
    for (const PTSInterval* n = m_pHead; n; n = n->pNext)
        TracePrintf("\n         %s%s", FormatPTSInterval(n), n == marked ? " ***" : "");
}
