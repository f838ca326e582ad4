#pragma once
#include <windows.h>
#include <unknwn.h>

// Owns one reference to a COM object and releases it when it goes out of
// scope. Not copyable; a reference is handed on with Detach.
template <class T> class ComPtr
{
public:
    ComPtr() : m_p(nullptr) {}
    // Takes over a reference the caller owns (null is fine).
    explicit ComPtr(T* p) : m_p(p) {}
    ~ComPtr() { Reset(); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Releases the object held and returns the address for an out
    // parameter that hands back a new reference.
    T** Receive()
    {
        Reset();
        return &m_p;
    }
    // Releases the object held and takes over a reference the caller owns.
    void Attach(T* p)
    {
        Reset();
        m_p = p;
    }
    // Gives the reference to the caller.
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    void Reset()
    {
        if (m_p) {
            T* p = m_p;
            m_p = nullptr;
            p->Release();
        }
    }

private:
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    T* m_p;
};
