#pragma once
#include <windows.h>

// Start-code searches over MPEG byte streams. A start code is the prefix
// 00 00 01 followed by a code byte. Lengths are byte counts; a length of 0 or
// less, or a null pointer, finds nothing.

// The code byte of the first start code whose code byte lies inside the range,
// or null. In 00 00 00 01 the prefix found begins at the second zero.
const BYTE* FindStartCode(const BYTE* data, LONG length);
inline BYTE* FindStartCode(BYTE* data, LONG length)
{
    return const_cast<BYTE*>(FindStartCode(static_cast<const BYTE*>(data), length));
}

// The start of the tail that could begin a start code in the next data: the
// last three bytes when they are 00 00 01, else the last two when 00 00, else
// the last byte when 00; otherwise null.
const BYTE* FindPartialStartCode(const BYTE* data, LONG length);
inline BYTE* FindPartialStartCode(BYTE* data, LONG length)
{
    return const_cast<BYTE*>(FindPartialStartCode(static_cast<const BYTE*>(data), length));
}

// Walks the start codes of *data / *length. At the first whose code byte is
// code: *data moves to its prefix, *length counts the bytes from there to the
// end, result 0. Otherwise result 2 with *data / *length on the partial tail
// (null and 0 when there is none, or when the range ends right after a
// non-matching code byte).
int FindStartCodeOf(const BYTE** data, LONG* length, BYTE code);
int FindStartCodeOf(BYTE** data, LONG* length, BYTE code);
// The same with two accepted code bytes.
int FindStartCodeOf2(const BYTE** data, LONG* length, BYTE code1, BYTE code2);
int FindStartCodeOf2(BYTE** data, LONG* length, BYTE code1, BYTE code2);

// The byte after the first 00 00 01 prefix that is followed by at least two
// more bytes, or null. A prefix ending one or two bytes before the end is not
// found: callers keep such tails themselves.
const BYTE* FindNextStartCode(const BYTE* data, LONG length);
inline BYTE* FindNextStartCode(BYTE* data, LONG length)
{
    return const_cast<BYTE*>(FindNextStartCode(static_cast<const BYTE*>(data), length));
}

// The first of the zero bytes directly in front of a start code prefix at
// prefix (the fourth byte of a four-byte start code, leading zero bytes of a
// byte stream), going back no further than from and over at most 64 bytes;
// prefix itself when none.
const BYTE* BackOverLeadingZeros(const BYTE* from, const BYTE* prefix);
inline BYTE* BackOverLeadingZeros(BYTE* from, BYTE* prefix)
{
    return const_cast<BYTE*>(BackOverLeadingZeros(static_cast<const BYTE*>(from), static_cast<const BYTE*>(prefix)));
}
