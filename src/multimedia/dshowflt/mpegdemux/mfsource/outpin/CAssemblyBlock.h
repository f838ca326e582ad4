#pragma once
#include <windows.h>
#include <mfobjects.h>

class CSampleBufferPool;

// The bytes an access-unit assembler holds, kept in blocks of a buffer pool
// so that the units can go out as media buffers over those bytes, without a
// copy. Bytes are appended at the end and taken from the front; none is moved
// or overwritten while a buffer handed out may show it: when a block is full,
// the bytes still held move to a new block and the old one lives on with the
// buffers over it.
class CAssemblyBlock
{
public:
    // Bytes of a block at least (more when one unit needs more).
    static const LONG kBlockBytes = 256 * 1024;

    CAssemblyBlock();
    ~CAssemblyBlock();

    HRESULT Append(const BYTE* data, LONG length);
    // Takes n bytes from the front.
    void Consume(LONG n);
    // Takes every byte.
    void Clear() { m_nStart = m_nEnd; }
    BYTE* Data() const { return m_pBase ? m_pBase + m_nStart : nullptr; }
    LONG Used() const { return m_nEnd - m_nStart; }

    // A media buffer over the length bytes at data, which lie among the
    // bytes held: maximum and current length are length, and it keeps the
    // block alive. E_INVALIDARG for bytes not held, E_OUTOFMEMORY.
    HRESULT View(const BYTE* data, LONG length, IMFMediaBuffer** out);

private:
    CAssemblyBlock(const CAssemblyBlock&) = delete;
    CAssemblyBlock& operator=(const CAssemblyBlock&) = delete;

    CSampleBufferPool* m_pPool;
    IMFMediaBuffer* m_pBlock;
    BYTE* m_pBase;
    LONG m_nSize;
    LONG m_nStart;
    LONG m_nEnd;
};
