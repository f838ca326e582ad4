/*
 * Reads the parameter sets of an H.265 stream into member stores, derives the picture size, frame
 * rate, aspect and profile from them, and uses them again to read slice segment headers. Feed
 * reaches ParseHevcParameterSets through the static ReadForFeed, and HevcSpsToStreamInfo runs once
 * all three sets have been seen. The slice probes depend on the same stores, so the parameter sets
 * have to be read before the slices that refer to them.
 */
#include "CMiniParserH265.h"
#include "MissingGuids.h"
#include "StartCodes.h"
#include <cmath>
#include <cstring>

namespace {

// Sample aspect ratios of aspect_ratio_idc 2 to 16.
const LONG kSampleAspects[15][2] = {
    {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11}, {80, 33},
    {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

int NalType(const BYTE* header)
{
    // The type is the six bits below the forbidden bit: 0x26 gives 19.
    return (header[0] >> 1) & 63;
}

}  // namespace

CMiniParserH265::CMiniParserH265()
{
    // Zeroing comes first so that the reset functions, which the destructor calls again, never see
    // indeterminate fields.
    memset(&m_vpsStore, 0, sizeof(m_vpsStore));
    memset(&m_ppsStore, 0, sizeof(m_ppsStore));
    memset(&m_spsStore, 0, sizeof(m_spsStore));
    ResetHevcVps(&m_vpsStore);
    ResetHevcPps(&m_ppsStore);
}

CMiniParserH265::~CMiniParserH265()
{
    ResetHevcVps(&m_vpsStore);
    ResetHevcPps(&m_ppsStore);
}

int CMiniParserH265::ReadForFeed(void* context, VideoStreamInfo* info, const BYTE* data, LONG length)
{
    // context must be the CMiniParserH265 pointer that Feed passes, not a pointer to one of its
    // bases, because the cast from void* adjusts nothing.
    return static_cast<CMiniParserH265*>(context)->ParseHevcParameterSets(info, data, length);
}

int CMiniParserH265::Feed(const BYTE* data, LONG length)
{
    FeedRules rules = {1, 63, 32, 2};
    return FeedUnits(this, data, length, rules, &CMiniParserH265::ReadForFeed, this);
}

HRESULT CMiniParserH265::GetMediaType(MediaType* mt)
{
    return BuildMediaType(mt, MakeFourcc('h', '2', '6', '5'));
}

int CMiniParserH265::ParseHevcParameterSets(VideoStreamInfo* info, const BYTE* data, LONG length)
{
    if (!info)
        return E_POINTER;
    if (!data || length < 1)
        return 2;
    const BYTE* end = data + length;
    // These flags are local, so all three sets must occur in the same data; sets stored by an
    // earlier call do not count.
    bool haveVps = false, haveSps = false, havePps = false;
    const BYTE* p = data;
    while (const BYTE* unit = FindNextStartCode(p, (LONG)(end - p))) {
        p = unit;
        // Fewer than nine bytes from the prefix on, that is six of the unit itself, ends the whole
        // search.
        if (end - (unit - 3) < 9)
            return 2;
        // Without a mask, a set forbidden bit makes the type 64 or more, and the unit is skipped.
        // 0x40, 0x42 and 0x44 give 32, 33 and 34.
        int type = unit[0] >> 1;
        if (type < 32 || type > 34)
            continue;
        const BYTE* next = FindNextStartCode(unit, (LONG)(end - unit));
        const BYTE* unitEnd = next ? next - 3 : end;
        // A VPS or SPS needs a start code after it to mark its end; a PPS may run to the end of
        // the data.
        if (!next && type != HEVC_NAL_PPS)
            return 2;
        // The NAL header is two bytes long, so the payload starts at unit + 2.
        HevcBitReader reader(unit + 2, unitEnd);
        HRESULT hr;
        if (type == HEVC_NAL_VPS) {
            hr = ParseHevcVPS(&reader, &m_vpsStore);
            haveVps = true;
        } else if (type == HEVC_NAL_SPS) {
            hr = ParseHevcSPS(&reader, &m_spsStore);
            haveSps = true;
        } else {
            hr = ParseHevcPPS(&reader, &m_ppsStore);
            havePps = true;
        }
        if (FAILED(hr))
            return hr;
        if (haveVps && haveSps && havePps)
            return HevcSpsToStreamInfo(info);
    }
    return 2;
}

int CMiniParserH265::HevcSpsToStreamInfo(VideoStreamInfo* info)
{
    if (!info)
        return E_POINTER;
    // Clearing first means that a refused picture leaves info all zero, and that aspect fields not
    // set below read as absent.
    memset(info, 0, sizeof(*info));
    const HevcSpsStore& sps = m_spsStore;
    LONGLONG width = sps.pic_width_in_luma_samples;
    LONGLONG height = sps.pic_height_in_luma_samples;
    if (sps.conformance_window_flag) {
        // Window offsets count chroma samples, so they are scaled to luma: 4:2:0 doubles both
        // directions, 4:2:2 only the width. A 4:2:0 height of 1088 with a bottom offset of 4
        // becomes 1088 - 4 * 2 = 1080.
        LONGLONG subWidth = (sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2) ? 2 : 1;
        LONGLONG subHeight = (sps.chroma_format_idc == 1 && !sps.separate_colour_plane_flag) ? 2 : 1;
        if (sps.conf_win_left_offset || sps.conf_win_right_offset)
            width -= ((LONGLONG)sps.conf_win_left_offset + sps.conf_win_right_offset) * subWidth;
        if (sps.conf_win_top_offset || sps.conf_win_bottom_offset)
            height -= ((LONGLONG)sps.conf_win_top_offset + sps.conf_win_bottom_offset) * subHeight;
    }
    // Sizes are worked out in 64 bits: an empty or absurd picture is refused.
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        return 2;
    info->m_nWidth = (LONG)width;
    info->m_nHeight = (LONG)height;
    info->m_nLumaBitDepth = sps.bit_depth_luma_minus8 + 8;
    info->m_nChromaBitDepth = sps.bit_depth_chroma_minus8 + 8;

    double rate = 30.0;
    const HevcVui& vui = sps.vui;
    // Timing in the VPS wins over that in the VUI, and 30 stands when neither is present. 60000 /
    // 1001 gives about 59.94. The division is done in double, so zero ticks yield infinity or NaN,
    // which the check below catches.
    if (m_vpsStore.vps_timing_info_present_flag)
        rate = (double)m_vpsStore.vps_time_scale / (double)m_vpsStore.vps_num_units_in_tick;
    else if (sps.vui_parameters_present_flag && vui.vui_timing_info_present_flag)
        rate = (double)vui.vui_time_scale / (double)vui.vui_num_units_in_tick;
    // Zero time scales or ticks give no usable rate.
    if (!std::isfinite(rate) || !(rate > 0.0))
        rate = 30.0;
    info->m_dFrameRate = rate;

    if (sps.vui_parameters_present_flag && vui.aspect_ratio_info_present_flag) {
        // The table starts at idc 2, hence the subtraction: 14 reads entry 12, which is 4:3. 255
        // means that the ratio is written out in the stream; other values leave the aspect unset.
        if (vui.aspect_ratio_idc >= 2 && vui.aspect_ratio_idc <= 16) {
            info->m_bHasSampleAspect = 1;
            info->m_nSampleAspectX = kSampleAspects[vui.aspect_ratio_idc - 2][0];
            info->m_nSampleAspectY = kSampleAspects[vui.aspect_ratio_idc - 2][1];
        } else if (vui.aspect_ratio_idc == 255) {
            info->m_bHasSampleAspect = 1;
            info->m_nSampleAspectX = vui.sar_width;
            info->m_nSampleAspectY = vui.sar_height;
        }
    }
    // Profile, level and the progressive flag come from the VPS, not from the SPS; a picture not
    // flagged progressive counts as interlaced.
    const HevcProfileTierLevel& ptl = m_vpsStore.profile_tier_level;
    info->m_bInterlaced = ptl.general_progressive_source_flag ? 0 : 1;
    info->m_bMpeg2Syntax = 0;
    info->m_bHasProfileLevel = 1;
    info->m_nProfile = ptl.general_profile_idc;
    info->m_nLevel = ptl.general_level_idc;
    return 0;
}

bool CMiniParserH265::ReadSliceHeader(const BYTE* header, LONG length, HevcSliceHeader* slice)
{
    if (!header || length < 5)
        return false;
    HevcBitReader reader(header + 2, header + length);
    // The layout of a slice header depends on the parameter sets, so the result is only meaningful
    // for the SPS and PPS now in the stores.
    return ParseHevcSliceSegmentHeader(&reader, slice, NalType(header), &m_spsStore, &m_ppsStore) == 0;
}

int CMiniParserH265::GetHevcSliceClass(const BYTE* header, LONG length)
{
    HevcSliceHeader slice;
    if (!ReadSliceHeader(header, length, &slice))
        return 6;
    if (!slice.first_slice_segment_in_pic_flag)
        return 3;
    switch (slice.slice_type) {
    case 0: return 3;
    case 1: return 2;
    case 2: return 1;
    default: return 6;
    }
}

int CMiniParserH265::IsFirstSliceOfHevcPicture(const BYTE* header, LONG length)
{
    HevcSliceHeader slice;
    // An unreadable header gives the same 0 as a later segment of a picture.
    if (!ReadSliceHeader(header, length, &slice))
        return 0;
    return slice.first_slice_segment_in_pic_flag;
}
