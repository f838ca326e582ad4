#pragma once
// The reference count of the tests' own pins: a pin of the demultiplexer's
// pin array is released by the array and deletes itself with its last
// reference; it answers no interface query. Also the plain answers of a pin
// without a parser, a PES cache, sync points or a repositioning of its own.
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

    void ClearPESBuffer() override {}
    BOOL IsPesOutput() const override { return FALSE; }
    const char* GetName() const override { return ""; }
    void GetMaxPos(StreamPos* out) override { *out = GetLastDeliveredPos(); }
    LONGLONG GetAvgTimePerFrame() override { return 0; }
    LockedOffsetMap* GetSyncPoints() override { return nullptr; }
    void AddSyncPoint(const StreamPos*) override {}
    void SetAudioBitrate(LONG) override {}
    void SetSeekStartPos(const StreamPos&) override {}
    void SetLastDeliveredPos(const StreamPos&) override {}
    void ResetForSeek() override { ResetParser(RESET_NEW_PASS); }

protected:
    virtual ~CountedPin() = default;

private:
    volatile LONG m_cRef = 1;
};
