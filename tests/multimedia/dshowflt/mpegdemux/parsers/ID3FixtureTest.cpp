/*
 * Runs CID3TagParser over MP3 files that carry ffmpeg's own tags and compares its answers with
 * what ffprobe reported for the same files. The kFields table ties one ffprobe key to the ID3v1
 * field number and to the v2.2 and v2.3 frame ids, and the three tests query the store through
 * FieldText with it. A tag has to be set in the store before its fields are read. The last test
 * needs no right answers, only an accepted result code and no crash.
 */
#include "CID3TagParser.h"
#include "Fixtures.h"
#include "ID3Bytes.h"
#include <gtest/gtest.h>
#include <random>

using namespace id3;

namespace {

// Each char becomes one wide character with no UTF-8 decoding, so the comparisons suit tag values
// in plain ASCII.
std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

struct Field
{
    const char* probeKey;  // ffprobe's tag
    int v1Field;
    const char* id22;
    const char* id23;
};

const Field kFields[] = {
    {"tags.title", 1, "TT2", "TIT2"},
    {"tags.artist", 2, "TP1", "TPE1"},
    {"tags.album", 3, "TAL", "TALB"},
    {"tags.date", 4, "TYE", "TYER"},
};

HRESULT FieldText(CID3TagParser& store, const Field& f, std::wstring* text)
{
    // Both one-entry lists point into f, and the number and both ids are passed together, so one
    // call serves ID3v1 and ID3v2 stores alike.
    const ID3FrameIdList l22 = {1, &f.id22}, l23 = {1, &f.id23};
    BSTR b = nullptr;
    HRESULT hr = store.GetFrameText(&b, f.v1Field, &l22, &l23);
    *text = Trimmed(b);
    SysFreeString(b);
    return hr;
}

// ffmpeg's ID3v2.3 tag and its ID3v1 tag read as ffprobe reads them. Both tags
// of the file were written from the same metadata, so the ID3v1 fields are
// compared with the tags ffprobe reports.
TEST(ID3Fixtures, FieldsEqualFfprobeTags)
{
    const char* name = "es_mp3_id3v23.mp3";
    std::vector<BYTE> bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    fixtures::ProbeFields format;
    ASSERT_TRUE(fixtures::ReadFormat(name, &format));
    ASSERT_TRUE(format.Has("tags.title"));

    CID3TagParser v2;
    // The store gets the whole file, so audio data follows the tag in the buffer.
    ASSERT_EQ(S_OK, v2.SetID3v2Tag(bytes.data(), (LONG)bytes.size()));
    EXPECT_EQ(3, v2.GetVersion());
    for (const Field& f : kFields) {
        ASSERT_TRUE(format.Has(f.probeKey)) << f.probeKey;
        std::wstring text;
        EXPECT_EQ(S_OK, FieldText(v2, f, &text)) << f.probeKey;
        EXPECT_EQ(Widen(format.Get(f.probeKey)), text) << f.probeKey;
    }

    ASSERT_GE(bytes.size(), 128u);
    CID3TagParser v1;
    // An ID3v1 tag is the last 128 bytes of a file.
    ASSERT_EQ(S_OK, v1.SetID3v1Tag(bytes.data() + bytes.size() - 128, 128));
    int compared = 0;
    for (const Field& f : kFields) {
        if (f.v1Field == 0)
            continue;
        std::wstring text;
        EXPECT_EQ(S_OK, FieldText(v1, f, &text)) << f.probeKey;
        EXPECT_EQ(Widen(format.Get(f.probeKey)), text) << f.probeKey;
        ++compared;
    }
    EXPECT_EQ(4, compared);
    BSTR b = nullptr;
    ASSERT_EQ(S_OK, v1.GetCommentFrameText(&b, 5, nullptr, nullptr));
    EXPECT_EQ(Widen(format.Get("tags.comment")), Trimmed(b));
    SysFreeString(b);
}

// ffmpeg's default tag is ID3v2.4: kept, but no field is read although
// ffprobe reads the title.
TEST(ID3Fixtures, V24AnswersNotImplemented)
{
    const char* name = "es_mp3_id3v24.mp3";
    std::vector<BYTE> bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    fixtures::ProbeFields format;
    ASSERT_TRUE(fixtures::ReadFormat(name, &format));
    EXPECT_TRUE(format.Has("tags.title"));
    CID3TagParser store;
    ASSERT_EQ(S_OK, store.SetID3v2Tag(bytes.data(), (LONG)bytes.size()));
    EXPECT_EQ(4, store.GetVersion());
    for (const Field& f : kFields) {
        std::wstring text;
        EXPECT_EQ(E_NOTIMPL, FieldText(store, f, &text)) << f.probeKey;
    }
}

// The real tags truncated at every offset and with random byte flips.
TEST(ID3Fixtures, DamagedTags)
{
    std::mt19937 rng(7);
    for (const char* name : {"es_mp3_id3v23.mp3", "es_mp3_id3v24.mp3"}) {
        std::vector<BYTE> bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        ASSERT_GT(bytes.size(), 10u);
        // The size is four 7-bit bytes and leaves out the 10-byte header: 00 00 02 01 gives 2 *
        // 128 + 1 = 257, so the tag ends at 267.
        size_t tagEnd = 10 + (((size_t)(bytes[6] & 0x7F) << 21) | ((bytes[7] & 0x7F) << 14) | ((bytes[8] & 0x7F) << 7) |
                              (bytes[9] & 0x7F));
        ASSERT_LE(tagEnd, bytes.size());
        // Rounds 0 to tagEnd cut the tag to that many bytes, the last keeping it whole; the 299
        // after them XOR one to eight picks behind the header with a nonzero value.
        for (size_t round = 0; round < tagEnd + 300; ++round) {
            std::vector<BYTE> t(bytes.begin(), bytes.begin() + tagEnd);
            if (round <= tagEnd)
                t.resize(round);
            else
                for (int i = 0, n = 1 + (int)(rng() % 8); i < n; ++i)
                    t[10 + rng() % (tagEnd - 10)] ^= (BYTE)(1 + rng() % 255);
            CID3TagParser store;
            HRESULT hr = store.SetID3v2Tag(t.data(), (LONG)t.size());
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE || hr == E_INVALIDARG) << round;
            for (const Field& f : kFields) {
                std::wstring text;
                // The result is ignored because a damaged field may hold anything; the call only
                // has to return.
                FieldText(store, f, &text);
            }
        }
    }
}

}  // namespace
