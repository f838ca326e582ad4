#pragma once
#include "CBaseParse.h"
#include "CMpeg2PicOrder.h"

// The parser of MPEG-1 and MPEG-2 video (kinds VIDEO_MPEG2 and VIDEO_MPEG1).
// It finds and reads the first sequence header with its extensions, builds
// the native MPEG-2 type (and an MPEG-1 type in front of it for MPEG-1
// streams), cuts payloads at a picture, GOP or sequence header after a reset
// or a discontinuity, and splits the delivered bytes into pictures to measure
// their durations.
class CParseMPEG2 : public CBaseParse
{
public:
    explicit CParseMPEG2(IParserHost* pin);
    ~CParseMPEG2() override;

    // States 0 to 6 (CBaseParse). On 0 from state 0 the delivered bytes begin
    // at the sequence header's prefix.
    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    // 0 or 2 (no valid header).
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    // 1 when a sequence header or GOP comes before the first picture, 2 when a
    // picture comes first, -1 without a start code.
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    // MPEG-2: the base list. MPEG-1 (a native header without an extension):
    // index 0 the MPEG-1 type, then the base list.
    HRESULT GetMediaType(const MediaType* native, int index, MediaType* out) override;
    // MPEG-2: the base's. MPEG-1: the MPEG-1 type as "MPG1".
    HRESULT GetDecoderMediaType(const MediaType* native, MediaType* out) override;
    // The base check; failing that, the MPEG-1 type against the native MPEG-2 one.
    HRESULT CheckMediaType(const MediaType* native, const MediaType* proposed) override;
    // 0 when the data holds a sequence header or a GOP, else 2.
    int CheckSyncPoint(const BYTE* data, LONG length) override;
    // One picture with the headers in front of it; key when it begins with a
    // sequence header or a GOP. A sequence end code ends a picture.
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override;
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override { return TRUE; }
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;
    // The temporal reference of the unit's picture.
    int GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out) override;
    // The base's reset; the presentation order restarts with the next unit.
    HRESULT Reset(int kind) override;

    // Bytes kept from a sequence header while the start code that ends it is
    // missing; beyond them the candidate is dropped.
    static const LONG kMaxHeaderCandidate = 1 << 20;

private:
    int ParseSearch(BYTE** data, LONG* length) override;
    int ParseAfterReset(BYTE** data, LONG* length) override;
    int ParseAfterDiscontinuity(BYTE** data, LONG* length) override;

    CMpeg2PicOrder m_order;
};
