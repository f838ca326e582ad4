#pragma once
#include "CBaseParse.h"
#include "CMpeg4VopOrder.h"

// The parser of MPEG-4 Part 2 video (kind VIDEO_MPEG4). It finds the first
// visual object or video object layer header, reads the layer into
// VideoStreamInfo, builds the "MP4V" type with the headers attached,
// resynchronises on VOPs after a reset or a discontinuity and splits the
// delivered bytes VOP by VOP to measure their durations.
class CParseMPEG4 : public CBaseParse
{
public:
    explicit CParseMPEG4(IParserHost* pin);
    ~CParseMPEG4() override;

    // States 0 to 6 (CBaseParse); other states give E_FAIL. On 0 from state 0
    // the delivered bytes begin at the header's prefix.
    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    // data begins at a visual object or VOL start code: 0, 2 (refused) or 7
    // (cut off).
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    // The type of the first VOP of the range: 1 I, 2 P, 3 B, 4 S; 6 without one.
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    // 0 when the first VOP of the data is an I-VOP, else 1.
    int CheckSyncPoint(const BYTE* data, LONG length) override;
    // One VOP with the headers in front of it; key for an I-VOP.
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override;
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override { return TRUE; }
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;
    // The VOP time of the unit's VOP, with the time resolution of the VOL
    // headers read from the units so far (or, before any, from the header).
    int GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out) override;
    // The base's reset; the presentation order restarts with the next unit.
    HRESULT Reset(int kind) override;

    // visual_object() after its start code: 0, or 2 when it is not a
    // version-1 video object.
    static int ParseVisualObject(const BYTE* data, LONG length);
    // video_object_layer() after its start code: 0, 2 (too few bits) or
    // E_FAIL (a shape other than rectangular, a zero time resolution or a
    // zero fixed increment). With timing, also the time resolution and the
    // width of VOP time increments, as soon as they are read (zero before).
    static HRESULT ParseVolHeader(VideoStreamInfo* info, const BYTE* data, LONG length,
                                  Mpeg4VolTiming* timing = nullptr);
    // The bits of a time increment below resolution: enough for
    // 0 .. resolution - 1, at least 1.
    static LONG TimeIncrementBits(DWORD resolution);
    // The first VOP of the range: 0 with the position of its B6 byte and its
    // type (1 to 4), else 2 (also when fewer than 5 bytes lie from its prefix).
    static int FindVop(const BYTE* data, LONG length, const BYTE** position, int* type);

    // Bytes kept from a header candidate while the VOP that ends it is
    // missing; beyond them the candidate is dropped.
    static const LONG kMaxHeaderCandidate = 1 << 20;

private:
    int ParseSearch(BYTE** data, LONG* length) override;
    int ParseAfterReset(BYTE** data, LONG* length) override;
    int ParseAfterDiscontinuity(BYTE** data, LONG* length) override;

    CMpeg4VopOrder m_order;
};
