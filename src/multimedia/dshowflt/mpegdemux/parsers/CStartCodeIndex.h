#pragma once
#include <windows.h>

// The start codes of a byte range that grows at its end and is taken from its
// front (a frame-assembly buffer), found by one scan of each byte however
// often the range is searched. Positions count from the first byte the range
// ever held; the bytes at a position never change while it is in the range.
class CStartCodeIndex
{
public:
    CStartCodeIndex();
    ~CStartCodeIndex();

    // The range now lies at data: length bytes, the first at position front
    // (never less than the front bound before). Codes before front go.
    void Bind(const BYTE* data, LONGLONG front, LONG length);
    // Forgets every code and the range; the next range starts at front.
    void Reset(LONGLONG front);
    // As FindStartCode over [from, end): the code byte of the first start
    // code whose prefix begins at or after from and whose code byte lies
    // before end, or null. A range outside the bound one is scanned as it is.
    const BYTE* Find(const BYTE* from, const BYTE* end);
    // Prefix positions found so far (for tests).
    int CodeCount() const { return m_nCount - m_nHead; }

private:
    // Scans the bound range's bytes not scanned yet. FALSE when out of memory.
    BOOL Extend();
    BOOL Add(LONGLONG position);

    LONGLONG* m_pCodes;  // prefix positions, ascending, from m_nHead to m_nCount
    int m_nHead;
    int m_nCount;
    int m_nCapacity;
    LONGLONG m_nScanned;  // every prefix beginning before this is in m_pCodes
    const BYTE* m_pData;
    LONGLONG m_nFront;
    LONG m_nLength;

    CStartCodeIndex(const CStartCodeIndex&) = delete;
    CStartCodeIndex& operator=(const CStartCodeIndex&) = delete;
};
