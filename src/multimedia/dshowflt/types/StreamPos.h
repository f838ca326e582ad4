#pragma once
#include <windows.h>

// Units of the demultiplexer's timeline, all signed 64-bit:
// - PTS: 90 kHz ticks, as read from the stream (33 bits wide, no wrap fix);
// - stream time: 100 ns (1 s = 90000 ticks = 10000000 units);
// - byte offset: position in the input.

// Unset timestamp, time or offset (the smallest 64-bit value plus one).
const LONGLONG INVALIDPTS = (LONGLONG)0x8000000000000001ULL;
// No limit, play to the end, or not searched yet.
const LONGLONG MAX_INT64 = 0x7FFFFFFFFFFFFFFFLL;

// A value is set when it is neither sentinel. Arithmetic on a value must not
// happen before this test: a sentinel wraps around.
inline bool IsValueSet(LONGLONG v)
{
    return v != INVALIDPTS && v != MAX_INT64;
}

// A PTS difference as a stream time, and back; multiply first, divide last,
// truncating toward zero. 2970 ticks are 330000 units.
inline LONGLONG PTSDiffToTime(LONGLONG ticks)
{
    return ticks * 1000 / 9;
}

inline LONGLONG TimeToPTSDiff(LONGLONG time)
{
    return time * 9 / 1000;
}

// Timestamps are 33 bits wide in the stream: after 2^33 - 1 they start again
// at 0. Whether two timestamps continue each other is decided modulo 2^33
// (PTSWrapDelta), so that a wrap is never taken for a jump; the PTS interval
// list keeps the parts on either side of a wrap as two intervals whose stream
// times continue exactly (CPTSIntervalList::ChainedStartTime).
const LONGLONG PTS_WRAP_TICKS = 1LL << 33;

// a - b modulo 2^33, in [-2^32, 2^32): the distance from b to a when the two
// lie less than half a wrap apart, whichever side of a wrap each is on.
inline LONGLONG PTSWrapDelta(LONGLONG a, LONGLONG b)
{
    LONGLONG d = (a - b) & (PTS_WRAP_TICKS - 1);
    return d >= PTS_WRAP_TICKS / 2 ? d - PTS_WRAP_TICKS : d;
}

// b follows a across a wrap (or a follows b): far apart as read, less than
// maxTicks apart modulo 2^33.
inline bool IsPTSWrap(LONGLONG a, LONGLONG b, LONGLONG maxTicks)
{
    const LONGLONG raw = b - a;
    const LONGLONG d = PTSWrapDelta(b, a);
    return (raw > PTS_WRAP_TICKS / 2 || raw < -PTS_WRAP_TICKS / 2) && d < maxTicks && d > -maxTicks;
}

// A place in the input: its timestamp and its byte offset.
struct StreamPos
{
    LONGLONG pts;
    LONGLONG offset;
};

inline bool operator==(const StreamPos& a, const StreamPos& b)
{
    return a.pts == b.pts && a.offset == b.offset;
}

inline bool operator!=(const StreamPos& a, const StreamPos& b)
{
    return !(a == b);
}

// a lies before b in both the timestamp and the byte offset.
inline bool IsStreamPosBefore(const StreamPos& a, const StreamPos& b)
{
    return a.offset < b.offset && a.pts < b.pts;
}

// a lies before b in the byte offset alone.
inline bool IsOffsetBefore(const StreamPos& a, const StreamPos& b)
{
    return a.offset < b.offset;
}

// Raises a's offset and, independently, its timestamp to b's where smaller.
inline void MaxStreamPos(StreamPos& a, const StreamPos& b)
{
    if (a.offset < b.offset)
        a.offset = b.offset;
    if (a.pts < b.pts)
        a.pts = b.pts;
}

// Lowers a's offset and, independently, its timestamp to b's where larger.
inline void MinStreamPos(StreamPos& a, const StreamPos& b)
{
    if (a.offset > b.offset)
        a.offset = b.offset;
    if (a.pts > b.pts)
        a.pts = b.pts;
}
