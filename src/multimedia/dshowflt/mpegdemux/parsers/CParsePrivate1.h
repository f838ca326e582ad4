#pragma once
#include "CBaseParse.h"

// The 3-byte DVD LPCM header that follows the substream header of an LPCM
// payload.
struct LpcmHeader
{
    int emphasis;
    int mute;
    int frameNumber;
    int quantization;  // 0, 1, 2: 16, 20, 24 bits
    int bitsPerSample;
    DWORD sampleRate;  // 48000 or 96000
    int channels;
    int dynamicRange;
};

// The parser of private_stream_1 (kinds AUDIO_AC3_WITH_HEADER,
// AUDIO_LPCM_WITH_HEADER and PRIVATE_1). With substream headers (DVD style:
// substream id, frame-header count and first-access-unit pointer, LPCM with a
// further 3-byte header) each AC-3 (0x80-0x87) and LPCM (0xA0-0xA7) substream
// gets a pin of its own; the headers are stripped and 16-bit LPCM samples are
// byte-swapped when the consumer chose PCM. Other substreams (sub-pictures,
// DTS ...) are left alone. Without substream headers, AC-3 data makes the pin
// become AUDIO_AC3_NO_HEADER (result 10).
class CParsePrivate1 : public CBaseParse
{
public:
    CParsePrivate1(IParserHost* pin, BOOL hasSubstreamHeader);

    // States 0, 3, 5: the substream's format goes to its pin; 2: headers are
    // stripped, and a payload of another substream is handed back with 6.
    // Payloads shorter than their headers give 2.
    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    // AC-3 substreams: the durations of the sync frames; LPCM substreams: the
    // bytes at the pin's byte rate (0 without one); payloads of a substream
    // that is not the pin's: 0; otherwise 1.
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;

    // The pin of an AC-3 substream is handed whole sync frames.
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override;

    BOOL HasSubstreamHeader() const override { return m_bHasSubstreamHeader; }

    // 1 when the 3 bytes at data are a valid LPCM header (reserved bits 0,
    // quantization 0 to 2, sampling frequency code 0 or 1), else 0.
    static int ParseLpcmHeader(LpcmHeader* header, const BYTE* data, LONG length);
    // Swaps the two bytes of each 16-bit word in place; an odd last byte stays.
    static void SwapLpcmBytes(BYTE* data, LONG length);

private:
    int ParseLpcmStart(BYTE** data, LONG* length, LONG substream);

    BOOL m_bHasSubstreamHeader;
};
