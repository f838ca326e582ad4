#pragma once
// The reference count of the tests' own pins: a pin of the demultiplexer's
// pin array is released by the array and deletes itself with its last
// reference; it answers no interface query.
#include "IDmxOutputPin.h"

class CountedPin : public IDmxOutputPin
{
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return n;
    }

protected:
    virtual ~CountedPin() = default;

private:
    volatile LONG m_cRef = 1;
};
