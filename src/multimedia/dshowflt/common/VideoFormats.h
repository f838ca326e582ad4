#pragma once
#include <windows.h>
#include <strmif.h>
#include <amvideo.h>
#include <dvdmedia.h>
#include <stddef.h>
#include "MissingGuids.h"

class MediaType;

// This system's grey-scale video format: a block that starts like
// VIDEOINFOHEADER and is at least 144 bytes long.
inline constexpr GUID FORMAT_QGRYVideoInfo = {
    0x48799704, 0x2735, 0x4BE6, {0xA0, 0xCE, 0xDD, 0xC6, 0x2C, 0x25, 0xA4, 0xF2}};
// The FOURCC of its bitmap headers.
constexpr DWORD FOURCC_QGRY = MakeFourcc('Q', 'G', 'R', 'Y');

// Minimum block lengths of the video format types.
constexpr ULONG VIDEOINFO_MIN_SIZE = sizeof(VIDEOINFOHEADER);                          // 88
constexpr ULONG VIDEOINFO2_MIN_SIZE = sizeof(VIDEOINFOHEADER2);                        // 112
constexpr ULONG MPEG1VIDEOINFO_MIN_SIZE = offsetof(MPEG1VIDEOINFO, bSequenceHeader);   // 96
constexpr ULONG MPEG2VIDEOINFO_MIN_SIZE = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);  // 132
constexpr ULONG QGRYVIDEOINFO_MIN_SIZE = 144;

// The display size of a width x height picture whose samples have the aspect
// sarX:sarY, found by enlarging one side (MulDiv rounding). A zero or negative
// aspect member leaves the size as it is (S_FALSE), as does a result that does
// not fit 32 bits. E_POINTER for a null output.
HRESULT GetPictureAspectRatio(LONG* x, LONG* y, LONG width, LONG height, LONG sarX, LONG sarY);

// Makes width:|height| equal arX:arY by enlarging one side; a height that was
// not positive stays negative (a top-down bitmap stays top-down). A zero or
// negative aspect member, or a result that does not fit, leaves the size as
// it is (S_FALSE). E_POINTER for a null argument.
HRESULT ApplyPictureAspect(LONG* width, LONG* height, LONG arX, LONG arY);

// Fills out from in: the rectangles, rates and frame time, then the bitmap
// header. applyAspect with a positive picture aspect in in enlarges the bitmap
// to that aspect (ApplyPictureAspect), sets biSizeImage by the bitmap-size rule
// and empties both rectangles. copyExtra copies what follows the bitmap header
// (colour masks, header extension or palette, CopyPaletteOrMasks) as far as
// both blocks hold it: outLen and inLen are the lengths of the two blocks.
// E_POINTER for a null block, E_INVALIDARG for a length below its structure.
HRESULT VideoInfo2ToVideoInfo(VIDEOINFOHEADER* out, const VIDEOINFOHEADER2* in, BOOL applyAspect, BOOL copyExtra,
                              ULONG outLen = sizeof(VIDEOINFOHEADER), ULONG inLen = sizeof(VIDEOINFOHEADER2));

// The reverse: rectangles, rates, frame time and bitmap header; no interlace,
// copy-protection or control flags; the picture aspect is the picture size
// (target rectangle, or the bitmap's width x |height|). copyExtra as above.
HRESULT VideoInfoToVideoInfo2(VIDEOINFOHEADER2* out, const VIDEOINFOHEADER* in, BOOL copyExtra,
                              ULONG outLen = sizeof(VIDEOINFOHEADER2), ULONG inLen = sizeof(VIDEOINFOHEADER));

// Bytes that follow a bitmap header: three colour masks for biBitCount > 8
// with BI_BITFIELDS; biSize - 40 for biBitCount > 8 and biSize above 40; for
// biBitCount <= 8 a palette of biClrUsed 4-byte entries, or 1 << biBitCount
// entries when biClrUsed is 0 or above 256. 0 otherwise.
ULONG PaletteOrMasksSize(const BITMAPINFOHEADER& header);
// Copies those bytes from source to target, at most as many as each side holds
// (sourceRoom, targetRoom); the count goes to *copied when it is set.
HRESULT CopyPaletteOrMasks(BYTE* target, ULONG targetRoom, const BYTE* source, ULONG sourceRoom,
                           const BITMAPINFOHEADER& header, ULONG* copied = nullptr);

// FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_MPEG2Video, FORMAT_MPEGVideo or
// FORMAT_QGRYVideoInfo.
bool IsVideoFormatType(const GUID& formatType);

// The bitmap header inside a video format block, null when the block is
// missing, too short for its format type, or of another format type.
const BITMAPINFOHEADER* GetBitmapHeaderOfFormat(const AM_MEDIA_TYPE* type);

// The parts of a video format that describe the picture.
struct VideoFormatParts
{
    RECT rcSource;
    RECT rcTarget;
    REFERENCE_TIME AvgTimePerFrame;
    LONG nAspectX;                    // picture aspect; the picture size for
    LONG nAspectY;                    // formats without one
    const BITMAPINFOHEADER* pHeader;  // inside the block
    ULONG nHeaderRoom;                // bytes of the block from pHeader on
};
// E_INVALIDARG for a block that is missing or too short or of another type.
HRESULT GetVideoFormatParts(const AM_MEDIA_TYPE* type, VideoFormatParts* parts);

// The picture size of a video format: the target rectangle, or when that is
// empty the bitmap's width x |height|.
void GetPictureSize(const RECT& rcTarget, const BITMAPINFOHEADER& header, LONG* width, LONG* height);

// Whether two video formats describe the same picture: the same picture aspect
// (cross products), bitmap width, |height|, bit count and compression (a height
// of opposite sign only for YUY2, UYVY, YV12, I420 and NV12), for QGRY the same
// header bytes from 40 up to the header size (at most 84), frame times within
// one unit (0 counted as 333333), and rectangles that are equal or each empty
// or covering the whole picture.
bool VideoFormatsEquivalent(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b);

// For a VIDEOINFOHEADER2 or MPEG2VIDEOINFO block: whether the picture aspect
// is the picture size (GetPictureSize). False for anything else.
bool PictureAspectMatches(const AM_MEDIA_TYPE* type);

// A new FORMAT_VideoInfo-shaped block (CoTaskMemAlloc, the caller frees it)
// for a VIDEOINFOHEADER2 or MPEG2VIDEOINFO type: the VIDEOINFOHEADER followed
// by the bytes after the fixed structure, 24 or 48 bytes shorter than the
// original. The type itself, format type included, is not changed.
// E_POINTER for null arguments or no block, E_INVALIDARG otherwise.
HRESULT ToVideoInfoFormat(const AM_MEDIA_TYPE* type, BYTE** block, ULONG* length);

// Turns a whole video type into FORMAT_VideoInfo: a VIDEOINFOHEADER2 keeps the
// bytes after its 112-byte structure, an MPEG2VIDEOINFO has its sequence header
// appended after the VIDEOINFOHEADER and counted into biSize, a
// FORMAT_QGRYVideoInfo type is only relabelled. E_POINTER without a block,
// E_INVALIDARG for another format type or a block too short for its type,
// E_OUTOFMEMORY (type unchanged) when the new block cannot be allocated.
HRESULT VideoInfo2ToVideoInfoType(MediaType* type);

// Divides x and y by their greatest common divisor; a pair whose smaller
// member is below 2 stays as it is (S_FALSE).
HRESULT ReduceFraction(LONG* x, LONG* y);
// The sample aspect of a picture of width x height samples shown at
// displayWidth x displayHeight: height x displayWidth : width x displayHeight,
// reduced; 1:1 when both sizes are equal. E_INVALIDARG for a size that is not
// positive or a ratio that does not fit 32 bits.
HRESULT ReduceAspect(LONG* x, LONG* y, LONG width, LONG height, LONG displayWidth, LONG displayHeight);

// The ratio of an MPEG aspect code. MPEG-2 (mpeg2 TRUE): codes 2, 3, 4 are the
// display aspects 4:3, 16:9 and 221:100. MPEG-1: codes 1 to 14 are the sample
// (pel) aspects 10000:p. Other codes: S_FALSE, outputs unchanged.
HRESULT MpegAspectToRatio(LONG* x, LONG* y, int code, BOOL mpeg2);
// The display size of a width x height picture with an MPEG aspect code: the
// MPEG-2 display aspect by ApplyPictureAspect, the MPEG-1 sample aspect by
// GetPictureAspectRatio. Other codes: S_FALSE, size unchanged.
HRESULT MpegAspectToPictureSize(LONG* width, LONG* height, int code, BOOL mpeg2);

// Copies rows rows of rowBytes bytes of a plane between buffers with their own strides
// (negative strides walk upwards from the first row); one block copy when both
// strides equal the row length.
HRESULT CopyPlaneRows(BYTE* target, LONG targetStride, const BYTE* source, LONG sourceStride, DWORD rowBytes,
                      DWORD rows);
