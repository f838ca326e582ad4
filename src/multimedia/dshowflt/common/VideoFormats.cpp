/*
 * Converts and compares the format blocks of video media types and does the aspect-ratio
 * arithmetic they need. The comparisons reach a block through GetBitmapHeaderOfFormat, which
 * checks format type and length, and GetVideoFormatParts then lays out its fields independently of
 * the block's structure. Conversions to VIDEOINFOHEADER build a complete new block before they
 * hand it to the caller or put it into the type. The aspect helpers enlarge one dimension and do
 * not shrink the other. Several functions return S_FALSE when they have nothing to apply, so
 * callers that care must compare with S_OK.
 */
#include "VideoFormats.h"
#include "BitmapSize.h"
#include "MediaType.h"
#include <string.h>
#include <uuids.h>

namespace {

constexpr ULONG VIDEOINFO_HEADER_OFFSET = offsetof(VIDEOINFOHEADER, bmiHeader);    // 48
constexpr ULONG VIDEOINFO2_HEADER_OFFSET = offsetof(VIDEOINFOHEADER2, bmiHeader);  // 72
// rcSource, rcTarget, dwBitRate, dwBitErrorRate and AvgTimePerFrame lie at the
// same offsets in VIDEOINFOHEADER and VIDEOINFOHEADER2.
constexpr ULONG COMMON_VIDEOINFO_BYTES = 48;
// The 48 bytes are two RECTs of 16, two DWORDs and the 8-byte frame time. The memcpy calls in both
// conversions and the shared reads in GetVideoFormatParts depend on this.
static_assert(offsetof(VIDEOINFOHEADER2, AvgTimePerFrame) + sizeof(REFERENCE_TIME) == COMMON_VIDEOINFO_BYTES, "");
static_assert(VIDEOINFO_HEADER_OFFSET == COMMON_VIDEOINFO_BYTES, "");

// a x b / c rounded half away from zero, as MulDiv does; false for a zero
// divisor or a result that does not fit 32 bits.
bool MulDivChecked(LONG a, LONG b, LONG c, LONG* result)
{
    if (c == 0)
        return false;
    // The product of two 32-bit values fits 64 bits. From here on the work is done on magnitudes,
    // so that adding half the divisor rounds away from zero for both signs: 3 x 1 / 2 gives 2 and
    // -3 x 1 / 2 gives -2.
    LONGLONG product = (LONGLONG)a * b;
    bool negative = (product < 0) != (c < 0);
    ULONGLONG p = product < 0 ? (ULONGLONG)-product : (ULONGLONG)product;
    ULONGLONG d = c < 0 ? (ULONGLONG) - (LONGLONG)c : (ULONGLONG)c;
    ULONGLONG q = (p + d / 2) / d;
    // The negative range reaches one further than the positive one.
    if (q > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return false;
    *result = negative ? (LONG)(-(LONGLONG)q) : (LONG)q;
    return true;
}

// Euclid's algorithm. With one argument 0 it returns the other, so the result is at least 1
// whenever either is positive, and callers may divide by it.
ULONGLONG Gcd(ULONGLONG a, ULONGLONG b)
{
    while (b) {
        ULONGLONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Takes 64 bits so that a LONG of -2147483648 still has an absolute value.
LONGLONG Abs64(LONGLONG v)
{
    return v < 0 ? -v : v;
}

// Inverted rectangles count as empty too.
bool RectIsEmpty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

bool RectsEqual(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Empty, or the whole picture: left and top 0, right 0 or the width, bottom 0
// or the absolute height.
bool CoversPicture(const RECT& r, const BITMAPINFOHEADER& header)
{
    LONGLONG height = Abs64(header.biHeight);
    return r.left == 0 && r.top == 0 && (r.right == 0 || r.right == header.biWidth) &&
           (r.bottom == 0 || r.bottom == height);
}

// Each rectangle is judged against its own header. For a 720 x 480 picture, all zeros and (0, 0,
// 720, 480) agree, since both mean the whole picture; a partial rectangle agrees only with an
// identical one.
bool RectsAgree(const RECT& a, const BITMAPINFOHEADER& headerA, const RECT& b, const BITMAPINFOHEADER& headerB)
{
    return RectsEqual(a, b) || (CoversPicture(a, headerA) && CoversPicture(b, headerB));
}

// For these YUV formats the sign of biHeight says nothing about row order, whereas for RGB it
// separates bottom-up from top-down.
bool SignFreeCompression(DWORD compression)
{
    return compression == MakeFourcc('Y', 'U', 'Y', '2') || compression == MakeFourcc('U', 'Y', 'V', 'Y') ||
           compression == MakeFourcc('Y', 'V', '1', '2') || compression == MakeFourcc('I', '4', '2', '0') ||
           compression == MakeFourcc('N', 'V', '1', '2');
}

// An unset frame time counts as 333333 units of 100 ns, about 30 frames a second.
REFERENCE_TIME FrameTimeOrDefault(REFERENCE_TIME t)
{
    return t == 0 ? 333333 : t;
}

// Replaces the format block of type by block (allocated with CoTaskMemAlloc).
void InstallBlock(MediaType* type, BYTE* block, ULONG length)
{
    // The old block goes first, so whatever is still needed from it must have been copied before
    // the call. The type owns the new block afterwards.
    type->ResetFormatBuffer();
    type->pbFormat = block;
    type->cbFormat = length;
}

}  // namespace

// Turns a pixel shape into a picture shape by stretching the dimension that the pixels lengthen.
// 720 x 480 with 8:9 pixels becomes 720 x 540, as 480 * 9 / 8 = 540. With S_FALSE, x and y hold
// the plain width and height.
HRESULT GetPictureAspectRatio(LONG* x, LONG* y, LONG width, LONG height, LONG sarX, LONG sarY)
{
    if (!x || !y)
        return E_POINTER;
    *x = width;
    *y = height;
    if (sarX <= 0 || sarY <= 0)
        return S_FALSE;
    if (sarX == sarY)
        return S_OK;
    LONG enlarged;
    if (sarX < sarY) {
        if (!MulDivChecked(height, sarY, sarX, &enlarged))
            return S_FALSE;
        *y = enlarged;
    } else {
        if (!MulDivChecked(width, sarX, sarY, &enlarged))
            return S_FALSE;
        *x = enlarged;
    }
    return S_OK;
}

// Resizes a picture to the aspect arX:arY. 720 x 480 at 16:9 gets the width 480 * 16 / 9 = 853. At
// 4:3 the width would shrink to 640, so the height grows to 720 * 3 / 4 = 540 instead. A negative
// (top-down) height stays negative, and with S_FALSE both values are unchanged.
HRESULT ApplyPictureAspect(LONG* width, LONG* height, LONG arX, LONG arY)
{
    if (!width || !height)
        return E_POINTER;
    if (arX <= 0 || arY <= 0)
        return S_FALSE;
    LONGLONG absHeight = Abs64(*height);
    // Only a height of -2147483648 gets here; its absolute value does not fit the LONG passed on.
    if (absHeight > 0x7FFFFFFF)
        return S_FALSE;
    LONG newWidth;
    if (!MulDivChecked((LONG)absHeight, arX, arY, &newWidth))
        return S_FALSE;
    if (newWidth >= *width) {
        *width = newWidth;
        return S_OK;
    }
    LONG newHeight;
    if (!MulDivChecked(*width, arY, arX, &newHeight))
        return S_FALSE;
    *height = *height > 0 ? newHeight : -newHeight;
    return S_OK;
}

// The number of bytes that follow the 40-byte header: three colour masks, extra header data
// counted in biSize, or a palette. An 8-bit picture with biClrUsed 0 has 256 entries, so 1024
// bytes.
ULONG PaletteOrMasksSize(const BITMAPINFOHEADER& header)
{
    if (header.biBitCount > 8) {
        if (header.biCompression == BI_BITFIELDS)
            return 3 * sizeof(DWORD);
        return header.biSize > sizeof(BITMAPINFOHEADER) ? header.biSize - sizeof(BITMAPINFOHEADER) : 0;
    }
    ULONG entries = (header.biClrUsed == 0 || header.biClrUsed > 256) ? (1u << header.biBitCount) : header.biClrUsed;
    return entries * sizeof(RGBQUAD);
}

// Copies the smallest of the size the header calls for, the room in the target and the room in the
// source. A cut copy still returns S_OK; a caller that needs to know reads *copied. Null pointers
// matter only when there is something to copy.
HRESULT CopyPaletteOrMasks(BYTE* target, ULONG targetRoom, const BYTE* source, ULONG sourceRoom,
                           const BITMAPINFOHEADER& header, ULONG* copied)
{
    ULONG n = PaletteOrMasksSize(header);
    if (n > targetRoom)
        n = targetRoom;
    if (n > sourceRoom)
        n = sourceRoom;
    if (copied)
        *copied = 0;
    if (n == 0)
        return S_OK;
    if (!target || !source)
        return E_POINTER;
    memcpy(target, source, n);
    if (copied)
        *copied = n;
    return S_OK;
}

HRESULT VideoInfo2ToVideoInfo(VIDEOINFOHEADER* out, const VIDEOINFOHEADER2* in, BOOL applyAspect, BOOL copyExtra,
                              ULONG outLen, ULONG inLen)
{
    if (!out || !in)
        return E_POINTER;
    // Also keeps the room subtractions in the copyExtra branch from wrapping around.
    if (outLen < sizeof(VIDEOINFOHEADER) || inLen < sizeof(VIDEOINFOHEADER2))
        return E_INVALIDARG;
    memcpy(out, in, COMMON_VIDEOINFO_BYTES);
    out->bmiHeader = in->bmiHeader;
    LONG arX = (LONG)in->dwPictAspectRatioX;
    LONG arY = (LONG)in->dwPictAspectRatioY;
    if (applyAspect && arX > 0 && arY > 0 &&
        ApplyPictureAspect(&out->bmiHeader.biWidth, &out->bmiHeader.biHeight, arX, arY) == S_OK) {
        // The resized picture needs a new image size, and the rectangles still describe the old
        // one; all zeros stands for the whole picture.
        out->bmiHeader.biSizeImage = GetBitmapSize(&out->bmiHeader);
        memset(&out->rcSource, 0, sizeof out->rcSource);
        memset(&out->rcTarget, 0, sizeof out->rcTarget);
    }
    if (copyExtra)
        return CopyPaletteOrMasks((BYTE*)out + sizeof(VIDEOINFOHEADER), outLen - sizeof(VIDEOINFOHEADER),
                                  (const BYTE*)in + sizeof(VIDEOINFOHEADER2), inLen - sizeof(VIDEOINFOHEADER2),
                                  in->bmiHeader);
    return S_OK;
}

HRESULT VideoInfoToVideoInfo2(VIDEOINFOHEADER2* out, const VIDEOINFOHEADER* in, BOOL copyExtra, ULONG outLen,
                              ULONG inLen)
{
    if (!out || !in)
        return E_POINTER;
    if (outLen < sizeof(VIDEOINFOHEADER2) || inLen < sizeof(VIDEOINFOHEADER))
        return E_INVALIDARG;
    // Clears the fields VIDEOINFOHEADER has no counterpart for, such as the interlace and control
    // flags. It must come before the copies.
    memset(out, 0, sizeof *out);
    memcpy(out, in, COMMON_VIDEOINFO_BYTES);
    out->bmiHeader = in->bmiHeader;
    LONG width, height;
    // The picture's own size serves as its aspect, which amounts to square pixels: 720 x 480 is
    // stored as 720:480, unreduced.
    GetPictureSize(in->rcTarget, in->bmiHeader, &width, &height);
    out->dwPictAspectRatioX = (DWORD)width;
    out->dwPictAspectRatioY = (DWORD)height;
    if (copyExtra)
        return CopyPaletteOrMasks((BYTE*)out + sizeof(VIDEOINFOHEADER2), outLen - sizeof(VIDEOINFOHEADER2),
                                  (const BYTE*)in + sizeof(VIDEOINFOHEADER), inLen - sizeof(VIDEOINFOHEADER),
                                  in->bmiHeader);
    return S_OK;
}

bool IsVideoFormatType(const GUID& formatType)
{
    return formatType == FORMAT_VideoInfo || formatType == FORMAT_VideoInfo2 || formatType == FORMAT_MPEG2Video ||
           formatType == FORMAT_MPEGVideo || formatType == FORMAT_QGRYVideoInfo;
}

// Finds the header inside the format block, at offset 48 or 72 depending on the format type. The
// result points into the type's block and is valid only as long as that block. A missing block, an
// unknown format type or a length below the type's minimum gives null.
const BITMAPINFOHEADER* GetBitmapHeaderOfFormat(const AM_MEDIA_TYPE* type)
{
    if (!type || !type->pbFormat)
        return nullptr;
    ULONG offset, minimum;
    if (type->formattype == FORMAT_VideoInfo)
        offset = VIDEOINFO_HEADER_OFFSET, minimum = VIDEOINFO_MIN_SIZE;
    else if (type->formattype == FORMAT_VideoInfo2)
        offset = VIDEOINFO2_HEADER_OFFSET, minimum = VIDEOINFO2_MIN_SIZE;
    else if (type->formattype == FORMAT_MPEG2Video)
        offset = VIDEOINFO2_HEADER_OFFSET, minimum = MPEG2VIDEOINFO_MIN_SIZE;
    else if (type->formattype == FORMAT_MPEGVideo)
        offset = VIDEOINFO_HEADER_OFFSET, minimum = MPEG1VIDEOINFO_MIN_SIZE;
    else if (type->formattype == FORMAT_QGRYVideoInfo)
        offset = VIDEOINFO_HEADER_OFFSET, minimum = QGRYVIDEOINFO_MIN_SIZE;
    else
        return nullptr;
    if (type->cbFormat < minimum)
        return nullptr;
    return (const BITMAPINFOHEADER*)(type->pbFormat + offset);
}

// A non-empty target rectangle takes precedence over the header. The height from the header is
// returned without its sign.
void GetPictureSize(const RECT& rcTarget, const BITMAPINFOHEADER& header, LONG* width, LONG* height)
{
    if (!RectIsEmpty(rcTarget)) {
        *width = rcTarget.right - rcTarget.left;
        *height = rcTarget.bottom - rcTarget.top;
        return;
    }
    *width = header.biWidth;
    *height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
}

HRESULT GetVideoFormatParts(const AM_MEDIA_TYPE* type, VideoFormatParts* parts)
{
    if (!parts)
        return E_POINTER;
    const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
    if (!header)
        return E_INVALIDARG;
    // Valid for all five format types, as these three fields lie at the same offsets in each.
    const VIDEOINFOHEADER* common = (const VIDEOINFOHEADER*)type->pbFormat;
    parts->rcSource = common->rcSource;
    parts->rcTarget = common->rcTarget;
    parts->AvgTimePerFrame = common->AvgTimePerFrame;
    parts->pHeader = header;
    // Bytes from the header to the end of the block, including whatever follows the header. A bare
    // 88-byte VIDEOINFOHEADER block gives 88 - 48 = 40.
    parts->nHeaderRoom = type->cbFormat - (ULONG)((const BYTE*)header - type->pbFormat);
    if (type->formattype == FORMAT_VideoInfo2 || type->formattype == FORMAT_MPEG2Video) {
        const VIDEOINFOHEADER2* vih2 = (const VIDEOINFOHEADER2*)type->pbFormat;
        parts->nAspectX = (LONG)vih2->dwPictAspectRatioX;
        parts->nAspectY = (LONG)vih2->dwPictAspectRatioY;
    } else
        GetPictureSize(common->rcTarget, *header, &parts->nAspectX, &parts->nAspectY);
    return S_OK;
}

// Compares what the blocks describe, not their format types, so a VIDEOINFOHEADER can match a
// VIDEOINFOHEADER2. Major type and subtype are not looked at. A block that cannot be read equals
// nothing, not even itself.
bool VideoFormatsEquivalent(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b)
{
    VideoFormatParts pa, pb;
    if (FAILED(GetVideoFormatParts(a, &pa)) || FAILED(GetVideoFormatParts(b, &pb)))
        return false;
    // Cross-multiplied in 64 bits, so unreduced ratios match: for 4:3 and 720:540 both products
    // are 2160.
    if ((LONGLONG)pa.nAspectX * pb.nAspectY != (LONGLONG)pb.nAspectX * pa.nAspectY)
        return false;
    const BITMAPINFOHEADER& ha = *pa.pHeader;
    const BITMAPINFOHEADER& hb = *pb.pHeader;
    if (ha.biWidth != hb.biWidth || Abs64(ha.biHeight) != Abs64(hb.biHeight) || ha.biBitCount != hb.biBitCount ||
        ha.biCompression != hb.biCompression)
        return false;
    if ((ha.biHeight < 0) != (hb.biHeight < 0) && !SignFreeCompression(ha.biCompression))
        return false;
    if (ha.biCompression == FOURCC_QGRY) {
        // Compares the data behind the standard header, up to the longer biSize but no further
        // than byte 84. Both blocks must really hold that many bytes before they are read.
        ULONG end = ha.biSize > hb.biSize ? ha.biSize : hb.biSize;
        if (end > 84)
            end = 84;
        if (end > sizeof(BITMAPINFOHEADER)) {
            if (pa.nHeaderRoom < end || pb.nHeaderRoom < end)
                return false;
            ULONG start = sizeof(BITMAPINFOHEADER);
            if (memcmp((const BYTE*)&ha + start, (const BYTE*)&hb + start, end - start) != 0)
                return false;
        }
    }
    REFERENCE_TIME ta = FrameTimeOrDefault(pa.AvgTimePerFrame);
    REFERENCE_TIME tb = FrameTimeOrDefault(pb.AvgTimePerFrame);
    // One unit of 100 ns is allowed for rounding: 333333 matches 333334 but not 333335.
    if (ta - tb > 1 || tb - ta > 1)
        return false;
    return RectsAgree(pa.rcSource, ha, pb.rcSource, hb) && RectsAgree(pa.rcTarget, ha, pb.rcTarget, hb);
}

bool PictureAspectMatches(const AM_MEDIA_TYPE* type)
{
    if (!type || (type->formattype != FORMAT_VideoInfo2 && type->formattype != FORMAT_MPEG2Video))
        return false;
    const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
    if (!header)
        return false;
    const VIDEOINFOHEADER2* vih2 = (const VIDEOINFOHEADER2*)type->pbFormat;
    LONG width, height;
    GetPictureSize(vih2->rcTarget, *header, &width, &height);
    // True when the stored aspect equals the shape of the picture itself. 16:9 on 1280 x 720
    // matches, as 9 * 1280 = 16 * 720 = 11520; 4:3 on 720 x 480 does not, with 2160 against 1920.
    return (LONGLONG)vih2->dwPictAspectRatioY * width == (LONGLONG)vih2->dwPictAspectRatioX * height;
}

// Leaves the type as it is and returns a new block, which the caller frees with CoTaskMemFree. A
// VIDEOINFOHEADER2 block of 112 + 1024 palette bytes becomes one of 88 + 1024. Once the three
// pointers are accepted, a failure leaves *block null and *length 0.
HRESULT ToVideoInfoFormat(const AM_MEDIA_TYPE* type, BYTE** block, ULONG* length)
{
    if (!type || !block || !length)
        return E_POINTER;
    *block = nullptr;
    *length = 0;
    if (!type->pbFormat || type->cbFormat == 0)
        return E_POINTER;
    ULONG fixed;
    if (type->formattype == FORMAT_VideoInfo2)
        fixed = sizeof(VIDEOINFOHEADER2);
    else if (type->formattype == FORMAT_MPEG2Video)
        fixed = sizeof(MPEG2VIDEOINFO);
    else
        return E_INVALIDARG;
    if (type->cbFormat < fixed)
        return E_INVALIDARG;
    ULONG extra = type->cbFormat - fixed;
    ULONG total = sizeof(VIDEOINFOHEADER) + extra;
    BYTE* out = (BYTE*)CoTaskMemAlloc(total);
    if (!out)
        return E_OUTOFMEMORY;
    VideoInfo2ToVideoInfo((VIDEOINFOHEADER*)out, (const VIDEOINFOHEADER2*)type->pbFormat, FALSE, FALSE);
    memcpy(out + sizeof(VIDEOINFOHEADER), type->pbFormat + fixed, extra);
    *block = out;
    *length = total;
    return S_OK;
}

// Converts the type in place. Failures are found before the type is touched, so it then keeps its
// old block and format type.
HRESULT VideoInfo2ToVideoInfoType(MediaType* type)
{
    if (!type)
        return E_POINTER;
    if (!type->pbFormat || type->cbFormat == 0)
        return E_POINTER;
    // The header already lies at the VIDEOINFOHEADER offset here, so the block stays and only the
    // format type changes.
    if (type->formattype == FORMAT_QGRYVideoInfo) {
        type->SetFormatType(&FORMAT_VideoInfo);
        return S_OK;
    }
    const VIDEOINFOHEADER2* in = (const VIDEOINFOHEADER2*)type->pbFormat;
    const BYTE* tail;
    ULONG tailLength;
    if (type->formattype == FORMAT_VideoInfo2) {
        if (type->cbFormat < VIDEOINFO2_MIN_SIZE)
            return E_INVALIDARG;
        tail = type->pbFormat + VIDEOINFO2_MIN_SIZE;
        tailLength = type->cbFormat - VIDEOINFO2_MIN_SIZE;
    } else if (type->formattype == FORMAT_MPEG2Video) {
        if (type->cbFormat < MPEG2VIDEOINFO_MIN_SIZE)
            return E_INVALIDARG;
        const MPEG2VIDEOINFO* mpeg2 = (const MPEG2VIDEOINFO*)type->pbFormat;
        tail = type->pbFormat + MPEG2VIDEOINFO_MIN_SIZE;
        tailLength = type->cbFormat - MPEG2VIDEOINFO_MIN_SIZE;
        // The smaller of the stated sequence header length and the bytes present, so a wrong count
        // cannot lead past the block.
        if (mpeg2->cbSequenceHeader < tailLength)
            tailLength = mpeg2->cbSequenceHeader;
    } else
        return E_INVALIDARG;
    ULONG total = sizeof(VIDEOINFOHEADER) + tailLength;
    BYTE* out = (BYTE*)CoTaskMemAlloc(total);
    if (!out)
        return E_OUTOFMEMORY;
    VIDEOINFOHEADER* vih = (VIDEOINFOHEADER*)out;
    VideoInfo2ToVideoInfo(vih, in, FALSE, FALSE);
    memcpy(out + sizeof(VIDEOINFOHEADER), tail, tailLength);
    // The sequence header now directly follows the bitmap header and is counted as part of it,
    // which is where PaletteOrMasksSize looks for extra data. A VIDEOINFOHEADER2 tail leaves
    // biSize alone.
    if (type->formattype == FORMAT_MPEG2Video)
        vih->bmiHeader.biSize += tailLength;
    // Comes after the last use of in and tail, which point into the old block.
    InstallBlock(type, out, total);
    type->SetFormatType(&FORMAT_VideoInfo);
    return S_OK;
}

// Divides both by their greatest common divisor: 1920:1080 has 120 and becomes 16:9. S_FALSE means
// the values were left alone, because one is below 2 or they share no divisor.
HRESULT ReduceFraction(LONG* x, LONG* y)
{
    if (!x || !y)
        return E_POINTER;
    if (*x < 2 || *y < 2)
        return S_FALSE;
    LONG g = (LONG)Gcd((ULONGLONG)*x, (ULONGLONG)*y);
    if (g < 2)
        return S_FALSE;
    *x /= g;
    *y /= g;
    return S_OK;
}

// Finds the pixel shape that makes a width x height picture fill the display size. 720 x 480 shown
// at 640 x 480 gives 307200:345600, and dividing by 38400 leaves 8:9.
HRESULT ReduceAspect(LONG* x, LONG* y, LONG width, LONG height, LONG displayWidth, LONG displayHeight)
{
    if (!x || !y)
        return E_POINTER;
    if (width <= 0 || height <= 0 || displayWidth <= 0 || displayHeight <= 0)
        return E_INVALIDARG;
    if (width == displayWidth && height == displayHeight) {
        *x = 1;
        *y = 1;
        return S_OK;
    }
    ULONGLONG ax = (ULONGLONG)height * (ULONGLONG)displayWidth;
    ULONGLONG ay = (ULONGLONG)width * (ULONGLONG)displayHeight;
    ULONGLONG g = Gcd(ax, ay);
    ax /= g;
    ay /= g;
    // Even reduced, the 64-bit products may be too large for the LONG results.
    if (ax > 0x7FFFFFFF || ay > 0x7FFFFFFF)
        return E_INVALIDARG;
    *x = (LONG)ax;
    *y = (LONG)ay;
    return S_OK;
}

// The two code sets yield different things: with mpeg2 the shape of the whole displayed picture,
// otherwise the shape of one pixel. S_FALSE leaves x and y unset, which includes code 1 with
// mpeg2.
HRESULT MpegAspectToRatio(LONG* x, LONG* y, int code, BOOL mpeg2)
{
    if (!x || !y)
        return E_POINTER;
    if (mpeg2) {
        static const LONG display[3][2] = {{4, 3}, {16, 9}, {221, 100}};
        if (code < 2 || code > 4)
            return S_FALSE;
        *x = display[code - 2][0];
        *y = display[code - 2][1];
        return S_OK;
    }
    static const LONG pel[14] = {10000, 6735, 7031,  7615,  8055,  8437,  8935,
                                 9375,  9815, 10255, 10695, 11250, 11575, 12015};
    if (code < 1 || code > 14)
        return S_FALSE;
    if (code == 1) {
        *x = 1;
        *y = 1;
        return S_OK;
    }
    *x = 10000;
    *y = pel[code - 1];
    return S_OK;
}

HRESULT MpegAspectToPictureSize(LONG* width, LONG* height, int code, BOOL mpeg2)
{
    if (!width || !height)
        return E_POINTER;
    LONG x, y;
    HRESULT hr = MpegAspectToRatio(&x, &y, code, mpeg2);
    // S_FALSE is passed on as well, because x and y hold nothing then; the size stays as it was.
    if (hr != S_OK)
        return hr;
    // A picture shape is applied to the size, a pixel shape stretches it. For 720 x 480, code 2
    // with mpeg2 (4:3) and code 12 without (10000:11250) both lead to 720 x 540.
    if (mpeg2)
        return ApplyPictureAspect(width, height, x, y);
    return GetPictureAspectRatio(width, height, *width, *height, x, y);
}

// Both pointers address the first row, and a negative stride walks down in memory from there.
// Strides of opposite sign therefore flip the picture vertically. Only rowBytes of each row are
// written, so padding in the target is kept. The areas must not overlap, as memcpy is used.
HRESULT CopyPlaneRows(BYTE* target, LONG targetStride, const BYTE* source, LONG sourceStride, DWORD rowBytes,
                      DWORD rows)
{
    // Must come first: rows - 1 below would wrap around for 0 rows.
    if (rowBytes == 0 || rows == 0)
        return S_OK;
    if (!target || !source)
        return E_POINTER;
    if (targetStride == sourceStride && (LONGLONG)Abs64(targetStride) == (LONGLONG)rowBytes) {
        // Contiguous rows: one copy, starting at the lowest address.
        ptrdiff_t first = targetStride < 0 ? (ptrdiff_t)targetStride * (ptrdiff_t)(rows - 1) : 0;
        // With a stride of -1920 and 1080 rows, first is -1920 * 1079 = -2071680, the start of the
        // last row.
        memcpy(target + first, source + first, (size_t)rowBytes * rows);
        return S_OK;
    }
    for (DWORD row = 0; row < rows; ++row)
        memcpy(target + (ptrdiff_t)targetStride * (ptrdiff_t)row, source + (ptrdiff_t)sourceStride * (ptrdiff_t)row,
               rowBytes);
    return S_OK;
}
