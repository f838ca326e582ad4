/*
 * Presents a range of bytes as a COM media buffer whose lifetime follows its reference count. The
 * bytes are either a pool block, returned on destruction, or part of another object's memory, kept
 * alive by a reference to that object. Lock hands out the same pointer each time and only counts;
 * it does not keep other threads out.
 */
#include "CPoolMediaBuffer.h"
#include "CSampleBufferPool.h"

// maxLength is what was asked for, blockSize what was reserved: a request for 3000 bytes has a
// 4096-byte block but a maximum length of 3000.
CPoolMediaBuffer::CPoolMediaBuffer(CSampleBufferPool* pool, BYTE* block, DWORD blockSize, DWORD maxLength)
      : m_cRef(1), m_nLocks(0), m_pPool(pool), m_pOwner(nullptr), m_pBlock(block), m_nBlockSize(blockSize),
        m_nMaxLength(maxLength), m_nCurrentLength(0)
{
    if (m_pPool)
        m_pPool->AddRef();
}

CPoolMediaBuffer::CPoolMediaBuffer(IUnknown* owner, BYTE* data, DWORD maxLength)
      : m_cRef(1), m_nLocks(0), m_pPool(nullptr), m_pOwner(owner), m_pBlock(data), m_nBlockSize(0),
        m_nMaxLength(maxLength), m_nCurrentLength(0)
{
    if (m_pOwner)
        m_pOwner->AddRef();
}

CPoolMediaBuffer::~CPoolMediaBuffer()
{
    if (m_pPool) {
        // The block goes back first, because the Release after it may delete the pool.
        m_pPool->Give(m_pBlock, m_nBlockSize);
        m_pPool->Release();
    }
    if (m_pOwner)
        m_pOwner->Release();
}

STDMETHODIMP CPoolMediaBuffer::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFMediaBuffer) {
        *ppv = static_cast<IMFMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CPoolMediaBuffer::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) CPoolMediaBuffer::Release()
{
    const LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    // Uses the local copy, as the object may be gone by now.
    return (ULONG)n;
}

STDMETHODIMP CPoolMediaBuffer::Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength)
{
    if (!buffer)
        return E_INVALIDARG;
    InterlockedIncrement(&m_nLocks);
    *buffer = m_pBlock;
    if (maxLength)
        *maxLength = m_nMaxLength;
    if (currentLength)
        *currentLength = m_nCurrentLength;
    return S_OK;
}

STDMETHODIMP CPoolMediaBuffer::Unlock()
{
    for (;;) {
        const LONG n = m_nLocks;
        if (n <= 0)
            return S_OK;
        // Swaps only if the count is still n, so it cannot fall below 0. With one lock and two
        // threads unlocking, one changes 1 to 0; the other fails, reads 0 and returns.
        if (InterlockedCompareExchange(&m_nLocks, n - 1, n) == n)
            return S_OK;
    }
}

STDMETHODIMP CPoolMediaBuffer::GetCurrentLength(DWORD* length)
{
    if (!length)
        return E_INVALIDARG;
    *length = m_nCurrentLength;
    return S_OK;
}

STDMETHODIMP CPoolMediaBuffer::SetCurrentLength(DWORD length)
{
    if (length > m_nMaxLength)
        return E_INVALIDARG;
    m_nCurrentLength = length;
    return S_OK;
}

STDMETHODIMP CPoolMediaBuffer::GetMaxLength(DWORD* length)
{
    if (!length)
        return E_INVALIDARG;
    *length = m_nMaxLength;
    return S_OK;
}
