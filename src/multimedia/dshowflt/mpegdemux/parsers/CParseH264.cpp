/*
 * Turns H.264 payloads, either start-code streams or length-prefixed units announced by an avcC
 * record, into a published media type and measured access units. Without a record, ParseSearch
 * finds parameter sets ended by a slice and gives them to SetVideoInfo; with one, SetFormatData
 * must run before the first payload, from which ParseAvcCFirst picks the mode. Both lead to the
 * pass state, to which the reset and discontinuity handlers also return. m_bStartCodes decides how
 * NextUnit walks the data, and so how the code built on it works. m_seqHeader holds the parameter
 * sets in start-code form in both modes, and once filled makes SetVideoInfo compare instead of
 * publish.
 */
#include "CParseH264.h"
#include "DecoderMediaTypes.h"
#include "DescriptorRecords.h"
#include "MissingGuids.h"
#include "StartCodes.h"
#include "Trace.h"
#include <uuids.h>
#include <cstdlib>
#include <cstring>

namespace {

const GUID MEDIASUBTYPE_Q264 = FourccSubtype(MakeFourcc('Q', '2', '6', '4'));

// Bytes of one unfinished access unit in the frame-assembly buffer beyond
// which they cannot belong to one.
const LONG kMaxFrameBytes = 8 << 20;

// Bytes after a slice's header byte that hold first_mb_in_slice of any
// picture size.
const LONG kSliceHeadBytes = 8;

// nal_unit_type values.
enum H264NalType
{
    H264_NAL_SLICE = 1,
    // Partition B (3) has no name here; the range tests from A to C and from slice to IDR include
    // it.
    H264_NAL_PARTITION_A = 2,
    H264_NAL_PARTITION_C = 4,
    H264_NAL_IDR = 5,
    H264_NAL_SEI = 6,
    H264_NAL_SPS = 7,
    H264_NAL_PPS = 8,
    H264_NAL_AUD = 9,
    // ParseSearch accepts filler between parameter sets and their slice, but MeasureNextFrame does
    // not let it open the next access unit.
    H264_NAL_FILLER = 12,
    H264_NAL_PREFIX = 14,       // the first type that may open an access unit ...
    H264_NAL_RESERVED_18 = 18,  // ... the last
};

// Drops the two nal_ref_idc bits but keeps the top (forbidden) bit, so a damaged header matches
// none of the named types: 0x67 gives 7, while 0xE7 gives 0x87. Code that masks with 0x1F instead
// accepts both as type 7.
inline int NalType(BYTE header)
{
    return header & 0x9F;
}

// Where the stream's data begins for parameter sets whose start code prefix
// is at prefix: an access unit delimiter directly in front of them opens the
// same access unit, and the zero bytes in front of a start code belong to it.
// Nothing before from is taken.
BYTE* AccessUnitStart(BYTE* from, BYTE* prefix)
{
    BYTE* start = BackOverLeadingZeros(from, prefix);
    // A delimiter is five bytes here: prefix, header and one payload byte. In 00 00 00 01 09 F0 00
    // 00 00 01 67 the prefix of the 67 unit is at offset 7; backing over the zero gives 6, the
    // delimiter's prefix is found at 1, and the result is 0.
    if (start - from >= 5 && start[-5] == 0 && start[-4] == 0 && start[-3] == 1 && (start[-2] & 0x1F) == H264_NAL_AUD)
        start = BackOverLeadingZeros(from, start - 5);
    return start;
}

// The tail of [from, end) kept for parameter sets still to come: a partial
// start code, or an access unit delimiter (whole, or up to its header byte),
// with the zero bytes in front; null when there is none.
BYTE* SearchTail(BYTE* from, BYTE* end)
{
    // The delimiter's header is the last byte received and its payload byte is still to come, so
    // the five-byte test in AccessUnitStart would miss it.
    if (end - from >= 4 && end[-4] == 0 && end[-3] == 0 && end[-2] == 1 && (end[-1] & 0x1F) == H264_NAL_AUD)
        return BackOverLeadingZeros(from, end - 4);
    BYTE* partial = FindPartialStartCode(from, (LONG)(end - from));
    BYTE* start = AccessUnitStart(from, partial ? partial : end);
    // When nothing in front of end is worth keeping, start equals end, and null tells the caller
    // to drop everything.
    return start < end ? start : nullptr;
}

inline bool IsParameterSet(int type)
{
    return type == H264_NAL_SPS || type == H264_NAL_PPS;
}

}  // namespace

// Start-code mode is the default; only ParseAvcCFirst changes it. The length size of 0 makes
// ReadNalLength fail until a record has set it.
CParseH264::CParseH264(IParserHost* pin)
      : CBaseParse(pin), m_nAvcConfigVersion(0), m_nAvcProfileCompat(0), m_nAvcProfile(0), m_nAvcLevel(0),
        m_nNalLengthSize(0), m_nSpsCount(0), m_pSpsList(nullptr), m_nPpsCount(0), m_pPpsList(nullptr),
        m_bFromAvcC(FALSE), m_bAvcCPending(FALSE), m_bStartCodes(TRUE), m_nNalLength(0)
{
    ClearBitReader(&m_sliceReader);
}

CParseH264::~CParseH264()
{
    FreeParameterSets();
}

// Releases both lists and resets pointers and counts, so it can be called repeatedly: by the
// destructor and before each new avcC record. Entries that a failed read left unfilled hold null,
// which free accepts.
void CParseH264::FreeParameterSets()
{
    for (LONG i = 0; m_pSpsList && i < m_nSpsCount; ++i)
        free(m_pSpsList[i].bytes);
    for (LONG i = 0; m_pPpsList && i < m_nPpsCount; ++i)
        free(m_pPpsList[i].bytes);
    free(m_pSpsList);
    free(m_pPpsList);
    m_pSpsList = m_pPpsList = nullptr;
    m_nSpsCount = m_nPpsCount = 0;
}

// Big-endian: with a length size of 4, the bytes 00 00 01 2C give 300. On failure m_nNalLength
// keeps its previous value, so callers must test the result before using it.
int CParseH264::ReadNalLength(const BYTE* data, LONG length)
{
    if (!data || m_nNalLengthSize <= 0 || length < m_nNalLengthSize)
        return 2;
    DWORD value = 0;
    for (LONG i = 0; i < m_nNalLengthSize; ++i)
        value = (value << 8) | data[i];
    m_nNalLength = value;
    return 0;
}

// On success with start codes, *p is left on the returned header byte, from where the next search
// finds the following prefix. With lengths, *p is already past the unit, so callers can take p -
// header as its size. On failure *p stays where the unread data begins, which lets a caller keep
// the rest for later.
const BYTE* CParseH264::NextUnit(const BYTE** p, const BYTE* end)
{
    if (!*p || *p >= end)
        return nullptr;
    if (m_bStartCodes) {
        const BYTE* code = FindCode(*p, end);
        if (code)
            *p = code;
        return code;
    }
    for (;;) {
        LONG left = (LONG)(end - *p);
        if (ReadNalLength(*p, left) != 0)
            return nullptr;
        // The length is compared with what is left: a damaged prefix never
        // moves the walk outside the data.
        DWORD avail = (DWORD)(left - m_nNalLengthSize);
        // Both sides are unsigned, so a four-byte length with its top bit set counts as huge, not
        // negative. With 7 bytes left and a four-byte prefix saying 5, only 3 are available and
        // the walk stops.
        if (m_nNalLength > avail)
            return nullptr;
        const BYTE* header = *p + m_nNalLengthSize;
        *p = header + m_nNalLength;
        // A unit of length zero has no header byte to return, so the loop steps over its prefix
        // and reads the next one.
        if (m_nNalLength > 0)
            return header;
    }
}

int CParseH264::FindNalUnitOfType(const BYTE** position, const BYTE* end, int t1, int t2, int t3)
{
    if (!position || !*position || !end)
        return -1;
    const BYTE* p = *position;
    for (;;) {
        const BYTE* header = NextUnit(&p, end);
        if (!header)
            return -1;
        // Only the five type bits are compared, but the whole header byte is returned; callers
        // must mask it again. *position is not changed when nothing matches.
        int type = *header & 0x1F;
        if (type == t1 || type == t2 || type == t3) {
            *position = header;
            return *header;
        }
    }
}

// A result of 0 covers both "no such unit" and "a slice too short to judge"; in either case
// *position is unchanged, so the caller can repeat the search from there with more data.
int CParseH264::FindAccessUnitEnd(const BYTE** position, const BYTE* end, bool withParameterSets, const BYTE** next)
{
    if (!position || !*position || !end)
        return 0;
    const BYTE* p = *position;
    for (;;) {
        const BYTE* header = NextUnit(&p, end);
        if (!header)
            return 0;
        int type = NalType(*header);
        bool found = false;
        if (type >= H264_NAL_SLICE && type <= H264_NAL_IDR) {
            if (type >= H264_NAL_PARTITION_A && type <= H264_NAL_PARTITION_C)
                TracePrintf("\nNALU_TYPE_DP%c!", 'A' + (type - H264_NAL_PARTITION_A));
            // With start codes the end of the unit is not known yet, so the payload runs to the
            // end of the data. With lengths NextUnit has moved p to the unit's end, which bounds
            // it exactly.
            LONG payload = m_bStartCodes ? (LONG)(end - header - 1) : (LONG)(p - header - 1);
            // A cut first_mb_in_slice would read as 0: a unit whose code may
            // not be whole yet is judged when more data has come.
            if (payload < kSliceHeadBytes && (m_bStartCodes || payload < 1))
                return 0;
            found = IsFirstSliceOfPicture(&m_sliceReader, header + 1, payload) == 1;
        } else if (IsParameterSet(type)) {
            found = withParameterSets;
        }
        if (found) {
            *position = header;
            if (next)
                *next = p;
            return 1;
        }
    }
}

int CParseH264::ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length)
{
    return ParseSPSToVideoInfo(info, data, length);
}

int CParseH264::IsKeyFrame(const BYTE* begin, const BYTE* end)
{
    if (!begin || !end || end <= begin)
        return -1;
    const BYTE* p = begin;
    // A sequence parameter set ahead of any slice counts as a key frame by itself; p is then on
    // the first unit found, whose header byte GetSliceClass also receives.
    int header = FindNalUnitOfType(&p, end, 7, 5, 1);
    if (header < 0)
        return -1;
    int type = header & 0x1F;
    if (type == H264_NAL_SPS || type == H264_NAL_IDR)
        return 1;
    return GetSliceClass(p, (LONG)(end - p));
}

int CParseH264::IsKeyPicture(const BYTE* begin, const BYTE* end)
{
    if (!begin || !end || end <= begin)
        return -1;
    const BYTE* p = begin;
    // The search takes three types, so type 1 is passed twice. Parameter sets are skipped here and
    // the picture itself decides.
    int header = FindNalUnitOfType(&p, end, 5, 1, 1);
    if (header < 0)
        return -1;
    if ((header & 0x1F) == 5)
        return 1;
    return GetSliceClass(p, (LONG)(end - p));
}

int CParseH264::CheckSyncPoint(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return 1;
    return IsKeyFrame(data, data + length) == 1 ? 0 : 1;
}

// Lays the parameter sets directly behind the VIDEOINFOHEADER2 and counts them in biSize: 30
// header bytes give 40 + 30 = 70. A length of 0 is allowed and yields a plain header. Used for the
// native type and for the alternatives in GetMediaType.
int CParseH264::BuildH264FormatBlock(MediaType* type, const BYTE* header, LONG length)
{
    if (length < 0 || (length > 0 && !header))
        return E_POINTER;
    type->SetSubtype(&MEDIASUBTYPE_h264);
    ULONG size = sizeof(VIDEOINFOHEADER2) + (ULONG)length;
    BYTE* block = type->AllocFormatBuffer(size);
    if (!block)
        return E_OUTOFMEMORY;
    memset(block, 0, size);
    VIDEOINFOHEADER2* vi = (VIDEOINFOHEADER2*)block;
    FillVideoInfoHeader2(vi);
    vi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER) + (DWORD)length;
    vi->bmiHeader.biCompression = MakeFourcc('h', '2', '6', '4');
    if (length > 0)
        memcpy(block + sizeof(VIDEOINFOHEADER2), header, (size_t)length);
    return 0;
}

int CParseH264::SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length)
{
    if (!info || length < 0 || (length > 0 && !header))
        return E_POINTER;
    // Only the first header is published. While m_seqHeader holds bytes, later headers go to the
    // comparison, so a caller that wants the type sent again must empty m_seqHeader first, as
    // ParseAvcCFirst does.
    if (m_seqHeader.m_nUsed > 0)
        return CompareVideoInfo(info, header, length);
    if (info != &m_videoInfo)
        m_videoInfo = *info;
    MediaType mt(&MEDIATYPE_Video);
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetTemporalCompression(TRUE);
    if (m_bStartCodes) {
        int r = BuildH264FormatBlock(&mt, header, length);
        if (r != 0)
            return r;
        if (length == 0)
            TracePrintf("\nGetSequenceHeader: This file does not have the sequence header in the media type!!");
        else if (header != m_seqHeader.m_pData) {
            // Reached only when the bytes come from elsewhere: the buffer is not copied onto
            // itself.
            HRESULT hr = m_seqHeader.Set(header, length);
            if (FAILED(hr))
                return hr;
        }
    } else {
        // Length mode: the format block carries the record as an avcC box instead of start-code
        // parameter sets. m_seqHeader is not filled on this path; ParseAvcCFirst puts it back
        // afterwards.
        mt.SetSubtype(&MEDIASUBTYPE_avc1);
        LONG n = m_pFormatData ? m_nFormatDataLen : 0;
        ULONG size = sizeof(VIDEOINFOHEADER2) + 8 + (ULONG)n;
        BYTE* block = mt.AllocFormatBuffer(size);
        if (!block)
            return E_OUTOFMEMORY;
        memset(block, 0, size);
        VIDEOINFOHEADER2* vi = (VIDEOINFOHEADER2*)block;
        FillVideoInfoHeader2(vi);
        vi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER) + 8 + (DWORD)n;
        vi->bmiHeader.biCompression = MakeFourcc('a', 'v', 'c', '1');
        BYTE* box = block + sizeof(VIDEOINFOHEADER2);
        // The box size counts its own four size bytes and the four name bytes. A 40-byte record
        // gives 48, written big-endian as 00 00 00 30.
        DWORD boxSize = (DWORD)n + 8;
        box[0] = (BYTE)(boxSize >> 24);
        box[1] = (BYTE)(boxSize >> 16);
        box[2] = (BYTE)(boxSize >> 8);
        box[3] = (BYTE)boxSize;
        memcpy(box + 4, "avcC", 4);
        if (n > 0)
            memcpy(box + 8, m_pFormatData, (size_t)n);
    }
    // Without a host pin the stream information is still stored and the call counts as successful.
    return m_pPin ? m_pPin->SetVideoStreamFormat(1, &m_videoInfo, m_seqHeader.m_pData, m_seqHeader.m_nUsed, &mt) : 0;
}

HRESULT CParseH264::GetMediaType(const MediaType* native, int index, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    if (index == 0 || index == 1)
        return CBaseParse::GetMediaType(native, index, out);
    if (index > 3 || index < 0 || !m_bStartCodes)
        return VFW_S_NO_MORE_ITEMS;
    if (!native->pbFormat || native->cbFormat < sizeof(VIDEOINFOHEADER2))
        return VFW_E_INVALID_MEDIA_TYPE;
    MediaType type;
    // Starting from a copy of the native type keeps the fields that are not rewritten below.
    HRESULT hr = type.Set(*native);
    if (FAILED(hr))
        return hr;
    LONG n = m_seqHeader.m_nUsed;
    if (native->subtype == MEDIASUBTYPE_h264) {
        // The header length travels in a 16-bit field together with 3 bytes.
        if (n + 3 > 0xFFFF)
            return VFW_E_INVALID_MEDIA_TYPE;
        type.SetSubtype(&MEDIASUBTYPE_Q264);
        ULONG size = sizeof(VIDEOINFOHEADER2) + 3 + (ULONG)n;
        BYTE* block = type.AllocFormatBuffer(size);
        if (!block)
            return E_OUTOFMEMORY;
        memset(block, 0, size);
        VIDEOINFOHEADER2* vi = (VIDEOINFOHEADER2*)block;
        FillVideoInfoHeader2(vi);
        vi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER) + 3 + (DWORD)n;
        vi->bmiHeader.biCompression = MakeFourcc('Q', '2', '6', '4');
        BYTE* tail = block + sizeof(VIDEOINFOHEADER2);
        // The 16-bit size is little-endian and counts itself, the parameter sets and the closing
        // byte: 40 bytes of parameter sets give 43, stored as 2B 00.
        tail[0] = (BYTE)((n + 3) & 0xFF);
        tail[1] = (BYTE)((n + 3) >> 8);
        if (n > 0)
            memcpy(tail + 2, m_seqHeader.m_pData, (size_t)n);
        tail[2 + n] = 2;
    } else {
        // The native type is not "h264" here, so the alternative offered is "h264" with the
        // parameter sets held in m_seqHeader.
        int r = BuildH264FormatBlock(&type, m_seqHeader.m_pData, n);
        if (r != 0)
            return r;
    }
    if (index == 2)
        return out->Set(type);
    return VideoInfo2MediaTypeToVideoInfo(&type, out);
}

HRESULT CParseH264::GetDecoderMediaType(const MediaType* native, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    // The platform's decoders read start codes only.
    if (!m_bStartCodes || native->subtype != MEDIASUBTYPE_h264)
        return CBaseParse::GetDecoderMediaType(native, out);
    // Profile and level are passed as 0 unless the parsed stream information says that it has
    // them.
    const bool known = m_videoInfo.m_bHasProfileLevel != 0;
    return BuildAnnexBDecoderType(native, MEDIASUBTYPE_H264, IsH264ParameterSet,
                                  known ? (DWORD)m_videoInfo.m_nProfile : 0, known ? (DWORD)m_videoInfo.m_nLevel : 0,
                                  out);
}

HRESULT CParseH264::CheckMediaType(const MediaType* native, const MediaType* proposed)
{
    HRESULT hr = CBaseParse::CheckMediaType(native, proposed);
    if (hr == S_OK)
        return hr;
    if (!native || !proposed)
        return E_POINTER;
    // The two start-code subtypes are interchangeable in both directions. Only the subtypes are
    // compared at this point, not the format blocks.
    if ((native->subtype == MEDIASUBTYPE_h264 && proposed->subtype == MEDIASUBTYPE_Q264) ||
        (native->subtype == MEDIASUBTYPE_Q264 && proposed->subtype == MEDIASUBTYPE_h264))
        return S_OK;
    return E_FAIL;
}

// Reads count entries, each a 16-bit big-endian size followed by that many bytes, and moves *p
// past them. The list is handed to the caller before it is filled, so after a failure the caller
// still owns the partial list and must free it.
HRESULT CParseH264::ReadParameterSetList(const BYTE** p, const BYTE* end, LONG count, ParameterSet** list)
{
    *list = nullptr;
    if (count <= 0)
        return S_OK;
    // Zeroed memory matters: if reading stops early, the remaining entries have null pointers that
    // FreeParameterSets can pass to free.
    ParameterSet* sets = (ParameterSet*)calloc((size_t)count, sizeof(ParameterSet));
    if (!sets)
        return E_OUTOFMEMORY;
    *list = sets;
    for (LONG i = 0; i < count; ++i) {
        if (end - *p < 2)
            return 2;
        LONG n = ((*p)[0] << 8) | (*p)[1];
        *p += 2;
        if (end - *p < n)
            return 2;
        // An entry of size 0 still gets one byte, so that a null result can only mean that memory
        // ran out.
        sets[i].bytes = (BYTE*)malloc(n > 0 ? (size_t)n : 1);
        if (!sets[i].bytes)
            return E_OUTOFMEMORY;
        memcpy(sets[i].bytes, *p, (size_t)n);
        sets[i].length = n;
        *p += n;
    }
    return S_OK;
}

// Turns one parameter set of the record into start-code form; an empty one leaves a bare prefix.
HRESULT CParseH264::AppendStartCodeNal(CBuffer* out, const BYTE* bytes, LONG length)
{
    static const BYTE kPrefix[3] = {0, 0, 1};
    HRESULT hr = out->Append(kPrefix, 3);
    if (FAILED(hr))
        return hr;
    return length > 0 ? out->Append(bytes, length) : S_OK;
}

HRESULT CParseH264::SetFormatData(const ESEntry* entry)
{
    if (!entry)
        return E_POINTER;
    // Entries for other object types are not an error: they are accepted and the parser's state is
    // left as it was.
    if (entry->objectTypeIndication != 0x21)
        return S_OK;
    const BYTE* p = entry->pDecoderSpecificInfo;
    LONG n = entry->decoderSpecificInfoLength;
    if (!p || n < 8)
        return 2;
    FreeParameterSets();
    // Set again only after the whole record has been read and parsed. If that fails,
    // ParseSearchEntered uses the start-code search instead.
    m_bFromAvcC = FALSE;
    const BYTE* end = p + n;
    m_nAvcConfigVersion = p[0];
    m_nAvcProfile = p[1];
    m_nAvcProfileCompat = p[2];
    m_nAvcLevel = p[3];
    // The low two bits hold the size minus one: 0xFF gives 4-byte lengths. The range is therefore
    // 1 to 4.
    m_nNalLengthSize = (p[4] & 3) + 1;
    LONG spsCount = p[5] & 0x1F;
    p += 6;
    HRESULT hr = ReadParameterSetList(&p, end, spsCount, &m_pSpsList);
    // The count follows the list even when reading failed, so that FreeParameterSets visits the
    // entries that were filled.
    m_nSpsCount = m_pSpsList ? spsCount : 0;
    // A truncated list is reported as 2, which FAILED would take for success; hence the comparison
    // with S_OK.
    if (hr != S_OK)
        return hr;
    if (end - p < 1)
        return 2;
    LONG ppsCount = *p++;
    hr = ReadParameterSetList(&p, end, ppsCount, &m_pPpsList);
    m_nPpsCount = m_pPpsList ? ppsCount : 0;
    if (hr != S_OK)
        return hr;
    if (m_nSpsCount == 0 || m_nPpsCount == 0)
        return 2;
    // Rebuilds the header from the record, sequence parameter sets first, then picture parameter
    // sets.
    m_seqHeader.m_nUsed = 0;
    for (LONG i = 0; i < m_nSpsCount; ++i)
        if (FAILED(hr = AppendStartCodeNal(&m_seqHeader, m_pSpsList[i].bytes, m_pSpsList[i].length)))
            return hr;
    for (LONG i = 0; i < m_nPpsCount; ++i)
        if (FAILED(hr = AppendStartCodeNal(&m_seqHeader, m_pPpsList[i].bytes, m_pPpsList[i].length)))
            return hr;
    int r = ParseSequenceHeader(&m_videoInfo, m_seqHeader.m_pData, m_seqHeader.m_nUsed);
    if (r != 0)
        return r;
    m_bFromAvcC = TRUE;
    m_bAvcCPending = TRUE;
    return CBaseParse::SetFormatData(entry);
}

int CParseH264::Parse(BYTE** data, LONG* length, LONG*)
{
    return ParseByState(data, length, 0);
}

int CParseH264::ParseSearchEntered(BYTE** data, LONG* length)
{
    return m_bFromAvcC ? ParseAvcCFirst(data, length) : ParseSearch(data, length);
}

// State 0 after an avcC record: the first payload tells whether the stream
// carries start codes in spite of the record.
int CParseH264::ParseAvcCFirst(BYTE** data, LONG* length)
{
    // The record has been used already, for example when a discontinuity leads back here: the mode
    // stays as decided and the payload passes unchanged.
    if (!m_bAvcCPending) {
        m_nState = StatePass;
        return 0;
    }
    if (ReadNalLength(*data, *length) != 0)
        return 2;
    m_bAvcCPending = FALSE;
    // Read as a length, a start code gives 1: 00 00 00 01 with four-byte lengths, 00 00 01 with
    // three-byte ones. A real unit of one byte would hold nothing but its header.
    m_bStartCodes = m_nNalLength == 1;
    // m_seqHeader holds the parameter sets of the record: hand the native
    // type over as the first header does.
    CBuffer header;
    HRESULT hr = header.Set(m_seqHeader.m_pData, m_seqHeader.m_nUsed);
    if (FAILED(hr))
        return hr;
    // SetVideoInfo would only compare while m_seqHeader is filled, so it is emptied after its
    // bytes were copied to a local buffer.
    m_seqHeader.m_nUsed = 0;
    VideoStreamInfo info = m_videoInfo;
    int r = SetVideoInfo(&info, header.m_pData, header.m_nUsed);
    // In length mode SetVideoInfo does not store the header. It is put back because GetFrameOrder
    // reads its first parameter sets from it and later headers are compared with it.
    if (m_seqHeader.m_nUsed == 0 && header.m_nUsed > 0)
        m_seqHeader.Set(header.m_pData, header.m_nUsed);
    m_nState = StatePass;
    return r;
}

// State 0: the first parameter sets that a slice ends and whose sequence
// parameter set reads as valid. The bytes in front of them are dropped.
int CParseH264::ParseSearch(BYTE** data, LONG* length)
{
    BYTE* p = *data;
    BYTE* end = p ? p + *length : nullptr;
    for (;;) {
        BYTE* code = nullptr;
        for (BYTE* from = p; from;) {
            code = FindStartCode(from, (LONG)(end - from));
            if (!code || IsParameterSet(NalType(*code)))
                break;
            from = code;
        }
        if (!code) {
            BYTE* tail = p ? SearchTail(p, end) : nullptr;
            // No parameter set in the data: just a possible beginning of one is kept for the next
            // payload, and the caller gets nothing to deliver.
            int r = KeepTail(tail, tail ? (LONG)(end - tail) : 0, StateSearchKept);
            *data = nullptr;
            *length = 0;
            return r;
        }
        BYTE* candidate = code - 3;
        // The bytes delivered and kept begin here, those of the header at
        // the candidate.
        BYTE* start = AccessUnitStart(p, candidate);
        // The parameter set at the candidate is the first unit counted.
        int counted = 1;
        BYTE* slice = nullptr;
        bool drop = false;
        for (BYTE* scan = code;;) {
            BYTE* next = FindStartCode(scan, (LONG)(end - scan));
            if (!next)
                break;
            int type = NalType(*next);
            if (type == H264_NAL_SEI || type == H264_NAL_SPS || type == H264_NAL_PPS || type == H264_NAL_AUD ||
                type == H264_NAL_FILLER) {
                ++counted;
                scan = next;
                continue;
            }
            if (type >= H264_NAL_SLICE && type <= H264_NAL_IDR) {
                // The slice header decides the start flags: wait for it.
                if (end - next < 5)
                    break;
                if (type != H264_NAL_IDR && counted >= 2)
                    TracePrintf("\nThis file does not have an IDR frame!");
                slice = next;
                break;
            }
            if (type == 0x93)
                return 5;
            // A unit of another type between the parameter sets and the slice disqualifies the
            // candidate.
            drop = true;
            break;
        }
        if (!drop && !slice) {
            // No real set of parameter sets is this long.
            if (end - candidate <= kMaxHeaderCandidate) {
                int r = KeepTail(start, (LONG)(end - start), StateSearchKept);
                *data = nullptr;
                *length = 0;
                return r;
            }
            TracePrintf("\nCParseH264::Parse: no slice after the parameter sets within %d bytes, dropped",
                        (int)(end - candidate));
            drop = true;
        }
        if (drop) {
            // One byte into the prefix 00 00 01 leaves 00 01, so the next search cannot find the
            // same unit again.
            p = candidate + 1;
            continue;
        }
        // The flags are set before the candidate is accepted, so a slice behind a rejected one
        // counts too. The non-key flag is added only while the key flag is missing;
        // ParseAfterDiscontinuity reads it later.
        if (NalType(*slice) == 5 || GetSliceClass(slice, (LONG)(end - slice)) == 1)
            SetStartKeyFrameFlags(StartsWithKeyFrame);
        else if (!(m_nFlags & StartsWithKeyFrame))
            m_nFlags |= StartsWithNonKeyFrame;
        // One sequence and one picture parameter set are needed, so a single unit in front of the
        // slice cannot be a complete header.
        if (counted < 2) {
            p = candidate + 1;
            continue;
        }
        VideoStreamInfo info;
        const BYTE* header = nullptr;
        LONG headerLength = 0;
        // The range ends at the slice's three-byte prefix, so the slice itself is not parsed as
        // part of the header.
        int r = TryParseSequenceHeader(&info, candidate, (LONG)(slice - 3 - candidate), &header, &headerLength);
        if (r == PARSE_HEADER_CUT) {
            r = KeepTail(start, (LONG)(end - start), StateSearchKept);
            *data = nullptr;
            *length = 0;
            return r;
        }
        if (r == PARSE_MORE_DATA) {
            p = candidate + 1;
            continue;
        }
        if (r != 0)
            return r;
        r = SetVideoInfo(&info, header, headerLength);
        // The state changes before the result is tested: a failure while publishing does not
        // restart the search.
        m_nState = StatePass;
        if (r != 0)
            return r;
        *data = start;
        *length = (LONG)(end - start);
        return 0;
    }
}

// State 3: the payload is cut to its first NAL unit.
int CParseH264::ParseAfterReset(BYTE** data, LONG* length)
{
    if (m_bStartCodes) {
        int r = SeekStartCode(data, length, StateResetKept);
        if (r != 0)
            return r;
        m_nState = StatePass;
        return 0;
    }
    // Lengths offer no pattern to search for, so the payload is taken to begin at a length prefix.
    // One that is cut short is kept until the rest arrives.
    if (ReadNalLength(*data, *length) != 0) {
        int r = KeepTail(*data, *length, StateResetKept);
        *data = nullptr;
        *length = 0;
        return r;
    }
    m_nState = StatePass;
    return 0;
}

// State 5: payloads are dropped up to a key picture, or up to parameter sets
// that are read again.
int CParseH264::ParseAfterDiscontinuity(BYTE** data, LONG* length)
{
    BYTE* begin = *data;
    BYTE* end = begin ? begin + *length : nullptr;
    const BYTE* p = begin;
    BYTE* sps = nullptr;
    LONG prefix = NalPrefixSize();
    for (;;) {
        // Remembers where this step began, for keeping the remainder if no whole unit follows.
        const BYTE* before = p;
        const BYTE* header = begin ? NextUnit(&p, end) : nullptr;
        if (!header) {
            int r;
            if (m_bStartCodes) {
                BYTE* tail = begin ? SearchTail(const_cast<BYTE*>(before), end) : nullptr;
                r = KeepTail(tail, tail ? (LONG)(end - tail) : 0, StateDiscontinuityKept);
            } else if (begin && before < end && end - before <= kMaxFrameBytes) {
                // A length-prefixed unit that is not whole must be kept from its prefix on, or the
                // following payload would be read out of step. Beyond the frame limit it is given
                // up.
                r = KeepTail(before, (LONG)(end - before), StateDiscontinuityKept);
            } else {
                r = 2;
            }
            *data = nullptr;
            *length = 0;
            return r;
        }
        BYTE* unit = const_cast<BYTE*>(header) - prefix;
        // A unit resumed on takes its access unit's delimiter and zero bytes
        // with it.
        if (m_bStartCodes)
            unit = AccessUnitStart(begin, unit);
        int type = NalType(*header);
        bool resume = type == H264_NAL_IDR;
        if (type == H264_NAL_SLICE) {
            LONG left = m_bStartCodes ? (LONG)(end - header) : (LONG)(p - header);
            // Fewer than five bytes from the header on are not enough to classify the slice, so
            // the unit is kept with its delimiter and judged again with the next payload.
            if (m_bStartCodes && left < 5) {
                int r = KeepTail(unit, (LONG)(end - unit), StateDiscontinuityKept);
                *data = nullptr;
                *length = 0;
                return r;
            }
            int cls = GetSliceClass(header, left);
            // Class 2 is enough only if the stream was seen to start without a key frame; waiting
            // for a key picture there could drop everything.
            resume = cls <= 1 || (cls <= 2 && (m_nFlags & StartsWithNonKeyFrame));
        } else if (type == H264_NAL_SPS) {
            sps = unit;
        } else if (type == H264_NAL_PPS && sps) {
            *data = sps;
            *length = (LONG)(end - sps);
            m_nState = StateSearch;
            return m_bFromAvcC ? ParseAvcCFirst(data, length) : ParseSearch(data, length);
        }
        if (resume) {
            m_nState = StatePass;
            *data = unit;
            *length = (LONG)(end - unit);
            return 0;
        }
    }
}

int CParseH264::GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    return TakeMeasuredFrame(size, duration, key, buffer);
}

// One access unit: from the front of the data up to the first unit of the
// next one. The next access unit begins with its picture's first slice or
// with the delimiter, SEI, parameter sets or reserved units in front of it
// (the zero bytes in front of a start code go with the unit they precede).
// Key: an IDR picture, or parameter sets in front of the picture.
int CParseH264::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!size || !duration || !key)
        return E_POINTER;
    if (!data || length <= 0)
        return 2;
    const BYTE* end = data + length;
    const BYTE* p = data;
    bool seenSlice = false, isKey = false;
    const BYTE* nextStart = nullptr;
    for (;;) {
        const BYTE* header = NextUnit(&p, end);
        // The end of an access unit is known only from the start of the next one, so the last one
        // in the data stays unmeasured until more arrives.
        if (!header)
            return 2;
        const BYTE* unitStart = m_bStartCodes ? BackOverLeadingZeros(data, header - 3) : header - m_nNalLengthSize;
        const int type = *header & 0x1F;
        if (type >= H264_NAL_SLICE && type <= H264_NAL_IDR) {
            LONG payload = m_bStartCodes ? (LONG)(end - header - 1) : (LONG)(p - header - 1);
            // A cut first_mb_in_slice would read as 0: a unit whose code may
            // not be whole yet is judged when more data has come.
            if (payload < kSliceHeadBytes && (m_bStartCodes || payload < 1))
                return 2;
            // The first slice of the data belongs to the current picture whatever it holds; only a
            // later first slice ends the access unit. For IDR, SEI, slice, the cut falls in front
            // of the SEI.
            if (seenSlice && IsFirstSliceOfPicture(&m_sliceReader, header + 1, payload) == 1) {
                return EndMeasuredFrame(data, nextStart ? nextStart : unitStart, isKey, size, duration, key);
            }
            seenSlice = true;
            // Another slice of the same picture followed, so the units noted since the previous
            // slice did not open a new access unit after all.
            nextStart = nullptr;
            if (type == H264_NAL_IDR)
                isKey = true;
        } else if ((type >= H264_NAL_SEI && type <= H264_NAL_AUD) ||
                   (type >= H264_NAL_PREFIX && type <= H264_NAL_RESERVED_18)) {
            // Only the earliest such unit after a slice is noted; those after it belong to the
            // same next access unit.
            if (seenSlice && !nextStart)
                nextStart = unitStart;
            if (!seenSlice && IsParameterSet(type))
                isKey = true;
        }
    }
}

int CParseH264::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG)
{
    int r = SumFrameDurations(duration, data, length);
    if (r == 0 && m_frameBuffer.m_nUsed > kMaxFrameBytes) {
        // No access unit is this large: drop it, keeping a partial start code.
        const BYTE* tail = m_bStartCodes ? FindPartialStartCode(m_frameBuffer.m_pData, m_frameBuffer.m_nUsed) : nullptr;
        LONG keep = tail ? (LONG)(m_frameBuffer.m_pData + m_frameBuffer.m_nUsed - tail) : 0;
        TracePrintf("\nCParseH264::GetDuration: no access unit end within %d bytes, dropped",
                    (int)m_frameBuffer.m_nUsed);
        m_frameBuffer.Set(tail, keep);
    }
    return r;
}

int CParseH264::GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out)
{
    if (!out)
        return E_POINTER;
    // m_seqHeader holds the parameter sets in start-code form, also those of
    // an avcC record.
    if (!m_order.HasParameterSets() && m_seqHeader.m_nUsed > 0)
        m_order.ReadParameterSets(m_seqHeader.m_pData, m_seqHeader.m_nUsed, 0);
    // A length size of 0 tells the reader that the frame uses start codes.
    return m_order.Read(frame, size, m_bStartCodes ? 0 : m_nNalLengthSize, FrameDuration90k(m_videoInfo.m_dFrameRate),
                        out);
}

HRESULT CParseH264::Reset(int kind)
{
    // Picture order from before the reset must not be carried over to the units that follow it.
    m_order.Restart();
    return CBaseParse::Reset(kind);
}
