#pragma once
#include "H264Results.h"
#include <cstdint>

struct H264_DECODER;
struct DataPartition;
struct H264BitReader;
struct NALU;
struct VideoStreamInfo;

// One hrd_parameters structure.
struct H264_HRD
{
    int32_t cpb_cnt_minus1;
    int32_t bit_rate_scale;
    int32_t cpb_size_scale;
    int32_t bit_rate_value_minus1[32];
    int32_t cpb_size_value_minus1[32];
    int32_t cbr_flag[32];
    int32_t initial_cpb_removal_delay_length_minus1;
    int32_t cpb_removal_delay_length_minus1;
    int32_t dpb_output_delay_length_minus1;
    int32_t time_offset_length;
};

// VUI elements in syntax order; the SPS reader stops after fixed_frame_rate_flag,
// the decoder's road reads them all.
struct H264_VUI
{
    int32_t aspect_ratio_info_present_flag;
    int32_t aspect_ratio_idc;
    int32_t sar_width;
    int32_t sar_height;
    int32_t overscan_info_present_flag;
    int32_t overscan_appropriate_flag;
    int32_t video_signal_type_present_flag;
    int32_t video_format;
    int32_t video_full_range_flag;
    int32_t colour_description_present_flag;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t chroma_loc_info_present_flag;
    int32_t chroma_sample_loc_type_top_field;
    int32_t chroma_sample_loc_type_bottom_field;
    int32_t timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    int32_t fixed_frame_rate_flag;
    int32_t nal_hrd_parameters_present_flag;
    H264_HRD nal_hrd_parameters;
    int32_t vcl_hrd_parameters_present_flag;
    H264_HRD vcl_hrd_parameters;
    int32_t low_delay_hrd_flag;
    int32_t pic_struct_present_flag;
    int32_t bitstream_restriction_flag;
    int32_t motion_vectors_over_pic_boundaries_flag;
    int32_t max_bytes_per_pic_denom;
    int32_t max_bits_per_mb_denom;
    int32_t log2_max_mv_length_horizontal;
    int32_t log2_max_mv_length_vertical;
    int32_t num_reorder_frames;
    int32_t max_dec_frame_buffering;
};

// One sequence parameter set; scaling lists in raster order.
struct H264_SPS
{
    int32_t valid;
    int32_t profile_idc;
    int32_t constraint_set0_flag;
    int32_t constraint_set1_flag;
    int32_t constraint_set2_flag;
    int32_t constraint_set3_flag;
    int32_t level_idc;
    uint32_t seq_parameter_set_id;
    uint32_t chroma_format_idc;
    int32_t residual_colour_transform_flag;
    int32_t bit_depth_luma;
    int32_t bit_depth_chroma;
    int32_t qpprime_y_zero_transform_bypass_flag;
    int32_t seq_scaling_matrix_present_flag;
    uint8_t scaling_list_state[8];  // 0 none, 1 default or fall-back copied, 2 read
    uint8_t scaling_list_4x4[6][16];
    uint8_t scaling_list_8x8[2][64];
    uint32_t log2_max_frame_num_minus4;
    uint32_t pic_order_cnt_type;
    uint32_t log2_max_pic_order_cnt_lsb_minus4;
    int32_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t offset_for_ref_frame[255];
    uint32_t num_ref_frames;
    int32_t gaps_in_frame_num_value_allowed_flag;
    uint32_t pic_width_in_mbs_minus1;
    uint32_t pic_height_in_map_units_minus1;
    int32_t frame_mbs_only_flag;
    int32_t mb_adaptive_frame_field_flag;
    int32_t direct_8x8_inference_flag;
    int32_t frame_cropping_flag;
    uint32_t frame_crop_left_offset;
    uint32_t frame_crop_right_offset;
    uint32_t frame_crop_top_offset;
    uint32_t frame_crop_bottom_offset;
    int32_t vui_parameters_present_flag;
    H264_VUI vui_seq_parameters;
};

// Reads one SPS NAL unit (emulation bytes already removed) into the
// decoder's table; with info, fills it too. 1 parsed, -2 out of memory,
// -3 refused.
int32_t ParseSPSNalu(H264_DECODER* decoder, const NALU* nalu, VideoStreamInfo* info);

// The decoder's road: as ParseSPSNalu without info, reading the whole VUI
// (HRD parameters and bitstream restriction). *id := the identifier read
// (also when the set is refused), -1 when none was.
int32_t ParseSPSNaluWholeVui(H264_DECODER* decoder, const NALU* nalu, int32_t* id);

// Reads the syntax; false when the pic_order_cnt cycle exceeds 255 entries.
bool ReadSPSFields(DataPartition* partition, H264_SPS* sps);
void ReadScalingMatrix(H264BitReader* reader, H264_SPS* sps);
void ReadScalingList(H264BitReader* reader, uint8_t* list, const uint8_t* defaultList, uint8_t* state);
void ReadScalingList8x8(H264BitReader* reader, uint8_t* list, const uint8_t* defaultList, uint8_t* state);
void CopyScalingList(uint8_t* destination, const uint8_t* source);
void CopyScalingList8x8(uint8_t* destination, const uint8_t* source);
void ReadVUIFields(H264_VUI* vui, H264BitReader* reader);
// The VUI after fixed_frame_rate_flag: HRD sets, pic_struct_present_flag and
// the bitstream restriction.
void ReadVUIRest(H264_VUI* vui, H264BitReader* reader);
void ReadHrdParameters(H264_HRD* hrd, H264BitReader* reader);
void StoreSPS(H264_DECODER* decoder, uint32_t id, const H264_SPS* sps);
H264_SPS* AllocSPS();
void ReleaseSPS(H264_SPS* sps);

// Default scaling lists, raster order.
extern const uint8_t Default_4x4_Intra[16];
extern const uint8_t Default_4x4_Inter[16];
extern const uint8_t Default_8x8_Intra[64];
extern const uint8_t Default_8x8_Inter[64];
// Frame zig-zag scans: raster position of each scan position.
extern const uint8_t ZigZag4x4[16];
extern const uint8_t ZigZag8x8[64];
