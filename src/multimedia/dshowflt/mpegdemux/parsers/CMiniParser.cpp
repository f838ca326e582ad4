/*
 * Searches a byte stream, delivered in pieces of any size, for a codec's parameter sets and
 * describes the stream as a DirectShow media type. FeedUnits joins each piece to what was held
 * back, and ReadFrom offers the matching units to a codec-specific callback that fills
 * m_streamInfo. The accepted bytes stay in m_parameterSets, which BuildMediaType appends to the
 * format block. It therefore belongs after a feed that returned 0.
 */
#include "CMiniParser.h"
#include "MissingGuids.h"
#include "ParserCodes.h"
#include "StartCodes.h"
#include <amvideo.h>
#include <uuids.h>
#include <cstring>

CMiniParser::CMiniParser() : m_nState(StateSearching), m_rtFrameDuration(0)
{
    memset(&m_streamInfo, 0, sizeof(m_streamInfo));
}

CMiniParser::~CMiniParser() {}

// Returns 0 when a set was read, 7 when it is cut off by the end of data, 1 when there is none, or
// a failed HRESULT. A unit the callback rejects is passed over and the search goes on.
int CMiniParser::ReadFrom(const BYTE* data, LONG length, const FeedRules& rules, PfnReadParameterSets read,
                          void* context, bool* found)
{
    *found = false;
    const BYTE* end = data + length;
    const BYTE* p = data;
    while (const BYTE* unit = FindNextStartCode(p, (LONG)(end - p))) {
        p = unit;
        // With shift 1 and mask 0x3F, a byte of 0x42 gives type 33.
        if (((*unit >> rules.nTypeShift) & rules.nTypeMask) != rules.nStartType)
            continue;
        const BYTE* start = unit - 3;
        int r = read(context, &m_streamInfo, start, (LONG)(end - start));
        if (r == PARSE_HEADER_CUT) {
            *found = true;
            HRESULT hr = m_parameterSets.Set(start, (LONG)(end - start));
            if (FAILED(hr))
                return hr;
            m_nState = StateCutOff;
            return 7;
        }
        if (r == 0) {
            *found = true;
            m_nState = StateRead;
            // Keep the unit and the ones after it that belong to the set.
            const BYTE* stop = end;
            const BYTE* q = unit;
            // The first pass finds the end of the unit itself, each further pass the end of one
            // more. With nUnitsAfter 1, the range stops in front of the third start code, or at
            // end if there are fewer.
            for (int i = 0; i <= rules.nUnitsAfter; ++i) {
                const BYTE* next = FindNextStartCode(q, (LONG)(end - q));
                if (!next) {
                    stop = end;
                    break;
                }
                q = next;
                stop = next - 3;
            }
            HRESULT hr = m_parameterSets.Set(start, (LONG)(stop - start));
            return FAILED(hr) ? (int)hr : 0;
        }
    }
    return 1;
}

int CMiniParser::FeedUnits(CBuffer* carry, const BYTE* data, LONG length, const FeedRules& rules,
                           PfnReadParameterSets read, void* context)
{
    if (!carry || !read || length < 0 || (!data && length > 0))
        return E_INVALIDARG;
    if (m_nState == StateRead)
        return 1;
    CBuffer work;
    HRESULT hr;
    if (m_nState == StateCutOff) {
        // The cut-off set, completed by the new data, is read as a whole.
        hr = work.Set(m_parameterSets.m_pData, m_parameterSets.m_nUsed);
        if (SUCCEEDED(hr))
            hr = work.Append(data, length);
        if (FAILED(hr))
            return hr;
        // Cleared only once work holds the copy, so a failed allocation above leaves the cut-off
        // set and its state for another try.
        m_parameterSets.Clear();
        m_nState = StateSearching;
    } else {
        // Sets already present while still searching are tried first. If they read, data is not
        // scanned.
        if (m_parameterSets.m_nUsed > 0 &&
            read(context, &m_streamInfo, m_parameterSets.m_pData, m_parameterSets.m_nUsed) == 0) {
            m_nState = StateRead;
            return 0;
        }
        hr = work.Set(carry->m_pData, carry->m_nUsed);
        if (SUCCEEDED(hr))
            hr = work.Append(data, length);
        if (FAILED(hr))
            return hr;
    }
    bool found;
    int r = ReadFrom(work.m_pData, work.m_nUsed, rules, read, context, &found);
    if (found) {
        carry->Clear();
        return r;
    }
    if (r != 1)
        return r;
    // A start code may be split between two pieces. Three bytes can hold a whole prefix but not
    // its type byte as well, so no unit is offered twice.
    if (work.m_nUsed >= 4)
        hr = carry->Set(work.m_pData + work.m_nUsed - 3, 3);
    else
        hr = carry->Set(work.m_pData, work.m_nUsed);
    return FAILED(hr) ? (int)hr : 1;
}

HRESULT CMiniParser::BuildMediaType(MediaType* mt, DWORD fourcc)
{
    if (!mt)
        return E_POINTER;
    LONG extra = m_parameterSets.m_nUsed;
    // The sets follow the header directly, and biSize counts them: 30 bytes of sets give biSize 70
    // in a block of 118.
    ULONG size = (ULONG)sizeof(VIDEOINFOHEADER) + (ULONG)extra;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    GUID subtype = FourccSubtype(fourcc);
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&FORMAT_VideoInfo);
    BYTE* block = mt->AllocFormatBuffer(size);
    if (!block)
        return E_OUTOFMEMORY;
    memset(block, 0, size);
    VIDEOINFOHEADER* vih = (VIDEOINFOHEADER*)block;
    m_rtFrameDuration = FrameDuration100ns(m_streamInfo.m_dFrameRate);
    vih->dwBitRate = m_streamInfo.m_nBitRate;
    vih->AvgTimePerFrame = m_rtFrameDuration;
    vih->bmiHeader.biSize = (DWORD)(sizeof(BITMAPINFOHEADER) + extra);
    vih->bmiHeader.biWidth = m_streamInfo.m_nWidth;
    vih->bmiHeader.biHeight = m_streamInfo.m_nHeight;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biCompression = fourcc;
    if (extra > 0)
        memcpy(block + sizeof(VIDEOINFOHEADER), m_parameterSets.m_pData, (size_t)extra);
    return S_OK;
}
