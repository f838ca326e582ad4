/*
 * Pins down how a media type handles the two resources it owns, the format block behind pbFormat
 * and the COM reference in pUnk. Compile-time checks tie the class layout to AM_MEDIA_TYPE, which
 * lets the tests pass the same objects to the class's own operations and to the free functions.
 * The runtime tests then go through defaults and setters, block allocation, copying, comparison,
 * partial matching and the building of audio types. Failure paths are reached by asking for a
 * block too large to allocate, and reference leaks show up as a wrong count in a small IUnknown
 * object. Larger groups of cases are tables whose row name is traced on failure.
 */
#include "MediaType.h"
#include "MediaTypeFunctions.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <mmreg.h>
#include <stddef.h>
#include <string.h>
#include <type_traits>
#include <vector>

// A MediaType is an AM_MEDIA_TYPE: same size, same field offsets, no vtable.
static_assert(sizeof(MediaType) == sizeof(AM_MEDIA_TYPE), "size");
static_assert(std::is_standard_layout<MediaType>::value, "standard layout");
static_assert(!std::is_polymorphic<MediaType>::value, "no virtual operations");
// Equal size alone would miss two swapped fields: majortype and subtype are both GUIDs, so
// exchanging them leaves sizeof unchanged. The offsets catch that.
static_assert(offsetof(MediaType, majortype) == offsetof(AM_MEDIA_TYPE, majortype), "majortype");
static_assert(offsetof(MediaType, subtype) == offsetof(AM_MEDIA_TYPE, subtype), "subtype");
static_assert(offsetof(MediaType, bFixedSizeSamples) == offsetof(AM_MEDIA_TYPE, bFixedSizeSamples), "fixed");
static_assert(offsetof(MediaType, bTemporalCompression) == offsetof(AM_MEDIA_TYPE, bTemporalCompression), "temporal");
static_assert(offsetof(MediaType, lSampleSize) == offsetof(AM_MEDIA_TYPE, lSampleSize), "sample size");
static_assert(offsetof(MediaType, formattype) == offsetof(AM_MEDIA_TYPE, formattype), "formattype");
static_assert(offsetof(MediaType, pUnk) == offsetof(AM_MEDIA_TYPE, pUnk), "pUnk");
static_assert(offsetof(MediaType, cbFormat) == offsetof(AM_MEDIA_TYPE, cbFormat), "cbFormat");
static_assert(offsetof(MediaType, pbFormat) == offsetof(AM_MEDIA_TYPE, pbFormat), "pbFormat");

namespace {

// An object whose reference count the tests read.
class CountedUnknown : public IUnknown
{
public:
    // Follows the COM rules: the out pointer is cleared on failure, and a successful query hands
    // the caller a new reference.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid != IID_IUnknown) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    // Never deletes the object. The tests create it on the stack, so its lifetime is the scope and
    // the count is just a number to read.
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }
    // The initial 1 stands for the test's own reference. A count back at 1 means that every other
    // holder has released its own.
    ULONG m_nRefs = 1;
};

// A length no allocation can satisfy in a 32-bit process.
constexpr ULONG HUGE_LENGTH = 0xFFFFFF00u;

// Copies the block so that types can be compared by content instead of by address. A null block
// gives an empty vector whatever cbFormat says.
std::vector<BYTE> Bytes(const MediaType& t)
{
    return t.pbFormat ? std::vector<BYTE>(t.pbFormat, t.pbFormat + t.cbFormat) : std::vector<BYTE>();
}

// Writes consecutive values that wrap at 256, so a byte's position can be told from its value:
// start 10 and length 8 give 0x0A to 0x11.
void FillPattern(BYTE* p, ULONG n, BYTE start)
{
    for (ULONG i = 0; i < n; ++i)
        p[i] = (BYTE)(start + i);
}

TEST(MediaType, ConstructorsStartFromTheDefaultState)
{
    MediaType a;
    EXPECT_EQ(GUID_NULL, a.majortype);
    EXPECT_EQ(GUID_NULL, a.subtype);
    EXPECT_EQ(GUID_NULL, a.formattype);
    EXPECT_TRUE(a.bFixedSizeSamples);
    EXPECT_FALSE(a.bTemporalCompression);
    EXPECT_EQ(1u, a.lSampleSize);
    EXPECT_EQ(nullptr, a.pUnk);
    EXPECT_EQ(0u, a.cbFormat);
    EXPECT_EQ(nullptr, a.pbFormat);
    EXPECT_FALSE(a.IsValid());

    MediaType b(&MEDIATYPE_Audio);
    EXPECT_EQ(MEDIATYPE_Audio, b.majortype);
    EXPECT_TRUE(b.bFixedSizeSamples);
    EXPECT_EQ(1u, b.lSampleSize);
    // A major type is enough to be valid; the subtype and format type of b were never set.
    EXPECT_TRUE(b.IsValid());
}

TEST(MediaType, SampleSizeAndSetters)
{
    MediaType t;
    t.SetType(&MEDIATYPE_Video);
    t.SetSubtype(&MEDIASUBTYPE_h264);
    t.SetFormatType(&FORMAT_VideoInfo2);
    t.SetTemporalCompression(TRUE);
    EXPECT_EQ(MEDIATYPE_Video, t.majortype);
    EXPECT_EQ(MEDIASUBTYPE_h264, t.subtype);
    EXPECT_EQ(FORMAT_VideoInfo2, t.formattype);
    EXPECT_TRUE(t.bTemporalCompression);

    t.SetSampleSize(4096);
    EXPECT_TRUE(t.bFixedSizeSamples);
    EXPECT_EQ(4096u, t.lSampleSize);
    EXPECT_EQ(4096u, t.GetSampleSize());
    // Zero marks the samples variable and keeps the old size.
    t.SetSampleSize(0);
    EXPECT_FALSE(t.bFixedSizeSamples);
    EXPECT_EQ(4096u, t.lSampleSize);
    // The getter reports 0 for variable sizes although lSampleSize still holds 4096, so reading
    // the field directly gives a different answer.
    EXPECT_EQ(0u, t.GetSampleSize());
    t.SetSampleSize(7);
    t.SetVariableSize();
    EXPECT_FALSE(t.bFixedSizeSamples);
    EXPECT_EQ(7u, t.lSampleSize);

    // Gives InitMediaType a block to drop, so that the zero length and null pointer checked below
    // are real changes.
    t.AllocFormatBuffer(10);
    t.InitMediaType();
    EXPECT_EQ(GUID_NULL, t.majortype);
    EXPECT_TRUE(t.bFixedSizeSamples);
    EXPECT_EQ(1u, t.lSampleSize);
    EXPECT_EQ(0u, t.cbFormat);
    EXPECT_EQ(nullptr, t.pbFormat);
}

TEST(MediaType, AllocFormatBufferKeepsOnlyAnUnchangedLength)
{
    MediaType t;
    BYTE* first = t.AllocFormatBuffer(16);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(16u, t.cbFormat);
    FillPattern(first, 16, 1);
    // Same length: the same block with its contents.
    EXPECT_EQ(first, t.AllocFormatBuffer(16));
    // The pattern started at 1, so byte 15 must hold 16. Checking both ends shows that the request
    // for the same length did not clear or replace the data.
    EXPECT_EQ(1, first[0]);
    EXPECT_EQ(16, first[15]);
    // Another length: a new block of that length.
    BYTE* second = t.AllocFormatBuffer(32);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(32u, t.cbFormat);
    EXPECT_EQ(second, t.pbFormat);
    // Length 0 frees the block.
    EXPECT_EQ(nullptr, t.AllocFormatBuffer(0));
    EXPECT_EQ(0u, t.cbFormat);
    EXPECT_EQ(nullptr, t.pbFormat);
}

TEST(MediaType, ReallocFormatBufferKeepsTheShorterLength)
{
    MediaType t;
    FillPattern(t.AllocFormatBuffer(8), 8, 10);
    BYTE* grown = t.ReallocFormatBuffer(20);
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(20u, t.cbFormat);
    // Compares just the 8 old bytes. Nothing is expected of the 12 bytes added by growing from 8
    // to 20, so callers have to fill them.
    EXPECT_EQ(0, memcmp(grown, "\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11", 8));
    BYTE* shrunk = t.ReallocFormatBuffer(3);
    ASSERT_NE(nullptr, shrunk);
    EXPECT_EQ(3u, t.cbFormat);
    EXPECT_EQ(0, memcmp(shrunk, "\x0A\x0B\x0C", 3));
}

TEST(MediaType, FailedGrowthKeepsTheOldBlock)
{
    MediaType t;
    BYTE* block = t.AllocFormatBuffer(8);
    FillPattern(block, 8, 1);
    // A null result here does not mean that the type has lost its block. On failure pbFormat and
    // cbFormat still describe the old one, unlike a request for length 0, which also returns null
    // but frees it.
    EXPECT_EQ(nullptr, t.AllocFormatBuffer(HUGE_LENGTH));
    EXPECT_EQ(nullptr, t.ReallocFormatBuffer(HUGE_LENGTH));
    EXPECT_EQ(block, t.pbFormat);
    EXPECT_EQ(8u, t.cbFormat);
    EXPECT_EQ(8, block[7]);
    BYTE data[8] = {};
    // The array has 8 bytes while the length claims far more, so the allocation has to fail before
    // any data is read.
    EXPECT_FALSE(t.SetFormat(data, HUGE_LENGTH));
    EXPECT_EQ(block, t.pbFormat);
    EXPECT_EQ(8u, t.cbFormat);
}

TEST(MediaType, SetFormatCopiesTheData)
{
    MediaType t;
    const BYTE data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(t.SetFormat(data, 6));
    EXPECT_EQ(std::vector<BYTE>(data, data + 6), Bytes(t));
    // Same length: copied into the existing block.
    BYTE* block = t.pbFormat;
    const BYTE other[6] = {9, 8, 7, 6, 5, 4};
    ASSERT_TRUE(t.SetFormat(other, 6));
    EXPECT_EQ(block, t.pbFormat);
    EXPECT_EQ(std::vector<BYTE>(other, other + 6), Bytes(t));
    // Data taken from the type's own block.
    ASSERT_TRUE(t.SetFormat(t.pbFormat + 2, 4));
    // The length changes from 6 to 4, so the block is replaced while the source points into it.
    // The old bytes must stay readable until they are copied: skipping 9 and 8 leaves 7, 6, 5, 4.
    EXPECT_EQ(std::vector<BYTE>({7, 6, 5, 4}), Bytes(t));
    // No block results: FALSE.
    EXPECT_FALSE(t.SetFormat(nullptr, 4));
    // Length 0 counts as failure even with a valid pointer. The state is checked after both calls:
    // a failure of this kind leaves the type empty, whereas a failed allocation keeps the old
    // block.
    EXPECT_FALSE(t.SetFormat(data, 0));
    EXPECT_EQ(0u, t.cbFormat);
    EXPECT_EQ(nullptr, t.pbFormat);
}

TEST(MediaType, CopiesOwnTheirBlock)
{
    MediaType a(&MEDIATYPE_Video);
    a.SetFormat((const BYTE*)"abcdef", 6);
    MediaType b(a);
    // Different addresses with equal contents prove a deep copy. With a shared pointer both
    // destructors would free the same block.
    EXPECT_NE(a.pbFormat, b.pbFormat);
    EXPECT_EQ(Bytes(a), Bytes(b));
    MediaType c;
    c = a;
    EXPECT_NE(a.pbFormat, c.pbFormat);
    EXPECT_EQ(Bytes(a), Bytes(c));
    EXPECT_EQ(S_OK, c.Set(a));
    EXPECT_EQ(Bytes(a), Bytes(c));

    // Assigning to itself changes nothing.
    BYTE* block = a.pbFormat;
    MediaType& self = a;
    a = self;
    EXPECT_EQ(S_OK, a.Set(self));
    // The cast presents the same object as a plain AM_MEDIA_TYPE. The static type differs but the
    // address does not, and the block must still stay in place.
    a = static_cast<const AM_MEDIA_TYPE&>(self);
    EXPECT_EQ(block, a.pbFormat);
    EXPECT_EQ(6u, a.cbFormat);
    EXPECT_EQ(MEDIATYPE_Video, a.majortype);
}

TEST(MediaType, AssignmentFromAShallowCopyOfItself)
{
    MediaType t(&MEDIATYPE_Video);
    t.SetFormat((const BYTE*)"abcdef", 6);
    AM_MEDIA_TYPE shallow = t;  // shares the block
    // Source and target are different objects here, so comparing their addresses does not reveal
    // that they share a block. The bytes must be copied before the old block is given up.
    // Afterwards shallow.pbFormat serves as an address to compare and must not be read or freed.
    t = shallow;
    EXPECT_NE(shallow.pbFormat, t.pbFormat);
    EXPECT_EQ(std::vector<BYTE>({'a', 'b', 'c', 'd', 'e', 'f'}), Bytes(t));
}

TEST(MediaType, ReferencesOnPUnk)
{
    CountedUnknown unk, other;
    {
        MediaType a;
        a.pUnk = &unk;
        // Storing a raw pointer in pUnk counts nothing, so the reference is added by hand. The
        // destructor of a gives it back at the end of the scope.
        unk.AddRef();  // the reference a holds
        EXPECT_EQ(2u, unk.m_nRefs);
        {
            MediaType b(a);
            EXPECT_EQ(3u, unk.m_nRefs);
            MediaType c;
            c.pUnk = &other;
            other.AddRef();
            c = b;  // releases other, references unk
            // Before the assignment other stood at 2 and unk at 3. The old reference of c is
            // dropped and a new one taken, giving 1 and 4.
            EXPECT_EQ(1u, other.m_nRefs);
            EXPECT_EQ(4u, unk.m_nRefs);
            c = c;
            EXPECT_EQ(4u, unk.m_nRefs);
            // Set replaces a reference to unk with another to the same object, so the net change
            // is zero.
            EXPECT_EQ(S_OK, c.Set(b));
            EXPECT_EQ(4u, unk.m_nRefs);
            c.InitMediaType();
            EXPECT_EQ(nullptr, c.pUnk);
            EXPECT_EQ(3u, unk.m_nRefs);
        }
        // By now c holds nothing, so leaving the scope releases just the reference of b: 3 becomes
        // 2.
        EXPECT_EQ(2u, unk.m_nRefs);

        AM_MEDIA_TYPE* heap = CreateMediaType(&a);
        ASSERT_NE(nullptr, heap);
        EXPECT_EQ(3u, unk.m_nRefs);
        // Undoes CreateMediaType completely, the structure as well as its contents. A null pointer
        // is accepted too, as the call below shows.
        DeleteMediaType(heap);
        EXPECT_EQ(2u, unk.m_nRefs);
        DeleteMediaType(nullptr);

        AM_MEDIA_TYPE plain;
        // The target is uninitialised, so CopyMediaType must overwrite it without releasing what
        // its fields seem to hold. A target that already owns something has to be freed first.
        ASSERT_EQ(S_OK, CopyMediaType(&plain, &a));
        EXPECT_EQ(3u, unk.m_nRefs);
        // Releases the contents but not the structure, which lives on the stack, and resets pUnk
        // so that no stale pointer remains.
        FreeMediaType(plain);
        EXPECT_EQ(nullptr, plain.pUnk);
        EXPECT_EQ(2u, unk.m_nRefs);
    }
    EXPECT_EQ(1u, unk.m_nRefs);
}

TEST(CopyMediaType, FormatBlockCases)
{
    BYTE data[4] = {1, 2, 3, 4};
    // The first two values after the name describe the source, the last two the expected result
    // and target length. A block is copied when both length and pointer are set; a length of 4
    // with a null pointer succeeds and gives length 0.
    struct Case
    {
        const char* name;
        ULONG cbFormat;
        BYTE* pbFormat;
        HRESULT hr;
        ULONG copied;
    } cases[] = {
        {"block", 4, data, S_OK, 4},
        {"no block", 0, nullptr, S_OK, 0},
        {"length without block", 4, nullptr, S_OK, 0},
        {"block without length", 0, data, S_OK, 0},
        {"block that cannot be allocated", HUGE_LENGTH, data, E_OUTOFMEMORY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedUnknown unk;
        AM_MEDIA_TYPE source = {};
        source.majortype = MEDIATYPE_Audio;
        source.lSampleSize = 4;
        source.pUnk = &unk;
        source.cbFormat = c.cbFormat;
        source.pbFormat = c.pbFormat;
        AM_MEDIA_TYPE target;
        // Filling the target with 0xCC makes a field that the copy forgets to write visible, which
        // zeroed memory would hide for cbFormat and pbFormat.
        memset(&target, 0xCC, sizeof target);
        EXPECT_EQ(c.hr, CopyMediaType(&target, &source));
        EXPECT_EQ(MEDIATYPE_Audio, target.majortype);
        EXPECT_EQ(4u, target.lSampleSize);
        EXPECT_EQ(c.copied, target.cbFormat);
        if (c.copied) {
            ASSERT_NE(nullptr, target.pbFormat);
            EXPECT_NE(data, target.pbFormat);
            EXPECT_EQ(0, memcmp(data, target.pbFormat, c.copied));
        } else
            EXPECT_EQ(nullptr, target.pbFormat);
        // The target holds its own reference even after a failure.
        EXPECT_EQ(2u, unk.m_nRefs);
        // Needed after E_OUTOFMEMORY as well: the failed copy has no block but still holds a
        // reference, which would otherwise leak.
        FreeMediaType(target);
        EXPECT_EQ(1u, unk.m_nRefs);
    }
    EXPECT_EQ(E_POINTER, CopyMediaType(nullptr, nullptr));
}

TEST(MediaType, FailedCopiesLeaveNoBlock)
{
    BYTE data[4] = {};
    AM_MEDIA_TYPE source = {};
    source.majortype = MEDIATYPE_Video;
    source.cbFormat = HUGE_LENGTH;
    source.pbFormat = data;
    HRESULT hr = S_OK;
    // A constructor has no return value, so the failure comes back through hr. The remaining
    // fields are copied all the same, leaving a type with a major type but no block.
    MediaType a(source, &hr);
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    EXPECT_EQ(MEDIATYPE_Video, a.majortype);
    EXPECT_EQ(0u, a.cbFormat);
    EXPECT_EQ(nullptr, a.pbFormat);

    MediaType b;
    // Starting with a block shows that a failed assignment drops the old one instead of pairing it
    // with the new major type.
    b.SetFormat(data, 4);
    b = source;  // not reported
    EXPECT_EQ(MEDIATYPE_Video, b.majortype);
    EXPECT_EQ(nullptr, b.pbFormat);
    EXPECT_EQ(nullptr, CreateMediaType(&source));
}

// A VIDEOINFOHEADER or VIDEOINFOHEADER2 type of a w x h picture.
MediaType VideoType(const GUID& formatType, LONG width, LONG height, DWORD compression = MakeFourcc('Y', 'U', 'Y', '2'),
                    REFERENCE_TIME frameTime = 400000, DWORD aspectX = 0, DWORD aspectY = 0)
{
    // The subtype is YUY2 whatever compression is passed, so the BI_RGB rows below differ from the
    // others in the header alone.
    MediaType t(&MEDIATYPE_Video);
    t.SetSubtype(&MEDIASUBTYPE_YUY2);
    t.SetFormatType(&formatType);
    BITMAPINFOHEADER* h;
    if (formatType == FORMAT_VideoInfo2) {
        VIDEOINFOHEADER2* v = (VIDEOINFOHEADER2*)t.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2));
        // Clears the rectangles, bit rate and other unset fields, so that two types differ just
        // where a test makes them differ.
        memset(v, 0, sizeof *v);
        v->AvgTimePerFrame = frameTime;
        // An aspect of 0 falls back to the picture size, with the sign of a top-down height
        // removed: 720 x -576 gives 720:576.
        v->dwPictAspectRatioX = aspectX ? aspectX : (DWORD)width;
        v->dwPictAspectRatioY = aspectY ? aspectY : (DWORD)(height < 0 ? -height : height);
        h = &v->bmiHeader;
    } else {
        VIDEOINFOHEADER* v = (VIDEOINFOHEADER*)t.AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
        memset(v, 0, sizeof *v);
        v->AvgTimePerFrame = frameTime;
        h = &v->bmiHeader;
    }
    h->biSize = sizeof(BITMAPINFOHEADER);
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = 1;
    h->biBitCount = 16;
    h->biCompression = compression;
    return t;
}

// Does not check the format type, so the caller must pass a VIDEOINFOHEADER type. The pointer is
// good until the block is replaced.
VIDEOINFOHEADER* Vih(MediaType& t)
{
    return (VIDEOINFOHEADER*)t.pbFormat;
}

TEST(MediaType, EqualityOfVideoTypes)
{
    // Rows hold their types by value, so each has its own blocks and a later change to one side
    // does not reach base or another row.
    struct Case
    {
        const char* name;
        MediaType a;
        MediaType b;
        bool equal;
    };
    MediaType base = VideoType(FORMAT_VideoInfo, 720, 576);
    Case cases[] = {
        {"identical", base, base, true},
        {"bit rate differs", base, base, true},
        {"frame time one unit apart", base,
         VideoType(FORMAT_VideoInfo, 720, 576, MakeFourcc('Y', 'U', 'Y', '2'), 400001), true},
        {"frame time two units apart", base,
         VideoType(FORMAT_VideoInfo, 720, 576, MakeFourcc('Y', 'U', 'Y', '2'), 400002), false},
        {"zero frame time counts as 333333", VideoType(FORMAT_VideoInfo, 720, 576, MakeFourcc('Y', 'U', 'Y', '2'), 0),
         VideoType(FORMAT_VideoInfo, 720, 576, MakeFourcc('Y', 'U', 'Y', '2'), 333334), true},
        {"other width", base, VideoType(FORMAT_VideoInfo, 704, 576), false},
        {"top-down YUY2", base, VideoType(FORMAT_VideoInfo, 720, -576), true},
        {"top-down RGB", VideoType(FORMAT_VideoInfo, 720, 576, BI_RGB), VideoType(FORMAT_VideoInfo, 720, -576, BI_RGB),
         false},
        {"VIDEOINFOHEADER2 with the picture's aspect", base, VideoType(FORMAT_VideoInfo2, 720, 576), true},
        {"VIDEOINFOHEADER2 with 16:9", base,
         VideoType(FORMAT_VideoInfo2, 720, 576, MakeFourcc('Y', 'U', 'Y', '2'), 400000, 16, 9), false},
        {"full-picture source rectangle", base, base, true},
        {"cropped source rectangle", base, base, false},
        {"other subtype", base, base, false},
    };
    // These indices are row positions in the table above; a row inserted before them means
    // adjusting them.
    Vih(cases[1].b)->dwBitRate = 12345;
    // An all-zero source rectangle, as in base, counts as the whole picture, so spelling out 720 x
    // 576 keeps the types equal. The next row crops to 704 columns, 8 to 712, and differs.
    SetRect(&Vih(cases[10].b)->rcSource, 0, 0, 720, 576);
    SetRect(&Vih(cases[11].b)->rcSource, 8, 0, 712, 576);
    cases[12].b.SetSubtype(&MEDIASUBTYPE_UYVY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.equal, c.a == c.b);
        // Comparing in both directions checks that the result does not depend on which side has
        // the zero frame time, the larger header or the empty rectangle.
        EXPECT_EQ(c.equal, c.b == c.a);
        EXPECT_EQ(!c.equal, c.a != c.b);
    }
}

TEST(MediaType, EqualityOfBlocksOfDifferentLength)
{
    MediaType a = VideoType(FORMAT_VideoInfo, 320, 240);
    MediaType longer(a);
    longer.ReallocFormatBuffer(a.cbFormat + 12);
    memset(longer.pbFormat + a.cbFormat, 0x55, 12);
    EXPECT_TRUE(a == longer);  // compared over the shorter block

    MediaType audio(&MEDIATYPE_Audio), audioLonger(&MEDIATYPE_Audio);
    audio.SetFormatType(&FORMAT_WaveFormatEx);
    audioLonger.SetFormatType(&FORMAT_WaveFormatEx);
    // Outside video the lengths must agree: these 18 bytes are a prefix of the 20 below, yet the
    // types differ. The contents are plain text, which suffices for a bytewise comparison.
    audio.SetFormat((const BYTE*)"0123456789abcdefgh", 18);
    audioLonger.SetFormat((const BYTE*)"0123456789abcdefghij", 20);
    EXPECT_FALSE(audio == audioLonger);
    audioLonger.SetFormat((const BYTE*)"0123456789abcdefgX", 18);
    EXPECT_FALSE(audio == audioLonger);
    audioLonger.SetFormat((const BYTE*)"0123456789abcdefgh", 18);
    EXPECT_TRUE(audio == audioLonger);

    MediaType empty(&MEDIATYPE_Video), empty2(&MEDIATYPE_Video);
    EXPECT_TRUE(empty == empty2);
    // Neither type has a block, so the format type alone makes them unequal.
    empty2.SetFormatType(&FORMAT_VideoInfo);
    EXPECT_FALSE(empty == empty2);
}

TEST(MediaTypeMatchesPartial, Cases)
{
    MediaType vih = VideoType(FORMAT_VideoInfo, 720, 576);
    MediaType vih2 = VideoType(FORMAT_VideoInfo2, 720, 576);
    MediaType wide = VideoType(FORMAT_VideoInfo2, 720, 576, MakeFourcc('Y', 'U', 'Y', '2'), 400000, 16, 9);
    MediaType anyVideo(&MEDIATYPE_Video);
    MediaType anything;
    MediaType otherSubtype(&MEDIATYPE_Video);
    otherSubtype.SetSubtype(&MEDIASUBTYPE_UYVY);
    MediaType vihOtherSize = VideoType(FORMAT_VideoInfo, 704, 576);
    // Rows point to the objects above instead of copying them. A GUID_NULL field in the partial
    // type accepts anything, but a subtype that is set must match even when the format type is
    // left open.
    struct Case
    {
        const char* name;
        const MediaType* type;
        const MediaType* partial;
        bool match;
    } cases[] = {
        {"GUID_NULL everywhere", &vih, &anything, true},
        {"major type only", &vih, &anyVideo, true},
        {"other subtype", &vih, &otherSubtype, false},
        {"same block", &vih, &vih, true},
        {"other block", &vih, &vihOtherSize, false},
        {"VIDEOINFOHEADER2 converted", &vih, &vih2, true},
        {"VIDEOINFOHEADER2 converted, other way", &vih2, &vih, true},
        {"VIDEOINFOHEADER2 with another aspect", &vih, &wide, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.match, MediaTypeMatchesPartial(c.type, c.partial));
    }
    // Looks at the blocks alone: neither type has one, so they are equal although the major types
    // differ.
    EXPECT_TRUE(FormatBlocksEqual(&anything, &anyVideo));
    // No conversion happens at this level, whereas MediaTypeMatchesPartial accepts the same pair.
    EXPECT_FALSE(FormatBlocksEqual(&vih, &vih2));
}

TEST(CreateAudioMediaType, Cases)
{
    // The last value claims 5 extra bytes, but none follow the structure. PCM must ignore it and
    // produce 18 bytes.
    WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 5};
    MPEGLAYER3WAVEFORMAT mp3 = {};
    mp3.wfx = {WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000, 1, 0, MPEGLAYER3_WFX_EXTRA_BYTES};
    mp3.wID = MPEGLAYER3_ID_MPEG;
    mp3.nBlockSize = 1152;
    WAVEFORMATEXTENSIBLE ext = {};
    ext.Format = {WAVE_FORMAT_EXTENSIBLE, 6, 48000, 576000, 12, 16, 22};
    ext.Samples.wValidBitsPerSample = 16;
    // A float subformat beside 16 valid bits shows that the subtype is taken from SubFormat and
    // not worked out from the tag or the bit depth.
    ext.SubFormat = MEDIASUBTYPE_IEEE_FLOAT;
    struct Case
    {
        const char* name;
        const WAVEFORMATEX* format;
        GUID subtype;
        ULONG length;
    } cases[] = {
        {"PCM", &pcm, MEDIASUBTYPE_PCM, 18},
        {"MPEG layer 3", &mp3.wfx, MEDIASUBTYPE_MP3, sizeof mp3},
        {"extensible", &ext.Format, MEDIASUBTYPE_IEEE_FLOAT, sizeof ext},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaType t;
        ASSERT_EQ(S_OK, CreateAudioMediaType(c.format, &t, TRUE));
        EXPECT_EQ(MEDIATYPE_Audio, t.majortype);
        EXPECT_EQ(c.subtype, t.subtype);
        EXPECT_EQ(FORMAT_WaveFormatEx, t.formattype);
        EXPECT_TRUE(t.bFixedSizeSamples);
        EXPECT_EQ(c.format->nBlockAlign, t.lSampleSize);
        // Stops the test on a wrong length, because the comparisons below read that many bytes
        // from the block.
        ASSERT_EQ(c.length, t.cbFormat);
        const WAVEFORMATEX* w = (const WAVEFORMATEX*)t.pbFormat;
        EXPECT_EQ(c.length - 18, w->cbSize);  // PCM: forced to 0
        // The first 16 bytes are the fields before cbSize. That field is checked separately
        // because for PCM it differs from the input. The comparison after it covers the extra
        // bytes, none for PCM.
        EXPECT_EQ(0, memcmp(c.format, w, 16));
        EXPECT_EQ(0, memcmp((const BYTE*)c.format + 18, t.pbFormat + 18, c.length - 18));

        MediaType noFormat;
        ASSERT_EQ(S_OK, CreateAudioMediaType(c.format, &noFormat, FALSE));
        EXPECT_EQ(c.subtype, noFormat.subtype);
        EXPECT_EQ(0u, noFormat.cbFormat);
    }
    // With the extensible tag but no extra bytes there is no SubFormat to take the subtype from,
    // so the call is refused.
    ext.Format.cbSize = 0;
    MediaType t;
    EXPECT_EQ(E_INVALIDARG, CreateAudioMediaType(&ext.Format, &t, TRUE));
}

}  // namespace
