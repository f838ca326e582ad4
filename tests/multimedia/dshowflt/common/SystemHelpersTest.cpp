/*
 * These tests check small system helpers: file existence, number parsing, range-checked copying,
 * filling a year into text, system version codes and message dispatch. Helpers that only compute
 * are fed tables of inputs and expected results, while the others use a temporary file, the
 * running system or a hidden window that the test creates and removes itself. Null and
 * out-of-range input is tested next to the normal cases, since the helpers differ in how they
 * answer it: an error code, zero or false.
 */
#include "FileSystemHelpers.h"
#include "SystemHelpers.h"
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

TEST(FileExists, FilesAndDirectories)
{
    WCHAR dir[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, dir));
    // A directory counts as existing for both functions.
    EXPECT_TRUE(FileExists(dir));
    EXPECT_TRUE(DirectoryOrFileExists(dir));
    WCHAR file[MAX_PATH];
    // With 0 as the number the system picks an unused name, so the later check for absence cannot
    // hit somebody else's file.
    ASSERT_NE(0u, GetTempFileNameW(dir, L"fex", 0, file));  // creates the file
    EXPECT_TRUE(FileExists(file));
    ASSERT_TRUE(DeleteFileW(file));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(DirectoryOrFileExists(file));
    EXPECT_FALSE(FileExists(nullptr));
    EXPECT_FALSE(FileExists(L""));
}

TEST(DecimalPrefix, Table)
{
    // The second member is the index of the last character that may be read, so "123abc" with 1
    // gives 12 and with -1 gives 0. Parsing also ends at the first character that is not a digit,
    // and a number too large for an int stops at INT_MAX.
    struct Case
    {
        const WCHAR* text;
        int last;
        int value;
    } cases[] = {
        {L"123abc", 5, 123}, {L"123abc", 1, 12}, {L"123abc", 0, 1}, {L"123abc", -1, 0},
        {L"abc", 5, 0},      {L"", 5, 0},        {L"007", 9, 7},    {L"99999999999", 20, INT_MAX},
        {L"12 3", 9, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.last);
        EXPECT_EQ(c.value, DecimalPrefix(c.text, c.last));
    }
    EXPECT_EQ(0, DecimalPrefix(nullptr, 3));
}

TEST(BoundedCopy, RangesAndOverlap)
{
    BYTE target[8] = {};
    const BYTE source[4] = {1, 2, 3, 4};
    // The arguments are buffer, size and offset for each side, then the count. Here 4 + 4 just
    // reaches the target's size of 8.
    EXPECT_EQ(S_OK, BoundedCopy(target, 8, 4, source, 4, 0, 4));
    EXPECT_EQ(0, memcmp(target + 4, source, 4));
    EXPECT_EQ(E_INVALIDARG, BoundedCopy(target, 8, 5, source, 4, 0, 4));  // leaves the target
    EXPECT_EQ(E_INVALIDARG, BoundedCopy(target, 8, 0, source, 4, 1, 4));  // leaves the source
    EXPECT_EQ(E_INVALIDARG, BoundedCopy(target, 8, 9, source, 4, 0, 0 + 1));
    // The sum -2 + 4 wraps to 2, which a plain comparison of offset plus count with the size would
    // accept.
    EXPECT_EQ(E_INVALIDARG, BoundedCopy(target, 8, (size_t)-2, source, 4, 0, 4));  // wraps round
    EXPECT_EQ(E_INVALIDARG, BoundedCopy(target, 8, 0, source, 4, 0, (size_t)-1));
    // An offset equal to the size is valid as long as nothing is copied.
    EXPECT_EQ(S_OK, BoundedCopy(target, 8, 8, source, 4, 4, 0));
    EXPECT_EQ(E_POINTER, BoundedCopy(nullptr, 8, 0, source, 4, 0, 1));

    // Overlapping ranges within one buffer, both directions.
    BYTE buf[6] = {1, 2, 3, 4, 5, 6};
    // Bytes 0 to 3 go to 2 to 5. A plain forward loop would reread bytes it had just written and
    // end with 1, 2, 1, 2, 1, 2.
    EXPECT_EQ(S_OK, BoundedCopy(buf, 6, 2, buf, 6, 0, 4));
    EXPECT_EQ(0, memcmp(buf, (const BYTE[]){1, 2, 1, 2, 3, 4}, 6));
    // The opposite direction, where copying from the end backwards would spoil the source. The
    // last byte is not a target and stays 4.
    EXPECT_EQ(S_OK, BoundedCopy(buf, 6, 0, buf, 6, 1, 5));
    EXPECT_EQ(0, memcmp(buf, (const BYTE[]){2, 1, 2, 3, 4, 4}, 6));
}

TEST(FillYearIntoText, Table)
{
    WCHAR out[64];
    EXPECT_EQ(S_OK, FillYearIntoText(L"(c) %d VESK", out, 64));
    EXPECT_STREQ(L"(c) 2023 VESK", out);
    // The second placeholder stays as text, and so do the other percent signs further down: the
    // input is not run through a printf-style formatter.
    EXPECT_EQ(S_OK, FillYearIntoText(L"%d-%d", out, 64));
    EXPECT_STREQ(L"2023-%d", out);  // only the first
    EXPECT_EQ(S_OK, FillYearIntoText(L"no year", out, 64));
    EXPECT_STREQ(L"no year", out);
    EXPECT_EQ(S_OK, FillYearIntoText(L"%s %x %", out, 64));
    EXPECT_STREQ(L"%s %x %", out);
    // The size of 7 includes the terminator, so six characters remain. The text is cut but still
    // terminated, and S_FALSE reports the cut.
    EXPECT_EQ(S_FALSE, FillYearIntoText(L"(c) %d VESK", out, 7));
    EXPECT_STREQ(L"(c) 20", out);
    EXPECT_EQ(E_INVALIDARG, FillYearIntoText(L"x", out, 0));
    EXPECT_EQ(E_POINTER, FillYearIntoText(nullptr, out, 8));
}

TEST(OsVersionCode, Table)
{
    // The workstation flag decides only for 5.2, which gives 1 with it and 0 without; 6.2 gives 5
    // even for a server.
    struct Case
    {
        DWORD major, minor;
        BOOL workstation;
        int code;
    } cases[] = {
        {10, 0, TRUE, 7}, {6, 3, TRUE, 6}, {6, 2, FALSE, 5}, {6, 1, TRUE, 4}, {6, 0, TRUE, 0},
        {5, 1, TRUE, 1},  {5, 2, TRUE, 1}, {5, 2, FALSE, 0}, {5, 0, TRUE, 0}, {4, 0, TRUE, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, OsVersionCodeOf(c.major, c.minor, c.workstation)) << c.major << "." << c.minor;
    OSVERSIONINFOEXW info = {};
    // The size must be set before the call, as it tells the system that the extended structure is
    // passed.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW((OSVERSIONINFOW*)&info));
    // The expected code is computed from the reported version, so the test does not depend on the
    // system it runs on.
    EXPECT_EQ(OsVersionCodeOf(info.dwMajorVersion, info.dwMinorVersion, info.wProductType == VER_NT_WORKSTATION),
              OsVersionCode());
}

TEST(IsServerOs, AnswersWithoutFailingOnAWorkstation)
{
    // Starts as TRUE so that the FALSE expected below proves the function wrote its answer, even
    // when it returns an error.
    BOOL server = TRUE;
    HRESULT hr = IsServerOs(&server);
    // The prefix may lack the value; either way the answer is not "server".
    EXPECT_TRUE(hr == S_OK || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << std::hex << hr;
    EXPECT_FALSE(server);
    EXPECT_EQ(E_POINTER, IsServerOs(nullptr));
}

// Counts the helper message through a pointer kept in the window's user data. That pointer must be
// set before the first such message arrives.
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_MEDIAHELPER_CALLBACK) {
        (*(int*)GetWindowLongPtrW(window, GWLP_USERDATA))++;
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

TEST(DispatchWaitingMessages, DispatchesOnlyItsMessage)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MediaHelpersTestWindow";
    RegisterClassW(&wc);
    // A message-only window is never shown, yet it has a queue to post to.
    HWND window = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, window);
    int count = 0;
    SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)&count);
    PostMessageW(window, WM_MEDIAHELPER_CALLBACK, 0, 0);
    PostMessageW(window, WM_MEDIAHELPER_CALLBACK, 0, 0);
    PostMessageW(window, WM_USER + 7, 0, 0);
    DispatchWaitingMessages();
    // One call handles both waiting messages, not just the first.
    EXPECT_EQ(2, count);
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, window, WM_USER + 7, WM_USER + 7, PM_REMOVE));  // left waiting
    // The window goes first, because a class cannot be unregistered while a window of it exists.
    DestroyWindow(window);
    UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace

namespace {

// Wine without a display creates no windows with children; the text logic is
// FillYearIntoText's. What is left to see: no dialog, a failure.
TEST(FillYearIntoDialogItem, NoDialogFails)
{
    EXPECT_TRUE(FAILED(FillYearIntoDialogItem(nullptr, 5)));
}

}  // namespace
