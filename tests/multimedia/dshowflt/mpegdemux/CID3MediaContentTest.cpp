// IAMMediaContent of the demultiplexer over ffmpeg's MP3 files, against
// ffprobe's tags: the ID3v2.3 tag, the ID3v1 tag of the same file without its
// ID3v2 tag, a handmade ID3v2.3 tag with comment and URL frames, and inputs
// that have no tag store.
#include "DiscoveryDmx.h"
#include "Fixtures.h"
#include "PacketTestSupport.h"
#include "parsers/ID3Bytes.h"

#include <gtest/gtest.h>
#include <mfapi.h>

#include <memory>
#include <string>

using namespace discoverytest;

namespace {

typedef HRESULT (STDMETHODCALLTYPE IAMMediaContent::*TextGetter)(BSTR*);

struct Opened
{
    DiscoveryDmx dmx;
};

// The open's steps that reach the tag: the header read with the real pins and
// their parsers, then the ID3v1 tag at the end of the file.
HRESULT Open(Opened* o, const Bytes& bytes)
{
    HRESULT hr = o->dmx.ReadHeader(bytes, TRUE);
    if (hr == S_OK)
        hr = o->dmx.RemoveEmptyPins();
    o->dmx.SetParsingHeader(FALSE);
    o->dmx.ReadID3v1Tag(o->dmx.GetReader());
    return hr;
}

std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// The text of one getter, trailing blanks and zeros of a fixed-size ID3v1
// field removed; hr receives the getter's answer.
std::wstring Read(IAMMediaContent* content, TextGetter getter, HRESULT* hr)
{
    BSTR text = nullptr;
    *hr = (content->*getter)(&text);
    std::wstring s = id3::Trimmed(text);
    SysFreeString(text);
    return s;
}

class MediaContent : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

struct Expected
{
    const char* what;
    TextGetter getter;
    const char* probeKey;  // ffprobe's tag, or null: the getter answers E_NOTIMPL
};

void Check(IAMMediaContent* content, const fixtures::ProbeFields& format, const Expected* cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        HRESULT hr = E_FAIL;
        std::wstring text = Read(content, cases[i].getter, &hr);
        if (cases[i].probeKey) {
            ASSERT_TRUE(format.Has(cases[i].probeKey)) << cases[i].probeKey;
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(Widen(format.Get(cases[i].probeKey)), text);
        } else {
            EXPECT_EQ(E_NOTIMPL, hr);
            EXPECT_TRUE(text.empty());
        }
    }
}

// Getters that no tag serves.
const Expected kUnserved[] = {
    {"rating", &IAMMediaContent::get_Rating, nullptr},
    {"logo", &IAMMediaContent::get_LogoURL, nullptr},
    {"logo icon", &IAMMediaContent::get_LogoIconURL, nullptr},
    {"watermark", &IAMMediaContent::get_WatermarkURL, nullptr},
    {"banner image", &IAMMediaContent::get_MoreInfoBannerImage, nullptr},
    {"banner URL", &IAMMediaContent::get_MoreInfoBannerURL, nullptr},
};

TEST_F(MediaContent, TheID3v23TagOfAnFfmpegFileGivesFfprobesTags)
{
    const char* name = "es_mp3_tags.mp3";
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    fixtures::ProbeFields format;
    ASSERT_TRUE(fixtures::ReadFormat(name, &format));
    Opened o;
    ASSERT_EQ(S_OK, Open(&o, bytes));
    IAMMediaContent* content = o.dmx.GetMediaContent();
    const Expected cases[] = {
        {"title", &IAMMediaContent::get_Title, "tags.title"},
        {"author", &IAMMediaContent::get_AuthorName, "tags.artist"},
        {"copyright", &IAMMediaContent::get_Copyright, "tags.copyright"},
        {"genre", &IAMMediaContent::get_MoreInfoText, "tags.genre"},
        // ffmpeg writes its comment as a user text frame (TXXX), not COMM;
        // there are no URL frames.
        {"description", &IAMMediaContent::get_Description, nullptr},
        {"base URL", &IAMMediaContent::get_BaseURL, nullptr},
        {"more info URL", &IAMMediaContent::get_MoreInfoURL, nullptr},
    };
    Check(content, format, cases, sizeof cases / sizeof cases[0]);
    Check(content, format, kUnserved, sizeof kUnserved / sizeof kUnserved[0]);
    EXPECT_EQ(E_POINTER, content->get_Title(nullptr));
}

TEST_F(MediaContent, WithoutItsID3v2TagTheFilesID3v1TagIsRead)
{
    // Both tags of the file hold the same metadata; with the ID3v2 tag cut
    // away the ID3v1 tag at the end is the store.
    const char* name = "es_mp3_id3v23.mp3";
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    fixtures::ProbeFields format;
    ASSERT_TRUE(fixtures::ReadFormat(name, &format));
    ASSERT_GT(bytes.size(), 10u);
    ASSERT_EQ(0, memcmp(bytes.data(), "ID3", 3));
    const size_t tagSize =
        10 + (((size_t)bytes[6] << 21) | ((size_t)bytes[7] << 14) | ((size_t)bytes[8] << 7) | bytes[9]);
    Opened o;
    ASSERT_EQ(S_OK, Open(&o, Bytes(bytes.begin() + tagSize, bytes.end())));
    IAMMediaContent* content = o.dmx.GetMediaContent();
    const Expected cases[] = {
        {"title", &IAMMediaContent::get_Title, "tags.title"},
        {"author", &IAMMediaContent::get_AuthorName, "tags.artist"},
        {"description", &IAMMediaContent::get_Description, "tags.comment"},
        // ID3v1 has no such fields.
        {"copyright", &IAMMediaContent::get_Copyright, nullptr},
        {"base URL", &IAMMediaContent::get_BaseURL, nullptr},
        {"more info text", &IAMMediaContent::get_MoreInfoText, nullptr},
    };
    Check(content, format, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(MediaContent, CommentAndURLFramesOfAHandmadeTagAreRead)
{
    // A tag of our own before the frames of a file without one: a comment
    // frame and URL frames, the second-choice id of copyright and base URL.
    Bytes audio;
    ASSERT_TRUE(fixtures::Read("es_mp3_plain.mp3", &audio));
    using namespace id3;
    const Bytes comment = Cat({Bytes{0, 'e', 'n', 'g'}, Str("short"), Bytes{0}, Str("A comment")});
    const Bytes tag =
        Tag(3, Cat({Frame23("COMM", comment), Frame23("WCOP", Str("http://example.org/c")),
                    Frame23("WPUB", Str("http://example.org/p")), Frame23("WCOM", Str("http://example.org/buy"))}));
    Opened o;
    ASSERT_EQ(S_OK, Open(&o, Cat({tag, audio})));
    IAMMediaContent* content = o.dmx.GetMediaContent();
    const struct
    {
        TextGetter getter;
        HRESULT hr;
        const wchar_t* text;
    } cases[] = {
        {&IAMMediaContent::get_Description, S_OK, L"A comment"},
        {&IAMMediaContent::get_Copyright, S_OK, L"http://example.org/c"},
        {&IAMMediaContent::get_BaseURL, S_OK, L"http://example.org/p"},
        {&IAMMediaContent::get_MoreInfoURL, S_OK, L"http://example.org/buy"},
        {&IAMMediaContent::get_Title, E_NOTIMPL, L""},
    };
    for (const auto& c : cases) {
        HRESULT hr = E_FAIL;
        EXPECT_EQ(std::wstring(c.text), Read(content, c.getter, &hr));
        EXPECT_EQ(c.hr, hr);
    }
}

TEST_F(MediaContent, InputsWithoutATagStoreAnswerNotImplemented)
{
    for (const char* name : {"es_mp3_plain.mp3", "ps_mpeg1_mp3.mpg", "es_mpeg2.m2v"}) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        Opened o;
        ASSERT_EQ(S_OK, Open(&o, bytes));
        HRESULT hr = S_OK;
        Read(o.dmx.GetMediaContent(), &IAMMediaContent::get_Title, &hr);
        EXPECT_EQ(E_NOTIMPL, hr);
    }
    // Before any open there is no pin.
    DiscoveryDmx dmx;
    HRESULT hr = S_OK;
    Read(dmx.GetMediaContent(), &IAMMediaContent::get_AuthorName, &hr);
    EXPECT_EQ(E_NOTIMPL, hr);
    UINT count = 5;
    EXPECT_EQ(S_OK, dmx.GetMediaContent()->GetTypeInfoCount(&count));
    EXPECT_EQ(0u, count);
}

}  // namespace
