/*
 * Checks the conversions between DirectShow video format blocks, the aspect ratio arithmetic, a
 * plane copy and a file writer. Most tests walk a table of cases; the format tests get their input
 * from VideoInfo2Block, Mpeg2Block and MakeType, which build raw blocks with recognisable bytes
 * and wrap them into media types. Output buffers are often filled with 0xEE first, so a byte
 * written out of bounds or a field left unset shows up. Block sizes are given as plain numbers: 88
 * bytes for a VIDEOINFOHEADER, 112 for a VIDEOINFOHEADER2 and 132 for the fixed part of an
 * MPEG2VIDEOINFO.
 */
#include "BufferFile.h"
#include "MediaType.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Turns a picture size and a sample aspect into a display size by enlarging one side, never
// shrinking: 16:11 widens 720 to 1047, while 10:11 keeps the width and raises 576 to 633.6,
// rounded to 634. An unusable aspect is not an error; it yields S_FALSE and the original size.
TEST(GetPictureAspectRatio, Table)
{
    struct Case
    {
        LONG width, height, sarX, sarY;
        LONG x, y;
        HRESULT hr;
    } cases[] = {
        {720, 576, 16, 11, 1047, 576, S_OK},  // 1047.27 rounded
        {720, 576, 10, 11, 720, 634, S_OK},   // 633.6 rounded
        {720, 576, 1, 1, 720, 576, S_OK},
        {720, 576, 12, 11, 785, 576, S_OK},  // 785.45
        {352, 240, 10, 11, 352, 264, S_OK},
        // A stream may carry a zero or unusable sample aspect: size unchanged.
        {720, 576, 0, 0, 720, 576, S_FALSE},
        {720, 576, 0, 11, 720, 576, S_FALSE},
        {720, 576, 16, 0, 720, 576, S_FALSE},
        {720, 576, -16, 11, 720, 576, S_FALSE},
        {720, 576, 16, -11, 720, 576, S_FALSE},
        {1920, 1080, 0x7FFFFFFF, 1, 1920, 1080, S_FALSE},  // does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.sarX << ":" << c.sarY);
        // Starting from -1 shows that both outputs are written in the S_FALSE cases too, so
        // callers need not preset them.
        LONG x = -1, y = -1;
        EXPECT_EQ(c.hr, GetPictureAspectRatio(&x, &y, c.width, c.height, c.sarX, c.sarY));
        EXPECT_EQ(c.x, x);
        EXPECT_EQ(c.y, y);
    }
    LONG x;
    EXPECT_EQ(E_POINTER, GetPictureAspectRatio(&x, nullptr, 1, 1, 1, 1));
}

// Here the ratio is that of the whole picture, and the size is changed in place. Again one side
// grows: 576 * 16 / 9 = 1024 widens the picture, but for 1920 x 1080 at 4:3 the width would drop
// to 1440, so the height becomes 1920 * 3 / 4 = 1440. A negative height marks a top-down image and
// keeps its sign.
TEST(ApplyPictureAspect, Table)
{
    struct Case
    {
        LONG width, height, arX, arY;
        LONG outWidth, outHeight;
        HRESULT hr;
    } cases[] = {
        {720, -576, 16, 9, 1024, -576, S_OK},   {1920, 1080, 4, 3, 1920, 1440, S_OK},
        {720, 576, 4, 3, 768, 576, S_OK},       {720, 576, 5, 4, 720, 576, S_OK},
        {1920, -1080, 1, 1, 1920, -1920, S_OK},  // stays top-down
        {720, 576, 0, 0, 720, 576, S_FALSE},    {720, 576, 0, 9, 720, 576, S_FALSE},
        {720, 576, 16, 0, 720, 576, S_FALSE},   {720, 576, -16, 9, 720, 576, S_FALSE},
        {720, 576, 16, -9, 720, 576, S_FALSE},  {720, 576, 0x7FFFFFFF, 1, 720, 576, S_FALSE},  // does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.arX << ":" << c.arY);
        LONG w = c.width, h = c.height;
        EXPECT_EQ(c.hr, ApplyPictureAspect(&w, &h, c.arX, c.arY));
        EXPECT_EQ(c.outWidth, w);
        EXPECT_EQ(c.outHeight, h);
    }
}

// A VIDEOINFOHEADER2 block followed by extra bytes 0, 1, 2, ...
std::vector<BYTE> VideoInfo2Block(const BITMAPINFOHEADER& header, ULONG extra, DWORD arX, DWORD arY)
{
    // The fields get different values where possible, so that a swapped or skipped copy is
    // visible. The extra bytes count up from 0 and wrap after 255, which lets a test tell at which
    // offset a copied byte came from.
    std::vector<BYTE> block(sizeof(VIDEOINFOHEADER2) + extra);
    VIDEOINFOHEADER2* v = (VIDEOINFOHEADER2*)block.data();
    SetRect(&v->rcSource, 1, 2, 3, 4);
    SetRect(&v->rcTarget, 5, 6, 7, 8);
    v->dwBitRate = 1000000;
    v->dwBitErrorRate = 7;
    v->AvgTimePerFrame = 400000;
    v->dwInterlaceFlags = AMINTERLACE_IsInterlaced;
    v->dwCopyProtectFlags = 1;
    v->dwPictAspectRatioX = arX;
    v->dwPictAspectRatioY = arY;
    v->dwControlFlags = 3;
    v->bmiHeader = header;
    for (ULONG i = 0; i < extra; ++i)
        block[sizeof(VIDEOINFOHEADER2) + i] = (BYTE)i;
    return block;
}

// 24 bits per pixel and a matching biSizeImage of 720 * 576 * 3 = 1244160, so a test can see
// whether the image size was recomputed after a change of the picture size.
const BITMAPINFOHEADER kHeader = {
    sizeof(BITMAPINFOHEADER), 720, 576, 1, 24, MakeFourcc('h', '2', '6', '4'), 720 * 576 * 3, 0, 0, 0, 0};

// Both blocks have room for 16 extra bytes, so it is the cleared flag and not a lack of space that
// keeps the tail at 0xEE.
TEST(VideoInfo2ToVideoInfo, WithoutFlagsCopiesTheCommonPartOnly)
{
    std::vector<BYTE> in = VideoInfo2Block(kHeader, 16, 16, 9);
    std::vector<BYTE> out(sizeof(VIDEOINFOHEADER) + 16, 0xEE);
    VIDEOINFOHEADER* v = (VIDEOINFOHEADER*)out.data();
    ASSERT_EQ(S_OK, VideoInfo2ToVideoInfo(v, (const VIDEOINFOHEADER2*)in.data(), FALSE, FALSE, (ULONG)out.size(),
                                          (ULONG)in.size()));
    // The first 48 bytes are laid out alike in both structures: two rectangles of 16 bytes, two
    // DWORD rates and the 8-byte frame time.
    EXPECT_EQ(0, memcmp(out.data(), in.data(), 48));  // rectangles, rates, frame time
    EXPECT_EQ(0, memcmp(&v->bmiHeader, &kHeader, sizeof kHeader));
    for (size_t i = sizeof(VIDEOINFOHEADER); i < out.size(); ++i)
        EXPECT_EQ(0xEE, out[i]);
}

// A usable aspect changes the size, recomputes biSizeImage (1024 * 3 * 576 for 16:9) and empties
// both rectangles, which referred to the old size. With an unusable one the header and rectangles
// pass through as they were, and the call still succeeds.
TEST(VideoInfo2ToVideoInfo, AppliesAPositiveAspect)
{
    struct Case
    {
        DWORD arX, arY;
        LONG width, height;
        bool applied;
    } cases[] = {
        {16, 9, 1024, 576, true}, {4, 3, 768, 576, true},
        {0, 9, 720, 576, false},  {16, 0, 720, 576, false},
        {0, 0, 720, 576, false},  {0x80000000u, 9, 720, 576, false},  // negative as a signed value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.arX << ":" << c.arY);
        std::vector<BYTE> in = VideoInfo2Block(kHeader, 0, c.arX, c.arY);
        VIDEOINFOHEADER out;
        ASSERT_EQ(S_OK, VideoInfo2ToVideoInfo(&out, (const VIDEOINFOHEADER2*)in.data(), TRUE, FALSE));
        EXPECT_EQ(c.width, out.bmiHeader.biWidth);
        EXPECT_EQ(c.height, out.bmiHeader.biHeight);
        EXPECT_EQ(c.applied ? (DWORD)c.width * 3 * 576 : kHeader.biSizeImage, out.bmiHeader.biSizeImage);
        EXPECT_EQ(c.applied ? 0 : 3, out.rcSource.right);
        EXPECT_EQ(c.applied ? 0 : 7, out.rcTarget.right);
    }
}

// The number of bytes after the header follows from the header and is then limited by both blocks.
// At 8 bits a biClrUsed of 0 means 256 palette entries of 4 bytes, 3 means 12 bytes, and 300 is
// held to 256 entries. Colour masks take three DWORDs, and a biSize of 70 means 30 bytes beyond
// the 40-byte header.
TEST(VideoInfo2ToVideoInfo, CopiesExtraBytesWithinBothBlocks)
{
    BITMAPINFOHEADER palettized = {sizeof(BITMAPINFOHEADER), 8, 8, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
    BITMAPINFOHEADER fewColours = palettized;
    fewColours.biClrUsed = 3;
    BITMAPINFOHEADER tooManyColours = palettized;
    tooManyColours.biClrUsed = 300;
    BITMAPINFOHEADER masks = {sizeof(BITMAPINFOHEADER), 8, 8, 1, 16, BI_BITFIELDS, 0, 0, 0, 0, 0};
    BITMAPINFOHEADER extended = kHeader;
    extended.biSize = sizeof(BITMAPINFOHEADER) + 30;
    struct Case
    {
        const char* name;
        BITMAPINFOHEADER header;
        ULONG inExtra, outExtra;
        ULONG copied;
    } cases[] = {
        {"palette of 256 entries", palettized, 1024, 1024, 1024},
        {"palette of biClrUsed entries", fewColours, 1024, 1024, 12},
        {"biClrUsed above 256", tooManyColours, 1024, 1024, 1024},
        {"palette cut by the input block", palettized, 100, 1024, 100},
        {"palette cut by the output block", palettized, 1024, 40, 40},
        {"input block without palette", palettized, 0, 1024, 0},
        {"colour masks", masks, 12, 12, 12},
        {"header extension", extended, 30, 40, 30},
        {"header extension cut by the input", extended, 10, 40, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> in = VideoInfo2Block(c.header, c.inExtra, 0, 0);
        // The eight bytes past the length passed to the function are a guard. The second loop
        // expects 0xEE from the end of the copied bytes up to and including them.
        std::vector<BYTE> out(sizeof(VIDEOINFOHEADER) + c.outExtra + 8, 0xEE);
        ASSERT_EQ(S_OK, VideoInfo2ToVideoInfo((VIDEOINFOHEADER*)out.data(), (const VIDEOINFOHEADER2*)in.data(), FALSE,
                                              TRUE, sizeof(VIDEOINFOHEADER) + c.outExtra, (ULONG)in.size()));
        for (ULONG i = 0; i < c.copied; ++i)
            ASSERT_EQ((BYTE)i, out[sizeof(VIDEOINFOHEADER) + i]) << i;
        for (size_t i = sizeof(VIDEOINFOHEADER) + c.copied; i < out.size(); ++i)
            ASSERT_EQ(0xEE, out[i]) << i;
    }
    VIDEOINFOHEADER out;
    std::vector<BYTE> in = VideoInfo2Block(kHeader, 0, 0, 0);
    // 87 and 111 are each one byte short of the fixed structures, 88 for the output and 112 for
    // the input, so nothing can be converted.
    EXPECT_EQ(E_INVALIDARG, VideoInfo2ToVideoInfo(&out, (const VIDEOINFOHEADER2*)in.data(), FALSE, TRUE, 87, 112));
    EXPECT_EQ(E_INVALIDARG, VideoInfo2ToVideoInfo(&out, (const VIDEOINFOHEADER2*)in.data(), FALSE, TRUE, 88, 111));
    EXPECT_EQ(E_POINTER, VideoInfo2ToVideoInfo(&out, nullptr, FALSE, FALSE));
}

// The picture's own size becomes its aspect, 720:576. The height is negative in the input, but the
// aspect fields are unsigned and need its magnitude, while the copied bitmap header keeps the
// sign.
TEST(VideoInfoToVideoInfo2, PictureSizeBecomesTheAspect)
{
    VIDEOINFOHEADER in = {};
    in.AvgTimePerFrame = 333666;
    in.dwBitRate = 5;
    in.bmiHeader = kHeader;
    in.bmiHeader.biHeight = -576;
    VIDEOINFOHEADER2 out;
    // Filling the output first shows that dwInterlaceFlags, which has no source in the smaller
    // structure, is set to 0 explicitly.
    memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(S_OK, VideoInfoToVideoInfo2(&out, &in, FALSE));
    EXPECT_EQ(0, memcmp(&out, &in, 48));
    EXPECT_EQ(0u, out.dwInterlaceFlags);
    EXPECT_EQ(720u, out.dwPictAspectRatioX);
    EXPECT_EQ(576u, out.dwPictAspectRatioY);
    EXPECT_EQ(0, memcmp(&out.bmiHeader, &in.bmiHeader, sizeof in.bmiHeader));
}

// Wraps a block into a complete video type. The length is taken from the vector, so an empty
// vector yields the type without a block that the E_POINTER cases use.
MediaType MakeType(const GUID& formatType, const std::vector<BYTE>& block)
{
    MediaType t(&MEDIATYPE_Video);
    t.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    t.SetFormatType(&formatType);
    t.SetFormat(block.data(), (ULONG)block.size());
    return t;
}

// The claimed cbSequenceHeader is separate from the bytes really present, so a test can build a
// block that promises more than it holds. Sequence bytes start at 0x40 to set them apart from the
// bytes of VideoInfo2Block, which start at 0.
std::vector<BYTE> Mpeg2Block(ULONG sequenceLength, DWORD cbSequenceHeader)
{
    // The 20 bytes are the five DWORDs between the VIDEOINFOHEADER2 and the sequence header,
    // giving 112 + 20 = 132 before the sequence bytes.
    std::vector<BYTE> block = VideoInfo2Block(kHeader, 20 + sequenceLength, 4, 3);
    MPEG2VIDEOINFO* m = (MPEG2VIDEOINFO*)block.data();
    m->dwStartTimeCode = 0;
    m->cbSequenceHeader = cbSequenceHeader;
    m->dwProfile = 2;
    m->dwLevel = 2;
    m->dwFlags = 0;
    block.resize(MPEG2VIDEOINFO_MIN_SIZE + sequenceLength);
    for (ULONG i = 0; i < sequenceLength; ++i)
        block[MPEG2VIDEOINFO_MIN_SIZE + i] = (BYTE)(0x40 + i);
    return block;
}

// Converts the type in place and checks the new length, the tail and biSize. A sequence header
// moves behind the bitmap header and is counted in biSize, so 12 bytes give a length of 88 + 12 =
// 100 and a biSize of 52. The case that claims 5000 bytes but holds 6 ends with 94 and 46: the
// block's real length wins.
TEST(VideoInfo2ToVideoInfoType, ConvertsWholeTypes)
{
    struct Case
    {
        const char* name;
        MediaType type;
        HRESULT hr;
        ULONG length;    // of the new block
        ULONG tail;      // bytes after the VIDEOINFOHEADER
        BYTE firstTail;  // their first value
        DWORD biSize;
    } cases[] = {
        {"VIDEOINFOHEADER2", MakeType(FORMAT_VideoInfo2, VideoInfo2Block(kHeader, 0, 4, 3)), S_OK, 88, 0, 0, 40},
        {"VIDEOINFOHEADER2 with extra bytes", MakeType(FORMAT_VideoInfo2, VideoInfo2Block(kHeader, 10, 4, 3)), S_OK, 98,
         10, 0, 40},
        {"MPEG2VIDEOINFO", MakeType(FORMAT_MPEG2Video, Mpeg2Block(12, 12)), S_OK, 100, 12, 0x40, 52},
        {"MPEG2VIDEOINFO without header", MakeType(FORMAT_MPEG2Video, Mpeg2Block(0, 0)), S_OK, 88, 0, 0, 40},
        {"MPEG2VIDEOINFO claiming more than it holds", MakeType(FORMAT_MPEG2Video, Mpeg2Block(6, 5000)), S_OK, 94, 6,
         0x40, 46},
        {"short VIDEOINFOHEADER2", MakeType(FORMAT_VideoInfo2, std::vector<BYTE>(100)), E_INVALIDARG, 100, 0, 0, 0},
        {"short MPEG2VIDEOINFO", MakeType(FORMAT_MPEG2Video, std::vector<BYTE>(120)), E_INVALIDARG, 120, 0, 0, 0},
        {"FORMAT_VideoInfo", MakeType(FORMAT_VideoInfo, std::vector<BYTE>(88)), E_INVALIDARG, 88, 0, 0, 0},
        {"no block", MakeType(FORMAT_VideoInfo2, std::vector<BYTE>()), E_POINTER, 0, 0, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        GUID before = c.type.formattype;
        ASSERT_EQ(c.hr, VideoInfo2ToVideoInfoType(&c.type));
        EXPECT_EQ(c.length, c.type.cbFormat);
        // A failed conversion must leave the format type and length as they were. The block is not
        // read further, since it may be null or too short for a VIDEOINFOHEADER.
        if (FAILED(c.hr)) {
            EXPECT_EQ(before, c.type.formattype);
            continue;
        }
        EXPECT_EQ(FORMAT_VideoInfo, c.type.formattype);
        const VIDEOINFOHEADER* v = (const VIDEOINFOHEADER*)c.type.pbFormat;
        EXPECT_EQ(400000, v->AvgTimePerFrame);
        EXPECT_EQ(720, v->bmiHeader.biWidth);
        EXPECT_EQ(c.biSize, v->bmiHeader.biSize);
        for (ULONG i = 0; i < c.tail; ++i)
            ASSERT_EQ((BYTE)(c.firstTail + i), c.type.pbFormat[88 + i]);
    }

    // In this format the bitmap header already sits at offset 48, as in a VIDEOINFOHEADER. Only
    // the format type changes, and the block keeps its 144 bytes.
    MediaType grey(&MEDIATYPE_Video);
    grey.SetFormatType(&FORMAT_QGRYVideoInfo);
    // The temporary vector lives until the end of the statement, so its data is valid throughout
    // the call.
    grey.SetFormat(std::vector<BYTE>(144, 7).data(), 144);
    ASSERT_EQ(S_OK, VideoInfo2ToVideoInfoType(&grey));
    EXPECT_EQ(FORMAT_VideoInfo, grey.formattype);
    EXPECT_EQ(144u, grey.cbFormat);
    EXPECT_EQ(7, grey.pbFormat[143]);
}

// Unlike the conversion in place, this one hands out a new block and leaves the type alone. A
// VIDEOINFOHEADER2 loses the 24 bytes of its six additional DWORDs: 120 bytes become 96.
TEST(ToVideoInfoFormat, BlockShrinksByTheVideoInfo2Fields)
{
    struct Case
    {
        const char* name;
        MediaType type;
        HRESULT hr;
        ULONG length;
    } cases[] = {
        {"VIDEOINFOHEADER2", MakeType(FORMAT_VideoInfo2, VideoInfo2Block(kHeader, 8, 4, 3)), S_OK, 120 - 24},
        {"MPEG2VIDEOINFO", MakeType(FORMAT_MPEG2Video, Mpeg2Block(20, 20)), S_OK, 152 - 48},
        {"VIDEOINFOHEADER", MakeType(FORMAT_VideoInfo, std::vector<BYTE>(88)), E_INVALIDARG, 0},
        {"no block", MakeType(FORMAT_VideoInfo2, std::vector<BYTE>()), E_POINTER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE* block = nullptr;
        ULONG length = 0;
        ASSERT_EQ(c.hr, ToVideoInfoFormat(&c.type, &block, &length));
        EXPECT_EQ(c.length, length);
        // The failing cases give no block, so only a converted one is compared. The caller owns it
        // and frees it with CoTaskMemFree, which accepts null and therefore needs no condition.
        if (block) {
            EXPECT_EQ(0, memcmp(block, c.type.pbFormat, 48));
            EXPECT_EQ(720, ((VIDEOINFOHEADER*)block)->bmiHeader.biWidth);
        }
        CoTaskMemFree(block);
    }
}

// The bitmap header is at offset 48, or at 72 where the VIDEOINFOHEADER2 fields come before it. It
// is returned only when the block has the full fixed size of its format; one byte less gives null
// even where the header itself would still fit.
TEST(GetBitmapHeaderOfFormat, NeedsTheMinimumLength)
{
    struct Case
    {
        const GUID* formatType;
        ULONG minimum;
        ULONG offset;
    } cases[] = {
        {&FORMAT_VideoInfo, 88, 48}, {&FORMAT_VideoInfo2, 112, 72},    {&FORMAT_MPEG2Video, 132, 72},
        {&FORMAT_MPEGVideo, 96, 48}, {&FORMAT_QGRYVideoInfo, 144, 48},
    };
    for (const Case& c : cases) {
        MediaType t = MakeType(*c.formatType, std::vector<BYTE>(c.minimum));
        EXPECT_EQ((const BITMAPINFOHEADER*)(t.pbFormat + c.offset), GetBitmapHeaderOfFormat(&t));
        EXPECT_TRUE(IsVideoFormatType(*c.formatType));
        t.ReallocFormatBuffer(c.minimum - 1);
        EXPECT_EQ(nullptr, GetBitmapHeaderOfFormat(&t));
    }
    // At 200 bytes the block is longer than any of the minimums above, so null can only be due to
    // the format type.
    MediaType audio = MakeType(FORMAT_WaveFormatEx, std::vector<BYTE>(200));
    EXPECT_EQ(nullptr, GetBitmapHeaderOfFormat(&audio));
    EXPECT_FALSE(IsVideoFormatType(FORMAT_WaveFormatEx));
}

// The aspect matches when it equals the ratio of the picture size or of the target rectangle. The
// comparison is by ratio, not by number: 5:4 matches 720 x 576. A VIDEOINFOHEADER has no aspect
// fields and never matches here.
TEST(PictureAspectMatches, Cases)
{
    // The target rectangle set by VideoInfo2Block is emptied, so the first three cases are decided
    // by the picture size alone.
    std::vector<BYTE> square = VideoInfo2Block(kHeader, 0, 720, 576);
    ((VIDEOINFOHEADER2*)square.data())->rcTarget = RECT{};
    std::vector<BYTE> reduced = square;
    ((VIDEOINFOHEADER2*)reduced.data())->dwPictAspectRatioX = 5;
    ((VIDEOINFOHEADER2*)reduced.data())->dwPictAspectRatioY = 4;
    std::vector<BYTE> wide = square;
    ((VIDEOINFOHEADER2*)wide.data())->dwPictAspectRatioX = 16;
    ((VIDEOINFOHEADER2*)wide.data())->dwPictAspectRatioY = 9;
    // 1024 x 576 is exactly 16:9, so the aspect that fails against the picture size has to match
    // through the rectangle.
    std::vector<BYTE> target = wide;  // 16:9 is the target rectangle's size
    SetRect(&((VIDEOINFOHEADER2*)target.data())->rcTarget, 0, 0, 1024, 576);
    struct Case
    {
        const char* name;
        MediaType type;
        bool matches;
    } cases[] = {
        {"picture size", MakeType(FORMAT_VideoInfo2, square), true},
        {"reduced picture size", MakeType(FORMAT_VideoInfo2, reduced), true},
        {"16:9", MakeType(FORMAT_VideoInfo2, wide), false},
        {"16:9 target rectangle", MakeType(FORMAT_VideoInfo2, target), true},
        {"VIDEOINFOHEADER", MakeType(FORMAT_VideoInfo, std::vector<BYTE>(88)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.matches, PictureAspectMatches(&c.type));
    }
}

// Divides both numbers by their greatest common divisor: 1920 and 1080 share 120, which leaves
// 16:9. S_FALSE means nothing was changed, either because the numbers have no common factor or
// because one is zero or negative.
TEST(ReduceFraction, Table)
{
    struct Case
    {
        LONG x, y, outX, outY;
        HRESULT hr;
    } cases[] = {
        {1920, 1080, 16, 9, S_OK}, {1047, 576, 349, 192, S_OK}, {7, 5, 7, 5, S_FALSE},
        {1, 100, 1, 100, S_FALSE}, {100, 0, 100, 0, S_FALSE},   {-4, 2, -4, 2, S_FALSE},
    };
    for (const Case& c : cases) {
        LONG x = c.x, y = c.y;
        EXPECT_EQ(c.hr, ReduceFraction(&x, &y));
        EXPECT_EQ(c.outX, x);
        EXPECT_EQ(c.outY, y);
    }
}

// Gives the sample aspect that makes the coded size appear at the display size, in lowest terms.
// For 720 x 576 shown as 1024 x 576 the heights cancel and 1024:720 reduces to 64:45. A zero width
// is refused, as no ratio exists.
TEST(ReduceAspect, Table)
{
    struct Case
    {
        LONG width, height, displayWidth, displayHeight, x, y;
        HRESULT hr;
    } cases[] = {
        {720, 576, 720, 576, 1, 1, S_OK},       {720, 576, 1024, 576, 64, 45, S_OK},
        {720, 576, 1047, 576, 349, 240, S_OK},  {1440, 1080, 1920, 1080, 4, 3, S_OK},
        {0, 576, 720, 576, 0, 0, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        LONG x = 0, y = 0;
        EXPECT_EQ(c.hr, ReduceAspect(&x, &y, c.width, c.height, c.displayWidth, c.displayHeight));
        EXPECT_EQ(c.x, x);
        EXPECT_EQ(c.y, y);
    }
}

TEST(MpegAspect, RatiosAndPictureSizes)
{
    // The same code means different things in the two standards. For MPEG-2 it names the shape of
    // the whole picture, so 4:3 turns 720 x 576 into 768 x 576; for MPEG-1 it is the sample aspect
    // applied to the size, and 10000:11250 raises the height to 576 * 1.125 = 648. Rounding is to
    // the nearest: 576 * 2.21 = 1272.96 gives 1273.
    struct Case
    {
        int code;
        BOOL mpeg2;
        LONG x, y;           // the ratio, 0:0 for none
        LONG width, height;  // 720 x 576 shown with it
    } cases[] = {
        {1, TRUE, 0, 0, 720, 576},           {2, TRUE, 4, 3, 768, 576},         {3, TRUE, 16, 9, 1024, 576},
        {4, TRUE, 221, 100, 1273, 576},      {5, TRUE, 0, 0, 720, 576},         {1, FALSE, 1, 1, 720, 576},
        {3, FALSE, 10000, 7031, 1024, 576},  {8, FALSE, 10000, 9375, 768, 576}, {12, FALSE, 10000, 11250, 720, 648},
        {14, FALSE, 10000, 12015, 720, 692}, {0, FALSE, 0, 0, 720, 576},        {15, FALSE, 0, 0, 720, 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << (c.mpeg2 ? " MPEG-2" : " MPEG-1"));
        LONG x = 0, y = 0;
        // A ratio of 0:0 in the table stands for a code without one. Both functions then return
        // S_FALSE, and the picture size below stays 720 x 576.
        EXPECT_EQ(c.x ? S_OK : S_FALSE, MpegAspectToRatio(&x, &y, c.code, c.mpeg2));
        EXPECT_EQ(c.x, x);
        EXPECT_EQ(c.y, y);
        LONG w = 720, h = 576;
        EXPECT_EQ(c.x ? S_OK : S_FALSE, MpegAspectToPictureSize(&w, &h, c.code, c.mpeg2));
        EXPECT_EQ(c.width, w);
        EXPECT_EQ(c.height, h);
    }
}

TEST(CopyPlaneRows, StridesOfEachSide)
{
    // Three rows of three bytes, each followed by one padding byte of 0. The zeros show whether
    // padding was copied along.
    const BYTE source[] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    struct Case
    {
        const char* name;
        LONG sourceStride, targetStride;
        // With a negative stride the first row is the last one in memory, so the start is offset 8
        // and the following rows lie at 4 and 0.
        int sourceStart, targetStart;  // offset of the first row
        std::vector<BYTE> expected;
    } cases[] = {
        {"padded to packed", 4, 3, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"bottom-up source", -4, 3, 8, 0, {7, 8, 9, 4, 5, 6, 1, 2, 3}},
        {"equal strides", 4, 4, 0, 0, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}},
        {"equal negative strides", -4, -4, 8, 8, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> target(c.expected.size(), 0);
        // With equal strides the full line of 4 bytes is copied, padding included; with different
        // strides only the 3 picture bytes are, since a packed target has no room for more.
        DWORD rowBytes = (c.sourceStride == c.targetStride) ? 4 : 3;
        ASSERT_EQ(S_OK, CopyPlaneRows(target.data() + c.targetStart, c.targetStride, source + c.sourceStart,
                                      c.sourceStride, rowBytes, 3));
        EXPECT_EQ(c.expected, target);
    }
}

// Writing must create the file and must not replace one that exists. The content is read back
// after the refused second attempt, so the test also shows that the attempt left the file alone.
TEST(WriteBufferToFile, CreatesOnlyNewFiles)
{
    // A name of this process's own: a temporary name that is given back
    // before the test creates the file could be handed to another process
    // running at the same time.
    WCHAR dir[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, dir));
    swprintf(path, MAX_PATH, L"%lswbf-%lu.bin", dir, GetCurrentProcessId());
    // Removes what an interrupted earlier run with the same process id may have left, since an
    // existing file would make the first write fail.
    DeleteFileW(path);
    const char text[] = "format block";
    ASSERT_EQ(S_OK, WriteBufferToFile(path, text, sizeof text));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), WriteBufferToFile(path, text, sizeof text));
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    // Larger than the text, so extra bytes in the file would raise the count that is read. The
    // terminator is part of the text written, which sizeof includes.
    char back[64] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(f, back, sizeof back, &read, nullptr));
    CloseHandle(f);
    EXPECT_EQ(sizeof text, read);
    EXPECT_STREQ(text, back);
    DeleteFileW(path);
}

}  // namespace
