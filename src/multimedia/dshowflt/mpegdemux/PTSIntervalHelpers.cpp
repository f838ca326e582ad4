/*
 * Interpolates between positions, compares them within tolerances, formats them for traces and
 * measures a PTS against an interval. Unset values are handled up front: Interpolate falls back to
 * y0, the closeness tests say FALSE, and the text helpers print a sentinel's name. Formatted texts
 * live in per-thread rings of buffers, so callers free nothing but must use a text before its slot
 * comes round again.
 */
#include "PTSIntervalHelpers.h"
#include "StreamPos.h"
#include "Trace.h"
#include "TraceText.h"
#include <cstdio>

namespace {

// |a - b| <= limit for set values, without the overflow of a plain
// subtraction (the distance is taken in unsigned arithmetic).
bool WithinDistance(LONGLONG a, LONGLONG b, LONGLONG limit)
{
    // The limit must not be negative, as the cast below would make it huge.
    ULONGLONG distance = a >= b ? (ULONGLONG)a - (ULONGLONG)b : (ULONGLONG)b - (ULONGLONG)a;
    return distance <= (ULONGLONG)limit;
}

}  // namespace

LONGLONG Interpolate(LONGLONG x, LONGLONG x0, LONGLONG x1, LONGLONG y0, LONGLONG y1)
{
    if (!IsValueSet(x) || !IsValueSet(x0) || !IsValueSet(x1) || !IsValueSet(y0) || !IsValueSet(y1))
        return y0;
    if (x0 >= x1)
        return y0;
    // With x0 = 100, x1 = 200, y0 = 0 and y1 = 1000, x = 150 gives 500. An x outside the range is
    // not clamped: 250 gives 1500.
    double r = (double)(x - x0) / (double)(x1 - x0);
    return y0 + (LONGLONG)((double)(y1 - y0) * r);
}

BOOL IsClose(LONGLONG pts1, LONGLONG offset1, LONGLONG pts2, LONGLONG offset2)
{
    if (!IsValueSet(pts1) || !IsValueSet(pts2))
        return FALSE;
    return WithinDistance(pts1, pts2, CLOSE_PTS_TICKS) && IsCloseOffset(offset1, offset2);
}

BOOL IsCloseOffset(LONGLONG offset1, LONGLONG offset2)
{
    if (!IsValueSet(offset1) || !IsValueSet(offset2))
        return FALSE;
    return WithinDistance(offset1, offset2, CLOSE_OFFSET_BYTES);
}

namespace {

const int kValueSize = 30;

// The next of Slots buffers of the calling thread, used in turn. Each helper
// has rings of its own (the Tag), so one helper's results are not overwritten
// by another's.
template <int Tag, int Slots, int Size> char* NextThreadBuffer()
{
    static thread_local char t_text[Slots][Size];
    static thread_local int t_next;
    char* out = t_text[t_next];
    // With 16 slots a text lasts until the 16th further call of the same helper on this thread, so
    // one trace statement can hold several.
    t_next = (t_next + 1) % Slots;
    return out;
}

// A sentinel's name, or null for a set value.
const char* SentinelName(LONGLONG v)
{
    if (v == MAX_INT64)
        return "MAX_INT64";
    if (v == INVALIDPTS)
        return "MIN_INT64";
    return nullptr;
}

char* PTSTextTo(char* out, int size, LONGLONG pts)
{
    if (const char* name = SentinelName(pts)) {
        snprintf(out, size, "%s", name);
        return out;
    }
    const LONGLONG kLimit = 0x3FFFFFFFFFFFFFFFLL;  // 2^62 - 1
    // 90 ticks make a millisecond: 180000 becomes 2000.
    LONGLONG ms = pts <= -kLimit ? -2000000000 : pts >= kLimit ? 2000000000 : pts / 90;
    return MsTextTo(out, size, ms);
}

char* StreamTimeTextTo(char* out, int size, LONGLONG time)
{
    if (const char* name = SentinelName(time)) {
        snprintf(out, size, "%s", name);
        return out;
    }
    return MsTextTo(out, size, time / 10000);
}

}  // namespace

const char* PTSText(LONGLONG pts)
{
    // Sentinel names are literals, returned even with tracing off and without using up a slot.
    if (const char* name = SentinelName(pts))
        return name;
    if (!(TraceFlags & TRACE_FLAG_ON))
        return "";
    return PTSTextTo(NextThreadBuffer<0, 16, kValueSize>(), kValueSize, pts);
}

const char* StreamTimeText(LONGLONG time)
{
    if (const char* name = SentinelName(time))
        return name;
    if (!(TraceFlags & TRACE_FLAG_ON))
        return "";
    return StreamTimeTextTo(NextThreadBuffer<1, 16, kValueSize>(), kValueSize, time);
}

const char* FormatPTSInterval(const PTSInterval* node)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return "";
    if (!node)
        return "NULL";
    // The parts go into local buffers, so that formatting a node does not use up slots of PTSText
    // and StreamTimeText. Six parts of at most 29 characters and 16 fixed ones make 190, which
    // fits the 200.
    char v[6][kValueSize];
    char* out = NextThreadBuffer<2, 2, 200>();
    snprintf(out, 200, "(pts=%s,%s,%s)(pts=%s,%s,%s)", PTSTextTo(v[0], kValueSize, node->nStartPTS),
             StreamTimeTextTo(v[1], kValueSize, node->nStartTime), Int64TextTo(v[2], kValueSize, node->nStartOffset),
             PTSTextTo(v[3], kValueSize, node->nEndPTS), StreamTimeTextTo(v[4], kValueSize, node->nEndTime),
             Int64TextTo(v[5], kValueSize, node->nEndOffset));
    return out;
}

const char* FormatStreamPos(const StreamPos* pos)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return "";
    char* out = NextThreadBuffer<3, 4, 50>();
    if (!pos) {
        snprintf(out, 50, "NULL");
        return out;
    }
    char pts[kValueSize];
    char offset[kValueSize];
    snprintf(out, 50, "(pts=%s,off=%s)", PTSTextTo(pts, kValueSize, pos->pts),
             Int64TextTo(offset, kValueSize, pos->offset));
    return out;
}

LONGLONG PTSFromNodeStart(const PTSInterval* node, LONGLONG pts)
{
    // Inside the node the plain difference is the answer: start 1000 and PTS 3000 give 2000. A
    // node whose end PTS is below its start never passes this test and depends on PTSWrapDelta.
    if (pts >= node->nStartPTS && pts <= node->nEndPTS)
        return pts - node->nStartPTS;
    return PTSWrapDelta(pts, node->nStartPTS);
}

LONGLONG PTSDistanceTo(const PTSInterval* node, LONGLONG pts)
{
    if (pts >= node->nStartPTS && pts <= node->nEndPTS)
        return 0;
    // The distance to the start is tried first and the one past the end only when that is not
    // positive; if neither is, the result is 0, so it is never negative.
    const LONGLONG before = PTSWrapDelta(node->nStartPTS, pts);
    if (before > 0)
        return before;
    const LONGLONG after = PTSWrapDelta(pts, node->nEndPTS);
    return after > 0 ? after : 0;
}
