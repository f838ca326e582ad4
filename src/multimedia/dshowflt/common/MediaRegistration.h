#pragma once
#include <windows.h>

// Registration of media types and file extensions for source filters. Every
// operation takes the roots it writes under, by default the platform's:
// HKEY_CLASSES_ROOT for the classes keys, HKEY_LOCAL_MACHINE for the media
// player's keys. Registry errors come back as HRESULT_FROM_WIN32.

// Opens (full access) or creates "Media Type\<major>\<subtype>" (registry GUID
// texts), sets "Usage Count" to 1 for a new key or the stored count + 1 (a
// missing or malformed count counts as 1), writes "Source Filter" and hands
// the open key to *key when key is set (the caller closes it), else closes it.
HRESULT RegisterMediaTypeSource(REFGUID major, REFGUID subtype, REFCLSID source, HKEY* key = nullptr,
                                HKEY root = HKEY_CLASSES_ROOT);
// Lowers "Usage Count"; when it was 1 or less, deletes the key tree. S_FALSE
// when the key does not exist.
HRESULT UnregisterMediaTypeSource(REFGUID major, REFGUID subtype, HKEY root = HKEY_CLASSES_ROOT);
// Opens the media-type key with full access (the caller closes it).
HRESULT OpenMediaTypeKey(REFGUID major, REFGUID subtype, HKEY* key, HKEY root = HKEY_CLASSES_ROOT);

// The values a source's extension gets from the media player's runtime key.
const DWORD MEDIA_PLAYER_RUNTIME = 7;
const DWORD MEDIA_PLAYER_PERMISSIONS = 15;

// Registers an extension (".xyz") for a source filter:
// - classesRoot "Media Type\Extensions\<ext>" with "Source Filter", "Media
//   Type" and "Subtype" (GUID texts);
// - under machineRoot, a value named by the extension in the media player's
//   "SOFTWARE\Microsoft\MediaPlayer\Player\Extensions\Types" ("*<ext>"),
//   "...\Descriptions" and "...\MUIDescriptions" (the description), and the
//   key "SOFTWARE\Microsoft\Multimedia\WMPlayer\Extensions\<ext>" with the
//   DWORD values "Runtime" and "Permissions";
// - the shell image handler classesRoot "<ext>\ShellEx\{BB2E617C-...}".
// description may be null (no description values). E_INVALIDARG for an
// extension that does not start with '.'.
HRESULT RegisterExtensionSource(const WCHAR* extension, REFCLSID source, REFGUID major, REFGUID subtype,
                                const WCHAR* description, HKEY classesRoot = HKEY_CLASSES_ROOT,
                                HKEY machineRoot = HKEY_LOCAL_MACHINE);
