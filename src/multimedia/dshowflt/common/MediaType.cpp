/*
 * Implements a media type that owns its format block and its reference on pUnk, together with an
 * equality test that sees through differing video formats. Assignments first build an independent
 * copy and then move it in with TakeFrom, so a source that shares memory with the target stays
 * readable until it has been copied. The functions that change the block keep pbFormat and
 * cbFormat in step, since cbFormat decides whether there is anything to free. Clear only
 * overwrites fields, so whatever the object holds must be released before it runs.
 */
#include "MediaType.h"
#include "MediaTypeFunctions.h"
#include "VideoFormats.h"
#include <initializer_list>
#include <stddef.h>
#include <string.h>
#include <uuids.h>

// TakeFrom and Clear handle the object through its base structure alone, so a member added to the
// class would be missed by both.
static_assert(sizeof(MediaType) == sizeof(AM_MEDIA_TYPE), "MediaType must keep the layout of AM_MEDIA_TYPE");

MediaType::MediaType()
{
    Clear();
}

MediaType::MediaType(const GUID* majorType)
{
    Clear();
    if (majorType)
        majortype = *majorType;
}

MediaType::MediaType(const AM_MEDIA_TYPE& source, HRESULT* phr)
{
    // The fields start out as defaults before the copy is tried. *phr is written only on failure,
    // so a caller that passes it must set it to a success value first.
    Clear();
    HRESULT hr = CopyMediaType(this, &source);
    if (FAILED(hr) && phr)
        *phr = hr;
}

MediaType::MediaType(const MediaType& source, HRESULT* phr) : AM_MEDIA_TYPE()
{
    Clear();
    HRESULT hr = CopyMediaType(this, &source);
    if (FAILED(hr) && phr)
        *phr = hr;
}

MediaType::~MediaType()
{
    FreeMediaType(*this);
}

void MediaType::Clear()
{
    // The base reference limits memset to the plain structure. Pointers are overwritten here
    // without being freed, which is right only for a new object or after FreeMediaType.
    AM_MEDIA_TYPE& fields = *this;
    memset(&fields, 0, sizeof fields);
    bFixedSizeSamples = TRUE;
    lSampleSize = 1;
}

// Frees what this type holds and takes over the fields of other, which is left
// owning nothing.
void MediaType::TakeFrom(AM_MEDIA_TYPE& other)
{
    FreeMediaType(*this);
    AM_MEDIA_TYPE& fields = *this;
    fields = other;
    // Two structures now hold the same block and the same pUnk. Zeroing the giver leaves one
    // owner, so neither is released twice.
    memset(&other, 0, sizeof other);
}

MediaType& MediaType::operator=(const MediaType& source)
{
    Set(source);
    return *this;
}

MediaType& MediaType::operator=(const AM_MEDIA_TYPE& source)
{
    if (&source != static_cast<AM_MEDIA_TYPE*>(this)) {
        // Copy before freeing: source may share the block or pUnk with this type.
        AM_MEDIA_TYPE copy;
        CopyMediaType(&copy, &source);
        TakeFrom(copy);
    }
    return *this;
}

HRESULT MediaType::Set(const MediaType& source)
{
    if (&source == this)
        return S_OK;
    AM_MEDIA_TYPE copy;
    HRESULT hr = CopyMediaType(&copy, &source);
    // The copy is taken over even when it failed, so the previous contents are gone in that case
    // too.
    TakeFrom(copy);
    return FAILED(hr) ? E_OUTOFMEMORY : S_OK;
}

void MediaType::SetType(const GUID* majorType)
{
    // The pointer must not be null here, unlike the one given to the constructor.
    majortype = *majorType;
}

void MediaType::SetSubtype(const GUID* subType)
{
    subtype = *subType;
}

void MediaType::SetFormatType(const GUID* formatType)
{
    formattype = *formatType;
}

void MediaType::SetTemporalCompression(BOOL compressed)
{
    bTemporalCompression = compressed;
}

void MediaType::SetVariableSize()
{
    bFixedSizeSamples = FALSE;
}

void MediaType::SetSampleSize(ULONG size)
{
    if (size == 0) {
        SetVariableSize();
        return;
    }
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
}

BYTE* MediaType::ReplaceFormatBuffer(ULONG len, bool keepContents)
{
    if (cbFormat == len)
        return pbFormat;
    if (len == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    BYTE* block = (BYTE*)CoTaskMemAlloc(len);
    // When memory is short, a request that fits the old block gets that block back with cbFormat
    // still at the old, larger value. A caller that needs the exact length must compare cbFormat
    // afterwards.
    if (!block)
        return len > cbFormat ? nullptr : pbFormat;
    // Growing from 48 to 88 bytes copies 48 and leaves the last 40 undefined; shrinking from 88 to
    // 48 copies just the first 48.
    if (keepContents && cbFormat != 0)
        memcpy(block, pbFormat, len < cbFormat ? len : cbFormat);
    ResetFormatBuffer();
    pbFormat = block;
    cbFormat = len;
    return block;
}

BYTE* MediaType::AllocFormatBuffer(ULONG len)
{
    return ReplaceFormatBuffer(len, false);
}

BYTE* MediaType::ReallocFormatBuffer(ULONG len)
{
    return ReplaceFormatBuffer(len, true);
}

BOOL MediaType::SetFormat(const BYTE* data, ULONG len)
{
    if (len == 0) {
        ResetFormatBuffer();
        return FALSE;
    }
    if (!data)
        return FALSE;
    if (cbFormat == len) {
        // memmove, because data may point into this same block.
        memmove(pbFormat, data, len);
        return TRUE;
    }
    // data may lie inside the old block: copy before freeing it.
    BYTE* block = (BYTE*)CoTaskMemAlloc(len);
    if (!block) {
        // The old block serves as a fallback if it is large enough: 60 bytes written into an
        // 88-byte block leave its last 28 bytes and cbFormat unchanged.
        if (len > cbFormat)
            return FALSE;
        memmove(pbFormat, data, len);
        return TRUE;
    }
    memcpy(block, data, len);
    ResetFormatBuffer();
    pbFormat = block;
    cbFormat = len;
    return TRUE;
}

void MediaType::ResetFormatBuffer()
{
    if (cbFormat != 0)
        CoTaskMemFree(pbFormat);
    cbFormat = 0;
    pbFormat = nullptr;
}

void MediaType::InitMediaType()
{
    // Freeing comes first, because Clear wipes the pointers that are needed for it.
    FreeMediaType(*this);
    Clear();
}

ULONG MediaType::GetSampleSize() const
{
    return bFixedSizeSamples ? lSampleSize : 0;
}

BOOL MediaType::IsValid() const
{
    return majortype != GUID_NULL;
}

namespace {

// Whether two video blocks of different lengths may be compared over the
// shorter one: video types of the VIDEOINFOHEADER-like formats, both blocks
// long enough for their structure.
bool ComparableAtShorterLength(const MediaType& a, const MediaType& b)
{
    // Only the major and format type of a are looked at. The caller has already found them equal
    // in b.
    if (a.majortype != MEDIATYPE_Video)
        return false;
    ULONG shorter = a.cbFormat < b.cbFormat ? a.cbFormat : b.cbFormat;
    if (a.formattype == FORMAT_VideoInfo) {
        if (shorter < VIDEOINFO_MIN_SIZE)
            return false;
        for (const MediaType* t : {&a, &b}) {
            const BITMAPINFOHEADER& header = ((const VIDEOINFOHEADER*)t->pbFormat)->bmiHeader;
            // For this compression the bytes that biSize counts beyond the plain header must be
            // present in both blocks. With the header at offset 48, a biSize of 60 asks for at
            // least 108 bytes.
            if (header.biCompression == FOURCC_QGRY &&
                t->cbFormat < offsetof(VIDEOINFOHEADER, bmiHeader) + header.biSize)
                return false;
        }
        return true;
    }
    if (a.formattype == FORMAT_VideoInfo2)
        return shorter >= VIDEOINFO2_MIN_SIZE;
    if (a.formattype == FORMAT_QGRYVideoInfo)
        return shorter >= QGRYVIDEOINFO_MIN_SIZE;
    return false;
}

}  // namespace

bool MediaType::operator==(const MediaType& other) const
{
    if (majortype != other.majortype || subtype != other.subtype)
        return false;
    // Different format types can still describe the same picture, but only when both are video
    // formats.
    if (formattype != other.formattype)
        return IsVideoFormatType(formattype) && IsVideoFormatType(other.formattype) &&
               VideoFormatsEquivalent(this, &other);
    // A null block counts as length 0 whatever cbFormat says, so memcmp never gets a null pointer
    // with a length.
    ULONG lenA = pbFormat ? cbFormat : 0;
    ULONG lenB = other.pbFormat ? other.cbFormat : 0;
    // The byte comparison settles identical blocks first. Blocks of equal length that differ still
    // get the comparison by meaning.
    if (lenA == lenB)
        return lenA == 0 || memcmp(pbFormat, other.pbFormat, lenA) == 0 || VideoFormatsEquivalent(this, &other);
    if (lenA == 0 || lenB == 0 || !ComparableAtShorterLength(*this, other))
        return false;
    // Blocks of 100 and 120 bytes that passed the check above are compared over their first 100
    // bytes, so extra bytes at the end of one do not make the types unequal.
    ULONG shorter = lenA < lenB ? lenA : lenB;
    return memcmp(pbFormat, other.pbFormat, shorter) == 0 || VideoFormatsEquivalent(this, &other);
}
