#pragma once
#include <windows.h>
#include <stddef.h>

// Small system helpers of the media helper library.

// *isServer TRUE when HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows
// NT\CurrentVersion" value "InstallationType" is "server" (in any letter
// case). Registry errors as HRESULT_FROM_WIN32, *isServer then FALSE.
HRESULT IsServerOs(BOOL* isServer);

// The version code of a Windows version: 10 gives 7, 6.3 gives 6, 6.2 gives 5,
// 6.1 gives 4, 5.1 and 5.2 on a workstation give 1, anything else (6.0
// included) 0.
int OsVersionCodeOf(DWORD major, DWORD minor, BOOL workstation);
// The code of the running system (GetVersionExW).
int OsVersionCode();

// The window message DispatchWaitingMessages serves.
const UINT WM_MEDIAHELPER_CALLBACK = 2024;
// Peeks, translates and dispatches every waiting message of that id on this
// thread, then returns.
void DispatchWaitingMessages();

// The value of the decimal digits at the start of s, reading at most last + 1
// characters and stopping at the first non-digit; 0 for last < 0 or a null
// text. A value beyond the range of int stops at INT_MAX.
int DecimalPrefix(const WCHAR* s, int last);

// Copies n bytes from source[sourcePos] to target[targetPos] after checking
// that neither range overflows or leaves its buffer (sizes in bytes);
// overlapping ranges are copied as if through a temporary buffer. E_POINTER
// for a null buffer with n > 0, E_INVALIDARG for a range that does not fit.
HRESULT BoundedCopy(BYTE* target, size_t targetSize, size_t targetPos, const BYTE* source, size_t sourceSize,
                    size_t sourcePos, size_t n);

// The year the texts of the media helpers show.
const int MEDIAHELPER_YEAR = 2023;
// Copies text into out (size characters, cut to fit, always terminated) with
// its first "%d" replaced by the year; the text unchanged when it has none.
// E_POINTER for null arguments, E_INVALIDARG for size 0, S_FALSE when the text
// had to be cut.
HRESULT FillYearIntoText(const WCHAR* text, WCHAR* out, size_t size);
// The same for the text of a dialog item, written back into the item.
HRESULT FillYearIntoDialogItem(HWND dialog, int item);
