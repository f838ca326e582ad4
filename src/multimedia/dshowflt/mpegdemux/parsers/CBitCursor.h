#pragma once
#include <windows.h>

// A most-significant-bit-first reader over a byte range: the current byte, the
// bit offset inside it (0 to 7) and the number of bits left from there. Every
// read checks the bits left first and fails without moving when they are too
// few, so no read leaves the range.
class CBitCursor
{
public:
    CBitCursor();
    CBitCursor(const BYTE* data, LONG bits, LONG bitOffset = 0);

    // Reads n bits (n >= 0). Fields wider than 64 bits keep their low 64 bits.
    bool Read(LONG n, ULONGLONG* value);
    // The same, for fields of at most 32 bits.
    bool Read32(LONG n, DWORD* value);
    bool ReadInt(LONG n, int* value);
    bool Skip(LONG n);
    // Skips to the next byte boundary (nothing when already on one), as far as
    // bits are left.
    void AlignToByte();
    // Copies n whole bytes (from any bit offset) into out.
    bool ReadBytes(LONG n, BYTE* out);

    LONG BitsLeft() const { return m_nBits > 0 ? m_nBits : 0; }
    // A cursor over the next n bits (n <= BitsLeft()).
    CBitCursor Sub(LONG n) const;

    const BYTE* m_pData;
    LONG m_nBits;
    LONG m_nBitOffset;
};
