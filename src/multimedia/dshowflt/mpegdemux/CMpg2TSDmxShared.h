#pragma once
// Limits and small helpers that the demultiplexer's source files share.
#include <windows.h>
#include "MpegStreamReader.h"
#include "StreamPos.h"
#include "TraceText.h"

// Bytes the type detection wants before it decides, and at most.
const LONG PROBE_MIN_BYTES = 4048;
const LONG PROBE_MAX_BYTES = 32768;
// The read size of an input that names none.
const LONG DEFAULT_READ_SIZE = 8192;
// Inputs shorter than this have no first timestamp.
const LONGLONG MIN_SCANNED_INPUT = 8192;

// The reader's read size, or the default.
inline LONG ReadSizeOf(MpegStreamReader* reader)
{
    LONG n = reader ? reader->m_props.cbBuffer : 0;
    return n > 0 ? n : DEFAULT_READ_SIZE;
}

inline LONGLONG AbsTicks(LONGLONG v)
{
    return v < 0 ? -v : v;
}

// A desired start timestamp for the trace: its limits by name.
inline const char* DesiredPTSText(LONGLONG pts)
{
    if (pts == MAX_INT64)
        return "MAX_INT64";
    if (pts == (LONGLONG)0x8000000000000000ULL)
        return "MIN_INT64";
    return MsText(pts / 90);
}
