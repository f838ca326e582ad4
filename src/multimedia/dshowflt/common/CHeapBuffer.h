#pragma once
#include "CBaseBuffer.h"
#include <cstddef>

// A byte buffer whose block and whose object both live on the process heap, so
// that whichever module of the process ends its use can free it.
class CHeapBuffer : public CBaseBuffer
{
public:
    CHeapBuffer();
    ~CHeapBuffer() override;

    // Allocates the object on the process heap and constructs it; null when
    // out of memory. Delete it with delete.
    static CHeapBuffer* Create();

    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* p) noexcept;
};
