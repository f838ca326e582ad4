#include "PTSIntervalHelpers.h"
#include "StreamPos.h"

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
