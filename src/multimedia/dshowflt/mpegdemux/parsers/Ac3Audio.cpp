/*
 * Decodes AC-3 sync frame headers and uses them to cut a byte stream into frames, time them and
 * describe the stream to an output pin. GetAc3Header finds the next 0B 77 pair and has ParseAc3Bsi
 * decode what follows. The frame, measuring and media type functions loop over it and step one
 * byte past a candidate that fails. No state is held here: unfinished bytes stay in the caller's
 * CBuffer until a later call completes them.
 */
#include "Ac3Audio.h"
#include "CBitCursor.h"
#include "MediaType.h"
#include "MissingGuids.h"
#include "Private1Substream.h"
#include "Trace.h"
#include <mmreg.h>
#include <uuids.h>
#include <cstring>

namespace {

// Words (16 bits) per sync frame by frmsizecod and fscod (48, 44.1, 32 kHz),
// ATSC A/52 Table 5.18.
const WORD kFrameWords[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},      {96, 104, 144},
    {96, 105, 144},     {112, 121, 168},    {112, 122, 168},    {128, 139, 192},    {128, 140, 192},
    {160, 174, 240},    {160, 175, 240},    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},
    {224, 244, 336},    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},    {512, 557, 768},
    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},    {768, 835, 1152},   {768, 836, 1152},
    {896, 975, 1344},   {896, 976, 1344},   {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728},
    {1152, 1254, 1728}, {1280, 1393, 1920}, {1280, 1394, 1920},
};

const DWORD kSampleRates[3] = {48000, 44100, 32000};

// Full-bandwidth channels by acmod.
const WORD kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

const DWORD kAbsent = 0xFFFFFFFF;

}  // namespace

DWORD Ac3SampleRate(DWORD fscod)
{
    return fscod < 3 ? kSampleRates[fscod] : 0;
}

LONG Ac3FrameBytes(DWORD fscod, DWORD frmsizecod)
{
    if (fscod >= 3 || frmsizecod >= 38)
        return 0;
    // The table counts 16-bit words, hence the factor 2: fscod 0 with frmsizecod 20 gives 384
    // words, so 768 bytes.
    return 2 * (LONG)kFrameWords[frmsizecod][fscod];
}

WORD Ac3Channels(const Ac3Header& header)
{
    // The mask keeps the index inside the table whatever the header holds. acmod 7 with lfeon set
    // gives 5 + 1 = 6.
    return (WORD)(kChannels[header.acmod & 7] + (header.lfeon ? 1 : 0));
}

int ParseAc3Bsi(Ac3Header* header, const BYTE* data, LONG length)
{
    if (!header || !data || length <= 0)
        return 2;
    // Reading stays inside the first 8 bytes, which hold the longest header.
    CBitCursor bits(data, (length < 8 ? length : 8) * 8);
    // Decoding fills a local copy, so *header stays untouched when any check fails.
    Ac3Header h;
    h.cmixlev = h.surmixlev = h.dsurmod = kAbsent;
    // The 32 bits skipped are the sync word and the first CRC.
    if (!bits.Skip(32) || !bits.Read32(2, &h.fscod) || !bits.Read32(6, &h.frmsizecod) || !bits.Read32(5, &h.bsid) ||
        !bits.Read32(3, &h.bsmod) || !bits.Read32(3, &h.acmod))
        return 2;
    // Callers rely on this check: a header that decodes has a nonzero frame size and a nonzero
    // rate to divide by.
    if (h.fscod == 3 || h.frmsizecod >= 38 || h.bsid > 8)
        return 2;
    // The optional fields sit between acmod and lfeon without gaps, so a wrong condition here
    // would shift every later read. acmod 7 carries both mixing levels, acmod 2 only dsurmod,
    // acmod 1 none of them.
    if ((h.acmod & 1) && h.acmod != 1 && (!bits.Read32(2, &h.cmixlev) || h.cmixlev == 3))
        return 2;
    if ((h.acmod & 4) && (!bits.Read32(2, &h.surmixlev) || h.surmixlev == 3))
        return 2;
    if (h.acmod == 2 && (!bits.Read32(2, &h.dsurmod) || h.dsurmod == 3))
        return 2;
    if (!bits.Read32(1, &h.lfeon))
        return 2;
    *header = h;
    return 0;
}

int GetAc3Header(Ac3Header* header, const BYTE** data, LONG* length)
{
    if (!header || !data || !length)
        return E_POINTER;
    const BYTE* p = *data;
    LONG n = *length;
    while (n > 0) {
        const BYTE* q = (const BYTE*)memchr(p, 0x0B, (size_t)n);
        if (!q)
            break;
        n -= (LONG)(q - p);
        p = q;
        if (n < 2) {
            *data = p;
            *length = n;
            return 2;
        }
        if (p[1] == 0x77) {
            *data = p;
            *length = n;
            return ParseAc3Bsi(header, p, n);
        }
        ++p;
        --n;
    }
    *data = p + n;
    *length = 0;
    return 2;
}

namespace {

// Keeps the bytes from p to the end of buffer (p lies inside it).
void KeepFrom(CBuffer* buffer, const BYTE* p)
{
    // The source lies in the buffer's own block, so this depends on CBuffer::Set accepting
    // overlapping bytes.
    LONG offset = (LONG)(p - buffer->m_pData);
    if (offset > 0)
        buffer->Set(p, buffer->m_nUsed - offset);
}

}  // namespace

int GetAc3Frame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    if (!size || !duration || !key || !buffer)
        return E_POINTER;
    if (buffer->m_nUsed < 9)
        return 2;
    const BYTE* p = buffer->m_pData;
    LONG n = buffer->m_nUsed;
    Ac3Header h;
    while (GetAc3Header(&h, &p, &n) != 0) {
        // With fewer than 8 bytes the header may just be cut short, so the candidate is kept. With
        // 8 or more it is really invalid and the search moves on.
        if (n < 8) {
            KeepFrom(buffer, p);
            return 2;
        }
        ++p;
        --n;
        if (n < 9) {
            KeepFrom(buffer, p);
            return 2;
        }
    }
    LONG frame = Ac3FrameBytes(h.fscod, h.frmsizecod);
    if (n < frame) {
        KeepFrom(buffer, p);
        return 2;
    }
    *size = frame;
    *duration = MulDiv(1536, 90000, (int)Ac3SampleRate(h.fscod));
    *key = TRUE;
    // This removes the frame together with any bytes skipped in front of it. The duration set
    // above is 2880 ticks at 48 kHz and 3135 at 44.1 kHz, where MulDiv rounds 3134.69 up.
    KeepFrom(buffer, p + frame);
    return 0;
}

int MeasureAc3Frame(const BYTE* data, LONG length, LONG* size, LONG* duration)
{
    if (!size || !duration)
        return E_POINTER;
    if (!data || length < 9)
        return 2;
    const BYTE* p = data;
    LONG n = length;
    Ac3Header h;
    while (GetAc3Header(&h, &p, &n) != 0) {
        if (n < 9)
            return 2;
        ++p;
        --n;
    }
    // Five stray bytes before a 768-byte frame make the reported size 773, so a caller that drops
    // that many bytes lands on the next frame.
    const LONG frame = Ac3FrameBytes(h.fscod, h.frmsizecod);
    if (frame <= 0 || n < frame)
        return 2;
    *size = (LONG)(p - data) + frame;
    *duration = MulDiv(1536, 90000, (int)Ac3SampleRate(h.fscod));
    return 0;
}

int GetAc3Duration(CBuffer* frames, LONGLONG* duration, const BYTE* data, LONG length)
{
    if (!frames || !duration)
        return E_POINTER;
    // Without new data the call just drains the whole frames already in the buffer.
    if (data && length > 0) {
        HRESULT hr = frames->Append(data, length);
        if (FAILED(hr))
            return hr;
    }
    *duration = 0;
    LONG size, frameDuration;
    BOOL key;
    // Each success removes a frame, so the loop ends once the rest is too short or holds no frame.
    while (GetAc3Frame(&size, &frameDuration, &key, frames) == 0)
        *duration += frameDuration;
    return 0;
}

int SetAc3MediaType(IParserHost* pin, int kind, LONG substream, const BYTE** data, LONG* length)
{
    if (!pin || !data || !length)
        return E_POINTER;
    if (!*data || *length < 8)
        return 2;
    const BYTE* p = *data;
    LONG n = *length;
    Ac3Header h;
    // A 0B 77 pair inside frame data is passed over for the next one.
    while (GetAc3Header(&h, &p, &n) != 0) {
        if (n < 8) {
            TracePrintf("\nGetAc3Header failed!!");
            return 2;
        }
        ++p;
        --n;
    }
    *data = p;
    *length = n;

    // As large as CBaseParse::kAudioFormatSize and zeroed, so the bytes behind the WAVEFORMATEX
    // are defined too.
    BYTE format[40] = {};
    WAVEFORMATEX* wf = (WAVEFORMATEX*)format;
    wf->wFormatTag = WAVE_FORMAT_DOLBY_AC3;
    wf->nChannels = Ac3Channels(h);
    wf->nSamplesPerSec = Ac3SampleRate(h.fscod);
    wf->nAvgBytesPerSec = 2 * wf->nSamplesPerSec;
    wf->nBlockAlign = 1;
    wf->wBitsPerSample = 16;
    wf->cbSize = 0;

    MediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetTemporalCompression(TRUE);
    if (!mt.SetFormat(format, sizeof(WAVEFORMATEX)))
        return E_OUTOFMEMORY;

    IParserHost* target = nullptr;
    HRESULT hr = FindSubstreamPin(pin, substream, &target);
    if (FAILED(hr))
        return hr;
    // format and mt live on this stack frame, so the pin must not hold on to their addresses after
    // the call.
    return target->SetStreamFormat(kind, format, &mt, substream, p, n);
}
