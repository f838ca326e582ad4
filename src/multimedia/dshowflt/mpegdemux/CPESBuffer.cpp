/*
 * Pairs the base buffer's storage with a read position, so that the unread data is the range from
 * m_nReadPos to m_nUsed; operations that empty, replace or shift the bytes reset the position with
 * them.
 */
#include "CPESBuffer.h"
#include "MpegHelpers.h"

#include <cstring>

CPESBuffer::CPESBuffer() : m_nReadPos(0) {}

void CPESBuffer::Free()
{
    CBuffer::Free();
    m_nReadPos = 0;
}

void CPESBuffer::Clear()
{
    CBuffer::Clear();
    m_nReadPos = 0;
}

HRESULT CPESBuffer::SetReadPosition(int pos)
{
    if (pos < 0 || pos > m_nUsed)
        return E_INVALIDARG;
    m_nReadPos = pos;
    return S_OK;
}

HRESULT CPESBuffer::Consume(int n)
{
    if (n < 0 || n > GetRemaining())
        return E_INVALIDARG;
    m_nReadPos += n;
    return S_OK;
}

HRESULT CPESBuffer::Assign(const BYTE* data, int length)
{
    HRESULT hr = Set(data, length);
    if (SUCCEEDED(hr))
        m_nReadPos = 0;
    return hr;
}

void CPESBuffer::Compact()
{
    if (m_nReadPos == 0)
        return;
    int remaining = GetRemaining();
    // The two ranges can overlap, hence memmove: with 10 bytes used and 4 read, bytes 4 to 9 land
    // at 0 and m_nUsed becomes 6.
    if (remaining > 0)
        memmove(m_pData, m_pData + m_nReadPos, (size_t)remaining);
    m_nUsed = remaining;
    m_nReadPos = 0;
}

int CPESBuffer::CheckCRC(WORD expected) const
{
    if (m_nReadPos >= m_nUsed)
        return 1;
    return CheckCRC16(m_pData + m_nReadPos, m_pData + m_nUsed, expected);
}

HRESULT CPESBuffer::Swap(CPESBuffer* other)
{
    if (!other)
        return E_POINTER;
    // The base goes first, so its failure leaves both read positions untouched.
    HRESULT hr = CBuffer::Swap(other);
    if (FAILED(hr))
        return hr;
    int pos = m_nReadPos;
    m_nReadPos = other->m_nReadPos;
    other->m_nReadPos = pos;
    return S_OK;
}
