#pragma once
#include <windows.h>

// TRUE when the path names an existing file or directory (its attributes can
// be read). FALSE for a null path.
BOOL FileExists(const WCHAR* path);
// The same test under the name that says what it accepts.
BOOL DirectoryOrFileExists(const WCHAR* path);
