#pragma once
#include "CMiniParser.h"

struct NALU;

// The parameter-set reader of H.264 streams; its second base is the carry
// buffer that holds the last bytes of data without a start code.
class CMiniParserH264 : public CMiniParser, public CBuffer
{
public:
    CMiniParserH264();
    ~CMiniParserH264() override;

    int Feed(const BYTE* data, LONG length) override;
    HRESULT GetMediaType(MediaType* mt) override;
};

// Reads the first sequence parameter set of data (Annex B) into info: 0, 2
// (none, or refused), 7 (cut off by the end of the data) or E_OUTOFMEMORY.
int ParseSPSToVideoInfo(VideoStreamInfo* info, const BYTE* data, LONG length);
// The class of the slice whose NAL header byte is at header: 1 I, 2 P,
// 3 other, 6 fewer than 5 bytes.
int GetSliceClass(const BYTE* header, LONG length);
// A zero-filled NAL unit record with a payload buffer of size bytes, or null.
NALU* CreateNaluRecord(LONG size);
// Frees the record and its buffer; null is allowed.
void DestroyNaluRecord(NALU* nalu);
