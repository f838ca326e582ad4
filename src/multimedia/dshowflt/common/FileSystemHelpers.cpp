/*
 * Tests for a path by asking Windows for its attributes.
 */
#include "FileSystemHelpers.h"

BOOL FileExists(const WCHAR* path)
{
    return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

BOOL DirectoryOrFileExists(const WCHAR* path)
{
    return FileExists(path);
}
