#pragma once
// Limits and small tests shared by the demultiplexer's timestamp searches.
#include <windows.h>
#include "IDmxOutputPin.h"

// Results of the timestamp scans beside S_OK (remaining entries all found)
// and failures.
enum ScanResult
{
    SCAN_BUFFER_DONE = 1,  // the buffer is walked: read on
    SCAN_DATA_END = 3,     // the range or the data ended first
};

// Backward scans and the position search look at most this far from their offset.
const LONGLONG SCAN_SPAN_BYTES = 0x80000;
// Reads of the discontinuity search and of the one-pin walks and bisections
// that read through a buffer of their own (ten transport packets).
const LONG SMALL_SCAN_SIZE = 1880;
// A key-frame walk takes a frame that will do once it has looked this far (10 s).
const LONGLONG KEY_FRAME_GIVE_UP_TICKS = 900000;
// Packets read after a key picture to find the first later picture of its
// epoch with a timestamp of its own.
const int KEY_TIME_MAX_PACKETS = 256;
// Safety net of the bisections: each probe shrinks the range, so this many
// probes are never needed on a real input.
const int MAX_SEARCH_PROBES = 80;
// The end-of-input walk gives up this far before the available end and the
// last position then falls back to the pins' and the stream base's.
const LONGLONG LAST_PTS_SCAN_LIMIT = 4 * 1024 * 1024;
// A timestamp this far (2 s) above the largest one the end-of-input walk of a
// transport stream has seen comes from before a jump back.
const LONGLONG LAST_PTS_JUMP_TICKS = 180000;

inline bool IsAudioOrVideoClass(int mediaClass)
{
    return mediaClass == PIN_CLASS_VIDEO || mediaClass == PIN_CLASS_AUDIO;
}
