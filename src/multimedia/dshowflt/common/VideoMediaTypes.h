#pragma once
#include <windows.h>
#include <strmif.h>
#include <amvideo.h>
#include <dvdmedia.h>
#include "ColorSpace.h"

class MediaType;

// Builders, tests and accessors of uncompressed video media types and their
// format blocks (FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_MPEGVideo,
// FORMAT_MPEG2Video and FORMAT_QGRYVideoInfo). Every reader checks the block
// length before it looks inside.

// Palette entries of a bitmap header: biClrUsed when it is 1 to 256, else
// 1 << biBitCount for 8 bits or fewer; 0 for a format without a palette.
ULONG PaletteEntryCount(const BITMAPINFOHEADER& header);

// TRUE when every entry has equal red, green and blue and entry i differs from
// i x 255 / (n - 1) by at most 2. FALSE for a null palette and for fewer than
// two entries (a single entry is no ramp).
BOOL PaletteIsGreyRamp(const RGBQUAD* entries, int n);
// The palette of a palettized FORMAT_VideoInfo or FORMAT_VideoInfo2 type (or
// block of length bytes); FALSE when the block does not hold the whole palette.
BOOL PaletteIsGreyRamp(const AM_MEDIA_TYPE* type);
BOOL PaletteIsGreyRamp(const VIDEOINFOHEADER* format, ULONG length);
BOOL PaletteIsGreyRamp(const VIDEOINFOHEADER2* format, ULONG length);

// TRUE when the block of a palettized (8 bits or fewer) FORMAT_VideoInfo or
// FORMAT_VideoInfo2 type is long enough for its palette.
BOOL HasFullPalette(const AM_MEDIA_TYPE* type);

// Fills type for an uncompressed picture of width x height (a negative height
// is a top-down picture) in a colour space. The type's format type chooses
// the block: FORMAT_VideoInfo a VIDEOINFOHEADER, FORMAT_VideoInfo2 a
// VIDEOINFOHEADER2 with picture aspect width:|height|; anything else fails
// with VFW_E_TYPE_NOT_ACCEPTED. The block: rectangles 0,0,width,|height|, bit
// rate image size x 80,000,000 / frame time (0 for a frame time that is not
// positive), the frame time, a 40-byte bitmap header (planes 1, bit count and
// compression of the table, image size), then the colour masks of RGB565 and
// RGB555, a grey ramp for the grey colour spaces, the 16-colour palette for
// other 4-bit, two colours for other 1-bit, a fixed 256-colour palette for
// other 8-bit formats. Then major type video, the subtype (the colour space's
// when subtype is null), no temporal compression, fixed samples of the image
// size. VFW_E_INVALID_MEDIA_TYPE for an unknown colour space, E_INVALIDARG for
// a size it cannot describe, E_OUTOFMEMORY (type unchanged).
HRESULT BuildVideoMediaType(MediaType* type, const GUID* subtype, LONG width, LONG height, REFERENCE_TIME frameTime,
                            ColorSpace space);

// The VIDEOINFOHEADER (or VIDEOINFOHEADER2) of a video type of any of the five
// video format types, copied or converted; with extra set, the palette or
// colour masks that follow the bitmap header are copied as far as both the
// block and extraRoom hold them (count in *extraCopied when set). E_INVALIDARG
// for a block that is missing or too short, VFW_E_INVALID_MEDIA_TYPE for other
// format types.
HRESULT VideoInfoOfMediaType(const AM_MEDIA_TYPE* type, VIDEOINFOHEADER* out, BYTE* extra = nullptr,
                             ULONG extraRoom = 0, ULONG* extraCopied = nullptr);
HRESULT VideoInfo2OfMediaType(const AM_MEDIA_TYPE* type, VIDEOINFOHEADER2* out, BYTE* extra = nullptr,
                              ULONG extraRoom = 0, ULONG* extraCopied = nullptr);

// Width and |height| of the picture (bitmap header) and of the target area
// (the target rectangle, the picture when it is empty); any output may be
// null. E_UNEXPECTED without a format block, E_INVALIDARG for other format
// types or a block too short for its type.
HRESULT VideoSizeOfMediaType(const AM_MEDIA_TYPE* type, LONG* width, LONG* height, LONG* targetWidth,
                             LONG* targetHeight);
// The sample aspect of those two sizes, reduced (ReduceAspect).
HRESULT DisplayAspectOfMediaType(const AM_MEDIA_TYPE* type, LONG* x, LONG* y);

// AvgTimePerFrame of a video format, 333333 when there is none (or it is not
// positive); 333667 comes back as 333666. The frame rate 10,000,000 / frame
// time goes to *frameRate when it is set.
REFERENCE_TIME FrameTimeOfMediaType(const AM_MEDIA_TYPE* type, double* frameRate = nullptr);
// Writes AvgTimePerFrame of a video format block. E_INVALIDARG for a block
// that is missing, too short or of another format type.
HRESULT SetFrameTime(AM_MEDIA_TYPE* type, REFERENCE_TIME frameTime);

// Bits of AcceptVideoMediaType's mask.
enum AcceptVideoMask : DWORD
{
    ACCEPT_RGB8_GREY = 0x03,
    ACCEPT_RGB565 = 0x04,
    ACCEPT_RGB555 = 0x08,
    ACCEPT_RGB24 = 0x10,
    ACCEPT_RGB32 = 0x20,  // RGB32 and ARGB32
    ACCEPT_YUY2 = 0x40,
    ACCEPT_UYVY = 0x80,
    ACCEPT_YV12 = 0x100,
    ACCEPT_YUYV = 0x800,
    ACCEPT_IYU2 = 0x1000,
};
// S_OK when a video type is one of the formats the mask allows, with the bit
// count and compression of that format: RGB555 and RGB565 16 bits
// BI_BITFIELDS, YUY2, UYVY and YUYV 16 bits and an even width, YV12 12 bits
// and an even width and height, IYU2 24 bits, RGB8 with a grey palette; a
// valid QGRY type is accepted whatever the mask. VFW_E_TYPE_NOT_ACCEPTED
// otherwise.
HRESULT AcceptVideoMediaType(const AM_MEDIA_TYPE* type, DWORD mask);

// Bits of AcceptAudioMediaType's flags.
enum AcceptAudioFlags : DWORD
{
    ACCEPT_AUDIO_ANY_WAVEFORMAT = 0x10000,
    ACCEPT_AUDIO_PCM = 0x20000,
};
// S_OK for an audio type with FORMAT_WaveFormatEx and at least 18 format
// bytes when ACCEPT_AUDIO_ANY_WAVEFORMAT is set, or with ACCEPT_AUDIO_PCM
// when the subtype is PCM or WAVE and wFormatTag is 1.
// VFW_E_TYPE_NOT_ACCEPTED otherwise.
HRESULT AcceptAudioMediaType(const AM_MEDIA_TYPE* type, DWORD flags);

// The palette or colour masks that follow the bitmap header of a
// FORMAT_VideoInfo or FORMAT_VideoInfo2 block; null when there are none or the
// block does not hold them. Their length goes to *length when it is set.
const BYTE* PaletteOrMasksOfFormat(const AM_MEDIA_TYPE* type, ULONG* length = nullptr);

// The visible width and |height| (target rectangle, else the bitmap) and the
// row stride of the bitmap, for copying the visible picture (CopyPlaneRows).
// VFW_E_INVALID_MEDIA_TYPE for an unknown colour space or no video format.
HRESULT VisibleSizeAndStride(const AM_MEDIA_TYPE* type, LONG* width, LONG* height, LONG* stride);

// Sets the picture aspect of a FORMAT_VideoInfo2 or FORMAT_MPEG2Video type:
// S_FALSE when it already has that ratio; a FORMAT_VideoInfo type is first
// converted to FORMAT_VideoInfo2 (its palette or masks kept). E_INVALIDARG for
// a ratio that is not positive or another format type.
HRESULT SetPictureAspect(MediaType* type, LONG x, LONG y);

// Changes the picture size of a video type: both rectangles 0,0,width,
// |height|, the bitmap's width and height, its image size and the fixed
// sample size. The image size is that of the type's colour space
// (ColorSpaceImageSize, as BuildVideoMediaType gives it) when the colour space
// is known, else the bitmap-size rule. E_INVALIDARG for a missing or short
// block.
HRESULT SetVideoSize(AM_MEDIA_TYPE* type, LONG width, LONG height);

// Replaces a FORMAT_VideoInfo2 or FORMAT_MPEG2Video format by a
// FORMAT_VideoInfo one in place (VideoInfo2ToVideoInfoType). S_FALSE for a
// type that already has FORMAT_VideoInfo.
HRESULT ConvertToVideoInfoInPlace(MediaType* type);
