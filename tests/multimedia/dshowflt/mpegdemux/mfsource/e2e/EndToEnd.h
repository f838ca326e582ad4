#pragma once
// Shared pieces of the end-to-end tests: the registered DLL reached through
// Media Foundation's source resolver.
#include <windows.h>
#include <mfidl.h>
#include <string>
#include <vector>

namespace e2e {

// The fixture copied to the temporary directory under a name with the given
// extension (the resolver picks the handler by extension); empty on failure.
std::wstring CopyFixture(const std::string& name, const wchar_t* extension);

// A byte stream over a copy of the bytes in memory, with no origin name.
HRESULT MemoryByteStream(const BYTE* data, size_t length, IMFByteStream** stream);

// DllCanUnloadNow of the DLL as the resolver loaded it: S_OK when none of its
// objects is alive. E_FAIL when the DLL is not loaded.
HRESULT ServerCanUnloadNow();

// Waits at most timeoutMs for ServerCanUnloadNow to answer S_OK and returns
// its last answer. The platform drops its last references (the asynchronous
// results of its work queues) on its own threads and signals nothing, so
// this checks the condition again until the time is up.
HRESULT ServerIdle(DWORD timeoutMs = 5000);

// The DLL's IClassFactory for the handler class (loading the DLL by its
// registered path through CoGetClassObject).
HRESULT HandlerFactory(IClassFactory** factory);

}  // namespace e2e
