/*
 * Checks a store that holds one ID3 tag, using hand-built tags. Bytes go in through SetID3v1Tag or
 * SetID3v2Tag; frames come out through FindFrame, and text through GetFrameText and
 * GetCommentFrameText as a BSTR the caller frees. A field number picks the field of a v1 tag,
 * while two lists of frame IDs, v2.2 before v2.3, name the frames of a v2 tag. The table tests use
 * a fresh store per case, because a held tag changes how the next one is received. The last two
 * tests rewrite the store under concurrent readers and feed it damaged bytes.
 */
#include "CID3TagParser.h"
#include "ID3Bytes.h"
#include <gtest/gtest.h>
#include <process.h>
#include <random>

using namespace id3;

namespace {

const char* const kTit2[] = {"TIT2"};
const char* const kTt2[] = {"TT2"};
const char* const kComm[] = {"COMM"};
const char* const kCom[] = {"COM"};
const char* const kCopyright23[] = {"TCOP", "WCOP"};
// The number has to match the length of the array beside it. v2.3 frame IDs have four characters
// and v2.2 IDs three, hence a separate list for each version.
const ID3FrameIdList kTitle23 = {1, kTit2};
const ID3FrameIdList kTitle22 = {1, kTt2};
const ID3FrameIdList kComment23 = {1, kComm};
const ID3FrameIdList kComment22 = {1, kCom};
const ID3FrameIdList kCopyright = {2, kCopyright23};

// The store with its body in view, to check that every frame found lies
// inside it.
class Store : public CID3TagParser
{
public:
    bool Inside(const BYTE* data, LONG length) const
    {
        // The order of the tests matters: a pointer below the body or a negative length is ruled
        // out before the casts to unsigned, which would turn it into a huge number. The sum is
        // taken in 64 bits so that it cannot wrap past the size check.
        return m_pID3Body && data >= m_pID3Body && length >= 0 &&
               (ULONGLONG)(data - m_pID3Body) + (ULONGLONG)length <= m_nID3Size;
    }
};

// Asks for field 1, the title of a v1 tag, so the same helper serves both tag families. The string
// starts as null because a failing getter may leave it alone, and SysFreeString accepts null.
HRESULT Title(CID3TagParser& store, std::wstring* text)
{
    BSTR b = nullptr;
    HRESULT hr = store.GetFrameText(&b, 1, &kTitle22, &kTitle23);
    *text = Text(b);
    SysFreeString(b);
    return hr;
}

// Like Title, but for field 5, the v1 comment, and through the getter that skips the language and
// description of a v2 comment frame.
HRESULT Comment(CID3TagParser& store, std::wstring* text)
{
    BSTR b = nullptr;
    HRESULT hr = store.GetCommentFrameText(&b, 5, &kComment22, &kComment23);
    *text = Text(b);
    SysFreeString(b);
    return hr;
}

// Writes the low byte first and adds neither a byte order mark nor a terminator; the cases put
// those in by hand where they need them.
Bytes Utf16LE(const std::wstring& s)
{
    Bytes out;
    for (wchar_t c : s) {
        out.push_back((BYTE)c);
        out.push_back((BYTE)(c >> 8));
    }
    return out;
}

TEST(ID3, V2FrameTable)
{
    struct Case
    {
        const char* name;
        Bytes tag;
        HRESULT hr;
        std::wstring title;
    };
    // The expected titles fix how the walk over the frames ends: a frame of size 0, or padding
    // ahead of the wanted frame, stops the search even though TIT2 follows. For the size near
    // 2^32, a walk adding in 32 bits would advance by 0 and stay on TALB for good. Text of odd
    // length loses its last byte: H 0 i 0 ! gives "Hi".
    const Case cases[] = {
        {"v2.3 encoding 0", Tag(3, Frame23("TIT2", Cat({{0}, Str("Abcd")}))), S_OK, L"Abcd"},
        {"v2.3 UTF-16 with FF FE", Tag(3, Frame23("TIT2", Cat({{1, 0xFF, 0xFE}, Utf16LE(L"Abcd")}))), S_OK, L"Abcd"},
        {"v2.3 UTF-16 with FE FF", Tag(3, Frame23("TIT2", {1, 0xFE, 0xFF, 0, 'A', 0, 'b'})), S_OK, L"Ab"},
        {"v2.3 UTF-16 without mark, odd length", Tag(3, Frame23("TIT2", {1, 'H', 0, 'i', 0, '!'})), S_OK, L"Hi"},
        {"v2.3 UTF-16 of one byte", Tag(3, Frame23("TIT2", {1, 'H'})), E_NOTIMPL, L""},
        {"v2.3 first byte 2 or more is text", Tag(3, Frame23("TIT2", Str("XYZ"))), S_OK, L"XYZ"},
        {"v2.3 terminator kept as NUL", Tag(3, Frame23("TIT2", {0, 'O', 'k', 0})), S_OK, std::wstring(L"Ok\0", 3)},
        {"v2.3 only zeros", Tag(3, Frame23("TIT2", {0, 0, 0})), E_NOTIMPL, L""},
        {"v2.3 after another frame", Tag(3, Cat({Frame23("TALB", T("Alb")), Frame23("TIT2", T("Ti"))}), 20), S_OK,
         L"Ti"},
        {"v2.3 size-0 frame first", Tag(3, Cat({Frame23("TALB", {}), Frame23("TIT2", T("Ti"))})), E_NOTIMPL, L""},
        {"v2.3 padding before the frame", Tag(3, Cat({Bytes(12, 0), Frame23("TIT2", T("Ti"))})), E_NOTIMPL, L""},
        {"v2.3 frame size leaves the tag", Tag(3, Frame23("TIT2", T("Ti"), 4)), E_NOTIMPL, L""},
        // 0xFFFFFFF6 + 10 wraps to 0 in 32 bits.
        {"v2.3 frame size near 2^32", Tag(3, Cat({Frame23("TALB", T("x"), 0xFFFFFFF6ll), Frame23("TIT2", T("T"))})),
         E_NOTIMPL, L""},
        {"v2.3 no such frame", Tag(3, Frame23("TALB", T("Alb"))), E_NOTIMPL, L""},
        {"v2.3 body of 10 bytes", Tag(3, Bytes(10, 'T')), E_NOTIMPL, L""},
        {"v2.2", Tag(2, Cat({Frame22("TAL", T("Alb")), Frame22("TT2", T("Two"))})), S_OK, L"Two"},
        {"v2.2 body of 6 bytes", Tag(2, Frame22("TT2", {})), E_NOTIMPL, L""},
        {"v2.4 is not read", Tag(4, Frame23("TIT2", T("Four"))), E_NOTIMPL, L""},
        {"v2.5 is not read", Tag(5, Frame23("TIT2", T("Five"))), E_NOTIMPL, L""},
    };
    for (const Case& c : cases) {
        CID3TagParser store;
        // Storing succeeds for all of these tags, including versions 4 and 5 and those with bad
        // frame sizes. The refusal comes later, from the lookup.
        ASSERT_EQ(S_OK, store.SetID3v2Tag(c.tag.data(), (LONG)c.tag.size())) << c.name;
        std::wstring title;
        EXPECT_EQ(c.hr, Title(store, &title)) << c.name;
        EXPECT_EQ(c.title, title) << c.name;
    }
}

TEST(ID3, V24AnswersNotImplementedForEveryField)
{
    Bytes tag = Tag(4, Cat({Frame23("TIT2", T("T")), Frame23("COMM", T("engd\0c")), Frame23("TCOP", T("c"))}));
    CID3TagParser store;
    ASSERT_EQ(S_OK, store.SetID3v2Tag(tag.data(), (LONG)tag.size()));
    // Shows that the tag is really held, so the E_NOTIMPL answers below come from its version and
    // not from an empty store.
    EXPECT_EQ(4, store.GetVersion());
    const ID3FrameIdList* lists[] = {&kTitle23, &kComment23, &kCopyright};
    for (int field = 0; field <= 7; ++field) {
        for (const ID3FrameIdList* l : lists) {
            const BYTE* data = nullptr;
            LONG length = 0;
            EXPECT_EQ(E_NOTIMPL, store.FindFrame(&data, &length, field, l, l));
            BSTR b = nullptr;
            EXPECT_EQ(E_NOTIMPL, store.GetFrameText(&b, field, l, l));
            EXPECT_EQ(E_NOTIMPL, store.GetCommentFrameText(&b, field, l, l));
            // Neither text getter may write the pointer when it refuses, which is also why nothing
            // is freed here.
            EXPECT_EQ(nullptr, b);
        }
    }
}

TEST(ID3, CommentFrames)
{
    struct Case
    {
        const char* name;
        Bytes frame;
        HRESULT hr;
        std::wstring text;
    };
    // A comment frame is an encoding byte, three bytes of language, a description, its zero, then
    // the text. With "engAbout", 0, 0, "Hi" both zeros are passed over and "Hi" remains. Without a
    // zero, or with one only as the last byte, there is no text behind it, so everything after the
    // language counts as text: "Hi" and its zero make three characters.
    const Case cases[] = {
        {"empty description", Frame23("COMM", Cat({{0}, Str("eng"), {0}, Str("Hi")})), S_OK, L"Hi"},
        {"with description", Frame23("COMM", Cat({{0}, Str("engAbout"), {0, 0}, Str("Hi")})), S_OK, L"Hi"},
        {"no zero after the language", Frame23("COMM", Cat({{0}, Str("engAbout Hi")})), S_OK, L"About Hi"},
        {"zero is the last byte", Frame23("COMM", Cat({{0}, Str("engHi"), {0}})), S_OK, std::wstring(L"Hi\0", 3)},
        {"three bytes after the encoding", Frame23("COMM", Cat({{0}, Str("eng")})), E_NOTIMPL, L""},
        {"UTF-16, empty description",
         Frame23("COMM", Cat({{1}, Str("eng"), {0xFF, 0xFE, 0, 0, 0xFF, 0xFE}, Utf16LE(L"Hi")})), S_OK, L"Hi"},
        {"UTF-16 description of two characters",
         Frame23("COMM", Cat({{1}, Str("eng"), {0xFF, 0xFE}, Utf16LE(L"ab"), {0, 0, 0xFF, 0xFE}, Utf16LE(L"Hi")})),
         S_OK, L"Hi"},
    };
    for (const Case& c : cases) {
        CID3TagParser store;
        Bytes tag = Tag(3, c.frame);
        ASSERT_EQ(S_OK, store.SetID3v2Tag(tag.data(), (LONG)tag.size()));
        std::wstring text;
        EXPECT_EQ(c.hr, Comment(store, &text)) << c.name;
        EXPECT_EQ(c.text, text) << c.name;
    }
    // Without a tag there is no comment.
    CID3TagParser empty;
    BSTR b = nullptr;
    // These bytes would be a valid comment reading "H", so the refusal shows that GetCommentText
    // depends on the held tag even though the caller supplies the bytes.
    const BYTE bytes[] = {0, 'e', 'n', 'g', 0, 'H'};
    EXPECT_EQ(E_NOTIMPL, empty.GetCommentText(&b, bytes, sizeof(bytes)));
}

TEST(ID3, V1Fields)
{
    // Track 7 and genre 52 come back as one-byte fields, 0x07 and 0x34. A v1.1 tag takes the last
    // two of the 30 comment bytes for a zero flag and the track, leaving 28 for the comment.
    Bytes v11 = V1(Str("Title"), Str("Artist"), Str("Album"), Str("1999"), Str("Comment"), 7, 52);
    Bytes v10 = V1(Str("Title"), Str("Artist"), Str("Album"), Str("1999"), Bytes(30, 'c'), 0, 12);
    struct Case
    {
        const char* name;
        const Bytes* tag;
        int field;
        HRESULT hr;
        LONG length;
        std::wstring text;  // up to its first NUL
    };
    const Case cases[] = {
        {"title", &v11, 1, S_OK, 30, L"Title"},
        {"artist", &v11, 2, S_OK, 30, L"Artist"},
        {"album", &v11, 3, S_OK, 30, L"Album"},
        {"year", &v11, 4, S_OK, 4, L"1999"},
        {"comment with the v1.1 flag", &v11, 5, S_OK, 28, L"Comment"},
        {"track", &v11, 6, S_OK, 1, L"\x07"},
        {"genre", &v11, 7, S_OK, 1, L"\x34"},
        {"comment without the flag", &v10, 5, S_OK, 30, std::wstring(30, L'c')},
        {"track without the flag", &v10, 6, E_NOTIMPL, 0, L""},
        {"field 0", &v11, 0, E_NOTIMPL, 0, L""},
        {"field 8", &v11, 8, E_NOTIMPL, 0, L""},
    };
    for (const Case& c : cases) {
        CID3TagParser store;
        ASSERT_EQ(S_OK, store.SetID3v1Tag(c.tag->data(), (LONG)c.tag->size())) << c.name;
        const BYTE* data = nullptr;
        LONG length = 0;
        // The ID lists may be null for a v1 tag, whose fields are found by number alone.
        EXPECT_EQ(c.hr, store.FindFrame(&data, &length, c.field, nullptr, nullptr)) << c.name;
        EXPECT_EQ(c.length, length) << c.name;
        BSTR b = nullptr;
        EXPECT_EQ(c.hr, store.GetFrameText(&b, c.field, nullptr, nullptr)) << c.name;
        // The string spans the whole field, so "Title" has length 30 and not 5. Callers who want
        // the bare text must cut it at the first NUL, as Trimmed does for the comparison below.
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ((UINT)c.length, SysStringLen(b)) << c.name;  // padding becomes NULs
        }
        EXPECT_EQ(c.text, Trimmed(b)) << c.name;
        SysFreeString(b);
    }
    // The comment through the comment road too.
    CID3TagParser store;
    ASSERT_EQ(S_OK, store.SetID3v1Tag(v11.data(), (LONG)v11.size()));
    std::wstring text;
    EXPECT_EQ(S_OK, Comment(store, &text));
    // Only the start is compared because the string goes on with NULs up to the 28 bytes of the
    // field.
    EXPECT_EQ(L"Comment", text.substr(0, 7));
    EXPECT_EQ(1, store.GetVersion());
    // The size leaves out the three bytes "TAG" of the 128.
    EXPECT_EQ(125u, store.GetSize());
    // Only while no tag is held.
    EXPECT_EQ(S_FALSE, store.SetID3v1Tag(v10.data(), (LONG)v10.size()));
    // A tag is still held at this point, so the length is judged first: 127 bytes give
    // E_INVALIDARG and not S_FALSE.
    EXPECT_EQ(E_INVALIDARG, store.SetID3v1Tag(v10.data(), 127));
}

TEST(ID3, V1TextEncodings)
{
    struct Case
    {
        const char* name;
        Bytes title;
        HRESULT hr;
        std::wstring text;
        int encoding;
    };
    // The encoding is 3 for UTF-8 and 0 for single-byte text. Plain ASCII and an all-zero field
    // also count as UTF-8. In "Caf\xE9 au lait" the byte E9 would open a three-byte sequence, but
    // a space follows, so the field falls back to 0.
    const Case cases[] = {
        {"all zero", Bytes(30, 0), E_NOTIMPL, L"", 3},
        {"ASCII reads as UTF-8", Str("Abcd"), S_OK, L"Abcd", 3},
        {"UTF-8", Str("Caf\xC3\xA9"), S_OK, L"Caf\u00E9", 3},
        {"ANSI bytes that are not UTF-8", Str("Caf\xE9 au lait"), S_OK, L"Caf\u00E9 au lait", 0},
        {"leading zeros skipped", Cat({{0, 0}, Str("Ab")}), S_OK, L"Ab", 3},
    };
    for (const Case& c : cases) {
        Bytes tag = V1(c.title, {}, {}, {}, {}, 0, 0);
        // The title occupies bytes 3 to 32, right after "TAG".
        Bytes field(tag.begin() + 3, tag.begin() + 33);
        EXPECT_EQ(c.encoding, CID3TagParser::GetV1TextEncoding(field.data(), 30)) << c.name;
        CID3TagParser store;
        ASSERT_EQ(S_OK, store.SetID3v1Tag(tag.data(), 128));
        BSTR b = nullptr;
        EXPECT_EQ(c.hr, store.GetFrameText(&b, 1, nullptr, nullptr)) << c.name;
        EXPECT_EQ(c.text, Trimmed(b)) << c.name;
        SysFreeString(b);
    }
    // An empty range answers 0, unlike the all-zero field above, which answers 3, although
    // IsAllZero is true for both.
    EXPECT_EQ(0, CID3TagParser::GetV1TextEncoding(nullptr, 0));
    EXPECT_TRUE(CID3TagParser::IsAllZero(nullptr, 0));
}

TEST(ID3, TextToBSTR)
{
    // A marker that is no real string: if it survives the failing calls, they did not write the
    // output. It must never reach SysFreeString.
    BSTR b = (BSTR)1;
    const BYTE one[] = {'H'};
    EXPECT_EQ(E_NOTIMPL, CID3TagParser::TextToBSTR(&b, 1, one, 1));
    EXPECT_EQ(E_NOTIMPL, CID3TagParser::TextToBSTR(&b, 0, one, 0));
    EXPECT_EQ((BSTR)1, b);  // untouched until a string is made
    const BYTE five[] = {'H', 0, 'i', 0, '!'};
    ASSERT_EQ(S_OK, CID3TagParser::TextToBSTR(&b, 1, five, 5));
    EXPECT_EQ(L"Hi", Text(b));
    SysFreeString(b);
    const BYTE be[] = {0, 'H', 0, 'i'};
    ASSERT_EQ(S_OK, CID3TagParser::TextToBSTR(&b, 2, be, 4));
    EXPECT_EQ(L"Hi", Text(b));
    SysFreeString(b);
    // A mark with nothing after it is kept as the character U+FEFF. One more byte, as in the last
    // case, gives a failure instead, since half a character is all that follows the mark.
    const BYTE markOnly[] = {0xFF, 0xFE};
    ASSERT_EQ(S_OK, CID3TagParser::TextToBSTR(&b, 1, markOnly, 2));
    EXPECT_EQ(L"\uFEFF", Text(b));
    SysFreeString(b);
    const BYTE markAndOne[] = {0xFF, 0xFE, 'x'};
    // The pointer still holds the string freed above, so it must not be freed again after this
    // failure.
    EXPECT_EQ(E_NOTIMPL, CID3TagParser::TextToBSTR(&b, 1, markAndOne, 3));
}

TEST(ID3, StoreUpdates)
{
    Bytes tag = Tag(3, Frame23("TIT2", T("Title")), 100);
    CID3TagParser store;
    // Fewer than 10 bytes: more data needed, nothing touched.
    EXPECT_EQ(S_FALSE, store.SetID3v2Tag(tag.data(), 9));
    EXPECT_EQ(0, store.GetVersion());
    // Ten bytes are enough for a header, so here the missing "ID3" decides, and the answer is an
    // error and not a request for more data.
    EXPECT_EQ(E_INVALIDARG, store.SetID3v2Tag((const BYTE*)"XYZ\3\0\0\0\0\0\0", 10));
    ASSERT_EQ(S_OK, store.SetID3v2Tag(tag.data(), (LONG)tag.size()));
    EXPECT_EQ(3, store.GetVersion());
    // The size counts what follows the 10-byte header.
    EXPECT_EQ(tag.size() - 10, store.GetSize());
    // A tag cut short clears the store.
    EXPECT_EQ(S_FALSE, store.SetID3v2Tag(tag.data(), (LONG)tag.size() - 1));
    EXPECT_EQ(0, store.GetVersion());
    EXPECT_EQ(0u, store.GetSize());
    std::wstring title;
    EXPECT_EQ(E_NOTIMPL, Title(store, &title));
    // The largest size the header can hold, with a few bytes: compared in
    // 64 bits, it is simply incomplete.
    Bytes huge = {'I', 'D', '3', 3, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_EQ(S_FALSE, store.SetID3v2Tag(huge.data(), (LONG)huge.size()));
    // An incomplete tag does not block the store; the next whole one is accepted.
    ASSERT_EQ(S_OK, store.SetID3v2Tag(tag.data(), (LONG)tag.size()));
    store.ClearTag();
    EXPECT_EQ(0, store.GetVersion());
}

// Shared by the test and its reader threads. It lives on the test's stack, so the readers have to
// end before the test returns.
struct RaceState
{
    CID3TagParser* store;
    HANDLE start;
    // Set once by the test to end the readers, which poll it on each round.
    volatile LONG stop;
    // Raised with interlocked calls by several readers and judged by the test after it has waited
    // for them.
    LONG unexpected;
    LONG reads;
};

unsigned __stdcall ReadTitles(void* arg)
{
    RaceState* s = (RaceState*)arg;
    WaitForSingleObject(s->start, INFINITE);
    while (!s->stop) {
        std::wstring title;
        HRESULT hr = Title(*s->store, &title);
        // A mix of the two tags would show up as a third text. E_NOTIMPL is a proper answer too,
        // because the writer clears the store now and then.
        if (hr == S_OK && title != L"First title" && title != L"Second, longer title")
            InterlockedIncrement(&s->unexpected);
        if (hr != S_OK && hr != E_NOTIMPL)
            InterlockedIncrement(&s->unexpected);
        InterlockedIncrement(&s->reads);
    }
    return 0;
}

// The getters read the store from other threads while the streaming thread
// rewrites it: every read answers one whole tag's text or nothing.
TEST(ID3, GettersWhileTheTagIsRewritten)
{
    // The titles differ in length and in position, the second lying behind another frame, so a
    // read that combined the size of one tag with the bytes of the other would be noticed.
    Bytes first = Tag(3, Frame23("TIT2", T("First title")));
    Bytes second = Tag(3, Cat({Frame23("TALB", T("An album")), Frame23("TIT2", T("Second, longer title"))}));
    CID3TagParser store;
    // The event is manual-reset and starts unsignalled, so a single SetEvent releases all three
    // readers together.
    RaceState s = {&store, CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, 0, 0};
    HANDLE threads[3];
    for (HANDLE& t : threads)
        t = (HANDLE)_beginthreadex(nullptr, 0, ReadTitles, &s, 0, nullptr);
    SetEvent(s.start);
    // Keep rewriting until the readers have run a while, however the threads
    // are scheduled.
    for (int i = 0; i < 20000 || (InterlockedCompareExchange(&s.reads, 0, 0) < 300 && i < 20000000); ++i) {
        // The loop makes at least 20000 rewrites and goes on, up to 20 million, while fewer than
        // 300 reads are counted. The compare-exchange of 0 with 0 only reads that counter.
        const Bytes& t = (i % 2) ? second : first;
        store.SetID3v2Tag(t.data(), (LONG)t.size());
        // As 7 is odd, the clearing falls after both tags in turn: after the first at round 0,
        // after the second at round 7.
        if (i % 7 == 0)
            store.ClearTag();
    }
    InterlockedExchange(&s.stop, 1);
    WaitForMultipleObjects(3, threads, TRUE, 30000);
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(s.start);
    EXPECT_EQ(0, s.unexpected);
    // Without any reads the check for unexpected answers would pass while proving nothing.
    EXPECT_GT(s.reads, 0);
}

// Damaged tags: truncations and random byte flips through every getter; every
// frame found lies inside the body.
TEST(ID3, DamagedTags)
{
    const char* const allIds23[] = {"TIT2", "TPE1", "TALB", "COMM", "TCOP", "WCOP", "TCON", "WOAR"};
    const char* const allIds22[] = {"TT2", "TP1", "TAL", "COM", "TCR", "WCP", "TCO"};
    const ID3FrameIdList l23 = {8, allIds23}, l22 = {7, allIds22};
    std::vector<Bytes> tags = {
        Tag(3,
            Cat({Frame23("TIT2", T("Title")), Frame23("TPE1", Cat({{1, 0xFF, 0xFE}, Utf16LE(L"Artist")})),
                 Frame23("COMM", Cat({{0}, Str("engdesc"), {0}, Str("text")})), Frame23("WOAR", Str("http://x"))}),
            16),
        Tag(2, Cat({Frame22("TT2", T("Title")), Frame22("COM", Cat({{1}, Str("eng"), {0xFF, 0xFE, 0, 0, 'x', 0}}))})),
        V1(Str("Title"), Str("Artist"), Str("Album"), Str("1999"), Str("Comment"), 7, 52),
    };
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 rng(99);
    for (const Bytes& original : tags) {
        for (int round = 0; round < 400; ++round) {
            Bytes t = original;
            // The early rounds cut the tag to as many bytes as the round number, starting with
            // none. The later ones change one to four bytes. For the 128-byte v1 tag, rounds 0 to
            // 127 cut and 128 to 399 flip. The XOR value is never 0, so each flip alters its byte.
            if (round < (int)original.size())
                t.resize(round);
            else
                for (int i = 0, n = 1 + (int)(rng() % 4); i < n; ++i)
                    t[rng() % t.size()] ^= (BYTE)(1 + rng() % 255);
            Store store;
            // The setter is chosen from the damaged bytes, so a v1 tag that lost its "TAG" goes to
            // the v2 setter. The result is ignored on purpose: after a refusal the getters must
            // cope with an empty store.
            if (t.size() >= 3 && t[0] == 'T' && t[1] == 'A' && t[2] == 'G')
                store.SetID3v1Tag(t.data(), (LONG)t.size());
            else
                store.SetID3v2Tag(t.data(), (LONG)t.size());
            for (int field = 0; field <= 7; ++field) {
                const BYTE* data = nullptr;
                LONG length = 0;
                if (store.FindFrame(&data, &length, field, &l22, &l23) == S_OK) {
                    EXPECT_TRUE(store.Inside(data, length));
                    BSTR b = nullptr;
                    // Called for whatever frame was found, comment or not, so the comment parser
                    // also meets layouts it was not made for.
                    if (store.GetCommentText(&b, data, length) == S_OK) {
                        // One byte yields at most one UTF-16 unit in each of the encodings, so the
                        // text can never be longer than its bytes.
                        EXPECT_LE(SysStringLen(b), (UINT)length);
                    }
                    SysFreeString(b);
                }
                BSTR b = nullptr;
                store.GetFrameText(&b, field, &l22, &l23);
                SysFreeString(b);
                // A failing getter may leave the pointer as it was, and the string freed above
                // would then be freed a second time.
                b = nullptr;
                store.GetCommentFrameText(&b, field, &l22, &l23);
                SysFreeString(b);
            }
        }
    }
}

}  // namespace
