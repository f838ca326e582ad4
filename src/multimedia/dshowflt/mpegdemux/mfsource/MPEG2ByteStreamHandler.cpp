/*
 * Turns a byte stream into an opened media source behind the platform's begin/end pattern.
 * BeginCreateObject does the whole job on the calling thread, keeps the source and its
 * asynchronous result in members, then invokes the callback; EndCreateObject passes the source on
 * and empties the members. The handler therefore holds one pending creation at a time, and a
 * second BeginCreateObject that succeeds in opening its source shuts down the one still waiting.
 */
#include "MPEG2ByteStreamHandler.h"
#include "CMPEG2Source.h"
#include <mfapi.h>
#include <mferror.h>
#include <shlwapi.h>
#include <new>

namespace {

// The origin name of a byte stream is used as its URL when it fits this many
// characters.
const UINT32 kOriginNameLength = 1300;

}  // namespace

MPEG2ByteStreamHandler::MPEG2ByteStreamHandler() : m_nRefCount(1), m_pSource(nullptr), m_pResult(nullptr) {}

MPEG2ByteStreamHandler::~MPEG2ByteStreamHandler()
{
    // A source still kept here was never handed out, so it is shut down as well as released.
    ReleaseKept(false);
}

HRESULT MPEG2ByteStreamHandler::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    MPEG2ByteStreamHandler* handler = new MPEG2ByteStreamHandler;
    if (handler == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = handler->QueryInterface(riid, ppv);
    // Gives up the constructor's reference, so a refused interface destroys the handler and a
    // granted one leaves the caller as sole owner.
    handler->Release();
    return hr;
}

STDMETHODIMP MPEG2ByteStreamHandler::QueryInterface(REFIID riid, void** ppv)
{
    static const QITAB table[] = {
        QITABENT(MPEG2ByteStreamHandler, IMFByteStreamHandler),
        {nullptr, 0},
    };
    // QISearch adds the reference itself and answers IUnknown from the table's first entry.
    return QISearch(this, table, riid, ppv);
}

STDMETHODIMP_(ULONG) MPEG2ByteStreamHandler::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_nRefCount);
}

STDMETHODIMP_(ULONG) MPEG2ByteStreamHandler::Release()
{
    LONG n = InterlockedDecrement(&m_nRefCount);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

void MPEG2ByteStreamHandler::ReleaseKept(bool handedOut)
{
    if (m_pSource != nullptr) {
        // A source nobody received is the handler's to shut down: its streams
        // hold it until then.
        if (!handedOut)
            m_pSource->Shutdown();
        m_pSource->Release();
        m_pSource = nullptr;
    }
    if (m_pResult != nullptr) {
        m_pResult->Release();
        m_pResult = nullptr;
    }
}

STDMETHODIMP MPEG2ByteStreamHandler::BeginCreateObject(IMFByteStream* byteStream, LPCWSTR url, DWORD flags,
                                                       IPropertyStore*, IUnknown** cancelCookie,
                                                       IMFAsyncCallback* callback, IUnknown* state)
{
    if (byteStream == nullptr || callback == nullptr)
        return E_POINTER;
    // Other flags may be set too; only the media source bit is required.
    if ((flags & MF_RESOLUTION_MEDIASOURCE) == 0)
        return E_INVALIDARG;

    CMPEG2Source* source = nullptr;
    HRESULT hr = CMPEG2Source::CreateInstance(&source);
    if (FAILED(hr))
        return hr;

    // The byte stream's origin name, when it has one that fits, is the URL.
    wchar_t* originName = new wchar_t[kOriginNameLength];
    const wchar_t* openUrl = url;
    IMFAttributes* attributes = nullptr;
    if (originName != nullptr &&
        SUCCEEDED(byteStream->QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(&attributes)))) {
        // A name that does not fit is not used, whatever GetString would make
        // of it.
        UINT32 length = 0;
        // The length excludes the null, so the strict comparison leaves room for it: 1299
        // characters fit the 1300-character buffer, 1300 do not. When a step fails, the caller's
        // url stays in use.
        if (SUCCEEDED(attributes->GetStringLength(MF_BYTESTREAM_ORIGIN_NAME, &length)) && length < kOriginNameLength &&
            SUCCEEDED(attributes->GetString(MF_BYTESTREAM_ORIGIN_NAME, originName, kOriginNameLength, &length)))
            openUrl = originName;
        attributes->Release();
    }

    hr = source->Open(byteStream, openUrl);
    // Freed only after Open, because openUrl may point into this buffer.
    delete[] originName;
    if (FAILED(hr)) {
        source->Release();
        return hr;
    }

    IMFAsyncResult* result = nullptr;
    hr = MFCreateAsyncResult(static_cast<IMFMediaSource*>(source), callback, state, &result);
    if (FAILED(hr)) {
        source->Shutdown();
        source->Release();
        return hr;
    }
    if (cancelCookie != nullptr)
        *cancelCookie = nullptr;

    // A pair kept from an earlier call that was never ended is replaced.
    ReleaseKept(false);
    // The members take their own references before the callback is invoked, since EndCreateObject
    // may run before MFInvokeCallback returns and empties them. The local references keep source
    // and result alive until the call is over.
    m_pSource = source;
    m_pSource->AddRef();
    m_pResult = result;
    m_pResult->AddRef();

    hr = MFInvokeCallback(result);
    source->Release();
    result->Release();
    return hr;
}

STDMETHODIMP MPEG2ByteStreamHandler::EndCreateObject(IMFAsyncResult* result, MF_OBJECT_TYPE* objectType,
                                                     IUnknown** object)
{
    if (result == nullptr || objectType == nullptr || object == nullptr)
        return E_POINTER;
    *objectType = MF_OBJECT_INVALID;
    *object = nullptr;
    // Nothing to hand out: no successful BeginCreateObject, or ended already.
    if (m_pSource == nullptr) {
        ReleaseKept(false);
        return MF_E_INVALIDREQUEST;
    }
    // The status travels in the caller's result object, while the source comes from the member.
    HRESULT hr = result->GetStatus();
    if (SUCCEEDED(hr)) {
        hr = m_pSource->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
        if (SUCCEEDED(hr))
            *objectType = MF_OBJECT_MEDIASOURCE;
    }
    // Only a successful hand-out spares the source its shutdown. Either way the members are
    // emptied, so a second EndCreateObject gets MF_E_INVALIDREQUEST.
    ReleaseKept(SUCCEEDED(hr));
    return hr;
}

STDMETHODIMP MPEG2ByteStreamHandler::CancelObjectCreation(IUnknown*)
{
    return E_NOTIMPL;
}

STDMETHODIMP MPEG2ByteStreamHandler::GetMaxNumberOfBytesRequiredForResolution(QWORD*)
{
    return E_NOTIMPL;
}
