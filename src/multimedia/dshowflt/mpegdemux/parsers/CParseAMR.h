#pragma once
#include "AmrFile.h"
#include "CBaseParse.h"

// The parser of AMR-NB files (kind AUDIO_AMR): the magic "#!AMR\n" followed
// by frames, each starting with its table-of-contents byte (RFC 4867
// section 5). Reports the format once, passes the frames through and measures
// them at 20 ms each.
class CParseAMR : public CBaseParse
{
public:
    explicit CParseAMR(IParserHost* pin);

    // States 0 and 1: the first payload (at least 7 bytes are collected)
    // gives the format; 2: pass; 3, 5: cut to the first position from which
    // valid frames run to the end of the payload.
    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    HRESULT SetFormatData(const ESEntry* entry) override;
    // One frame from the front of buffer: 0 with its size (bytes of invalid
    // frame types in front of it are dropped and counted in it), duration
    // 1800 and key TRUE; 7 when the buffer holds no whole frame.
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override;
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override { return TRUE; }
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;
    // The native type as MFAudioFormat_AMR_NB (format tag WAVE_FORMAT_AMR_NB):
    // the platform's name for these frames.
    HRESULT GetDecoderMediaType(const MediaType* native, MediaType* out) override;

    // The bytes the pin skips at the start of an AMR file: the magic.
    LONGLONG GetFileHeaderSize() const override { return AMR_MAGIC_SIZE; }
};
