/*
 * Hands out malloc blocks rounded up to a size class and keeps returned ones in a small stack per
 * class. CreateBuffer takes a block and wraps it in a CPoolMediaBuffer, whose destructor calls
 * Give. One lock guards the stacks and their byte total, while malloc and free run outside it.
 */
#include "CSampleBufferPool.h"
#include "CPoolMediaBuffer.h"
#include <cstdlib>

CSampleBufferPool* CSampleBufferPool::Create()
{
    return new CSampleBufferPool();
}

CSampleBufferPool::CSampleBufferPool() : m_cRef(1), m_nAllocated(0), m_nFreeBytes(0)
{
    InitializeSRWLock(&m_lock);
    // The slots of m_free stay unset; only the first m_nFree[c] of each class may be read.
    for (int c = 0; c < kClasses; ++c)
        m_nFree[c] = 0;
}

CSampleBufferPool::~CSampleBufferPool()
{
    for (int c = 0; c < kClasses; ++c)
        for (int i = 0; i < m_nFree[c]; ++i)
            free(m_free[c][i]);
}

ULONG CSampleBufferPool::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_cRef);
}

ULONG CSampleBufferPool::Release()
{
    const LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

// Doubles from 2048 until the size fits: 3000 gives class 1 with 4096 bytes, and 16 MB gives class
// 13. One byte more gives -1 and keeps its exact size.
int CSampleBufferPool::ClassOf(DWORD size, DWORD* classSize)
{
    DWORD s = kMinBlock;
    for (int c = 0; c < kClasses; ++c, s <<= 1) {
        if (size <= s) {
            *classSize = s;
            return c;
        }
    }
    *classSize = size;
    return -1;
}

BYTE* CSampleBufferPool::Take(DWORD size, DWORD* blockSize)
{
    DWORD classSize = 0;
    // A size of 0 counts as 1 and so gets a 2048-byte block.
    const int c = ClassOf(size ? size : 1, &classSize);
    *blockSize = classSize;
    if (c >= 0) {
        AcquireSRWLockExclusive(&m_lock);
        BYTE* block = m_nFree[c] > 0 ? m_free[c][--m_nFree[c]] : nullptr;
        if (block)
            m_nFreeBytes -= classSize;
        ReleaseSRWLockExclusive(&m_lock);
        if (block)
            return block;
    }
    BYTE* block = static_cast<BYTE*>(malloc(classSize));
    if (block)
        InterlockedIncrement(&m_nAllocated);
    return block;
}

void CSampleBufferPool::Give(BYTE* block, DWORD blockSize)
{
    if (!block)
        return;
    DWORD classSize = 0;
    const int c = ClassOf(blockSize, &classSize);
    bool kept = false;
    // Only exact class sizes are kept. A 3000-byte block filed under 4096 would be too short for
    // the next taker.
    if (c >= 0 && classSize == blockSize) {
        AcquireSRWLockExclusive(&m_lock);
        // Both limits apply: two 4 MB blocks fill the 8 MB allowance, and a third is freed
        // although its class has room.
        if (m_nFree[c] < kMaxFreePerClass && m_nFreeBytes + blockSize <= kMaxFreeBytes) {
            m_free[c][m_nFree[c]++] = block;
            m_nFreeBytes += blockSize;
            kept = true;
        }
        ReleaseSRWLockExclusive(&m_lock);
    }
    if (!kept)
        free(block);
}

int CSampleBufferPool::FreeBlocks()
{
    AcquireSRWLockShared(&m_lock);
    int n = 0;
    for (int c = 0; c < kClasses; ++c)
        n += m_nFree[c];
    ReleaseSRWLockShared(&m_lock);
    return n;
}

// Locks separately from FreeBlocks, so the two figures may belong to different moments.
DWORD CSampleBufferPool::FreeBytes()
{
    AcquireSRWLockShared(&m_lock);
    const DWORD n = m_nFreeBytes;
    ReleaseSRWLockShared(&m_lock);
    return n;
}

HRESULT CSampleBufferPool::CreateBuffer(DWORD capacity, IMFMediaBuffer** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (capacity == 0)
        capacity = 1;
    DWORD blockSize = 0;
    BYTE* block = Take(capacity, &blockSize);
    if (!block)
        return E_OUTOFMEMORY;
    // From here the buffer owns the block, and its first reference goes to the caller.
    CPoolMediaBuffer* buffer = new CPoolMediaBuffer(this, block, blockSize, capacity);
    if (!buffer) {
        Give(block, blockSize);
        return E_OUTOFMEMORY;
    }
    *out = buffer;
    return S_OK;
}
