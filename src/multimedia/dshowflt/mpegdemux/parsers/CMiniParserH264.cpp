/*
 * Finds the first sequence parameter set in Annex B data and turns it into stream info, and sorts
 * slices into classes by their leading header fields. Feed only supplies the H.264 rules to the
 * inherited FeedUnits, which gets ReadSps as its reader and so comes back to ParseSPSToVideoInfo.
 * That function parses a private copy of the unit, held in a NALU record that it creates and
 * destroys itself.
 */
#include "CMiniParserH264.h"
#include "H264BitReader.h"
#include "H264Decoder.h"
#include "H264Nalu.h"
#include "H264Sps.h"
#include "MissingGuids.h"
#include "StartCodes.h"
#include <cstdlib>
#include <cstring>

namespace {

int ReadSps(void*, VideoStreamInfo* info, const BYTE* data, LONG length)
{
    return ParseSPSToVideoInfo(info, data, length);
}

}  // namespace

CMiniParserH264::CMiniParserH264() {}

CMiniParserH264::~CMiniParserH264() {}

int CMiniParserH264::Feed(const BYTE* data, LONG length)
{
    // The type is the low five bits with no shift: 0x67 & 0x1F is 7, which starts the set, and one
    // more unit is kept after it.
    static const FeedRules rules = {0, 0x1F, 7, 1};
    return FeedUnits(this, data, length, rules, ReadSps, nullptr);
}

HRESULT CMiniParserH264::GetMediaType(MediaType* mt)
{
    return BuildMediaType(mt, MakeFourcc('H', '2', '6', '4'));
}

NALU* CreateNaluRecord(LONG size)
{
    if (size < 0)
        return nullptr;
    NALU* nalu = (NALU*)calloc(1, sizeof(NALU));
    if (!nalu)
        return nullptr;
    // At least one byte is requested, so a null result means failure even when size is 0.
    nalu->buffer = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
    if (!nalu->buffer) {
        free(nalu);
        return nullptr;
    }
    nalu->capacity = size;
    nalu->bufferAlias = nalu->buffer;
    return nalu;
}

void DestroyNaluRecord(NALU* nalu)
{
    if (!nalu)
        return;
    free(nalu->buffer);
    free(nalu);
}

int GetSliceClass(const BYTE* header, LONG length)
{
    if (!header || length < 5)
        return 6;
    H264BitReader reader;
    ClearBitReader(&reader);
    SetUpBitReader(&reader, header + 1, length - 1);
    ReadUEv(&reader);  // first_mb_in_slice
    uint32_t sliceType = ReadUEv(&reader);
    // Values 5 to 9 repeat the meanings of 0 to 4, so 0 and 5 are both P, and 2 and 7 both I.
    if (sliceType == 0 || sliceType == 5)
        return 2;
    if (sliceType == 2 || sliceType == 7)
        return 1;
    return 3;
}

int ParseSPSToVideoInfo(VideoStreamInfo* info, const BYTE* data, LONG length)
{
    if (!info || !data || length <= 0)
        return 2;
    const BYTE* end = data + length;
    const BYTE* header = nullptr;
    for (const BYTE* p = data;;) {
        const BYTE* code = FindNextStartCode(p, (LONG)(end - p));
        if (!code)
            return 2;
        // The mask ignores nal_ref_idc but keeps the forbidden bit: 0x67 and 0x27 match, 0xE7 does
        // not.
        if ((*code & 0x9F) == 7) {
            header = code;
            break;
        }
        p = code;
    }
    // Only a following start code proves that the set is whole, so one that runs to the end of the
    // data gives 7.
    const BYTE* next = FindNextStartCode(header + 1, (LONG)(end - header - 1));
    if (!next)
        return 7;
    // next lies behind a three-byte prefix; a zero before that prefix is taken as part of a
    // four-byte one. Ten bytes followed by 00 00 00 01 put next at 14 and stop at 11, trimmed to
    // 10.
    const BYTE* stop = next - 3;
    if (stop > header + 1 && stop[-1] == 0)
        --stop;
    LONG size = (LONG)(stop - header);
    if (size <= 0)
        return 2;
    NALU* nalu = CreateNaluRecord(size);
    H264_DECODER* decoder = nalu ? Q264_CreateDecoderObject() : nullptr;
    if (!decoder) {
        DestroyNaluRecord(nalu);
        return E_OUTOFMEMORY;
    }
    nalu->start_code_length = 3;
    nalu->length = size;
    memcpy(nalu->buffer, header, (size_t)size);
    nalu->forbidden_zero_bit = (header[0] >> 7) & 1;
    nalu->nal_ref_idc = (header[0] >> 5) & 3;
    nalu->nal_unit_type = header[0] & 0x1F;
    StripNaluEmulationBytes(nalu);
    int r = ParseSPSNalu(decoder, nalu, info);
    Q264_FreeDecoderObject(decoder);
    DestroyNaluRecord(nalu);
    return r == 1 ? 0 : 2;
}
