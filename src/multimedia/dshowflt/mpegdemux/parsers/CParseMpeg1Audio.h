#pragma once
#include "CBaseParse.h"
#include "CID3TagParser.h"

// The header fields of an MPEG audio frame (ISO/IEC 11172-3, 13818-3) or of
// the fixed part of an ADTS header (ISO/IEC 13818-7, layer 0).
struct MpegAudioHeader
{
    int id;
    int layer;  // 3 layer I, 2 layer II, 1 layer III, 0 ADTS
    // ADTS.
    int profile;
    int samplingFrequencyIndex;
    int channelConfiguration;
    // Layers I to III.
    int protectionBit;
    int bitrateIndex;
    int samplingFrequency;
    int paddingBit;
    int privateBit;
    int mode;
    int modeExtension;
    int copyright;
    int original;
    int emphasis;
    // From the tables: bits per second (0 free format; 0 for ADTS) and Hz.
    DWORD bitRate;
    DWORD sampleRate;
};

// The variable part of an ADTS header, from bit 28 on.
struct AdtsVariableHeader
{
    int copyrightIdentificationBit;
    int copyrightIdentificationStart;
    LONG frameLength;
    int bufferFullness;
    int rawDataBlocks;
};

// The parser of MPEG audio, layers I to III, and of AAC in ADTS framing
// (kinds AUDIO_MPEG1 and AUDIO_AAC). Skips and keeps an ID3v2 tag at the start
// of the stream (the second base is the tag store), locks on to the sync word
// once two consecutive frames agree, reports the format to its pin (which
// becomes AUDIO_AAC for ADTS) and splits delivered data into frames. A
// transport stream's AudioSpecificConfig (SetFormatData) gives an AAC type
// instead.
class CParseMpeg1Audio : public CBaseParse, public CID3TagParser
{
public:
    // Parse state: an ID3v2 tag is being collected.
    enum
    {
        StateID3Tag = 7
    };
    // Tag bodies are kept up to this size; the rest of a longer tag is skipped.
    static constexpr DWORD kMaxID3BodySize = 16 * 1024 * 1024;

    explicit CParseMpeg1Audio(IParserHost* pin);
    ~CParseMpeg1Audio() override;

    // States 0, 3, 5: find the first frame (or the tag); 1: append and search
    // again; 2: pass; 7: collect the tag. Result codes as the base's.
    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    // The base's reset; the sync word is unlocked.
    HRESULT Reset(int kind) override;
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    // An MPEG-4 audio entry (objectTypeIndication 0x40): reads its
    // AudioSpecificConfig. S_OK (also for other entries, which are ignored),
    // 2 for a configuration that is too short or has a reserved sampling
    // frequency index.
    HRESULT SetFormatData(const ESEntry* entry) override;
    // One frame from the front of buffer: size from the buffer start to the
    // frame's end, duration in 90 kHz ticks, key TRUE; 0. 7 when the frame is
    // cut off (the buffer keeps the bytes from its sync word on), 2 when
    // there is no sync word.
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override;
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override { return TRUE; }
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;
    // AAC: MFAudioFormat_AAC with the stream's AudioSpecificConfig, its
    // payload ADTS frames (or raw blocks after a transport stream's
    // configuration). MPEG audio: the base's.
    HRESULT GetDecoderMediaType(const MediaType* native, MediaType* out) override;

    // The whole ID3v2 tag, header included, that was read at the start of
    // the stream; 0 when none was.
    DWORD GetID3v2TagSize() const { return m_nID3TagBytes; }
    LONGLONG GetFileHeaderSize() const override { return m_nID3TagBytes; }
    // The average bit rate measured by the demultiplexer: nAvgBytesPerSec of
    // the formats built from now on.
    void SetBitrate(LONG bitsPerSecond) override { m_nBitRateOverride = bitsPerSecond; }
    CID3TagParser* GetID3TagParser() override { return this; }

    // Reads the frame header at data (the sync word is not checked). 0, or 2
    // for too few bytes or a value outside the tables.
    static int ParseAudioHeader(MpegAudioHeader* header, const BYTE* data, LONG length);
    static int ParseAdtsHeader(AdtsVariableHeader* header, const BYTE* data, LONG length);
    // The frame whose header is at data, by that header alone (the sync word
    // is not checked): 0 with the header and the frame's size in bytes -
    // layers I to III by bit rate, sampling frequency and padding (free
    // format, whose end the header does not give: 2 + padding), ADTS its
    // frame_length (at least its 7-byte header); 7 when the header is cut
    // off by the end of the bytes; 2 when it does not decode.
    static int FrameSizeAt(MpegAudioHeader* header, LONG* size, const BYTE* data, LONG length);

    // The next sync candidate from *data on: a 0xFF followed by the locked
    // second byte (by any byte with its four high bits set when unlocked), or
    // a 0xFF in the last byte. 0 with *data / *length moved to it, else 2.
    int FindSync(const BYTE** data, LONG* length) const;
    // The 40-byte format block of the frame at data; *rate receives its table
    // bit rate (ADTS: its sampling frequency). 0 or 2.
    int BuildWaveFormat(BYTE* format, const BYTE* data, LONG length, DWORD* rate) const;
    // Whether a frame begins at the next sync candidate from *data (moved
    // there): 0 with its format, size and rate when it takes all the bytes or
    // the next frame begins right after it with the same two bytes; 7 when
    // more data is needed (no candidate: *data moves to the end); 2 when it
    // is no frame.
    int CheckHeaderAt(const BYTE** data, LONG* length, BYTE* format, LONG* size, DWORD* rate) const;
    // Builds the media type for format and hands it to the pin (kind
    // AUDIO_AAC for ADTS and AudioSpecificConfig formats, else AUDIO_MPEG1).
    // The pin's result or a failure.
    int SetAudioMediaType(const BYTE* format, LONG substream, const BYTE* data, LONG length);

private:
    // Measures the first frame from data on: 0 with its offset, length and
    // duration; 7 when the frame at *start is cut off; 2 when no frame starts.
    int MeasureFrame(const BYTE* data, LONG length, LONG* start, LONG* frameLength, LONG* duration) const;
    // The body of states 0, 3 and 5 over the bytes at *data.
    int ParseFromStart(BYTE** data, LONG* length, LONG substream);
    // The two-frame search.
    int SearchFrames(BYTE** data, LONG* length, LONG substream);
    // State 7 over the accumulation buffer (after appending the payload when
    // append is set). *more: the tag is done and parsing goes on as state 0
    // with *data / *length.
    int CollectTag(BYTE** data, LONG* length, bool append, bool* more);

    BOOL m_bFromAsc;
    BOOL m_bAscPending;
    LONG m_nAscSampleRate;
    LONG m_nAscChannels;
    int m_nSyncByte2;         // 256: not locked
    LONG m_nBitRateOverride;  // -1: none
    BYTE* m_pAsc;
    LONG m_nAscLen;
    DWORD m_nID3TagBytes;  // the tag read, header included
    DWORD m_nID3SkipLeft;  // bytes of an over-long tag still to skip
    // The AudioSpecificConfig of the ADTS header the AAC type was built from.
    BOOL m_bHasAdtsConfig;
    BYTE m_adtsConfig[2];
};
