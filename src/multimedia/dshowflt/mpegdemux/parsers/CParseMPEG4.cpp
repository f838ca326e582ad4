#include "CParseMPEG4.h"
#include "CBitCursor.h"
#include "MissingGuids.h"
#include "StartCodes.h"
#include "Trace.h"
#include <uuids.h>
#include <cstring>

namespace {

const BYTE kVisualObjectSequenceCode = 0xB0;
const BYTE kGroupOfVopCode = MPEG4_GOV_CODE;
const BYTE kVisualObjectCode = 0xB5;
const BYTE kVopCode = MPEG4_VOP_CODE;

// Bytes of one unfinished VOP in the frame-assembly buffer beyond which they
// cannot belong to a VOP.
const LONG kMaxFrameBytes = 8 << 20;

// A start code that begins a frame: a VOP or a header that goes in front of
// one (visual object sequence, visual object, video object, VOL, GOV).
bool BeginsFrame(BYTE code)
{
    return code == kVopCode || code <= 0x2F || code == kVisualObjectSequenceCode || code == kVisualObjectCode ||
           code == kGroupOfVopCode;
}

// The codes of the headers between a visual object sequence header and the
// first VOP: visual object, video object, VOL and user data.
bool IsSequenceHeaderCode(BYTE code)
{
    return code <= 0x2F || code == kVisualObjectCode || code == 0xB2;
}

// Where the stream's data begins for headers whose start code prefix is at
// prefix: a visual object sequence header (its code and the profile and level
// byte) directly in front of them opens the same sequence, and zero bytes in
// front of a start code belong to it. Nothing before from is taken.
BYTE* SequenceStart(BYTE* from, BYTE* prefix)
{
    BYTE* start = prefix;
    if (start - from >= 5 && start[-5] == 0 && start[-4] == 0 && start[-3] == 1 &&
        start[-2] == kVisualObjectSequenceCode)
        start -= 5;
    return BackOverLeadingZeros(from, start);
}

}  // namespace

LONG CParseMPEG4::TimeIncrementBits(DWORD resolution)
{
    LONG bits = 0;
    for (DWORD v = resolution - 1; v; v >>= 1)
        ++bits;
    return bits ? bits : 1;
}

CParseMPEG4::CParseMPEG4(IParserHost* pin) : CBaseParse(pin) {}

CParseMPEG4::~CParseMPEG4() {}

int CParseMPEG4::ParseVisualObject(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return 2;
    CBitCursor bits(data, length * 8);
    DWORD identifier, value;
    if (!bits.Read32(1, &identifier))
        return 2;
    if (identifier) {
        if (!bits.Read32(4, &value) || value != 1)
            return 2;
        if (!bits.Skip(3))
            return 2;
    }
    if (!bits.Read32(4, &value) || value != 1)
        return 2;
    return 0;
}

HRESULT CParseMPEG4::ParseVolHeader(VideoStreamInfo* info, const BYTE* data, LONG length, Mpeg4VolTiming* timing)
{
    if (!info)
        return E_POINTER;
    memset(info, 0, sizeof(*info));
    if (timing)
        memset(timing, 0, sizeof(*timing));
    if (!data || length <= 0)
        return 2;
    CBitCursor bits(data, length * 8);
    DWORD v;
    // random_accessible_vol, video_object_type_indication.
    if (!bits.Skip(9) || !bits.Read32(1, &v))
        return 2;
    if (v && !bits.Skip(7))
        return 2;
    DWORD aspect;
    if (!bits.Read32(4, &aspect))
        return 2;
    static const LONG kAspects[][2] = {{12, 11}, {10, 11}, {16, 11}, {40, 33}};
    if (aspect >= 2 && aspect <= 5) {
        info->m_bHasSampleAspect = 1;
        info->m_nSampleAspectX = kAspects[aspect - 2][0];
        info->m_nSampleAspectY = kAspects[aspect - 2][1];
    } else if (aspect == 15) {
        DWORD x, y;
        if (!bits.Read32(8, &x) || !bits.Read32(8, &y))
            return 2;
        info->m_bHasSampleAspect = 1;
        info->m_nSampleAspectX = (LONG)x;
        info->m_nSampleAspectY = (LONG)y;
    }
    // vol_control_parameters: chroma_format, low_delay, vbv_parameters.
    if (!bits.Read32(1, &v))
        return 2;
    if (v) {
        if (!bits.Skip(3) || !bits.Read32(1, &v))
            return 2;
        if (v && !bits.Skip(79))
            return 2;
    }
    DWORD shape;
    if (!bits.Read32(2, &shape))
        return 2;
    if (shape != 0)
        return E_FAIL;
    DWORD resolution;
    if (!bits.Skip(1) || !bits.Read32(16, &resolution))
        return 2;
    if (resolution == 0)
        return E_FAIL;
    if (timing) {
        timing->resolution = resolution;
        timing->incrementBits = TimeIncrementBits(resolution);
    }
    DWORD fixed;
    if (!bits.Skip(1) || !bits.Read32(1, &fixed))
        return 2;
    double rate = (double)resolution;
    if (fixed) {
        // The standard sizes the increment to hold 0 .. resolution - 1.
        DWORD increment;
        if (!bits.Read32(TimeIncrementBits(resolution), &increment))
            return 2;
        if (increment == 0)
            return E_FAIL;
        // The quotient in single precision (stored, so that x87 rounds it).
        volatile float quotient = (float)resolution / (float)increment;
        rate = quotient;
    }
    if (rate > 1000.0)
        rate /= 1000.0;
    info->m_dFrameRate = rate;
    DWORD width, height, interlaced;
    if (!bits.Skip(1) || !bits.Read32(13, &width) || !bits.Skip(1) || !bits.Read32(13, &height) || !bits.Skip(1) ||
        !bits.Read32(1, &interlaced))
        return 2;
    info->m_nWidth = (LONG)width;
    info->m_nHeight = (LONG)height;
    info->m_bInterlaced = (LONG)interlaced;
    return 0;
}

int CParseMPEG4::ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length)
{
    if (!info)
        return E_POINTER;
    if (!data || length <= 0)
        return 7;
    const BYTE* p = data;
    LONG n = length;
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == kVisualObjectCode) {
        int r = ParseVisualObject(p + 4, n - 4);
        if (r != 0)
            return r;
        p += 4;
        n -= 4;
    }
    const BYTE* code = nullptr;
    for (const BYTE* from = p;;) {
        code = FindStartCode(from, (LONG)(data + length - from));
        if (!code || IsMpeg4VolCode(*code))
            break;
        from = code;
    }
    if (!code || data + length - (code - 3) < 5)
        return 7;
    HRESULT hr = ParseVolHeader(info, code + 1, (LONG)(data + length - code - 1));
    if (hr == PARSE_MORE_DATA)
        return 7;
    if (FAILED(hr))
        return 2;
    return (int)hr;
}

int CParseMPEG4::FindVop(const BYTE* data, LONG length, const BYTE** position, int* type)
{
    const BYTE* p = data;
    LONG n = length;
    if (!data || length <= 0 || FindStartCodeOf(&p, &n, kVopCode) != 0 || n < 5)
        return 2;
    if (position)
        *position = p + 3;
    if (type)
        *type = (p[4] >> 6) + 1;
    return 0;
}

int CParseMPEG4::IsKeyFrame(const BYTE* begin, const BYTE* end)
{
    if (!begin || !end || end <= begin)
        return 6;
    int type;
    if (FindVop(begin, (LONG)(end - begin), nullptr, &type) != 0)
        return 6;
    return type;
}

int CParseMPEG4::CheckSyncPoint(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return 1;
    return IsKeyFrame(data, data + length) == 1 ? 0 : 1;
}

int CParseMPEG4::SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length)
{
    if (!info || length < 0 || (length > 0 && !header))
        return E_POINTER;
    if (m_seqHeader.m_nUsed > 0)
        return CompareVideoInfo(info, header, length);

    MediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_MP4V);
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetTemporalCompression(TRUE);
    ULONG size = sizeof(VIDEOINFOHEADER2) + (ULONG)length;
    BYTE* block = mt.AllocFormatBuffer(size);
    if (!block)
        return E_OUTOFMEMORY;
    memset(block, 0, size);
    HRESULT hr = m_seqHeader.Set(header, length);
    if (FAILED(hr))
        return hr;
    m_videoInfo = *info;
    VIDEOINFOHEADER2* vi = (VIDEOINFOHEADER2*)block;
    FillVideoInfoHeader2(vi);
    vi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER) + (DWORD)length;
    vi->bmiHeader.biCompression = MakeFourcc('M', 'P', '4', 'V');
    if (length > 0)
        memcpy(block + sizeof(VIDEOINFOHEADER2), header, (size_t)length);
    return m_pPin ? m_pPin->SetVideoStreamFormat(4, &m_videoInfo, header, length, &mt) : 0;
}

int CParseMPEG4::Parse(BYTE** data, LONG* length, LONG*)
{
    return ParseByState(data, length, E_FAIL);
}

// State 0: the first visual object or VOL header that a VOP ends and that
// reads as valid. The bytes in front of it are dropped.
int CParseMPEG4::ParseSearch(BYTE** data, LONG* length)
{
    BYTE* p = *data;
    BYTE* end = p ? p + *length : nullptr;
    // A visual object sequence header and the headers that follow it without
    // a VOP in between open the stream, even those the search passes over (a
    // visual object it cannot read): the delivered bytes begin there.
    BYTE* sequence = nullptr;
    for (;;) {
        BYTE* code = p ? FindStartCode(p, (LONG)(end - p)) : nullptr;
        if (!code) {
            BYTE* tail = sequence ? sequence : (p ? FindPartialStartCode(p, (LONG)(end - p)) : nullptr);
            if (tail && end - tail > kMaxHeaderCandidate)
                tail = FindPartialStartCode(p, (LONG)(end - p));
            int r = KeepTail(tail, tail ? (LONG)(end - tail) : 0, StateSearchKept);
            *data = nullptr;
            *length = 0;
            return r;
        }
        if (*code == kVisualObjectSequenceCode)
            sequence = BackOverLeadingZeros(*data, code - 3);
        else if (!IsSequenceHeaderCode(*code))
            sequence = nullptr;
        if (*code != kVisualObjectCode && !IsMpeg4VolCode(*code)) {
            p = code;
            continue;
        }
        BYTE* candidate = code - 3;
        // No real run of headers is this long.
        if (sequence && candidate - sequence > kMaxHeaderCandidate)
            sequence = nullptr;
        // The bytes delivered and kept begin here, those of the header at
        // the candidate.
        BYTE* start = sequence ? sequence : SequenceStart(p, candidate);
        // The header runs up to the first VOP after a VOL.
        bool volSeen = IsMpeg4VolCode(*code);
        BYTE* stop = nullptr;
        for (BYTE* scan = code + 1;;) {
            BYTE* next = FindStartCode(scan, (LONG)(end - scan));
            if (!next)
                break;
            if (IsMpeg4VolCode(*next))
                volSeen = true;
            else if (*next == kVopCode && volSeen) {
                stop = next - 3;
                break;
            }
            scan = next;
        }
        // No real header is this long: a candidate beyond the limit is dropped.
        if (!stop || stop - candidate > kMaxHeaderCandidate) {
            if (!stop && end - candidate <= kMaxHeaderCandidate) {
                int r = KeepTail(start, (LONG)(end - start), StateSearchKept);
                *data = nullptr;
                *length = 0;
                return r;
            }
            TracePrintf("\nCParseMPEG4::Parse: no VOP after the header within %d bytes, dropped",
                        (int)(end - candidate));
            p = candidate + 4;
            continue;
        }
        VideoStreamInfo info;
        const BYTE* header = nullptr;
        LONG headerLength = 0;
        int r = TryParseSequenceHeader(&info, candidate, (LONG)(stop - candidate), &header, &headerLength);
        // A header that runs out of bits before its VOP cannot grow: it is
        // passed over like an invalid one.
        if (r == PARSE_MORE_DATA || r == PARSE_HEADER_CUT) {
            p = candidate + 4;
            continue;
        }
        if (r != 0)
            return r;
        m_nFlags |= StartsWithKeyFrame;
        r = SetVideoInfo(&info, header, headerLength);
        if (r != 0)
            return r;
        m_nState = StatePass;
        *data = start;
        *length = (LONG)(end - start);
        return 0;
    }
}

// State 3: the payload is cut to its first VOP.
int CParseMPEG4::ParseAfterReset(BYTE** data, LONG* length)
{
    int r = SeekStartCodeOf(data, length, kVopCode, StateResetKept);
    if (r != 0)
        return r;
    m_nState = StatePass;
    return 0;
}

// State 5: payloads are dropped up to a visual object header or an I-VOP.
int CParseMPEG4::ParseAfterDiscontinuity(BYTE** data, LONG* length)
{
    BYTE* p = *data;
    BYTE* end = p ? p + *length : nullptr;
    for (;;) {
        BYTE* code = p ? FindStartCode(p, (LONG)(end - p)) : nullptr;
        if (!code) {
            BYTE* tail = p ? FindPartialStartCode(p, (LONG)(end - p)) : nullptr;
            int r = KeepTail(tail, tail ? (LONG)(end - tail) : 0, StateDiscontinuityKept);
            *data = nullptr;
            *length = 0;
            return r;
        }
        bool resume = *code == kVisualObjectCode;
        if (*code == kVopCode) {
            if (end - code < 5) {
                int r = KeepTail(code - 3, (LONG)(end - code + 3), StateDiscontinuityKept);
                *data = nullptr;
                *length = 0;
                return r;
            }
            resume = IsKeyFrame(code - 3, end) == 1;
            if (!resume) {
                p = code + 1;
                continue;
            }
        }
        if (resume) {
            m_nState = StatePass;
            BYTE* start = *code == kVisualObjectCode ? SequenceStart(*data, code - 3) : code - 3;
            *length = (LONG)(end - start);
            *data = start;
            return 0;
        }
        p = code;
    }
}

int CParseMPEG4::GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    return TakeMeasuredFrame(size, duration, key, buffer);
}

int CParseMPEG4::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!size || !duration || !key)
        return E_POINTER;
    const BYTE* begin = data;
    if (!begin || length <= 0)
        return 2;
    const BYTE* end = begin + length;
    const BYTE* vop;
    int type;
    if (FindVop(begin, length, &vop, &type) != 0)
        return 2;
    // The frame ends where the next VOP or the headers in front of it begin.
    const BYTE* next = nullptr;
    for (const BYTE* from = vop + 1;;) {
        next = FindCode(from, end);
        if (!next || BeginsFrame(*next))
            break;
        from = next;
    }
    if (!next)
        return 2;
    return EndMeasuredFrame(begin, next - 3, type == 1, size, duration, key);
}

int CParseMPEG4::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG)
{
    if (!duration)
        return E_POINTER;
    *duration = 0;
    LONG before = m_frameBuffer.m_nUsed;
    if (data && length > 0) {
        HRESULT hr = m_frameBuffer.Append(data, length);
        if (FAILED(hr))
            return hr;
    }
    // A frame can only be completed by a start code among the new bytes (the
    // three in front of them may hold its prefix).
    LONG from = before > 3 ? before - 3 : 0;
    if (m_frameBuffer.m_nUsed > from && FindStartCode(m_frameBuffer.m_pData + from, m_frameBuffer.m_nUsed - from)) {
        LONG size, frameDuration;
        BOOL key;
        while (GetNextFrame(&size, &frameDuration, &key, &m_frameBuffer) == 0)
            *duration += frameDuration;
    }
    if (m_frameBuffer.m_nUsed > kMaxFrameBytes) {
        // No VOP is this large: drop it, keeping a partial start code.
        const BYTE* tail = FindPartialStartCode(m_frameBuffer.m_pData, m_frameBuffer.m_nUsed);
        LONG keep = tail ? (LONG)(m_frameBuffer.m_pData + m_frameBuffer.m_nUsed - tail) : 0;
        TracePrintf("\nCParseMPEG4::GetDuration: no VOP end within %d bytes, dropped", (int)m_frameBuffer.m_nUsed);
        m_frameBuffer.Set(tail, keep);
    }
    return 0;
}

int CParseMPEG4::GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out)
{
    if (!out)
        return E_POINTER;
    if (!m_order.HasTiming() && m_seqHeader.m_nUsed > 0)
        m_order.ReadHeaders(m_seqHeader.m_pData, m_seqHeader.m_nUsed);
    return m_order.Read(frame, size, FrameDuration90k(m_videoInfo.m_dFrameRate), out);
}

HRESULT CParseMPEG4::Reset(int kind)
{
    m_order.Restart();
    return CBaseParse::Reset(kind);
}
