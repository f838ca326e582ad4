/*
 * Waits for the first usable AC-3 frame to set the format on the pin, then lets data through
 * unchanged; frame splitting and durations go to the shared AC-3 functions. The video entry points
 * are stubs, as the stream is audio.
 */
#include "CParseAC3.h"
#include "Ac3Audio.h"
#include "StreamKind.h"

CParseAC3::CParseAC3(IParserHost* pin) : CBaseParse(pin) {}

int CParseAC3::ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG)
{
    return 0;
}

int CParseAC3::IsKeyFrame(const BYTE*, const BYTE*)
{
    // Any audio frame can serve as an entry point.
    return 1;
}

int CParseAC3::SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG)
{
    return E_NOTIMPL;
}

int CParseAC3::Parse(BYTE** data, LONG* length, LONG* substream)
{
    if (!data || !length || !substream)
        return E_POINTER;
    if (*length < 0 || (!*data && *length > 0))
        return E_INVALIDARG;
    switch (m_nState) {
    case StateSearch:
    case StateReset:
    case StateDiscontinuity: {
        // The search works on copies, so a nonzero result leaves the caller's data, length and the
        // state untouched, and the next call searches again.
        const BYTE* p = *data;
        LONG n = *length;
        int r = SetAc3MediaType(m_pPin, AUDIO_AC3_NO_HEADER, -1, &p, &n);
        if (r != 0)
            return r;
        m_nState = StatePass;
        *data = (BYTE*)p;
        *length = n;
        return 0;
    }
    case StatePass: return 0;
    default: return 2;
    }
}

int CParseAC3::GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    return GetAc3Frame(size, duration, key, buffer);
}

int CParseAC3::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!key)
        return E_POINTER;
    *key = TRUE;
    return MeasureAc3Frame(data, length, size, duration);
}

int CParseAC3::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG)
{
    // The substream number is ignored.
    return GetAc3Duration(&m_frameBuffer, duration, data, length);
}
