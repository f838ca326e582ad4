/*
 * Turns one sequence parameter set NAL unit into an H264_SPS record in the decoder's table and, on
 * request, into a stream description for the caller. Both public parse functions run through
 * ParseSps, which loads the bits, reads them into a zeroed heap record, checks profile, identifier
 * and cropped size, and copies the record into the table once all checks pass. The readers share
 * one bit reader whose position links them, so they must run in syntax order. An element the
 * stream leaves out stays zero unless a reader sets a default. A refused set leaves the table as
 * it was.
 */
#include "H264Sps.h"
#include "H264Decoder.h"
#include "H264Nalu.h"
#include "VideoStreamInfo.h"
#include <cstdlib>
#include <cstring>

// Index 2 holds 4, so the third coefficient of a block belongs to row 1, column 0. ReadList writes
// through these scans, which is why the lists it yields are in raster order.
const uint8_t ZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t ZigZag8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// These lists are already in raster order, so they are taken over with a plain memcpy and must not
// be passed through a scan again.
const uint8_t Default_4x4_Intra[16] = {
    6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42,
};
const uint8_t Default_4x4_Inter[16] = {
    10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34,
};
const uint8_t Default_8x8_Intra[64] = {
    6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29, 13, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42,
};
const uint8_t Default_8x8_Inter[64] = {
    9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25, 15, 17, 19, 21, 22, 24,
    25, 27, 17, 19, 21, 22, 24, 25, 27, 28, 19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25,
    27, 28, 30, 32, 22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35,
};

// Sample aspect ratios of aspect_ratio_idc 1 to 16.
static const uint16_t kSampleAspect[16][2] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// Largest cropped width or height accepted, in luma samples.
static const int64_t kMaxPictureSide = 16384;

// Each entry is coded as a signed difference from the one before, starting from 8. A next scale of
// 0 ends the coded part: at the first entry it selects the default list, later it repeats the last
// value to the end. The list must have room for size bytes.
static void ReadList(H264BitReader* reader, uint8_t* list, int size, const uint8_t* zigzag, const uint8_t* defaultList,
                     uint8_t* state)
{
    int lastScale = 8, nextScale = 8;
    bool useDefault = false;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            int delta = ReadSEv(reader);
            // The mask wraps the sum into 0..255, so 8 with a delta of -10 gives 254.
            nextScale = (lastScale + delta) & 255;
            // The flag can become true only at the first entry, where a delta of -8 gives 0. From
            // then on nextScale stays 0, this branch is not entered again and the flag survives
            // the loop.
            useDefault = (j == 0 && nextScale == 0);
        }
        // With a first delta of 8 and a second of -16, entry 0 is 16, the next scale becomes 0,
        // and the remaining entries all repeat 16 without reading further bits.
        int entry = nextScale != 0 ? nextScale : lastScale;
        list[zigzag[j]] = (uint8_t)entry;
        lastScale = entry;
    }
    if (useDefault) {
        // Replaces the 8s that the loop has filled in for this case.
        memcpy(list, defaultList, (size_t)size);
        *state = 1;
    } else {
        *state = 2;
    }
}

void ReadScalingList(H264BitReader* reader, uint8_t* list, const uint8_t* defaultList, uint8_t* state)
{
    ReadList(reader, list, 16, ZigZag4x4, defaultList, state);
}

void ReadScalingList8x8(H264BitReader* reader, uint8_t* list, const uint8_t* defaultList, uint8_t* state)
{
    ReadList(reader, list, 64, ZigZag8x8, defaultList, state);
}

void CopyScalingList(uint8_t* destination, const uint8_t* source)
{
    memcpy(destination, source, 16);
}

void CopyScalingList8x8(uint8_t* destination, const uint8_t* source)
{
    memcpy(destination, source, 64);
}

void ReadScalingMatrix(H264BitReader* reader, H264_SPS* sps)
{
    // The order of the six lists matters, since an absent list copies its predecessor after that
    // one has been settled, whether it was read or defaulted.
    for (int i = 0; i < 6; ++i) {
        const uint8_t* def = i < 3 ? Default_4x4_Intra : Default_4x4_Inter;
        if (ReadU1(reader)) {
            ReadScalingList(reader, sps->scaling_list_4x4[i], def, &sps->scaling_list_state[i]);
        } else {
            // Fall-back rule A: the first list of each group takes the
            // default, the others the list before them.
            CopyScalingList(sps->scaling_list_4x4[i], (i == 0 || i == 3) ? def : sps->scaling_list_4x4[i - 1]);
            // The state is 1 even when the copied list was itself read from the stream: it tells
            // how this list was obtained, not that its values are the defaults.
            sps->scaling_list_state[i] = 1;
        }
    }
    // The states of the 8x8 lists follow the six 4x4 ones, at indices 6 and 7. An absent list
    // takes its own default, so the inter list does not fall back to the intra one.
    for (int i = 0; i < 2; ++i) {
        const uint8_t* def = i == 0 ? Default_8x8_Intra : Default_8x8_Inter;
        if (ReadU1(reader)) {
            ReadScalingList8x8(reader, sps->scaling_list_8x8[i], def, &sps->scaling_list_state[6 + i]);
        } else {
            CopyScalingList8x8(sps->scaling_list_8x8[i], def);
            sps->scaling_list_state[6 + i] = 1;
        }
    }
}

void ReadHrdParameters(H264_HRD* hrd, H264BitReader* reader)
{
    // The field keeps the value as read, even above 31, while the three tables below end at 32
    // entries; code that walks them must bound its own loop.
    hrd->cpb_cnt_minus1 = (int32_t)ReadUEv(reader);
    hrd->bit_rate_scale = (int32_t)ReadU(4, reader);
    hrd->cpb_size_scale = (int32_t)ReadU(4, reader);
    // The tables hold 32 schedules; a larger count is clipped to them.
    uint32_t count = (uint32_t)hrd->cpb_cnt_minus1 < 32 ? (uint32_t)hrd->cpb_cnt_minus1 + 1 : 32;
    for (uint32_t i = 0; i < count; ++i) {
        hrd->bit_rate_value_minus1[i] = (int32_t)ReadUEv(reader);
        hrd->cpb_size_value_minus1[i] = (int32_t)ReadUEv(reader);
        hrd->cbr_flag[i] = (int32_t)ReadU1(reader);
    }
    hrd->initial_cpb_removal_delay_length_minus1 = (int32_t)ReadU(5, reader);
    hrd->cpb_removal_delay_length_minus1 = (int32_t)ReadU(5, reader);
    hrd->dpb_output_delay_length_minus1 = (int32_t)ReadU(5, reader);
    hrd->time_offset_length = (int32_t)ReadU(5, reader);
}

// Stops right after the timing information, leaving the reader at the first HRD flag, where
// ReadVUIRest can continue. Values behind a flag that is 0 are not touched, so the flag must be
// tested before its values are used.
void ReadVUIFields(H264_VUI* vui, H264BitReader* reader)
{
    vui->aspect_ratio_info_present_flag = (int32_t)ReadU1(reader);
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = (int32_t)ReadU(8, reader);
        // 255 announces an explicit ratio; the two 16-bit values exist in the stream for this
        // value alone, and reading them otherwise would shift all that follows.
        if (vui->aspect_ratio_idc == 255) {
            vui->sar_width = (int32_t)ReadU(16, reader);
            vui->sar_height = (int32_t)ReadU(16, reader);
        }
    }
    vui->overscan_info_present_flag = (int32_t)ReadU1(reader);
    if (vui->overscan_info_present_flag)
        vui->overscan_appropriate_flag = (int32_t)ReadU1(reader);
    vui->video_signal_type_present_flag = (int32_t)ReadU1(reader);
    if (vui->video_signal_type_present_flag) {
        vui->video_format = (int32_t)ReadU(3, reader);
        vui->video_full_range_flag = (int32_t)ReadU1(reader);
        vui->colour_description_present_flag = (int32_t)ReadU1(reader);
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = (int32_t)ReadU(8, reader);
            vui->transfer_characteristics = (int32_t)ReadU(8, reader);
            vui->matrix_coefficients = (int32_t)ReadU(8, reader);
        }
    }
    vui->chroma_loc_info_present_flag = (int32_t)ReadU1(reader);
    if (vui->chroma_loc_info_present_flag) {
        vui->chroma_sample_loc_type_top_field = (int32_t)ReadUEv(reader);
        vui->chroma_sample_loc_type_bottom_field = (int32_t)ReadUEv(reader);
    }
    vui->timing_info_present_flag = (int32_t)ReadU1(reader);
    if (vui->timing_info_present_flag) {
        vui->num_units_in_tick = ReadU(32, reader);
        vui->time_scale = ReadU(32, reader);
        vui->fixed_frame_rate_flag = (int32_t)ReadU1(reader);
    }
}

// Fills the record strictly in bitstream order. Apart from the cycle length, values are stored
// without range checks; ParseSps judges the identifier, profile and size afterwards.
bool ReadSPSFields(DataPartition* partition, H264_SPS* sps)
{
    H264BitReader* r = partition->bitstream;
    sps->profile_idc = (int32_t)ReadU(8, r);
    sps->constraint_set0_flag = (int32_t)ReadU1(r);
    sps->constraint_set1_flag = (int32_t)ReadU1(r);
    sps->constraint_set2_flag = (int32_t)ReadU1(r);
    sps->constraint_set3_flag = (int32_t)ReadU1(r);
    ReadU(4, r);  // reserved_zero_4bits
    sps->level_idc = (int32_t)ReadU(8, r);
    sps->seq_parameter_set_id = ReadUEv(r);
    // Lower profiles do not carry these elements. For them the chroma format is set to 1 (4:2:0),
    // while the two bit depths keep the zero of the allocation.
    if (sps->profile_idc >= 100) {
        sps->chroma_format_idc = ReadUEv(r);
        if (sps->chroma_format_idc == 3)
            sps->residual_colour_transform_flag = (int32_t)ReadU1(r);
        // The stream codes the depth minus 8, so a code of 0 is stored as 8 bits.
        sps->bit_depth_luma = (int32_t)(ReadUEv(r) + 8);
        sps->bit_depth_chroma = (int32_t)(ReadUEv(r) + 8);
        sps->qpprime_y_zero_transform_bypass_flag = (int32_t)ReadU1(r);
        sps->seq_scaling_matrix_present_flag = (int32_t)ReadU1(r);
        if (sps->seq_scaling_matrix_present_flag)
            ReadScalingMatrix(r, sps);
    } else {
        sps->chroma_format_idc = 1;
    }
    sps->log2_max_frame_num_minus4 = ReadUEv(r);
    sps->pic_order_cnt_type = ReadUEv(r);
    // Type 2 has no elements of its own, so neither branch runs for it.
    if (sps->pic_order_cnt_type == 0) {
        sps->log2_max_pic_order_cnt_lsb_minus4 = ReadUEv(r);
    } else if (sps->pic_order_cnt_type == 1) {
        sps->delta_pic_order_always_zero_flag = (int32_t)ReadU1(r);
        sps->offset_for_non_ref_pic = ReadSEv(r);
        sps->offset_for_top_to_bottom_field = ReadSEv(r);
        sps->num_ref_frames_in_pic_order_cnt_cycle = ReadUEv(r);
        // offset_for_ref_frame has 255 entries; a longer cycle must be refused before the loop
        // writes past them.
        if (sps->num_ref_frames_in_pic_order_cnt_cycle > 255)
            return false;
        for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
            sps->offset_for_ref_frame[i] = ReadSEv(r);
    }
    sps->num_ref_frames = ReadUEv(r);
    sps->gaps_in_frame_num_value_allowed_flag = (int32_t)ReadU1(r);
    sps->pic_width_in_mbs_minus1 = ReadUEv(r);
    sps->pic_height_in_map_units_minus1 = ReadUEv(r);
    sps->frame_mbs_only_flag = (int32_t)ReadU1(r);
    if (!sps->frame_mbs_only_flag)
        sps->mb_adaptive_frame_field_flag = (int32_t)ReadU1(r);
    sps->direct_8x8_inference_flag = (int32_t)ReadU1(r);
    sps->frame_cropping_flag = (int32_t)ReadU1(r);
    if (sps->frame_cropping_flag) {
        sps->frame_crop_left_offset = ReadUEv(r);
        sps->frame_crop_right_offset = ReadUEv(r);
        sps->frame_crop_top_offset = ReadUEv(r);
        sps->frame_crop_bottom_offset = ReadUEv(r);
    }
    sps->vui_parameters_present_flag = (int32_t)ReadU1(r);
    if (sps->vui_parameters_present_flag)
        ReadVUIFields(&sps->vui_seq_parameters, r);
    // Marks the syntax as read through. It does not mean the set was accepted, which ParseSps
    // decides later, before it stores the record.
    sps->valid = 1;
    return true;
}

// Copies the whole record, so the caller keeps ownership of its own and an earlier set with the
// same identifier is replaced. An identifier outside the table is ignored without a report.
void StoreSPS(H264_DECODER* decoder, uint32_t id, const H264_SPS* sps)
{
    if (id < (uint32_t)H264_MAX_SPS)
        memcpy(&decoder->SeqParSet[id], sps, sizeof(H264_SPS));
}

// The zero fill is relied on: the readers skip absent elements without writing them. The result is
// null when memory runs out, and is to be given back through ReleaseSPS.
H264_SPS* AllocSPS()
{
    H264_SPS* sps = static_cast<H264_SPS*>(calloc(1, sizeof(H264_SPS)));
    if (!sps)
        TraceAllocFailure("AllocSPS: SPS");
    return sps;
}

void ReleaseSPS(H264_SPS* sps)
{
    free(sps);
}

// The profiles from 100 up are accepted only when the caller asked for stream information. Without
// it, as on the decoder's road, just 66, 77 and 88 pass.
static bool ProfileSupported(int32_t profile, bool withInfo)
{
    switch (profile) {
    case 66:
    case 77:
    case 88: return true;
    case 100:
    case 110:
    case 122:
    case 144: return withInfo;
    default: return false;
    }
}

// Cropped picture size in 64 bits; false when it is not a usable picture.
static bool CroppedSize(const H264_SPS* sps, int64_t* width, int64_t* height)
{
    // Map units are one macroblock row high in frame-only streams and stand for two rows
    // otherwise. A stored height of 67 with frames only gives 68 * 16 = 1088 lines; 33 with fields
    // allowed gives 34 * 2 * 16 = 1088 as well.
    int64_t fieldFactor = 2 - (sps->frame_mbs_only_flag ? 1 : 0);
    int64_t cropX, cropY;
    switch (sps->chroma_format_idc) {
    case 1:
        cropX = 2;
        // Crop offsets count chroma units, and with fields they count lines of one field. To get
        // from 1088 to 1080 lines, a bottom offset of 4 serves for frames only (4 * 2) and 2
        // otherwise (2 * 4).
        cropY = 2 * fieldFactor;
        break;
    case 2:
        cropX = 2;
        cropY = fieldFactor;
        break;
    default:  // 0, 3, and values the syntax does not define: one luma sample per unit
        cropX = 1;
        cropY = fieldFactor;
        break;
    }
    // The offsets are full 32-bit values from the stream; in 64 bits their sums and products
    // cannot wrap into a plausible size.
    int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (sps->frame_cropping_flag) {
        left = sps->frame_crop_left_offset;
        right = sps->frame_crop_right_offset;
        top = sps->frame_crop_top_offset;
        bottom = sps->frame_crop_bottom_offset;
    }
    *width = ((int64_t)sps->pic_width_in_mbs_minus1 + 1) * 16 - (left + right) * cropX;
    *height = ((int64_t)sps->pic_height_in_map_units_minus1 + 1) * fieldFactor * 16 - (top + bottom) * cropY;
    // Both outputs are written even when the result is false, so they mean something only after
    // true.
    return *width > 0 && *height > 0 && *width <= kMaxPictureSide && *height <= kMaxPictureSide;
}

static double FrameRate(const H264_VUI* vui)
{
    // The quotient is rounded to single precision (the x87 unit would keep
    // it wider without the store).
    volatile float quotient = (float)vui->time_scale / (float)vui->num_units_in_tick;
    // A tick lasts one field, hence the halving: 60000 / 1001 gives about 59.94 fields and 29.97
    // frames a second.
    double rate = (double)quotient * 0.5;
    // Not a number (both zero) and infinity fail the range test as well.
    if (!(rate >= 0.1 && rate <= 100.0))
        rate = 30.0;
    return rate;
}

// Clears the structure first, so an aspect flag of 0 means that no ratio is known. The size was
// limited by CroppedSize, so it fits the narrower type.
static void FillVideoInfo(const H264_SPS* sps, int64_t width, int64_t height, VideoStreamInfo* info)
{
    memset(info, 0, sizeof(*info));
    info->m_bHasProfileLevel = 1;
    info->m_nProfile = sps->profile_idc;
    info->m_nLevel = sps->level_idc;
    info->m_nWidth = (LONG)width;
    info->m_nHeight = (LONG)height;
    // Stands when the stream has no VUI or no timing information, and equals the value FrameRate
    // gives for an unusable rate.
    info->m_dFrameRate = 30.0;
    if (!sps->vui_parameters_present_flag)
        return;
    const H264_VUI* vui = &sps->vui_seq_parameters;
    if (vui->aspect_ratio_info_present_flag) {
        int idc = vui->aspect_ratio_idc;
        // The table starts at identifier 1, hence the subtraction: 2 selects 12:11. Identifier 0
        // and the values from 17 to 254 report no ratio.
        if (idc >= 1 && idc <= 16) {
            info->m_bHasSampleAspect = 1;
            info->m_nSampleAspectX = kSampleAspect[idc - 1][0];
            info->m_nSampleAspectY = kSampleAspect[idc - 1][1];
        } else if (idc == 255) {
            info->m_bHasSampleAspect = 1;
            info->m_nSampleAspectX = vui->sar_width;
            info->m_nSampleAspectY = vui->sar_height;
        }
    }
    if (vui->timing_info_present_flag)
        info->m_dFrameRate = FrameRate(vui);
}

// Must follow ReadVUIFields on the same reader with nothing read in between, because it starts at
// the bit where that function stopped.
void ReadVUIRest(H264_VUI* vui, H264BitReader* reader)
{
    vui->nal_hrd_parameters_present_flag = (int32_t)ReadU1(reader);
    if (vui->nal_hrd_parameters_present_flag)
        ReadHrdParameters(&vui->nal_hrd_parameters, reader);
    vui->vcl_hrd_parameters_present_flag = (int32_t)ReadU1(reader);
    if (vui->vcl_hrd_parameters_present_flag)
        ReadHrdParameters(&vui->vcl_hrd_parameters, reader);
    // The low-delay flag is in the stream once if at least one HRD set is present, not once for
    // each set.
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
        vui->low_delay_hrd_flag = (int32_t)ReadU1(reader);
    vui->pic_struct_present_flag = (int32_t)ReadU1(reader);
    vui->bitstream_restriction_flag = (int32_t)ReadU1(reader);
    if (vui->bitstream_restriction_flag) {
        vui->motion_vectors_over_pic_boundaries_flag = (int32_t)ReadU1(reader);
        vui->max_bytes_per_pic_denom = (int32_t)ReadUEv(reader);
        vui->max_bits_per_mb_denom = (int32_t)ReadUEv(reader);
        vui->log2_max_mv_length_horizontal = (int32_t)ReadUEv(reader);
        vui->log2_max_mv_length_vertical = (int32_t)ReadUEv(reader);
        vui->num_reorder_frames = (int32_t)ReadUEv(reader);
        vui->max_dec_frame_buffering = (int32_t)ReadUEv(reader);
    }
}

// The SPS road; wholeVui reads the VUI past its timing information (the
// decoder's road). *id := the seq_parameter_set_id read, -1 when none was.
static int32_t ParseSps(H264_DECODER* decoder, const NALU* nalu, VideoStreamInfo* info, bool wholeVui, int32_t* id)
{
    *id = -1;
    // Set by LoadParameterSetPartition when it yields no partition, and returned as it is in that
    // case; a null decoder is refused without loading.
    int32_t result;
    DataPartition* partition = decoder ? LoadParameterSetPartition(nalu, &result) : nullptr;
    if (!partition)
        return decoder ? result : Q264_REFUSED;
    H264_SPS* sps = AllocSPS();
    // Preset to the failure that applies, so each check below can simply fall through to the
    // common release.
    result = sps ? Q264_REFUSED : Q264_OUT_OF_MEMORY;
    if (sps) {
        H264BitReader* reader = partition->bitstream;
        int64_t width = 0, height = 0;
        bool read = ReadSPSFields(partition, sps);
        // Reported before the profile and size checks, so the caller learns which identifier a
        // refused set had.
        if (read && sps->seq_parameter_set_id < (uint32_t)H264_MAX_SPS)
            *id = (int32_t)sps->seq_parameter_set_id;
        if (read && wholeVui && sps->vui_parameters_present_flag)
            ReadVUIRest(&sps->vui_seq_parameters, reader);
        if (read && ProfileSupported(sps->profile_idc, info != nullptr) &&
            sps->seq_parameter_set_id < (uint32_t)H264_MAX_SPS && CroppedSize(sps, &width, &height)) {
            // Reached after all checks, so info stays untouched when the set is refused.
            if (info)
                FillVideoInfo(sps, width, height, info);
            StoreSPS(decoder, sps->seq_parameter_set_id, sps);
            result = Q264_OK;
        }
    }
    // Runs for success and failure alike. After a failed allocation sps is null here, which free
    // accepts.
    ReleasePartition(partition, 1);
    ReleaseSPS(sps);
    return result;
}

int32_t ParseSPSNalu(H264_DECODER* decoder, const NALU* nalu, VideoStreamInfo* info)
{
    int32_t id;
    return ParseSps(decoder, nalu, info, false, &id);
}

// Passing no info also narrows the accepted profiles, see ProfileSupported.
int32_t ParseSPSNaluWholeVui(H264_DECODER* decoder, const NALU* nalu, int32_t* id)
{
    return ParseSps(decoder, nalu, nullptr, true, id);
}
