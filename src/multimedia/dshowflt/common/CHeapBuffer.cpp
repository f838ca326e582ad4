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
    if (!block)
        return HeapAlloc(GetProcessHeap(), 0, n);
    return HeapReAlloc(GetProcessHeap(), 0, block, n);
}

} // namespace

CHeapBuffer::CHeapBuffer() : CBaseBuffer(HeapFreeBlock, HeapReallocBlock)
{
}

CHeapBuffer::~CHeapBuffer()
{
}

CHeapBuffer* CHeapBuffer::Create()
{
    return new CHeapBuffer;
}

void* CHeapBuffer::operator new(std::size_t size) noexcept
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void CHeapBuffer::operator delete(void* p) noexcept
{
    if (p)
        HeapFree(GetProcessHeap(), 0, p);
}
