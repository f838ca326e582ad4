#pragma once
// A copy of some bytes placed so that the byte after the last one lies on a
// no-access page: a read past the end crashes the test at once instead of
// going unnoticed. Made with a capacity, it is a slot that Place fills again
// and again (chunks handed one after another to the code under test).
// PlaceAtFront puts the bytes right after a no-access page instead, so that
// a read before the first byte crashes.
#include <windows.h>
#include <cstring>
#include <vector>

class GuardedBytes
{
public:
    GuardedBytes(const BYTE* data, size_t length) : m_length(length)
    {
        Allocate(length);
        Place(data, length);
    }
    explicit GuardedBytes(const std::vector<BYTE>& bytes) : GuardedBytes(bytes.data(), bytes.size()) {}
    // An empty slot for up to capacity bytes.
    explicit GuardedBytes(size_t capacity) : m_length(0)
    {
        Allocate(capacity);
        Place(nullptr, 0);
    }
    // Replaces the contents by length bytes (at most the capacity), ending
    // right before the guard page; returns where they start.
    const BYTE* Place(const BYTE* bytes, size_t length)
    {
        if (!m_pGuard || length > m_capacity)
            return nullptr;
        m_length = length;
        m_pData = m_pGuard - length;
        if (length)
            memcpy(m_pData, bytes, length);
        return m_pData;
    }
    const BYTE* PlaceAtFront(const BYTE* bytes, size_t length)
    {
        if (!m_pGuard || length > m_capacity)
            return nullptr;
        m_length = length;
        m_pData = m_pFront;
        if (length)
            memcpy(m_pData, bytes, length);
        return m_pData;
    }
    ~GuardedBytes()
    {
        if (m_pBase)
            VirtualFree(m_pBase, 0, MEM_RELEASE);
    }
    const BYTE* data() const { return m_pData; }
    BYTE* writable() { return m_pData; }
    int size() const { return (int)m_length; }

private:
    void Allocate(size_t capacity)
    {
        const size_t page = 4096;
        size_t pages = (capacity + page - 1) / page + 2;
        m_pBase = (BYTE*)VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!m_pBase)
            return;
        DWORD old;
        VirtualProtect(m_pBase, page, PAGE_NOACCESS, &old);
        VirtualProtect(m_pBase + (pages - 1) * page, page, PAGE_NOACCESS, &old);
        m_pFront = m_pBase + page;
        m_pGuard = m_pBase + (pages - 1) * page;
        m_capacity = (pages - 2) * page;
    }

    BYTE* m_pBase = nullptr;
    BYTE* m_pFront = nullptr;
    BYTE* m_pGuard = nullptr;
    BYTE* m_pData = nullptr;
    size_t m_capacity = 0;
    size_t m_length;
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
};
