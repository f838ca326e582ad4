#pragma once
#include <windows.h>

// A list of strings kept in one registry key as string values named "0", "1",
// "2" ... without gaps, each holding one entry. The key stays the caller's
// (opened with query and set rights); the list only reads and writes its
// values. Entries compare by length and characters (letter case counts).
//
// Values are read at the size the registry reports, so an entry of any length
// is seen whole. A numbered value that is not a string, or that cannot be
// read, still occupies its number: it never matches, the list goes on after
// it and nothing is written over it.
class NumberedValueList
{
public:
    explicit NumberedValueList(HKEY key);

    // TRUE with the entry's number in *index when text is in the list; FALSE
    // with the first free number otherwise. index may be null.
    BOOL Find(const WCHAR* text, DWORD* index);
    // Adds text under the first free number; S_FALSE when it is there already.
    // Never writes onto a name that holds a value.
    HRESULT Append(const WCHAR* text);
    // Deletes text's value and moves every following value (whatever its
    // type) one number down; S_FALSE when text is not in the list. Fails,
    // changing nothing, when a following value cannot be read.
    HRESULT Remove(const WCHAR* text);
    // Writes the numbered string values back in the order of their numbers,
    // numbered from 0 (closing any gaps); a numbered value that is not a
    // string keeps its number and the strings are numbered around it. Every
    // value is read before anything is written: when one cannot be read,
    // Compact fails and changes nothing.
    HRESULT Compact();
    // Number of occupied numbers from "0" up to the first gap.
    DWORD Count();

    // Longest entry Append takes, in characters without the terminator.
    static const DWORD MAX_ENTRY = 1024;

private:
    // A numbered value as the registry holds it.
    struct Slot
    {
        DWORD nIndex;
        DWORD nType;
        BYTE* pData;  // malloc'd, with room for a terminator after nBytes
        DWORD nBytes;
    };

    // The value numbered index into *slot: S_OK, S_FALSE when the name holds
    // no value, or a failure (the name may still hold one).
    HRESULT Read(DWORD index, Slot* slot);
    HRESULT Write(DWORD index, DWORD type, const BYTE* data, DWORD bytes);
    HRESULT Delete(DWORD index);
    // Whether a slot is the string text.
    static bool Matches(const Slot& slot, const WCHAR* text, size_t length);
    static void FreeSlots(Slot* slots, DWORD count);

    HKEY m_hKey;
};
