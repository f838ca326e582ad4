/*
 * Starts COM and Media Foundation once around all tests through a global test environment, so the
 * helpers and tests can use both without setup. Inputs are made as temporary files or memory
 * streams; the idle check polls the loaded DLL itself for objects still alive.
 */
#include "EndToEnd.h"
#include "Fixtures.h"
#include "MFByteStreamHandler.h"
#include <gtest/gtest.h>
#include <mfapi.h>
#include <shlwapi.h>
#include <algorithm>

namespace e2e {

namespace {

const CLSID kHandlerClass = {0x8608de01, 0xe37b, 0x4286, {0x92, 0x55, 0xca, 0x27, 0xa8, 0x52, 0x16, 0x7d}};

// Media Foundation and COM for the whole program.
class Platform : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: Media Foundation goes down while COM is still initialized.
        MFShutdown();
        CoUninitialize();
    }
};

::testing::Environment* const g_platform = ::testing::AddGlobalTestEnvironment(new Platform);

}  // namespace

std::wstring CopyFixture(const std::string& name, const wchar_t* extension)
{
    std::vector<BYTE> bytes;
    if (!fixtures::Read(name, &bytes))
        return std::wstring();
    // A fixture in a directory of its own keeps its directory in the name.
    std::string target = "e2e_" + name;
    std::replace(target.begin(), target.end(), '/', '_');
    // Appended, not substituted: "es_mp2.mp2" with L".mpg" gives "e2e_es_mp2.mp2.mpg". The cast
    // narrows each character, so extensions must be ASCII.
    for (const wchar_t* e = extension; *e != 0; e++)
        target += (char)*e;
    return fixtures::WriteTemp(target, bytes.data(), bytes.size());
}

HRESULT MemoryByteStream(const BYTE* data, size_t length, IMFByteStream** stream)
{
    *stream = nullptr;
    IStream* memory = SHCreateMemStream(data, (UINT)length);
    if (memory == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = MFCreateMFByteStreamOnStream(memory, stream);
    // The byte stream holds its own reference, so this one is dropped on success and failure
    // alike.
    memory->Release();
    return hr;
}

HRESULT ServerCanUnloadNow()
{
    // Neither loads the DLL nor adds a reference, so asking does not keep it in memory.
    HMODULE module = GetModuleHandleW(L"VXFMpgSource.dll");
    if (module == nullptr)
        return E_FAIL;
    typedef HRESULT(WINAPI * CanUnload)();
    CanUnload canUnload =
        reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    return canUnload != nullptr ? canUnload() : E_FAIL;
}

HRESULT ServerIdle(DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    HRESULT hr = ServerCanUnloadNow();
    // Only S_FALSE is retried; E_FAIL returns at once. The unsigned difference stays right when
    // the tick count wraps.
    while (hr == S_FALSE && GetTickCount() - start < timeoutMs) {
        Sleep(1);
        hr = ServerCanUnloadNow();
    }
    return hr;
}

HRESULT HandlerFactory(IClassFactory** factory)
{
    return CoGetClassObject(kHandlerClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                            reinterpret_cast<void**>(factory));
}

}  // namespace e2e
