/*
 * Keeps the per-pin state of a timestamp scan and decides when a pin needs no more searching.
 * ResetPTSSearchArray opens the participating entries, ClosePTSSearchEntry records the packet that
 * ends an entry's search, and the lookups read the result. The walk at the end of the input closes
 * entries by their count, passed flag and timestamp spread instead. The open flags and the array's
 * remaining counter are the shared state, and the loops accept an array without entries.
 */
#include "PTSSearchArray.h"
#include "MpegStreamReader.h"

PTSSearchEntry* FindPTSSearchEntry(const PTSSearchArray& array, int pid, int substream)
{
    for (int i = 0; array.entries && i < array.count; ++i) {
        PTSSearchEntry& e = array.entries[i];
        if (e.pid == pid && (substream == -1 || e.substream == substream))
            return &e;
    }
    return nullptr;
}

BOOL ClearPTSSearchEntryMarks(PTSSearchArray& array)
{
    BOOL noneOpen = TRUE;
    for (int i = 0; array.entries && i < array.count; ++i) {
        PTSSearchEntry& e = array.entries[i];
        if (!e.open)
            continue;
        // Clears the flag alone: found and remaining keep their values, unlike in
        // ClosePTSSearchEntry.
        if (e.count < 1 || e.passed)
            e.open = 0;
        else
            noneOpen = FALSE;
    }
    return noneOpen;
}

BOOL AnyPTSSearchEntryFound(const PTSSearchArray& array)
{
    for (int i = 0; array.entries && i < array.count; ++i)
        if (IsValueSet(array.entries[i].found.pts))
            return TRUE;
    return FALSE;
}

void ResetPTSSearchArray(PTSSearchArray& array)
{
    for (int i = 0; array.entries && i < array.count; ++i) {
        PTSSearchEntry& e = array.entries[i];
        if (e.done)
            continue;
        e.open = 1;
        e.found.pts = INVALIDPTS;
    }
    // One, whatever the number of open entries, so the first ClosePTSSearchEntry brings it to 0.
    array.remaining = 1;
}

PTSSearchEntry* FirstFoundPTSSearchEntry(const PTSSearchArray& array)
{
    for (int i = 0; array.entries && i < array.count; ++i) {
        PTSSearchEntry& e = array.entries[i];
        if (!e.open && !e.done)
            return &e;
    }
    return nullptr;
}

void ClosePTSSearchEntry(PTSSearchArray& array, PTSSearchEntry* entry, const StreamPos& found, int packetSize)
{
    if (!entry || !entry->open)
        return;
    entry->open = 0;
    entry->found = found;
    entry->packetSize = packetSize;
    --array.remaining;
}

LONG GetScanBufferSize(MpegStreamReader* reader)
{
    const LONG readSize = reader && reader->m_props.cbBuffer > 0 ? reader->m_props.cbBuffer : 8192;
    LONGLONG total = readSize;
    LONGLONG available = 0;
    // A failed Length may have touched total, so it is set again.
    if (!reader || FAILED(reader->Length(&total, &available)))
        total = readSize;
    LONGLONG size = total < readSize ? total : readSize;
    return size <= 188 ? 188 : (LONG)size;
}

BOOL CloseFinishedLastPTSEntries(PTSSearchArray& array, const LONGLONG* windowMin, LONGLONG maxFrameDuration)
{
    BOOL anyOpen = FALSE;
    for (int i = 0; array.entries && i < array.count; ++i) {
        PTSSearchEntry* e = &array.entries[i];
        if (!e->open)
            continue;
        bool close = e->count < 1 || e->passed;
        if (!close && windowMin[i] != MAX_INT64 && IsValueSet(e->maxPos.pts)) {
            // With count 3 and maxFrameDuration 400000 the limit is 1200000 (120 ms); only a
            // larger gap closes the entry.
            const LONGLONG below = PTSDiffToTime(e->maxPos.pts - windowMin[i]);
            close = below > (LONGLONG)(e->count > 0 ? e->count : 0) * maxFrameDuration;
        }
        // Passing the entry's own values keeps its position and size while remaining still drops.
        if (close)
            ClosePTSSearchEntry(array, e, e->found, e->packetSize);
        else
            anyOpen = TRUE;
    }
    return anyOpen;
}
