/*
 * Collects appended bytes in one pool block and hands out media buffers that point straight into
 * it. Append writes at m_nEnd and Consume advances m_nStart, so the bytes held are the range
 * between the two. Space freed at the front is not reused: when the tail is too short, the held
 * bytes are copied to a new block and this object's reference to the old one is released.
 */
#include "CAssemblyBlock.h"
#include "CPoolMediaBuffer.h"
#include "CSampleBufferPool.h"
#include <cstring>

CAssemblyBlock::CAssemblyBlock()
      : m_pPool(nullptr), m_pBlock(nullptr), m_pBase(nullptr), m_nSize(0), m_nStart(0), m_nEnd(0)
{}

CAssemblyBlock::~CAssemblyBlock()
{
    if (m_pBlock)
        m_pBlock->Release();
    if (m_pPool)
        m_pPool->Release();
}

HRESULT CAssemblyBlock::Append(const BYTE* data, LONG length)
{
    if (length <= 0)
        return S_OK;
    if (!data)
        return E_POINTER;
    if (!m_pBlock || length > m_nSize - m_nEnd) {
        const LONG held = Used();
        // Caps the bytes held at 1 GiB, summed in 64 bits; the doubling below therefore ends at
        // 0x40000000 at the latest and cannot overflow a LONG.
        if ((LONGLONG)held + length > 0x40000000)
            return E_OUTOFMEMORY;
        // With 200,000 bytes held and 100,000 new ones, 262,144 is too small and doubles once to
        // 524,288.
        LONG size = kBlockBytes;
        while (size < held + length)
            size *= 2;
        if (!m_pPool && !(m_pPool = CSampleBufferPool::Create()))
            return E_OUTOFMEMORY;
        IMFMediaBuffer* block = nullptr;
        HRESULT hr = m_pPool->CreateBuffer((DWORD)size, &block);
        if (FAILED(hr))
            return hr;
        BYTE* base = nullptr;
        hr = block->Lock(&base, nullptr, nullptr);
        if (FAILED(hr)) {
            block->Release();
            return hr;
        }
        // The pool's buffer keeps its memory where it is: the pointer stays
        // valid while the buffer lives.
        block->Unlock();
        if (held > 0)
            memcpy(base, m_pBase + m_nStart, (size_t)held);
        if (m_pBlock)
            m_pBlock->Release();
        m_pBlock = block;
        m_pBase = base;
        m_nSize = size;
        m_nStart = 0;
        m_nEnd = held;
    }
    memcpy(m_pBase + m_nEnd, data, (size_t)length);
    m_nEnd += length;
    return S_OK;
}

void CAssemblyBlock::Consume(LONG n)
{
    if (n <= 0)
        return;
    m_nStart += n < Used() ? n : Used();
}

HRESULT CAssemblyBlock::View(const BYTE* data, LONG length, IMFMediaBuffer** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!m_pBase || !data || length <= 0 || data < m_pBase + m_nStart || data + length > m_pBase + m_nEnd)
        return E_INVALIDARG;
    CPoolMediaBuffer* view = new CPoolMediaBuffer(m_pBlock, const_cast<BYTE*>(data), (DWORD)length);
    if (!view)
        return E_OUTOFMEMORY;
    view->SetCurrentLength((DWORD)length);
    *out = view;
    return S_OK;
}
