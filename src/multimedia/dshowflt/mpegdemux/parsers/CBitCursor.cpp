/*
 * Walks a bit string most significant bit first. A request is checked against BitsLeft before
 * memory is touched; then the byte pointer, bit offset and bit count move together, so a refused
 * read leaves the cursor where it was. ReadInt goes through Read32, and Read32 through Read.
 */
#include "CBitCursor.h"
#include <cstring>

CBitCursor::CBitCursor() : m_pData(nullptr), m_nBits(0), m_nBitOffset(0) {}

CBitCursor::CBitCursor(const BYTE* data, LONG bits, LONG bitOffset)
      : m_pData(data), m_nBits(data && bits > 0 ? bits : 0), m_nBitOffset(bitOffset & 7)
{}

bool CBitCursor::Read(LONG n, ULONGLONG* value)
{
    if (n < 0 || n > BitsLeft())
        return false;
    ULONGLONG v = 0;
    LONG left = n;
    while (left > 0) {
        LONG avail = 8 - m_nBitOffset;
        LONG take = left < avail ? left : avail;
        // At bit offset 3 with 4 bits wanted, avail is 5 and take is 4: the byte shifts right by 1
        // and the mask 0xF keeps the field.
        DWORD bits = ((DWORD)*m_pData >> (avail - take)) & ((1u << take) - 1);
        // take is at most 8, so the shift is defined; bits above 64 fall off.
        v = (v << take) | bits;
        left -= take;
        m_nBitOffset += take;
        if (m_nBitOffset == 8) {
            m_nBitOffset = 0;
            ++m_pData;
        }
    }
    m_nBits -= n;
    if (value)
        *value = v;
    return true;
}

bool CBitCursor::Read32(LONG n, DWORD* value)
{
    ULONGLONG v;
    if (n > 32 || !Read(n, &v))
        return false;
    if (value)
        *value = (DWORD)v;
    return true;
}

bool CBitCursor::ReadInt(LONG n, int* value)
{
    DWORD v;
    if (!Read32(n, &v))
        return false;
    if (value)
        *value = (int)v;
    return true;
}

bool CBitCursor::Skip(LONG n)
{
    if (n < 0 || n > BitsLeft())
        return false;
    // The sum is 64-bit so that a large n cannot overflow it. Offset 6 plus 13 gives 19: two bytes
    // on, offset 3.
    LONGLONG total = (LONGLONG)m_nBitOffset + n;
    m_pData += total / 8;
    m_nBitOffset = (LONG)(total % 8);
    m_nBits -= n;
    return true;
}

void CBitCursor::AlignToByte()
{
    if (m_nBitOffset == 0)
        return;
    LONG n = 8 - m_nBitOffset;
    if (n > BitsLeft())
        n = BitsLeft();
    Skip(n);
}

bool CBitCursor::ReadBytes(LONG n, BYTE* out)
{
    // Dividing the bits left, not multiplying n by 8, keeps a huge n from overflowing.
    if (n < 0 || n > BitsLeft() / 8)
        return false;
    if (m_nBitOffset == 0) {
        if (n > 0)
            memcpy(out, m_pData, (size_t)n);
        m_pData += n;
        m_nBits -= n * 8;
        return true;
    }
    for (LONG i = 0; i < n; ++i) {
        ULONGLONG b;
        Read(8, &b);
        out[i] = (BYTE)b;
    }
    return true;
}

CBitCursor CBitCursor::Sub(LONG n) const
{
    CBitCursor c(*this);
    c.m_nBits = n < 0 ? 0 : (n < BitsLeft() ? n : BitsLeft());
    return c;
}
