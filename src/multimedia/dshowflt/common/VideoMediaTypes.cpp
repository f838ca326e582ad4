/*
 * Builds DirectShow video media types for a given colour space, reads size, frame time, aspect and
 * palette out of existing ones, edits them in place, and decides which types a filter accepts.
 * Readers and editors first get the bitmap header through GetBitmapHeaderOfFormat or a similar
 * length check, and only then touch the block. The code relies on the supported format blocks
 * sharing one layout from the rectangles up to the frame time; after that the bitmap header sits
 * at one of two offsets, with a palette or colour masks behind it. Functions that replace a block
 * finish the new one before giving up the old, so a failed allocation leaves the type unchanged.
 */
#include "VideoMediaTypes.h"
#include "BitmapSize.h"
#include "MediaType.h"
#include <uuids.h>
#include <vfwmsgs.h>
#include <mmreg.h>
#include <string.h>
#include <stddef.h>

namespace {

// 48 in a VIDEOINFOHEADER and 72 in a VIDEOINFOHEADER2: the second structure puts 24 bytes of
// interlace, copy-protection, aspect and control fields between the frame time and the bitmap
// header.
constexpr ULONG VIH_HEADER_OFFSET = offsetof(VIDEOINFOHEADER, bmiHeader);
constexpr ULONG VIH2_HEADER_OFFSET = offsetof(VIDEOINFOHEADER2, bmiHeader);
// Taken from VIDEOINFOHEADER but valid for VIDEOINFOHEADER2 too, because both structures are
// identical up to and including this member.
constexpr ULONG FRAME_TIME_OFFSET = offsetof(VIDEOINFOHEADER, AvgTimePerFrame);
// In units of 100 ns, so about 30 frames per second.
constexpr REFERENCE_TIME DEFAULT_FRAME_TIME = 333333;
constexpr ULONG BITMAP_HEADER_SIZE = sizeof(BITMAPINFOHEADER);

// The 16 colours of the standard system palette, as red, green, blue.
const BYTE kPalette16[16][3] = {
    {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
    {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
    {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
};

// RGBQUAD holds blue first in memory, so the members are set by name while callers pass red,
// green, blue.
RGBQUAD Quad(BYTE r, BYTE g, BYTE b)
{
    RGBQUAD q;
    q.rgbRed = r;
    q.rgbGreen = g;
    q.rgbBlue = b;
    q.rgbReserved = 0;
    return q;
}

// The fixed 256-colour palette: the 16 system colours, a 6 x 6 x 6 colour
// cube and 24 greys between the cube's levels.
void FillPalette256(RGBQUAD* out)
{
    // Runs to 16 + 216 + 24 = 256, so out must have room for 256 entries.
    int n = 0;
    for (int i = 0; i < 16; i++)
        out[n++] = Quad(kPalette16[i][0], kPalette16[i][1], kPalette16[i][2]);
    // The steps of 51 give the levels 0, 51, 102, 153, 204 and 255. A cube colour lands at 16 +
    // 36r + 6g + b, so pure red (5, 0, 0) is entry 196.
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 6; g++)
            for (int b = 0; b < 6; b++)
                out[n++] = Quad((BYTE)(r * 51), (BYTE)(g * 51), (BYTE)(b * 51));
    // Entries 232 to 255, with grey values 8, 18 and so on up to 238.
    for (int i = 0; i < 24; i++) {
        BYTE v = (BYTE)(8 + i * 10);
        out[n++] = Quad(v, v, v);
    }
}

// What follows the bitmap header of a built type.
ULONG ExtraBytesOf(ColorSpace space)
{
    // These lengths must match what FillExtra writes for the same colour space, since
    // BuildVideoMediaType allocates by this function and fills by the other: 12 bytes of masks, or
    // 1024, 64 or 8 bytes of palette.
    switch (space) {
    case COLORSPACE_RGB565:
    case COLORSPACE_RGB555: return 3 * sizeof(DWORD);
    case COLORSPACE_RGB8_GREY:
    case COLORSPACE_RGB8: return 256 * sizeof(RGBQUAD);
    case COLORSPACE_RGB4_GREY:
    case COLORSPACE_RGB4: return 16 * sizeof(RGBQUAD);
    case COLORSPACE_RGB1_BW:
    case COLORSPACE_RGB1: return 2 * sizeof(RGBQUAD);
    default: return 0;
    }
}

// Writes the masks or palette straight after the bitmap header. The room behind extra must be at
// least ExtraBytesOf(space); for a colour space without extra bytes nothing is written.
void FillExtra(BYTE* extra, ColorSpace space)
{
    DWORD* masks = (DWORD*)extra;
    RGBQUAD* palette = (RGBQUAD*)extra;
    switch (space) {
    case COLORSPACE_RGB565: masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F; break;
    case COLORSPACE_RGB555: masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F; break;
    case COLORSPACE_RGB8_GREY:
        for (int i = 0; i < 256; i++)
            palette[i] = Quad((BYTE)i, (BYTE)i, (BYTE)i);
        break;
    case COLORSPACE_RGB8: FillPalette256(palette); break;
    case COLORSPACE_RGB4_GREY:
        // 17 is 255 / 15, so the 16 greys run evenly from 0 to 255 and pass PaletteIsGreyRamp.
        for (int i = 0; i < 16; i++)
            palette[i] = Quad((BYTE)(i * 17), (BYTE)(i * 17), (BYTE)(i * 17));
        break;
    case COLORSPACE_RGB4:
        for (int i = 0; i < 16; i++)
            palette[i] = Quad(kPalette16[i][0], kPalette16[i][1], kPalette16[i][2]);
        break;
    case COLORSPACE_RGB1_BW:
        palette[0] = Quad(0, 0, 0);
        palette[1] = Quad(0xFF, 0xFF, 0xFF);
        break;
    // Dark blue and yellow, which keeps this palette from being taken for a grey ramp, unlike the
    // black and white one above.
    case COLORSPACE_RGB1:
        palette[0] = Quad(0x00, 0x00, 0x80);
        palette[1] = Quad(0xFF, 0xFF, 0x00);
        break;
    default: break;
    }
}

// The palette of a FORMAT_VideoInfo or FORMAT_VideoInfo2 block; null when the
// header has none or the block does not hold it.
const RGBQUAD* PaletteOfBlock(const BYTE* block, ULONG length, ULONG headerOffset, int* entries)
{
    // The header may be read only once the block is known to contain it. Callers may therefore
    // pass a null block or any length.
    if (!block || length < headerOffset + BITMAP_HEADER_SIZE)
        return nullptr;
    const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)(block + headerOffset);
    if (header->biBitCount > 8)
        return nullptr;
    // The palette must fit as a whole. An 8-bit VIDEOINFOHEADER block with biClrUsed 0 needs 48 +
    // 40 + 1024 = 1112 bytes; with biClrUsed 16 it needs 152. The sum is made in 64 bits so that
    // it cannot wrap.
    ULONG n = PaletteEntryCount(*header);
    if (n == 0 || (ULONGLONG)headerOffset + BITMAP_HEADER_SIZE + n * sizeof(RGBQUAD) > length)
        return nullptr;
    *entries = (int)n;
    return (const RGBQUAD*)(block + headerOffset + BITMAP_HEADER_SIZE);
}

// 0 means that the format type is not searched for a palette or masks. No real header has that
// offset, so callers can test for it.
ULONG HeaderOffsetOfPalettedType(const AM_MEDIA_TYPE* type)
{
    if (type->formattype == FORMAT_VideoInfo)
        return VIH_HEADER_OFFSET;
    if (type->formattype == FORMAT_VideoInfo2)
        return VIH2_HEADER_OFFSET;
    return 0;
}

// An MPEG2VIDEOINFO begins with a complete VIDEOINFOHEADER2, so both can be read and written
// through that structure.
bool IsVideoInfo2Shaped(const GUID& formatType)
{
    return formatType == FORMAT_VideoInfo2 || formatType == FORMAT_MPEG2Video;
}

LONG AbsHeight(LONG h)
{
    return h < 0 ? -h : h;
}

}  // namespace

// A biClrUsed from 1 to 256 wins whatever the bit count, so a 24-bit header can also yield a
// count; PaletteOfBlock therefore checks the bit count first. Otherwise the depth decides: 8 bits
// give 256 entries, 4 bits 16, 1 bit 2, and more than 8 bits none.
ULONG PaletteEntryCount(const BITMAPINFOHEADER& header)
{
    if (header.biClrUsed >= 1 && header.biClrUsed <= 256)
        return header.biClrUsed;
    if (header.biBitCount <= 8)
        return 1u << header.biBitCount;
    return 0;
}

// Tests for an even rise from black to white. A null palette or fewer than two entries is no ramp,
// which also keeps n - 1 from being zero in the division below.
BOOL PaletteIsGreyRamp(const RGBQUAD* entries, int n)
{
    if (!entries || n < 2)
        return FALSE;
    for (int i = 0; i < n; i++) {
        const RGBQUAD& e = entries[i];
        if (e.rgbRed != e.rgbGreen || e.rgbRed != e.rgbBlue)
            return FALSE;
        // With 16 entries, entry 8 is expected at 8 * 255 / 15 = 136, and 134 to 138 pass. The
        // tolerance of 2 admits palettes that were rounded differently; a ramp from white to black
        // fails at its first entry.
        int expected = i * 255 / (n - 1);
        int diff = (int)e.rgbRed - expected;
        if (diff < -2 || diff > 2)
            return FALSE;
    }
    return TRUE;
}

// length is that of the whole block, palette included; a bare 88-byte header gives FALSE.
// PaletteOfBlock's null result goes straight on, as the entry test accepts null.
BOOL PaletteIsGreyRamp(const VIDEOINFOHEADER* format, ULONG length)
{
    int n = 0;
    const RGBQUAD* palette = PaletteOfBlock((const BYTE*)format, length, VIH_HEADER_OFFSET, &n);
    return PaletteIsGreyRamp(palette, n);
}

BOOL PaletteIsGreyRamp(const VIDEOINFOHEADER2* format, ULONG length)
{
    int n = 0;
    const RGBQUAD* palette = PaletteOfBlock((const BYTE*)format, length, VIH2_HEADER_OFFSET, &n);
    return PaletteIsGreyRamp(palette, n);
}

BOOL PaletteIsGreyRamp(const AM_MEDIA_TYPE* type)
{
    if (!type || !type->pbFormat)
        return FALSE;
    if (type->formattype == FORMAT_VideoInfo)
        return PaletteIsGreyRamp((const VIDEOINFOHEADER*)type->pbFormat, type->cbFormat);
    if (type->formattype == FORMAT_VideoInfo2)
        return PaletteIsGreyRamp((const VIDEOINFOHEADER2*)type->pbFormat, type->cbFormat);
    return FALSE;
}

// TRUE only for a depth of at most 8 bits whose entire palette lies inside the block; a truncated
// palette counts as none.
BOOL HasFullPalette(const AM_MEDIA_TYPE* type)
{
    if (!type)
        return FALSE;
    ULONG offset = HeaderOffsetOfPalettedType(type);
    int n = 0;
    return offset != 0 && PaletteOfBlock(type->pbFormat, type->cbFormat, offset, &n) != nullptr;
}

// The caller chooses the block layout by setting type->formattype beforehand; it is an input here
// and stays as it is. Each error return comes before the type is first changed.
HRESULT BuildVideoMediaType(MediaType* type, const GUID* subtype, LONG width, LONG height, REFERENCE_TIME frameTime,
                            ColorSpace space)
{
    if (!type)
        return E_POINTER;
    WORD bits = 0;
    DWORD compression = 0;
    HRESULT hr = ColorSpaceBitmapFormat(space, &bits, &compression);
    if (FAILED(hr))
        return hr;
    bool vih2;
    if (type->formattype == FORMAT_VideoInfo)
        vih2 = false;
    else if (type->formattype == FORMAT_VideoInfo2)
        vih2 = true;
    else
        return VFW_E_TYPE_NOT_ACCEPTED;
    DWORD imageSize = ColorSpaceImageSize(space, width, height);
    if (imageSize == 0)
        return E_INVALIDARG;

    ULONG headerOffset = vih2 ? VIH2_HEADER_OFFSET : VIH_HEADER_OFFSET;
    ULONG extraBytes = ExtraBytesOf(space);
    ULONG length = headerOffset + BITMAP_HEADER_SIZE + extraBytes;
    BYTE* block = (BYTE*)CoTaskMemAlloc(length);
    if (!block)
        return E_OUTOFMEMORY;
    // Zeroing settles the fields not set below, among them the error rate, the interlace flags and
    // biClrUsed. A biClrUsed of 0 stands for a full palette, which agrees with the number of
    // entries FillExtra writes.
    memset(block, 0, length);

    // The members set through this pointer have the same offsets in both structures, so one piece
    // of code serves both.
    VIDEOINFOHEADER* common = (VIDEOINFOHEADER*)block;
    // Rectangles need a positive height, while biHeight further down keeps the sign that marks a
    // top-down bitmap.
    LONG rows = AbsHeight(height);
    SetRect(&common->rcSource, 0, 0, width, rows);
    common->rcTarget = common->rcSource;
    if (frameTime > 0) {
        // Bytes per frame times 8 bits times 10,000,000 units per second, divided by the frame
        // time. An image of 1,228,800 bytes at 333333 gives 294,912,294 bits per second. The
        // 64-bit product and the cap prevent a very short frame time from wrapping the 32-bit
        // field.
        ULONGLONG rate = (ULONGLONG)imageSize * 80000000ULL / (ULONGLONG)frameTime;
        common->dwBitRate = rate > 0xFFFFFFFFULL ? 0xFFFFFFFF : (DWORD)rate;
    }
    common->AvgTimePerFrame = frameTime;
    if (vih2) {
        VIDEOINFOHEADER2* v2 = (VIDEOINFOHEADER2*)block;
        // An aspect equal to the picture size means square samples.
        v2->dwPictAspectRatioX = (DWORD)width;
        v2->dwPictAspectRatioY = (DWORD)rows;
    }
    BITMAPINFOHEADER* header = (BITMAPINFOHEADER*)(block + headerOffset);
    header->biSize = BITMAP_HEADER_SIZE;
    header->biWidth = width;
    header->biHeight = height;
    header->biPlanes = 1;
    header->biBitCount = bits;
    header->biCompression = compression;
    header->biSizeImage = imageSize;
    FillExtra(block + headerOffset + BITMAP_HEADER_SIZE, space);

    // Nothing can fail from here on. The reset has to come before pbFormat is assigned, so that it
    // acts on the old block; afterwards the type owns the new one.
    type->ResetFormatBuffer();
    type->pbFormat = block;
    type->cbFormat = length;
    type->majortype = MEDIATYPE_Video;
    // A null subtype selects the usual one for the colour space. A given subtype is stored without
    // being compared with space.
    type->subtype = subtype ? *subtype : ColorSpaceSubtype(space);
    type->bTemporalCompression = FALSE;
    type->SetSampleSize(imageSize);
    return S_OK;
}

// Reduces a supported video format to a plain VIDEOINFOHEADER. An unsupported format type gives
// VFW_E_INVALID_MEDIA_TYPE, a missing or short block E_INVALIDARG. Palette or masks go to the
// separate buffer extra, because out has no room behind its header.
HRESULT VideoInfoOfMediaType(const AM_MEDIA_TYPE* type, VIDEOINFOHEADER* out, BYTE* extra, ULONG extraRoom,
                             ULONG* extraCopied)
{
    if (!type || !out)
        return E_POINTER;
    if (extraCopied)
        *extraCopied = 0;
    if (!IsVideoFormatType(type->formattype))
        return VFW_E_INVALID_MEDIA_TYPE;
    const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
    if (!header)
        return E_INVALIDARG;
    if (IsVideoInfo2Shaped(type->formattype)) {
        // No aspect correction, so the bitmap keeps its stored size; no extra bytes, because they
        // are copied below.
        HRESULT hr = VideoInfo2ToVideoInfo(out, (const VIDEOINFOHEADER2*)type->pbFormat, FALSE, FALSE);
        if (FAILED(hr))
            return hr;
    } else
        memcpy(out, type->pbFormat, sizeof(VIDEOINFOHEADER));
    if (extra) {
        const BYTE* after = (const BYTE*)header + BITMAP_HEADER_SIZE;
        // What the block holds after the 40-byte header. The header was found inside the block, so
        // this cannot go below zero: a 1112-byte VIDEOINFOHEADER block leaves 1024.
        ULONG room = type->cbFormat - (ULONG)(after - type->pbFormat);
        return CopyPaletteOrMasks(extra, extraRoom, after, room, *header, extraCopied);
    }
    return S_OK;
}

// Counterpart of VideoInfoOfMediaType with the same checks and errors. Formats that carry no
// picture aspect get their picture size as the aspect from VideoInfoToVideoInfo2.
HRESULT VideoInfo2OfMediaType(const AM_MEDIA_TYPE* type, VIDEOINFOHEADER2* out, BYTE* extra, ULONG extraRoom,
                              ULONG* extraCopied)
{
    if (!type || !out)
        return E_POINTER;
    if (extraCopied)
        *extraCopied = 0;
    if (!IsVideoFormatType(type->formattype))
        return VFW_E_INVALID_MEDIA_TYPE;
    const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
    if (!header)
        return E_INVALIDARG;
    if (IsVideoInfo2Shaped(type->formattype))
        memcpy(out, type->pbFormat, sizeof(VIDEOINFOHEADER2));
    else {
        HRESULT hr = VideoInfoToVideoInfo2(out, (const VIDEOINFOHEADER*)type->pbFormat, FALSE);
        if (FAILED(hr))
            return hr;
    }
    if (extra) {
        const BYTE* after = (const BYTE*)header + BITMAP_HEADER_SIZE;
        ULONG room = type->cbFormat - (ULONG)(after - type->pbFormat);
        return CopyPaletteOrMasks(extra, extraRoom, after, room, *header, extraCopied);
    }
    return S_OK;
}

// Reports the bitmap size and the shown size separately: a bitmap 736 wide with a target rectangle
// 720 wide gives 736 and 720. Any output may be null, and none is written on failure.
HRESULT VideoSizeOfMediaType(const AM_MEDIA_TYPE* type, LONG* width, LONG* height, LONG* targetWidth,
                             LONG* targetHeight)
{
    if (!type)
        return E_POINTER;
    if (!type->pbFormat || type->cbFormat == 0)
        return E_UNEXPECTED;
    VideoFormatParts parts;
    if (FAILED(GetVideoFormatParts(type, &parts)))
        return E_INVALIDARG;
    LONG w = parts.pHeader->biWidth;
    LONG h = AbsHeight(parts.pHeader->biHeight);
    LONG tw, th;
    GetPictureSize(parts.rcTarget, *parts.pHeader, &tw, &th);
    if (width)
        *width = w;
    if (height)
        *height = h;
    if (targetWidth)
        *targetWidth = tw;
    if (targetHeight)
        *targetHeight = th;
    return S_OK;
}

// The result is the shape of one sample, not of the whole picture: a 720 x 480 bitmap with a 640 x
// 480 target gives 480 * 640 : 720 * 480, which is 8:9. The aspect stored in a VIDEOINFOHEADER2
// plays no part.
HRESULT DisplayAspectOfMediaType(const AM_MEDIA_TYPE* type, LONG* x, LONG* y)
{
    if (!x || !y)
        return E_POINTER;
    LONG w, h, tw, th;
    HRESULT hr = VideoSizeOfMediaType(type, &w, &h, &tw, &th);
    if (FAILED(hr))
        return hr;
    return ReduceAspect(x, y, w, h, tw, th);
}

// Falls back to the default for a null type, an unusable block or a stored time that is not
// positive. The result is therefore above zero and can be divided by.
REFERENCE_TIME FrameTimeOfMediaType(const AM_MEDIA_TYPE* type, double* frameRate)
{
    REFERENCE_TIME t = DEFAULT_FRAME_TIME;
    if (type && GetBitmapHeaderOfFormat(type)) {
        REFERENCE_TIME stored = ((const VIDEOINFOHEADER*)type->pbFormat)->AvgTimePerFrame;
        if (stored > 0)
            t = stored;
    }
    // 29.97 frames per second stored rounded up; the usual value is 333666.
    if (t == 333667)
        t = 333666;
    if (frameRate)
        *frameRate = 10000000.0 / (double)t;
    return t;
}

// Stores the value unchecked; a zero or negative time is later read back as the default by
// FrameTimeOfMediaType. The bit rate is not recalculated.
HRESULT SetFrameTime(AM_MEDIA_TYPE* type, REFERENCE_TIME frameTime)
{
    if (!type)
        return E_POINTER;
    if (!GetBitmapHeaderOfFormat(type))
        return E_INVALIDARG;
    memcpy(type->pbFormat + FRAME_TIME_OFFSET, &frameTime, sizeof frameTime);
    return S_OK;
}

// mask lists the formats the caller can take. The subtype alone is not enough: the bitmap header
// has to agree with it.
HRESULT AcceptVideoMediaType(const AM_MEDIA_TYPE* type, DWORD mask)
{
    if (!type || type->majortype != MEDIATYPE_Video)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
    if (!header)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const GUID& st = type->subtype;
    WORD bits = header->biBitCount;
    DWORD compression = header->biCompression;
    // YUY2, UYVY and YUYV share chroma between two neighbouring pixels, and YV12 also between two
    // rows, so odd sizes are refused for them.
    bool evenWidth = (header->biWidth & 1) == 0;
    bool evenHeight = (AbsHeight(header->biHeight) & 1) == 0;
    // Stays false when no branch applies, so a subtype whose mask bit is clear is refused like an
    // unknown one.
    bool ok = false;
    // ARGB32 shares the RGB32 bit. In the branches below, 8-bit RGB must carry a grey ramp
    // palette, and the 16-bit RGB types must be BI_BITFIELDS; a BI_RGB header is refused.
    if ((mask & ACCEPT_RGB32) && (st == MEDIASUBTYPE_RGB32 || st == MEDIASUBTYPE_ARGB32))
        ok = bits == 32;
    else if ((mask & ACCEPT_RGB24) && st == MEDIASUBTYPE_RGB24)
        ok = bits == 24;
    else if ((mask & ACCEPT_RGB8_GREY) && st == MEDIASUBTYPE_RGB8)
        ok = bits == 8 && PaletteIsGreyRamp(type);
    else if ((mask & ACCEPT_RGB555) && st == MEDIASUBTYPE_RGB555)
        ok = bits == 16 && compression == BI_BITFIELDS;
    else if ((mask & ACCEPT_RGB565) && st == MEDIASUBTYPE_RGB565)
        ok = bits == 16 && compression == BI_BITFIELDS;
    else if (((mask & ACCEPT_YUY2) && st == MEDIASUBTYPE_YUY2) || ((mask & ACCEPT_UYVY) && st == MEDIASUBTYPE_UYVY) ||
             ((mask & ACCEPT_YUYV) && st == MEDIASUBTYPE_YUYV))
        ok = bits == 16 && evenWidth;
    else if ((mask & ACCEPT_YV12) && st == MEDIASUBTYPE_YV12)
        ok = bits == 12 && evenWidth && evenHeight;
    else if ((mask & ACCEPT_IYU2) && st == MEDIASUBTYPE_IYU2)
        ok = bits == 24;
    else if (st == MEDIASUBTYPE_QGRY) {
        // No mask bit governs this subtype; it is accepted whenever the type resolves to one of
        // these two colour spaces.
        ColorSpace space = ColorSpaceOfMediaType(type);
        ok = space == COLORSPACE_QGRY12 || space == COLORSPACE_QGRY16;
    }
    return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The block must hold a full WAVEFORMATEX in either mode. The any-format flag then ignores subtype
// and tag, while PCM needs both to match. With neither flag set, nothing is accepted.
HRESULT AcceptAudioMediaType(const AM_MEDIA_TYPE* type, DWORD flags)
{
    if (!type || type->majortype != MEDIATYPE_Audio || type->formattype != FORMAT_WaveFormatEx || !type->pbFormat ||
        type->cbFormat < sizeof(WAVEFORMATEX))
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (flags & ACCEPT_AUDIO_ANY_WAVEFORMAT)
        return S_OK;
    if (flags & ACCEPT_AUDIO_PCM) {
        const WAVEFORMATEX* wf = (const WAVEFORMATEX*)type->pbFormat;
        if ((type->subtype == MEDIASUBTYPE_PCM || type->subtype == MEDIASUBTYPE_WAVE) &&
            wf->wFormatTag == WAVE_FORMAT_PCM)
            return S_OK;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

// The pointer leads into the type's own block and is valid only as long as that block; the caller
// must not free it. Null comes with a length of 0. For BI_BITFIELDS in a VIDEOINFOHEADER, the
// block must have at least 88 + 12 = 100 bytes.
const BYTE* PaletteOrMasksOfFormat(const AM_MEDIA_TYPE* type, ULONG* length)
{
    if (length)
        *length = 0;
    if (!type || !type->pbFormat)
        return nullptr;
    ULONG offset = HeaderOffsetOfPalettedType(type);
    if (offset == 0 || type->cbFormat < offset + BITMAP_HEADER_SIZE)
        return nullptr;
    const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)(type->pbFormat + offset);
    ULONG n = PaletteOrMasksSize(*header);
    if (n == 0 || (ULONGLONG)offset + BITMAP_HEADER_SIZE + n > type->cbFormat)
        return nullptr;
    if (length)
        *length = n;
    return type->pbFormat + offset + BITMAP_HEADER_SIZE;
}

// The size is that of the shown picture, but the stride comes from the plane layout, so it cannot
// be derived from *width. All outputs are required and are written only after both lookups
// succeed.
HRESULT VisibleSizeAndStride(const AM_MEDIA_TYPE* type, LONG* width, LONG* height, LONG* stride)
{
    if (!type || !width || !height || !stride)
        return E_POINTER;
    ColorSpacePlanes planes;
    HRESULT hr = PlaneSizesOfMediaType(type, &planes);
    if (FAILED(hr))
        return hr;
    LONG tw, th;
    hr = VideoSizeOfMediaType(type, nullptr, nullptr, &tw, &th);
    if (FAILED(hr))
        return hr;
    *width = tw;
    *height = th;
    *stride = planes.nStride;
    return S_OK;
}

// A VIDEOINFOHEADER has no aspect field, so such a type is first rebuilt as a VIDEOINFOHEADER2.
// S_FALSE speaks of the ratio alone: a 640 x 480 type given 4:3 is converted and still returns
// S_FALSE, since 640 * 3 = 480 * 4.
HRESULT SetPictureAspect(MediaType* type, LONG x, LONG y)
{
    if (!type)
        return E_POINTER;
    if (x <= 0 || y <= 0)
        return E_INVALIDARG;
    if (type->formattype == FORMAT_VideoInfo) {
        if (!GetBitmapHeaderOfFormat(type))
            return E_INVALIDARG;
        // Palette or masks and whatever else follows the header move along unchanged. The check
        // above guarantees at least 88 bytes, so the subtraction cannot wrap; 1112 bytes become
        // 112 + 1024 = 1136.
        ULONG tail = type->cbFormat - sizeof(VIDEOINFOHEADER);
        ULONG length = sizeof(VIDEOINFOHEADER2) + tail;
        BYTE* block = (BYTE*)CoTaskMemAlloc(length);
        if (!block)
            return E_OUTOFMEMORY;
        VideoInfoToVideoInfo2((VIDEOINFOHEADER2*)block, (const VIDEOINFOHEADER*)type->pbFormat, FALSE);
        memcpy(block + sizeof(VIDEOINFOHEADER2), type->pbFormat + sizeof(VIDEOINFOHEADER), tail);
        // Both copies read the old block, so it may be reset only after them.
        type->ResetFormatBuffer();
        type->pbFormat = block;
        type->cbFormat = length;
        type->formattype = FORMAT_VideoInfo2;
    }
    // A type converted above passes this test; MPEG-1 and QGRY formats end here.
    if (!IsVideoInfo2Shaped(type->formattype) || !GetBitmapHeaderOfFormat(type))
        return E_INVALIDARG;
    VIDEOINFOHEADER2* v2 = (VIDEOINFOHEADER2*)type->pbFormat;
    // Cross products compare ratios without reducing them: a stored 16:9 equals a requested 32:18,
    // as both products are 288, and stays stored as 16:9. A stored 0:0 would match any request,
    // hence the test for a nonzero member.
    if ((ULONGLONG)v2->dwPictAspectRatioX * (ULONGLONG)y == (ULONGLONG)v2->dwPictAspectRatioY * (ULONGLONG)x &&
        v2->dwPictAspectRatioY != 0)
        return S_FALSE;
    v2->dwPictAspectRatioX = (DWORD)x;
    v2->dwPictAspectRatioY = (DWORD)y;
    return S_OK;
}

// A negative height is allowed and keeps the bitmap top-down. 0x80000000 is refused because its
// positive value does not fit a LONG. The picture aspect and bit rate are left as they are.
HRESULT SetVideoSize(AM_MEDIA_TYPE* type, LONG width, LONG height)
{
    if (!type)
        return E_POINTER;
    BITMAPINFOHEADER* header = (BITMAPINFOHEADER*)GetBitmapHeaderOfFormat(type);
    if (!header || width <= 0 || height == 0 || height == (LONG)0x80000000)
        return E_INVALIDARG;
    VIDEOINFOHEADER* common = (VIDEOINFOHEADER*)type->pbFormat;
    SetRect(&common->rcSource, 0, 0, width, AbsHeight(height));
    common->rcTarget = common->rcSource;
    header->biWidth = width;
    header->biHeight = height;
    // A known colour space gets the plane sizes BuildVideoMediaType uses (the
    // bitmap rule knows nothing of chroma planes or V210 rows); anything else
    // keeps the bitmap rule.
    ColorSpace space = ColorSpaceOfMediaType(type);
    DWORD size = space != COLORSPACE_UNKNOWN ? ColorSpaceImageSize(space, width, height) : 0;
    // Also reached when the colour space is known but yields no size. It works from the header, so
    // the new width and height must already be in it.
    if (size == 0)
        size = GetBitmapSize(header);
    header->biSizeImage = size;
    // Types with samples of varying size keep their lSampleSize, and a size of 0 is not passed on.
    if (type->bFixedSizeSamples && size != 0)
        type->lSampleSize = size;
    return S_OK;
}

// S_FALSE means there was nothing to do. Only the two formats that start with a VIDEOINFOHEADER2
// are converted; a QGRY type is refused here, although VideoInfo2ToVideoInfoType itself would
// relabel it.
HRESULT ConvertToVideoInfoInPlace(MediaType* type)
{
    if (!type)
        return E_POINTER;
    if (type->formattype == FORMAT_VideoInfo)
        return S_FALSE;
    if (!IsVideoInfo2Shaped(type->formattype))
        return E_INVALIDARG;
    return VideoInfo2ToVideoInfoType(type);
}
