// Stands in for the IMFByteStreamHandler declaration and MFCreateMFByteStreamOnStream, which the mingw-w64 headers lack.
#pragma once
#include <windows.h>
#include <propsys.h>
#include <mfidl.h>

// The byte-stream handler: the object that the source resolver asks to make a
// media source from a byte stream (documented by Microsoft as
// IMFByteStreamHandler, IID {BB420AA4-765B-4A1F-91FE-D6A8A143924C}).
MIDL_INTERFACE("bb420aa4-765b-4a1f-91fe-d6a8a143924c")
IMFByteStreamHandler : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE BeginCreateObject(IMFByteStream * byteStream, LPCWSTR url, DWORD flags,
                                                        IPropertyStore * properties, IUnknown * *cancelCookie,
                                                        IMFAsyncCallback * callback, IUnknown * state) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndCreateObject(IMFAsyncResult * result, MF_OBJECT_TYPE * objectType,
                                                      IUnknown * *object) = 0;
    virtual HRESULT STDMETHODCALLTYPE CancelObjectCreation(IUnknown * cancelCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMaxNumberOfBytesRequiredForResolution(QWORD * bytes) = 0;
};
__CRT_UUID_DECL(IMFByteStreamHandler, 0xbb420aa4, 0x765b, 0x4a1f, 0x91, 0xfe, 0xd6, 0xa8, 0xa1, 0x43, 0x92, 0x4c)

// A Media Foundation byte stream over a COM stream (exported by mfplat).
extern "C" HRESULT WINAPI MFCreateMFByteStreamOnStream(IStream* stream, IMFByteStream** byteStream);
