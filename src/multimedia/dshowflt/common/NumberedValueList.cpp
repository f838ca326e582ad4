#include "NumberedValueList.h"
#include <stdio.h>
#include <stdlib.h>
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
    for (const WCHAR* p = name; *p; p++)
    {
        if (*p < L'0' || *p > L'9')
            return false;
        v = v * 10 + (*p - L'0');
        if (v > 0xFFFFFFFFULL)
            return false;
    }
    *index = (DWORD)v;
    return true;
}

struct Entry
{
    DWORD nIndex;
    WCHAR* pText;
};

int CompareEntries(const void* a, const void* b)
{
    DWORD x = ((const Entry*)a)->nIndex, y = ((const Entry*)b)->nIndex;
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

NumberedValueList::NumberedValueList(HKEY key) : m_hKey(key)
{
}

HRESULT NumberedValueList::Read(DWORD index, WCHAR* out)
{
    WCHAR name[12];
    NameOf(index, name);
    DWORD type = 0;
    DWORD bytes = MAX_ENTRY * sizeof(WCHAR);
    LONG err = RegQueryValueExW(m_hKey, name, nullptr, &type, (BYTE*)out, &bytes);
    if (err == ERROR_FILE_NOT_FOUND)
        return S_FALSE;
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    if (type != REG_SZ)
        return S_FALSE;
    out[bytes / sizeof(WCHAR)] = 0;
    return S_OK;
}

HRESULT NumberedValueList::Write(DWORD index, const WCHAR* text)
{
    WCHAR name[12];
    NameOf(index, name);
    LONG err = RegSetValueExW(m_hKey, name, 0, REG_SZ, (const BYTE*)text, (DWORD)((wcslen(text) + 1) * sizeof(WCHAR)));
    return HRESULT_FROM_WIN32(err);
}

HRESULT NumberedValueList::Delete(DWORD index)
{
    WCHAR name[12];
    NameOf(index, name);
    LONG err = RegDeleteValueW(m_hKey, name);
    return HRESULT_FROM_WIN32(err);
}

BOOL NumberedValueList::Find(const WCHAR* text, DWORD* index)
{
    WCHAR value[MAX_ENTRY + 1];
    size_t length = text ? wcslen(text) : 0;
    DWORD i = 0;
    for (;; i++)
    {
        if (Read(i, value) != S_OK)
            break;
        if (text && wcslen(value) == length && wmemcmp(value, text, length) == 0)
        {
            if (index)
                *index = i;
            return TRUE;
        }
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
    if (wcslen(text) > MAX_ENTRY)
        return E_INVALIDARG;
    DWORD index = 0;
    if (Find(text, &index))
        return S_FALSE;
    return Write(index, text);
}

HRESULT NumberedValueList::Remove(const WCHAR* text)
{
    if (!text)
        return E_POINTER;
    DWORD index = 0;
    if (!Find(text, &index))
        return S_FALSE;
    HRESULT hr = Delete(index);
    if (FAILED(hr))
        return hr;
    WCHAR value[MAX_ENTRY + 1];
    for (DWORD next = index + 1; Read(next, value) == S_OK; next++)
    {
        hr = Write(next - 1, value);
        if (SUCCEEDED(hr))
            hr = Delete(next);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT NumberedValueList::Compact()
{
    DWORD values = 0;
    LONG err = RegQueryInfoKeyW(m_hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                nullptr, nullptr, nullptr);
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    if (values == 0)
        return S_OK;
    Entry* entries = (Entry*)calloc(values, sizeof(Entry));
    if (!entries)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    DWORD count = 0;
    WCHAR name[256];
    WCHAR value[MAX_ENTRY + 1];
    for (DWORD i = 0; i < values && count < values; i++)
    {
        DWORD nameLength = 256;
        DWORD type = 0;
        DWORD bytes = MAX_ENTRY * sizeof(WCHAR);
        err = RegEnumValueW(m_hKey, i, name, &nameLength, nullptr, &type, (BYTE*)value, &bytes);
        if (err == ERROR_NO_MORE_ITEMS)
            break;
        DWORD index;
        if (err != ERROR_SUCCESS || type != REG_SZ || !NumberOfName(name, &index))
            continue;
        value[bytes / sizeof(WCHAR)] = 0;
        WCHAR* copy = _wcsdup(value);
        if (!copy)
        {
            hr = E_OUTOFMEMORY;
            break;
        }
        entries[count].nIndex = index;
        entries[count].pText = copy;
        count++;
    }
    if (SUCCEEDED(hr))
    {
        // Writing first and deleting the left-over numbers after loses no
        // entry when a write fails half-way.
        qsort(entries, count, sizeof(Entry), CompareEntries);
        for (DWORD i = 0; i < count && SUCCEEDED(hr); i++)
            hr = Write(i, entries[i].pText);
        for (DWORD i = 0; i < count && SUCCEEDED(hr); i++)
        {
            if (entries[i].nIndex >= count)
                hr = Delete(entries[i].nIndex);
        }
    }
    for (DWORD i = 0; i < count; i++)
        free(entries[i].pText);
    free(entries);
    return hr;
}
