#pragma once
// The module's COM server: its entry point, its class table and the four
// standard exports.
#include <windows.h>
#include "ClassFactory.h"

// The class of the byte-stream handler, the module's one creatable class.
// {8608DE01-E37B-4286-9255-CA27A852167D}
inline constexpr CLSID CLSID_MPEG2ByteStreamHandler = {
    0x8608de01, 0xe37b, 0x4286, {0x92, 0x55, 0xca, 0x27, 0xa8, 0x52, 0x16, 0x7d}};

// The description under the class key and the handler bindings.
extern const wchar_t* const kHandlerDescription;

// One creatable class: its identifier and the function that makes it.
struct ClassTableEntry
{
    const CLSID* clsid;
    MediaFoundationSamples::CreatorFunction creator;
};

// The module handle recorded by DllMain (null until then).
HMODULE ServerModule();

// Looks the class up in a class table and answers a class factory for it:
// CLASS_E_CLASSNOTAVAILABLE for an empty table or no match, else the
// factory's QueryInterface result for riid.
HRESULT GetClassObjectFromTable(const ClassTableEntry* table, UINT count, REFCLSID clsid, REFIID riid, void** ppv);

extern "C" {
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
HRESULT WINAPI DllCanUnloadNow();
HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT WINAPI DllRegisterServer();
HRESULT WINAPI DllUnregisterServer();
// The process's kernel-event calls made through CAMEvent so far; -1 in
// release builds, which do not count them. For the benchmark.
LONG WINAPI MpegSourceKernelEventCalls();
}
