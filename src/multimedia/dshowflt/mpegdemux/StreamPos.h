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
