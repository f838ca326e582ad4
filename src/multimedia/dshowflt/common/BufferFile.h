#pragma once
#include <windows.h>

// Writes length bytes of data into a new file at path; fails when the file
// exists already. The last error as HRESULT on failure (the file is then removed
// when the write itself failed).
HRESULT WriteBufferToFile(const WCHAR* path, const void* data, DWORD length);
