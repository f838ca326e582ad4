// Stands in for the C runtime's non-throwing allocation: the global operators
// new return null on failure instead of throwing; callers check the result.
#include <cstdlib>
#include <new>

void* operator new(std::size_t n)
{
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n)
{
    return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
