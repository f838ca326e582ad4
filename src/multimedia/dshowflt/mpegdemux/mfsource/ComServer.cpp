/*
 * Connects the module to COM: it answers class factories from a static table and writes or removes
 * the registry entries that lead callers here. DllMain must have stored the module handle first,
 * because registration derives the module's file path from it. Registration and unregistration
 * each ask a guard before touching anything, so that two installed copies do not overwrite or
 * remove each other's entries.
 */
#include "ComServer.h"
#include "CAMEvent.h"
#include "BaseObject.h"
#include "MPEG2ByteStreamHandler.h"
#include "Registration.h"
#include <new>
#include <stdio.h>
#include <string.h>

const wchar_t* const kHandlerDescription = L"VESK Korvane ByteStreamHandler";

namespace {

HMODULE g_hModule = nullptr;

// The extensions the handler is bound to.
const wchar_t* const kExtensions[] = {L".mpg", L".mpeg", L".ts"};

// The creatable classes of the module.
const ClassTableEntry g_pClassTable[] = {
    {&CLSID_MPEG2ByteStreamHandler, MPEG2ByteStreamHandler::CreateInstance},
};
const UINT g_nClassCount = sizeof g_pClassTable / sizeof g_pClassTable[0];

}  // namespace

HMODULE ServerModule()
{
    return g_hModule;
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_hModule = module;
    return TRUE;
}

HRESULT WINAPI DllCanUnloadNow()
{
    // Answers S_OK, meaning unloading is allowed, only while the module's count is zero;
    // LockServer feeds the same count.
    return MediaFoundationSamples::GetModuleObjectCount() != 0 ? S_FALSE : S_OK;
}

LONG WINAPI MpegSourceKernelEventCalls()
{
    return KernelEventCalls();
}

HRESULT GetClassObjectFromTable(const ClassTableEntry* table, UINT count, REFCLSID clsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    for (UINT i = 0; i < count; i++) {
        if (memcmp(table[i].clsid, &clsid, sizeof(CLSID)) != 0)
            continue;
        MediaFoundationSamples::ClassFactory* factory = new MediaFoundationSamples::ClassFactory(table[i].creator);
        if (factory == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = factory->QueryInterface(riid, ppv);
        // Drops the creation reference. After a successful QueryInterface the caller's reference
        // keeps the factory alive; after a failed one this deletes it.
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    return GetClassObjectFromTable(g_pClassTable, g_nClassCount, clsid, riid, ppv);
}

HRESULT WINAPI DllRegisterServer()
{
    if (!RegistrationGuard(g_hModule, CLSID_MPEG2ByteStreamHandler))
        return S_OK;  // a newer copy of the module is registered: leave it
    HRESULT hr = RegisterObject(g_hModule, CLSID_MPEG2ByteStreamHandler, kHandlerDescription, L"Both");
    for (const wchar_t* extension : kExtensions) {
        // Tests the result of the step before, RegisterObject on the first pass; the last
        // extension's result is tested after the loop.
        if (FAILED(hr))
            return hr;
        hr = RegisterByteStreamHandler(CLSID_MPEG2ByteStreamHandler, extension, kHandlerDescription, FALSE, FALSE);
    }
    if (FAILED(hr))
        return hr;
    wchar_t path[MAX_PATH];
    hr = GetModulePath(g_hModule, path);
    if (FAILED(hr))
        return hr;
    // The module's own file is passed as the type library.
    return Q_RegisterTypeLibrary(path, FALSE);
}

HRESULT WINAPI DllUnregisterServer()
{
    if (!UnregistrationGuard(g_hModule, CLSID_MPEG2ByteStreamHandler))
        return S_OK;  // registered to another copy of the module: not ours to remove
    // 38 characters of braced identifier text plus the null.
    wchar_t text[39];
    if (StringFromGUID2(CLSID_MPEG2ByteStreamHandler, text, 39) == 0)
        return S_OK;
    wchar_t keyPath[MAX_PATH];
    swprintf(keyPath, MAX_PATH, L"CLSID\\%ls", text);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, keyPath);
    for (const wchar_t* extension : kExtensions)
        UnregisterByteStreamHandler(CLSID_MPEG2ByteStreamHandler, extension, FALSE, FALSE);
    return S_OK;
}
