/*
 * Copies, frees and compares AM_MEDIA_TYPE structures, and builds audio types from a wave format.
 * Format blocks live in COM task memory and pUnk is a counted reference, so a type filled by
 * CopyMediaType has to be released through FreeMediaType, or DeleteMediaType when the structure
 * itself was allocated too. Partial matching goes by GUIDs first and compares format blocks last,
 * converting between video header kinds where needed.
 */
#include "MediaTypeFunctions.h"
#include "MediaType.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <string.h>
#include <uuids.h>

// Overwrites target without releasing what it held, so the caller must free an old type first.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source)
{
    if (!target || !source)
        return E_POINTER;
    if (target == source)
        return S_OK;
    *target = *source;
    // Clears the borrowed block pointer before anything can fail; after E_OUTOFMEMORY target holds
    // only its own pUnk reference and can still be freed.
    target->cbFormat = 0;
    target->pbFormat = nullptr;
    if (target->pUnk)
        target->pUnk->AddRef();
    if (source->cbFormat == 0 || !source->pbFormat)
        return S_OK;
    BYTE* block = (BYTE*)CoTaskMemAlloc(source->cbFormat);
    if (!block)
        return E_OUTOFMEMORY;
    memcpy(block, source->pbFormat, source->cbFormat);
    target->pbFormat = block;
    target->cbFormat = source->cbFormat;
    return S_OK;
}

void FreeMediaType(AM_MEDIA_TYPE& type)
{
    if (type.cbFormat != 0)
        CoTaskMemFree(type.pbFormat);
    type.cbFormat = 0;
    type.pbFormat = nullptr;
    if (type.pUnk) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* type)
{
    if (!type)
        return;
    FreeMediaType(*type);
    CoTaskMemFree(type);
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source)
{
    if (!source)
        return nullptr;
    AM_MEDIA_TYPE* type = (AM_MEDIA_TYPE*)CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
    if (!type)
        return nullptr;
    if (FAILED(CopyMediaType(type, source))) {
        // The failed copy may already have taken a reference on pUnk, so freeing the memory alone
        // would leak it.
        DeleteMediaType(type);
        return nullptr;
    }
    return type;
}

bool FormatBlocksEqual(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b)
{
    // A null block counts as length 0 whatever cbFormat says, which keeps memcmp away from null
    // pointers.
    ULONG lenA = a->pbFormat ? a->cbFormat : 0;
    ULONG lenB = b->pbFormat ? b->cbFormat : 0;
    if (lenA != lenB)
        return false;
    return lenA == 0 || memcmp(a->pbFormat, b->pbFormat, lenA) == 0;
}

namespace {

// The wildcard works one way: GUID_NULL in value matches only a GUID_NULL pattern.
bool MatchesOrAny(const GUID& value, const GUID& pattern)
{
    return pattern == GUID_NULL || value == pattern;
}

// Whether a FORMAT_VideoInfo type and a VIDEOINFOHEADER2 or MPEG2VIDEOINFO type
// hold the same VIDEOINFOHEADER once the latter is converted.
bool VideoInfoMatchesConverted(const AM_MEDIA_TYPE* videoInfo, const AM_MEDIA_TYPE* other)
{
    if (!PictureAspectMatches(other))
        return false;
    BYTE* block = nullptr;
    ULONG length = 0;
    if (FAILED(ToVideoInfoFormat(other, &block, &length)))
        return false;
    // This shallow copy borrows pUnk without a reference, so only the block is freed below, not
    // the whole type.
    AM_MEDIA_TYPE converted = *other;
    converted.pbFormat = block;
    converted.cbFormat = length;
    bool equal = FormatBlocksEqual(videoInfo, &converted);
    CoTaskMemFree(block);
    return equal;
}

bool IsVideoInfo2Kind(const GUID& formatType)
{
    return formatType == FORMAT_VideoInfo2 || formatType == FORMAT_MPEG2Video;
}

}  // namespace

bool MediaTypeMatchesPartial(const AM_MEDIA_TYPE* type, const AM_MEDIA_TYPE* partial)
{
    if (!type || !partial)
        return false;
    if (!MatchesOrAny(type->majortype, partial->majortype) || !MatchesOrAny(type->subtype, partial->subtype))
        return false;
    if (partial->formattype == GUID_NULL)
        return true;
    if (type->formattype == partial->formattype)
        return FormatBlocksEqual(type, partial);
    if (type->formattype == FORMAT_VideoInfo && IsVideoInfo2Kind(partial->formattype))
        return VideoInfoMatchesConverted(type, partial);
    // Arguments are swapped because the helper expects the FORMAT_VideoInfo type first.
    if (partial->formattype == FORMAT_VideoInfo && IsVideoInfo2Kind(type->formattype))
        return VideoInfoMatchesConverted(partial, type);
    return false;
}

HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, MediaType* type, BOOL withFormat)
{
    if (!format || !type)
        return E_POINTER;
    GUID subtype = FourccSubtype(format->wFormatTag);
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extension takes 40 - 18 = 22 bytes; with a smaller cbSize, reading SubFormat could
        // run past the caller's structure.
        if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return E_INVALIDARG;
        subtype = ((const WAVEFORMATEXTENSIBLE*)format)->SubFormat;
    }
    type->InitMediaType();
    type->SetType(&MEDIATYPE_Audio);
    type->SetSubtype(&subtype);
    type->SetFormatType(&FORMAT_WaveFormatEx);
    type->SetSampleSize(format->nBlockAlign);
    type->SetTemporalCompression(FALSE);
    // Without the block, the type still names FORMAT_WaveFormatEx as its format type.
    if (!withFormat)
        return S_OK;
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        // PCM has no extra bytes, so cbSize is ignored and zeroed in a copy: a PCM format with
        // cbSize 10 is stored as 18 bytes, not 28.
        WAVEFORMATEX pcm = *format;
        pcm.cbSize = 0;
        return type->SetFormat((const BYTE*)&pcm, sizeof pcm) ? S_OK : E_OUTOFMEMORY;
    }
    return type->SetFormat((const BYTE*)format, sizeof(WAVEFORMATEX) + format->cbSize) ? S_OK : E_OUTOFMEMORY;
}
