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

    // TRUE when the buffer was made by this module. Each module that is built
    // from these sources has its own copy of the code, so a buffer made by
    // another module of the process calls that module's code (its virtual
    // functions and callbacks) and fails to Swap with a buffer of this one.
    BOOL IsFromThisModule() const;
    // Moves the block of a buffer made by another module (built from these
    // sources, which may be unloaded already) into a new buffer of this
    // module and frees the other object without running its code. Null when
    // out of memory; other is then untouched.
    static CHeapBuffer* TakeOver(CHeapBuffer* other);

    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* p) noexcept;
};
