#pragma once
// Self-registration of the COM server: the class key, the byte-stream handler
// bindings of Media Foundation, the type library, and the guards that keep a
// newer registered copy of the module, or another module's registration, in
// place. Every operation answers an HRESULT; a Win32 error e comes back as
// HRESULT_FROM_WIN32(e).
#include <windows.h>
#include <oleauto.h>
#include "FileSystemHelpers.h"

// Registry paths and texts of the registration.
extern const wchar_t* const kByteStreamHandlersKey;  // the platform's, per extension
extern const wchar_t* const kSchemeHandlersKey;      // the platform's, per URL scheme
extern const wchar_t* const kVendorByteStreamHandlersKey;
extern const wchar_t* const kVendorSchemeHandlersKey;

// Writes a REG_SZ value (with its terminating null). E_INVALIDARG for a null
// text or one of 0x7FFFFFFF characters or more.
HRESULT SetStringValue(HKEY key, const wchar_t* valueName, const wchar_t* text);

// HKEY_CLASSES_ROOT\CLSID\{clsid}: the description, and InprocServer32 with
// the module's full path and its threading model.
HRESULT RegisterObject(HMODULE module, REFCLSID clsid, const wchar_t* description, const wchar_t* threadingModel);

// Binds the class to an extension (or, with scheme, a URL scheme): a value
// named by the class identifier under the extension's subkey of the
// platform's handler key, under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER; with
// vendorKey, under the vendor key of HKEY_LOCAL_MACHINE only. Fails when no
// root key could be opened, or with the first failure of a subkey or value.
HRESULT RegisterByteStreamHandler(REFCLSID clsid, const wchar_t* extension, const wchar_t* description, BOOL vendorKey,
                                  BOOL scheme);
// The reverse: deletes the value named by the class identifier under the same
// keys (the extension keys stay). Never fails.
HRESULT UnregisterByteStreamHandler(REFCLSID clsid, const wchar_t* extension, BOOL vendorKey, BOOL scheme);

// Whether to register: FALSE only when the class is registered to another
// existing file whose file version is higher than this module's.
BOOL RegistrationGuard(HMODULE module, REFCLSID clsid);
// Whether to unregister: FALSE only when the class is registered to another
// existing file than this module.
BOOL UnregistrationGuard(HMODULE module, REFCLSID clsid);

// Loads the type library from the file (a module holds it as resource
// TYPELIB 1) and registers it; with showErrors a failure is also shown in a
// message box.
HRESULT Q_RegisterTypeLibrary(const wchar_t* path, BOOL showErrors);
// Unregisters a type library of version 1.0.
HRESULT Q_UnregisterTypeLibrary(REFGUID libraryId, LCID lcid, SYSKIND syskind);

// Deletes a key with all its subkeys, depth first; the first failure is
// returned.
HRESULT DeleteRegKeyTree(HKEY root, const wchar_t* path);

// The module's full path into a buffer of MAX_PATH characters; a path that
// fills the whole buffer is refused with E_FAIL.
HRESULT GetModulePath(HMODULE module, wchar_t (&path)[MAX_PATH]);
