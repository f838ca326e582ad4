#pragma once
// The built COM server as the tests reach it: its path, regsvr32 runs and
// registry reads.
#include <windows.h>
#include <string>

namespace server {

// {8608DE01-E37B-4286-9255-CA27A852167D}, the handler's class.
extern const CLSID kHandlerClass;
extern const wchar_t* const kHandlerClassText;
extern const wchar_t* const kDescription;
extern const wchar_t* const kExtensions[3];

// The DLL's full Windows path (backslashes).
std::wstring DllPath();

// Runs "regsvr32 /s [/u] path" in this prefix; its exit code, or -1 when it
// could not be started or did not end within a minute.
int Regsvr32(const std::wstring& path, bool unregister = false);

// A copy of the DLL in the temporary directory under `folder`, with its file
// version set to major.minor.0.0 (the copy keeps the version of the build
// when major is negative).
std::wstring VersionedCopy(const wchar_t* folder, int major, int minor);

bool ReadString(HKEY root, const std::wstring& key, const wchar_t* name, std::wstring* value);
// The number of values of a key, -1 when it does not exist.
int ValueCount(HKEY root, const std::wstring& key);
bool KeyExists(HKEY root, const std::wstring& key);

// "CLSID\{...}" and the handler binding key of an extension.
std::wstring ClassKey();
std::wstring BindingKey(const wchar_t* extension);

// Removes every trace of a registration of the handler class, whichever file
// made it (the class key and the extension values under both roots).
void ForgetRegistration();

bool SamePath(const std::wstring& a, const std::wstring& b);

}  // namespace server
