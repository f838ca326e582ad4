/*
 * Keeps the block bookkeeping shared by buffers on different heaps. Storage is grown and freed
 * through two stored callbacks, so Reserve and Free never name a heap, and Swap insists on equal
 * callbacks because blocks must return to the heap they came from. Two helpers turn the last Win32
 * error into an HRESULT.
 */
#include "CBaseBuffer.h"

HRESULT HResultFromLastError()
{
    HRESULT v = (HRESULT)GetLastError();
    if (v <= 0)
        return v;
    // Error 5, for example, becomes 0x80070005.
    return (HRESULT)(((DWORD)v & 0xFFFF) | 0x80070000);
}

HRESULT FailureFromLastError()
{
    HRESULT hr = HResultFromLastError();
    return FAILED(hr) ? hr : E_FAIL;
}

CBaseBuffer::CBaseBuffer(PfnFree pfnFree, PfnRealloc pfnRealloc)
      : m_pData(nullptr), m_nUsed(0), m_nCapacity(0), m_pfnFree(pfnFree), m_pfnRealloc(pfnRealloc)
{}

CBaseBuffer::~CBaseBuffer()
{
    CBaseBuffer::Free();
}

void CBaseBuffer::Free()
{
    if (m_pData && m_pfnFree)
        m_pfnFree(m_pData);
    m_pData = nullptr;
    m_nUsed = 0;
    m_nCapacity = 0;
}

BOOL CBaseBuffer::Reserve(int size)
{
    if (m_nCapacity >= size)
        return TRUE;
    if (!m_pfnRealloc)
        return FALSE;
    void* p = m_pfnRealloc(m_pData, size);
    // The fields change only after growth succeeded, so on failure the old block stays usable.
    if (!p)
        return FALSE;
    m_pData = (BYTE*)p;
    m_nCapacity = size;
    return TRUE;
}

HRESULT CBaseBuffer::Swap(CBaseBuffer* other)
{
    if (!other)
        return E_POINTER;
    if (other->m_pfnFree != m_pfnFree || other->m_pfnRealloc != m_pfnRealloc)
        return E_INVALIDARG;
    BYTE* data = m_pData;
    int used = m_nUsed;
    int capacity = m_nCapacity;
    m_pData = other->m_pData;
    m_nUsed = other->m_nUsed;
    m_nCapacity = other->m_nCapacity;
    other->m_pData = data;
    other->m_nUsed = used;
    other->m_nCapacity = capacity;
    return S_OK;
}
