/*
 * Describes pixel formats in one table indexed by ColorSpace and derives strides and image sizes
 * from it. Row guards lookups by enum value, so an unknown format ends in an error or an empty
 * result. ColorSpaceOfMediaType goes the other way, from a media type to a ColorSpace, and
 * PlaneSizesOfMediaType passes its answer and the header's dimensions to ColorSpacePlaneSizes.
 * Sizes are worked out in 64 bits and refused when they do not fit the 32-bit results.
 */
#include "ColorSpace.h"
#include "VideoMediaTypes.h"
#include <uuids.h>
#include <vfwmsgs.h>

namespace {

struct ColorSpaceRow
{
    const GUID* pSubtype;
    // Reported as the bitmap's bit count; it also sets the stride of packed formats other than
    // V210.
    WORD nBits;
    DWORD nCompression;
    bool bPlanar;
    // Horizontal and vertical chroma subsampling; for planar formats these also divide the stride
    // and rows to size a chroma plane.
    BYTE nSubX;
    BYTE nSubY;
};

const DWORD QGRY = FOURCC_QGRY;
#define FCC(s) MakeFourcc(s[0], s[1], s[2], s[3])

// Rows must stand in the order of the ColorSpace enum, one for each value below
// COLORSPACE_UNKNOWN. A missing row would leave a null pSubtype, which the search in
// ColorSpaceOfMediaType dereferences.
const ColorSpaceRow kRows[COLORSPACE_UNKNOWN] = {
    {&MEDIASUBTYPE_RGB32, 32, BI_RGB, false, 1, 1},        {&MEDIASUBTYPE_ARGB32, 32, BI_RGB, false, 1, 1},
    {&MEDIASUBTYPE_RGB24, 24, BI_RGB, false, 1, 1},        {&MEDIASUBTYPE_RGB565, 16, BI_BITFIELDS, false, 1, 1},
    {&MEDIASUBTYPE_RGB555, 16, BI_BITFIELDS, false, 1, 1}, {&MEDIASUBTYPE_RGB8, 8, BI_RGB, false, 1, 1},
    {&MEDIASUBTYPE_RGB8, 8, BI_RGB, false, 1, 1},          {&MEDIASUBTYPE_RGB4, 4, BI_RGB, false, 1, 1},
    {&MEDIASUBTYPE_RGB4, 4, BI_RGB, false, 1, 1},          {&MEDIASUBTYPE_RGB1, 1, BI_RGB, false, 1, 1},
    {&MEDIASUBTYPE_RGB1, 1, BI_RGB, false, 1, 1},          {&MEDIASUBTYPE_QGRY, 12, QGRY, false, 1, 1},
    {&MEDIASUBTYPE_QGRY, 16, QGRY, false, 1, 1},           {&MEDIASUBTYPE_YUY2, 16, FCC("YUY2"), false, 2, 1},
    {&MEDIASUBTYPE_UYVY, 16, FCC("UYVY"), false, 2, 1},    {&MEDIASUBTYPE_YV12, 12, FCC("YV12"), true, 2, 2},
    {&MEDIASUBTYPE_YVYU, 16, FCC("YVYU"), false, 2, 1},    {&MEDIASUBTYPE_IYU2, 24, FCC("IYU2"), false, 1, 1},
    {&MEDIASUBTYPE_IYU1, 12, FCC("IYU1"), false, 4, 1},    {&MEDIASUBTYPE_Y41P, 12, FCC("Y41P"), false, 8, 1},
    {&MEDIASUBTYPE_YVU9, 9, FCC("YVU9"), true, 4, 4},      {&MEDIASUBTYPE_IY41, 12, FCC("IY41"), false, 8, 1},
    {&MEDIASUBTYPE_IUYV, 16, FCC("IUYV"), false, 2, 1},    {&MEDIASUBTYPE_I420, 12, FCC("I420"), true, 2, 2},
    {&MEDIASUBTYPE_IYUV, 12, FCC("IYUV"), true, 2, 2},     {&MEDIASUBTYPE_V210, 22, FCC("V210"), false, 6, 1},
    {&MEDIASUBTYPE_NV12, 12, FCC("NV12"), true, 2, 2},     {&MEDIASUBTYPE_Y800, 8, BI_RGB, false, 1, 1},
    {&MEDIASUBTYPE_P010, 24, FCC("P010"), true, 2, 2},
};

#undef FCC

const ColorSpaceRow* Row(ColorSpace space)
{
    if ((int)space < 0 || (int)space >= COLORSPACE_UNKNOWN)
        return nullptr;
    return &kRows[space];
}

// Formats whose image carries two chroma planes of a quarter of the luma plane
// (or one interleaved plane of half of it).
bool HasHalfChromaPlanes(ColorSpace space)
{
    return space == COLORSPACE_YV12 || space == COLORSPACE_I420 || space == COLORSPACE_IYUV ||
           space == COLORSPACE_NV12 || space == COLORSPACE_P010 || space == COLORSPACE_YVU9;
}

}  // namespace

const GUID& ColorSpaceSubtype(ColorSpace space)
{
    const ColorSpaceRow* row = Row(space);
    return row ? *row->pSubtype : GUID_NULL;
}

HRESULT ColorSpaceBitmapFormat(ColorSpace space, WORD* bitCount, DWORD* compression)
{
    const ColorSpaceRow* row = Row(space);
    if (!row)
        return VFW_E_INVALID_MEDIA_TYPE;
    if (bitCount)
        *bitCount = row->nBits;
    if (compression)
        *compression = row->nCompression;
    return S_OK;
}

BOOL ColorSpaceIsPlanar(ColorSpace space)
{
    const ColorSpaceRow* row = Row(space);
    return row && row->bPlanar;
}

HRESULT ColorSpaceSubsampling(ColorSpace space, int* horizontal, int* vertical)
{
    const ColorSpaceRow* row = Row(space);
    if (!row)
        return VFW_E_INVALID_MEDIA_TYPE;
    if (horizontal)
        *horizontal = row->nSubX;
    if (vertical)
        *vertical = row->nSubY;
    return S_OK;
}

ColorSpace ColorSpaceOfMediaType(const AM_MEDIA_TYPE* type)
{
    if (!type)
        return COLORSPACE_UNKNOWN;
    const GUID& subtype = type->subtype;
    // RGB8, RGB4 and RGB1 have two rows each with the same subtype. The search at the end stops at
    // the first match, so the palette has to decide here.
    if (subtype == MEDIASUBTYPE_RGB8)
        return PaletteIsGreyRamp(type) ? COLORSPACE_RGB8_GREY : COLORSPACE_RGB8;
    if (subtype == MEDIASUBTYPE_RGB4)
        return PaletteIsGreyRamp(type) ? COLORSPACE_RGB4_GREY : COLORSPACE_RGB4;
    if (subtype == MEDIASUBTYPE_RGB1)
        return PaletteIsGreyRamp(type) ? COLORSPACE_RGB1_BW : COLORSPACE_RGB1;
    if (subtype == MEDIASUBTYPE_QGRY) {
        if (type->formattype != FORMAT_VideoInfo && type->formattype != FORMAT_QGRYVideoInfo)
            return COLORSPACE_UNKNOWN;
        const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
        if (!header || header->biSize < sizeof(BITMAPINFOHEADER))
            return COLORSPACE_UNKNOWN;
        ULONG offset = (ULONG)((const BYTE*)header - type->pbFormat);
        // The header and its palette or masks must lie within the format block: a header at offset
        // 48 with no palette needs cbFormat to be at least 88. The 64-bit sum cannot wrap.
        ULONGLONG needed = (ULONGLONG)offset + sizeof(BITMAPINFOHEADER) + PaletteOrMasksSize(*header);
        if (needed > type->cbFormat)
            return COLORSPACE_UNKNOWN;
        if (header->biBitCount == 16)
            return COLORSPACE_QGRY16;
        if (header->biBitCount == 12)
            return COLORSPACE_QGRY12;
        return COLORSPACE_UNKNOWN;
    }
    // This subtype has no row of its own, so it is mapped to the V210 row by hand.
    if (subtype == MEDIASUBTYPE_v210)
        return COLORSPACE_V210;
    for (int i = 0; i < COLORSPACE_UNKNOWN; i++) {
        if (*kRows[i].pSubtype == subtype)
            return (ColorSpace)i;
    }
    return COLORSPACE_UNKNOWN;
}

LONG ColorSpaceStride(ColorSpace space, LONG width, int bits, BOOL planar)
{
    if (width <= 0)
        return 0;
    // P010 takes two bytes per luma sample, other planar formats one, both without padding. V210
    // packs 6 pixels into 16 bytes and rounds the row up to 128: width 1280 gives 214 groups, 3424
    // bytes, so 3456. The rest round up to 4 bytes: 24 bits at width 5 is 15 bytes, so 16.
    LONGLONG stride;
    if (space == COLORSPACE_P010)
        stride = 2LL * width;
    else if (planar)
        stride = width;
    else if (space == COLORSPACE_V210)
        stride = (((LONGLONG)width + 5) / 6 * 16 + 127) / 128 * 128;
    else
        stride = (((LONGLONG)bits * width + 31) >> 3) & ~3LL;
    // A stride too large for a LONG becomes 0, which ColorSpacePlaneSizes treats as an error.
    return stride > 0x7FFFFFFF ? 0 : (LONG)stride;
}

LONG ColorSpaceStride(ColorSpace space, LONG width)
{
    const ColorSpaceRow* row = Row(space);
    if (!row)
        return 0;
    return ColorSpaceStride(space, width, row->nBits, row->bPlanar);
}

HRESULT ColorSpacePlaneSizes(ColorSpace space, LONG width, LONG height, ColorSpacePlanes* planes)
{
    if (!planes)
        return E_POINTER;
    const ColorSpaceRow* row = Row(space);
    if (!row || width <= 0 || height == 0 || height == (LONG)0x80000000)
        return E_INVALIDARG;
    LONG stride = ColorSpaceStride(space, width);
    if (stride <= 0)
        return E_INVALIDARG;
    // A negative height marks a top-down bitmap; only its magnitude matters for sizes.
    ULONGLONG rows = height < 0 ? -(LONGLONG)height : height;
    ULONGLONG luma = (ULONGLONG)stride * rows;
    ULONGLONG image = luma;
    // Rounds the stride's half and the row count up, so odd sizes keep whole chroma samples: I420
    // at 5 by 5 adds 3 * 6 = 18 to 25 luma bytes, 43 in all.
    if (HasHalfChromaPlanes(space))
        image += ((ULONGLONG)stride + 1) / 2 * ((rows + 1) & ~1ULL);
    // Size of a single chroma plane, 0 for packed formats. I420 at 5 by 5 gives 3 * 3 = 9, half of
    // the 18 bytes added above; for NV12 it is half of the interleaved plane.
    ULONGLONG chroma = 0;
    if (row->bPlanar)
        chroma = ((ULONGLONG)stride + row->nSubX - 1) / row->nSubX * ((rows + row->nSubY - 1) / row->nSubY);
    // Neither luma nor chroma exceeds image, so this one test covers all three casts below. planes
    // is written only after it passes.
    if (image > 0xFFFFFFFFULL)
        return E_INVALIDARG;
    planes->nStride = stride;
    planes->nLumaSize = (DWORD)luma;
    planes->nChromaSize = (DWORD)chroma;
    planes->nImageSize = (DWORD)image;
    return S_OK;
}

DWORD ColorSpaceImageSize(ColorSpace space, LONG width, LONG height)
{
    ColorSpacePlanes planes;
    return SUCCEEDED(ColorSpacePlaneSizes(space, width, height, &planes)) ? planes.nImageSize : 0;
}

HRESULT PlaneSizesOfMediaType(const AM_MEDIA_TYPE* type, ColorSpacePlanes* planes)
{
    if (!type || !planes)
        return E_POINTER;
    const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
    ColorSpace space = ColorSpaceOfMediaType(type);
    // The header is needed even when the subtype alone settles the format, because it supplies the
    // width and height.
    if (!header || space == COLORSPACE_UNKNOWN)
        return VFW_E_INVALID_MEDIA_TYPE;
    return ColorSpacePlaneSizes(space, header->biWidth, header->biHeight, planes);
}

BOOL IsRgbSubtype(const GUID& subtype)
{
    // Relies on the RGB formats being adjacent in the enum; a value inserted between these two
    // bounds would count as RGB.
    for (int i = COLORSPACE_RGB32; i <= COLORSPACE_RGB1; i++) {
        if (*kRows[i].pSubtype == subtype)
            return TRUE;
    }
    return FALSE;
}
