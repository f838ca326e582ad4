/*
 * Converts media types between the DirectShow structure with its format block and the attribute
 * store of Media Foundation. Each direction picks a routine by format type; video formats share
 * one routine for their common fields, and those with interlace and aspect fields share a second.
 * Values that the other direction can derive from the subtype, or that are zero, are mostly left
 * out as attributes, so the fallbacks on the way back must match the conditions on the way out.
 * Lengths stored inside a block are limited to the bytes really there. Frame times and rates are
 * converted by a pair of public functions built to survive a round trip.
 */
#include "MediaTypeConversion.h"
#include "BitmapSize.h"
#include "MediaType.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <mmreg.h>
#include <uuids.h>
#include <mfapi.h>
#include <mferror.h>
#include <string.h>

namespace {

// Frame times count units of 100 ns.
constexpr ULONGLONG UNITS_PER_SECOND = 10000000;
// 10,000,000 x 1001 / 1000: the frame time of 1 frame per 1.001 s.
constexpr ULONGLONG NTSC_UNITS = 10010000;
constexpr ULONG WAVEFORMATEX_SIZE = sizeof(WAVEFORMATEX);                          // 18
constexpr ULONG PCMWAVEFORMAT_SIZE = sizeof(PCMWAVEFORMAT);                        // 16
constexpr ULONG WAVEFORMATEXTENSIBLE_SIZE = sizeof(WAVEFORMATEXTENSIBLE);          // 40
constexpr ULONG EXTENSIBLE_EXTRA = WAVEFORMATEXTENSIBLE_SIZE - WAVEFORMATEX_SIZE;  // 22
constexpr ULONG HEAAC_INFO_SIZE = sizeof(HEAACWAVEINFO) - WAVEFORMATEX_SIZE;       // 12
// The bitmap header sits at offset 48 in VIDEOINFOHEADER and at 72 in VIDEOINFOHEADER2, so code
// for both formats has to be told where it is.
constexpr ULONG VIH_HEADER_OFFSET = offsetof(VIDEOINFOHEADER, bmiHeader);
constexpr ULONG VIH2_HEADER_OFFSET = offsetof(VIDEOINFOHEADER2, bmiHeader);
constexpr ULONG BITMAP_HEADER_SIZE = sizeof(BITMAPINFOHEADER);
// Largest block length this conversion builds or accepts in an attribute.
constexpr ULONG MAX_BLOCK = 0x10000000;

// Euclid's algorithm: 48 and 18 go to 18 and 12, then 12 and 6, then 6 and 0, giving 6. When b is
// 0 the result is a, so FitRatio rules out zeros before it divides by the result.
ULONGLONG Gcd(ULONGLONG a, ULONGLONG b)
{
    while (b) {
        ULONGLONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// x:y reduced and, when still too large for 32 bits, scaled down to fit.
bool FitRatio(ULONGLONG x, ULONGLONG y, UINT32* n, UINT32* d)
{
    // *n and *d are written only on success. Mpeg1VideoToMF relies on this to keep its 1:1
    // default.
    if (x == 0 || y == 0)
        return false;
    ULONGLONG g = Gcd(x, y);
    x /= g;
    y /= g;
    // Halving both sides keeps the ratio nearly the same and loses low bits. With 8589934593:2 two
    // halvings are needed, which turn the 2 into 0; such a ratio cannot be expressed and is
    // refused below.
    while (x > 0xFFFFFFFFull || y > 0xFFFFFFFFull) {
        x >>= 1;
        y >>= 1;
    }
    if (x == 0 || y == 0)
        return false;
    *n = (UINT32)x;
    *d = (UINT32)y;
    return true;
}

// Whether frameTime is units / rate, truncated or rounded up, for the rate
// nearest to units / frameTime; that rate goes to *rate.
bool IsFrameTimeOf(ULONGLONG units, ULONGLONG frameTime, ULONGLONG* rate)
{
    // Rounds to the nearest whole rate: for 10,000,000 units and a frame time of 333,333 this is
    // 10,166,666 / 333,333 = 30. Then low is 333,333 and high 333,334, and either is accepted.
    // frameTime must not be 0.
    ULONGLONG r = (units + frameTime / 2) / frameTime;
    // A frame time of more than twice units rounds to 0, which would then be a divisor.
    if (r == 0)
        return false;
    ULONGLONG low = units / r;
    ULONGLONG high = (units + r - 1) / r;
    if (frameTime != low && frameTime != high)
        return false;
    *rate = r;
    return true;
}

bool HasBlock(const AM_MEDIA_TYPE& type)
{
    return type.pbFormat && type.cbFormat != 0;
}

// A rectangle with swapped edges counts as empty as well.
bool RectIsEmpty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// The biCompression that the subtype itself names: its FOURCC, or BI_RGB for
// the subtypes that are no FOURCC (RGB formats, MPEG-1 and MPEG-2 video).
DWORD CompressionOfSubtype(const GUID& subtype)
{
    return IsFourccSubtype(subtype) ? subtype.Data1 : BI_RGB;
}

// The bit count of an uncompressed subtype; 24, which this system writes for
// compressed formats, for every other.
WORD BitCountOfSubtype(const GUID& subtype)
{
    struct Entry
    {
        const GUID* subtype;
        WORD bits;
    };
    // These are bits per pixel as stored. The 4:2:0 formats have 8 bits of luma and, shared among
    // four pixels, two 8-bit chroma values, which makes 12.
    static const Entry table[] = {
        {&MEDIASUBTYPE_RGB1, 1},    {&MEDIASUBTYPE_RGB4, 4},   {&MEDIASUBTYPE_RGB8, 8},   {&MEDIASUBTYPE_RGB555, 16},
        {&MEDIASUBTYPE_RGB565, 16}, {&MEDIASUBTYPE_RGB24, 24}, {&MEDIASUBTYPE_RGB32, 32}, {&MEDIASUBTYPE_ARGB32, 32},
        {&MEDIASUBTYPE_YUY2, 16},   {&MEDIASUBTYPE_UYVY, 16},  {&MEDIASUBTYPE_YVYU, 16},  {&MEDIASUBTYPE_NV12, 12},
        {&MEDIASUBTYPE_YV12, 12},   {&MEDIASUBTYPE_I420, 12},  {&MEDIASUBTYPE_IYUV, 12},  {&MEDIASUBTYPE_Y800, 8},
    };
    for (const Entry& e : table)
        if (*e.subtype == subtype)
            return e.bits;
    return 24;
}

// The wave format tag that an audio subtype names.
WORD TagOfSubtype(const GUID& subtype)
{
    // Subtypes made from a wave format tag carry the tag in the low 16 bits of Data1, so the PCM
    // subtype gives 1. A larger Data1 is a real four-character code and no tag.
    if (IsFourccSubtype(subtype) && subtype.Data1 <= 0xFFFF)
        return (WORD)subtype.Data1;
    if (subtype == MEDIASUBTYPE_DOLBY_AC3)
        return WAVE_FORMAT_DOLBY_AC3;
    if (subtype == MEDIASUBTYPE_mp4a)
        return 0x00FF;  // raw AAC
    return WAVE_FORMAT_UNKNOWN;
}

UINT32 InterlaceModeOfFlags(DWORD flags)
{
    // The order of the tests matters. Without the interlaced bit the other flags mean nothing, and
    // single-field samples are recognised before the display mode is considered. Interlaced with
    // field 1 first, and neither single fields nor bob-or-weave, gives FieldInterleavedUpperFirst.
    if (!(flags & AMINTERLACE_IsInterlaced))
        return MFVideoInterlace_Progressive;
    bool upperFirst = (flags & AMINTERLACE_Field1First) != 0;
    if (flags & AMINTERLACE_1FieldPerSample)
        return upperFirst ? MFVideoInterlace_FieldSingleUpper : MFVideoInterlace_FieldSingleLower;
    if ((flags & AMINTERLACE_DisplayModeMask) == AMINTERLACE_DisplayModeBobOrWeave)
        return MFVideoInterlace_MixedInterlaceOrProgressive;
    return upperFirst ? MFVideoInterlace_FieldInterleavedUpperFirst : MFVideoInterlace_FieldInterleavedLowerFirst;
}

DWORD FlagsOfInterlaceMode(UINT32 mode)
{
    // The reverse of InterlaceModeOfFlags as far as the mode allows. The mixed mode does not tell
    // which field comes first, so Field1First is not restored for it. Progressive and unlisted
    // modes give 0.
    switch (mode) {
    case MFVideoInterlace_FieldInterleavedUpperFirst: return AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
    case MFVideoInterlace_FieldInterleavedLowerFirst: return AMINTERLACE_IsInterlaced;
    case MFVideoInterlace_FieldSingleUpper:
        return AMINTERLACE_IsInterlaced | AMINTERLACE_1FieldPerSample | AMINTERLACE_Field1First;
    case MFVideoInterlace_FieldSingleLower: return AMINTERLACE_IsInterlaced | AMINTERLACE_1FieldPerSample;
    case MFVideoInterlace_MixedInterlaceOrProgressive:
        return AMINTERLACE_IsInterlaced | AMINTERLACE_DisplayModeBobOrWeave;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Towards Media Foundation

// What every video format has: rectangles, rates, frame time, bitmap header,
// and the bytes that extend the header or form the sequence header.
struct VideoSource
{
    // Through this pointer only the fields before bmiHeader may be read. In the formats built on
    // VIDEOINFOHEADER2 the bitmap header lies further on, which is why it has a pointer of its
    // own.
    const VIDEOINFOHEADER* common;  // the first 48 bytes of any of the formats
    const BITMAPINFOHEADER* header;
    const BYTE* extension;
    ULONG extensionLength;
};

HRESULT SetVideoAttributes(IMFMediaType* t, const GUID& subtype, const VideoSource& v)
{
    HRESULT hr = S_OK;
    const BITMAPINFOHEADER& h = *v.header;
    // A negative height marks a top-down picture. The frame size attribute is unsigned, so the
    // sign is dropped and does not come back in the reverse conversion.
    LONG height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    if (h.biWidth > 0 && height > 0)
        hr = MFSetAttributeSize(t, MF_MT_FRAME_SIZE, (UINT32)h.biWidth, (UINT32)height);
    UINT32 n, d;
    // A frame time of zero or less yields no rate. The attribute is then left out, and this does
    // not count as an error.
    if (SUCCEEDED(hr) && SUCCEEDED(FrameTimeToFrameRate(v.common->AvgTimePerFrame, &n, &d)))
        hr = MFSetAttributeRatio(t, MF_MT_FRAME_RATE, n, d);
    if (SUCCEEDED(hr) && v.common->dwBitRate)
        hr = t->SetUINT32(MF_MT_AVG_BITRATE, v.common->dwBitRate);
    if (SUCCEEDED(hr) && v.common->dwBitErrorRate)
        hr = t->SetUINT32(MF_MT_AVG_BIT_ERROR_RATE, v.common->dwBitErrorRate);
    const RECT& r = v.common->rcSource;
    // The aperture's offsets are 16-bit signed values, so rectangles that reach beyond 0x7FFF or
    // start below zero are left out.
    if (SUCCEEDED(hr) && !RectIsEmpty(r) && r.left >= 0 && r.top >= 0 && r.right <= 0x7FFF && r.bottom <= 0x7FFF) {
        MFVideoArea area = {};
        // Edges become offset and size: (8, 4, 648, 484) turns into offset 8, 4 and area 640 x
        // 480.
        area.OffsetX.value = (short)r.left;
        area.OffsetY.value = (short)r.top;
        area.Area.cx = r.right - r.left;
        area.Area.cy = r.bottom - r.top;
        hr = t->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (const UINT8*)&area, sizeof area);
    }
    // Stored only when the subtype does not already imply it. FillVideoCommon uses the same
    // CompressionOfSubtype as its fallback, so a missing attribute restores the same value.
    if (SUCCEEDED(hr) && h.biCompression != CompressionOfSubtype(subtype))
        hr = t->SetUINT32(MF_MT_ORIGINAL_4CC, h.biCompression);
    if (SUCCEEDED(hr) && v.extensionLength)
        hr = t->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, v.extension, v.extensionLength);
    return hr;
}

// The picture aspect arX:arY of a width x height picture as a pixel aspect.
HRESULT SetPixelAspectFromPicture(IMFMediaType* t, DWORD arX, DWORD arY, const RECT& rcTarget,
                                  const BITMAPINFOHEADER& header)
{
    LONG width, height;
    GetPictureSize(rcTarget, header, &width, &height);
    // The casts to LONG also turn away aspect values with the top bit set.
    if ((LONG)arX <= 0 || (LONG)arY <= 0 || width <= 0 || height <= 0)
        return S_OK;  // no usable aspect: the pixel aspect stays unknown
    UINT32 n, d;
    // Pixel aspect = picture aspect x height / width. For 16:9 at 720 x 576 this is 9216:6480,
    // reduced to 64:45. The products are formed in 64 bits because two 32-bit factors can exceed
    // 32.
    if (!FitRatio((ULONGLONG)arX * (ULONGLONG)height, (ULONGLONG)arY * (ULONGLONG)width, &n, &d))
        return S_OK;
    return MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, n, d);
}

// The header extension of a bitmap header at offset in the block.
void GetHeaderExtension(const AM_MEDIA_TYPE& s, ULONG offset, VideoSource* v)
{
    v->extension = nullptr;
    v->extensionLength = 0;
    ULONG size = v->header->biSize;
    if (size <= BITMAP_HEADER_SIZE)
        return;
    ULONG start = offset + BITMAP_HEADER_SIZE;
    // The subtraction relies on the callers having refused blocks shorter than their format's
    // minimum size.
    ULONG room = s.cbFormat - start;
    ULONG length = size - BITMAP_HEADER_SIZE;
    v->extension = s.pbFormat + start;
    // biSize comes from the block and may claim more than is there. With a biSize of 60 and 12
    // bytes after the header, the extension is 12 bytes long and not 20.
    v->extensionLength = length < room ? length : room;
}

HRESULT VideoInfoToMF(IMFMediaType* t, const AM_MEDIA_TYPE& s)
{
    if (s.cbFormat < VIDEOINFO_MIN_SIZE)
        return MF_E_INVALIDMEDIATYPE;
    const VIDEOINFOHEADER* vih = (const VIDEOINFOHEADER*)s.pbFormat;
    VideoSource v = {vih, &vih->bmiHeader, nullptr, 0};
    GetHeaderExtension(s, VIH_HEADER_OFFSET, &v);
    HRESULT hr = SetVideoAttributes(t, s.subtype, v);
    // This format has no interlace or aspect fields, so progressive and square pixels are stated
    // outright.
    if (SUCCEEDED(hr))
        hr = t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    return hr;
}

HRESULT VideoInfo2FieldsToMF(IMFMediaType* t, const VIDEOINFOHEADER2* vih2)
{
    HRESULT hr = t->SetUINT32(MF_MT_INTERLACE_MODE, InterlaceModeOfFlags(vih2->dwInterlaceFlags));
    if (SUCCEEDED(hr))
        hr = SetPixelAspectFromPicture(t, vih2->dwPictAspectRatioX, vih2->dwPictAspectRatioY, vih2->rcTarget,
                                       vih2->bmiHeader);
    return hr;
}

HRESULT VideoInfo2ToMF(IMFMediaType* t, const AM_MEDIA_TYPE& s)
{
    if (s.cbFormat < VIDEOINFO2_MIN_SIZE)
        return MF_E_INVALIDMEDIATYPE;
    const VIDEOINFOHEADER2* vih2 = (const VIDEOINFOHEADER2*)s.pbFormat;
    // The cast works because both structures begin with the same fields up to AvgTimePerFrame.
    VideoSource v = {(const VIDEOINFOHEADER*)vih2, &vih2->bmiHeader, nullptr, 0};
    GetHeaderExtension(s, VIH2_HEADER_OFFSET, &v);
    HRESULT hr = SetVideoAttributes(t, s.subtype, v);
    if (SUCCEEDED(hr))
        hr = VideoInfo2FieldsToMF(t, vih2);
    return hr;
}

HRESULT Mpeg1VideoToMF(IMFMediaType* t, const AM_MEDIA_TYPE& s)
{
    if (s.cbFormat < MPEG1VIDEOINFO_MIN_SIZE)
        return MF_E_INVALIDMEDIATYPE;
    const MPEG1VIDEOINFO* info = (const MPEG1VIDEOINFO*)s.pbFormat;
    ULONG room = s.cbFormat - MPEG1VIDEOINFO_MIN_SIZE;
    // The stored header length is cut to the bytes that follow the fixed part, so neither the blob
    // nor the aspect lookup below reads past the block.
    ULONG length = info->cbSequenceHeader < room ? info->cbSequenceHeader : room;
    const BYTE* seq = s.pbFormat + MPEG1VIDEOINFO_MIN_SIZE;
    VideoSource v = {&info->hdr, &info->hdr.bmiHeader, seq, length};
    HRESULT hr = SetVideoAttributes(t, s.subtype, v);
    if (SUCCEEDED(hr) && info->dwStartTimeCode)
        hr = t->SetUINT32(MF_MT_MPEG_START_TIME_CODE, info->dwStartTimeCode);
    if (SUCCEEDED(hr))
        hr = t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    // The pel aspect code of the sequence header (00 00 01 B3, 12 + 12 bits of
    // size, then 4 bits of aspect).
    LONG x = 1, y = 1;
    // Byte 7 is the first after the start code (4 bytes) and the size (3 bytes), and its upper
    // half holds the aspect code. A shorter or different header leaves the aspect at 1:1.
    if (length >= 8 && seq[0] == 0 && seq[1] == 0 && seq[2] == 1 && seq[3] == 0xB3)
        MpegAspectToRatio(&x, &y, seq[7] >> 4, FALSE);
    UINT32 n = 1, d = 1;
    FitRatio((ULONGLONG)x, (ULONGLONG)y, &n, &d);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, n, d);
    return hr;
}

HRESULT Mpeg2VideoToMF(IMFMediaType* t, const AM_MEDIA_TYPE& s)
{
    if (s.cbFormat < MPEG2VIDEOINFO_MIN_SIZE)
        return MF_E_INVALIDMEDIATYPE;
    const MPEG2VIDEOINFO* info = (const MPEG2VIDEOINFO*)s.pbFormat;
    ULONG room = s.cbFormat - MPEG2VIDEOINFO_MIN_SIZE;
    ULONG length = info->cbSequenceHeader < room ? info->cbSequenceHeader : room;
    VideoSource v = {(const VIDEOINFOHEADER*)&info->hdr, &info->hdr.bmiHeader, s.pbFormat + MPEG2VIDEOINFO_MIN_SIZE,
                     length};
    HRESULT hr = SetVideoAttributes(t, s.subtype, v);
    if (SUCCEEDED(hr))
        hr = VideoInfo2FieldsToMF(t, &info->hdr);
    if (SUCCEEDED(hr) && info->dwStartTimeCode)
        hr = t->SetUINT32(MF_MT_MPEG_START_TIME_CODE, info->dwStartTimeCode);
    // Profile, level and flags are left out when zero; Mpeg2VideoFromMF reads a missing one as 0.
    if (SUCCEEDED(hr) && info->dwProfile)
        hr = t->SetUINT32(MF_MT_MPEG2_PROFILE, info->dwProfile);
    if (SUCCEEDED(hr) && info->dwLevel)
        hr = t->SetUINT32(MF_MT_MPEG2_LEVEL, info->dwLevel);
    if (SUCCEEDED(hr) && info->dwFlags)
        hr = t->SetUINT32(MF_MT_MPEG2_FLAGS, info->dwFlags);
    return hr;
}

HRESULT WaveFormatToMF(IMFMediaType* t, const AM_MEDIA_TYPE& s)
{
    if (s.cbFormat < PCMWAVEFORMAT_SIZE)
        return MF_E_INVALIDMEDIATYPE;
    // A 16-byte PCMWAVEFORMAT has no cbSize.
    WAVEFORMATEX w = {};
    // The copy goes into a zeroed structure, so a 16-byte block ends up with cbSize 0 and no extra
    // data.
    memcpy(&w, s.pbFormat, s.cbFormat < WAVEFORMATEX_SIZE ? s.cbFormat : WAVEFORMATEX_SIZE);
    ULONG room = s.cbFormat > WAVEFORMATEX_SIZE ? s.cbFormat - WAVEFORMATEX_SIZE : 0;
    // The smaller of the claimed and the present length counts: a 30-byte block with cbSize 22 has
    // 12 extra bytes.
    ULONG extra = w.cbSize < room ? w.cbSize : room;
    const BYTE* userData = s.pbFormat + WAVEFORMATEX_SIZE;

    HRESULT hr = t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, w.nChannels);
    if (SUCCEEDED(hr))
        hr = t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, w.nSamplesPerSec);
    if (SUCCEEDED(hr))
        hr = t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, w.nAvgBytesPerSec);
    if (SUCCEEDED(hr))
        hr = t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, w.nBlockAlign);
    if (SUCCEEDED(hr) && w.wBitsPerSample)
        hr = t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, w.wBitsPerSample);
    if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // Both conditions together guarantee that extra is at least 22, so the subtraction below
        // cannot wrap around.
        if (s.cbFormat < WAVEFORMATEXTENSIBLE_SIZE || w.cbSize < EXTENSIBLE_EXTRA)
            return MF_E_INVALIDMEDIATYPE;
        const WAVEFORMATEXTENSIBLE* x = (const WAVEFORMATEXTENSIBLE*)s.pbFormat;
        if (SUCCEEDED(hr) && x->Samples.wValidBitsPerSample)
            hr = t->SetUINT32(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, x->Samples.wValidBitsPerSample);
        if (SUCCEEDED(hr) && x->dwChannelMask)
            hr = t->SetUINT32(MF_MT_AUDIO_CHANNEL_MASK, x->dwChannelMask);
        // User data starts after the extensible part, whose fields travel as attributes. SubFormat
        // is not stored; WaveFormatFromMF fills it from the subtype.
        userData = s.pbFormat + WAVEFORMATEXTENSIBLE_SIZE;
        extra -= EXTENSIBLE_EXTRA;
    }
    // HEAACWAVEINFO: the payload type and the profile lead the user data.
    if (w.wFormatTag == WAVE_FORMAT_MPEG_HEAAC && extra >= HEAAC_INFO_SIZE) {
        // The 12 bytes of these fields also stay in the user data, so the blob alone restores them
        // on the way back. The attributes repeat two of them for readers of the Media Foundation
        // type.
        const HEAACWAVEINFO* aac = (const HEAACWAVEINFO*)s.pbFormat;
        if (SUCCEEDED(hr))
            hr = t->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, aac->wPayloadType);
        if (SUCCEEDED(hr))
            hr = t->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, aac->wAudioProfileLevelIndication);
    }
    // An extensible PCM format has tag 0xFFFE while its subtype names tag 1, so the tag is stored.
    // That is how the reverse conversion knows to build the extensible structure again.
    if (SUCCEEDED(hr) && w.wFormatTag != TagOfSubtype(s.subtype))
        hr = t->SetUINT32(MF_MT_ORIGINAL_WAVE_FORMAT_TAG, w.wFormatTag);
    if (SUCCEEDED(hr) && extra)
        hr = t->SetBlob(MF_MT_USER_DATA, userData, extra);
    return hr;
}

HRESULT FormatToMF(IMFMediaType* t, const AM_MEDIA_TYPE& s)
{
    const GUID& f = s.formattype;
    bool known = f == FORMAT_VideoInfo || f == FORMAT_VideoInfo2 || f == FORMAT_MPEGVideo || f == FORMAT_MPEG2Video ||
                 f == FORMAT_WaveFormatEx;
    // An unknown format type is carried as opaque bytes, and a missing block is fine there. The
    // known formats need their block, because their fields are read from it.
    if (!known)
        return HasBlock(s) ? t->SetBlob(MF_MT_USER_DATA, s.pbFormat, s.cbFormat) : S_OK;
    if (!HasBlock(s))
        return MF_E_INVALIDMEDIATYPE;
    if (f == FORMAT_VideoInfo)
        return VideoInfoToMF(t, s);
    if (f == FORMAT_VideoInfo2)
        return VideoInfo2ToMF(t, s);
    if (f == FORMAT_MPEGVideo)
        return Mpeg1VideoToMF(t, s);
    if (f == FORMAT_MPEG2Video)
        return Mpeg2VideoToMF(t, s);
    return WaveFormatToMF(t, s);
}

// ---------------------------------------------------------------------------
// From Media Foundation

UINT32 GetUINT32Or(IMFAttributes* a, REFGUID key, UINT32 fallback)
{
    UINT32 value;
    return SUCCEEDED(a->GetUINT32(key, &value)) ? value : fallback;
}

// The length of a blob attribute, 0 when it is missing; false for one longer
// than MAX_BLOCK or of another type.
bool GetBlobLength(IMFAttributes* a, REFGUID key, UINT32* length)
{
    *length = 0;
    // A missing attribute is a normal case and reports length 0. Any other error, such as a wrong
    // attribute type, makes the conversion fail.
    HRESULT hr = a->GetBlobSize(key, length);
    if (hr == MF_E_ATTRIBUTENOTFOUND)
        return true;
    return SUCCEEDED(hr) && *length <= MAX_BLOCK;
}

// A format block of fixed bytes (zeroed) followed by blob key.
HRESULT AllocBlockWithBlob(MediaType* m, ULONG fixed, IMFAttributes* a, REFGUID key, UINT32* blobLength, BYTE** block)
{
    if (!GetBlobLength(a, key, blobLength))
        return MF_E_INVALIDMEDIATYPE;
    BYTE* p = m->AllocFormatBuffer(fixed + *blobLength);
    // The length is checked too, because AllocFormatBuffer can hand back an older, larger block
    // when memory runs out.
    if (!p || m->cbFormat != fixed + *blobLength)
        return E_OUTOFMEMORY;
    // A fresh block has undefined contents. The callers rely on zeros for fields they set only
    // when an attribute exists.
    memset(p, 0, m->cbFormat);
    if (*blobLength) {
        HRESULT hr = a->GetBlob(key, p + fixed, *blobLength, nullptr);
        if (FAILED(hr))
            return hr;
    }
    *block = p;
    return S_OK;
}

// Rectangles, rates, frame time and bitmap header from the video attributes.
void FillVideoCommon(IMFMediaType* t, const GUID& subtype, VIDEOINFOHEADER* common, BITMAPINFOHEADER* h,
                     ULONG extensionLength)
{
    UINT32 width = 0, height = 0;
    MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &width, &height);
    // biWidth and biHeight are signed, so a larger value would turn negative. The size is then
    // treated as unknown.
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        width = height = 0;  // no bitmap can have that size
    UINT32 n = 0, d = 0;
    if (SUCCEEDED(MFGetAttributeRatio(t, MF_MT_FRAME_RATE, &n, &d)))
        common->AvgTimePerFrame = FrameRateToFrameTime(n, d);
    common->dwBitRate = GetUINT32Or(t, MF_MT_AVG_BITRATE, 0);
    common->dwBitErrorRate = GetUINT32Or(t, MF_MT_AVG_BIT_ERROR_RATE, 0);
    MFVideoArea area;
    UINT32 size = 0;
    // A shorter blob would leave part of area unset, so the exact size is required. Without an
    // aperture both rectangles keep their zeros.
    if (SUCCEEDED(t->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (UINT8*)&area, sizeof area, &size)) &&
        size == sizeof area) {
        RECT r = {area.OffsetX.value, area.OffsetY.value, area.OffsetX.value + area.Area.cx,
                  area.OffsetY.value + area.Area.cy};
        common->rcSource = r;
        common->rcTarget = r;
    }
    // The extension counts as part of the bitmap header: 20 extra bytes make biSize 60. The MPEG
    // formats pass 0, since their sequence header is counted in cbSequenceHeader instead.
    h->biSize = BITMAP_HEADER_SIZE + extensionLength;
    h->biWidth = (LONG)width;
    h->biHeight = (LONG)height;
    h->biPlanes = 1;
    h->biBitCount = BitCountOfSubtype(subtype);
    h->biCompression = GetUINT32Or(t, MF_MT_ORIGINAL_4CC, CompressionOfSubtype(subtype));
    // Comes last because GetBitmapSize is given the header and needs the fields set above.
    h->biSizeImage = GetBitmapSize(h);
}

// The VIDEOINFOHEADER2 fields: interlace flags and the picture aspect from the
// pixel aspect over the picture size.
void FillVideoInfo2Fields(IMFMediaType* t, VIDEOINFOHEADER2* vih2)
{
    UINT32 mode;
    if (SUCCEEDED(t->GetUINT32(MF_MT_INTERLACE_MODE, &mode)))
        vih2->dwInterlaceFlags = FlagsOfInterlaceMode(mode);
    LONG width, height;
    // Uses rcTarget and the bitmap header, so FillVideoCommon must have run on the same block
    // before.
    GetPictureSize(vih2->rcTarget, vih2->bmiHeader, &width, &height);
    if (width <= 0 || height <= 0)
        return;
    UINT32 parX = 1, parY = 1;
    // A missing or zero pixel aspect is taken as square pixels.
    if (FAILED(MFGetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, &parX, &parY)) || parX == 0 || parY == 0)
        parX = parY = 1;
    UINT32 arX, arY;
    // The inverse of SetPixelAspectFromPicture: 64:45 at 720 x 576 gives 46080:25920, reduced to
    // 16:9.
    if (FitRatio((ULONGLONG)parX * (ULONGLONG)width, (ULONGLONG)parY * (ULONGLONG)height, &arX, &arY)) {
        vih2->dwPictAspectRatioX = arX;
        vih2->dwPictAspectRatioY = arY;
    }
}

HRESULT VideoInfoFromMF(IMFMediaType* t, const GUID& subtype, MediaType* m)
{
    UINT32 ext;
    BYTE* p;
    // The blob is placed straight after the fixed structure, where GetHeaderExtension looks for it
    // in the other direction.
    HRESULT hr = AllocBlockWithBlob(m, sizeof(VIDEOINFOHEADER), t, MF_MT_MPEG_SEQUENCE_HEADER, &ext, &p);
    if (FAILED(hr))
        return hr;
    VIDEOINFOHEADER* vih = (VIDEOINFOHEADER*)p;
    FillVideoCommon(t, subtype, vih, &vih->bmiHeader, ext);
    return S_OK;
}

HRESULT VideoInfo2FromMF(IMFMediaType* t, const GUID& subtype, MediaType* m)
{
    UINT32 ext;
    BYTE* p;
    HRESULT hr = AllocBlockWithBlob(m, sizeof(VIDEOINFOHEADER2), t, MF_MT_MPEG_SEQUENCE_HEADER, &ext, &p);
    if (FAILED(hr))
        return hr;
    VIDEOINFOHEADER2* vih2 = (VIDEOINFOHEADER2*)p;
    FillVideoCommon(t, subtype, (VIDEOINFOHEADER*)vih2, &vih2->bmiHeader, ext);
    FillVideoInfo2Fields(t, vih2);
    return S_OK;
}

HRESULT Mpeg1VideoFromMF(IMFMediaType* t, const GUID& subtype, MediaType* m)
{
    UINT32 seq;
    BYTE* p;
    HRESULT hr = AllocBlockWithBlob(m, MPEG1VIDEOINFO_MIN_SIZE, t, MF_MT_MPEG_SEQUENCE_HEADER, &seq, &p);
    if (FAILED(hr))
        return hr;
    MPEG1VIDEOINFO* info = (MPEG1VIDEOINFO*)p;
    FillVideoCommon(t, subtype, &info->hdr, &info->hdr.bmiHeader, 0);
    info->dwStartTimeCode = GetUINT32Or(t, MF_MT_MPEG_START_TIME_CODE, 0);
    // The length is recorded next to the bytes that AllocBlockWithBlob has already copied behind
    // the fixed part.
    info->cbSequenceHeader = seq;
    return S_OK;
}

HRESULT Mpeg2VideoFromMF(IMFMediaType* t, const GUID& subtype, MediaType* m)
{
    UINT32 seq;
    BYTE* p;
    HRESULT hr = AllocBlockWithBlob(m, MPEG2VIDEOINFO_MIN_SIZE, t, MF_MT_MPEG_SEQUENCE_HEADER, &seq, &p);
    if (FAILED(hr))
        return hr;
    MPEG2VIDEOINFO* info = (MPEG2VIDEOINFO*)p;
    FillVideoCommon(t, subtype, (VIDEOINFOHEADER*)&info->hdr, &info->hdr.bmiHeader, 0);
    FillVideoInfo2Fields(t, &info->hdr);
    info->dwStartTimeCode = GetUINT32Or(t, MF_MT_MPEG_START_TIME_CODE, 0);
    info->cbSequenceHeader = seq;
    info->dwProfile = GetUINT32Or(t, MF_MT_MPEG2_PROFILE, 0);
    info->dwLevel = GetUINT32Or(t, MF_MT_MPEG2_LEVEL, 0);
    info->dwFlags = GetUINT32Or(t, MF_MT_MPEG2_FLAGS, 0);
    return S_OK;
}

HRESULT WaveFormatFromMF(IMFMediaType* t, const GUID& subtype, MediaType* m)
{
    // The original tag wins over the one the subtype names; WaveFormatToMF stores it exactly when
    // the two differ.
    UINT32 tag = GetUINT32Or(t, MF_MT_ORIGINAL_WAVE_FORMAT_TAG, TagOfSubtype(subtype));
    UINT32 channels = GetUINT32Or(t, MF_MT_AUDIO_NUM_CHANNELS, 0);
    UINT32 blockAlign = GetUINT32Or(t, MF_MT_AUDIO_BLOCK_ALIGNMENT, 0);
    UINT32 bits = GetUINT32Or(t, MF_MT_AUDIO_BITS_PER_SAMPLE, 0);
    UINT32 validBits = GetUINT32Or(t, MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, bits);
    // These values go into 16-bit fields. A larger one is refused, as the cast would cut it to a
    // different number.
    if (tag > 0xFFFF || channels > 0xFFFF || blockAlign > 0xFFFF || bits > 0xFFFF || validBits > 0xFFFF)
        return MF_E_INVALIDMEDIATYPE;
    bool extensible = tag == WAVE_FORMAT_EXTENSIBLE;
    ULONG fixed = extensible ? WAVEFORMATEXTENSIBLE_SIZE : WAVEFORMATEX_SIZE;
    UINT32 extra;
    // cbSize has 16 bits and also counts the 22 extensible bytes, so user data may have at most
    // 65535 bytes in a plain format and 65513 in an extensible one.
    if (!GetBlobLength(t, MF_MT_USER_DATA, &extra) || extra + fixed - WAVEFORMATEX_SIZE > 0xFFFF)
        return MF_E_INVALIDMEDIATYPE;
    BYTE* p;
    HRESULT hr = AllocBlockWithBlob(m, fixed, t, MF_MT_USER_DATA, &extra, &p);
    if (FAILED(hr))
        return hr;
    WAVEFORMATEX* w = (WAVEFORMATEX*)p;
    w->wFormatTag = (WORD)tag;
    w->nChannels = (WORD)channels;
    w->nSamplesPerSec = GetUINT32Or(t, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
    w->nAvgBytesPerSec = GetUINT32Or(t, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0);
    w->nBlockAlign = (WORD)blockAlign;
    w->wBitsPerSample = (WORD)bits;
    // With 4 bytes of user data cbSize is 4 in a plain format and 22 + 4 = 26 in an extensible
    // one.
    w->cbSize = (WORD)(fixed - WAVEFORMATEX_SIZE + extra);
    if (extensible) {
        WAVEFORMATEXTENSIBLE* x = (WAVEFORMATEXTENSIBLE*)p;
        x->Samples.wValidBitsPerSample = (WORD)validBits;
        x->dwChannelMask = GetUINT32Or(t, MF_MT_AUDIO_CHANNEL_MASK, 0);
        x->SubFormat = subtype;
    }
    return S_OK;
}

// Used when the attributes name no format type. General video gets VIDEOINFOHEADER2 because that
// structure has room for the interlace mode and the aspect, which VIDEOINFOHEADER would lose.
GUID DefaultFormatType(const GUID& major, const GUID& subtype)
{
    if (major == MEDIATYPE_Audio)
        return FORMAT_WaveFormatEx;
    if (major != MEDIATYPE_Video)
        return GUID_NULL;
    if (subtype == MEDIASUBTYPE_MPEG2_VIDEO)
        return FORMAT_MPEG2Video;
    if (subtype == MEDIASUBTYPE_MPEG1Payload)
        return FORMAT_MPEGVideo;
    return FORMAT_VideoInfo2;
}

HRESULT FormatFromMF(IMFMediaType* t, const GUID& subtype, const GUID& f, MediaType* m)
{
    if (f == FORMAT_VideoInfo)
        return VideoInfoFromMF(t, subtype, m);
    if (f == FORMAT_VideoInfo2)
        return VideoInfo2FromMF(t, subtype, m);
    if (f == FORMAT_MPEGVideo)
        return Mpeg1VideoFromMF(t, subtype, m);
    if (f == FORMAT_MPEG2Video)
        return Mpeg2VideoFromMF(t, subtype, m);
    if (f == FORMAT_WaveFormatEx)
        return WaveFormatFromMF(t, subtype, m);
    // Any other format type: the block is the user data, if any.
    UINT32 length;
    if (!GetBlobLength(t, MF_MT_USER_DATA, &length))
        return MF_E_INVALIDMEDIATYPE;
    // Returns before allocating, because a request for 0 bytes yields null, which
    // AllocBlockWithBlob would report as lack of memory.
    if (length == 0)
        return S_OK;
    BYTE* p;
    return AllocBlockWithBlob(m, 0, t, MF_MT_USER_DATA, &length, &p);
}

}  // namespace

// Looks for the simplest rate that explains the frame time: first a whole number of frames per
// second, then a multiple of 1000/1001, and last the plain ratio. 400,000 gives 25/1.
HRESULT FrameTimeToFrameRate(REFERENCE_TIME frameTime, UINT32* numerator, UINT32* denominator)
{
    if (!numerator || !denominator)
        return E_POINTER;
    if (frameTime <= 0)
        return E_INVALIDARG;
    ULONGLONG t = (ULONGLONG)frameTime;
    ULONGLONG rate;
    if (IsFrameTimeOf(UNITS_PER_SECOND, t, &rate)) {
        *numerator = (UINT32)rate;
        *denominator = 1;
        return S_OK;
    }
    // 333,667 fits no whole rate, but 10,010,000 / 30 rounded up, so it becomes 30000/1001. The
    // limit on rate keeps the product with 1000 within 32 bits.
    if (IsFrameTimeOf(NTSC_UNITS, t, &rate) && rate <= 0xFFFFFFFFull / 1000) {
        *numerator = (UINT32)(rate * 1000);
        *denominator = 1001;
        return S_OK;
    }
    // 800,000 matches neither pattern and becomes 10,000,000:800,000 = 25:2, that is 12.5 frames
    // per second.
    return FitRatio(UNITS_PER_SECOND, t, numerator, denominator) ? S_OK : E_INVALIDARG;
}

REFERENCE_TIME FrameRateToFrameTime(UINT32 numerator, UINT32 denominator)
{
    if (numerator == 0)
        return 0;
    // The product stays within 64 bits for any 32-bit denominator. 30000/1001 gives 333,666 after
    // truncation, which FrameTimeToFrameRate maps back to 30000/1001.
    return (REFERENCE_TIME)(UNITS_PER_SECOND * denominator / numerator);
}

// On success the caller owns one reference to *result; on failure *result is null and the partly
// filled type has been released. pUnk is not carried over.
HRESULT MediaTypeToMF(const AM_MEDIA_TYPE& source, IMFMediaType** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    if (source.majortype == GUID_NULL)
        return MF_E_INVALIDMEDIATYPE;
    IMFMediaType* t = nullptr;
    HRESULT hr = MFCreateMediaType(&t);
    if (FAILED(hr))
        return hr;
    hr = t->SetGUID(MF_MT_MAJOR_TYPE, source.majortype);
    if (SUCCEEDED(hr) && source.subtype != GUID_NULL)
        hr = t->SetGUID(MF_MT_SUBTYPE, source.subtype);
    // The meaning is inverted: temporal compression says that samples depend on each other.
    if (SUCCEEDED(hr))
        hr = t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, source.bTemporalCompression ? FALSE : TRUE);
    if (SUCCEEDED(hr))
        hr = t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, source.bFixedSizeSamples ? TRUE : FALSE);
    if (SUCCEEDED(hr) && source.bFixedSizeSamples)
        hr = t->SetUINT32(MF_MT_SAMPLE_SIZE, source.lSampleSize);
    // Stored for unknown and null format types too, so that the way back picks the same structure
    // and does not fall to DefaultFormatType.
    if (SUCCEEDED(hr))
        hr = t->SetGUID(MF_MT_AM_FORMAT_TYPE, source.formattype);
    if (SUCCEEDED(hr))
        hr = FormatToMF(t, source);
    if (FAILED(hr)) {
        t->Release();
        return hr;
    }
    *result = t;
    return S_OK;
}

HRESULT MediaTypeFromMF(IMFMediaType* source, MediaType* result)
{
    if (!source || !result)
        return E_POINTER;
    // Resetting first means that a failure further down leaves a default type with nothing from
    // its earlier contents.
    result->InitMediaType();
    GUID major;
    if (FAILED(source->GetGUID(MF_MT_MAJOR_TYPE, &major)))
        return MF_E_INVALIDMEDIATYPE;
    GUID subtype = GUID_NULL;
    // The result can be ignored: without the attribute subtype remains GUID_NULL, matching
    // MediaTypeToMF, which leaves a null subtype out.
    source->GetGUID(MF_MT_SUBTYPE, &subtype);
    GUID formatType;
    if (FAILED(source->GetGUID(MF_MT_AM_FORMAT_TYPE, &formatType)))
        formatType = DefaultFormatType(major, subtype);

    result->SetType(&major);
    result->SetSubtype(&subtype);
    result->SetFormatType(&formatType);
    result->SetTemporalCompression(GetUINT32Or(source, MF_MT_ALL_SAMPLES_INDEPENDENT, FALSE) ? FALSE : TRUE);
    if (GetUINT32Or(source, MF_MT_FIXED_SIZE_SAMPLES, FALSE)) {
        // The fields are set directly because SetSampleSize would turn a size of 0 into
        // variable-size samples.
        result->bFixedSizeSamples = TRUE;
        result->lSampleSize = GetUINT32Or(source, MF_MT_SAMPLE_SIZE, 0);
    } else {
        result->bFixedSizeSamples = FALSE;
        result->lSampleSize = 0;
    }
    HRESULT hr = FormatFromMF(source, subtype, formatType, result);
    // The type fields are already filled by now, and perhaps a block is allocated, so a failure
    // clears them again.
    if (FAILED(hr))
        result->InitMediaType();
    return hr;
}
