#pragma once
#include <windows.h>
#include "PTSInterval.h"

// Largest distances at which two positions count as neighbours on one
// regular stretch of the input: 2 s of PTS and 1 MiB.
const LONGLONG CLOSE_PTS_TICKS = 180000;
const LONGLONG CLOSE_OFFSET_BYTES = 0x100000;

// pts relative to node's start: as read inside the node's timestamps,
// modulo 2^33 outside them (a node never spans a wrap, but packets of the
// part on the other side of one may lie in its bytes).
LONGLONG PTSFromNodeStart(const PTSInterval* node, LONGLONG pts);
// How far pts lies outside node's timestamps (0 inside), modulo 2^33.
LONGLONG PTSDistanceTo(const PTSInterval* node, LONGLONG pts);

// Linear interpolation of x between (x0, y0) and (x1, y1) in double precision,
// truncated toward zero. y0 when x0 >= x1 or when any argument is unset
// (INVALIDPTS or MAX_INT64).
LONGLONG Interpolate(LONGLONG x, LONGLONG x0, LONGLONG x1, LONGLONG y0, LONGLONG y1);

// TRUE when the PTS are at most CLOSE_PTS_TICKS and the offsets at most
// CLOSE_OFFSET_BYTES apart; FALSE when any value is unset.
BOOL IsClose(LONGLONG pts1, LONGLONG offset1, LONGLONG pts2, LONGLONG offset2);
// TRUE when the offsets are at most CLOSE_OFFSET_BYTES apart; FALSE when
// either is unset.
BOOL IsCloseOffset(LONGLONG offset1, LONGLONG offset2);

// Trace texts of timeline values: a PTS as milliseconds (clamped to
// +-2000000000 beyond +-2^62), a stream time as milliseconds, both
// "MIN_INT64" for INVALIDPTS and "MAX_INT64" for MAX_INT64; the empty text
// for a set value while tracing is off. Each result lives in one of 16
// buffers of the calling thread, used in turn; no buffer is shared between
// threads.
const char* PTSText(LONGLONG pts);
const char* StreamTimeText(LONGLONG time);

// Trace text of a node: "(pts=<ms>,<ms>,<offset>)(pts=<ms>,<ms>,<offset>)",
// start then end, PTS and time as milliseconds. "NULL" for no node and the
// empty text while tracing is off. The text lives in one of two buffers of
// the calling thread, used in turn: two nodes fit one trace line.
const char* FormatPTSInterval(const PTSInterval* node);

struct StreamPos;

// Trace text of a position, "(pts=<ms>,off=<offset>)", cut to 49
// characters; "NULL" for none and the empty text while tracing is off. The
// text lives in one of four buffers of the calling thread, used in turn: four
// positions fit one trace line.
const char* FormatStreamPos(const StreamPos* pos);
