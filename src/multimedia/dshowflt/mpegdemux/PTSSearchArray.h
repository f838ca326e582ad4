#pragma once
#include "StreamPos.h"
#include <windows.h>

// One pin taking part in a timestamp scan: it stays open until the scan meets
// a timestamped packet of the pin, which closes it with the packet's position.
struct PTSSearchEntry
{
    int open;          // 1 while waiting for a timestamp
    int passed;        // the end-of-file scan took its maximum from an earlier packet
    int done;          // 1 for an entry that takes no part
    int pid;           // the pin's PID (program stream: its stream id code)
    int substream;     // -1 for none
    int mediaClass;    // 0 video, 1 audio, 2 data, 4 other
    StreamPos maxPos;  // largest timestamp seen by the end-of-file scan
    StreamPos found;   // position of the packet that closed the entry
    int packetSize;    // that packet's size; 0x7FFFFFFF when closed without one
    int count;         // timestamps the end-of-file scan still examines
};

// The entries of one scan (a block owned by the array, allocated with
// new (std::nothrow) PTSSearchEntry[count]) and the number of entries that
// still have to close before the scan may stop early.
struct PTSSearchArray
{
    PTSSearchEntry* entries = nullptr;
    int count = 0;
    int remaining = 0;

    PTSSearchArray() = default;
    ~PTSSearchArray() { delete[] entries; }
    PTSSearchArray(const PTSSearchArray&) = delete;
    PTSSearchArray& operator=(const PTSSearchArray&) = delete;
};

// The first entry with that pid and, unless substream is -1, that substream;
// null when there is none.
PTSSearchEntry* FindPTSSearchEntry(const PTSSearchArray& array, int pid, int substream);

// TRUE when some entry's found.pts is set.
BOOL AnyPTSSearchEntryFound(const PTSSearchArray& array);
// Every entry that takes part open again with found.pts unset; remaining 1.
void ResetPTSSearchArray(PTSSearchArray& array);
// The first entry that takes part and has closed; null when none has.
PTSSearchEntry* FirstFoundPTSSearchEntry(const PTSSearchArray& array);
// Closes an open entry with the position and size of the packet that closed
// it and counts it off remaining; an entry already closed stays as it is.
void ClosePTSSearchEntry(PTSSearchArray& array, PTSSearchEntry* entry, const StreamPos& found, int packetSize);

// Size of a packet that closed no entry.
const int PTS_SEARCH_NO_PACKET = 0x7FFFFFFF;

class MpegStreamReader;
// The buffer size of a scan: the reader's read size, but not more than the
// input's total length (the read size when that is unknown), and never less
// than one transport packet (188 bytes).
LONG GetScanBufferSize(MpegStreamReader* reader);

// Closes every open entry whose count has run out (below 1) or whose passed
// flag is set. TRUE when no entry stays open (also for an empty array).
BOOL ClearPTSSearchEntryMarks(PTSSearchArray& array);

// After one window of the end-of-input walk: closes every open entry whose
// count has run out, whose passed flag is set, or whose smallest timestamp
// in the window (windowMin[i], MAX_INT64 for none) lies further below its
// maximum than its remaining count of frames of maxFrameDuration (100 ns)
// can explain. TRUE when some entry stays open.
BOOL CloseFinishedLastPTSEntries(PTSSearchArray& array, const LONGLONG* windowMin, LONGLONG maxFrameDuration);
