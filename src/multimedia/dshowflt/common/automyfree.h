#pragma once
#include <cstdlib>

// Frees a C-runtime block when it goes out of scope.
class ScopedFree
{
public:
    explicit ScopedFree(void* block = nullptr) : m_pBlock(block) {}
    ~ScopedFree()
    {
        if (m_pBlock)
            free(m_pBlock);
    }
    void* m_pBlock;

private:
    ScopedFree(const ScopedFree&) = delete;
    ScopedFree& operator=(const ScopedFree&) = delete;
};
