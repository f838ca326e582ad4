/*
 * Holds what the stream parsers share: the parse state machine, the bytes kept between calls, the
 * offered media types and the timing of frames. ParseByState dispatches on m_nState. When a search
 * ends in a partial start code, SeekStartCode or SeekStartCodeOf stores it through KeepTail, which
 * also sets the state the caller named, and AppendPayload later joins the next payload to it. The
 * object itself is that buffer, while m_frameBuffer separately collects data for
 * SumFrameDurations. Derived parsers override the virtual steps.
 */
#include "CBaseParse.h"
#include "BitmapSize.h"
#include "CStartCodeIndex.h"
#include "DescriptorRecords.h"
#include "StartCodes.h"
#include "Trace.h"
#include "VideoFormats.h"
#include <uuids.h>
#include <cstdlib>
#include <cstring>

CBaseParse::CBaseParse(IParserHost* pin)
      : m_pPin(pin), m_nState(StateSearch), m_rtFrameDuration(0), m_bDiscard(TRUE), m_nFlags(0), m_pFormatData(nullptr),
        m_nFormatDataLen(0), m_bPesOutput(FALSE), m_bByteSwap(FALSE), m_pCodes(nullptr)
{
    // The structure is cleared bytewise, so VideoStreamInfo has to stay plain data without members
    // that manage resources.
    memset(&m_videoInfo, 0, sizeof(m_videoInfo));
    memset(m_audioFormat, 0, sizeof(m_audioFormat));
}

CBaseParse::~CBaseParse()
{
    free(m_pFormatData);
    m_pFormatData = nullptr;
}

HRESULT CBaseParse::Reset(int kind)
{
    // No branch may end in a kept state, because the Clear below drops the bytes such a state
    // would append to.
    if (kind == RESET_RESYNC)
        m_nState = (m_nState == StatePass || m_nState == StateReset) ? StateReset : StateSearch;
    else if (kind == RESET_NEW_PASS)
        m_nState = m_nState == StateSearch ? StateSearch : StateDiscontinuity;
    else
        m_nState = StateSearch;
    Clear();
    m_frameBuffer.Clear();
    return S_OK;
}

int CBaseParse::IsKeyPicture(const BYTE* begin, const BYTE* end)
{
    return IsKeyFrame(begin, end);
}

HRESULT CBaseParse::GetMediaType(const MediaType* native, int index, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    if (index == 0)
        return out->Set(*native);
    if (index != 1)
        return VFW_S_NO_MORE_ITEMS;
    if (native->majortype == MEDIATYPE_Video &&
        (native->formattype == FORMAT_VideoInfo2 || native->formattype == FORMAT_MPEG2Video))
        return VideoInfo2MediaTypeToVideoInfo(native, out);
    if (native->majortype == MEDIATYPE_Audio && native->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) {
        // Only 16-bit samples have a PCM equivalent.
        if (!native->pbFormat || native->cbFormat < sizeof(WAVEFORMATEX) ||
            ((const WAVEFORMATEX*)native->pbFormat)->wBitsPerSample != 16)
            return VFW_E_INVALID_MEDIA_TYPE;
        HRESULT hr = out->Set(*native);
        if (FAILED(hr))
            return hr;
        // The PCM form is a bare WAVEFORMATEX, so extension bytes behind it are cut off.
        if (out->cbFormat != sizeof(WAVEFORMATEX) && !out->ReallocFormatBuffer(sizeof(WAVEFORMATEX)))
            return E_OUTOFMEMORY;
        out->SetSubtype(&MEDIASUBTYPE_PCM);
        // pbFormat is read only now because the reallocation may have moved the block.
        WAVEFORMATEX* wf = (WAVEFORMATEX*)out->pbFormat;
        wf->wFormatTag = WAVE_FORMAT_PCM;
        wf->cbSize = 0;
        return S_OK;
    }
    return VFW_S_NO_MORE_ITEMS;
}

HRESULT CBaseParse::GetDecoderMediaType(const MediaType* native, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    if (native->majortype == GUID_NULL)
        return VFW_S_NO_MORE_ITEMS;
    // DVD LPCM goes out as PCM, which needs no decoder, where it can.
    HRESULT hr = VFW_E_INVALID_MEDIA_TYPE;
    // The qualified call bypasses overrides, so a derived parser with another list of alternatives
    // still gets the PCM form here.
    if (native->majortype == MEDIATYPE_Audio && native->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO)
        hr = CBaseParse::GetMediaType(native, 1, out);
    // hr began with this code, so types other than DVD LPCM arrive here as well as LPCM that is
    // not 16-bit; both go out as the native type.
    if (hr == VFW_E_INVALID_MEDIA_TYPE)
        hr = out->Set(*native);
    if (FAILED(hr))
        return hr;
    out->SetVariableSize();
    // Frames that decode without the ones before them. Not MP3: a layer III
    // frame's main data may begin in the frames before it.
    if (out->subtype == MEDIASUBTYPE_PCM || out->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO ||
        out->subtype == MEDIASUBTYPE_MPEG1AudioPayload || out->subtype == MEDIASUBTYPE_DOLBY_AC3)
        out->SetTemporalCompression(FALSE);
    return S_OK;
}

HRESULT CBaseParse::SetMediaType(const MediaType* chosen)
{
    if (!chosen)
        return E_POINTER;
    m_bPesOutput = chosen->majortype == MEDIATYPE_MPEG2_PES;
    return S_OK;
}

HRESULT CBaseParse::CheckMediaType(const MediaType* native, const MediaType* proposed)
{
    if (!native || !proposed)
        return E_POINTER;
    if (native->majortype != proposed->majortype)
        return VFW_E_INVALID_MEDIA_TYPE;
    if (native->subtype == proposed->subtype)
        return S_OK;
    MediaType decoderType;
    // Compared with S_OK on purpose: VFW_S_NO_MORE_ITEMS is a success code too, but leaves no type
    // to compare.
    if (GetDecoderMediaType(native, &decoderType) == S_OK && decoderType.subtype == proposed->subtype)
        return S_OK;
    MediaType alternative;
    if (GetMediaType(native, 1, &alternative) != S_OK)
        return E_FAIL;
    return alternative.subtype == proposed->subtype ? S_OK : E_FAIL;
}

int CBaseParse::CompareVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length)
{
    if (!info)
        return E_POINTER;
    // A change of syntax ends the comparison at once: the stored info and header stay as they
    // were, and the pin's answer, or 5 without a pin, is the result.
    if (info->m_bMpeg2Syntax != m_videoInfo.m_bMpeg2Syntax) {
        TracePrintf("\nCBaseParse::CompareVideoInfo: The video size has changed! Send graph rebuild notification");
        return m_pPin ? m_pPin->SendRebuildNeeded(info, &m_videoInfo) : 5;
    }
    if (info->m_nWidth != m_videoInfo.m_nWidth || info->m_nHeight != m_videoInfo.m_nHeight) {
        TracePrintf("\nCBaseParse::CompareVideoInfo: Warning! The video size has changed! ");
        // The pin is told before the new size is stored, so it sees old and new values side by
        // side. Its answer is not used, and the comparison goes on.
        if (m_pPin)
            m_pPin->SendRebuildNeeded(info, &m_videoInfo);
        m_videoInfo.m_nWidth = info->m_nWidth;
        m_videoInfo.m_nHeight = info->m_nHeight;
    }
    // Also when either rate is not a number.
    if (!(info->m_dFrameRate == m_videoInfo.m_dFrameRate)) {
        TracePrintf("\nCBaseParse::CompareVideoInfo: Warning! Frame rate changed from %f to %f",
                    m_videoInfo.m_dFrameRate, info->m_dFrameRate);
        m_videoInfo.m_dFrameRate = info->m_dFrameRate;
    }
    // The newest header replaces the stored one even when none of the compared values changed.
    HRESULT hr = m_seqHeader.Set(header, length);
    return FAILED(hr) ? hr : 0;
}

int CBaseParse::CheckSyncPoint(const BYTE*, LONG)
{
    return 1;
}

HRESULT CBaseParse::SetFormatData(const ESEntry* entry)
{
    if (!entry)
        return E_POINTER;
    // The old copy goes first, so pointer and length agree on "nothing" after any early return.
    // The entry must therefore not point into this parser's own copy.
    free(m_pFormatData);
    m_pFormatData = nullptr;
    m_nFormatDataLen = 0;
    LONG n = entry->decoderSpecificInfoLength;
    if (n == 0)
        return S_OK;
    if (n < 0)
        return 2;
    if (!entry->pDecoderSpecificInfo)
        return E_OUTOFMEMORY;
    m_pFormatData = (BYTE*)malloc((size_t)n);
    if (!m_pFormatData)
        return E_OUTOFMEMORY;
    memcpy(m_pFormatData, entry->pDecoderSpecificInfo, (size_t)n);
    m_nFormatDataLen = n;
    return S_OK;
}

int CBaseParse::GetNextFrame(LONG*, LONG*, BOOL*, CBuffer*)
{
    return E_NOTIMPL;
}

int CBaseParse::MeasureNextFrame(const BYTE*, LONG, LONG*, LONG*, BOOL*)
{
    return E_NOTIMPL;
}

int CBaseParse::TakeMeasuredFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    if (!size || !duration || !key || !buffer)
        return E_POINTER;
    int r = MeasureNextFrame(buffer->m_pData, buffer->m_nUsed, size, duration, key);
    if (r != 0)
        return r;
    // The ranges can overlap, hence memmove: taking 417 of 1000 bytes moves the other 583 to the
    // front. MeasureNextFrame must not report more than m_nUsed, or the count would turn negative.
    memmove(buffer->m_pData, buffer->m_pData + *size, (size_t)(buffer->m_nUsed - *size));
    buffer->m_nUsed -= *size;
    return 0;
}

int CBaseParse::EndMeasuredFrame(const BYTE* data, const BYTE* cut, bool isKey, LONG* size, LONG* duration,
                                 BOOL* key) const
{
    // A cut at the very start would make an empty frame, which the pin could never get past.
    if (cut <= data)
        return 2;
    *size = (LONG)(cut - data);
    *duration = FrameDuration90k(m_videoInfo.m_dFrameRate);
    *key = isKey;
    return 0;
}

const BYTE* CBaseParse::FindCode(const BYTE* from, const BYTE* end) const
{
    if (m_pCodes)
        return m_pCodes->Find(from, end);
    return from && end > from ? FindStartCode(from, (LONG)(end - from)) : nullptr;
}

int CBaseParse::GetDuration(LONGLONG* duration, const BYTE*, LONG, LONG)
{
    if (!duration)
        return E_POINTER;
    *duration = 1;
    return 0;
}

int CBaseParse::GetFrameOrder(const BYTE*, LONG, FrameOrder* out)
{
    if (!out)
        return E_POINTER;
    SetFrameOrderUnknown(out, 0);
    return FRAME_ORDER_UNKNOWN;
}

void CBaseParse::SetStartKeyFrameFlags(DWORD flags)
{
    const DWORD mask = StartsWithKeyFrame | StartsWithNonKeyFrame;
    // Replaces just the two start bits: m_nFlags 17 with flags 32 becomes 33, keeping bit 1. Other
    // bits in flags are ignored.
    m_nFlags = (m_nFlags & ~mask) | (flags & mask);
}

void CBaseParse::SetAudioFormat(const BYTE* block40)
{
    // Reads all 40 bytes, so the caller's block must be that long even when its WAVEFORMATEX uses
    // fewer.
    if (block40)
        memcpy(m_audioFormat, block40, sizeof(m_audioFormat));
}

int CBaseParse::TryParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length, const BYTE** headerOut,
                                       LONG* lengthOut)
{
    int r = ParseSequenceHeader(info, data, length);
    if (r == 0) {
        // The pointer handed back refers to the caller's data and is valid only as long as that
        // is. On failure both outputs keep their old values.
        if (headerOut)
            *headerOut = data;
        if (lengthOut)
            *lengthOut = length;
    }
    return r;
}

void CBaseParse::FillVideoInfoHeader2(VIDEOINFOHEADER2* out)
{
    if (!out)
        return;
    memset(out, 0, sizeof(*out));
    BITMAPINFOHEADER& bmi = out->bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = m_videoInfo.m_nWidth;
    bmi.biHeight = m_videoInfo.m_nHeight;
    bmi.biPlanes = 1;
    bmi.biBitCount = 24;
    bmi.biCompression = 0;
    // Computed from the header itself, so the dimensions and bit count have to be filled in before
    // this call.
    bmi.biSizeImage = GetBitmapSize(&bmi);
    out->dwBitRate = m_videoInfo.m_nBitRate;
    out->AvgTimePerFrame = FrameDuration100ns(m_videoInfo.m_dFrameRate);
    out->dwInterlaceFlags = m_videoInfo.m_bInterlaced ? AMINTERLACE_IsInterlaced : 0;
    // The picture size is the fallback, and a sample aspect takes precedence over a display
    // aspect. A 720 by 576 picture gives 16 and 9 with only a 16:9 display aspect, and 720 and 576
    // with neither.
    LONG x = m_videoInfo.m_nWidth, y = m_videoInfo.m_nHeight;
    if (m_videoInfo.m_bHasSampleAspect) {
        GetPictureAspectRatio(&x, &y, m_videoInfo.m_nWidth, m_videoInfo.m_nHeight, m_videoInfo.m_nSampleAspectX,
                              m_videoInfo.m_nSampleAspectY);
    } else if (m_videoInfo.m_bHasDisplayAspect) {
        x = m_videoInfo.m_nDisplayAspectX;
        y = m_videoInfo.m_nDisplayAspectY;
    }
    out->dwPictAspectRatioX = (DWORD)x;
    out->dwPictAspectRatioY = (DWORD)y;
    m_rtFrameDuration = (LONGLONG)(LONG)out->AvgTimePerFrame;
}

int CBaseParse::KeepTail(const BYTE* tail, LONG length, int state)
{
    if (!tail || length <= 0) {
        Clear();
        return 2;
    }
    // The state changes only after the bytes are stored, so a failed Set cannot leave a kept state
    // without its bytes.
    HRESULT hr = Set(tail, length);
    if (FAILED(hr))
        return hr;
    m_nState = state;
    return 2;
}

int CBaseParse::SumFrameDurations(LONGLONG* duration, const BYTE* data, LONG length)
{
    if (!duration)
        return E_POINTER;
    if (data && length > 0) {
        HRESULT hr = m_frameBuffer.Append(data, length);
        if (FAILED(hr))
            return hr;
    }
    *duration = 0;
    LONG size, frameDuration;
    BOOL key;
    // An override of GetNextFrame must remove bytes whenever it returns 0, or this loop would not
    // end. Any other result, a failure included, just stops the sum; the base's E_NOTIMPL thus
    // gives 0.
    while (GetNextFrame(&size, &frameDuration, &key, &m_frameBuffer) == 0)
        *duration += frameDuration;
    return 0;
}

int CBaseParse::SeekStartCodeOf(BYTE** data, LONG* length, BYTE code, int state)
{
    if (!data || !length)
        return E_POINTER;
    // The search works on copies, because on a miss they are used as the tail to keep, while the
    // caller's range must change only on a result that calls for it.
    BYTE* p = *data;
    LONG n = *length;
    if (FindStartCodeOf(&p, &n, code) == 0) {
        *data = p;
        *length = n;
        return 0;
    }
    int r = KeepTail(p, n, state);
    // The range is emptied because it may have pointed into the accumulation buffer, which
    // KeepTail has just rewritten.
    if (r == PARSE_MORE_DATA) {
        *data = nullptr;
        *length = 0;
    }
    return r;
}

int CBaseParse::SeekStartCode(BYTE** data, LONG* length, int state)
{
    if (!data || !length)
        return E_POINTER;
    BYTE* code = FindStartCode(*data, *length);
    // code points at the byte behind 00 00 01, so the prefix starts 3 bytes earlier. With the
    // prefix at offset 10 of 100 bytes, code is at 13 and 90 bytes remain. The length is adjusted
    // first because it needs the old *data.
    if (code) {
        *length -= (LONG)(code - 3 - *data);
        *data = code - 3;
        return 0;
    }
    BYTE* tail = FindPartialStartCode(*data, *length);
    // Without a partial start code the length is 0, which makes KeepTail empty the buffer and
    // leave the state alone.
    int r = KeepTail(tail, tail ? (LONG)(*data + *length - tail) : 0, state);
    if (r == PARSE_MORE_DATA) {
        *data = nullptr;
        *length = 0;
    }
    return r;
}

LONGLONG AudioFrameTicks(const WAVEFORMATEX* wf)
{
    if (!wf || wf->nSamplesPerSec == 0)
        return 0;
    LONGLONG samples = 0;
    switch (wf->wFormatTag) {
    case WAVE_FORMAT_MPEG:
        // This field lies behind the WAVEFORMATEX, so a format with this tag must be backed by a
        // full MPEG1WAVEFORMAT block.
        switch (reinterpret_cast<const MPEG1WAVEFORMAT*>(wf)->fwHeadLayer) {
        case ACM_MPEG_LAYER1: samples = 384; break;
        // Below 32 kHz a layer III frame has one granule group of 576 samples instead of two.
        case ACM_MPEG_LAYER3: samples = wf->nSamplesPerSec < 32000 ? 576 : 1152; break;
        default: samples = 1152; break;
        }
        break;
    case WAVE_FORMAT_MPEGLAYER3: samples = wf->nSamplesPerSec < 32000 ? 576 : 1152; break;
    case WAVE_FORMAT_RAW_AAC1: samples = 1024; break;
    case WAVE_FORMAT_DOLBY_AC3: samples = 1536; break;
    case WAVE_FORMAT_AMR_NB_TAG: samples = 160; break;
    default: return 0;
    }
    // The division truncates: 1152 samples at 44.1 kHz give 2351 ticks. AC-3 at 44.1 kHz gives
    // 3134 here, one less than the rounded value of GetAc3Frame, so the two must not be compared
    // for equality.
    return samples * 90000 / wf->nSamplesPerSec;
}

bool IsSameWaveFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b)
{
    if (!a || !b)
        return false;
    return a->wFormatTag == b->wFormatTag && a->nChannels == b->nChannels && a->nSamplesPerSec == b->nSamplesPerSec &&
           a->wBitsPerSample == b->wBitsPerSample;
}

HRESULT VideoInfo2MediaTypeToVideoInfo(const MediaType* in, MediaType* out)
{
    if (!in || !out)
        return E_POINTER;
    // in and out may be the same object; the conversion then happens in place.
    if (in != out) {
        HRESULT hr = out->Set(*in);
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = VideoInfo2ToVideoInfoType(out);
    // Only these two codes are translated; other results, such as a lack of memory, reach the
    // caller unchanged. After a failure out may already hold the copy of in.
    if (hr == E_INVALIDARG || hr == E_POINTER)
        return VFW_E_INVALID_MEDIA_TYPE;
    return hr;
}

int CBaseParse::AppendPayload(BYTE** data, LONG* length)
{
    const BYTE* p = *data;
    int n = *length;
    HRESULT hr = AppendAndGet(&p, &n);
    if (FAILED(hr))
        return hr;
    *data = const_cast<BYTE*>(p);
    *length = n;
    return 0;
}

int CBaseParse::ParseByState(BYTE** data, LONG* length, int unknownResult)
{
    if (!data || !length)
        return E_POINTER;
    int r;
    switch (m_nState) {
    // The plain state is set before the step runs, so the step can enter a kept state again
    // through the seek functions. If appending fails, the kept state remains.
    case StateSearchKept:
        if ((r = AppendPayload(data, length)) != 0)
            return r;
        m_nState = StateSearch;
        return ParseSearch(data, length);
    case StateSearch: return ParseSearchEntered(data, length);
    // The caller's range is left as it is, so the payload goes out without being copied.
    case StatePass: return 0;
    case StateResetKept:
        if ((r = AppendPayload(data, length)) != 0)
            return r;
        m_nState = StateReset;
        return ParseAfterReset(data, length);
    case StateReset: return ParseAfterReset(data, length);
    case StateDiscontinuityKept:
        if ((r = AppendPayload(data, length)) != 0)
            return r;
        m_nState = StateDiscontinuity;
        return ParseAfterDiscontinuity(data, length);
    case StateDiscontinuity: return ParseAfterDiscontinuity(data, length);
    default: return unknownResult;
    }
}

// By default the range stays untouched and 0 is returned, so the payload is delivered as it came
// and the state does not advance.
int CBaseParse::ParseSearch(BYTE**, LONG*)
{
    return 0;
}

int CBaseParse::ParseSearchEntered(BYTE** data, LONG* length)
{
    return ParseSearch(data, length);
}

int CBaseParse::ParseAfterReset(BYTE**, LONG*)
{
    return 0;
}

// Reset can lead here with RESET_NEW_PASS, so a parser that must hold back data until a key frame
// has to override this; the default lets everything through.
int CBaseParse::ParseAfterDiscontinuity(BYTE**, LONG*)
{
    return 0;
}
