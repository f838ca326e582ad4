#include "FileDetection.h"
#include "AmrFile.h"
#include "AudioFrameChain.h"
#include "CBuffer.h"
#include "MpegStreamReader.h"
#include "StreamKindMapping.h"
#include "StreamSniffer.h"
#include "Trace.h"

#include <uuids.h>
#include <vfwmsgs.h>
#include <cstring>

namespace {

bool BytesAre(const BYTE* p, const char* text)
{
    return memcmp(p, text, 4) == 0;
}

bool IsForeignContainer(const BYTE* data, int length)
{
    if (length > 4 && (BytesAre(data, ".RMF") || BytesAre(data, "RIFF") || BytesAre(data, "OggS")))
        return true;
    return length > 8 && (BytesAre(data + 4, "ftyp") || BytesAre(data + 4, "mdat") || BytesAre(data + 4, "moov"));
}

// Walks the buffer from sync byte to sync byte, 188 bytes at a time. A
// transport stream when more than two thirds of the packets that fit are
// found; 192-byte packets when most sync bytes were reached by skipping a
// 4-byte prefix.
bool IsTransportStream(const BYTE* data, int length, int* fileType)
{
    if (length <= TS_PACKET_SIZE)
        return false;
    int pos = 0, packets = 0, prefixed = 0;
    while (length - pos > TS_PACKET_SIZE) {
        int skip = FindTransportSync(data + pos, length - pos);
        if (skip < 0)
            break;
        ++packets;
        if (skip == 4)
            ++prefixed;
        pos += skip + TS_PACKET_SIZE;
    }
    if (packets <= (length / TS_PACKET_SIZE * 2) / 3)
        return false;
    *fileType = prefixed > packets / 2 ? FILETYPE_TS192 : FILETYPE_TS188;
    return true;
}

// {5FE31118-25FB-4D77-BC62-3D9CC32BBE67} and {49952F4C-3EDC-4A9B-8906-1DE02A3D4BC2}.
const GUID kPrivateSubtype1 = {0x5fe31118, 0x25fb, 0x4d77, {0xbc, 0x62, 0x3d, 0x9c, 0xc3, 0x2b, 0xbe, 0x67}};
const GUID kPrivateSubtype2 = {0x49952f4c, 0x3edc, 0x4a9b, {0x89, 0x06, 0x1d, 0xe0, 0x2a, 0x3d, 0x4b, 0xc2}};
// The FOURCC subtype "QRAW".
const GUID kSubtypeQRAW = {
    MAKEFOURCC('Q', 'R', 'A', 'W'), 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

}  // namespace

DWORD ReprobeExemptionFlag(int fileType)
{
    switch (fileType) {
    case FILETYPE_H264: return SNIFF_BEGINS_H264;
    case FILETYPE_H265: return SNIFF_BEGINS_H265;
    case FILETYPE_MPEG_VIDEO: return SNIFF_BEGINS_SEQUENCE;
    case FILETYPE_MPEG_AUDIO: return SNIFF_BEGINS_MPEG_AUDIO;
    case FILETYPE_MPEG4: return SNIFF_BEGINS_MPEG4;
    case FILETYPE_AC3: return SNIFF_BEGINS_AC3;
    default: return 0;
    }
}

int FindTransportSync(const BYTE* data, int length)
{
    if (!data)
        return -1;
    for (int i = 0; length - i >= TS_PACKET_SIZE; ++i) {
        if (data[i] == TS_SYNC_BYTE)
            return i;
    }
    return -1;
}

namespace {

bool IsElementaryAudioGuess(int fileType)
{
    return fileType == FILETYPE_MPEG_AUDIO || fileType == FILETYPE_AC3;
}

// The verdict over a probe buffer before an audio guess is checked against
// its frames. S_OK with *fileType (and *sniffed when the sniffer decided, with
// its flag word in *flags), DETECT_UNDECIDED or VFW_E_INVALID_FILE_FORMAT.
HRESULT JudgeProbe(const BYTE* data, int length, int* fileType, uint32_t* flags, bool* sniffed)
{
    *sniffed = false;
    if (!data || length <= 0)
        return DETECT_UNDECIDED;
    if (IsForeignContainer(data, length))
        return VFW_E_INVALID_FILE_FORMAT;
    if (IsAmrFile(data, length)) {
        *fileType = FILETYPE_AMR;
        return S_OK;
    }
    if (IsTransportStream(data, length, fileType))
        return S_OK;
    int code = DetectStreamType(data, length, flags);
    if (code == SNIFF_UNKNOWN)
        return DETECT_UNDECIDED;
    *fileType = code;
    *sniffed = true;
    return S_OK;
}

// The sniffer names a program stream for a pack or system header code
// anywhere in the data, and audio frames carry such bytes by chance. For data
// that begins with an audio frame or tag instead of a pack header: the audio
// coding it begins with, to be checked against its frames; otherwise
// FILETYPE_UNDECIDED.
int AudioBeginningOfProgramVerdict(int fileType, uint32_t flags, bool sniffed)
{
    if (!sniffed || fileType != FILETYPE_PROGRAM || (flags & SNIFF_BEGINS_PROGRAM))
        return FILETYPE_UNDECIDED;
    if (flags & SNIFF_BEGINS_MPEG_AUDIO)
        return FILETYPE_MPEG_AUDIO;
    if (flags & SNIFF_BEGINS_AC3)
        return FILETYPE_AC3;
    return FILETYPE_UNDECIDED;
}

// The audio coding a verdict asks to check against frames: the verdict itself
// for an audio guess, with its run anywhere; else the audio a program-stream
// verdict begins with, whose run must begin the data.
int AudioToConfirm(int fileType, uint32_t flags, bool sniffed, DWORD* options)
{
    *options = 0;
    if (IsElementaryAudioGuess(fileType))
        return fileType;
    *options = AUDIO_CHAIN_AT_START;
    return AudioBeginningOfProgramVerdict(fileType, flags, sniffed);
}

// Bytes read at a time where the frames of an audio guess lie beyond the
// bytes judged (behind a long ID3v2 tag, or large frames): enough for a run of
// the largest frames.
const LONG AUDIO_CONFIRM_WINDOW = 65536;
// Windows read before giving up (one per ID3v2 tag, then the frames).
const int AUDIO_CONFIRM_ROUNDS = 8;

// Holds the audio guess only when a run of its frames is found, from the
// bytes judged on through the input. data lies at input offset 0 (it may lie
// in the packet buffer's spare room, which the reads reuse); options as
// FindAudioFrameChain's (AUDIO_CHAIN_INPUT_ENDS: data holds the whole input).
// S_OK or VFW_E_INVALID_FILE_FORMAT.
HRESULT ConfirmAudioFrames(MpegStreamReader* reader, CBuffer* packetBuffer, int fileType, const BYTE* data, LONG length,
                           DWORD options)
{
    LONGLONG base = 0;
    for (int round = 0; round < AUDIO_CONFIRM_ROUNDS; ++round) {
        LONG at = 0;
        int chain = FindAudioFrameChain(fileType, data, length, options, &at);
        if (chain == AUDIO_CHAIN_FOUND)
            return S_OK;
        if (chain != AUDIO_CHAIN_NEED_MORE || (round > 0 && at == 0))
            break;
        base += at;
        BYTE* area = nullptr;
        HRESULT hr = packetBuffer->Extend(&area, AUDIO_CONFIRM_WINDOW);
        if (FAILED(hr))
            return hr;
        LONGLONG offset = base;
        LONG got = AUDIO_CONFIRM_WINDOW;
        // A failed read past the end leaves no bytes: nothing confirms.
        ReadAtOffset(reader, &offset, area, &got);
        data = area;
        length = got > 0 ? got : 0;
        if (length < AUDIO_CONFIRM_WINDOW)
            options |= AUDIO_CHAIN_INPUT_ENDS;
    }
    TracePrintf("\nDetectFileType: no run of %d audio frames", AUDIO_CHAIN_FRAMES);
    return VFW_E_INVALID_FILE_FORMAT;
}

}  // namespace

HRESULT GetStreamType(const BYTE* data, int length, int* fileType, DWORD* detectorFlags)
{
    if (!fileType)
        return E_POINTER;
    int type = FILETYPE_UNDECIDED;
    uint32_t flags = 0;
    bool sniffed = false;
    HRESULT hr = JudgeProbe(data, length, &type, &flags, &sniffed);
    if (hr != S_OK)
        return hr;
    DWORD options = 0;
    int audio = AudioToConfirm(type, flags, sniffed, &options);
    if (audio != FILETYPE_UNDECIDED) {
        LONG at = 0;
        int chain = FindAudioFrameChain(audio, data, length, options, &at);
        if (chain == AUDIO_CHAIN_FOUND)
            type = audio;
        else if (audio == type)
            return chain == AUDIO_CHAIN_NONE ? VFW_E_INVALID_FILE_FORMAT : DETECT_UNDECIDED;
    }
    *fileType = type;
    if (sniffed && detectorFlags)
        *detectorFlags = flags;
    return S_OK;
}

HRESULT DetectFileType(MpegStreamReader* reader, CBuffer* packetBuffer, int* fileType, DWORD* detectorFlags,
                       LONGLONG* dataStartOffset, LONG* reprobedBytes)
{
    if (reprobedBytes)
        *reprobedBytes = 0;
    if (!reader || !packetBuffer || !fileType || !detectorFlags || !dataStartOffset)
        return E_POINTER;

    packetBuffer->Clear();
    HRESULT hr = packetBuffer->ReserveMore(FIRST_PROBE_SIZE);
    if (FAILED(hr))
        return hr;
    *fileType = FILETYPE_UNDECIDED;

    RefreshLengthsFor(reader, FIRST_PROBE_SIZE);
    hr = reader->SyncRead(0, FIRST_PROBE_SIZE, packetBuffer->m_pData);
    if (hr != S_OK)
        return hr;
    packetBuffer->m_nUsed = FIRST_PROBE_SIZE;
    *dataStartOffset = 0;

    int type = FILETYPE_UNDECIDED;
    uint32_t flags = 0;
    bool sniffed = false;
    hr = JudgeProbe(packetBuffer->m_pData, FIRST_PROBE_SIZE, &type, &flags, &sniffed);
    if (FAILED(hr))
        return hr;
    if (hr != S_OK)
        return S_OK;  // undecided: the receive loop keeps probing
    *fileType = type;
    if (sniffed)
        *detectorFlags = flags;

    const BYTE* judged = packetBuffer->m_pData;
    LONG judgedLength = FIRST_PROBE_SIZE;
    bool judgedAll = false;  // the bytes judged are the whole input
    DWORD exemption = ReprobeExemptionFlag(type);
    if (exemption != 0 && !(flags & exemption)) {
        // The data does not begin with its coding's own header: judge again
        // over a longer stretch, from the start of the input, and only over
        // the bytes that were actually read. When the room or the read
        // fails, the first verdict stands.
        BYTE* area = nullptr;
        LONGLONG offset = 0;
        LONG length = REPROBE_SIZE;
        if (SUCCEEDED(packetBuffer->Extend(&area, REPROBE_SIZE)) &&
            SUCCEEDED(ReadAtOffset(reader, &offset, area, &length))) {
            if (reprobedBytes)
                *reprobedBytes = length;
            hr = JudgeProbe(area, length, &type, &flags, &sniffed);
            if (hr != S_OK)
                return hr;
            *fileType = type;
            if (sniffed)
                *detectorFlags = flags;
            judged = area;
            judgedLength = length;
            judgedAll = length < REPROBE_SIZE;
        }
    }
    DWORD options = 0;
    int audio = AudioToConfirm(type, flags, sniffed, &options);
    if (audio == FILETYPE_UNDECIDED)
        return S_OK;
    if (judgedAll)
        options |= AUDIO_CHAIN_INPUT_ENDS;
    hr = ConfirmAudioFrames(reader, packetBuffer, audio, judged, judgedLength, options);
    if (hr == S_OK)
        *fileType = audio;
    // Without frames an audio guess is refused; a program stream stands.
    return audio == type ? hr : S_OK;
}

HRESULT CheckInputMediaType(const GUID& majorType, const GUID& subtype)
{
    bool majorOk = IsEqualGUID(majorType, MEDIATYPE_Stream) || IsEqualGUID(majorType, GUID_NULL) ||
                   IsEqualGUID(majorType, MEDIASUBTYPE_MPEG2_TRANSPORT);
    bool subtypeOk = IsEqualGUID(subtype, GUID_NULL) || IsEqualGUID(subtype, MEDIASUBTYPE_MPEG2_PROGRAM) ||
                     IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1Video) || IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1System) ||
                     IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1Audio) || IsEqualGUID(subtype, kSubtypeQRAW) ||
                     IsEqualGUID(subtype, kPrivateSubtype1) || IsEqualGUID(subtype, kPrivateSubtype2);
    return majorOk && subtypeOk ? S_OK : S_FALSE;
}
