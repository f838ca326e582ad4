// regsvr32 against the built server in a prefix of its own, made fresh for
// this test program.
#include <gtest/gtest.h>
#include "ServerModule.h"

using namespace server;

namespace {

// Two roots times three extensions make the 6 bindings that a full registration is expected to
// have.
const HKEY kRoots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
const wchar_t* const kTypeLibraryKey = L"TypeLib\\{6E15C6B1-C2AD-4986-AF4B-47407B235ECE}\\1.0";

// Empty when nothing is registered, since ReadString leaves path alone on failure.
std::wstring RegisteredServer()
{
    std::wstring path;
    ReadString(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", nullptr, &path);
    return path;
}

// Whether every extension is bound to the handler under both roots.
int BindingCount()
{
    // Runs from 0 to 6, so a partial registration shows as a number in between. A value counts
    // only if its text is the handler's description.
    int n = 0;
    for (HKEY root : kRoots)
        for (const wchar_t* extension : kExtensions) {
            std::wstring value;
            if (ReadString(root, BindingKey(extension), kHandlerClassText, &value) && value == kDescription)
                n++;
        }
    return n;
}

class Registration : public ::testing::Test
{
protected:
    // Cleared before as well as after, so that entries left by an interrupted run can't influence
    // a test. The type library key and the extension keys are not part of this cleanup.
    void SetUp() override { ForgetRegistration(); }
    void TearDown() override { ForgetRegistration(); }
};

}  // namespace

TEST_F(Registration, WritesTheClassOneBindingPerExtensionAndTheTypeLibrary)
{
    // The second round registers over the first and must end in the same state, with still one
    // value per extension key.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first registration" : "registered again");
        ASSERT_EQ(Regsvr32(DllPath()), 0);

        std::wstring description, threading;
        EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, ClassKey(), nullptr, &description));
        EXPECT_EQ(description, kDescription);
        EXPECT_TRUE(SamePath(RegisteredServer(), DllPath()))
            << "registered: " << testing::PrintToString(RegisteredServer());
        EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", L"ThreadingModel", &threading));
        EXPECT_EQ(threading, L"Both");

        for (HKEY root : kRoots)
            for (const wchar_t* extension : kExtensions) {
                SCOPED_TRACE(testing::PrintToString(std::wstring(extension)));
                std::wstring value;
                EXPECT_TRUE(ReadString(root, BindingKey(extension), kHandlerClassText, &value));
                EXPECT_EQ(value, kDescription);
                EXPECT_EQ(ValueCount(root, BindingKey(extension)), 1);
            }
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibraryKey));
    }
}

TEST_F(Registration, LeavesACopyWithAHigherFileVersionRegistered)
{
    // Major counts before minor: 2.0 and 1.1 are expected to outrank the build, while 0.5 is not,
    // despite its larger minor. An equal version gives way to the DLL registered last.
    struct Case
    {
        const wchar_t* folder;
        int major, minor;  // negative: the build's own version
        bool copyStays;
    } cases[] = {
        {L"higher", 2, 0, true},
        {L"higher_minor", 1, 1, true},
        {L"equal", -1, 0, false},
        {L"lower", 0, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.folder)));
        // The rounds share one registry, and a higher copy left from the round before would block
        // this one.
        ForgetRegistration();
        std::wstring copy = VersionedCopy(c.folder, c.major, c.minor);
        ASSERT_FALSE(copy.empty());
        ASSERT_EQ(Regsvr32(copy), 0);
        // Without the copy in place first, the checks after the second registration would prove
        // nothing.
        ASSERT_TRUE(SamePath(RegisteredServer(), copy));
        // Without the bindings, what the second registration writes shows.
        for (HKEY root : kRoots)
            for (const wchar_t* extension : kExtensions)
                RegDeleteKeyValueW(root, BindingKey(extension).c_str(), kHandlerClassText);

        // The exit code is 0 in either outcome: giving way to a higher copy is not reported as an
        // error. The binding count then shows whether this run wrote anything, 0 or all 6.
        ASSERT_EQ(Regsvr32(DllPath()), 0);
        if (c.copyStays) {
            EXPECT_TRUE(SamePath(RegisteredServer(), copy));
            EXPECT_EQ(BindingCount(), 0);
        } else {
            EXPECT_TRUE(SamePath(RegisteredServer(), DllPath()));
            EXPECT_EQ(BindingCount(), 6);
        }
    }
}

// The phases run on one registry and build on each other: the second alters the registration that
// the first leaves behind, and the last needs the third to have removed everything.
TEST_F(Registration, UnregisterRemovesOnlyItsOwnRegistration)
{
    // Registered by another existing copy: left alone.
    std::wstring copy = VersionedCopy(L"foreign", -1, 0);
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(Regsvr32(copy), 0);
    // Unregistering reports success even though the entries belong to the other copy and stay.
    ASSERT_EQ(Regsvr32(DllPath(), true), 0);
    EXPECT_TRUE(SamePath(RegisteredServer(), copy));
    EXPECT_EQ(BindingCount(), 6);

    // Registered to a file that no longer exists: removed.
    HKEY key = nullptr;
    // Only the server path is changed, so the class key and the 6 bindings written by the copy are
    // still there to be removed.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (ClassKey() + L"\\InprocServer32").c_str(), 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    const wchar_t gone[] = L"C:\\nowhere\\VXFMpgSource.dll";
    // The size is in bytes and includes the terminating null, as REG_SZ data requires.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(gone), sizeof gone);
    RegCloseKey(key);
    ASSERT_EQ(Regsvr32(DllPath(), true), 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
    EXPECT_EQ(BindingCount(), 0);

    // Its own registration: the class key and the values go, the extension
    // keys and the type library stay.
    ASSERT_EQ(Regsvr32(DllPath()), 0);
    ASSERT_EQ(Regsvr32(DllPath(), true), 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
    EXPECT_EQ(BindingCount(), 0);
    for (HKEY root : kRoots)
        for (const wchar_t* extension : kExtensions)
            EXPECT_TRUE(KeyExists(root, BindingKey(extension)));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibraryKey));

    // Nothing registered at all: unregistering still succeeds.
    EXPECT_EQ(Regsvr32(DllPath(), true), 0);
}
