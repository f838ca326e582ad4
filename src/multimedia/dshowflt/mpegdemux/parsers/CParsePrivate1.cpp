/*
 * Recognises AC-3 and LPCM in a payload by its first byte, reports the matching format to a pin,
 * and strips the headers so that later payloads carry only audio. The parse state drives this: the
 * search states inspect a payload and set up a format, and success moves to the pass state, where
 * each payload is checked against the pin's substream and trimmed. Data without substream headers
 * is scanned for an AC-3 header instead. LPCM durations come from the byte rate in the stored
 * audio format, AC-3 durations from the frames.
 */
#include "CParsePrivate1.h"
#include "Ac3Audio.h"
#include "Private1Substream.h"
#include "StreamKind.h"
#include <uuids.h>

namespace {

const LONG kSubstreamHeaderSize = 4;
const LONG kLpcmHeaderSize = 3;

// The mask ignores the low three bits, so 0x80 to 0x87 match; negative ids, such as the -1 tested
// in GetDuration, never do.
bool IsAc3Substream(LONG id)
{
    return id >= 0 && (id & 0xF8) == 0x80;
}

bool IsLpcmSubstream(LONG id)
{
    return id >= 0 && (id & 0xF8) == 0xA0;
}

}  // namespace

CParsePrivate1::CParsePrivate1(IParserHost* pin, BOOL hasSubstreamHeader)
      : CBaseParse(pin), m_bHasSubstreamHeader(hasSubstreamHeader)
{
    // Private stream 1 is of the data class: the pin parses it from the start.
    m_bDiscard = FALSE;
}

int CParsePrivate1::ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG)
{
    return 0;
}

int CParsePrivate1::IsKeyFrame(const BYTE*, const BYTE*)
{
    return 1;
}

int CParsePrivate1::SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG)
{
    return E_NOTIMPL;
}

// Returns 1 on success and 0 on rejection, unlike the parse methods, where 0 is success. The
// output is written only after all checks pass. For example, a second byte of 0x01 gives 16 bits,
// 48000 Hz and 2 channels.
int CParsePrivate1::ParseLpcmHeader(LpcmHeader* header, const BYTE* data, LONG length)
{
    if (!header || !data || length < kLpcmHeaderSize)
        return 0;
    BYTE b0 = data[0], b1 = data[1];
    int quantization = b1 >> 6;
    int frequency = (b1 >> 4) & 3;
    // Quantization 3 would compute to 28 bits, and only frequency codes 0 and 1 map to a rate
    // below.
    if ((b0 & 0x20) || (b1 & 0x08) || quantization == 3 || frequency > 1)
        return 0;
    header->emphasis = b0 >> 7;
    header->mute = (b0 >> 6) & 1;
    header->frameNumber = b0 & 0x1F;
    header->quantization = quantization;
    header->bitsPerSample = 16 + 4 * quantization;
    header->sampleRate = frequency ? 96000 : 48000;
    header->channels = (b1 & 7) + 1;
    header->dynamicRange = data[2];
    return 1;
}

// Swaps each 16-bit sample in place; the last byte of an odd length stays as it is.
void CParsePrivate1::SwapLpcmBytes(BYTE* data, LONG length)
{
    if (!data)
        return;
    for (LONG i = 0; i + 1 < length; i += 2) {
        BYTE t = data[i];
        data[i] = data[i + 1];
        data[i + 1] = t;
    }
}

int CParsePrivate1::ParseLpcmStart(BYTE** data, LONG* length, LONG substream)
{
    const LONG headers = kSubstreamHeaderSize + kLpcmHeaderSize;
    LpcmHeader h;
    if (*length < headers || !ParseLpcmHeader(&h, *data + kSubstreamHeaderSize, kLpcmHeaderSize))
        return 2;
    BYTE format[kAudioFormatSize] = {};
    WAVEFORMATEX* wf = (WAVEFORMATEX*)format;
    wf->wFormatTag = 0;
    wf->nChannels = (WORD)h.channels;
    wf->nSamplesPerSec = h.sampleRate;
    wf->wBitsPerSample = (WORD)h.bitsPerSample;
    // 16-bit stereo at 48000 Hz gives 192000 bytes per second and a block of 4. 24-bit stereo
    // gives a block of 12: two 3-byte samples for each of two channels.
    wf->nAvgBytesPerSec = (DWORD)h.channels * h.sampleRate * (DWORD)h.bitsPerSample / 8;
    // 20- and 24-bit samples are packed in pairs per channel.
    wf->nBlockAlign = (WORD)(h.bitsPerSample == 16 ? h.channels * 2 : h.channels * h.bitsPerSample / 4);
    wf->cbSize = 0;
    MediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_DVD_LPCM_AUDIO);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetTemporalCompression(FALSE);
    if (!mt.SetFormat(format, sizeof(WAVEFORMATEX)))
        return E_OUTOFMEMORY;
    IParserHost* target = nullptr;
    HRESULT hr = FindSubstreamPin(m_pPin, substream, &target);
    if (FAILED(hr))
        return hr;
    // The pin is given the payload past both headers, before any byte swap.
    int r = target->SetStreamFormat(AUDIO_LPCM_WITH_HEADER, format, &mt, substream, *data + headers, *length - headers);
    if (r != 0)
        return r;
    // The state and the caller's pointers change only once the pin has accepted the format, so
    // after a failure the next payload goes through the setup again.
    m_nState = StatePass;
    *data += headers;
    *length -= headers;
    if (m_bByteSwap && h.bitsPerSample == 16)
        SwapLpcmBytes(*data, *length);
    return 0;
}

int CParsePrivate1::Parse(BYTE** data, LONG* length, LONG* substream)
{
    if (!data || !length || !substream)
        return E_POINTER;
    if (*length < 0 || (!*data && *length > 0))
        return E_INVALIDARG;
    if (!m_pPin)
        return E_POINTER;
    switch (m_nState) {
    case StateSearch:
    case StateReset:
    case StateDiscontinuity: {
        if (*length == 0)
            return 2;
        BYTE b = (*data)[0];
        if (m_bHasSubstreamHeader && IsAc3Substream(b)) {
            *substream = b;
            if (*length < kSubstreamHeaderSize)
                return 2;
            // Local copies keep *data and *length unchanged if the format setup fails.
            const BYTE* p = *data + kSubstreamHeaderSize;
            LONG n = *length - kSubstreamHeaderSize;
            int r = SetAc3MediaType(m_pPin, AUDIO_AC3_WITH_HEADER, b, &p, &n);
            if (r != 0)
                return r;
            m_nState = StatePass;
            *data = (BYTE*)p;
            *length = n;
            return 0;
        }
        if (m_bHasSubstreamHeader && IsLpcmSubstream(b)) {
            *substream = b;
            return ParseLpcmStart(data, length, b);
        }
        // Only data without substream headers, or a payload that starts with
        // an AC-3 sync word, is searched for plain AC-3.
        if (m_bHasSubstreamHeader && b != 0x0B)
            return 2;
        const BYTE* p = *data;
        LONG n = *length;
        Ac3Header h;
        // Each failed attempt moves on one byte, until fewer than 8 bytes remain.
        while (GetAc3Header(&h, &p, &n) != 0) {
            if (n < 8)
                return 2;
            ++p;
            --n;
        }
        // Only the pin's kind changes here: the state, *data and *length stay as they were when 10
        // is returned.
        m_pPin->SetCurrentKind(AUDIO_AC3_NO_HEADER);
        return 10;
    }
    case StatePass: {
        // Without substream headers there is nothing to strip or route, so the payload passes
        // whole.
        if (!m_bHasSubstreamHeader)
            return 0;
        if (*length == 0)
            return 2;
        BYTE b = (*data)[0];
        if (IsAc3Substream(b) || IsLpcmSubstream(b))
            *substream = b;
        // This comes before any stripping, so on a 6 the payload still starts with its header and
        // *substream names the substream it belongs to.
        if (*substream != m_pPin->GetSubStreamID())
            return 6;
        if (IsAc3Substream(b)) {
            if (*length < kSubstreamHeaderSize)
                return 2;
            *data += kSubstreamHeaderSize;
            *length -= kSubstreamHeaderSize;
            return 0;
        }
        if (IsLpcmSubstream(b)) {
            const LONG headers = kSubstreamHeaderSize + kLpcmHeaderSize;
            // This also covers the read of the quantization byte at offset 5, which has to happen
            // before *data moves past the headers.
            if (*length < headers)
                return 2;
            // Only 16-bit samples (quantization 0) are swapped.
            bool sixteenBit = ((*data)[kSubstreamHeaderSize + 1] >> 6) == 0;
            *data += headers;
            *length -= headers;
            if (m_bByteSwap && sixteenBit)
                SwapLpcmBytes(*data, *length);
            return 0;
        }
        return 2;
    }
    default: return 2;
    }
}

// Only AC-3 is split into frames; MeasureNextFrame answers E_NOTIMPL for everything else, LPCM
// included.
BOOL CParsePrivate1::SplitsFrames() const
{
    return m_bHasSubstreamHeader && m_pPin && IsAc3Substream(m_pPin->GetSubStreamID());
}

int CParsePrivate1::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!key)
        return E_POINTER;
    if (!SplitsFrames())
        return E_NOTIMPL;
    *key = TRUE;
    return MeasureAc3Frame(data, length, size, duration);
}

int CParsePrivate1::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream)
{
    if (!duration)
        return E_POINTER;
    // The first payload of another substream is delivered to that
    // substream's pin; it must not enter this pin's frame assembly.
    if (substream != -1 && m_pPin && m_pPin->GetSubStreamID() != substream) {
        *duration = 0;
        return 0;
    }
    if (m_bHasSubstreamHeader && IsAc3Substream(substream))
        return GetAc3Duration(&m_frameBuffer, duration, data, length);
    if (IsLpcmSubstream(substream)) {
        // The result is in 90 kHz ticks: 1920 bytes at 192000 bytes per second last 900. The
        // 64-bit product matters, as one second of that audio times 90000 exceeds 32 bits. A zero
        // byte rate gives duration 0 instead of a division by zero.
        DWORD bytesPerSecond = ((const WAVEFORMATEX*)m_audioFormat)->nAvgBytesPerSec;
        *duration = bytesPerSecond && length > 0 ? (LONGLONG)((ULONGLONG)length * 90000 / bytesPerSecond) : 0;
        return 0;
    }
    return CBaseParse::GetDuration(duration, data, length, substream);
}
