/*
 * Carries an operation code and an optional PROPVARIANT payload as a reference-counted object that
 * deletes itself when its last reference is released.
 */
#include "SourceOp.h"
#include <shlwapi.h>

SourceOp* SourceOp::Create(SourceOpType op)
{
    return new SourceOp(op);
}

SourceOp::SourceOp(SourceOpType op) : m_cRef(1), m_op(op)
{
    PropVariantInit(&m_data);
}

SourceOp::~SourceOp()
{
    PropVariantClear(&m_data);
}

STDMETHODIMP SourceOp::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) SourceOp::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) SourceOp::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

HRESULT SourceOp::SetData(const PROPVARIANT& data)
{
    // The old value is freed first because PropVariantCopy overwrites its destination without
    // clearing it; after a failed copy the earlier value is gone too.
    PropVariantClear(&m_data);
    return PropVariantCopy(&m_data, &data);
}
