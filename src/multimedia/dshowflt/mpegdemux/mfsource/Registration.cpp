/*
 * Reads and writes the registry entries that let COM and Media Foundation find the module: the
 * class key, the handler bindings and the type library. The two guards compare the file now
 * registered for a class with the calling module, and the exported registration functions consult
 * them before changing anything. Win32 error codes are turned into HRESULTs on the way out.
 * Registration reports its failures, whereas removing a handler binding is best effort and answers
 * S_OK regardless.
 */
#include "Registration.h"
#include "Trace.h"
#include "TraceText.h"
#include "CBaseBuffer.h"
#include <oleauto.h>
#include <stdio.h>
#include <wchar.h>
#include <new>

const wchar_t* const kByteStreamHandlersKey = L"Software\\Microsoft\\Windows Media Foundation\\ByteStreamHandlers";
const wchar_t* const kSchemeHandlersKey = L"Software\\Microsoft\\Windows Media Foundation\\SchemeHandlers";
const wchar_t* const kVendorByteStreamHandlersKey =
    L"Software\\VESK Technologies, Inc.\\Windows Media Foundation\\ByteStreamHandlers";
const wchar_t* const kVendorSchemeHandlersKey =
    L"Software\\VESK Technologies, Inc.\\Windows Media Foundation\\SchemeHandlers";

namespace {

const int kGuidTextLength = 39;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and its null

HRESULT FromWin32(LONG error)
{
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32((DWORD)error);
}

HRESULT ClassIdText(REFCLSID clsid, wchar_t (&text)[kGuidTextLength])
{
    // StringFromGUID2 returns the number of characters written, and zero when the buffer is too
    // small.
    return StringFromGUID2(clsid, text, kGuidTextLength) == 0 ? E_FAIL : S_OK;
}

// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 ("CLSID\%ls\InprocServer32").
HRESULT InprocServerKeyPath(REFCLSID clsid, wchar_t (&path)[MAX_PATH])
{
    wchar_t text[kGuidTextLength];
    HRESULT hr = ClassIdText(clsid, text);
    if (FAILED(hr))
        return hr;
    swprintf(path, MAX_PATH, L"CLSID\\%ls\\InprocServer32", text);
    return S_OK;
}

// The unnamed value of the class's InprocServer32 key, read-only access: the
// file the class is registered to. The caller frees the text with delete[].
HRESULT ReadRegisteredServer(REFCLSID clsid, wchar_t** server)
{
    *server = nullptr;
    wchar_t path[MAX_PATH];
    HRESULT hr = InprocServerKeyPath(clsid, path);
    if (FAILED(hr))
        return hr;
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS)
        return FromWin32(error);
    DWORD type = 0, size = 0;
    // The first read fetches only type and size in bytes, so the buffer can be sized and a value
    // that is not text refused before anything is allocated.
    error = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    if (error == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ)
        error = ERROR_INVALID_DATA;
    wchar_t* text = nullptr;
    if (error == ERROR_SUCCESS) {
        // Room for a terminating null that the stored value may lack.
        DWORD count = size / sizeof(wchar_t) + 1;
        // For 20 bytes this makes 11 characters, the last one spare. An odd size such as 21 also
        // gives 11, or 22 bytes, so the read still fits.
        text = new wchar_t[count];
        if (text == nullptr)
            error = ERROR_OUTOFMEMORY;
        else {
            DWORD read = size;
            error = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &read);
            if (error == ERROR_SUCCESS && read > size)
                error = ERROR_MORE_DATA;  // the value grew between the two reads
            // The index is in characters: 20 bytes read put the null at index 10. If the stored
            // text had its own null, this one merely follows it.
            if (error == ERROR_SUCCESS)
                text[read / sizeof(wchar_t)] = L'\0';
        }
    }
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) {
        delete[] text;
        return FromWin32(error);
    }
    *server = text;
    return S_OK;
}

// The fixed file-version block of a file: its version as one 64-bit number
// (dwFileVersionMS in the high half).
HRESULT ReadFileVersion(const wchar_t* path, ULONGLONG* version)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    // Zero means that no version information could be found, for example in a file without a
    // version resource.
    if (size == 0)
        return E_FAIL;
    BYTE* block = new BYTE[size];
    if (block == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = E_FAIL;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    if (GetFileVersionInfoW(path, 0, size, block) &&
        VerQueryValueW(block, L"\\", reinterpret_cast<void**>(&info), &infoSize) && info != nullptr &&
        infoSize >= sizeof(VS_FIXEDFILEINFO)) {
        *version = ((ULONGLONG)info->dwFileVersionMS << 32) | info->dwFileVersionLS;
        hr = S_OK;
    }
    delete[] block;
    return hr;
}

// Has three outcomes that RegisterByteStreamHandler tells apart: S_OK when the value was written,
// S_FALSE when keyPath could not be opened or created under this root, and a failure code when the
// subkey or the value could not be written.
HRESULT SetValueUnder(HKEY root, const wchar_t* keyPath, const wchar_t* subkey, const wchar_t* valueName,
                      const wchar_t* text)
{
    HKEY key = nullptr;
    LONG error =
        RegCreateKeyExW(root, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS)
        return S_FALSE;  // no such root key: not a failure as long as another root works
    HKEY sub = nullptr;
    HRESULT hr = FromWin32(
        RegCreateKeyExW(key, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    if (SUCCEEDED(hr)) {
        hr = SetStringValue(sub, valueName, text);
        RegCloseKey(sub);
    }
    RegCloseKey(key);
    return hr;
}

}  // namespace

HRESULT GetModulePath(HMODULE module, wchar_t (&path)[MAX_PATH])
{
    // On truncation the call returns the full buffer size, so a count of 259 is the longest that
    // passes and 260 is refused.
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    if (n == 0)
        return FailureFromLastError();
    if (n >= MAX_PATH)
        return E_FAIL;  // truncated
    return S_OK;
}

HRESULT SetStringValue(HKEY key, const wchar_t* valueName, const wchar_t* text)
{
    if (text == nullptr)
        return E_INVALIDARG;
    // The bound keeps the byte count within a DWORD: the longest accepted length, 0x7FFFFFFE,
    // gives 0xFFFFFFFE bytes with its null. It also stops the scan of a text that has no null.
    size_t length = wcsnlen(text, 0x7FFFFFFF);
    if (length >= 0x7FFFFFFF)
        return E_INVALIDARG;
    // A REG_SZ size counts the null: "Both" is stored as 10 bytes.
    DWORD bytes = (DWORD)((length + 1) * sizeof(wchar_t));
    return FromWin32(RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes));
}

// Each step runs only if the ones before it succeeded, and both handles are closed at the end
// whatever happened. Keys and values written before a failure stay in place.
HRESULT RegisterObject(HMODULE module, REFCLSID clsid, const wchar_t* description, const wchar_t* threadingModel)
{
    wchar_t text[kGuidTextLength];
    HRESULT hr = ClassIdText(clsid, text);
    if (FAILED(hr))
        return hr;
    wchar_t keyPath[MAX_PATH];
    swprintf(keyPath, MAX_PATH, L"CLSID\\%ls", text);

    HKEY classKey = nullptr, serverKey = nullptr;
    hr = FromWin32(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &classKey, nullptr));
    // A null value name addresses the key's unnamed value. The same is done for the server path
    // below, which is where ReadRegisteredServer looks it up for the guards.
    if (SUCCEEDED(hr))
        hr = SetStringValue(classKey, nullptr, description);
    if (SUCCEEDED(hr))
        hr = FromWin32(RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                       nullptr, &serverKey, nullptr));
    wchar_t modulePath[MAX_PATH];
    if (SUCCEEDED(hr))
        hr = GetModulePath(module, modulePath);
    if (SUCCEEDED(hr))
        hr = SetStringValue(serverKey, nullptr, modulePath);
    if (SUCCEEDED(hr))
        hr = SetStringValue(serverKey, L"ThreadingModel", threadingModel);
    if (serverKey != nullptr)
        RegCloseKey(serverKey);
    if (classKey != nullptr)
        RegCloseKey(classKey);
    return hr;
}

HRESULT RegisterByteStreamHandler(REFCLSID clsid, const wchar_t* extension, const wchar_t* description, BOOL vendorKey,
                                  BOOL scheme)
{
    if (description == nullptr || wcsnlen(description, 0x7FFFFFFF) >= 0x7FFFFFFF || extension == nullptr)
        return E_INVALIDARG;
    wchar_t valueName[kGuidTextLength];
    HRESULT hr = ClassIdText(clsid, valueName);
    if (FAILED(hr))
        return hr;

    // DllRegisterServer passes FALSE twice and so gets kByteStreamHandlersKey.
    // UnregisterByteStreamHandler must choose in the same way, or it would look for the binding
    // under another key.
    const wchar_t* keyPath = vendorKey ? (scheme ? kVendorSchemeHandlersKey : kVendorByteStreamHandlersKey)
                                       : (scheme ? kSchemeHandlersKey : kByteStreamHandlersKey);
    HKEY roots[2] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
    // Vendor keys are written under the machine root only; the platform's keys are tried under
    // both roots.
    int rootCount = vendorKey ? 1 : 2;
    bool anyRoot = false;
    for (int i = 0; i < rootCount; i++) {
        // S_FALSE is not a failure, so the loop goes on. If the machine root refuses access but
        // the user root accepts the value, the results are S_FALSE and S_OK and the function
        // answers S_OK; if both refuse, it answers E_FAIL.
        hr = SetValueUnder(roots[i], keyPath, extension, valueName, description);
        if (FAILED(hr))
            return hr;
        if (hr == S_OK)
            anyRoot = true;
    }
    return anyRoot ? S_OK : E_FAIL;
}

HRESULT UnregisterByteStreamHandler(REFCLSID clsid, const wchar_t* extension, BOOL vendorKey, BOOL scheme)
{
    wchar_t valueName[kGuidTextLength];
    if (extension == nullptr || FAILED(ClassIdText(clsid, valueName)))
        return S_OK;
    const wchar_t* keyPath = vendorKey ? (scheme ? kVendorSchemeHandlersKey : kVendorByteStreamHandlersKey)
                                       : (scheme ? kSchemeHandlersKey : kByteStreamHandlersKey);
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%ls\\%ls", keyPath, extension);
    HKEY roots[2] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
    int rootCount = vendorKey ? 1 : 2;
    // Deletes just the value named after this class and leaves the extension key, which may hold
    // other handlers' values. Results are ignored, so a binding that is already absent does no
    // harm.
    for (int i = 0; i < rootCount; i++)
        RegDeleteKeyValueW(roots[i], path, valueName);
    return S_OK;
}

BOOL RegistrationGuard(HMODULE module, REFCLSID clsid)
{
    wchar_t* registered = nullptr;
    if (FAILED(ReadRegisteredServer(clsid, &registered)))
        return TRUE;
    BOOL goOn = TRUE;
    wchar_t own[MAX_PATH];
    ULONGLONG registeredVersion = 0, ownVersion = 0;
    if (FileExists(registered) && SUCCEEDED(GetModulePath(module, own)) && _wcsicmp(registered, own) != 0 &&
        SUCCEEDED(ReadFileVersion(registered, &registeredVersion)) && SUCCEEDED(ReadFileVersion(own, &ownVersion))) {
        goOn = registeredVersion > ownVersion ? FALSE : TRUE;
    }
    delete[] registered;
    return goOn;
}

// Versions play no part here: FALSE means that the registered file exists under another path. When
// that file is gone, the answer is TRUE, so a stale entry can still be removed. The comparison
// ignores case, as Windows file names usually do.
BOOL UnregistrationGuard(HMODULE module, REFCLSID clsid)
{
    wchar_t* registered = nullptr;
    if (FAILED(ReadRegisteredServer(clsid, &registered)))
        return TRUE;
    BOOL goOn = TRUE;
    wchar_t own[MAX_PATH];
    if (FileExists(registered) && SUCCEEDED(GetModulePath(module, own)))
        goOn = _wcsicmp(registered, own) == 0 ? TRUE : FALSE;
    delete[] registered;
    return goOn;
}

HRESULT Q_RegisterTypeLibrary(const wchar_t* path, BOOL showErrors)
{
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLib(path, &library);
    if (FAILED(hr)) {
        TracePrintf("\nQ_RegisterTypeLibrary: LoadTypeLib failed 0x%08x", (unsigned)hr);
        // Message boxes appear only on request. DllRegisterServer passes FALSE, so its failures
        // show only in the trace and the returned code.
        if (showErrors) {
            char ansiPath[MAX_PATH] = "";
            WideCharToMultiByte(CP_THREAD_ACP, 0, path, -1, ansiPath, MAX_PATH, nullptr, nullptr);
            char message[MAX_PATH];
            snprintf(message, sizeof message, "Failed %s to register type library: %s", TraceHResult(hr), ansiPath);
            MessageBoxA(nullptr, message, "Error", MB_OK);
        }
        return hr;
    }
    // The cast is needed because RegisterTypeLib declares its path parameter without const. The
    // null is the optional help directory.
    hr = RegisterTypeLib(library, const_cast<wchar_t*>(path), nullptr);
    if (FAILED(hr)) {
        TracePrintf("\nQ_RegisterTypeLibrary: RegisterTypeLib failed 0x%08x", (unsigned)hr);
        if (showErrors) {
            wchar_t message[MAX_PATH];
            swprintf(message, MAX_PATH, L"Failed to register type library: %ls", path);
            MessageBoxW(nullptr, message, L"Error", MB_OK);
        }
    }
    // Reached whether or not RegisterTypeLib succeeded, so the loaded library is released on both
    // paths.
    library->Release();
    return hr;
}

HRESULT Q_UnregisterTypeLibrary(REFGUID libraryId, LCID lcid, SYSKIND syskind)
{
    // Removes version 1.0 of the library only: the 1 and 0 are its major and minor numbers.
    return UnRegisterTypeLib(libraryId, 1, 0, lcid, syskind);
}

// Works depth first, because RegDeleteKeyW refuses a key that still has subkeys: each child is
// emptied and deleted by a recursive call before the key itself goes. The first failure ends the
// walk and is returned, with the children deleted so far already gone.
HRESULT DeleteRegKeyTree(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS, &key);
    if (error != ERROR_SUCCESS)
        return FromWin32(error);
    const DWORD nameLength = 256;
    wchar_t* name = new wchar_t[nameLength + 1];
    if (name == nullptr) {
        RegCloseKey(key);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    for (;;) {
        // Set again on each pass, because the call takes the buffer size here, null included, and
        // overwrites it with the length of the name found.
        DWORD length = nameLength + 1;
        // The index stays 0 because the recursive call removes the child just found and the next
        // one moves up into its place. This relies on leaving the loop when a deletion fails;
        // otherwise the same child would be found for ever.
        error = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        if (error != ERROR_SUCCESS) {
            hr = FromWin32(error);
            break;
        }
        hr = DeleteRegKeyTree(key, name);
        if (FAILED(hr))
            break;
    }
    delete[] name;
    // Closed before the deletion, since Windows keeps a deleted key until its last handle is
    // closed, and the parent's deletion could then still find it.
    RegCloseKey(key);
    if (SUCCEEDED(hr))
        hr = FromWin32(RegDeleteKeyW(root, path));
    return hr;
}
