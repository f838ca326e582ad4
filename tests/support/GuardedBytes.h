#pragma once
// A copy of some bytes placed so that the byte after the last one lies on a
// no-access page: a read past the end crashes the test at once instead of
// going unnoticed.
#include <windows.h>
#include <cstring>
#include <vector>

class GuardedBytes
{
public:
    GuardedBytes(const BYTE* data, size_t length) : m_length(length)
    {
        const size_t page = 4096;
        size_t pages = (length + page - 1) / page + 1;
        m_pBase = (BYTE*)VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!m_pBase)
            return;
        DWORD old;
        VirtualProtect(m_pBase + (pages - 1) * page, page, PAGE_NOACCESS, &old);
        m_pData = m_pBase + (pages - 1) * page - length;
        if (length)
            memcpy(m_pData, data, length);
    }
    explicit GuardedBytes(const std::vector<BYTE>& bytes) : GuardedBytes(bytes.data(), bytes.size()) {}
    ~GuardedBytes()
    {
        if (m_pBase)
            VirtualFree(m_pBase, 0, MEM_RELEASE);
    }
    const BYTE* data() const { return m_pData; }
    int size() const { return (int)m_length; }

private:
    BYTE* m_pBase = nullptr;
    BYTE* m_pData = nullptr;
    size_t m_length;
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
};
