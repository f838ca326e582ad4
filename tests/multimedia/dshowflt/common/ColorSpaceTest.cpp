/*
 * Checks the colour space helpers by value: row strides, bit depth, compression and chroma
 * subsampling, plane and image sizes, and the way back from a media type to its colour space. The
 * size tests hold numbers worked out by hand. The media type tests build a type with
 * BuildVideoMediaType, expect ColorSpaceOfMediaType to name the same space, and some then alter
 * the format block step by step to find where recognition stops. Those steps start from the state
 * the last one left, so their order matters.
 */
#include "ColorSpace.h"
#include "MediaSampleHelpers.h"
#include "MediaType.h"
#include "VideoMediaTypes.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <vector>

namespace {

// V210 packs 6 pixels into 16 bytes and pads the row to 128 bytes: 1920 / 6 * 16 = 5120 is already
// a multiple. RGB rows are padded to 4 bytes, so 33 pixels of 1 bit take 64 bits, or 8 bytes.
// Planar rows are not padded, as 721 for YV12 shows. A zero or negative width, or an unknown
// space, gives 0.
TEST(ColorSpaceStride, Table)
{
    struct Case
    {
        ColorSpace space;
        LONG width;
        LONG stride;
    } cases[] = {
        {COLORSPACE_V210, 1920, 5120}, {COLORSPACE_V210, 1280, 3456},  // 3424 rounded up to 128
        {COLORSPACE_V210, 6, 128},     {COLORSPACE_RGB24, 5, 16},      // 15 bytes rounded down to 4 after + 31 bits
        {COLORSPACE_RGB24, 720, 2160}, {COLORSPACE_RGB32, 3, 12},     {COLORSPACE_RGB565, 3, 8},
        {COLORSPACE_RGB1_BW, 33, 8},   {COLORSPACE_RGB4, 9, 8},       {COLORSPACE_NV12, 720, 720},
        {COLORSPACE_YV12, 721, 721},   {COLORSPACE_P010, 720, 1440},  {COLORSPACE_YUY2, 720, 1440},
        {COLORSPACE_IYU2, 4, 12},      {COLORSPACE_RGB24, 0, 0},      {COLORSPACE_RGB24, -4, 0},
        {COLORSPACE_UNKNOWN, 720, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "space " << (int)c.space << " width " << c.width);
        EXPECT_EQ(c.stride, ColorSpaceStride(c.space, c.width));
    }
    // The explicit form follows the given bits and planarity.
    EXPECT_EQ(720, ColorSpaceStride(COLORSPACE_YUY2, 720, 16, TRUE));
    // Packed, 16 bits are 2 bytes a pixel, so 720 gives 1440. With the planar flag the stride is
    // that of the luma plane alone, hence 720 in the call above.
    EXPECT_EQ(1440, ColorSpaceStride(COLORSPACE_YUY2, 720, 16, FALSE));
}

TEST(ColorSpaceTable, FormatsAndRangeEnds)
{
    WORD bits = 0;
    DWORD compression = 0;
    EXPECT_EQ(S_OK, ColorSpaceBitmapFormat(COLORSPACE_RGB565, &bits, &compression));
    EXPECT_EQ(16, bits);
    EXPECT_EQ((DWORD)BI_BITFIELDS, compression);
    EXPECT_EQ(S_OK, ColorSpaceBitmapFormat(COLORSPACE_V210, &bits, &compression));
    EXPECT_EQ(22, bits);
    EXPECT_EQ(MakeFourcc('V', '2', '1', '0'), compression);
    EXPECT_EQ(S_OK, ColorSpaceBitmapFormat(COLORSPACE_Y800, &bits, &compression));
    EXPECT_EQ(8, bits);
    EXPECT_EQ((DWORD)BI_RGB, compression);
    EXPECT_EQ(S_OK, ColorSpaceBitmapFormat(COLORSPACE_QGRY12, &bits, &compression));
    EXPECT_EQ(12, bits);
    EXPECT_EQ(FOURCC_QGRY, compression);

    int h = 0, v = 0;
    // The two numbers are divisors of width and height: Y41P shares a chroma sample among 8 pixels
    // of one row, YVU9 among a block of 4 by 4.
    EXPECT_EQ(S_OK, ColorSpaceSubsampling(COLORSPACE_Y41P, &h, &v));
    EXPECT_EQ(8, h);
    EXPECT_EQ(1, v);
    EXPECT_EQ(S_OK, ColorSpaceSubsampling(COLORSPACE_YVU9, &h, &v));
    EXPECT_EQ(4, h);
    EXPECT_EQ(4, v);
    EXPECT_TRUE(ColorSpaceIsPlanar(COLORSPACE_NV12));
    EXPECT_FALSE(ColorSpaceIsPlanar(COLORSPACE_YUY2));

    // Numbers outside the table must be refused by each lookup and not used as an index. The -1
    // covers the lower end, which a signed comparison with the upper bound alone would let
    // through.
    for (int space : {29, 30, 1000, -1}) {
        SCOPED_TRACE(space);
        EXPECT_EQ(GUID_NULL, ColorSpaceSubtype((ColorSpace)space));
        EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, ColorSpaceBitmapFormat((ColorSpace)space, &bits, &compression));
        EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, ColorSpaceSubsampling((ColorSpace)space, &h, &v));
        EXPECT_FALSE(ColorSpaceIsPlanar((ColorSpace)space));
    }
    EXPECT_EQ(MEDIASUBTYPE_P010, ColorSpaceSubtype(COLORSPACE_P010));
    EXPECT_EQ(MEDIASUBTYPE_RGB32, ColorSpaceSubtype(COLORSPACE_RGB32));
}

TEST(ColorSpaceImageSize, PlanesAndOddSizes)
{
    ColorSpacePlanes p;
    // nChromaSize is the size of one plane: 360 * 288 = 103680. Two of them and 414720 bytes of
    // luma make 622080, or 1.5 bytes a pixel.
    ASSERT_EQ(S_OK, ColorSpacePlaneSizes(COLORSPACE_I420, 720, 576, &p));
    EXPECT_EQ(720, p.nStride);
    EXPECT_EQ(720u * 576, p.nLumaSize);
    EXPECT_EQ(360u * 288, p.nChromaSize);
    EXPECT_EQ(720u * 576 * 3 / 2, p.nImageSize);

    ASSERT_EQ(S_OK, ColorSpacePlaneSizes(COLORSPACE_YVU9, 64, 32, &p));
    EXPECT_EQ(16u * 8, p.nChromaSize);
    // A negative height means a top-down picture, so the size is taken from its magnitude: 1440 *
    // 576 = 829440. Packed formats have no separate chroma plane, hence the 0.
    ASSERT_EQ(S_OK, ColorSpacePlaneSizes(COLORSPACE_YUY2, 720, -576, &p));
    EXPECT_EQ(1440u * 576, p.nImageSize);
    EXPECT_EQ(0u, p.nChromaSize);
    // Samples take 2 bytes: 8 pixels give a stride of 16, so 64 bytes of luma and half as much
    // chroma make 96.
    ASSERT_EQ(S_OK, ColorSpacePlaneSizes(COLORSPACE_P010, 8, 4, &p));
    EXPECT_EQ(16u * 4 + 8u * 4, p.nImageSize);

    EXPECT_EQ(E_INVALIDARG, ColorSpacePlaneSizes(COLORSPACE_UNKNOWN, 8, 8, &p));
    EXPECT_EQ(E_INVALIDARG, ColorSpacePlaneSizes(COLORSPACE_RGB32, 8, 0, &p));
    // The product is 2 to the power of 34. Cut to a DWORD it would be 0, so the overflow must be
    // noticed and not returned as a size.
    EXPECT_EQ(E_INVALIDARG, ColorSpacePlaneSizes(COLORSPACE_RGB32, 0x10000, 0x10000, &p));  // 16 GB
    EXPECT_EQ(E_POINTER, ColorSpacePlaneSizes(COLORSPACE_RGB32, 8, 8, nullptr));

    // A 4:2:0 picture of odd height: the last luma row has chroma of its own,
    // so the image must hold a chroma row for it. Filling it black must fit.
    struct Case
    {
        ColorSpace space;
        const GUID* subtype;
        LONG width, height;
    } cases[] = {
        {COLORSPACE_I420, &MEDIASUBTYPE_I420, 4, 5},     {COLORSPACE_YV12, &MEDIASUBTYPE_YV12, 6, 3},
        {COLORSPACE_IYUV, &MEDIASUBTYPE_IYUV, 8, 1},     {COLORSPACE_NV12, &MEDIASUBTYPE_NV12, 720, 481},
        {COLORSPACE_YV12, &MEDIASUBTYPE_YV12, 720, 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        DWORD size = ColorSpaceImageSize(c.space, c.width, c.height);
        // Both chroma dimensions are rounded up. For 4x5 that is 20 + 2 * 2 * 3 = 32 bytes; with
        // the height rounded down it would be 28, and the fifth row would have no chroma.
        DWORD needed = (DWORD)(c.width * c.height + 2 * ((c.width + 1) / 2) * ((c.height + 1) / 2));
        EXPECT_EQ(needed, size);
    }
}

TEST(ColorSpaceOfMediaType, EveryBuiltTypeIsRecognised)
{
    for (int i = 0; i < COLORSPACE_UNKNOWN; i++) {
        SCOPED_TRACE(i);
        for (const GUID* format : {&FORMAT_VideoInfo, &FORMAT_VideoInfo2}) {
            // QGRY is described only in VIDEOINFOHEADER-shaped blocks.
            if ((i == COLORSPACE_QGRY12 || i == COLORSPACE_QGRY16) && *format == FORMAT_VideoInfo2)
                continue;
            MediaType mt;
            // The format type goes in before the build; this is how the loop asks for one header
            // layout or the other.
            mt.SetFormatType(format);
            ASSERT_EQ(S_OK, BuildVideoMediaType(&mt, nullptr, 64, 48, 400000, (ColorSpace)i));
            EXPECT_EQ(i, ColorSpaceOfMediaType(&mt));
            EXPECT_EQ(ColorSpaceImageSize((ColorSpace)i, 64, 48), mt.lSampleSize);
        }
    }
    // This type has no format block, so the subtype alone has to be enough.
    MediaType v210;
    v210.SetType(&MEDIATYPE_Video);
    v210.SetSubtype(&MEDIASUBTYPE_v210);
    EXPECT_EQ(COLORSPACE_V210, ColorSpaceOfMediaType(&v210));
    MediaType h264;
    h264.SetSubtype(&MEDIASUBTYPE_h264);
    EXPECT_EQ(COLORSPACE_UNKNOWN, ColorSpaceOfMediaType(&h264));
    EXPECT_EQ(COLORSPACE_UNKNOWN, ColorSpaceOfMediaType(nullptr));
}

TEST(ColorSpaceOfMediaType, PalettesDecideTheGreyNumbers)
{
    MediaType mt;
    mt.SetFormatType(&FORMAT_VideoInfo);
    ASSERT_EQ(S_OK, BuildVideoMediaType(&mt, nullptr, 16, 16, 0, COLORSPACE_RGB8_GREY));
    EXPECT_EQ(COLORSPACE_RGB8_GREY, ColorSpaceOfMediaType(&mt));
    RGBQUAD* palette = (RGBQUAD*)(mt.pbFormat + sizeof(VIDEOINFOHEADER));
    // Entry 100 of the ramp stands for grey 100. A difference of 2 still passes as grey, a
    // difference of 3 does not.
    palette[100].rgbRed = palette[100].rgbGreen = palette[100].rgbBlue = 102;  // off by 2
    EXPECT_EQ(COLORSPACE_RGB8_GREY, ColorSpaceOfMediaType(&mt));
    palette[100].rgbRed = palette[100].rgbGreen = palette[100].rgbBlue = 103;  // off by 3
    EXPECT_EQ(COLORSPACE_RGB8, ColorSpaceOfMediaType(&mt));
    // Each channel is within the tolerance here, but the three differ from one another, so the
    // entry is a tint and the palette is not grey.
    palette[100].rgbRed = palette[100].rgbGreen = 100;
    palette[100].rgbBlue = 101;
    EXPECT_EQ(COLORSPACE_RGB8, ColorSpaceOfMediaType(&mt));
    // A block cut short of its palette is not read past its end.
    palette[100].rgbBlue = 100;
    // Entry 100 is back in order, so the shortened block is the one reason left for RGB8. The
    // palette pointer is not used after this, since the buffer may have moved.
    mt.ReallocFormatBuffer(sizeof(VIDEOINFOHEADER) + 100 * sizeof(RGBQUAD));
    EXPECT_EQ(COLORSPACE_RGB8, ColorSpaceOfMediaType(&mt));
    EXPECT_FALSE(HasFullPalette(&mt));
    // biClrUsed names a shorter palette that the block holds.
    ((VIDEOINFOHEADER*)mt.pbFormat)->bmiHeader.biClrUsed = 100;
    EXPECT_TRUE(HasFullPalette(&mt));
    EXPECT_EQ(COLORSPACE_RGB8, ColorSpaceOfMediaType(&mt));  // 0..99 is no ramp of 100 entries

    MediaType bw;
    bw.SetFormatType(&FORMAT_VideoInfo2);
    ASSERT_EQ(S_OK, BuildVideoMediaType(&bw, nullptr, 16, 16, 0, COLORSPACE_RGB1_BW));
    EXPECT_EQ(COLORSPACE_RGB1_BW, ColorSpaceOfMediaType(&bw));
}

TEST(ColorSpaceOfMediaType, QgryNeedsItsWholeHeader)
{
    MediaType mt;
    mt.SetFormatType(&FORMAT_VideoInfo);
    ASSERT_EQ(S_OK, BuildVideoMediaType(&mt, nullptr, 16, 16, 0, COLORSPACE_QGRY16));
    EXPECT_EQ(COLORSPACE_QGRY16, ColorSpaceOfMediaType(&mt));
    BITMAPINFOHEADER* header = &((VIDEOINFOHEADER*)mt.pbFormat)->bmiHeader;
    header->biBitCount = 8;
    EXPECT_EQ(COLORSPACE_UNKNOWN, ColorSpaceOfMediaType(&mt));
    header->biBitCount = 12;
    EXPECT_EQ(COLORSPACE_QGRY12, ColorSpaceOfMediaType(&mt));
    // A header that says it is longer than the block holds.
    header->biSize = 84;
    EXPECT_EQ(COLORSPACE_UNKNOWN, ColorSpaceOfMediaType(&mt));
    // bmiHeader starts 48 bytes into VIDEOINFOHEADER, so a header of 84 bytes needs a block of
    // 132. The header pointer may be stale from here on and is not used again.
    ASSERT_NE(nullptr, mt.ReallocFormatBuffer(48 + 84));
    EXPECT_EQ(COLORSPACE_QGRY12, ColorSpaceOfMediaType(&mt));
    mt.SetFormatType(&FORMAT_VideoInfo2);
    EXPECT_EQ(COLORSPACE_UNKNOWN, ColorSpaceOfMediaType(&mt));
}

TEST(IsRgbSubtype, TableSubtypes)
{
    for (const GUID* g : {&MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB565,
                          &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB8, &MEDIASUBTYPE_RGB4, &MEDIASUBTYPE_RGB1})
        EXPECT_TRUE(IsRgbSubtype(*g));
    // Y800 is described with BI_RGB compression, yet its subtype does not count as RGB.
    for (const GUID* g : {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_QGRY, &MEDIASUBTYPE_Y800, &GUID_NULL})
        EXPECT_FALSE(IsRgbSubtype(*g));
}

}  // namespace
