#pragma once
#include <windows.h>
#include <mfobjects.h>

class CSampleBufferPool;

// A platform media buffer over a block of the pins' buffer pool: what the
// platform's sample, source reader and decoders use of a memory buffer
// (Lock, Unlock, the current and the maximum length), with the block going
// back to its pool when the last reference goes. Its bytes are not zeroed.
// Locks nest; an Unlock without a Lock does nothing and succeeds, as the
// platform's memory buffer does.
class CPoolMediaBuffer final : public IMFMediaBuffer
{
public:
    // Takes the block (blockSize bytes from the pool) and a reference on
    // the pool; one reference on the buffer.
    CPoolMediaBuffer(CSampleBufferPool* pool, BYTE* block, DWORD blockSize, DWORD maxLength);
    // A buffer over maxLength bytes at data inside the memory of owner (a
    // buffer of the pool), which it keeps alive with a reference.
    CPoolMediaBuffer(IUnknown* owner, BYTE* data, DWORD maxLength);

    // IUnknown: IUnknown and IMFMediaBuffer.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMFMediaBuffer. E_INVALIDARG for a null buffer or length pointer and
    // for a current length beyond the maximum.
    STDMETHODIMP Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) override;
    STDMETHODIMP Unlock() override;
    STDMETHODIMP GetCurrentLength(DWORD* length) override;
    STDMETHODIMP SetCurrentLength(DWORD length) override;
    STDMETHODIMP GetMaxLength(DWORD* length) override;

private:
    ~CPoolMediaBuffer();
    CPoolMediaBuffer(const CPoolMediaBuffer&) = delete;
    CPoolMediaBuffer& operator=(const CPoolMediaBuffer&) = delete;

    volatile LONG m_cRef;
    volatile LONG m_nLocks;
    CSampleBufferPool* m_pPool;
    IUnknown* m_pOwner;
    BYTE* m_pBlock;
    DWORD m_nBlockSize;
    DWORD m_nMaxLength;
    volatile DWORD m_nCurrentLength;
};
