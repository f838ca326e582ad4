/*
 * Writes and removes the registry entries that tie media types and file extensions to a source
 * filter. The media-type functions build the same key name through MediaTypeKeyName, so
 * registering, opening and unregistering a GUID pair reach one key. A usage count in that key
 * pairs the calls: each registration raises it, each unregistration lowers it, and the key goes
 * when the last user leaves. Extension registration is separate, has no count, and writes in
 * stages under two roots, stopping at the first failure with the earlier writes left in place.
 */
#include "MediaRegistration.h"
#include "RegistryHelpers.h"
#include <objbase.h>
#include <stdio.h>
#include <wchar.h>

namespace {

const WCHAR kUsageCount[] = L"Usage Count";
const WCHAR kPlayerExtensions[] = L"SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions";
const WCHAR kWmPlayerExtensions[] = L"SOFTWARE\\Microsoft\\Multimedia\\WMPlayer\\Extensions";
const WCHAR kImageHandlerKey[] = L"%ls\\ShellEx\\{BB2E617C-0920-11d1-9A0B-00C04FC2D6C1}";
const WCHAR kImageHandler[] = L"{c5a40261-cd64-4ccf-84cb-c394da41d590}";

// A GUID text has 38 characters plus the terminator, so 40 is enough for each part. The full name
// takes 11 + 38 + 1 + 38 = 88 characters, which fits the 100 that the callers pass.
HRESULT MediaTypeKeyName(REFGUID major, REFGUID subtype, WCHAR* out, size_t size)
{
    WCHAR a[40], b[40];
    if (!StringFromGUID2(major, a, 40) || !StringFromGUID2(subtype, b, 40))
        return E_UNEXPECTED;
    swprintf(out, size, L"Media Type\\%ls\\%ls", a, b);
    return S_OK;
}

HRESULT SetGuidValue(HKEY key, const WCHAR* name, REFGUID guid)
{
    WCHAR text[40];
    if (!StringFromGUID2(guid, text, 40))
        return E_UNEXPECTED;
    // REG_SZ data is measured in bytes and includes the terminator: 39 characters of 2 bytes give
    // 78.
    LONG err = RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)text, (DWORD)((wcslen(text) + 1) * sizeof(WCHAR)));
    return HRESULT_FROM_WIN32(err);
}

}  // namespace

HRESULT OpenMediaTypeKey(REFGUID major, REFGUID subtype, HKEY* key, HKEY root)
{
    if (!key)
        return E_POINTER;
    *key = nullptr;
    WCHAR name[100];
    HRESULT hr = MediaTypeKeyName(major, subtype, name, 100);
    if (FAILED(hr))
        return hr;
    LONG err = RegOpenKeyExW(root, name, 0, KEY_ALL_ACCESS, key);
    return HRESULT_FROM_WIN32(err);
}

HRESULT RegisterMediaTypeSource(REFGUID major, REFGUID subtype, REFCLSID source, HKEY* key, HKEY root)
{
    if (key)
        *key = nullptr;
    WCHAR name[100];
    HRESULT hr = MediaTypeKeyName(major, subtype, name, 100);
    if (FAILED(hr))
        return hr;
    HKEY typeKey;
    DWORD disposition = 0;
    LONG err = RegCreateKeyExW(root, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &typeKey,
                               &disposition);
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    DWORD count = 1;
    // A key that already existed has at least one user even if its count is missing or 0. A stored
    // 3 becomes 4, while a stored 0 becomes 2. A new key keeps the 1 set above.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        DWORD stored = RegReadDword(typeKey, kUsageCount, 0);
        count = (stored == 0 ? 1 : stored) + 1;
    }
    err = RegSetValueExW(typeKey, kUsageCount, 0, REG_DWORD, (const BYTE*)&count, sizeof count);
    hr = HRESULT_FROM_WIN32(err);
    if (SUCCEEDED(hr))
        hr = SetGuidValue(typeKey, L"Source Filter", source);
    // The handle passes to the caller only on full success. After a failure *key stays null and
    // the handle is closed here, so the caller has nothing to close.
    if (FAILED(hr) || !key)
        RegCloseKey(typeKey);
    else
        *key = typeKey;
    return hr;
}

HRESULT UnregisterMediaTypeSource(REFGUID major, REFGUID subtype, HKEY root)
{
    WCHAR name[100];
    HRESULT hr = MediaTypeKeyName(major, subtype, name, 100);
    if (FAILED(hr))
        return hr;
    HKEY typeKey;
    LONG err = RegOpenKeyExW(root, name, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &typeKey);
    if (err == ERROR_FILE_NOT_FOUND)
        return S_FALSE;
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    DWORD count = RegReadDword(typeKey, kUsageCount, 0);
    // A count of 2 drops to 1 and the key stays. A count of 1, 0 or a missing one means the last
    // user is leaving, and the whole tree is deleted below.
    if (count > 1) {
        count--;
        err = RegSetValueExW(typeKey, kUsageCount, 0, REG_DWORD, (const BYTE*)&count, sizeof count);
        RegCloseKey(typeKey);
        return HRESULT_FROM_WIN32(err);
    }
    // The deletion works by name from the root, so this handle is closed first and does not keep
    // the key open.
    RegCloseKey(typeKey);
    err = RegDeleteTreeW(root, name);
    return HRESULT_FROM_WIN32(err);
}

HRESULT RegisterExtensionSource(const WCHAR* extension, REFCLSID source, REFGUID major, REFGUID subtype,
                                const WCHAR* description, HKEY classesRoot, HKEY machineRoot)
{
    if (!extension)
        return E_POINTER;
    // The extension becomes both a key name and a value name. A backslash would split it into
    // nested keys, and the limit of 64 characters keeps the pattern below within its buffer: 1 +
    // 64 + terminator = 66 of 70.
    if (extension[0] != L'.' || !extension[1] || wcslen(extension) > 64 || wcschr(extension, L'\\'))
        return E_INVALIDARG;
    WCHAR key[MAX_PATH];
    swprintf(key, MAX_PATH, L"Media Type\\Extensions\\%ls", extension);
    HKEY extKey;
    LONG err = RegCreateKeyExW(classesRoot, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &extKey,
                               nullptr);
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    HRESULT hr = SetGuidValue(extKey, L"Source Filter", source);
    if (SUCCEEDED(hr))
        hr = SetGuidValue(extKey, L"Media Type", major);
    if (SUCCEEDED(hr))
        hr = SetGuidValue(extKey, L"Subtype", subtype);
    // Closed before the result is tested, so the failure return below does not leak the handle.
    RegCloseKey(extKey);
    if (FAILED(hr))
        return hr;

    WCHAR pattern[70];
    swprintf(pattern, 70, L"*%ls", extension);
    swprintf(key, MAX_PATH, L"%ls\\Types", kPlayerExtensions);
    hr = SetRegistryString(machineRoot, key, extension, pattern);
    // Without a description this stage is skipped, and description values from an earlier
    // registration stay as they are.
    if (SUCCEEDED(hr) && description) {
        swprintf(key, MAX_PATH, L"%ls\\Descriptions", kPlayerExtensions);
        hr = SetRegistryString(machineRoot, key, extension, description);
        if (SUCCEEDED(hr)) {
            swprintf(key, MAX_PATH, L"%ls\\MUIDescriptions", kPlayerExtensions);
            hr = SetRegistryString(machineRoot, key, extension, description);
        }
    }
    if (FAILED(hr))
        return hr;
    swprintf(key, MAX_PATH, L"%ls\\%ls", kWmPlayerExtensions, extension);
    if (!RegWriteDword(machineRoot, key, L"Runtime", MEDIA_PLAYER_RUNTIME) ||
        !RegWriteDword(machineRoot, key, L"Permissions", MEDIA_PLAYER_PERMISSIONS))
        return E_FAIL;

    swprintf(key, MAX_PATH, kImageHandlerKey, extension);
    return SetRegistryString(classesRoot, key, nullptr, kImageHandler);
}
