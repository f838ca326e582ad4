#pragma once
#include <windows.h>
#include <cstring>
#include <vector>

// A copy of some bytes placed so that they end exactly where an inaccessible
// page begins: a read past the end faults at once instead of going unnoticed.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(const std::vector<BYTE>& bytes) : GuardedBuffer(bytes.data(), bytes.size()) {}
    GuardedBuffer(const BYTE* data, size_t size)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        size_t page = si.dwPageSize;
        size_t dataPages = (size + page - 1) / page;
        if (dataPages == 0)
            dataPages = 1;
        m_nTotal = (dataPages + 1) * page;
        m_pBase = (BYTE*)VirtualAlloc(nullptr, m_nTotal, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (!m_pBase)
            return;
        DWORD old;
        VirtualProtect(m_pBase + dataPages * page, page, PAGE_NOACCESS, &old);
        m_pData = m_pBase + dataPages * page - size;
        if (size)
            memcpy(m_pData, data, size);
        m_nSize = size;
    }
    ~GuardedBuffer()
    {
        if (m_pBase)
            VirtualFree(m_pBase, 0, MEM_RELEASE);
    }
    BYTE* Data() const { return m_pData; }
    LONG Size() const { return (LONG)m_nSize; }

private:
    BYTE* m_pBase = nullptr;
    BYTE* m_pData = nullptr;
    size_t m_nSize = 0;
    size_t m_nTotal = 0;
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
};
