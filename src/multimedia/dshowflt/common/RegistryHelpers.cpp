/*
 * Reads, writes, renames and deletes registry settings. Typed reads pass through ReadFixed, which
 * accepts a value only when type and size both match, so a wrongly typed setting counts as missing
 * and the default stands. The plain setters pass through CreateForSetting, which makes the key
 * first if necessary. Key handles opened here are closed before returning, while a handle passed
 * in by the caller stays open.
 */
#include "RegistryHelpers.h"
#include <objbase.h>
#include <string.h>
#include <wchar.h>

namespace {

// Leaves *out untouched on failure, so callers load their default into it first and may ignore the
// result.
template <class T> bool ReadFixed(HKEY key, const WCHAR* name, DWORD wantedType, T* out)
{
    T value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, (BYTE*)&value, &bytes) != ERROR_SUCCESS)
        return false;
    // A shorter value can be read successfully, so the size is checked too; a longer one already
    // fails the query with ERROR_MORE_DATA.
    if (type != wantedType || bytes != sizeof value)
        return false;
    *out = value;
    return true;
}

template <class T> T ReadFixedUnder(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD wantedType, T defaultValue)
{
    HKEY key;
    if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return defaultValue;
    T value = defaultValue;
    ReadFixed(key, name, wantedType, &value);
    RegCloseKey(key);
    return value;
}

// An existing key is simply opened. On success the caller owns the handle, which has only the
// right to set values.
LONG CreateForSetting(HKEY root, const WCHAR* subkey, HKEY* key)
{
    return RegCreateKeyExW(root, subkey, 0, const_cast<WCHAR*>(L"lpClass"), REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                           nullptr, key, nullptr);
}

BOOL WriteFixed(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD type, const void* data, DWORD bytes)
{
    HKEY key;
    if (CreateForSetting(root, subkey, &key) != ERROR_SUCCESS)
        return FALSE;
    LONG err = RegSetValueExW(key, name, 0, type, (const BYTE*)data, bytes);
    RegCloseKey(key);
    return err == ERROR_SUCCESS;
}

}  // namespace

DWORD RegReadDword(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD defaultValue)
{
    return ReadFixedUnder<DWORD>(root, subkey, name, REG_DWORD, defaultValue);
}

DWORD RegReadDword(HKEY key, const WCHAR* name, DWORD defaultValue)
{
    DWORD value = defaultValue;
    ReadFixed(key, name, REG_DWORD, &value);
    return value;
}

ULONGLONG RegReadQword(HKEY root, const WCHAR* subkey, const WCHAR* name, ULONGLONG defaultValue)
{
    return ReadFixedUnder<ULONGLONG>(root, subkey, name, REG_QWORD, defaultValue);
}

ULONGLONG RegReadQword(HKEY key, const WCHAR* name, ULONGLONG defaultValue)
{
    ULONGLONG value = defaultValue;
    ReadFixed(key, name, REG_QWORD, &value);
    return value;
}

BOOL RegWriteDword(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD value)
{
    return WriteFixed(root, subkey, name, REG_DWORD, &value, sizeof value);
}

BOOL RegWriteQword(HKEY root, const WCHAR* subkey, const WCHAR* name, ULONGLONG value)
{
    return WriteFixed(root, subkey, name, REG_QWORD, &value, sizeof value);
}

HRESULT SetRegistryString(HKEY root, const WCHAR* subkey, const WCHAR* name, const WCHAR* value)
{
    if (!value)
        return E_POINTER;
    HKEY key;
    LONG err = CreateForSetting(root, subkey, &key);
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    // REG_SZ sizes are in bytes and include the terminating null: "ab" takes (2 + 1) * 2 = 6
    // bytes.
    err = RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value, (DWORD)((wcslen(value) + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(err);
}

HRESULT SetSourceFilterValue(const WCHAR* subkey, REFCLSID clsid, HKEY root)
{
    // The braced GUID text has 38 characters plus the null, so 39 of the 40 fit.
    WCHAR text[40];
    if (StringFromGUID2(clsid, text, 40) == 0)
        return E_UNEXPECTED;
    return SetRegistryString(root, subkey, L"Source Filter", text);
}

DWORD MoveRegistryValue(HKEY root, const WCHAR* subkey, const WCHAR* oldName, const WCHAR* newName, DWORD defaultValue)
{
    HKEY key;
    // The key is opened, not created: without it there is nothing to move and the default is
    // returned.
    if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return defaultValue;
    DWORD value = defaultValue;
    if (ReadFixed(key, oldName, REG_DWORD, &value)) {
        // The old value replaces one already stored as newName. It is deleted only after this
        // write succeeds, so a failed write loses nothing, and the value read is returned either
        // way.
        if (RegSetValueExW(key, newName, 0, REG_DWORD, (const BYTE*)&value, sizeof value) == ERROR_SUCCESS) {
            HKEY second;
            if (RegOpenKeyExW(root, subkey, 0, KEY_SET_VALUE, &second) == ERROR_SUCCESS) {
                RegDeleteValueW(second, oldName);
                RegCloseKey(second);
            }
        }
    } else
        ReadFixed(key, newName, REG_DWORD, &value);
    RegCloseKey(key);
    return value;
}

HRESULT DeleteKeyTreeUnderRoots(const HKEY* roots, int count, const WCHAR* subkey)
{
    // An empty subkey would empty the root itself.
    if (!subkey || !subkey[0])
        return E_INVALIDARG;
    // S_FALSE means nothing deleted yet. The first success turns it into S_OK, and the first real
    // error replaces either. Later roots are still tried, but a success there cannot hide the
    // error: access denied on the first root and success on the second returns access denied.
    HRESULT result = S_FALSE;
    for (int i = 0; i < count; i++) {
        LONG err = RegDeleteTreeW(roots[i], subkey);
        if (err == ERROR_SUCCESS) {
            if (result == S_FALSE)
                result = S_OK;
        } else if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && SUCCEEDED(result))
            result = HRESULT_FROM_WIN32(err);
    }
    return result;
}

HRESULT DeleteKeyTreeUnderBothRoots(const WCHAR* subkey)
{
    const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
    return DeleteKeyTreeUnderRoots(roots, 2, subkey);
}
