#pragma once
#include <windows.h>
#include <strmif.h>
#include "MissingGuids.h"
#include "VideoFormats.h"

// The numbering of the uncompressed video formats the media helpers know.
enum ColorSpace : int
{
    COLORSPACE_RGB32 = 0,
    COLORSPACE_ARGB32 = 1,
    COLORSPACE_RGB24 = 2,
    COLORSPACE_RGB565 = 3,
    COLORSPACE_RGB555 = 4,
    COLORSPACE_RGB8_GREY = 5,  // 8-bit palette that is a grey ramp
    COLORSPACE_RGB8 = 6,       // 8-bit with another palette
    COLORSPACE_RGB4_GREY = 7,
    COLORSPACE_RGB4 = 8,
    COLORSPACE_RGB1_BW = 9,  // black and white
    COLORSPACE_RGB1 = 10,
    COLORSPACE_QGRY12 = 11,
    COLORSPACE_QGRY16 = 12,
    COLORSPACE_YUY2 = 13,
    COLORSPACE_UYVY = 14,
    COLORSPACE_YV12 = 15,
    COLORSPACE_YVYU = 16,
    COLORSPACE_IYU2 = 17,
    COLORSPACE_IYU1 = 18,
    COLORSPACE_Y41P = 19,
    COLORSPACE_YVU9 = 20,
    COLORSPACE_IY41 = 21,
    COLORSPACE_IUYV = 22,
    COLORSPACE_I420 = 23,
    COLORSPACE_IYUV = 24,
    COLORSPACE_V210 = 25,
    COLORSPACE_NV12 = 26,
    COLORSPACE_Y800 = 27,
    COLORSPACE_P010 = 28,
    COLORSPACE_UNKNOWN = 29,  // anything else
};

// The subtype of this system's grey-scale format.
inline constexpr GUID MEDIASUBTYPE_QGRY = FourccSubtype(FOURCC_QGRY);

// The subtype of a colour space; GUID_NULL for COLORSPACE_UNKNOWN and any
// number outside the table.
const GUID& ColorSpaceSubtype(ColorSpace space);
// Bit count and compression code of its bitmap header. VFW_E_INVALID_MEDIA_TYPE
// outside the table; either output may be null.
HRESULT ColorSpaceBitmapFormat(ColorSpace space, WORD* bitCount, DWORD* compression);
// Whether the format stores its luma and chroma in separate planes.
BOOL ColorSpaceIsPlanar(ColorSpace space);
// Chroma subsampling, horizontal x vertical; VFW_E_INVALID_MEDIA_TYPE outside
// the table.
HRESULT ColorSpaceSubsampling(ColorSpace space, int* horizontal, int* vertical);

// The colour space of a video media type from its subtype. RGB8, RGB4 and RGB1
// take the grey number when the palette is a grey ramp; QGRY needs a
// FORMAT_VideoInfo or FORMAT_QGRYVideoInfo block that holds its bitmap header
// and what follows it, and gives 12 for 16 bits and 11 for 12 bits.
// COLORSPACE_UNKNOWN otherwise.
ColorSpace ColorSpaceOfMediaType(const AM_MEDIA_TYPE* type);

// Bytes per row: P010 2 x width; a planar format width (its luma row); V210
// (width + 5) / 6 x 16 rounded up to a multiple of 128; otherwise
// (bits x width + 31) >> 3 rounded down to a multiple of 4. 0 for a width that
// is not positive or a row that does not fit 32 bits.
LONG ColorSpaceStride(ColorSpace space, LONG width, int bits, BOOL planar);
// The same with the bit count and planarity of the table.
LONG ColorSpaceStride(ColorSpace space, LONG width);

// Sizes of a picture of width x |height| in a colour space.
struct ColorSpacePlanes
{
    LONG nStride;       // bytes per (luma) row
    DWORD nLumaSize;    // stride x |height|
    DWORD nChromaSize;  // one chroma plane of a planar format (0 for packed)
    DWORD nImageSize;   // the whole picture
};
// The image size is stride x |height|, plus for YV12, I420, IYUV, NV12, P010
// and YVU9 ((stride + 1) / 2) x (|height| rounded up to even): the chroma of
// an odd last row is stored like that of a full pair. The chroma plane size
// comes from the subsampling factors. E_INVALIDARG for an unknown space, a
// width that is not positive, a zero height or a size that does not fit.
HRESULT ColorSpacePlaneSizes(ColorSpace space, LONG width, LONG height, ColorSpacePlanes* planes);
// The image size alone; 0 where ColorSpacePlaneSizes fails.
DWORD ColorSpaceImageSize(ColorSpace space, LONG width, LONG height);

// Stride and sizes of a video media type: its colour space and the width and
// height of its bitmap header. VFW_E_INVALID_MEDIA_TYPE for an unknown colour
// space or a type without a video format.
HRESULT PlaneSizesOfMediaType(const AM_MEDIA_TYPE* type, ColorSpacePlanes* planes);

// The RGB subtypes of the table: RGB32, ARGB32, RGB24, RGB565, RGB555, RGB8,
// RGB4 and RGB1.
BOOL IsRgbSubtype(const GUID& subtype);
