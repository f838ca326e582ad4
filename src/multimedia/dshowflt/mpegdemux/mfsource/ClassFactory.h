#pragma once
#include <windows.h>
#include <unknwn.h>

namespace MediaFoundationSamples {

// Makes a new object of a creatable class: (outer, interface, out).
typedef HRESULT (*CreatorFunction)(IUnknown* outer, REFIID riid, void** ppv);

// The class factory the module hands out for each class of its class table.
// LockServer holds the module in its live-object count.
class ClassFactory : public IClassFactory
{
public:
    explicit ClassFactory(CreatorFunction creator);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IClassFactory
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL lock) override;

private:
    virtual ~ClassFactory() = default;

    volatile LONG m_nRefCount;
    CreatorFunction m_pCreator;
};

}  // namespace MediaFoundationSamples
