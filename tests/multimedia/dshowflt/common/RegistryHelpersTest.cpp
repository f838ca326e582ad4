/*
 * These tests run the registry helpers, the media type and extension registration and the numbered
 * value list against a real registry key that is thrown away after each test. The fixture opens
 * that key and hands it to the helpers as their root, so the entries they write land beneath it.
 * Results are then read back through a separate read, which checks what was stored as well as what
 * was returned. Within a test the steps build on each other: many expectations depend on values
 * that earlier calls left behind, so reordering them changes their meaning.
 */
#include "MediaRegistration.h"
#include "NumberedValueList.h"
#include "RegistryHelpers.h"
#include <gtest/gtest.h>
#include <objbase.h>
#include <uuids.h>
#include <string>
#include <vector>

namespace {

// Everything below this path is deleted at both ends of a test, so it must not name a key that
// holds anything else.
const WCHAR kTestRoot[] = L"Software\\VESK\\MediaHelpersTest";

// A key of the test's own under HKEY_CURRENT_USER, removed before and after.
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A run that was broken off can leave old values behind, which would upset the counts and
        // lists. The result is ignored because the key is normally absent.
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot);
        // A fatal failure here keeps the test body from running, so no test works with a null
        // root.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kTestRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &m_hRoot, nullptr));
    }
    void TearDown() override
    {
        // The handle is closed first because a deleted key lingers until its last open handle is
        // gone.
        RegCloseKey(m_hRoot);
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot);
    }

    // Any failure to open counts as absence, not just a missing key.
    bool KeyExists(const WCHAR* subkey)
    {
        HKEY key;
        if (RegOpenKeyExW(m_hRoot, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // A null subkey means the test root itself and a null name the key's default value. The marker
    // text comes back for every failure: no such value, a value that is not a string, or one too
    // long for the buffer.
    std::wstring ReadString(const WCHAR* subkey, const WCHAR* name)
    {
        WCHAR value[260] = {};
        // One character is held back as a terminator. That leaves 518 bytes, enough for 258
        // characters and their own terminator; tests with longer entries call RegGetValueW
        // themselves.
        DWORD bytes = sizeof value - sizeof(WCHAR);
        if (RegGetValueW(m_hRoot, subkey, name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
            return L"<missing>";
        return value;
    }
    std::wstring GuidText(REFGUID g)
    {
        // The braced form takes 38 characters and a terminator, so 40 is enough.
        WCHAR text[40];
        StringFromGUID2(g, text, 40);
        return text;
    }

    HKEY m_hRoot = nullptr;
};

TEST_F(RegistryTest, DwordAndQwordReadWrite)
{
    EXPECT_EQ(7u, RegReadDword(m_hRoot, L"a\\b", L"n", 7));  // no key
    ASSERT_TRUE(RegWriteDword(m_hRoot, L"a\\b", L"n", 42));  // creates the key
    EXPECT_EQ(42u, RegReadDword(m_hRoot, L"a\\b", L"n", 7));
    EXPECT_EQ(7u, RegReadDword(m_hRoot, L"a\\b", L"other", 7));  // no value

    // The number needs more than 32 bits, so a write or read cut down to a DWORD would show up as
    // 0x23456789.
    ASSERT_TRUE(RegWriteQword(m_hRoot, L"a\\b", L"q", 0x123456789ULL));
    EXPECT_EQ(0x123456789ULL, RegReadQword(m_hRoot, L"a\\b", L"q", 1));
    // A value of the wrong size is no value.
    EXPECT_EQ(7u, RegReadDword(m_hRoot, L"a\\b", L"q", 7));
    EXPECT_EQ(1ULL, RegReadQword(m_hRoot, L"a\\b", L"n", 1));
    ASSERT_EQ(S_OK, SetRegistryString(m_hRoot, L"a\\b", L"s", L"text"));
    EXPECT_EQ(7u, RegReadDword(m_hRoot, L"a\\b", L"s", 7));

    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(m_hRoot, L"a\\b", 0, KEY_READ, &key));
    // These overloads take no subkey and read from the opened key itself. The default of 0 differs
    // from both stored values, so a failed read cannot pass.
    EXPECT_EQ(42u, RegReadDword(key, L"n", 0));
    EXPECT_EQ(0x123456789ULL, RegReadQword(key, L"q", 0));
    RegCloseKey(key);
}

TEST_F(RegistryTest, StringsAndSourceFilter)
{
    // A null name addresses the default value, and the call creates the key "k" that the next
    // steps use.
    ASSERT_EQ(S_OK, SetRegistryString(m_hRoot, L"k", nullptr, L"default"));
    EXPECT_EQ(L"default", ReadString(L"k", nullptr));
    ASSERT_EQ(S_OK, SetSourceFilterValue(L"k", CLSID_AsyncReader, m_hRoot));
    EXPECT_EQ(GuidText(CLSID_AsyncReader), ReadString(L"k", L"Source Filter"));
    EXPECT_EQ(E_POINTER, SetRegistryString(m_hRoot, L"k", L"x", nullptr));
}

TEST_F(RegistryTest, MoveRegistryValue)
{
    ASSERT_TRUE(RegWriteDword(m_hRoot, L"m", L"old", 5));
    // The 5 found under the old name wins over the default 9. It is stored under the new name and
    // the old value is gone afterwards, as the next two reads show.
    EXPECT_EQ(5u, MoveRegistryValue(m_hRoot, L"m", L"old", L"new", 9));
    EXPECT_EQ(5u, RegReadDword(m_hRoot, L"m", L"new", 0));
    EXPECT_EQ(0u, RegReadDword(m_hRoot, L"m", L"old", 0));
    // Nothing to move: the new value, else the default.
    EXPECT_EQ(5u, MoveRegistryValue(m_hRoot, L"m", L"old", L"new", 9));
    EXPECT_EQ(9u, MoveRegistryValue(m_hRoot, L"m", L"old", L"missing", 9));
    EXPECT_EQ(9u, MoveRegistryValue(m_hRoot, L"nokey", L"old", L"new", 9));
}

TEST_F(RegistryTest, DeleteKeyTreeUnderRoots)
{
    // The value sits two levels down, so "tree" has subkeys and a delete that handles only empty
    // keys would fail on it.
    ASSERT_TRUE(RegWriteDword(m_hRoot, L"tree\\x\\y", L"v", 1));
    const HKEY roots[] = {m_hRoot};
    EXPECT_EQ(S_OK, DeleteKeyTreeUnderRoots(roots, 1, L"tree"));
    EXPECT_FALSE(KeyExists(L"tree"));
    // A tree that is already gone is reported as S_FALSE, which callers can tell from a real
    // deletion while it still counts as success.
    EXPECT_EQ(S_FALSE, DeleteKeyTreeUnderRoots(roots, 1, L"tree"));
    EXPECT_EQ(E_INVALIDARG, DeleteKeyTreeUnderRoots(roots, 1, L""));  // never the root itself
    EXPECT_EQ(E_INVALIDARG, DeleteKeyTreeUnderBothRoots(nullptr));

    // The two platform roots: a key that only HKEY_CURRENT_USER has.
    std::wstring both = std::wstring(kTestRoot) + L"\\both";
    // The function takes no root handle, so the path is spelled out from the top of
    // HKEY_CURRENT_USER. It still lies below the test root, so TearDown removes it if the deletion
    // fails.
    ASSERT_TRUE(RegWriteDword(HKEY_CURRENT_USER, both.c_str(), L"v", 1));
    // Finding the key under one of the roots is enough for S_OK; its absence from the other does
    // not turn the result into S_FALSE.
    EXPECT_EQ(S_OK, DeleteKeyTreeUnderBothRoots(both.c_str()));
    EXPECT_FALSE(KeyExists(L"both"));
}

class NumberedListTest : public RegistryTest
{
protected:
    // Reads "0" to "9" and trims only the missing ones at the end. A gap inside the list stays
    // visible as the marker text, so values "0" and "2" alone give three elements. Values that are
    // not strings look like gaps here too, and numbers from 10 up need a check of their own.
    std::vector<std::wstring> Values()
    {
        std::vector<std::wstring> v;
        for (int i = 0; i < 10; i++)
            v.push_back(ReadString(nullptr, std::to_wstring(i).c_str()));
        while (!v.empty() && v.back() == L"<missing>")
            v.pop_back();
        return v;
    }
};

TEST_F(NumberedListTest, FindAppendRemove)
{
    NumberedValueList list(m_hRoot);
    // The odd starting value shows that Find writes the index even when it fails: it then gives
    // the first free number, 0 for an empty list.
    DWORD index = 99;
    EXPECT_FALSE(list.Find(L"a", &index));
    EXPECT_EQ(0u, index);
    EXPECT_EQ(S_OK, list.Append(L"a"));
    EXPECT_EQ(S_OK, list.Append(L"b"));
    EXPECT_EQ(S_OK, list.Append(L"c"));
    // An entry already in the list is not added a second time; the list compared below still has
    // three elements.
    EXPECT_EQ(S_FALSE, list.Append(L"b"));
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"c"}), Values());
    EXPECT_TRUE(list.Find(L"c", &index));
    EXPECT_EQ(2u, index);
    EXPECT_FALSE(list.Find(L"C", &index));   // letter case counts
    EXPECT_FALSE(list.Find(L"cc", &index));  // so does the length
    EXPECT_EQ(3u, index);
    EXPECT_EQ(3u, list.Count());

    // Removing "1" leaves "0" and the former "2" as "1".
    EXPECT_EQ(S_OK, list.Remove(L"b"));
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"c"}), Values());
    EXPECT_EQ(S_FALSE, list.Remove(L"b"));
    EXPECT_EQ(S_OK, list.Remove(L"a"));
    EXPECT_EQ((std::vector<std::wstring>{L"c"}), Values());
    EXPECT_EQ(S_OK, list.Remove(L"c"));
    EXPECT_EQ(0u, list.Count());
}

TEST_F(NumberedListTest, CompactClosesGaps)
{
    // The strings are written out of order and with gaps, at 0, 3 and 12, so that Compact has to
    // sort them as well as move them.
    SetRegistryString(m_hRoot, nullptr, L"3", L"three");
    SetRegistryString(m_hRoot, nullptr, L"0", L"zero");
    SetRegistryString(m_hRoot, nullptr, L"12", L"twelve");
    SetRegistryString(m_hRoot, nullptr, L"name", L"not an entry");
    RegWriteDword(m_hRoot, nullptr, L"5", 5);  // not a string
    NumberedValueList list(m_hRoot);
    EXPECT_EQ(1u, list.Count());  // up to the first gap
    ASSERT_EQ(S_OK, list.Compact());
    // The order is by number, not by the text of the name, which would put "12" before "3".
    EXPECT_EQ((std::vector<std::wstring>{L"zero", L"three", L"twelve"}), Values());
    // Checked on its own because Values stops at "9"; an entry that was copied but not removed
    // would otherwise go unnoticed.
    EXPECT_EQ(L"<missing>", ReadString(nullptr, L"12"));
    EXPECT_EQ(L"not an entry", ReadString(nullptr, L"name"));
    EXPECT_EQ(5u, RegReadDword(m_hRoot, L"5", 0));  // left alone
    EXPECT_EQ(3u, list.Count());
    // One character over the limit is refused as an argument error.
    EXPECT_EQ(E_INVALIDARG, list.Append(std::wstring(NumberedValueList::MAX_ENTRY + 1, L'x').c_str()));
}

TEST_F(NumberedListTest, ValuesItCannotTakeAsEntriesStillOccupyTheirNumbers)
{
    // A non-string at "1" and an entry longer than any fixed read buffer at
    // "2": neither ends the list, neither is written over.
    const std::wstring longEntry(3000, L'L');
    SetRegistryString(m_hRoot, nullptr, L"0", L"a");
    RegWriteDword(m_hRoot, nullptr, L"1", 77);
    SetRegistryString(m_hRoot, nullptr, L"2", longEntry.c_str());
    SetRegistryString(m_hRoot, nullptr, L"3", L"d");
    NumberedValueList list(m_hRoot);
    // The list is now "a", the DWORD 77, the long text and "d" at 0 to 3. Finding "d" at 3 means
    // the search passed over both odd values.
    DWORD index = 99;
    EXPECT_TRUE(list.Find(L"d", &index));
    EXPECT_EQ(3u, index);
    EXPECT_TRUE(list.Find(longEntry.c_str(), &index));
    EXPECT_EQ(2u, index);
    EXPECT_FALSE(list.Find(L"e", &index));
    // The first free number is 4, since the DWORD at "1" counts as taken. Append relies on the
    // same rule, so "e" goes to "4" and the 77 survives.
    EXPECT_EQ(4u, index);
    EXPECT_EQ(4u, list.Count());
    EXPECT_EQ(S_FALSE, list.Append(L"d"));
    EXPECT_EQ(S_OK, list.Append(L"e"));
    EXPECT_EQ(77u, RegReadDword(m_hRoot, nullptr, L"1", 0));
    EXPECT_EQ(L"e", ReadString(nullptr, L"4"));

    // Removing moves every following value down, whatever its type.
    EXPECT_EQ(S_OK, list.Remove(L"a"));
    // After the removal 77 is at "0", the long text at "1", "d" at "2" and "e" at "3".
    EXPECT_EQ(77u, RegReadDword(m_hRoot, nullptr, L"0", 0));
    // Room for 3000 characters and the terminator; ReadString would report this entry as missing.
    WCHAR read[3001] = {};
    DWORD bytes = sizeof read;
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(m_hRoot, nullptr, L"1", RRF_RT_REG_SZ, nullptr, read, &bytes));
    EXPECT_EQ(longEntry, read);
    EXPECT_EQ(L"d", ReadString(nullptr, L"2"));
    EXPECT_EQ(L"e", ReadString(nullptr, L"3"));
    EXPECT_EQ(L"<missing>", ReadString(nullptr, L"4"));
    EXPECT_EQ(4u, list.Count());
}

TEST_F(NumberedListTest, CompactNumbersTheStringsAroundOtherValuesAndKeepsLongOnes)
{
    const std::wstring longEntry(2000, L'x');
    SetRegistryString(m_hRoot, nullptr, L"0", L"zero");
    RegWriteDword(m_hRoot, nullptr, L"1", 1);  // stays where it is
    SetRegistryString(m_hRoot, nullptr, L"4", longEntry.c_str());
    SetRegistryString(m_hRoot, nullptr, L"7", L"seven");
    RegWriteDword(m_hRoot, nullptr, L"3", 3);
    NumberedValueList list(m_hRoot);
    // The strings at 0, 4 and 7 get the numbers 0, 2 and 4, because 1 and 3 are held by DWORDs.
    // The long entry has to leave "4" before "seven" can take it, so the order of the moves
    // matters.
    ASSERT_EQ(S_OK, list.Compact());
    EXPECT_EQ(L"zero", ReadString(nullptr, L"0"));
    EXPECT_EQ(1u, RegReadDword(m_hRoot, nullptr, L"1", 0));
    WCHAR read[2001] = {};
    DWORD bytes = sizeof read;
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(m_hRoot, nullptr, L"2", RRF_RT_REG_SZ, nullptr, read, &bytes));
    EXPECT_EQ(longEntry, read);
    EXPECT_EQ(3u, RegReadDword(m_hRoot, nullptr, L"3", 0));
    EXPECT_EQ(L"seven", ReadString(nullptr, L"4"));
    EXPECT_EQ(L"<missing>", ReadString(nullptr, L"7"));
    // Numbers 0 to 4 are now all occupied, three by strings and two by DWORDs, and Count includes
    // both kinds.
    EXPECT_EQ(5u, list.Count());
    // The index pointer is optional.
    EXPECT_TRUE(list.Find(L"seven", nullptr));
}

TEST_F(NumberedListTest, AKeyItCannotReadIsNeitherWrittenOverNorCompacted)
{
    SetRegistryString(m_hRoot, nullptr, L"0", L"a");
    // The gap at "1" is where an append or a compaction would write, so a wrong guess that
    // unreadable means free would show up there.
    SetRegistryString(m_hRoot, nullptr, L"2", L"c");
    // A handle that may set values but not read them: every number may hold
    // a value it cannot see.
    HKEY writeOnly = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kTestRoot, 0, KEY_SET_VALUE, &writeOnly));
    NumberedValueList list(writeOnly);
    EXPECT_FALSE(list.Find(L"a", nullptr));
    EXPECT_TRUE(FAILED(list.Append(L"b")));
    EXPECT_TRUE(FAILED(list.Compact()));
    RegCloseKey(writeOnly);
    // Read back through the fixture's own handle, which has full access, to see that both failed
    // calls left the values and the gap as they were.
    EXPECT_EQ(L"a", ReadString(nullptr, L"0"));
    EXPECT_EQ(L"<missing>", ReadString(nullptr, L"1"));
    EXPECT_EQ(L"c", ReadString(nullptr, L"2"));
}

TEST_F(RegistryTest, MediaTypeUsageCount)
{
    std::wstring key = L"Media Type\\" + GuidText(MEDIATYPE_Stream) + L"\\" + GuidText(MEDIASUBTYPE_MPEG2_PROGRAM);
    HKEY open = nullptr;
    // The opened key is handed to the caller, who has to close it.
    ASSERT_EQ(S_OK,
              RegisterMediaTypeSource(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_AsyncReader, &open, m_hRoot));
    ASSERT_NE(nullptr, open);
    RegCloseKey(open);
    EXPECT_EQ(1u, RegReadDword(m_hRoot, key.c_str(), L"Usage Count", 0));
    EXPECT_EQ(GuidText(CLSID_AsyncReader), ReadString(key.c_str(), L"Source Filter"));

    // Null is accepted by callers that do not need the key. Registering the same pair again raises
    // the count instead of failing.
    ASSERT_EQ(S_OK, RegisterMediaTypeSource(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_AsyncReader, nullptr,
                                            m_hRoot));
    EXPECT_EQ(2u, RegReadDword(m_hRoot, key.c_str(), L"Usage Count", 0));
    // The first removal only lowers the count from 2 to 1 and the key can still be opened; the
    // second one deletes the key.
    EXPECT_EQ(S_OK, UnregisterMediaTypeSource(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, m_hRoot));
    EXPECT_EQ(1u, RegReadDword(m_hRoot, key.c_str(), L"Usage Count", 0));
    ASSERT_EQ(S_OK, OpenMediaTypeKey(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, &open, m_hRoot));
    RegCloseKey(open);
    EXPECT_EQ(S_OK, UnregisterMediaTypeSource(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, m_hRoot));
    EXPECT_FALSE(KeyExists(key.c_str()));
    EXPECT_EQ(S_FALSE, UnregisterMediaTypeSource(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, m_hRoot));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              OpenMediaTypeKey(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, &open, m_hRoot));

    // A key that exists without a count (or with a malformed one) counts as 1.
    ASSERT_EQ(S_OK, SetRegistryString(m_hRoot, key.c_str(), L"Usage Count", L"garbage"));
    ASSERT_EQ(S_OK, RegisterMediaTypeSource(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_AsyncReader, nullptr,
                                            m_hRoot));
    EXPECT_EQ(2u, RegReadDword(m_hRoot, key.c_str(), L"Usage Count", 0));
}

TEST_F(RegistryTest, ExtensionRegistration)
{
    // The test root is passed for both root parameters, so all the entries checked below are found
    // under one key.
    ASSERT_EQ(S_OK, RegisterExtensionSource(L".xyz", CLSID_AsyncReader, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM,
                                            L"XYZ file", m_hRoot, m_hRoot));
    EXPECT_EQ(GuidText(CLSID_AsyncReader), ReadString(L"Media Type\\Extensions\\.xyz", L"Source Filter"));
    EXPECT_EQ(GuidText(MEDIATYPE_Stream), ReadString(L"Media Type\\Extensions\\.xyz", L"Media Type"));
    EXPECT_EQ(GuidText(MEDIASUBTYPE_MPEG2_PROGRAM), ReadString(L"Media Type\\Extensions\\.xyz", L"Subtype"));
    EXPECT_EQ(L"*.xyz", ReadString(L"SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Types", L".xyz"));
    EXPECT_EQ(L"XYZ file", ReadString(L"SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Descriptions", L".xyz"));
    EXPECT_EQ(L"XYZ file",
              ReadString(L"SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\MUIDescriptions", L".xyz"));
    EXPECT_EQ(MEDIA_PLAYER_RUNTIME,
              RegReadDword(m_hRoot, L"SOFTWARE\\Microsoft\\Multimedia\\WMPlayer\\Extensions\\.xyz", L"Runtime", 0));
    EXPECT_EQ(MEDIA_PLAYER_PERMISSIONS,
              RegReadDword(m_hRoot, L"SOFTWARE\\Microsoft\\Multimedia\\WMPlayer\\Extensions\\.xyz", L"Permissions", 0));
    EXPECT_EQ(L"{c5a40261-cd64-4ccf-84cb-c394da41d590}",
              ReadString(L".xyz\\ShellEx\\{BB2E617C-0920-11d1-9A0B-00C04FC2D6C1}", nullptr));

    // The extension has to start with a dot.
    EXPECT_EQ(E_INVALIDARG, RegisterExtensionSource(L"xyz", CLSID_AsyncReader, MEDIATYPE_Stream,
                                                    MEDIASUBTYPE_MPEG2_PROGRAM, nullptr, m_hRoot, m_hRoot));
    // A backslash separates keys in a registry path, so this extension would name a nested key
    // instead of one entry.
    EXPECT_EQ(E_INVALIDARG, RegisterExtensionSource(L".a\\b", CLSID_AsyncReader, MEDIATYPE_Stream,
                                                    MEDIASUBTYPE_MPEG2_PROGRAM, nullptr, m_hRoot, m_hRoot));
}

}  // namespace
