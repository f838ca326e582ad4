/*
 * Finds a believable audio frame in a byte stream, describes it to the pin as a wave format and
 * media type, then passes payloads through and measures frame durations on request. Parse
 * dispatches on m_nState to ParseFromStart, which either announces a configuration stored earlier
 * by SetFormatData or takes ID3 tags off through CollectTag and goes on to SearchFrames.
 * SearchFrames accepts a frame that CheckHeaderAt confirms and stores its second byte in
 * m_nSyncByte2, which makes FindSync stricter for all later measuring until Reset. Unfinished tags
 * and frames wait in the base's store for the next Parse call.
 */
#include "CParseMpeg1Audio.h"
#include "CBitCursor.h"
#include "DecoderMediaTypes.h"
#include "DescriptorRecords.h"
#include "MissingGuids.h"
#include "StreamKind.h"
#include <mmreg.h>
#include <uuids.h>
#include <cstdlib>
#include <cstring>

namespace {

// Bit rates in kbit/s by row and bitrate_index (15 is not allowed). Rows:
// ISO/IEC 11172-3 layers I, II, III; ISO/IEC 13818-3 layer I, and layers II
// and III (which share one row).
const WORD kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// Sampling frequencies by ID (0: ISO/IEC 13818-3, 1: ISO/IEC 11172-3) and
// sampling_frequency (3 is reserved).
const DWORD kSampleRates[2][3] = {
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

// ADTS and AudioSpecificConfig sampling frequencies by index (ISO/IEC
// 14496-3); 13 and 14 are reserved, 15 means an explicit frequency.
const DWORD kAacSampleRates[13] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350,
};

// The bit-rate row of an ID and layer (layer 3 is layer I).
int BitRateRow(int id, int layer)
{
    // layer is 1 to 3 here, because ParseAudioHeader treats 0 as ADTS and returns before the
    // lookup. With ID 1, a 0 would select row 3, which belongs to the other standard.
    if (id == 1)
        return 3 - layer;       // I 0, II 1, III 2
    return layer == 3 ? 3 : 4;  // MPEG-2: I 3, II and III 4
}

// The frame length in bytes of a layer I to III header.
LONG MpegFrameLength(const MpegAudioHeader& h)
{
    if (h.bitRate == 0)
        return 2 + h.paddingBit;  // free format: the frame end is not known
    if (h.layer == 3)
        return (LONG)((h.bitRate * 12 / h.sampleRate + h.paddingBit) * 4);
    if (h.layer == 1 && h.id == 0)
        return (LONG)(h.bitRate * 72 / h.sampleRate + h.paddingBit);
    // 128000 bit/s at 44100 Hz gives 417 bytes, or 418 with padding.
    return (LONG)(h.bitRate * 144 / h.sampleRate + h.paddingBit);
}

// Frame duration in 90 kHz ticks.
LONG MpegFrameDuration(const MpegAudioHeader& h)
{
    // The constants are samples per frame times 90000, and the quotient is truncated: 1152 samples
    // last 2160 ticks at 48000 Hz and 2351 at 44100 Hz.
    if (h.layer == 3)
        return (LONG)(34560000 / h.sampleRate);  // 384 samples
    if (h.layer == 1 && h.id == 0)
        return (LONG)(51840000 / h.sampleRate);  // 576 samples
    return (LONG)(103680000 / h.sampleRate);     // 1152 samples
}

// Also true for data cut off inside the identifier: a lone "I" or "ID" matches, and CollectTag
// decides once 10 bytes have been gathered.
bool BeginsWithID3(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return false;
    return memcmp(data, "ID3", length < 3 ? (size_t)length : 3) == 0;
}

// Writes a 28-bit size as an ID3v2 header stores it, 7 bits per byte with the top bit clear, so
// that no size byte can look like a sync byte: 300 becomes 00 00 02 2C.
void WriteSyncSafe(BYTE* p, DWORD v)
{
    p[0] = (BYTE)((v >> 21) & 0x7F);
    p[1] = (BYTE)((v >> 14) & 0x7F);
    p[2] = (BYTE)((v >> 7) & 0x7F);
    p[3] = (BYTE)(v & 0x7F);
}

}  // namespace

// 256 lies outside the range of a byte and means that no second sync byte has been learned. An
// override of -1 leaves the header's own bit rate in use.
CParseMpeg1Audio::CParseMpeg1Audio(IParserHost* pin)
      : CBaseParse(pin), m_bFromAsc(FALSE), m_bAscPending(FALSE), m_nAscSampleRate(0), m_nAscChannels(0),
        m_nSyncByte2(256), m_nBitRateOverride(-1), m_pAsc(nullptr), m_nAscLen(0), m_nID3TagBytes(0), m_nID3SkipLeft(0),
        m_bHasAdtsConfig(FALSE)
{
    memset(m_adtsConfig, 0, sizeof m_adtsConfig);
}

CParseMpeg1Audio::~CParseMpeg1Audio()
{
    // The parser owns this copy, made with malloc in SetFormatData; it is null when there was
    // none.
    free(m_pAsc);
}

int CParseMpeg1Audio::ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG)
{
    return 0;
}

// The learned sync byte and the rest of a skipped tag describe bytes from before the reset, so
// they are dropped whatever the base returns. The stored configuration stays, and since
// m_bAscPending is not set again its type is not announced twice.
HRESULT CParseMpeg1Audio::Reset(int kind)
{
    HRESULT hr = CBaseParse::Reset(kind);
    m_nSyncByte2 = 256;
    m_nID3SkipLeft = 0;
    return hr;
}

int CParseMpeg1Audio::IsKeyFrame(const BYTE*, const BYTE*)
{
    return 1;
}

int CParseMpeg1Audio::SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG)
{
    return E_NOTIMPL;
}

// Fills *header only on success; a refused header leaves the caller's structure as it was.
int CParseMpeg1Audio::ParseAudioHeader(MpegAudioHeader* header, const BYTE* data, LONG length)
{
    if (!header || !data || length < 4)
        return 2;
    MpegAudioHeader h = {};
    CBitCursor bits(data, 32);
    // The sync bits are passed over unchecked, since finding them is the work of FindSync.
    bits.Skip(12);
    bits.ReadInt(1, &h.id);
    bits.ReadInt(2, &h.layer);
    // Layer bits of 0 mark an ADTS header, whose fields follow in another order. Callers tell the
    // two kinds apart by h.layer, and bitRate stays 0 for ADTS.
    if (h.layer == 0) {
        int index;
        bits.Skip(1);  // protection_absent
        bits.ReadInt(2, &h.profile);
        bits.ReadInt(4, &h.samplingFrequencyIndex);
        bits.Skip(1);  // private_bit
        bits.ReadInt(3, &h.channelConfiguration);
        index = h.samplingFrequencyIndex;
        // Indexes above 12 have no entry in the table. Channel configuration 0 leaves the channel
        // layout to the stream data, which is not read here.
        if (index > 12 || h.channelConfiguration == 0)
            return 2;
        h.sampleRate = kAacSampleRates[index];
        *header = h;
        return 0;
    }
    bits.ReadInt(1, &h.protectionBit);
    bits.ReadInt(4, &h.bitrateIndex);
    bits.ReadInt(2, &h.samplingFrequency);
    bits.ReadInt(1, &h.paddingBit);
    bits.ReadInt(1, &h.privateBit);
    bits.ReadInt(2, &h.mode);
    bits.ReadInt(2, &h.modeExtension);
    bits.ReadInt(1, &h.copyright);
    bits.ReadInt(1, &h.original);
    bits.ReadInt(2, &h.emphasis);
    // Both values lie outside the tables below, so this check has to come before the lookups.
    if (h.bitrateIndex == 15 || h.samplingFrequency == 3)
        return 2;
    // The bytes FF FB 90 read as ID 1, layer 1, bitrate index 9 and frequency 0, which is 128000
    // bit/s at 44100 Hz. Index 0 gives a bit rate of 0, the mark of free format that later code
    // tests for.
    h.bitRate = 1000u * kBitRates[BitRateRow(h.id, h.layer)][h.bitrateIndex];
    h.sampleRate = kSampleRates[h.id][h.samplingFrequency];
    *header = h;
    return 0;
}

int CParseMpeg1Audio::ParseAdtsHeader(AdtsVariableHeader* header, const BYTE* data, LONG length)
{
    if (!header || !data || length < 7)
        return 2;
    CBitCursor bits(data, 56, 0);
    AdtsVariableHeader h = {};
    int frameLength = 0;
    // The fixed header takes 28 bits, and the fields read after it end exactly at the 56th: 28 + 1
    // + 1 + 13 + 11 + 2.
    bits.Skip(28);
    bits.ReadInt(1, &h.copyrightIdentificationBit);
    bits.ReadInt(1, &h.copyrightIdentificationStart);
    bits.ReadInt(13, &frameLength);
    bits.ReadInt(11, &h.bufferFullness);
    bits.ReadInt(2, &h.rawDataBlocks);
    h.frameLength = frameLength;
    *header = h;
    return 0;
}

// Gives 0 with the size, 2 for an invalid header, or 7 when the header is cut off and more bytes
// could still settle it.
int CParseMpeg1Audio::FrameSizeAt(MpegAudioHeader* header, LONG* size, const BYTE* data, LONG length)
{
    if (!header || !size || !data)
        return E_POINTER;
    if (length < 4)
        return 7;
    if (ParseAudioHeader(header, data, length) != 0)
        return 2;
    if (header->layer != 0) {
        *size = MpegFrameLength(*header);
        return 0;
    }
    // Four bytes were enough to recognise ADTS, but its length field needs the full 7-byte header.
    if (length < 7)
        return 7;
    AdtsVariableHeader adts;
    ParseAdtsHeader(&adts, data, length);
    // The ADTS length includes the header itself, so a smaller value cannot be a frame. Refusing
    // it also keeps callers from advancing by nothing.
    if (adts.frameLength < 7)
        return 2;
    *size = adts.frameLength;
    return 0;
}

// On success *data and *length are moved to the candidate; on 2 both keep their values.
int CParseMpeg1Audio::FindSync(const BYTE** data, LONG* length) const
{
    if (!data || !length || !*data)
        return 2;
    const BYTE* p = *data;
    LONG n = *length;
    while (n > 0) {
        const BYTE* q = (const BYTE*)memchr(p, 0xFF, (size_t)n);
        if (!q)
            return 2;
        n -= (LONG)(q - p);
        p = q;
        // A 0xFF in the last byte is kept as a candidate.
        bool found = n < 2;
        // Once a frame has been accepted, its exact second byte is required, which pins ID, layer
        // and protection bit: after FF FB, a pair FF F3 no longer counts. Before that, four set
        // upper bits are enough.
        if (!found)
            found = m_nSyncByte2 != 256 ? p[1] == m_nSyncByte2 : (p[1] & 0xF0) == 0xF0;
        if (found) {
            *data = p;
            *length = n;
            return 0;
        }
        p += 2;
        n -= 2;
    }
    return 2;
}

// Tries one sync candidate after another until a header reads as valid. On 7, *start is the offset
// of the cut-off frame while the length and duration are not set, so callers may use only *start
// then.
int CParseMpeg1Audio::MeasureFrame(const BYTE* data, LONG length, LONG* start, LONG* frameLength, LONG* duration) const
{
    const BYTE* p = data;
    LONG n = length;
    for (;;) {
        if (FindSync(&p, &n) != 0)
            return 2;
        *start = (LONG)(p - data);
        MpegAudioHeader h;
        LONG len = 0;
        int r = FrameSizeAt(&h, &len, p, n);
        if (r == PARSE_HEADER_CUT)
            return 7;
        if (r == 0) {
            // The header is valid but its frame is not complete yet. *start already points at it,
            // which lets GetNextFrame drop the bytes in front.
            if (n < len)
                return 7;
            if (h.layer == 0) {
                *duration = (LONG)(92160000 / h.sampleRate);  // 1024 samples
            } else {
                // Tolerates a frame one byte longer than its header says.
                if (n > len + 1 && p[len] != 0xFF && p[len + 1] == 0xFF)
                    ++len;
                *duration = MpegFrameDuration(h);
            }
            *frameLength = len;
            return 0;
        }
        // The header was invalid, so the search resumes one byte further on, and the next *start
        // is still counted from data.
        ++p;
        --n;
    }
}

// Takes one frame out of the buffer. A result of 2 leaves the buffer alone; 7 removes the bytes in
// front of an incomplete frame and keeps the frame for a later call.
int CParseMpeg1Audio::GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer)
{
    if (!size || !duration || !key || !buffer)
        return E_POINTER;
    LONG start = 0, frameLength = 0, frameDuration = 0;
    int r = MeasureFrame(buffer->m_pData, buffer->m_nUsed, &start, &frameLength, &frameDuration);
    if (r == PARSE_MORE_DATA)
        return 2;
    if (r == PARSE_HEADER_CUT) {
        // The source lies inside the buffer's own storage, so this relies on CBuffer::Set coping
        // with that, as does the call further down.
        if (start > 0)
            buffer->Set(buffer->m_pData + start, buffer->m_nUsed - start);
        return 7;
    }
    // Bytes skipped in front of the frame count towards its size, so that the sizes add up to what
    // leaves the buffer: 3 stray bytes and a 417-byte frame give 420.
    LONG end = start + frameLength;
    *size = end;
    *duration = frameDuration;
    *key = TRUE;
    buffer->Set(buffer->m_pData + end, buffer->m_nUsed - end);
    return 0;
}

// Measures like GetNextFrame but consumes nothing, and gives 2 for an incomplete frame as well as
// for none.
int CParseMpeg1Audio::MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key)
{
    if (!size || !duration || !key)
        return E_POINTER;
    if (!data || length <= 0)
        return 2;
    LONG start = 0, frameLength = 0, frameDuration = 0;
    if (MeasureFrame(data, length, &start, &frameLength, &frameDuration) != 0)
        return 2;
    *size = start + frameLength;
    *duration = frameDuration;
    *key = TRUE;
    return 0;
}

int CParseMpeg1Audio::GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG)
{
    return SumFrameDurations(duration, data, length);
}

int CParseMpeg1Audio::BuildWaveFormat(BYTE* format, const BYTE* data, LONG length, DWORD* rate) const
{
    if (!format || !rate)
        return E_POINTER;
    memset(format, 0, kAudioFormatSize);
    MpegAudioHeader h;
    int r = ParseAudioHeader(&h, data, length);
    if (r != 0)
        return r;
    WAVEFORMATEX* wf = (WAVEFORMATEX*)format;
    WORD channels = h.mode == 3 ? 1 : 2;
    // The override reaches only the average byte rate; block alignment and *rate still come from
    // the header.
    DWORD avgBitRate = m_nBitRateOverride >= 0 ? (DWORD)m_nBitRateOverride : h.bitRate;
    if (h.layer == 0) {
        wf->wFormatTag = WAVE_FORMAT_RAW_AAC1;
        wf->nChannels = h.channelConfiguration > 6 ? 2 : (WORD)h.channelConfiguration;
        wf->nSamplesPerSec = h.sampleRate;
        // The part of the ADTS header read here holds no bit rate, so this is an estimate: 48000
        // Hz gives 16000 bytes per second.
        wf->nAvgBytesPerSec = h.sampleRate / 3;
        wf->nBlockAlign = 2;
        wf->wBitsPerSample = 16;
        wf->cbSize = 0;
        *rate = h.sampleRate;
        return 0;
    }
    if (h.layer == 1) {
        MPEGLAYER3WAVEFORMAT* mp3 = (MPEGLAYER3WAVEFORMAT*)format;
        wf->wFormatTag = WAVE_FORMAT_MPEGLAYER3;
        wf->nChannels = channels;
        wf->nSamplesPerSec = h.sampleRate;
        wf->nAvgBytesPerSec = avgBitRate / 8;
        // Free format has a bit rate of 0 and no known frame size, hence an alignment of 1.
        wf->nBlockAlign = h.bitRate ? (WORD)(h.bitRate * 144 / h.sampleRate) : 1;
        wf->wBitsPerSample = 0;
        wf->cbSize = sizeof(MPEGLAYER3WAVEFORMAT) - sizeof(WAVEFORMATEX);
        mp3->wID = MPEGLAYER3_ID_MPEG;
        mp3->fdwFlags = MPEGLAYER3_FLAG_PADDING_OFF;
        mp3->nBlockSize = 1152;
        mp3->nFramesPerBlock = 1;
        mp3->nCodecDelay = 1393;
        *rate = h.bitRate;
        return 0;
    }
    static const WORD kModes[4] = {ACM_MPEG_STEREO, ACM_MPEG_JOINTSTEREO, ACM_MPEG_DUALCHANNEL, ACM_MPEG_SINGLECHANNEL};
    MPEG1WAVEFORMAT* mp1 = (MPEG1WAVEFORMAT*)format;
    wf->wFormatTag = WAVE_FORMAT_MPEG;
    wf->nChannels = channels;
    wf->nSamplesPerSec = h.sampleRate;
    wf->nAvgBytesPerSec = avgBitRate / 8;
    if (!h.bitRate)
        wf->nBlockAlign = 1;
    else if (h.layer == 3)
        wf->nBlockAlign = (WORD)(h.bitRate * 12 / h.sampleRate * 4);
    else
        wf->nBlockAlign = (WORD)(h.bitRate * 144 / h.sampleRate);
    wf->wBitsPerSample = 0;
    wf->cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
    mp1->fwHeadLayer = h.layer == 3 ? ACM_MPEG_LAYER1 : ACM_MPEG_LAYER2;
    mp1->dwHeadBitrate = h.bitRate;
    mp1->fwHeadMode = kModes[h.mode];
    // The field is a set of flags, not a number: extension 0 becomes 1 and extension 3 becomes 8.
    mp1->fwHeadModeExt = (WORD)(1 << h.modeExtension);
    mp1->wHeadEmphasis = (WORD)h.emphasis;
    mp1->fwHeadFlags = ACM_MPEG_ID_MPEG1;
    if (h.privateBit)
        mp1->fwHeadFlags |= ACM_MPEG_PRIVATEBIT;
    if (h.copyright)
        mp1->fwHeadFlags |= ACM_MPEG_COPYRIGHT;
    if (h.original)
        mp1->fwHeadFlags |= ACM_MPEG_ORIGINALHOME;
    if (h.protectionBit)
        mp1->fwHeadFlags |= ACM_MPEG_PROTECTIONBIT;
    mp1->dwPTSLow = 0;
    mp1->dwPTSHigh = 0;
    *rate = h.bitRate;
    return 0;
}

// Moves *data to the next sync candidate and judges only that one: 0 with format, size and rate, 2
// when it is no frame, 7 when more bytes are needed.
int CParseMpeg1Audio::CheckHeaderAt(const BYTE** data, LONG* length, BYTE* format, LONG* size, DWORD* rate) const
{
    if (!data || !length || !format || !size || !rate)
        return E_POINTER;
    const BYTE* p = *data;
    LONG n = *length;
    // Without a candidate all the bytes count as used up, so a caller that keeps the tail keeps
    // nothing.
    if (FindSync(&p, &n) != 0) {
        *data = *data + *length;
        *length = 0;
        return 7;
    }
    *data = p;
    *length = n;
    if (n < 4)
        return 7;
    LONG start = 0, frameLength = 0, duration = 0;
    int r = MeasureFrame(p, n, &start, &frameLength, &duration);
    // Only a frame at the candidate itself counts.
    if (start != 0)
        return 2;
    if (r != 0)
        return r;
    *size = frameLength;
    // The following frame must repeat the second byte, which rules out most chance matches. When
    // the frame ends exactly with the data there is nothing to compare, and SearchFrames decides
    // whether to wait for a successor.
    if (frameLength < n) {
        // The next frame's second byte must be there to compare.
        if (n - frameLength < 2)
            return 7;
        if (p[frameLength] != 0xFF || p[frameLength + 1] != p[1])
            return 2;
    }
    return BuildWaveFormat(format, p, n, rate);
}

// data must begin at the frame itself when the format came from an ADTS header, because that
// header is read again here.
int CParseMpeg1Audio::SetAudioMediaType(const BYTE* format, LONG substream, const BYTE* data, LONG length)
{
    if (!format || !m_pPin)
        return E_POINTER;
    const WAVEFORMATEX* wf = (const WAVEFORMATEX*)format;
    MediaType mt(&MEDIATYPE_Audio);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetTemporalCompression(TRUE);
    BOOL ok;
    switch (wf->wFormatTag) {
    case WAVE_FORMAT_MPEG:
        mt.SetSubtype(&MEDIASUBTYPE_MPEG1AudioPayload);
        ok = mt.SetFormat(format, sizeof(MPEG1WAVEFORMAT));
        break;
    case WAVE_FORMAT_MPEGLAYER3:
        mt.SetSubtype(&MEDIASUBTYPE_MP3);
        ok = mt.SetFormat(format, sizeof(MPEGLAYER3WAVEFORMAT));
        break;
    case WAVE_FORMAT_RAW_AAC1: {
        MpegAudioHeader h;
        // The wave format has no field for the AAC profile, so the configuration is rebuilt from
        // the ADTS header and kept for GetDecoderMediaType.
        if (!m_bFromAsc && ParseAudioHeader(&h, data, length) == 0 && h.layer == 0) {
            AdtsAudioSpecificConfig(h.profile, h.samplingFrequencyIndex, h.channelConfiguration, m_adtsConfig);
            m_bHasAdtsConfig = TRUE;
        }
        mt.SetSubtype(m_bFromAsc ? &MEDIASUBTYPE_mp4a : &MEDIASUBTYPE_RAW_AAC1);
        mt.SetVariableSize();
        // The configuration is copied whole from m_pAsc, because the fixed-size format block may
        // hold only its beginning.
        LONG extra = m_pAsc ? m_nAscLen : 0;
        BYTE* block = mt.AllocFormatBuffer(sizeof(WAVEFORMATEX) + (ULONG)extra);
        ok = block != nullptr;
        if (ok) {
            memcpy(block, format, sizeof(WAVEFORMATEX));
            if (extra)
                memcpy(block + sizeof(WAVEFORMATEX), m_pAsc, (size_t)extra);
        }
        break;
    }
    default: return 2;
    }
    if (!ok)
        return E_OUTOFMEMORY;
    int kind = wf->wFormatTag == WAVE_FORMAT_RAW_AAC1 ? AUDIO_AAC : AUDIO_MPEG1;
    return m_pPin->SetStreamFormat(kind, format, &mt, substream, data, length);
}

HRESULT CParseMpeg1Audio::GetDecoderMediaType(const MediaType* native, MediaType* out)
{
    if (!native || !out)
        return E_POINTER;
    // A type is converted only when its configuration is at hand: the one rebuilt from an ADTS
    // header, or the stored copy for mp4a. The rest goes to the base.
    const bool adts = native->subtype == MEDIASUBTYPE_RAW_AAC1 && m_bHasAdtsConfig;
    const bool raw = native->subtype == MEDIASUBTYPE_mp4a && m_pAsc;
    if ((!adts && !raw) || !native->pbFormat || native->cbFormat < sizeof(WAVEFORMATEX))
        return CBaseParse::GetDecoderMediaType(native, out);
    const WAVEFORMATEX& format = *(const WAVEFORMATEX*)native->pbFormat;
    if (adts)
        return BuildAacDecoderType(format, AAC_PAYLOAD_ADTS, m_adtsConfig, sizeof m_adtsConfig, out);
    return BuildAacDecoderType(format, AAC_PAYLOAD_RAW, m_pAsc, m_nAscLen, out);
}

HRESULT CParseMpeg1Audio::SetFormatData(const ESEntry* entry)
{
    if (!entry)
        return E_POINTER;
    // 0x40 is the object type of MPEG-4 audio; other entries are accepted without effect, and the
    // format is then searched for in the stream.
    if (entry->objectTypeIndication != 0x40)
        return S_OK;
    LONG n = entry->decoderSpecificInfoLength;
    const BYTE* asc = entry->pDecoderSpecificInfo;
    if (n < 2 || !asc)
        return 2;
    // The bytes 12 10 read as object type 2, frequency index 4 and channel configuration 2: 44100
    // Hz stereo.
    CBitCursor bits(asc, n * 8);
    DWORD objectType, index, sampleRate, channels;
    if (!bits.Read32(5, &objectType))
        return 2;
    // Object type 31 is an escape followed by 6 more bits, which must be passed over to reach the
    // frequency index.
    if (objectType == 31 && !bits.Skip(6))
        return 2;
    if (!bits.Read32(4, &index))
        return 2;
    if (index == 15) {
        if (!bits.Read32(24, &sampleRate))
            return 2;
    } else if (index > 12) {
        return 2;
    } else {
        sampleRate = kAacSampleRates[index];
    }
    if (!bits.Read32(4, &channels))
        return 2;
    // Members change only after every field has been read, so a refused configuration leaves an
    // earlier one in force.
    m_nAscSampleRate = (LONG)sampleRate;
    m_nAscChannels = (LONG)channels;
    m_bFromAsc = TRUE;
    m_bAscPending = TRUE;
    free(m_pAsc);
    m_pAsc = (BYTE*)malloc((size_t)n);
    // The length follows the result of malloc, so a failed copy never leaves a length without
    // bytes.
    m_nAscLen = m_pAsc ? n : 0;
    if (m_pAsc)
        memcpy(m_pAsc, asc, (size_t)n);
    return S_OK;
}

int CParseMpeg1Audio::Parse(BYTE** data, LONG* length, LONG* substream)
{
    if (!data || !length || !substream)
        return E_POINTER;
    if (*length < 0 || (!*data && *length > 0))
        return E_INVALIDARG;
    switch (m_nState) {
    case StateSearch:
    case StateReset:
    case StateDiscontinuity: return ParseFromStart(data, length, *substream);
    case StateSearchKept: {
        HRESULT hr = Append(*data, *length);
        if (FAILED(hr))
            return hr;
        // The kept bytes and the new payload are searched as one run. From here *data points into
        // the parser's own store, so the result is valid only until that store changes.
        m_nState = StateSearch;
        *data = m_pData;
        *length = m_nUsed;
        return ParseFromStart(data, length, *substream);
    }
    case StatePass: return 0;
    case StateID3Tag: {
        bool more = false;
        int r = CollectTag(data, length, true, &more);
        if (!more)
            return r;
        return ParseFromStart(data, length, *substream);
    }
    default: return 2;
    }
}

int CParseMpeg1Audio::ParseFromStart(BYTE** data, LONG* length, LONG substream)
{
    // Raw AAC described by a configuration has no sync words to search for, so payloads pass
    // unchanged and only the type has to be announced.
    if (m_bFromAsc) {
        m_nState = StatePass;
        if (!m_bAscPending)
            return 0;
        m_bAscPending = FALSE;
        BYTE format[kAudioFormatSize] = {};
        WAVEFORMATEX* wf = (WAVEFORMATEX*)format;
        wf->wFormatTag = WAVE_FORMAT_RAW_AAC1;
        wf->nChannels = (WORD)m_nAscChannels;
        wf->nSamplesPerSec = (DWORD)m_nAscSampleRate;
        wf->nAvgBytesPerSec = 2 * (DWORD)m_nAscSampleRate;
        wf->nBlockAlign = 2;
        wf->wBitsPerSample = 16;
        wf->cbSize = (WORD)(m_pAsc ? m_nAscLen : 0);
        // The block carries as much of the configuration as fits.
        LONG fits = kAudioFormatSize - (LONG)sizeof(WAVEFORMATEX);
        if (m_pAsc)
            memcpy(format + sizeof(WAVEFORMATEX), m_pAsc, (size_t)(m_nAscLen < fits ? m_nAscLen : fits));
        return SetAudioMediaType(format, substream, *data, *length);
    }
    // One tag after another is read in turn, never by recursion.
    while (BeginsWithID3(*data, *length)) {
        // From the second round on, *data already points into the store, so Set has to accept its
        // own bytes as the source.
        HRESULT hr = Set(*data, *length);
        if (FAILED(hr))
            return hr;
        // Set before CollectTag runs, so that an unfinished tag is continued by the next Parse
        // call. CollectTag returns to StateSearch once the tag is done.
        m_nState = StateID3Tag;
        bool more = false;
        int r = CollectTag(data, length, false, &more);
        if (!more)
            return r;
    }
    return SearchFrames(data, length, substream);
}

// Sets *more only when bytes follow the tag, and then points *data at them, in the store or in the
// caller's payload. Otherwise the return value is Parse's answer, with 2 asking for the next
// payload.
int CParseMpeg1Audio::CollectTag(BYTE** data, LONG* length, bool append, bool* more)
{
    *more = false;
    BYTE* rest;
    LONG restLength;
    if (append && m_nID3SkipLeft > 0) {
        // The payload continues the part of an over-long tag that is skipped.
        DWORD n = (DWORD)*length < m_nID3SkipLeft ? (DWORD)*length : m_nID3SkipLeft;
        m_nID3SkipLeft -= n;
        if (m_nID3SkipLeft > 0)
            return 2;
        rest = *data + n;
        restLength = *length - (LONG)n;
    } else {
        if (append) {
            HRESULT hr = Append(*data, *length);
            if (FAILED(hr))
                return hr;
        }
        // The size field ends with the tenth byte of an ID3v2 header, so nothing can be decided
        // earlier.
        if (m_nUsed < 10)
            return 2;
        // The store began like a tag but is none. One byte is dropped, so the search goes on
        // without matching the same start again.
        if (memcmp(m_pData, "ID3", 3) != 0) {
            rest = m_pData + 1;
            restLength = m_nUsed - 1;
        } else {
            DWORD size = ID3v2BodySize(m_pData);
            DWORD keep = size < kMaxID3BodySize ? size : kMaxID3BodySize;
            // m_nUsed is at least 10 here, so the unsigned difference cannot wrap. A 1000-byte
            // body with 300 bytes stored ends here and waits.
            if ((DWORD)m_nUsed - 10 < keep) {
                ClearTag();
                // The whole tag is coming: make room for it at once.
                if (!Reserve((int)(10 + keep)))
                    return E_OUTOFMEMORY;
                return 2;
            }
            // The store holds the first keep bytes of the body and says so.
            if (keep < size)
                WriteSyncSafe(m_pData + 6, keep);
            // The header's real size is written back before the result is tested, so the store is
            // restored on failure too.
            HRESULT hr = SetID3v2Tag(m_pData, (LONG)(10 + keep));
            if (keep < size)
                WriteSyncSafe(m_pData + 6, size);
            if (FAILED(hr))
                return hr;
            m_nID3TagBytes = size + 10;
            m_nID3SkipLeft = size - keep;
            rest = m_pData + 10 + keep;
            restLength = m_nUsed - (LONG)(10 + keep);
            // Part of the surplus may already be in the store. With 100 bytes kept of a 150-byte
            // body and 130 bytes stored, 20 are passed over here and 30 remain for later payloads.
            DWORD n = (DWORD)restLength < m_nID3SkipLeft ? (DWORD)restLength : m_nID3SkipLeft;
            m_nID3SkipLeft -= n;
            rest += n;
            restLength -= (LONG)n;
            if (m_nID3SkipLeft > 0) {
                // The state stays at StateID3Tag, so the next payload enters the skipping branch
                // at the top.
                Clear();
                return 2;
            }
        }
    }
    m_nState = StateSearch;
    if (restLength <= 0) {
        Clear();
        return 2;
    }
    *data = rest;
    *length = restLength;
    *more = true;
    return 0;
}

int CParseMpeg1Audio::SearchFrames(BYTE** data, LONG* length, LONG substream)
{
    // After a reset or a discontinuity the pin may still hold a format to compare with. Once bytes
    // have been kept or a tag read, the state is StateSearch and two matching frames are needed.
    const bool formatKnown = m_nState == StateReset || m_nState == StateDiscontinuity;
    const BYTE* p = *data;
    LONG n = *length;
    while (n > 0) {
        BYTE format[kAudioFormatSize];
        LONG size = 0;
        DWORD rate = 0;
        const BYTE* frame = p;
        LONG left = n;
        int r = CheckHeaderAt(&frame, &left, format, &size, &rate);
        if (r == PARSE_HEADER_CUT)
            return KeepTail(frame, left, StateSearchKept);
        // Negative values are errors such as a failed allocation, while 2 means that this
        // candidate is no frame.
        if (r < 0)
            return r;
        if (r == 0) {
            bool accepted = false;
            bool announce = true;
            // A matching format is not announced again.
            if (formatKnown && m_pPin && m_pPin->CompareStreamFormat(format) == 0) {
                // The format the pin already has: one frame is enough.
                accepted = true;
                announce = false;
            } else {
                BYTE nextFormat[kAudioFormatSize];
                LONG nextSize = 0;
                DWORD nextRate = 0;
                const BYTE* next = frame + size;
                LONG nextLeft = left - size;
                int r2 = CheckHeaderAt(&next, &nextLeft, nextFormat, &nextSize, &nextRate);
                // When the frame fills the data exactly, nothing is left for the second check: it
                // answers 7 without moving next, and the frame is kept until its successor
                // arrives. A sync found further on does not count.
                bool adjacent = next == frame + size;
                if (r2 == 7 && adjacent)
                    return KeepTail(frame, left, StateSearchKept);
                if (r2 < 0)
                    return r2;
                const WAVEFORMATEX* wf = (const WAVEFORMATEX*)format;
                // Padding makes sizes differ by one slot: 4 bytes in layer I.
                LONG slot = wf->wFormatTag == WAVE_FORMAT_MPEG &&
                                    ((const MPEG1WAVEFORMAT*)format)->fwHeadLayer == ACM_MPEG_LAYER1
                                ? 4
                                : 1;
                // Both frames must agree in rate and format. Sizes may differ by one padding slot,
                // so 417 and 418 bytes match in layer III; AAC frames vary freely and are exempt,
                // as is free format with its rate of 0.
                accepted = r2 == 0 && adjacent && rate == nextRate &&
                           IsSameWaveFormat(wf, (const WAVEFORMATEX*)nextFormat) &&
                           (abs(size - nextSize) <= slot || rate == 0 || wf->wFormatTag == WAVE_FORMAT_RAW_AAC1);
            }
            if (accepted) {
                if (announce) {
                    int rs = SetAudioMediaType(format, substream, frame, left);
                    if (rs != 0)
                        return rs;
                }
                // Learned only after the type was taken, so a refused announcement leaves both the
                // loose sync test and the state unchanged.
                m_nSyncByte2 = frame[1];
                m_nState = StatePass;
                *data = (BYTE*)frame;
                *length = left;
                return 0;
            }
        }
        // Not a frame, or no second frame agrees: on past the candidate.
        p = frame + 2;
        // At least 2 bytes remain here, because CheckHeaderAt answers 7 for fewer than 4.
        n = left - 2;
    }
    // Reached only for empty input, since a search that runs out of bytes ends in one of the
    // returns above.
    Clear();
    return 2;
}
