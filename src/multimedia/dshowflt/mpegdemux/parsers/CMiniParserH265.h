#pragma once
#include "CMiniParser.h"
#include "HevcSyntax.h"

// The parameter-set reader of an H.265 byte stream: the video, sequence and
// picture parameter sets last read, and the probes of slice segment headers
// that use them. The second base is the carry buffer of Feed.
class CMiniParserH265 : public CMiniParser, public CBuffer
{
public:
    CMiniParserH265();
    ~CMiniParserH265() override;

    int Feed(const BYTE* data, LONG length) override;
    HRESULT GetMediaType(MediaType* mt) override;

    // Reads the first VPS, SPS and PPS of data (start codes included) into
    // the stores: 0 with info filled, 2 when not all three are found or the
    // picture they describe is refused, or a reader failure.
    int ParseHevcParameterSets(VideoStreamInfo* info, const BYTE* data, LONG length);
    // info from the stores: 0, or 2 when the cropped picture is empty or
    // absurdly large.
    int HevcSpsToStreamInfo(VideoStreamInfo* info);
    // header: the first NAL header byte of a slice segment. 1 I, 2 P, 3 B or
    // not the first segment of a picture, 6 too short.
    int GetHevcSliceClass(const BYTE* header, LONG length);
    // first_slice_segment_in_pic_flag; 0 when length < 5.
    int IsFirstSliceOfHevcPicture(const BYTE* header, LONG length);

    // Largest cropped width or height accepted.
    static const LONGLONG kMaxPictureSide = 65536;

    HevcVpsStore m_vpsStore;
    HevcSpsStore m_spsStore;
    HevcPpsStore m_ppsStore;

private:
    static int ReadForFeed(void* context, VideoStreamInfo* info, const BYTE* data, LONG length);
    bool ReadSliceHeader(const BYTE* header, LONG length, HevcSliceHeader* slice);
};
