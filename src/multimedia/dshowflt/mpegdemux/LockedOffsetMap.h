#pragma once
#include <windows.h>
#include "CCritSec.h"
#include "StreamPos.h"

// A set of positions ordered by byte offset, under its own lock: the sync
// points of an output pin. A sorted array; growth failures are returned,
// never thrown.
class LockedOffsetMap
{
public:
    LockedOffsetMap();
    ~LockedOffsetMap();

    // Inserts pos unless an entry with the same offset exists. S_OK, S_FALSE
    // (already there) or E_OUTOFMEMORY.
    HRESULT InsertUnique(const StreamPos& pos);
    // Inserts pos after any entries with the same offset.
    HRESULT Insert(const StreamPos& pos);
    // Erases every entry whose offset is below pos->offset; null: all.
    void EraseBelow(const StreamPos* pos);
    // The entries around key (see the header of the pin's searches): always
    // TRUE except on an empty set.
    BOOL FindBracket(const StreamPos& key, StreamPos* before, StreamPos* after);
    int GetCount();

private:
    // The first index whose offset is >= offset (bUpper: > offset).
    int LowerBound(LONGLONG offset, BOOL bUpper) const;
    HRESULT InsertAt(int index, const StreamPos& pos);

    CCritSec m_lock;
    StreamPos* m_pEntries;
    int m_nCount;
    int m_nCapacity;

    LockedOffsetMap(const LockedOffsetMap&) = delete;
    LockedOffsetMap& operator=(const LockedOffsetMap&) = delete;
};
