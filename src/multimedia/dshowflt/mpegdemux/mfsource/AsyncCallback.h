#pragma once
#include <windows.h>
#include <mfobjects.h>

namespace MediaFoundationSamples {

// An IMFAsyncCallback that runs a member function of its parent. AddRef and
// Release go to the parent, so every work item the platform holds keeps the
// parent alive.
template <class Parent> class AsyncCallback : public IMFAsyncCallback
{
public:
    typedef HRESULT (Parent::*InvokeFn)(IMFAsyncResult* result);

    AsyncCallback(Parent* parent, InvokeFn fn) : m_pParent(parent), m_pInvokeFn(fn) {}
    virtual ~AsyncCallback() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pParent->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pParent->Release(); }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override { return (m_pParent->*m_pInvokeFn)(result); }

private:
    Parent* m_pParent;
    InvokeFn m_pInvokeFn;
};

}  // namespace MediaFoundationSamples
