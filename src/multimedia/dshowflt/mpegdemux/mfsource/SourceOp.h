#pragma once
#include <windows.h>
#include <propidl.h>

enum SourceOpType
{
    OP_START = 0,
    OP_PAUSE = 1,
    OP_STOP = 2,
    OP_REQUEST_DATA = 3,
    OP_END_OF_STREAM = 4,
};

// One queued operation of the media source: its code and, for a start, the
// start position.
class SourceOp : public IUnknown
{
public:
    // One reference; null when out of memory.
    static SourceOp* Create(SourceOpType op);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    SourceOpType Op() const { return m_op; }
    // A copy of the value; PropVariantCopy's failure.
    HRESULT SetData(const PROPVARIANT& data);
    const PROPVARIANT& Data() const { return m_data; }

protected:
    explicit SourceOp(SourceOpType op);
    virtual ~SourceOp();

private:
    SourceOp(const SourceOp&) = delete;
    SourceOp& operator=(const SourceOp&) = delete;

    volatile LONG m_cRef;
    SourceOpType m_op;
    PROPVARIANT m_data;
};
