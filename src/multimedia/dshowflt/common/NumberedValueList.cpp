#include "NumberedValueList.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

void NameOf(DWORD index, WCHAR* name)
{
    swprintf(name, 12, L"%lu", (unsigned long)index);
}

// The number a value name stands for; false for names that are not a plain
// decimal number ("0", "17"; not "007" or "x").
bool NumberOfName(const WCHAR* name, DWORD* index)
{
    if (!name[0] || (name[0] == L'0' && name[1]))
        return false;
    ULONGLONG v = 0;
    for (const WCHAR* p = name; *p; p++) {
        if (*p < L'0' || *p > L'9')
            return false;
        v = v * 10 + (*p - L'0');
        if (v > 0xFFFFFFFFULL)
            return false;
    }
    *index = (DWORD)v;
    return true;
}

// How often a read starts over when the value grows between learning its
// size and reading it.
const int READ_ATTEMPTS = 4;

// Room for the value and a terminator after it; null when that does not fit.
BYTE* AllocValue(DWORD bytes)
{
    if (bytes > 0xFFFFFFFF - sizeof(WCHAR))
        return nullptr;
    return (BYTE*)malloc(bytes + sizeof(WCHAR));
}

}  // namespace

NumberedValueList::NumberedValueList(HKEY key) : m_hKey(key) {}

HRESULT NumberedValueList::Read(DWORD index, Slot* slot)
{
    memset(slot, 0, sizeof *slot);
    slot->nIndex = index;
    WCHAR name[12];
    NameOf(index, name);
    for (int attempt = 0; attempt < READ_ATTEMPTS; attempt++) {
        DWORD type = 0;
        DWORD bytes = 0;
        LONG err = RegQueryValueExW(m_hKey, name, nullptr, &type, nullptr, &bytes);
        if (err == ERROR_FILE_NOT_FOUND)
            return S_FALSE;
        if (err != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(err);
        BYTE* data = AllocValue(bytes);
        if (!data)
            return E_OUTOFMEMORY;
        DWORD got = bytes;
        err = RegQueryValueExW(m_hKey, name, nullptr, &type, data, &got);
        if (err != ERROR_SUCCESS || got > bytes) {
            free(data);
            if (err == ERROR_MORE_DATA)
                continue;
            if (err == ERROR_FILE_NOT_FOUND)
                return S_FALSE;
            return HRESULT_FROM_WIN32(err == ERROR_SUCCESS ? ERROR_INVALID_DATA : err);
        }
        memset(data + got, 0, sizeof(WCHAR));
        slot->nType = type;
        slot->pData = data;
        slot->nBytes = got;
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
}

HRESULT NumberedValueList::Write(DWORD index, DWORD type, const BYTE* data, DWORD bytes)
{
    WCHAR name[12];
    NameOf(index, name);
    LONG err = RegSetValueExW(m_hKey, name, 0, type, data, bytes);
    return HRESULT_FROM_WIN32(err);
}

HRESULT NumberedValueList::Delete(DWORD index)
{
    WCHAR name[12];
    NameOf(index, name);
    LONG err = RegDeleteValueW(m_hKey, name);
    return HRESULT_FROM_WIN32(err);
}

bool NumberedValueList::Matches(const Slot& slot, const WCHAR* text, size_t length)
{
    if (slot.nType != REG_SZ || !slot.pData)
        return false;
    // The string ends at its first terminator or with its bytes.
    const WCHAR* value = (const WCHAR*)slot.pData;
    size_t valueLength = wcsnlen(value, slot.nBytes / sizeof(WCHAR));
    return valueLength == length && wmemcmp(value, text, length) == 0;
}

void NumberedValueList::FreeSlots(Slot* slots, DWORD count)
{
    if (!slots)
        return;
    for (DWORD i = 0; i < count; i++)
        free(slots[i].pData);
    free(slots);
}

BOOL NumberedValueList::Find(const WCHAR* text, DWORD* index)
{
    size_t length = text ? wcslen(text) : 0;
    // The key holds at most this many names, which bounds the walk when
    // values cannot be read.
    DWORD values = 0;
    if (RegQueryInfoKeyW(m_hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        values = 0;
    DWORD i = 0;
    for (;; i++) {
        Slot slot;
        HRESULT hr = Read(i, &slot);
        if (hr == S_FALSE)
            break;
        bool found = hr == S_OK && text && Matches(slot, text, length);
        free(slot.pData);
        if (found) {
            if (index)
                *index = i;
            return TRUE;
        }
        if (i >= values)
            break;
    }
    if (index)
        *index = i;
    return FALSE;
}

DWORD NumberedValueList::Count()
{
    DWORD free = 0;
    Find(nullptr, &free);
    return free;
}

HRESULT NumberedValueList::Append(const WCHAR* text)
{
    if (!text)
        return E_POINTER;
    size_t length = wcslen(text);
    if (length > MAX_ENTRY)
        return E_INVALIDARG;
    DWORD index = 0;
    if (Find(text, &index))
        return S_FALSE;
    // Only a name that holds no value is written.
    Slot slot;
    HRESULT hr = Read(index, &slot);
    free(slot.pData);
    if (hr != S_FALSE)
        return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    return Write(index, REG_SZ, (const BYTE*)text, (DWORD)((length + 1) * sizeof(WCHAR)));
}

HRESULT NumberedValueList::Remove(const WCHAR* text)
{
    if (!text)
        return E_POINTER;
    DWORD index = 0;
    if (!Find(text, &index))
        return S_FALSE;
    // Every value that moves down is read before anything changes.
    Slot* following = nullptr;
    DWORD count = 0, capacity = 0;
    HRESULT hr = S_OK;
    for (DWORD next = index + 1; next != 0; next++) {
        Slot slot;
        hr = Read(next, &slot);
        if (hr == S_FALSE)
            break;
        if (SUCCEEDED(hr) && count == capacity) {
            DWORD grown = capacity ? capacity * 2 : 8;
            Slot* bigger = grown > capacity ? (Slot*)realloc(following, grown * sizeof(Slot)) : nullptr;
            if (bigger) {
                following = bigger;
                capacity = grown;
            } else
                hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr)) {
            free(slot.pData);
            FreeSlots(following, count);
            return hr;
        }
        following[count++] = slot;
    }
    hr = Delete(index);
    for (DWORD i = 0; i < count && SUCCEEDED(hr); i++) {
        const Slot& s = following[i];
        hr = Write(s.nIndex - 1, s.nType, s.pData, s.nBytes);
        if (SUCCEEDED(hr))
            hr = Delete(s.nIndex);
    }
    FreeSlots(following, count);
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT NumberedValueList::Compact()
{
    DWORD values = 0, longestName = 0, longestData = 0;
    LONG err = RegQueryInfoKeyW(m_hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                                &longestData, nullptr, nullptr);
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    if (values == 0)
        return S_OK;
    Slot* slots = (Slot*)calloc(values, sizeof(Slot));
    DWORD* targets = (DWORD*)calloc(values, sizeof(DWORD));
    WCHAR* name = longestName < 0x7FFFFFFF ? (WCHAR*)malloc((longestName + 1) * sizeof(WCHAR)) : nullptr;
    BYTE* data = AllocValue(longestData);
    HRESULT hr = slots && targets && name && data ? S_OK : E_OUTOFMEMORY;
    DWORD count = 0;
    for (DWORD i = 0; SUCCEEDED(hr); i++) {
        DWORD nameLength = longestName + 1;
        DWORD type = 0;
        DWORD bytes = longestData;
        err = RegEnumValueW(m_hKey, i, name, &nameLength, nullptr, &type, data, &bytes);
        if (err == ERROR_NO_MORE_ITEMS)
            break;
        // A value that cannot be read (or grew since the sizes were taken)
        // stops everything before a write.
        if (err != ERROR_SUCCESS) {
            hr = HRESULT_FROM_WIN32(err);
            break;
        }
        DWORD index;
        if (!NumberOfName(name, &index))
            continue;
        BYTE* copy = AllocValue(bytes);
        if (count == values || !copy) {
            free(copy);
            hr = count == values ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : E_OUTOFMEMORY;
            break;
        }
        memcpy(copy, data, bytes);
        memset(copy + bytes, 0, sizeof(WCHAR));
        Slot& s = slots[count++];
        s.nIndex = index;
        s.nType = type;
        s.pData = copy;
        s.nBytes = bytes;
    }
    free(name);
    free(data);
    if (SUCCEEDED(hr)) {
        qsort(slots, count, sizeof(Slot), [](const void* a, const void* b) {
            DWORD x = ((const Slot*)a)->nIndex, y = ((const Slot*)b)->nIndex;
            return x < y ? -1 : x > y ? 1 : 0;
        });
        // The strings take the numbers from 0 up that no other value holds,
        // in the order of their old numbers; each new number is at most its
        // entry's old one, so writing in that order overwrites only entries
        // already written.
        DWORD next = 0, fixed = 0;
        for (DWORD i = 0; i < count; i++) {
            if (slots[i].nType != REG_SZ)
                continue;
            for (;;) {
                while (fixed < count && (slots[fixed].nType == REG_SZ || slots[fixed].nIndex < next))
                    fixed++;
                if (fixed < count && slots[fixed].nIndex == next)
                    next++;
                else
                    break;
            }
            targets[i] = next++;
        }
        for (DWORD i = 0; i < count && SUCCEEDED(hr); i++) {
            if (slots[i].nType == REG_SZ && targets[i] != slots[i].nIndex)
                hr = Write(targets[i], REG_SZ, slots[i].pData, slots[i].nBytes);
        }
        // Writing first and deleting the left-over numbers after loses no
        // entry when a write fails half-way. Both the old and the new
        // numbers of the strings ascend.
        DWORD t = 0;
        for (DWORD i = 0; i < count && SUCCEEDED(hr); i++) {
            if (slots[i].nType != REG_SZ)
                continue;
            while (t < count && (slots[t].nType != REG_SZ || targets[t] < slots[i].nIndex))
                t++;
            bool reused = t < count && targets[t] == slots[i].nIndex;
            if (!reused)
                hr = Delete(slots[i].nIndex);
        }
    }
    FreeSlots(slots, count);
    free(targets);
    return SUCCEEDED(hr) ? S_OK : hr;
}
