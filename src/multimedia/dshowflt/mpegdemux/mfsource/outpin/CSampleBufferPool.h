#pragma once
#include <windows.h>
#include <mfobjects.h>

// Memory for the pins' sample buffers, reused instead of freed and never
// zeroed. Blocks come in size classes (powers of two from kMinBlock); a
// released block goes back to its class while the pool keeps fewer than
// kMaxFreePerClass blocks of it and fewer than kMaxFreeBytes in all, else it
// is freed, so memory stays bounded by the buffers in flight. Blocks larger
// than kMaxPooledBlock are allocated and freed on their own. Reference
// counted: every buffer holds a reference, so the pool outlives the pin
// while a client still holds samples. Thread-safe (buffers are released on
// the client's threads) through an in-process lock.
class CSampleBufferPool
{
public:
    static constexpr DWORD kMinBlock = 2048;
    static constexpr DWORD kMaxPooledBlock = 16u << 20;
    static constexpr int kMaxFreePerClass = 16;
    static constexpr DWORD kMaxFreeBytes = 8u << 20;

    // One reference; null when out of memory.
    static CSampleBufferPool* Create();
    ULONG AddRef();
    ULONG Release();

    // A media buffer over a block of the pool: maximum length capacity
    // (at least 1), current length 0. E_POINTER, E_OUTOFMEMORY.
    HRESULT CreateBuffer(DWORD capacity, IMFMediaBuffer** out);

    // A block of at least size bytes; *blockSize is what was reserved. Null
    // when out of memory.
    BYTE* Take(DWORD size, DWORD* blockSize);
    // Gives a block back (blockSize as Take wrote it).
    void Give(BYTE* block, DWORD blockSize);

    // Blocks kept for reuse, their bytes, and the blocks allocated so far.
    int FreeBlocks();
    DWORD FreeBytes();
    LONG AllocatedBlocks() const { return m_nAllocated; }

private:
    CSampleBufferPool();
    ~CSampleBufferPool();
    CSampleBufferPool(const CSampleBufferPool&) = delete;
    CSampleBufferPool& operator=(const CSampleBufferPool&) = delete;

    // Size class of a block size, -1 beyond the pooled sizes.
    static int ClassOf(DWORD size, DWORD* classSize);
    static constexpr int kClasses = 14;  // 2 KB .. 16 MB

    volatile LONG m_cRef;
    volatile LONG m_nAllocated;
    SRWLOCK m_lock;
    BYTE* m_free[kClasses][kMaxFreePerClass];
    int m_nFree[kClasses];
    DWORD m_nFreeBytes;
};
