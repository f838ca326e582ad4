#pragma once
#include "CBaseParse.h"

// The parser of AC-3 without a substream header (kind AUDIO_AC3_NO_HEADER):
// AC-3 elementary-stream files, and private streams that turned out to carry
// plain AC-3. The frame functions are those of Ac3Audio.h.
class CParseAC3 : public CBaseParse
{
public:
    explicit CParseAC3(IParserHost* pin);

    // States 0, 3, 5: the first decodable sync frame gives the format (the
    // bytes in front of it are dropped); 2: pass.
    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    // GetAc3Frame.
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override;
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override { return TRUE; }
    // GetAc3Duration over the frame-assembly buffer.
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;
};
