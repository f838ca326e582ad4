/*
 * Drives the registration helpers against the live registry: writing string values, deleting key
 * trees, binding handlers to an extension or scheme, and the two guards that decide whether
 * registering or unregistering goes on. The first two tests stay in scratch keys under
 * HKEY_CURRENT_USER. The handler test also looks under HKEY_LOCAL_MACHINE, so it needs the rights
 * to write there. The guard test plants a server path for a made-up class, asks both guards about
 * it and wipes the class key between cases.
 */
#include <gtest/gtest.h>
#include <string>
#include "Registration.h"

namespace {

// A class of the tests' own, so that the module's real registration is not
// touched. {5A0C7E11-93B4-4F6D-8E2A-7B1C9D3E4F50}
const CLSID kTestClass = {0x5a0c7e11, 0x93b4, 0x4f6d, {0x8e, 0x2a, 0x7b, 0x1c, 0x9d, 0x3e, 0x4f, 0x50}};
const wchar_t* const kTestClassText = L"{5A0C7E11-93B4-4F6D-8E2A-7B1C9D3E4F50}";
// Holds the same digits as kTestClass; the guards get the binary form and look at what was planted
// under this text, so the two must change together.
const wchar_t* const kServerKey = L"CLSID\\{5A0C7E11-93B4-4F6D-8E2A-7B1C9D3E4F50}\\InprocServer32";

bool HasValue(HKEY root, const std::wstring& key, const wchar_t* name)
{
    // No buffer is passed, so only presence and type are checked: a missing key, a missing value
    // and a value that is not REG_SZ all give false.
    return RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void RegisterServerPath(const std::wstring& path)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kServerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The null name writes the key's default value, which is where COM looks for the path of an
    // in-process server.
    ASSERT_EQ(SetStringValue(key, nullptr, path.c_str()), S_OK);
    RegCloseKey(key);
}

std::wstring OwnPath()
{
    wchar_t path[MAX_PATH];
    // The null handle is also what the guard test passes to both guards, so this path and their
    // answers concern the same module.
    EXPECT_EQ(GetModulePath(nullptr, path), S_OK);
    return path;
}

}  // namespace

TEST(Registration, StringValuesAreWrittenWithTheirTerminatingNull)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\mpegsource_tests", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SetStringValue(key, L"v", nullptr), E_INVALIDARG);
    EXPECT_EQ(SetStringValue(key, L"v", L"abc"), S_OK);
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    // Three letters and the null make 4 characters of 2 bytes, 8 in all; without the terminator
    // the size would be 6.
    EXPECT_EQ(size, 8u);
    RegCloseKey(key);
    EXPECT_EQ(DeleteRegKeyTree(HKEY_CURRENT_USER, L"Software\\mpegsource_tests"), S_OK);
}

TEST(Registration, DeletesAKeyTreeDepthFirst)
{
    // Branches of unequal depth: a key that still has subkeys cannot be removed with RegDeleteKey,
    // so c has to go before b, and b and d before a.
    const wchar_t* const paths[] = {L"Software\\mpegsource_tree\\a\\b\\c", L"Software\\mpegsource_tree\\a\\d",
                                    L"Software\\mpegsource_tree\\e"};
    for (const wchar_t* path : paths) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SetStringValue(key, L"x", L"y");
        RegCloseKey(key);
    }
    EXPECT_EQ(DeleteRegKeyTree(HKEY_CURRENT_USER, L"Software\\mpegsource_tree"), S_OK);
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\mpegsource_tree", 0, KEY_READ, &key), ERROR_SUCCESS);
    // A second deletion finds no key and must say so rather than report success.
    EXPECT_EQ(DeleteRegKeyTree(HKEY_CURRENT_USER, L"Software\\mpegsource_tree"),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(Registration, BindsTheHandlerUnderThePlatformOrTheVendorKeys)
{
    struct Case
    {
        BOOL vendor, scheme;
        const wchar_t* key;
        // The platform's keys are written in both hives, the vendor's only under
        // HKEY_LOCAL_MACHINE.
        bool underCurrentUser;
    } cases[] = {
        {FALSE, FALSE, L"Software\\Microsoft\\Windows Media Foundation\\ByteStreamHandlers\\.mpgtest", true},
        {FALSE, TRUE, L"Software\\Microsoft\\Windows Media Foundation\\SchemeHandlers\\.mpgtest", true},
        {TRUE, FALSE, L"Software\\VESK Technologies, Inc.\\Windows Media Foundation\\ByteStreamHandlers\\.mpgtest",
         false},
        {TRUE, TRUE, L"Software\\VESK Technologies, Inc.\\Windows Media Foundation\\SchemeHandlers\\.mpgtest", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.key)));
        EXPECT_EQ(RegisterByteStreamHandler(kTestClass, L".mpgtest", nullptr, c.vendor, c.scheme), E_INVALIDARG);
        ASSERT_EQ(RegisterByteStreamHandler(kTestClass, L".mpgtest", L"Test handler", c.vendor, c.scheme), S_OK);
        EXPECT_TRUE(HasValue(HKEY_LOCAL_MACHINE, c.key, kTestClassText));
        EXPECT_EQ(HasValue(HKEY_CURRENT_USER, c.key, kTestClassText), c.underCurrentUser);
        EXPECT_EQ(UnregisterByteStreamHandler(kTestClass, L".mpgtest", c.vendor, c.scheme), S_OK);
        EXPECT_FALSE(HasValue(HKEY_LOCAL_MACHINE, c.key, kTestClassText));
        EXPECT_FALSE(HasValue(HKEY_CURRENT_USER, c.key, kTestClassText));
        // Unregistering is only checked to remove the value named after the class; the extension's
        // key is cleared here. The results are ignored because the key may not exist, as under
        // HKEY_CURRENT_USER in the vendor cases.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, c.key);
        RegDeleteKeyW(HKEY_CURRENT_USER, c.key);
    }
}

TEST(Registration, GuardsGoOnUnlessAnotherRegisteredFileSaysOtherwise)
{
    std::wstring own = OwnPath();
    // File names on Windows do not depend on letter case, so a guard comparing exactly would take
    // its own module for a stranger.
    std::wstring ownOtherCase = own;
    for (wchar_t& ch : ownOtherCase)
        ch = (wchar_t)towupper(ch);
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    // An existing file of another name without a version resource.
    std::wstring other = std::wstring(windows) + L"\\win.ini";
    ASSERT_TRUE(FileExists(other.c_str()));
    struct Case
    {
        const char* what;
        const std::wstring* registered;  // null: no registration
        // The answers differ only in the last case: another existing file without a version does
        // not stop a registration, but its registration must not be removed by this module.
        BOOL registerGoesOn, unregisterGoesOn;
    } cases[] = {
        {"nothing registered", nullptr, TRUE, TRUE},
        {"a file that does not exist", nullptr, TRUE, TRUE},
        {"this module, in other letter case", &ownOtherCase, TRUE, TRUE},
        {"another file without a version", &other, TRUE, FALSE},
    };
    const std::wstring missing = L"C:\\nowhere\\VXFMpgSource.dll";
    cases[1].registered = &missing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case without the class key, so that a path planted by the case before cannot
        // answer for this one. On a missing key the call merely fails.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{5A0C7E11-93B4-4F6D-8E2A-7B1C9D3E4F50}");
        if (c.registered != nullptr)
            RegisterServerPath(*c.registered);
        EXPECT_EQ(RegistrationGuard(nullptr, kTestClass), c.registerGoesOn);
        EXPECT_EQ(UnregistrationGuard(nullptr, kTestClass), c.unregisterGoesOn);
    }
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{5A0C7E11-93B4-4F6D-8E2A-7B1C9D3E4F50}");
}
