/*
 * Writes a memory block to a new file in one call, treats a short write as a failure, and deletes
 * the file unless every byte was written.
 */
#include "BufferFile.h"
#include "CBaseBuffer.h"

HRESULT WriteBufferToFile(const WCHAR* path, const void* data, DWORD length)
{
    if (!path || (!data && length))
        return E_POINTER;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FailureFromLastError();
    DWORD written = 0;
    HRESULT hr = S_OK;
    if (length && !WriteFile(file, data, length, &written, nullptr))
        hr = FailureFromLastError();
    else if (written != length)
        hr = E_FAIL;
    // Must precede the deletion: the file was opened without sharing, so DeleteFileW would fail
    // while this handle is open.
    CloseHandle(file);
    if (FAILED(hr))
        DeleteFileW(path);
    return hr;
}
