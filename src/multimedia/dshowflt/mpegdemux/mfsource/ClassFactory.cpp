/*
 * Wraps a plain creator function in a COM class factory, so one implementation can serve each
 * class of a class table. Creation requests pass through to that function, while LockServer moves
 * the module's count and leaves the factory's own reference count alone.
 */
#include "ClassFactory.h"
#include "BaseObject.h"

namespace MediaFoundationSamples {

ClassFactory::ClassFactory(CreatorFunction creator) : m_nRefCount(1), m_pCreator(creator) {}

STDMETHODIMP ClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ClassFactory::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_nRefCount);
}

STDMETHODIMP_(ULONG) ClassFactory::Release()
{
    // The new count is kept in a local because the member no longer exists once the object has
    // deleted itself.
    LONG n = InterlockedDecrement(&m_nRefCount);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    // An aggregating caller may only ask for the inner IUnknown.
    if (outer != nullptr && riid != IID_IUnknown) {
        if (ppv != nullptr)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return m_pCreator(outer, riid, ppv);
}

STDMETHODIMP ClassFactory::LockServer(BOOL lock)
{
    if (lock)
        LockModule();
    else
        UnlockModule();
    return S_OK;
}

}  // namespace MediaFoundationSamples
