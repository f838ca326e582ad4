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
    ULONGLONG distance = a >= b ? (ULONGLONG)a - (ULONGLONG)b : (ULONGLONG)b - (ULONGLONG)a;
    return distance <= (ULONGLONG)limit;
}

} // namespace

LONGLONG Interpolate(LONGLONG x, LONGLONG x0, LONGLONG x1, LONGLONG y0, LONGLONG y1)
{
    if (!IsValueSet(x) || !IsValueSet(x0) || !IsValueSet(x1) || !IsValueSet(y0) || !IsValueSet(y1))
        return y0;
    if (x0 >= x1)
        return y0;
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

const char* PTSText(LONGLONG pts)
{
    if (pts == MAX_INT64)
        return "MAX_INT64";
    if (pts == INVALIDPTS)
        return "MIN_INT64";
    const LONGLONG kLimit = 0x3FFFFFFFFFFFFFFFLL;    // 2^62 - 1
    if (pts <= -kLimit)
        return MsText(-2000000000);
    if (pts >= kLimit)
        return MsText(2000000000);
    return MsText(pts / 90);
}

const char* StreamTimeText(LONGLONG time)
{
    if (time == MAX_INT64)
        return "MAX_INT64";
    if (time == INVALIDPTS)
        return "MIN_INT64";
    return MsText(time / 10000);
}

const char* FormatPTSInterval(const PTSInterval* node)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return "";
    if (!node)
        return "NULL";
    // Per thread: the list is traced from several threads at once.
    static thread_local char t_text[2][200];
    static thread_local int t_next;
    char* out = t_text[t_next];
    t_next = (t_next + 1) % 2;
    snprintf(out, sizeof t_text[0], "(pts=%s,%s,%s)(pts=%s,%s,%s)", PTSText(node->nStartPTS),
             StreamTimeText(node->nStartTime), Int64Text(node->nStartOffset), PTSText(node->nEndPTS),
             StreamTimeText(node->nEndTime), Int64Text(node->nEndOffset));
    return out;
}
