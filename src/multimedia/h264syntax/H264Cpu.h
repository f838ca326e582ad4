#pragma once
// What the processor offers beyond the instruction set the library is built
// for (i686): the SSE2 kernels run only where it has SSE2.

inline bool CpuHasSse2()
{
    static const bool hasSse2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    }();
    return hasSse2;
}
