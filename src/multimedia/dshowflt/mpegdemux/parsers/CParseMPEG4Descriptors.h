#pragma once
#include "CBaseParse.h"

// The parser of an MPEG-4 section stream: reads one object-descriptor command
// from the first section and hands the ES entries it describes to the
// demultiplexer's stream information. Every sample is a key frame.
class CParseMPEG4Descriptors : public CBaseParse
{
public:
    explicit CParseMPEG4Descriptors(IParserHost* pin);

    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
};
