#include "CParseH265.h"
#include "DecoderMediaTypes.h"
#include "MissingGuids.h"
#include "StartCodes.h"
#include "Trace.h"
#include <uuids.h>
#include <cstring>

namespace {

const GUID kSubtypeH265 = FourccSubtype(MakeFourcc('h', '2', '6', '5'));
const GUID kSubtypeH265Upper = FourccSubtype(MakeFourcc('H', '2', '6', '5'));

// Bytes of one unfinished access unit beyond which it cannot be one.
const LONG kMaxFrameBytes = 16 << 20;

int NalType(const BYTE* header)
{
    return (header[0] >> 1) & 63;
}

bool IsSliceType(int type)
{
    return type <= HEVC_NAL_RASL_R || (type >= HEVC_NAL_IDR_W_RADL && type <= HEVC_NAL_CRA);
}

bool IsParameterSet(int type)
{
    return type >= HEVC_NAL_VPS && type <= HEVC_NAL_PPS;
}

// Where the stream's data begins for a unit whose start code prefix is at
// prefix: an access unit delimiter directly in front of it opens the same
// access unit, and the zero bytes in front of a start code belong to it.
// Nothing before from is taken.
BYTE* AccessUnitStart(BYTE* from, BYTE* prefix)
{
    BYTE* start = BackOverLeadingZeros(from, prefix);
    if (start - from >= 6 && start[-6] == 0 && start[-5] == 0 && start[-4] == 1 && NalType(start - 3) == 35)
        start = BackOverLeadingZeros(from, start - 6);
    return start;
}

// The tail of [p, end) that may hold the beginning of a unit the next data
// completes: a prefix with its header byte (FindNextStartCode needs two bytes
// after it), or a partial prefix, with the zero bytes in front of it. An
// access unit delimiter in front of it or at the end (whole, or cut after its
// header) is kept too: it opens the access unit that follows.
BYTE* SearchTail(BYTE* p, BYTE* end)
{
    LONG n = (LONG)(end - p);
    for (LONG cut = 5; cut >= 4; --cut) {
        if (n >= cut && end[-cut] == 0 && end[-cut + 1] == 0 && end[-cut + 2] == 1 && NalType(end - cut + 3) == 35)
            return BackOverLeadingZeros(p, end - cut);
    }
    BYTE* tail = nullptr;
    if (n >= 4 && end[-4] == 0 && end[-3] == 0 && end[-2] == 1)
        tail = end - 4;
    else
        tail = FindPartialStartCode(p, n);
    BYTE* start = AccessUnitStart(p, tail ? tail : end);
    return start < end ? start : nullptr;
}

}  // namespace

CParseH265::CParseH265(IParserHost* pin) : CBaseParse(pin) {}

CParseH265::~CParseH265() {}

int CParseH265::ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length)
{
    return m_miniParser.ParseHevcParameterSets(info, data, length);
}

int CParseH265::FindAccessUnitEnd(const BYTE* data, LONG length, const BYTE** position, BOOL withParameterSets)
{
    if (!data || length <= 0)
        return 0;
    const BYTE* end = data + length;
    // A unit header is read from two bytes after the prefix on.
    for (const BYTE* p = data; const BYTE* unit = FindCode(p, end - 1); p = unit) {
        int type = NalType(unit);
        bool found = IsSliceType(type) ? m_miniParser.IsFirstSliceOfHevcPicture(unit, (LONG)(end - unit)) != 0
                                       : (withParameterSets && IsParameterSet(type));
        if (found) {
            if (position)
                *position = unit;
            return 1;
        }
    }
    return 0;
}

int CParseH265::IsKeyFrame(const BYTE* begin, const BYTE* end)
{
    if (!begin || !end || end <= begin)
        return -1;
    for (const BYTE* p = begin; const BYTE* unit = FindNextStartCode(p, (LONG)(end - p)); p = unit) {
        int type = NalType(unit);
        if (type <= HEVC_NAL_RASL_R)
            return m_miniParser.GetHevcSliceClass(unit, (LONG)(end - unit));
        if ((type >= HEVC_NAL_IDR_W_RADL && type <= HEVC_NAL_CRA) || type == HEVC_NAL_VPS)
            return 1;
    }
    return -1;
}

int CParseH265::CheckSyncPoint(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return 1;
    return IsKeyFrame(data, data + length) == 1 ? 0 : 1;
}

int CParseH265::SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length)
{
    if (!info || length < 0 || (length > 0 && !header))
        return E_POINTER;
    if (m_seqHeader.m_nUsed > 0)
        return CompareVideoInfo(info, header, length);

    MediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&kSubtypeH265);
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetTemporalCompression(TRUE);
    ULONG size = sizeof(VIDEOINFOHEADER2) + (ULONG)length;
    BYTE* block = mt.AllocFormatBuffer(size);
    if (!block)
        return E_OUTOFMEMORY;
    memset(block, 0, size);
    if (length == 0)
        TracePrintf("\nGetSequenceHeader: This file does not have the sequence header in the media type!!");
    HRESULT hr = m_seqHeader.Set(header, length);
    if (FAILED(hr))
        return hr;
    m_videoInfo = *info;
    VIDEOINFOHEADER2* vi = (VIDEOINFOHEADER2*)block;
    FillVideoInfoHeader2(vi);
    vi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER) + (DWORD)length;
    vi->bmiHeader.biCompression = MakeFourcc('h', '2', '6', '5');
    if (length > 0)
        memcpy(block + sizeof(VIDEOINFOHEADER2), header, (size_t)length);
    return m_pPin ? m_pPin->SetVideoStreamFormat(2, &m_videoInfo, header, length, &mt) : 0;
}

HRESULT CParseH265::GetMediaType(const MediaType* native, int index, MediaType* out)
{
    if (index >= 2)
        return VFW_S_NO_MORE_ITEMS;
    return CBaseParse::GetMediaType(native, index, out);
}

HRESULT CParseH265::GetDecoderMediaType(const MediaType* native, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    if (native->subtype != kSubtypeH265)
        return CBaseParse::GetDecoderMediaType(native, out);
    // The platform numbers the Main (1) and Main 10 (2) profiles as the
    // stream does, and levels as general_level_idc.
    const bool known = m_videoInfo.m_bHasProfileLevel != 0;
    const LONG profile = m_videoInfo.m_nProfile;
    return BuildAnnexBDecoderType(native, MEDIASUBTYPE_HEVC, IsHevcParameterSet,
                                  known && (profile == 1 || profile == 2) ? (DWORD)profile : 0,
                                  known ? (DWORD)m_videoInfo.m_nLevel : 0, out);
}

HRESULT CParseH265::CheckMediaType(const MediaType* native, const MediaType* proposed)
{
    HRESULT hr = CBaseParse::CheckMediaType(native, proposed);
    if (hr == S_OK || hr == E_POINTER)
        return hr;
    if (native->subtype == kSubtypeH265 && proposed->subtype == kSubtypeH265Upper)
        return S_OK;
    return E_FAIL;
}

int CParseH265::Parse(BYTE** data, LONG* length, LONG*)
{
    return ParseByState(data, length, 0);
}

// State 0: parameter sets (three or more units, SEI included) followed by a
// slice and readable as a whole. The bytes in front of them are dropped.
int CParseH265::ParseSearch(BYTE** data, LONG* length)
{
    BYTE* begin = *data;
    BYTE* end = begin ? begin + *length : nullptr;
    BYTE* p = begin;
    for (;;) {
        BYTE* unit = nullptr;
        for (BYTE* from = p; from && (unit = FindNextStartCode(from, (LONG)(end - from))) != nullptr; from = unit) {
            if (IsParameterSet(NalType(unit)))
                break;
        }
        if (!unit) {
            BYTE* tail = p ? SearchTail(p, end) : nullptr;
            int r = KeepTail(tail, tail ? (LONG)(end - tail) : 0, StateSearchKept);
            *data = nullptr;
            *length = 0;
            return r;
        }
        BYTE* candidate = unit - 3;
        if (candidate > p && candidate[-1] == 0)
            --candidate;
        // The bytes delivered and kept begin here, those of the header at
        // the candidate.
        BYTE* start = AccessUnitStart(p, unit - 3);
        // Past the first byte of this unit's prefix: the next search cannot
        // find the same unit again.
        BYTE* skip = unit - 2;

        int counted = 0;
        BYTE* stop = nullptr;
        bool drop = false;
        for (BYTE* w = unit; w; w = FindNextStartCode(w, (LONG)(end - w))) {
            int type = NalType(w);
            if (IsParameterSet(type) || type == HEVC_NAL_SEI_PREFIX || type == HEVC_NAL_SEI_SUFFIX) {
                ++counted;
                continue;
            }
            if (type <= HEVC_NAL_RASL_R) {
                if (counted >= 3)
                    TracePrintf("\nThis file does not have an IDR frame!");
                stop = w;
            } else if (type >= HEVC_NAL_IDR_W_RADL && type <= HEVC_NAL_CRA) {
                stop = w;
            } else {
                drop = true;
            }
            break;
        }
        if (drop) {
            p = skip;
            continue;
        }
        if (!stop) {
            // No real header is this long: beyond the limit the candidate
            // is dropped.
            if (end - candidate <= kMaxHeaderCandidate) {
                int r = KeepTail(start, (LONG)(end - start), StateSearchKept);
                *data = nullptr;
                *length = 0;
                return r;
            }
            TracePrintf("\nCParseH265::Parse: no slice after the parameter sets within %d bytes, dropped",
                        (int)(end - candidate));
            p = skip;
            continue;
        }
        int stopType = NalType(stop);
        if ((stopType >= 19 && stopType <= 21) || m_miniParser.GetHevcSliceClass(stop, (LONG)(end - stop)) == 1)
            SetStartKeyFrameFlags(StartsWithKeyFrame);
        else if (!(m_nFlags & StartsWithKeyFrame))
            m_nFlags |= StartsWithNonKeyFrame;
        if (counted < 3) {
            p = skip;
            continue;
        }
        VideoStreamInfo info;
        const BYTE* header = nullptr;
        LONG headerLength = 0;
        int r = TryParseSequenceHeader(&info, candidate, (LONG)(stop - 3 - candidate), &header, &headerLength);
        if (r == 0) {
            m_nState = StatePass;
            r = SetVideoInfo(&info, header, headerLength);
            if (r != 0)
                return r;
            *data = start;
            *length = (LONG)(end - start);
            return 0;
        }
        if (r == PARSE_HEADER_CUT) {
            r = KeepTail(start, (LONG)(end - start), StateSearchKept);
            *data = nullptr;
            *length = 0;
            return r;
        }
        if (r == PARSE_MORE_DATA) {
            p = skip;
            continue;
        }
        return r;
    }
}

// State 3: the payload is cut to its first start code.
int CParseH265::ParseAfterReset(BYTE** data, LONG* length)
{
    int r = SeekStartCode(data, length, StateResetKept);
    if (r != 0)
        return r;
    m_nState = StatePass;
    return 0;
}

// State 5: payloads are dropped up to a key picture (or a P picture when the
// stream began without a key picture), or up to a new VPS to PPS run, which is
// read again.
int CParseH265::ParseAfterDiscontinuity(BYTE** data, LONG* length)
{
    BYTE* p = *data;
    BYTE* end = p ? p + *length : nullptr;
    BYTE* vps = nullptr;
    for (BYTE* unit; p && (unit = FindNextStartCode(p, (LONG)(end - p))) != nullptr; p = unit) {
        int type = unit[0] >> 1;
        if (type >= HEVC_NAL_AUD)
            continue;
        bool resume = false;
        if (type <= HEVC_NAL_RASL_R) {
            int cls = m_miniParser.GetHevcSliceClass(unit, (LONG)(end - unit));
            resume = cls <= 1 || (cls <= 2 && (m_nFlags & StartsWithNonKeyFrame));
        } else if (type >= HEVC_NAL_IDR_W_RADL && type <= HEVC_NAL_CRA) {
            resume = true;
        } else if (type == HEVC_NAL_VPS) {
            vps = AccessUnitStart(*data, unit - 3);
        } else if (type == HEVC_NAL_PPS && vps) {
            m_nState = StateSearch;
            *data = vps;
            *length = (LONG)(end - vps);
            return ParseSearch(data, length);
        }
        if (resume) {
            m_nState = StatePass;
            BYTE* start = AccessUnitStart(*data, unit - 3);
            *length = (LONG)(end - start);
            *data = start;
            return 0;
        }
    }
    // A VPS whose PPS has not come yet is kept with what follows it.
    BYTE* tail = nullptr;
    if (vps && end - vps <= kMaxHeaderCandidate)
        tail = vps;
    else if (*data)
        tail = SearchTail(*data, end);
    int r = KeepTail(tail, tail ? (LONG)(end - tail) : 0, StateDiscontinuityKept);
    *data = nullptr;
    *length = 0;
    return r;
}

int CParseH265::GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    return TakeMeasuredFrame(size, duration, key, buffer);
}

// One access unit: from the front of the data up to the first unit of the
// next one, which begins with its picture's first slice segment or with the
// delimiter, parameter sets, prefix SEI or reserved units in front of it (at
// its start code prefix: zero bytes in front of it end the unit before). Key:
// an IRAP picture, or a video parameter set in front of the picture.
int CParseH265::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!size || !duration || !key)
        return E_POINTER;
    if (!data || length <= 0)
        return 2;
    const BYTE* end = data + length;
    bool seenSlice = false, isKey = false;
    const BYTE* nextStart = nullptr;
    for (const BYTE* p = data; const BYTE* unit = FindNextStartCode(p, (LONG)(end - p)); p = unit) {
        if (end - unit < 3)
            return 2;
        // The zero bytes in front of a start code stay with the unit before.
        const BYTE* unitStart = unit - 3;
        const int type = NalType(unit);
        if (type <= HEVC_NAL_VCL_LAST) {
            if (seenSlice && m_miniParser.IsFirstSliceOfHevcPicture(unit, (LONG)(end - unit)) != 0) {
                return EndMeasuredFrame(data, nextStart ? nextStart : unitStart, isKey, size, duration, key);
            }
            seenSlice = true;
            nextStart = nullptr;
            if (type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_RSV_IRAP_23)
                isKey = true;
        } else if ((type >= HEVC_NAL_VPS && type <= HEVC_NAL_AUD) || type == HEVC_NAL_SEI_PREFIX ||
                   (type >= HEVC_NAL_RSV_NVCL41 && type <= HEVC_NAL_RSV_NVCL44) ||
                   (type >= HEVC_NAL_UNSPEC48 && type <= HEVC_NAL_UNSPEC55)) {
            if (seenSlice && !nextStart)
                nextStart = unitStart;
            if (!seenSlice && type == HEVC_NAL_VPS)
                isKey = true;
        }
    }
    return 2;
}

int CParseH265::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG)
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
    // An access unit can only be completed by a prefix whose unit header
    // (5 bytes read) now lies whole in the buffer: a prefix among the new
    // bytes or the 10 in front of them.
    LONG from = before > 10 ? before - 10 : 0;
    bool prefix = false;
    for (const BYTE *p = m_frameBuffer.m_pData + from, *end = m_frameBuffer.m_pData + m_frameBuffer.m_nUsed;
         p + 2 < end && !prefix; ++p)
        prefix = p[0] == 0 && p[1] == 0 && p[2] == 1;
    if (prefix) {
        LONG size, frameDuration;
        BOOL key;
        while (GetNextFrame(&size, &frameDuration, &key, &m_frameBuffer) == 0)
            *duration += frameDuration;
    }
    if (m_frameBuffer.m_nUsed > kMaxFrameBytes) {
        // No access unit is this large: drop it, keeping a partial start code.
        const BYTE* tail = FindPartialStartCode(m_frameBuffer.m_pData, m_frameBuffer.m_nUsed);
        LONG keep = tail ? (LONG)(m_frameBuffer.m_pData + m_frameBuffer.m_nUsed - tail) : 0;
        TracePrintf("\nCParseH265::GetDuration: no access unit end within %d bytes, dropped",
                    (int)m_frameBuffer.m_nUsed);
        m_frameBuffer.Set(tail, keep);
    }
    return 0;
}

int CParseH265::GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out)
{
    if (!out)
        return E_POINTER;
    if (!m_order.HasParameterSets() && m_seqHeader.m_nUsed > 0)
        m_order.ReadParameterSets(m_seqHeader.m_pData, m_seqHeader.m_nUsed);
    return m_order.Read(frame, size, FrameDuration90k(m_videoInfo.m_dFrameRate), out);
}

HRESULT CParseH265::Reset(int kind)
{
    m_order.Restart();
    return CBaseParse::Reset(kind);
}
