/*
 * Queries the Windows edition and version, drains one window message, and parses or copies data
 * within given bounds. The functions keep no state between calls. The version query and the dialog
 * function only fetch system data; OsVersionCodeOf and FillYearIntoText do the deciding and work
 * without a system call.
 */
#include "SystemHelpers.h"
#include "CBaseBuffer.h"
#include <limits.h>
#include <string.h>
#include <wchar.h>

HRESULT IsServerOs(BOOL* isServer)
{
    if (!isServer)
        return E_POINTER;
    *isServer = FALSE;
    HKEY key;
    LONG err =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_QUERY_VALUE, &key);
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    WCHAR value[64];
    DWORD type = 0;
    // Registry strings may be stored without a terminator, so one WCHAR is held back: at most 126
    // bytes arrive, and the zero written below lands at index 63 at the latest.
    DWORD bytes = sizeof value - sizeof(WCHAR);
    err = RegQueryValueExW(key, L"InstallationType", nullptr, &type, (BYTE*)value, &bytes);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(err);
    if (type != REG_SZ)
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    value[bytes / sizeof(WCHAR)] = 0;
    *isServer = _wcsicmp(value, L"server") == 0;
    return S_OK;
}

int OsVersionCodeOf(DWORD major, DWORD minor, BOOL workstation)
{
    if (major == 10)
        return 7;
    if (major == 6) {
        switch (minor) {
        case 3: return 6;
        case 2: return 5;
        case 1: return 4;
        default: return 0;
        }
    }
    if (major == 5 && (minor == 1 || minor == 2) && workstation)
        return 1;
    return 0;
}

int OsVersionCode()
{
    OSVERSIONINFOEXW info;
    memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW((OSVERSIONINFOW*)&info))
        return 0;
    return OsVersionCodeOf(info.dwMajorVersion, info.dwMinorVersion, info.wProductType == VER_NT_WORKSTATION);
}

void DispatchWaitingMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_MEDIAHELPER_CALLBACK, WM_MEDIAHELPER_CALLBACK, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int DecimalPrefix(const WCHAR* s, int last)
{
    if (!s || last < 0)
        return 0;
    long long value = 0;
    // The limit is tested after each digit, so value never exceeds INT_MAX before the next
    // multiplication and long long cannot overflow. "12:30" with last = 4 gives 12.
    for (int i = 0; i <= last && s[i] >= L'0' && s[i] <= L'9'; i++) {
        value = value * 10 + (s[i] - L'0');
        if (value > INT_MAX)
            return INT_MAX;
    }
    return (int)value;
}

HRESULT BoundedCopy(BYTE* target, size_t targetSize, size_t targetPos, const BYTE* source, size_t sourceSize,
                    size_t sourcePos, size_t n)
{
    if (n == 0)
        return S_OK;
    if (!target || !source)
        return E_POINTER;
    // Each position is checked before it is subtracted, so no size_t wraps. With size 10 and
    // position 8, n = 3 fails because only 2 bytes remain.
    if (targetPos > targetSize || n > targetSize - targetPos || sourcePos > sourceSize || n > sourceSize - sourcePos)
        return E_INVALIDARG;
    memmove(target + targetPos, source + sourcePos, n);
    return S_OK;
}

HRESULT FillYearIntoText(const WCHAR* text, WCHAR* out, size_t size)
{
    if (!text || !out)
        return E_POINTER;
    if (size == 0)
        return E_INVALIDARG;
    WCHAR year[16];
    swprintf(year, 16, L"%d", MEDIAHELPER_YEAR);
    const WCHAR* mark = wcsstr(text, L"%d");
    size_t pos = 0;
    bool cut = false;
    auto put = [&](const WCHAR* s, size_t n) {
        for (size_t i = 0; i < n; i++) {
            // One character stays reserved for the terminator. "(c) %d" with size 7 becomes "(c)
            // 20", and later calls of put stop here at once.
            if (pos + 1 >= size) {
                cut = true;
                return;
            }
            out[pos++] = s[i];
        }
    };
    if (mark) {
        put(text, (size_t)(mark - text));
        put(year, wcslen(year));
        put(mark + 2, wcslen(mark + 2));
    } else
        put(text, wcslen(text));
    out[pos] = 0;
    return cut ? S_FALSE : S_OK;
}

HRESULT FillYearIntoDialogItem(HWND dialog, int item)
{
    WCHAR text[512];
    WCHAR filled[512];
    // A return of 0 means either an empty item or a failure; clearing the last error first tells
    // them apart.
    SetLastError(ERROR_SUCCESS);
    if (GetDlgItemTextW(dialog, item, text, 512) == 0) {
        DWORD err = GetLastError();
        if (err != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(err);
    }
    // S_FALSE passes the FAILED test, so a shortened text is still written back and reported to
    // the caller.
    HRESULT hr = FillYearIntoText(text, filled, 512);
    if (FAILED(hr))
        return hr;
    if (!SetDlgItemTextW(dialog, item, filled))
        return FailureFromLastError();
    return hr;
}
