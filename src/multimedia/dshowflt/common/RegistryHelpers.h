#pragma once
#include <windows.h>

// Registry reading and writing of the media helper library. Readers fall back
// to a default; writers report HRESULT_FROM_WIN32 of the registry error or,
// where a flag is the result, FALSE.

// The DWORD value name of root\subkey (opened for reading), or defaultValue
// when the key or a 4-byte value of that name is missing.
DWORD RegReadDword(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD defaultValue);
// The same from a key that is open already.
DWORD RegReadDword(HKEY key, const WCHAR* name, DWORD defaultValue);
// The same for an 8-byte value.
ULONGLONG RegReadQword(HKEY root, const WCHAR* subkey, const WCHAR* name, ULONGLONG defaultValue);
ULONGLONG RegReadQword(HKEY key, const WCHAR* name, ULONGLONG defaultValue);

// Creates root\subkey when needed and writes a DWORD (or 8-byte) value; TRUE
// on success.
BOOL RegWriteDword(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD value);
BOOL RegWriteQword(HKEY root, const WCHAR* subkey, const WCHAR* name, ULONGLONG value);

// Creates root\subkey when needed and writes a string value (name null: the
// key's default value).
HRESULT SetRegistryString(HKEY root, const WCHAR* subkey, const WCHAR* name, const WCHAR* value);
// Writes the text of clsid as "Source Filter" under root\subkey (by default
// under HKEY_CLASSES_ROOT).
HRESULT SetSourceFilterValue(const WCHAR* subkey, REFCLSID clsid, HKEY root = HKEY_CLASSES_ROOT);

// Moves the DWORD value oldName of root\subkey to newName (the old value is
// deleted through a second handle of the key) and returns it. Without an old
// value: the value of newName, or defaultValue.
DWORD MoveRegistryValue(HKEY root, const WCHAR* subkey, const WCHAR* oldName, const WCHAR* newName, DWORD defaultValue);

// Deletes subkey and everything below it under HKEY_LOCAL_MACHINE and under
// HKEY_CURRENT_USER. A subkey missing under a root is no failure; S_FALSE when
// it was under neither. The first other failure otherwise.
HRESULT DeleteKeyTreeUnderBothRoots(const WCHAR* subkey);
// The same under the given roots (the form above passes the two roots).
HRESULT DeleteKeyTreeUnderRoots(const HKEY* roots, int count, const WCHAR* subkey);
