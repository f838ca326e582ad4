#include "CParseMPEG2.h"
#include "FileType.h"
#include "MissingGuids.h"
#include "StreamSniffer.h"
#include "Mpeg2VideoSyntax.h"
#include "StartCodes.h"
#include "Trace.h"
#include "VideoFormats.h"
#include <uuids.h>
#include <cstring>

namespace {

// Bytes of one unfinished picture in the frame-assembly buffer beyond which
// they cannot belong to a picture (the largest MPEG-2 VBV buffer is smaller).
const LONG kMaxFrameBytes = 8 << 20;

bool IsSequenceEnd(BYTE code)
{
    return code == MPEG2_SEQUENCE_END_CODE || code == MPEG2_PROGRAM_END_CODE;
}

// The code byte of the first start code with one of three codes, or null.
BYTE* FindStartCodeOf3(BYTE* data, LONG length, BYTE c1, BYTE c2, BYTE c3)
{
    if (!data || length <= 0)
        return nullptr;
    BYTE* end = data + length;
    BYTE* p = data;
    for (;;) {
        BYTE* code = FindStartCode(p, (LONG)(end - p));
        if (!code)
            return nullptr;
        if (*code == c1 || *code == c2 || *code == c3)
            return code;
        p = code;
    }
}

// Whether the header bytes hold an extension start code (MPEG-2 syntax).
bool HasExtension(const BYTE* data, LONG length)
{
    const BYTE* p = data;
    LONG n = length;
    return FindStartCodeOf(&p, &n, MPEG2_EXTENSION_CODE) == 0;
}

// The sequence header of an MPEG2VIDEOINFO block, no longer than the block.
void GetHeaderOfBlock(const MediaType* type, const BYTE** header, LONG* length)
{
    const MPEG2VIDEOINFO* info = (const MPEG2VIDEOINFO*)type->pbFormat;
    ULONG room = type->cbFormat - MPEG2VIDEOINFO_MIN_SIZE;
    ULONG n = info->cbSequenceHeader < room ? info->cbSequenceHeader : room;
    *header = type->pbFormat + MPEG2VIDEOINFO_MIN_SIZE;
    *length = (LONG)n;
}

bool IsNativeMpeg2Type(const MediaType* type)
{
    return type->subtype == MEDIASUBTYPE_MPEG2_VIDEO && type->formattype == FORMAT_MPEG2Video;
}

// A native type whose stored header has no extension: an MPEG-1 stream.
bool IsMpeg1NativeType(const MediaType* type)
{
    if (!IsNativeMpeg2Type(type) || !type->pbFormat || type->cbFormat <= MPEG2VIDEOINFO_MIN_SIZE)
        return false;
    const BYTE* header;
    LONG length;
    GetHeaderOfBlock(type, &header, &length);
    return !HasExtension(header, length);
}

// Copies the header without its user-data segments (a segment runs from one
// start code prefix to the next); returns the bytes written. With a null out
// only counts them.
LONG CopyWithoutUserData(BYTE* out, const BYTE* header, LONG length)
{
    const BYTE* end = header + length;
    const BYTE* segment = header;
    bool userData = false;
    const BYTE* p = header;
    LONG written = 0;
    for (;;) {
        const BYTE* code = FindStartCode(p, (LONG)(end - p));
        const BYTE* boundary = code ? code - 3 : end;
        if (boundary > segment && !userData) {
            if (out)
                memcpy(out + written, segment, (size_t)(boundary - segment));
            written += (LONG)(boundary - segment);
        }
        if (!code)
            return written;
        segment = boundary;
        userData = *code == MPEG2_USER_DATA_CODE;
        p = code + 1;
    }
}

// The MPEG-1 type of an MPEG-1 stream's native type.
HRESULT BuildMpeg1Type(const MediaType* native, MediaType* out)
{
    const MPEG2VIDEOINFO* in = (const MPEG2VIDEOINFO*)native->pbFormat;
    const BYTE* header;
    LONG length;
    GetHeaderOfBlock(native, &header, &length);
    MediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    mt.SetFormatType(&FORMAT_MPEGVideo);
    mt.SetTemporalCompression(TRUE);
    LONG kept = CopyWithoutUserData(nullptr, header, length);
    ULONG size = MPEG1VIDEOINFO_MIN_SIZE + (ULONG)kept;
    BYTE* block = mt.AllocFormatBuffer(size);
    if (!block)
        return E_OUTOFMEMORY;
    memset(block, 0, size);
    MPEG1VIDEOINFO* info = (MPEG1VIDEOINFO*)block;
    HRESULT hr = VideoInfo2ToVideoInfo(&info->hdr, &in->hdr, FALSE, FALSE);
    if (FAILED(hr))
        return hr;
    info->dwStartTimeCode = in->dwStartTimeCode;
    info->cbSequenceHeader = (DWORD)CopyWithoutUserData(info->bSequenceHeader, header, length);
    return out->Set(mt);
}

}  // namespace

CParseMPEG2::CParseMPEG2(IParserHost* pin) : CBaseParse(pin) {}

CParseMPEG2::~CParseMPEG2() {}

int CParseMPEG2::Parse(BYTE** data, LONG* length, LONG*)
{
    return ParseByState(data, length, 0);
}

// State 0: the first sequence header whose extensions and user data end at a
// GOP or a picture, and that reads as valid.
int CParseMPEG2::ParseSearch(BYTE** data, LONG* length)
{
    BYTE* p = *data;
    LONG n = *length;
    // Every video stream of a program stream starts as MPEG-1/2 video,
    // whatever it carries. Payload that reads as MPEG-4 Part 2 (whose group
    // of VOPs shares the sequence header's code), or as H.264 or H.265
    // without a sequence header, goes whole to that coding's parser.
    uint32_t flags = 0;
    const int code = DetectStreamType(p, (int)n, &flags);
    if (code == SNIFF_MPEG4 || (!(flags & SNIFF_SEQUENCE_HEADER) && (code == SNIFF_H264 || code == SNIFF_H265))) {
        if (m_pPin)
            m_pPin->SetCurrentKind(FileTypeToKind(code));
        return 10;
    }
    for (;;) {
        int r = SeekStartCodeOf(&p, &n, MPEG2_SEQUENCE_HEADER_CODE, StateSearchKept);
        if (r != 0) {
            *data = p;
            *length = n;
            return r;
        }
        // p is at the header's prefix. Its extensions and user data belong to
        // it; a picture or a GOP ends it.
        BYTE* end = p + n;
        BYTE* scan = p + 4;
        BYTE* stop = nullptr;
        bool usable = true;
        for (;;) {
            BYTE* code = FindStartCode(scan, (LONG)(end - scan));
            if (!code)
                break;
            if (*code == MPEG2_USER_DATA_CODE || *code == MPEG2_EXTENSION_CODE) {
                scan = code + 1;
                continue;
            }
            if (*code == MPEG2_PICTURE_CODE || *code == MPEG2_GOP_CODE)
                stop = code - 3;
            else
                usable = false;
            break;
        }
        VideoStreamInfo info;
        const BYTE* header = nullptr;
        LONG headerLength = 0;
        if (usable && stop) {
            r = TryParseSequenceHeader(&info, p, (LONG)(stop - p), &header, &headerLength);
            if (r == PARSE_MORE_DATA)
                usable = false;
            else if (r != PARSE_DONE && r != PARSE_HEADER_CUT)
                return r;
        }
        if (usable && (!stop || r == PARSE_HEADER_CUT)) {
            // The header's end is still to come: keep it whole, unless it has
            // grown beyond any real header.
            if (n <= kMaxHeaderCandidate) {
                r = KeepTail(p, n, StateSearchKept);
                *data = nullptr;
                *length = 0;
                return r;
            }
            TracePrintf("\nCParseMPEG2::Parse: no end of the sequence header within %d bytes, dropped", (int)n);
            usable = false;
        }
        if (!usable) {
            p += 3;
            n -= 3;
            continue;
        }
        m_nFlags |= StartsWithKeyFrame;
        r = SetVideoInfo(&info, header, headerLength);
        if (r != 0)
            return r;
        m_nState = StatePass;
        *data = p;
        *length = n;
        return 0;
    }
}

// State 3: the payload is cut to its first picture, GOP or sequence header.
int CParseMPEG2::ParseAfterReset(BYTE** data, LONG* length)
{
    BYTE* p = *data;
    LONG n = *length;
    BYTE* code = FindStartCodeOf3(p, n, MPEG2_PICTURE_CODE, MPEG2_SEQUENCE_HEADER_CODE, MPEG2_GOP_CODE);
    if (code) {
        m_nState = StatePass;
        *length = n - (LONG)(code - 3 - p);
        *data = code - 3;
        return 0;
    }
    BYTE* tail = FindPartialStartCode(p, n);
    int r = KeepTail(tail, tail ? (LONG)(p + n - tail) : 0, StateResetKept);
    *data = nullptr;
    *length = 0;
    return r;
}

// State 5: payloads are dropped up to a GOP, or up to a sequence header,
// which is read again.
int CParseMPEG2::ParseAfterDiscontinuity(BYTE** data, LONG* length)
{
    BYTE* p = *data;
    LONG n = *length;
    for (;;) {
        int r = SeekStartCode(&p, &n, StateDiscontinuityKept);
        if (r != 0) {
            *data = p;
            *length = n;
            return r;
        }
        BYTE code = p[3];
        if (code == MPEG2_SEQUENCE_HEADER_CODE) {
            // The bytes may lie in the accumulation buffer: emptying it keeps
            // its block.
            Clear();
            m_nState = StateSearch;
            *data = p;
            *length = n;
            return ParseSearch(data, length);
        }
        if (code == MPEG2_GOP_CODE) {
            m_nState = StatePass;
            *data = p;
            *length = n;
            return 0;
        }
        p += 3;
        n -= 3;
    }
}

int CParseMPEG2::ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length)
{
    if (!info)
        return E_POINTER;
    Mpeg2SequenceHeader h;
    if (ParseMpeg2SequenceHeader(&h, data, length) != 0)
        return 2;
    memset(info, 0, sizeof(*info));
    info->m_nWidth = (LONG)h.horizontal_size_value;
    info->m_nHeight = (LONG)h.vertical_size_value;
    double rate = Mpeg2FrameRate(h.frame_rate_code);
    if (rate == 0.0)
        return 2;
    info->m_dFrameRate = rate;
    info->m_bMpeg2Syntax = h.extensionSeen ? 1 : 0;
    DWORD bitRate = h.bit_rate_value;
    if (h.sequenceExtensionSeen) {
        info->m_nWidth |= (LONG)(h.horizontal_size_extension << 12);
        info->m_nHeight |= (LONG)(h.vertical_size_extension << 12);
        bitRate |= h.bit_rate_extension << 18;
        info->m_dFrameRate = (h.frame_rate_extension_n + 1) * rate / (h.frame_rate_extension_d + 1);
    }
    // 400 bit/s units; a value whose product does not fit 32 bits saturates.
    info->m_nBitRate = bitRate < 10737419 ? bitRate * 400 : 0xFFFFFFFF;

    // Aspect. The MPEG-2 codes 2 to 4 give the display aspect of the picture
    // with or without a display extension (its size is the area shown, not a
    // ratio); other codes take the display size when there is one.
    LONG x, y;
    int code = (int)h.aspect_ratio_information;
    if (info->m_bMpeg2Syntax && MpegAspectToRatio(&x, &y, code, TRUE) == S_OK) {
        info->m_bHasDisplayAspect = 1;
        info->m_nDisplayAspectX = x;
        info->m_nDisplayAspectY = y;
    } else if (h.displayExtensionSeen && h.display_horizontal_size && h.display_vertical_size) {
        info->m_bHasDisplayAspect = 1;
        info->m_nDisplayAspectX = (LONG)h.display_horizontal_size;
        info->m_nDisplayAspectY = (LONG)h.display_vertical_size;
    } else if (info->m_bMpeg2Syntax) {
        if (code != 1)
            return 2;
        info->m_bHasSampleAspect = 1;
        info->m_nSampleAspectX = 1;
        info->m_nSampleAspectY = 1;
    } else {
        if (MpegAspectToRatio(&x, &y, code, FALSE) != S_OK)
            return 2;
        info->m_bHasSampleAspect = 1;
        info->m_nSampleAspectX = x;
        info->m_nSampleAspectY = y;
    }

    if (h.sequenceExtensionSeen) {
        if (!Mpeg2ProfileAndLevel(h.profile_and_level_indication, &info->m_nProfile, &info->m_nLevel))
            return 2;
        info->m_bHasProfileLevel = 1;
    }
    return 0;
}

int CParseMPEG2::SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length)
{
    if (!info || length < 0 || (length > 0 && !header))
        return E_POINTER;
    if (m_seqHeader.m_nUsed > 0)
        return CompareVideoInfo(info, header, length);

    MediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    mt.SetTemporalCompression(TRUE);
    ULONG size = MPEG2VIDEOINFO_MIN_SIZE + (ULONG)length;
    BYTE* block = mt.AllocFormatBuffer(size);
    if (!block)
        return E_OUTOFMEMORY;
    memset(block, 0, size);
    HRESULT hr = m_seqHeader.Set(header, length);
    if (FAILED(hr))
        return hr;
    m_videoInfo = *info;
    MPEG2VIDEOINFO* vi = (MPEG2VIDEOINFO*)block;
    FillVideoInfoHeader2(&vi->hdr);
    vi->hdr.bmiHeader.biCompression = 0;
    vi->dwStartTimeCode = 0;
    vi->cbSequenceHeader = (DWORD)length;
    vi->dwProfile = m_videoInfo.m_bHasProfileLevel ? (DWORD)m_videoInfo.m_nProfile : 2;
    vi->dwLevel = m_videoInfo.m_bHasProfileLevel ? (DWORD)m_videoInfo.m_nLevel : 2;
    vi->dwFlags = 0;
    if (length > 0)
        memcpy(block + MPEG2VIDEOINFO_MIN_SIZE, header, (size_t)length);
    return m_pPin ? m_pPin->SetVideoStreamFormat(0, &m_videoInfo, header, length, &mt) : 0;
}

HRESULT CParseMPEG2::GetMediaType(const MediaType* native, int index, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    if (!IsMpeg1NativeType(native))
        return CBaseParse::GetMediaType(native, index, out);
    if (index == 0)
        return BuildMpeg1Type(native, out);
    if (index < 0)
        return VFW_S_NO_MORE_ITEMS;
    return CBaseParse::GetMediaType(native, index - 1, out);
}

HRESULT CParseMPEG2::GetDecoderMediaType(const MediaType* native, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    if (!IsMpeg1NativeType(native))
        return CBaseParse::GetDecoderMediaType(native, out);
    HRESULT hr = BuildMpeg1Type(native, out);
    if (FAILED(hr))
        return hr;
    out->SetSubtype(&MEDIASUBTYPE_MPG1);
    out->SetVariableSize();
    ((MPEG1VIDEOINFO*)out->pbFormat)->hdr.bmiHeader.biCompression = MEDIASUBTYPE_MPG1.Data1;
    return S_OK;
}

HRESULT CParseMPEG2::CheckMediaType(const MediaType* native, const MediaType* proposed)
{
    HRESULT hr = CBaseParse::CheckMediaType(native, proposed);
    if (hr == S_OK || !native || !proposed)
        return hr;
    if (IsNativeMpeg2Type(native) && proposed->subtype == MEDIASUBTYPE_MPEG1Payload &&
        proposed->formattype == FORMAT_MPEGVideo)
        return S_OK;
    return E_FAIL;
}

int CParseMPEG2::IsKeyFrame(const BYTE* begin, const BYTE* end)
{
    if (!begin || !end || end <= begin)
        return -1;
    const BYTE* p = begin;
    for (;;) {
        const BYTE* code = FindStartCode(p, (LONG)(end - p));
        if (!code)
            return -1;
        if (*code == MPEG2_PICTURE_CODE)
            return 2;
        if (*code == MPEG2_SEQUENCE_HEADER_CODE || *code == MPEG2_GOP_CODE)
            return 1;
        p = code;
    }
}

int CParseMPEG2::CheckSyncPoint(const BYTE* data, LONG length)
{
    const BYTE* p = data;
    LONG n = length;
    return FindStartCodeOf2(&p, &n, MPEG2_SEQUENCE_HEADER_CODE, MPEG2_GOP_CODE) == 0 ? 0 : 2;
}

int CParseMPEG2::GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    return TakeMeasuredFrame(size, duration, key, buffer);
}

int CParseMPEG2::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!size || !duration || !key)
        return E_POINTER;
    const BYTE* begin = data;
    if (!begin || length <= 0)
        return 2;
    const BYTE* end = begin + length;
    // A sequence end closes the picture before it and begins none.
    const BYTE* p = begin;
    const BYTE* from = begin;
    for (;;) {
        if (!FindFrameBoundary(from, (LONG)(end - from), &p, TRUE, m_pCodes))
            return 2;
        if (!IsSequenceEnd(*p))
            break;
        from = p + 1;
    }
    BOOL isKey = *p == MPEG2_SEQUENCE_HEADER_CODE || *p == MPEG2_GOP_CODE;
    if (*p != MPEG2_PICTURE_CODE && !FindFrameBoundary(p + 1, (LONG)(end - p - 1), &p, FALSE, m_pCodes))
        return 2;
    const BYTE* q;
    if (!FindFrameBoundary(p + 1, (LONG)(end - p - 1), &q, TRUE, m_pCodes))
        return 2;
    return EndMeasuredFrame(begin, q - 3, isKey, size, duration, key);
}

int CParseMPEG2::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG)
{
    if (!duration)
        return E_POINTER;
    LONG before = m_frameBuffer.m_nUsed;
    HRESULT hr = m_frameBuffer.Append(data, length);
    if (FAILED(hr))
        return hr;
    *duration = 0;
    // A picture can only be completed by a boundary among the new bytes (the
    // three in front of them may hold its prefix): without one, the buffer
    // need not be walked again.
    LONG from = before > 3 ? before - 3 : 0;
    const BYTE* boundary;
    if (FindFrameBoundary(m_frameBuffer.m_pData + from, m_frameBuffer.m_nUsed - from, &boundary, TRUE)) {
        LONG size, frameDuration;
        BOOL key;
        while (GetNextFrame(&size, &frameDuration, &key, &m_frameBuffer) == 0)
            *duration += frameDuration;
    }
    if (m_frameBuffer.m_nUsed > kMaxFrameBytes) {
        // No picture is this large: drop it, keeping a partial start code.
        const BYTE* tail = FindPartialStartCode(m_frameBuffer.m_pData, m_frameBuffer.m_nUsed);
        LONG keep = tail ? (LONG)(m_frameBuffer.m_pData + m_frameBuffer.m_nUsed - tail) : 0;
        TracePrintf("\nCParseMPEG2::GetDuration: no picture end within %d bytes, dropped", (int)m_frameBuffer.m_nUsed);
        m_frameBuffer.Set(tail, keep);
    }
    return 0;
}

int CParseMPEG2::GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out)
{
    return m_order.Read(frame, size, FrameDuration90k(m_videoInfo.m_dFrameRate), out);
}

HRESULT CParseMPEG2::Reset(int kind)
{
    m_order.Restart();
    return CBaseParse::Reset(kind);
}
