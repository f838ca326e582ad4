#pragma once
#include "CBaseParse.h"

// The parser of a stream whose coding is not known yet (MPEG_STREAM_UNKNOWN):
// it collects payload until the sniffer names the coding, writes that kind
// into its pin and answers 10 so that the pin replaces it by the kind's
// parser. The collected bytes are the accumulation buffer; the demultiplexer's
// header read bounds how far it grows.
class CParseUnknown : public CBaseParse
{
public:
    explicit CParseUnknown(IParserHost* pin);
    ~CParseUnknown() override;

    // Appends the payload and hands back everything collected in *data and
    // *length. 2 while the coding is unknown (or fewer than kMinProbeBytes
    // are collected; MPEG audio and AC-3 also while the collection holds no
    // run of their frames), 10 once the pin's kind is written, or a failure.
    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    // E_NOTIMPL.
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    // 0.
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    // E_NOTIMPL.
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;

    // Bytes collected before the sniffer is asked.
    static const int kMinProbeBytes = 4096;
};
