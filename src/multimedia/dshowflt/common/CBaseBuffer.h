#pragma once
#include <windows.h>

// Result of the calling thread's last Win32 error: 0 (and any value that reads
// as a non-positive HRESULT) comes back unchanged, anything else becomes a
// FACILITY_WIN32 failure.
HRESULT HResultFromLastError();

// The same, but never a success: a failing call whose last error is 0 is E_FAIL.
HRESULT FailureFromLastError();

// A growable byte block whose heap is chosen by two callbacks. Users read
// m_pData and m_nUsed directly and may lower m_nUsed themselves.
class CBaseBuffer
{
public:
    typedef void (*PfnFree)(void* block);
    // Grows block to exactly size bytes (null block: new allocation); null on
    // failure with the old block untouched.
    typedef void* (*PfnRealloc)(void* block, int size);

    CBaseBuffer(PfnFree pfnFree, PfnRealloc pfnRealloc);
    virtual ~CBaseBuffer();

    // Frees the block; afterwards the buffer is empty with no block.
    virtual void Free();
    // TRUE at once when the capacity is at least size (so a negative size always
    // succeeds); otherwise grows the block to exactly size bytes.
    virtual BOOL Reserve(int size);

    // Exchanges block, used length and capacity. Both buffers must use the same
    // allocation callbacks (E_INVALIDARG otherwise), since the callbacks stay.
    HRESULT Swap(CBaseBuffer* other);

    BYTE* m_pData;
    int m_nUsed;
    int m_nCapacity;
    PfnFree m_pfnFree;
    PfnRealloc m_pfnRealloc;

private:
    CBaseBuffer(const CBaseBuffer&) = delete;
    CBaseBuffer& operator=(const CBaseBuffer&) = delete;
};
