#pragma once
#include "MemDump.h"

// ScopedFree for blocks of the memory-debug allocator: frees the block
// through DebugFree, with the source line and file given at construction,
// when it goes out of scope.
class ScopedDebugFree
{
public:
    explicit ScopedDebugFree(void* block = nullptr, int line = 0, const char* file = nullptr)
          : m_pBlock(block), m_nLine(line), m_pFile(file)
    {}
    ~ScopedDebugFree()
    {
        if (m_pBlock)
            DebugFree(m_pBlock, m_nLine, m_pFile);
    }
    void* m_pBlock;

private:
    int m_nLine;
    const char* m_pFile;

    ScopedDebugFree(const ScopedDebugFree&) = delete;
    ScopedDebugFree& operator=(const ScopedDebugFree&) = delete;
};
