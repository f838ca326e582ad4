#pragma once
#include <windows.h>

// A list of strings kept in one registry key as string values named "0", "1",
// "2" ... without gaps, each holding one entry. The key stays the caller's
// (opened with query and set rights); the list only reads and writes its
// values. Entries compare by length and characters (letter case counts).
class NumberedValueList
{
public:
    explicit NumberedValueList(HKEY key);

    // TRUE with the entry's number in *index when text is in the list; FALSE
    // with the first free number otherwise. index may be null.
    BOOL Find(const WCHAR* text, DWORD* index);
    // Adds text under the first free number; S_FALSE when it is there already.
    HRESULT Append(const WCHAR* text);
    // Deletes text's value and moves every following value one number down;
    // S_FALSE when text is not in the list.
    HRESULT Remove(const WCHAR* text);
    // Reads every numbered string value and writes them back, in the order
    // of their numbers, numbered from 0 (closing any gaps).
    HRESULT Compact();
    // Number of entries from "0" up to the first gap.
    DWORD Count();

    // Longest entry, in characters without the terminator.
    static const DWORD MAX_ENTRY = 1024;

private:
    // The entry numbered index into out (MAX_ENTRY + 1 characters): S_OK,
    // S_FALSE when there is no such string value, or a failure.
    HRESULT Read(DWORD index, WCHAR* out);
    HRESULT Write(DWORD index, const WCHAR* text);
    HRESULT Delete(DWORD index);

    HKEY m_hKey;
};
