/*
 * Places both a buffer's block and the buffer object on the process heap, which the modules of a
 * process share. TakeOver depends on this: it adopts another module's block and releases the
 * object with HeapFree, without calling through its callbacks or virtual table.
 */
#include "CHeapBuffer.h"

namespace {

void HeapFreeBlock(void* block)
{
    HeapFree(GetProcessHeap(), 0, block);
}

void* HeapReallocBlock(void* block, int size)
{
    if (size < 0)
        return nullptr;
    SIZE_T n = size ? (SIZE_T)size : 1;
    // HeapReAlloc needs an existing block, so the first growth allocates.
    if (!block)
        return HeapAlloc(GetProcessHeap(), 0, n);
    return HeapReAlloc(GetProcessHeap(), 0, block, n);
}

}  // namespace

CHeapBuffer::CHeapBuffer() : CBaseBuffer(HeapFreeBlock, HeapReallocBlock) {}

CHeapBuffer::~CHeapBuffer() {}

CHeapBuffer* CHeapBuffer::Create()
{
    return new CHeapBuffer;
}

BOOL CHeapBuffer::IsFromThisModule() const
{
    return m_pfnFree == HeapFreeBlock && m_pfnRealloc == HeapReallocBlock;
}

CHeapBuffer* CHeapBuffer::TakeOver(CHeapBuffer* other)
{
    if (!other)
        return nullptr;
    CHeapBuffer* own = Create();
    if (!own)
        return nullptr;
    own->m_pData = other->m_pData;
    own->m_nUsed = other->m_nUsed;
    own->m_nCapacity = other->m_nCapacity;
    // The other module's destructor would only free the block, which now
    // belongs to own; the object itself came from operator new below.
    HeapFree(GetProcessHeap(), 0, other);
    return own;
}

// Because this is noexcept, a null return makes the new expression yield null without running the
// constructor; TakeOver tests for that.
void* CHeapBuffer::operator new(std::size_t size) noexcept
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void CHeapBuffer::operator delete(void* p) noexcept
{
    if (p)
        HeapFree(GetProcessHeap(), 0, p);
}
