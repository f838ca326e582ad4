#pragma once
#include "CBaseParse.h"
#include "CH265PicOrder.h"
#include "CMiniParserH265.h"

// The parser of H.265 byte streams (kind VIDEO_H265). It finds the first
// VPS, SPS and PPS in front of a slice, reads them into VideoStreamInfo,
// builds the "h265" type with the parameter sets attached, resynchronises
// after a reset or a discontinuity and splits the delivered bytes into access
// units to measure their durations.
class CParseH265 : public CBaseParse
{
public:
    explicit CParseH265(IParserHost* pin);
    ~CParseH265() override;

    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    // 1 key, 2 P, 3 B, 6 unreadable slice, -1 no picture in the range.
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    HRESULT GetMediaType(const MediaType* native, int index, MediaType* out) override;
    HRESULT CheckMediaType(const MediaType* native, const MediaType* proposed) override;
    // "HEVC" with the video, sequence and picture parameter sets as its
    // sequence header, general_level_idc as its level and, for the Main and
    // Main 10 profiles, general_profile_idc as its profile.
    HRESULT GetDecoderMediaType(const MediaType* native, MediaType* out) override;
    int CheckSyncPoint(const BYTE* data, LONG length) override;
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override;
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override { return TRUE; }
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;
    // The picture order count of the unit's first slice segment, with the
    // parameter sets read from the units so far (or, before any, from the
    // header).
    int GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out) override;
    // The base's reset; the presentation order restarts with the next unit.
    HRESULT Reset(int kind) override;

    // 1 with the NAL header position of the first unit that begins an access
    // unit (the first slice of a picture; with withParameterSets also a VPS,
    // SPS or PPS), else 0.
    int FindAccessUnitEnd(const BYTE* data, LONG length, const BYTE** position, BOOL withParameterSets);

    // Bytes kept from a header candidate while its slice is missing; beyond
    // them the candidate is dropped.
    static const LONG kMaxHeaderCandidate = 1 << 20;

    CMiniParserH265 m_miniParser;

private:
    int ParseSearch(BYTE** data, LONG* length) override;
    int ParseAfterReset(BYTE** data, LONG* length) override;
    int ParseAfterDiscontinuity(BYTE** data, LONG* length) override;

    CH265PicOrder m_order;
};
