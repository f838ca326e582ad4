// The DLL's byte-stream handler driven directly, the way the source resolver
// drives it: BeginCreateObject, the callback, EndCreateObject.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <vfwmsgs.h>
#include "EndToEnd.h"
#include "FakeByteStream.h"
#include "Fixtures.h"
#include "MFByteStreamHandler.h"

namespace {

// Records the asynchronous result it is invoked with.
class Callback : public IMFAsyncCallback
{
public:
    Callback() : m_hInvoked(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Callback()
    {
        if (m_pResult != nullptr) {
            // The work item that invoked us lets go of the result (and the
            // result of us) only after Invoke has returned: the callback
            // lives on the test's stack and must outlive that.
            for (int i = 0; i < 10000 && Holders(m_pResult) > 1; ++i)
                Sleep(1);
            m_pResult->Release();
        }
        CloseHandle(m_hInvoked);
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_nRef); }
    // Lives on the test's stack: the count only shows who still holds it.
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&m_nRef); }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override
    {
        result->AddRef();
        m_pResult = result;
        InterlockedIncrement(&m_nInvocations);
        SetEvent(m_hInvoked);
        return S_OK;
    }

    // The result of the one invocation, waited for at most 10 s.
    IMFAsyncResult* Wait() { return WaitForSingleObject(m_hInvoked, 10000) == WAIT_OBJECT_0 ? m_pResult : nullptr; }
    LONG References() const { return m_nRef; }
    // The references held on an object.
    static ULONG Holders(IUnknown* object)
    {
        object->AddRef();
        return object->Release();
    }
    LONG Invocations() const { return m_nInvocations; }

private:
    volatile LONG m_nRef = 1;
    volatile LONG m_nInvocations = 0;
    HANDLE m_hInvoked;
    IMFAsyncResult* m_pResult = nullptr;
};

class ByteStreamHandler : public ::testing::Test
{
protected:
    void SetUp() override
    {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(e2e::HandlerFactory(&factory), S_OK);
        ASSERT_EQ(
            factory->CreateInstance(nullptr, __uuidof(IMFByteStreamHandler), reinterpret_cast<void**>(&m_handler)),
            S_OK);
        factory->Release();
        ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &m_program));
        ASSERT_TRUE(fixtures::Read("ts_188.ts", &m_transport));
        m_programPath = fixtures::WidePath("ps_mpeg2_mp2.vob");
    }
    void TearDown() override
    {
        if (m_handler != nullptr) {
            EXPECT_EQ(m_handler->Release(), 0u);
        }
        EXPECT_EQ(e2e::ServerIdle(), S_OK);
    }

    // A memory byte stream (with attributes) over bytes, with an optional
    // origin name.
    IMFByteStream* Memory(const std::vector<BYTE>& bytes, const wchar_t* originName = nullptr)
    {
        IMFByteStream* stream = nullptr;
        EXPECT_EQ(e2e::MemoryByteStream(bytes.data(), bytes.size(), &stream), S_OK);
        if (stream != nullptr && originName != nullptr) {
            IMFAttributes* attributes = nullptr;
            EXPECT_EQ(stream->QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(&attributes)), S_OK);
            if (attributes != nullptr) {
                EXPECT_EQ(attributes->SetString(MF_BYTESTREAM_ORIGIN_NAME, originName), S_OK);
                attributes->Release();
            }
        }
        return stream;
    }

    // BeginCreateObject, the callback and EndCreateObject: the result of the
    // begin, else of the end; a source made is shut down and released.
    HRESULT Create(IMFByteStream* stream, const wchar_t* url)
    {
        Callback callback;
        HRESULT hr =
            m_handler->BeginCreateObject(stream, url, MF_RESOLUTION_MEDIASOURCE, nullptr, nullptr, &callback, nullptr);
        if (FAILED(hr)) {
            // Refused at once: no result was made, nothing holds the callback.
            EXPECT_EQ(callback.References(), 1);
            EXPECT_EQ(callback.Invocations(), 0);
            return hr;
        }
        IMFAsyncResult* result = callback.Wait();
        if (result == nullptr)
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
        IUnknown* object = nullptr;
        hr = m_handler->EndCreateObject(result, &type, &object);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(type, MF_OBJECT_MEDIASOURCE);
            IMFMediaSource* source = nullptr;
            EXPECT_EQ(object->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(&source)), S_OK);
            if (source != nullptr) {
                source->Shutdown();
                source->Release();
            }
            object->Release();
        }
        return hr;
    }

    IMFByteStreamHandler* m_handler = nullptr;
    std::vector<BYTE> m_program, m_transport;
    std::wstring m_programPath;
};

}  // namespace

TEST_F(ByteStreamHandler, RefusesBadArgumentsAndAnswersTheUnsupportedCalls)
{
    Callback callback;
    IMFByteStream* stream = Memory(m_program);
    EXPECT_EQ(m_handler->BeginCreateObject(nullptr, L"x.mpg", MF_RESOLUTION_MEDIASOURCE, nullptr, nullptr, &callback,
                                           nullptr),
              E_POINTER);
    EXPECT_EQ(
        m_handler->BeginCreateObject(stream, L"x.mpg", MF_RESOLUTION_MEDIASOURCE, nullptr, nullptr, nullptr, nullptr),
        E_POINTER);
    EXPECT_EQ(
        m_handler->BeginCreateObject(stream, L"x.mpg", MF_RESOLUTION_BYTESTREAM, nullptr, nullptr, &callback, nullptr),
        E_INVALIDARG);
    EXPECT_EQ(callback.References(), 1);
    QWORD bytes = 0;
    EXPECT_EQ(m_handler->GetMaxNumberOfBytesRequiredForResolution(&bytes), E_NOTIMPL);
    EXPECT_EQ(m_handler->CancelObjectCreation(nullptr), E_NOTIMPL);
    stream->Release();
}

TEST_F(ByteStreamHandler, HandsOutTheSourceOnceAndAnswersAnErrorWithoutOne)
{
    IMFByteStream* stream = Memory(m_program);
    Callback callback;
    IUnknown* cookie = reinterpret_cast<IUnknown*>(1);
    ASSERT_EQ(m_handler->BeginCreateObject(stream, L"http://host/clip.mpg", MF_RESOLUTION_MEDIASOURCE, nullptr, &cookie,
                                           &callback, nullptr),
              S_OK);
    EXPECT_EQ(cookie, nullptr);
    IMFAsyncResult* result = callback.Wait();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(callback.Invocations(), 1);

    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    IUnknown* object = nullptr;
    EXPECT_EQ(m_handler->EndCreateObject(nullptr, &type, &object), E_POINTER);
    EXPECT_EQ(m_handler->EndCreateObject(result, nullptr, &object), E_POINTER);
    EXPECT_EQ(m_handler->EndCreateObject(result, &type, nullptr), E_POINTER);
    ASSERT_EQ(m_handler->EndCreateObject(result, &type, &object), S_OK);
    EXPECT_EQ(type, MF_OBJECT_MEDIASOURCE);
    IMFMediaSource* source = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(&source)), S_OK);

    // Handed out already: nothing is kept, the answer is an error.
    IUnknown* again = reinterpret_cast<IUnknown*>(1);
    type = MF_OBJECT_MEDIASOURCE;
    EXPECT_EQ(m_handler->EndCreateObject(result, &type, &again), MF_E_INVALIDREQUEST);
    EXPECT_EQ(type, MF_OBJECT_INVALID);
    EXPECT_EQ(again, nullptr);

    source->Shutdown();
    source->Release();
    object->Release();
    stream->Release();
}

TEST_F(ByteStreamHandler, EndWithoutABeginAnswersAnError)
{
    IMFAsyncResult* result = nullptr;
    Callback callback;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, &callback, nullptr, &result), S_OK);
    MF_OBJECT_TYPE type = MF_OBJECT_MEDIASOURCE;
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(m_handler->EndCreateObject(result, &type, &object), MF_E_INVALIDREQUEST);
    EXPECT_EQ(type, MF_OBJECT_INVALID);
    EXPECT_EQ(object, nullptr);
    result->Release();
}

TEST_F(ByteStreamHandler, ASecondBeginReleasesTheSourceItReplaces)
{
    IMFByteStream* stream = Memory(m_program);
    Callback first, second;
    ASSERT_EQ(m_handler->BeginCreateObject(stream, L"http://host/a.mpg", MF_RESOLUTION_MEDIASOURCE, nullptr, nullptr,
                                           &first, nullptr),
              S_OK);
    ASSERT_NE(first.Wait(), nullptr);
    ASSERT_EQ(stream->SetCurrentPosition(0), S_OK);
    ASSERT_EQ(m_handler->BeginCreateObject(stream, L"http://host/b.mpg", MF_RESOLUTION_MEDIASOURCE, nullptr, nullptr,
                                           &second, nullptr),
              S_OK);
    IMFAsyncResult* result = second.Wait();
    ASSERT_NE(result, nullptr);
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    IUnknown* object = nullptr;
    ASSERT_EQ(m_handler->EndCreateObject(result, &type, &object), S_OK);
    IMFMediaSource* source = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(&source)), S_OK);
    source->Shutdown();
    source->Release();
    object->Release();
    stream->Release();
    // TearDown: once the handler is gone, no source of either call is alive.
}

TEST_F(ByteStreamHandler, OpensTheOriginNameOrTheUrlAsAFileAndNetworkUrlsThroughTheStream)
{
    // The bytes in memory are a transport stream, which the source refuses:
    // an open that succeeds has read the named file instead.
    const std::wstring fileUrl = L"file://" + m_programPath;
    struct Case
    {
        const char* what;
        bool memoryHoldsProgram;
        const wchar_t* originName;  // null: none
        std::wstring url;
        HRESULT expected;
    } cases[] = {
        {"the origin name is the file opened", false, m_programPath.c_str(), L"http://host/x.mpg", S_OK},
        {"no origin name: the url", false, nullptr, fileUrl, S_OK},
        {"a path that does not exist: the byte stream", false, nullptr, L"C:\\nowhere\\x.mpg",
         VFW_E_INVALID_FILE_FORMAT},
        {"HTTP in capitals: the byte stream", true, m_programPath.c_str(), L"HTTP://host/x.mpg", S_OK},
        {"http with a transport stream behind it", false, nullptr, L"http://host/x.mpg", VFW_E_INVALID_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IMFByteStream* stream = Memory(c.memoryHoldsProgram ? m_program : m_transport, c.originName);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(Create(stream, c.url.c_str()), c.expected);
        stream->Release();
    }
}

TEST_F(ByteStreamHandler, OpensAByteStreamWithoutAttributesFromTheUrl)
{
    FakeByteStream* transport = new FakeByteStream(m_transport);
    EXPECT_EQ(Create(transport, m_programPath.c_str()), S_OK);
    EXPECT_EQ(Create(transport, L"https://host/x.mpg"), VFW_E_INVALID_FILE_FORMAT);
    FakeByteStream* program = new FakeByteStream(m_program);
    EXPECT_EQ(Create(program, L"ftp://host/x.mpg"), S_OK);
    EXPECT_EQ(transport->Release(), 0u);
    EXPECT_EQ(program->Release(), 0u);
}
