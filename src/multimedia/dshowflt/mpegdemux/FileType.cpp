/*
 * Decides what kind of stream an input holds from its first bytes, and translates a file type into
 * a stream kind or stream-type code. DetectFileType reads a first probe into the packet buffer and
 * has GetStreamType judge it, which tries foreign container signatures, AMR, transport packets and
 * finally the sniffer. When the type found has a begin flag that the sniffer did not set, a longer
 * stretch is read and judged the same way. No state is kept here: verdicts travel through the out
 * parameters.
 */
#include "FileType.h"
#include "AmrFile.h"
#include "CBuffer.h"
#include "MpegStreamReader.h"
#include "StreamKind.h"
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

// The length tests also keep the four-byte compares inside the buffer: the second group reads
// bytes 4 to 7, where ISO base media files carry the type of their first box, after its size.
bool IsForeignContainer(const BYTE* data, int length)
{
    if (length > 4 && (BytesAre(data, ".RMF") || BytesAre(data, "RIFF") || BytesAre(data, "OggS")))
        return true;
    return length > 8 &&
           (BytesAre(data + 4, "ftyp") || BytesAre(data + 4, "mdat") || BytesAre(data + 4, "moov"));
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
    while (length - pos > TS_PACKET_SIZE)
    {
        int skip = FindTransportSync(data + pos, length - pos);
        if (skip < 0)
            break;
        ++packets;
        // skip is counted from the end of the previous packet, so back-to-back 188-byte packets
        // give 0 and packets with a 4-byte prefix give 4.
        if (skip == 4)
            ++prefixed;
        pos += skip + TS_PACKET_SIZE;
    }
    // In a 4048-byte probe 21 packets fit and 21 * 2 / 3 gives 14, so at least 15 must be found.
    // Unbroken 192-byte packets also give 21, each with a skip of 4, and 21 > 10 then picks
    // FILETYPE_TS192.
    if (packets <= (length / TS_PACKET_SIZE * 2) / 3)
        return false;
    *fileType = prefixed > packets / 2 ? FILETYPE_TS192 : FILETYPE_TS188;
    return true;
}

// {5FE31118-25FB-4D77-BC62-3D9CC32BBE67} and {49952F4C-3EDC-4A9B-8906-1DE02A3D4BC2}.
const GUID kPrivateSubtype1 = {0x5fe31118, 0x25fb, 0x4d77, {0xbc, 0x62, 0x3d, 0x9c, 0xc3, 0x2b, 0xbe, 0x67}};
const GUID kPrivateSubtype2 = {0x49952f4c, 0x3edc, 0x4a9b, {0x89, 0x06, 0x1d, 0xe0, 0x2a, 0x3d, 0x4b, 0xc2}};
// The FOURCC subtype "QRAW".
const GUID kSubtypeQRAW = {MAKEFOURCC('Q', 'R', 'A', 'W'), 0x0000, 0x0010,
                           {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

} // namespace

int FileTypeToKind(int fileType)
{
    switch (fileType)
    {
    case FILETYPE_UNDECIDED: return MPEG_STREAM_UNKNOWN;
    case FILETYPE_H264: return VIDEO_H264;
    case FILETYPE_H265: return VIDEO_H265;
    case FILETYPE_MPEG_VIDEO: return VIDEO_MPEG2;
    case FILETYPE_MPEG_AUDIO: return AUDIO_MPEG1;
    case FILETYPE_MPEG4: return VIDEO_MPEG4;
    case FILETYPE_AC3: return AUDIO_AC3_NO_HEADER;
    case FILETYPE_AMR: return AUDIO_AMR;
    default:
        TracePrintf("Unknown stream type!: %d", fileType);
        return -1;
    }
}

int FileTypeToStreamType(int fileType)
{
    switch (fileType)
    {
    case FILETYPE_UNDECIDED: return 0;
    case FILETYPE_H264: return 0x1B;
    case FILETYPE_H265: return 0x24;
    case FILETYPE_MPEG_VIDEO: return 0x02;
    case FILETYPE_MPEG_AUDIO: return 0x03;
    case FILETYPE_MPEG4: return 0x10;
    case FILETYPE_AC3: return 0x81;
    // stream_type is an 8-bit field in a program map, so 0x2000 cannot collide with a code read
    // from one.
    case FILETYPE_AMR: return 0x2000;
    default:
        TracePrintf("Unknown stream type!: %d", fileType);
        return 0;
    }
}

// Works by exclusion, so FILETYPE_UNDECIDED also counts as elementary.
BOOL IsElementaryFileType(int fileType)
{
    return fileType != FILETYPE_TS192 && fileType != FILETYPE_TS188 && fileType != FILETYPE_PROGRAM;
}

DWORD ReprobeExemptionFlag(int fileType)
{
    switch (fileType)
    {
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
    // With fewer than 188 bytes the loop body never runs; with 200, only indexes 0 to 12 are
    // tried.
    for (int i = 0; length - i >= TS_PACKET_SIZE; ++i)
    {
        if (data[i] == TS_SYNC_BYTE)
            return i;
    }
    return -1;
}

HRESULT GetStreamType(const BYTE* data, int length, int* fileType, DWORD* detectorFlags)
{
    if (!fileType)
        return E_POINTER;
    if (!data || length <= 0)
        return DETECT_UNDECIDED;
    if (IsForeignContainer(data, length))
        return VFW_E_INVALID_FILE_FORMAT;
    if (IsAmrFile(data, length))
    {
        *fileType = FILETYPE_AMR;
        // detectorFlags stays unwritten for AMR and, below, for transport streams. DetectFileType
        // can live with that because ReprobeExemptionFlag gives 0 for those types and it tests for
        // 0 before it looks at the flags.
        return S_OK;
    }
    if (IsTransportStream(data, length, fileType))
        return S_OK;
    uint32_t flags = 0;
    int code = DetectStreamType(data, length, &flags);
    if (code == SNIFF_UNKNOWN)
        return DETECT_UNDECIDED;
    *fileType = code;
    if (detectorFlags)
        *detectorFlags = flags;
    return S_OK;
}

HRESULT DetectFileType(MpegStreamReader* reader, CBuffer* packetBuffer, int* fileType,
                       DWORD* detectorFlags, LONGLONG* dataStartOffset, LONG* reprobedBytes)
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
    // S_FALSE ends detection too, although it is a success code; the caller then has
    // FILETYPE_UNDECIDED and an untouched dataStartOffset.
    if (hr != S_OK)
        return hr;
    packetBuffer->m_nUsed = FIRST_PROBE_SIZE;
    *dataStartOffset = 0;

    hr = GetStreamType(packetBuffer->m_pData, FIRST_PROBE_SIZE, fileType, detectorFlags);
    if (FAILED(hr))
        return hr;
    if (hr != S_OK)
        return S_OK;  // undecided: the receive loop keeps probing

    DWORD exemption = ReprobeExemptionFlag(*fileType);
    if (exemption == 0 || (*detectorFlags & exemption))
        return S_OK;

    // The data does not begin with its coding's own header: judge again over
    // a longer stretch, from the start of the input, and only over the bytes
    // that were actually read.
    BYTE* area = nullptr;
    // From here on, failing to get room or bytes is not reported as an error: the first verdict
    // stands.
    if (FAILED(packetBuffer->Extend(&area, REPROBE_SIZE)))
        return S_OK;
    LONGLONG offset = 0;
    LONG length = REPROBE_SIZE;
    if (FAILED(ReadAtOffset(reader, &offset, area, &length)))
        return S_OK;
    if (reprobedBytes)
        *reprobedBytes = length;
    // The second verdict may replace both type and flags. If it is undecided or finds a foreign
    // container it writes neither, yet its result code is what the caller gets.
    return GetStreamType(area, length, fileType, detectorFlags);
}

HRESULT CheckInputMediaType(const GUID& majorType, const GUID& subtype)
{
    bool majorOk = IsEqualGUID(majorType, MEDIATYPE_Stream) || IsEqualGUID(majorType, GUID_NULL) ||
                   IsEqualGUID(majorType, MEDIASUBTYPE_MPEG2_TRANSPORT);
    bool subtypeOk = IsEqualGUID(subtype, GUID_NULL) || IsEqualGUID(subtype, MEDIASUBTYPE_MPEG2_PROGRAM) ||
                     IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1Video) ||
                     IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1System) ||
                     IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1Audio) || IsEqualGUID(subtype, kSubtypeQRAW) ||
                     IsEqualGUID(subtype, kPrivateSubtype1) || IsEqualGUID(subtype, kPrivateSubtype2);
    // S_FALSE passes SUCCEEDED(), so callers must compare the result with S_OK.
    return majorOk && subtypeOk ? S_OK : S_FALSE;
}
