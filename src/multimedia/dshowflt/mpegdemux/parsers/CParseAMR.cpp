/*
 * Turns the payloads of an AMR stream into timed audio frames. Parse is driven by m_nState: it
 * collects enough bytes to describe the format, hands that format to the pin and from then on lets
 * payloads through, searching for a frame start again after a reset or discontinuity. GetNextFrame
 * and MeasureNextFrame then cut what was passed on into frames. Both the search and the cutting
 * rest on AmrFrameSize, where a size of 0 marks a byte that cannot start a frame.
 */
#include "CParseAMR.h"
#include "AmrFile.h"
#include "MissingGuids.h"
#include "StreamKind.h"
#include <uuids.h>

namespace {

// True when the frames from data on, as their frame types give them, reach
// the end of the data (the last one may run past it).
bool FramesReachEnd(const BYTE* data, LONG length)
{
    // Empty data counts as reaching the end. With frames of 32 bytes and a length of 70, pos goes
    // 0, 32, 64, 96 and the loop ends with true.
    LONG pos = 0;
    while (pos < length) {
        LONG size = AmrFrameSize(data[pos]);
        if (!size)
            return false;
        pos += size;
    }
    return true;
}

}  // namespace

CParseAMR::CParseAMR(IParserHost* pin) : CBaseParse(pin) {}

int CParseAMR::ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG)
{
    return 0;
}

int CParseAMR::IsKeyFrame(const BYTE*, const BYTE*)
{
    // Agrees with the key value TRUE that both frame methods report.
    return 1;
}

int CParseAMR::SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG)
{
    return E_NOTIMPL;
}

HRESULT CParseAMR::SetFormatData(const ESEntry*)
{
    return E_NOTIMPL;
}

int CParseAMR::Parse(BYTE** data, LONG* length, LONG* substream)
{
    if (!data || !length || !substream)
        return E_POINTER;
    if (*length < 0 || (!*data && *length > 0))
        return E_INVALIDARG;
    switch (m_nState) {
    case StateSearchKept: {
        HRESULT hr = Append(*data, *length);
        if (FAILED(hr))
            return hr;
        m_nState = StateSearch;
        *data = m_pData;
        *length = m_nUsed;
    }
        // fall through
    case StateSearch: {
        // Seven bytes are enough to compare the six-byte magic and see one byte after it.
        if (*length < 7)
            return KeepTail(*data, *length, StateSearchKept);
        BYTE* p = *data;
        LONG n = *length;
        if (IsAmrFile(p, (int)n)) {
            p += AMR_MAGIC_SIZE;
            n -= AMR_MAGIC_SIZE;
        }
        LONG pos = 0, frames = 0;
        while (pos < n) {
            LONG size = AmrFrameSize(p[pos]);
            if (!size) {
                ++pos;
                continue;
            }
            // A frame cut off by the end of the payload is left out of both pos and frames, so it
            // does not distort the rate below.
            if (size > n - pos)
                break;
            pos += size;
            ++frames;
        }
        BYTE format[kAudioFormatSize] = {};
        WAVEFORMATEX* wf = (WAVEFORMATEX*)format;
        wf->wFormatTag = WAVE_FORMAT_AMR_NB_TAG;
        wf->nChannels = 1;
        // Ten frames over 320 bytes give 320 * 1000 / 200 = 1600 bytes a second. Invalid bytes
        // stepped over are part of pos and so of the rate.
        wf->nSamplesPerSec = 8000;
        // The payload's rate at 20 ms a frame; 0 when it held no frame.
        wf->nAvgBytesPerSec = frames ? (DWORD)MulDiv(pos, 1000, frames * 20) : 0;
        wf->nBlockAlign = 1;
        wf->wBitsPerSample = 16;
        wf->cbSize = 0;
        MediaType mt(&MEDIATYPE_Audio);
        mt.SetSubtype(&MEDIASUBTYPE_samr);
        mt.SetFormatType(&FORMAT_WaveFormatEx);
        mt.SetTemporalCompression(TRUE);
        if (!mt.SetFormat(format, sizeof(WAVEFORMATEX)))
            return E_OUTOFMEMORY;
        if (!m_pPin)
            return E_POINTER;
        int r = m_pPin->SetStreamFormat(AUDIO_AMR, format, &mt, *substream, p, n);
        if (r != 0)
            return r;
        // Set only once the pin has accepted the format; after a failure the next payload goes
        // through the search again.
        m_nState = StatePass;
        *data = p;
        *length = n;
        return 0;
    }
    case StatePass: return 0;
    case StateReset:
    case StateDiscontinuity: {
        BYTE* p = *data;
        LONG n = *length;
        if (IsAmrFile(p, (int)n)) {
            p += AMR_MAGIC_SIZE;
            n -= AMR_MAGIC_SIZE;
        }
        // Each position is tried in turn, because a single valid frame type may be a chance match.
        // If none fits, or the payload is empty, the state stays as it is and the next payload is
        // searched too.
        for (LONG pos = 0; pos < n; ++pos) {
            if (FramesReachEnd(p + pos, n - pos)) {
                m_nState = StatePass;
                *data = p + pos;
                *length = n - pos;
                return 0;
            }
        }
        return 2;
    }
    default: return 2;
    }
}

// Takes the frame out of buffer, unlike MeasureNextFrame, which leaves its data alone. The
// duration of 1800 is 20 ms in 90 kHz units (90000 * 0.02).
int CParseAMR::GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    if (!size || !duration || !key || !buffer)
        return E_POINTER;
    LONG used = buffer->m_nUsed;
    LONG skipped = 0;
    // A byte of an invalid frame type is dropped, so that counting goes on.
    while (skipped < used && !AmrFrameSize(buffer->m_pData[skipped]))
        ++skipped;
    if (skipped == used) {
        buffer->Clear();
        return 7;
    }
    LONG frame = AmrFrameSize(buffer->m_pData[skipped]);
    if (used - skipped < frame) {
        // The invalid bytes go now, so the partial frame stands at the front when more data
        // arrives.
        if (skipped)
            buffer->Set(buffer->m_pData + skipped, used - skipped);
        return 7;
    }
    *size = skipped + frame;
    *duration = 1800;
    *key = TRUE;
    buffer->Set(buffer->m_pData + *size, used - *size);
    return 0;
}

int CParseAMR::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!size || !duration || !key)
        return E_POINTER;
    LONG skipped = 0;
    while (data && skipped < length && !AmrFrameSize(data[skipped]))
        ++skipped;
    if (!data || skipped == length)
        return 2;
    const LONG frame = AmrFrameSize(data[skipped]);
    if (length - skipped < frame)
        return 2;
    *size = skipped + frame;
    *duration = 1800;
    *key = TRUE;
    return 0;
}

int CParseAMR::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG)
{
    return SumFrameDurations(duration, data, length);
}

HRESULT CParseAMR::GetDecoderMediaType(const MediaType* native, MediaType* out)
{
    HRESULT hr = CBaseParse::GetDecoderMediaType(native, out);
    // Other subtypes, and results other than S_OK, go back just as the base class gave them.
    if (hr != S_OK || out->subtype != MEDIASUBTYPE_samr)
        return hr;
    out->SetSubtype(&MEDIASUBTYPE_AMR_NB);
    if (out->pbFormat && out->cbFormat >= sizeof(WAVEFORMATEX))
        ((WAVEFORMATEX*)out->pbFormat)->wFormatTag = WAVE_FORMAT_AMR_NB;
    return S_OK;
}
