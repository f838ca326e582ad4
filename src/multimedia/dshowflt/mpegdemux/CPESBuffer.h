#pragma once
#include "CBuffer.h"

// A byte buffer with a read position: the bytes in front of it are already
// consumed. Holds one PES packet of a pin, a program table being assembled
// across packets, or the packets buffered for a search. No locking: the
// owner serialises the calls.
class CPESBuffer : public CBuffer
{
public:
    CPESBuffer();

    // The base's Free; the read position becomes 0.
    void Free() override;

    BYTE* GetReadPointer() const { return m_pData ? m_pData + m_nReadPos : nullptr; }
    int GetRemaining() const { return m_nUsed - m_nReadPos; }
    BYTE* GetData() const { return m_pData; }
    int GetSize() const { return m_nUsed; }
    int GetReadPosition() const { return m_nReadPos; }

    // Read position and used length 0; the block stays.
    void Clear();
    // E_INVALIDARG and no change for a position outside 0 .. used length.
    HRESULT SetReadPosition(int pos);
    // Moves the read position n bytes on; E_INVALIDARG and no change when
    // fewer than n bytes are unread.
    HRESULT Consume(int n);
    // Replaces the content, read position 0; CBuffer::Set's result.
    HRESULT Assign(const BYTE* data, int length);
    // Moves the unread bytes to the front of the block (read position 0).
    void Compact();
    // 1 when no byte is unread, otherwise the CRC-16 check of the unread
    // bytes against expected: 0 match, 2 mismatch.
    int CheckCRC(WORD expected) const;
    // Exchanges content and read positions.
    HRESULT Swap(CPESBuffer* other);

private:
    int m_nReadPos;
};
