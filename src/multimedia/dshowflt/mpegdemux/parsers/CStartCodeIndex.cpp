#include "CStartCodeIndex.h"
#include "StartCodes.h"
#include <cstdlib>
#include <cstring>

CStartCodeIndex::CStartCodeIndex()
      : m_pCodes(nullptr), m_nHead(0), m_nCount(0), m_nCapacity(0), m_nScanned(0), m_pData(nullptr), m_nFront(0),
        m_nLength(0)
{}

CStartCodeIndex::~CStartCodeIndex()
{
    free(m_pCodes);
}

void CStartCodeIndex::Reset(LONGLONG front)
{
    m_nHead = m_nCount = 0;
    m_nScanned = front;
    m_pData = nullptr;
    m_nFront = front;
    m_nLength = 0;
}

void CStartCodeIndex::Bind(const BYTE* data, LONGLONG front, LONG length)
{
    if (front < m_nFront || !data || length < 0) {
        // Not the range this index knows: start over with it.
        Reset(front);
    }
    m_pData = data;
    m_nFront = front;
    m_nLength = data && length > 0 ? length : 0;
    while (m_nHead < m_nCount && m_pCodes[m_nHead] < front)
        ++m_nHead;
    if (m_nScanned < front)
        m_nScanned = front;
}

BOOL CStartCodeIndex::Add(LONGLONG position)
{
    if (m_nCount == m_nCapacity) {
        if (m_nHead > 0) {
            // The codes taken from the front make the room.
            memmove(m_pCodes, m_pCodes + m_nHead, sizeof(LONGLONG) * (size_t)(m_nCount - m_nHead));
            m_nCount -= m_nHead;
            m_nHead = 0;
        }
        if (m_nCount == m_nCapacity) {
            const int capacity = m_nCapacity ? 2 * m_nCapacity : 256;
            LONGLONG* grown = static_cast<LONGLONG*>(realloc(m_pCodes, sizeof(LONGLONG) * (size_t)capacity));
            if (!grown)
                return FALSE;
            m_pCodes = grown;
            m_nCapacity = capacity;
        }
    }
    m_pCodes[m_nCount++] = position;
    return TRUE;
}

BOOL CStartCodeIndex::Extend()
{
    // A prefix is judged once its three bytes are there: those beginning up
    // to three bytes before the end.
    const LONGLONG end = m_nFront + m_nLength;
    const LONGLONG last = end - 3;
    if (m_nScanned > last)
        return TRUE;
    const BYTE* p = m_pData + (m_nScanned - m_nFront);
    const BYTE* stop = m_pData + m_nLength;
    // FindStartCode finds the prefixes whose code byte lies inside.
    while (const BYTE* code = FindStartCode(p, (LONG)(stop - p))) {
        const LONGLONG prefix = m_nFront + (code - 3 - m_pData);
        if (!Add(prefix))
            return FALSE;
        m_nScanned = prefix + 1;
        p = code - 2;
    }
    // The one whose code byte is still to come.
    const BYTE* q = m_pData + (last - m_nFront);
    if (q[0] == 0 && q[1] == 0 && q[2] == 1 && !Add(last))
        return FALSE;
    m_nScanned = last + 1;
    return TRUE;
}

const BYTE* CStartCodeIndex::Find(const BYTE* from, const BYTE* end)
{
    if (!from || !end || end <= from)
        return nullptr;
    if (!m_pData || from < m_pData || end > m_pData + m_nLength || !Extend())
        return FindStartCode(from, (LONG)(end - from));
    const LONGLONG at = m_nFront + (from - m_pData);
    const LONGLONG stop = m_nFront + (end - m_pData);
    // The first prefix at or after at.
    int lo = m_nHead, hi = m_nCount;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (m_pCodes[mid] < at)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == m_nCount || m_pCodes[lo] + 3 >= stop)
        return nullptr;
    return m_pData + (m_pCodes[lo] - m_nFront) + 3;
}
