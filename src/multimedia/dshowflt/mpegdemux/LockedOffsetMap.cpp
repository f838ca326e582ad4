/*
 * Keeps stream positions in one array sorted by offset, so that lookups are binary searches and
 * insertions shift the tail. The public methods take the lock and then use LowerBound and
 * InsertAt, which take none themselves and rely on the caller holding it. The array grows by
 * doubling and keeps its capacity when entries are erased.
 */
#include "LockedOffsetMap.h"
#include "CAutoLock.h"
#include <string.h>

LockedOffsetMap::LockedOffsetMap() : m_pEntries(nullptr), m_nCount(0), m_nCapacity(0) {}

LockedOffsetMap::~LockedOffsetMap()
{
    delete[] m_pEntries;
}

// With offsets 10, 20, 20, 30 and offset 20 the result is 1, or 3 with bUpper; m_nCount means that
// no entry qualifies.
int LockedOffsetMap::LowerBound(LONGLONG offset, BOOL bUpper) const
{
    int lo = 0, hi = m_nCount;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        LONGLONG v = m_pEntries[mid].offset;
        if (v < offset || (bUpper && v == offset))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

HRESULT LockedOffsetMap::InsertAt(int index, const StreamPos& pos)
{
    if (m_nCount == m_nCapacity) {
        // Doubling from 64 reaches 0x4000000 entries, where further growth is refused before the
        // int capacity could overflow.
        if (m_nCapacity > 0x3FFFFFF)
            return E_OUTOFMEMORY;
        int capacity = m_nCapacity ? m_nCapacity * 2 : 64;
        StreamPos* grown = new StreamPos[capacity];
        if (!grown)
            return E_OUTOFMEMORY;
        if (m_nCount)
            memcpy(grown, m_pEntries, m_nCount * sizeof(StreamPos));
        delete[] m_pEntries;
        m_pEntries = grown;
        m_nCapacity = capacity;
    }
    memmove(m_pEntries + index + 1, m_pEntries + index, (m_nCount - index) * sizeof(StreamPos));
    m_pEntries[index] = pos;
    ++m_nCount;
    return S_OK;
}

HRESULT LockedOffsetMap::InsertUnique(const StreamPos& pos)
{
    CAutoLock lock(&m_lock);
    int i = LowerBound(pos.offset, FALSE);
    if (i < m_nCount && m_pEntries[i].offset == pos.offset)
        return S_FALSE;
    return InsertAt(i, pos);
}

HRESULT LockedOffsetMap::Insert(const StreamPos& pos)
{
    CAutoLock lock(&m_lock);
    return InsertAt(LowerBound(pos.offset, TRUE), pos);
}

void LockedOffsetMap::EraseBelow(const StreamPos* pos)
{
    CAutoLock lock(&m_lock);
    if (!pos) {
        m_nCount = 0;
        return;
    }
    int n = LowerBound(pos->offset, FALSE);
    memmove(m_pEntries, m_pEntries + n, (m_nCount - n) * sizeof(StreamPos));
    m_nCount -= n;
}

BOOL LockedOffsetMap::FindBracket(const StreamPos& key, StreamPos* before, StreamPos* after)
{
    CAutoLock lock(&m_lock);
    if (m_nCount == 0) {
        *before = {INVALIDPTS, 0};
        *after = {MAX_INT64, MAX_INT64};
        return FALSE;
    }
    // With offsets 100, 200, 300: key 250 gives 200 and 300, key 200 gives 200 twice, key 150
    // gives {0, 0} and 200, and key 400 gives 300 and the MAX_INT64 pair.
    int i = LowerBound(key.offset, FALSE);
    if (i == m_nCount) {
        *before = m_pEntries[m_nCount - 1];
        *after = {MAX_INT64, MAX_INT64};
    } else if (m_pEntries[i].offset == key.offset) {
        *before = *after = m_pEntries[i];
    } else {
        *after = m_pEntries[i];
        // Within the first two entries the search starts at the beginning.
        if (i <= 1)
            *before = {0, 0};
        else
            *before = m_pEntries[i - 1];
    }
    return TRUE;
}

int LockedOffsetMap::GetCount()
{
    CAutoLock lock(&m_lock);
    return m_nCount;
}
