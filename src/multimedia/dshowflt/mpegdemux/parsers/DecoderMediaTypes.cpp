/*
 * Turns what a parser knows about a stream into media types for decoders, with one path for Annex
 * B video and one for AAC audio. Both paths check their input first, then let StartType set up the
 * output type and hand back a zeroed format block, so fields that are not assigned stay 0. The
 * video path gathers its parameter sets in a local buffer beforehand, because their total size
 * decides the size of the block. AdtsAudioSpecificConfig packs a configuration of the kind the AAC
 * path appends to its block.
 */
#include "DecoderMediaTypes.h"
#include "MissingGuids.h"
#include "StartCodes.h"
#include "VideoFormats.h"
#include <dvdmedia.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <cstring>

namespace {

const BYTE kFourByteStartCode[4] = {0, 0, 0, 1};

// The AAC configuration is written right behind the structure and cbSize counts from the end of
// WAVEFORMATEX, so padding here would shift the one and falsify the other.
static_assert(sizeof(HEAACWAVEINFO) == sizeof(WAVEFORMATEX) + 12, "HEAACWAVEINFO is packed");

// Makes out a type of variable sample size with a zeroed format block of
// size bytes and returns the block; null when it cannot be allocated.
BYTE* StartType(MediaType* out, const GUID& major, const GUID& subtype, const GUID& formatType, BOOL temporal,
                ULONG size)
{
    out->InitMediaType();
    out->SetType(&major);
    out->SetSubtype(&subtype);
    out->SetFormatType(&formatType);
    out->SetTemporalCompression(temporal);
    out->SetVariableSize();
    BYTE* block = out->AllocFormatBuffer(size);
    if (block)
        memset(block, 0, size);
    return block;
}

}  // namespace

bool IsH264ParameterSet(BYTE firstHeaderByte)
{
    // The type is the low five bits: 0x67 gives 7, a sequence parameter set.
    BYTE type = firstHeaderByte & 0x1F;
    return type == 7 || type == 8;
}

bool IsHevcParameterSet(BYTE firstHeaderByte)
{
    // The type lies in bits 1 to 6, above the lowest bit: 0x42 gives 33, a sequence parameter set.
    BYTE type = (firstHeaderByte >> 1) & 0x3F;
    return type >= 32 && type <= 34;
}

HRESULT CopyParameterSets(const BYTE* data, LONG length, PfnIsParameterSet isParameterSet, CBuffer* out)
{
    out->Clear();
    if (!data || length <= 0)
        return S_OK;
    const BYTE* end = data + length;
    const BYTE* unit = FindStartCode(data, length);
    while (unit) {
        // A unit runs to the next prefix; zero bytes in front of it belong to
        // that start code (a unit's last byte is never zero).
        const BYTE* next = FindStartCode(unit, (LONG)(end - unit));
        // FindStartCode returns the byte after the three-byte prefix, hence the step back by 3. In
        // 00 00 01 67 AA 00 00 00 01 68 the unit starts at offset 3 and next is 9; the end is
        // first 6, then 5 once the zero is trimmed, which leaves 67 AA.
        const BYTE* unitEnd = next ? next - 3 : end;
        while (unitEnd > unit && unitEnd[-1] == 0)
            --unitEnd;
        if (unitEnd > unit && isParameterSet(*unit)) {
            HRESULT hr = out->Append(kFourByteStartCode, sizeof kFourByteStartCode);
            if (SUCCEEDED(hr))
                hr = out->Append(unit, (int)(unitEnd - unit));
            if (FAILED(hr))
                return hr;
        }
        unit = next;
    }
    return S_OK;
}

HRESULT BuildAnnexBDecoderType(const MediaType* native, const GUID& subtype, PfnIsParameterSet isParameterSet,
                               DWORD profile, DWORD level, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    if (native->formattype != FORMAT_VideoInfo2 || !native->pbFormat || native->cbFormat < VIDEOINFO2_MIN_SIZE)
        return VFW_E_INVALID_MEDIA_TYPE;
    const VIDEOINFOHEADER2* vih2 = (const VIDEOINFOHEADER2*)native->pbFormat;
    // The headers follow the bitmap header, as its size says.
    ULONG room = native->cbFormat - VIDEOINFO2_MIN_SIZE;
    // The test comes before the unsigned subtraction, since a biSize below the plain header's size
    // would wrap to a huge length.
    ULONG extension =
        vih2->bmiHeader.biSize > sizeof(BITMAPINFOHEADER) ? vih2->bmiHeader.biSize - sizeof(BITMAPINFOHEADER) : 0;
    CBuffer sets;
    // The smaller of the two sizes counts, so a biSize that claims more than the block holds
    // cannot lead the scan past its end.
    HRESULT hr = CopyParameterSets(native->pbFormat + VIDEOINFO2_MIN_SIZE, (LONG)(extension < room ? extension : room),
                                   isParameterSet, &sets);
    if (FAILED(hr))
        return hr;

    // Up to here out is untouched, so the earlier failures leave it as it was. It must not be the
    // same object as native, whose block is still read through vih2 below.
    BYTE* block = StartType(out, MEDIATYPE_Video, subtype, FORMAT_MPEG2Video, TRUE,
                            MPEG2VIDEOINFO_MIN_SIZE + (ULONG)sets.m_nUsed);
    if (!block)
        return E_OUTOFMEMORY;
    MPEG2VIDEOINFO* info = (MPEG2VIDEOINFO*)block;
    info->hdr = *vih2;
    // The headers no longer extend the bitmap header but lie in the sequence header field, so
    // biSize goes back to the plain size.
    info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->hdr.bmiHeader.biCompression = subtype.Data1;
    info->cbSequenceHeader = (DWORD)sets.m_nUsed;
    info->dwProfile = profile;
    info->dwLevel = level;
    if (sets.m_nUsed > 0)
        memcpy(block + MPEG2VIDEOINFO_MIN_SIZE, sets.m_pData, (size_t)sets.m_nUsed);
    return S_OK;
}

void AdtsAudioSpecificConfig(int profile, int samplingFrequencyIndex, int channelConfiguration, BYTE out[2])
{
    // audioObjectType (5 bits), samplingFrequencyIndex (4),
    // channelConfiguration (4), frameLengthFlag, dependsOnCoreCoder,
    // extensionFlag (1 each).
    WORD bits = (WORD)((((profile + 1) & 0x1F) << 11) | ((samplingFrequencyIndex & 0x0F) << 7) |
                       ((channelConfiguration & 0x0F) << 3));
    // The high byte goes first. Profile 1, frequency index 3 and 2 channels give 0x1000 | 0x180 |
    // 0x10 = 0x1190, stored as 11 90.
    out[0] = (BYTE)(bits >> 8);
    out[1] = (BYTE)bits;
}

HRESULT BuildAacDecoderType(const WAVEFORMATEX& format, AacPayloadType payloadType, const BYTE* config,
                            LONG configLength, MediaType* out)
{
    if (!out || configLength < 0 || (configLength > 0 && !config))
        return E_POINTER;
    const ULONG tail = sizeof(HEAACWAVEINFO) - sizeof(WAVEFORMATEX);
    // cbSize is a 16-bit field that counts the 12 bytes of tail as well, so a configuration may
    // have at most 65523 bytes.
    if ((ULONG)configLength > 0xFFFF - tail)
        return E_INVALIDARG;
    BYTE* block = StartType(out, MEDIATYPE_Audio, MEDIASUBTYPE_MPEG_HEAAC, FORMAT_WaveFormatEx, FALSE,
                            sizeof(HEAACWAVEINFO) + (ULONG)configLength);
    if (!block)
        return E_OUTOFMEMORY;
    HEAACWAVEINFO* info = (HEAACWAVEINFO*)block;
    info->wfx.wFormatTag = WAVE_FORMAT_MPEG_HEAAC;
    info->wfx.nChannels = format.nChannels;
    info->wfx.nSamplesPerSec = format.nSamplesPerSec;
    info->wfx.nAvgBytesPerSec = format.nAvgBytesPerSec;
    info->wfx.nBlockAlign = 1;
    info->wfx.wBitsPerSample = 16;
    info->wfx.cbSize = (WORD)(tail + (ULONG)configLength);
    info->wPayloadType = (WORD)payloadType;
    info->wAudioProfileLevelIndication = kAacProfileLevelUnspecified;
    if (configLength > 0)
        memcpy(block + sizeof(HEAACWAVEINFO), config, (size_t)configLength);
    return S_OK;
}
