#pragma once
#include <windows.h>
#include <mfidl.h>
#include "BaseObject.h"
#include "MFByteStreamHandler.h"

class CMPEG2Source;

// The module's creatable class: the source resolver hands it a byte stream
// and it makes a media source from it. The source is opened synchronously in
// BeginCreateObject; the platform's callback is invoked at once and
// EndCreateObject hands the source out.
class MPEG2ByteStreamHandler : private MediaFoundationSamples::BaseObject, public IMFByteStreamHandler
{
public:
    // The class factory's creator: (outer, interface, out).
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMFByteStreamHandler
    STDMETHODIMP BeginCreateObject(IMFByteStream* byteStream, LPCWSTR url, DWORD flags, IPropertyStore* properties,
                                   IUnknown** cancelCookie, IMFAsyncCallback* callback, IUnknown* state) override;
    STDMETHODIMP EndCreateObject(IMFAsyncResult* result, MF_OBJECT_TYPE* objectType, IUnknown** object) override;
    STDMETHODIMP CancelObjectCreation(IUnknown* cancelCookie) override;
    STDMETHODIMP GetMaxNumberOfBytesRequiredForResolution(QWORD* bytes) override;

private:
    MPEG2ByteStreamHandler();
    ~MPEG2ByteStreamHandler() override;

    // Drops the source and the result kept for EndCreateObject; a source that
    // was not handed out is shut down first.
    void ReleaseKept(bool handedOut);

    volatile LONG m_nRefCount;
    CMPEG2Source* m_pSource;    // made by the last successful BeginCreateObject
    IMFAsyncResult* m_pResult;  // its asynchronous result
};
