/*
 * Holds decoded H.265 parameter sets and slice segment header fields as plain structs, with small
 * tests that sort NAL unit types into picture classes. Values keep their coded form, so a field
 * ending in minus1 or minus8 needs that offset added back before use. Many are conditional, and a
 * zero may mean absent; the related present or enabled flag tells which. The constants size the
 * tables and also serve as the readers' limits. VPS and PPS stores own heap arrays and are cleared
 * through their reset functions, while an SPS store owns none.
 */
#pragma once
// Stores of the H.265 parameter sets and slice segment header fields, and
// their readers (version 1 syntax; extensions are not read).
#include "HevcBitReader.h"
#include <windows.h>
#include <cstdint>

// Covers each value of the 3-bit sub-layer fields, 0 to 7, used directly as an index.
const int HEVC_MAX_SUB_LAYERS = 8;
// Entries per sub-layer table; a stored cpb_cnt_minus1 is at most one less.
const int HEVC_MAX_CPB = 32;
const int HEVC_MAX_ST_RPS = 64;    // sets of an SPS; one more slot for a slice header
const int HEVC_MAX_RPS_PICS = 16;  // negative or positive pictures of one set
// The readers fill at most HEVC_MAX_RPS_PICS of these places.
const int HEVC_RPS_LIST = 24;      // places per list
const int HEVC_MAX_LT_PICS = 32;
const int HEVC_MAX_LAYER_SETS = 32;  // layer set 0 and 1..31
// The column count of layer_id_included_flag, indexed by layer id.
const int HEVC_MAX_LAYER_IDS = 32;
const int HEVC_MAX_TILE_SPAN = 64;  // tile columns or rows read

// nal_unit_type values.
enum HevcNalType
{
    HEVC_NAL_TRAIL_N = 0,
    HEVC_NAL_TRAIL_R = 1,
    HEVC_NAL_RADL_N = 6,
    HEVC_NAL_RADL_R = 7,
    HEVC_NAL_RASL_N = 8,
    HEVC_NAL_RASL_R = 9,
    HEVC_NAL_RSV_VCL_N14 = 14,  // the last sub-layer non-reference type
    HEVC_NAL_BLA_W_LP = 16,     // the first IRAP type
    HEVC_NAL_BLA_N_LP = 18,
    HEVC_NAL_IDR_W_RADL = 19,
    HEVC_NAL_IDR_N_LP = 20,
    HEVC_NAL_CRA = 21,
    HEVC_NAL_RSV_IRAP_23 = 23,  // the last IRAP type
    HEVC_NAL_VCL_LAST = 31,
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
    HEVC_NAL_AUD = 35,
    HEVC_NAL_EOS = 36,
    HEVC_NAL_EOB = 37,
    HEVC_NAL_SEI_PREFIX = 39,
    HEVC_NAL_SEI_SUFFIX = 40,
    HEVC_NAL_RSV_NVCL41 = 41,  // reserved non-VCL types that may open an access unit ...
    HEVC_NAL_RSV_NVCL44 = 44,  // ... the last
    HEVC_NAL_UNSPEC48 = 48,    // unspecified types that may open an access unit ...
    HEVC_NAL_UNSPEC55 = 55,    // ... the last
};

// nal_unit_type of a NAL unit whose 2-byte header begins at header.
inline int HevcNalUnitType(const BYTE* header)
{
    // The type is the six bits below the top bit of the first byte; the lowest bit belongs to the
    // next field. 0x42 gives 33, an SPS.
    return (header[0] >> 1) & 63;
}

// Random access pictures, types 16 to 23. The range takes in the reserved types 22 and 23.
inline bool IsHevcIrap(int type)
{
    return type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_RSV_IRAP_23;
}

// IDR pictures carry no picture order count in their slice headers, which is why
// ParseHevcSliceSegmentHeader treats the same two types apart.
inline bool IsHevcIdr(int type)
{
    return type == HEVC_NAL_IDR_W_RADL || type == HEVC_NAL_IDR_N_LP;
}

// Types 16 to 18. Type 17 has no enumerator above but is covered by the range.
inline bool IsHevcBla(int type)
{
    return type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_BLA_N_LP;
}

// RADL and RASL pictures.
inline bool IsHevcLeading(int type)
{
    // Both kinds occupy the adjacent values 6 to 9, so one range test covers them.
    return type >= HEVC_NAL_RADL_N && type <= HEVC_NAL_RASL_R;
}

// Sub-layer non-reference pictures: the even types up to RSV_VCL_N14.
inline bool IsHevcSubLayerNonReference(int type)
{
    // The upper bound matters as well as the parity: 16 is even, yet it is a random access type
    // and not a sub-layer non-reference one.
    return type <= HEVC_NAL_RSV_VCL_N14 && (type & 1) == 0;
}

// The general fields describe the whole stream. The sub_layer arrays hold entries just for the
// sub-layers below the highest, and each entry counts only where its present flag is set: the
// level has one flag, the other fields share the second.
struct HevcProfileTierLevel
{
    BYTE general_profile_space;
    BYTE general_tier_flag;
    BYTE general_profile_idc;
    // Flag j is bit 31 - j, as the first coded bit is the highest.
    uint32_t general_profile_compatibility_flags;
    BYTE general_progressive_source_flag;
    BYTE general_interlaced_source_flag;
    BYTE general_non_packed_constraint_flag;
    BYTE general_frame_only_constraint_flag;
    BYTE general_level_idc;
    BYTE sub_layer_profile_present_flag[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_level_present_flag[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_profile_space[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_tier_flag[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_profile_idc[HEVC_MAX_SUB_LAYERS];
    uint32_t sub_layer_profile_compatibility_flags[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_progressive_source_flag[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_interlaced_source_flag[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_non_packed_constraint_flag[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_frame_only_constraint_flag[HEVC_MAX_SUB_LAYERS];
    BYTE sub_layer_level_idc[HEVC_MAX_SUB_LAYERS];
};

// Rate and size alternatives of one sub-layer. Entries 0 to cpb_cnt_minus1 of the owning HevcHrd
// are filled, and the two du arrays only when sub_pic_hrd_params_present_flag is set.
struct HevcSubLayerHrd
{
    uint32_t bit_rate_value_minus1[HEVC_MAX_CPB];
    uint32_t cpb_size_value_minus1[HEVC_MAX_CPB];
    uint32_t cpb_size_du_value_minus1[HEVC_MAX_CPB];
    uint32_t bit_rate_du_value_minus1[HEVC_MAX_CPB];
    BYTE cbr_flag[HEVC_MAX_CPB];
};

// Buffering model parameters, used by both the VPS and the VUI. The single fields are common to
// all sub-layers; the arrays are indexed by sub-layer.
struct HevcHrd
{
    BYTE nal_hrd_parameters_present_flag;
    BYTE vcl_hrd_parameters_present_flag;
    BYTE sub_pic_hrd_params_present_flag;
    BYTE tick_divisor_minus2;
    BYTE du_cpb_removal_delay_increment_length_minus1;
    BYTE sub_pic_cpb_params_in_pic_timing_sei_flag;
    BYTE dpb_output_delay_du_length_minus1;
    BYTE bit_rate_scale;
    BYTE cpb_size_scale;
    BYTE cpb_size_du_scale;
    BYTE initial_cpb_removal_delay_length_minus1;
    BYTE au_cpb_removal_delay_length_minus1;
    BYTE dpb_output_delay_length_minus1;
    BYTE fixed_pic_rate_general_flag[HEVC_MAX_SUB_LAYERS];
    // Set to 1 without being coded when fixed_pic_rate_general_flag is 1.
    BYTE fixed_pic_rate_within_cvs_flag[HEVC_MAX_SUB_LAYERS];
    // Meaningful only where fixed_pic_rate_within_cvs_flag is 1; otherwise low_delay_hrd_flag was
    // coded in its place.
    uint32_t elemental_duration_in_tc_minus1[HEVC_MAX_SUB_LAYERS];
    BYTE low_delay_hrd_flag[HEVC_MAX_SUB_LAYERS];
    // Clipped to HEVC_MAX_CPB - 1, and 0 when low_delay_hrd_flag is set.
    BYTE cpb_cnt_minus1[HEVC_MAX_SUB_LAYERS];
    HevcSubLayerHrd sub_layer[HEVC_MAX_SUB_LAYERS];  // NAL, then VCL over it
};

// Usability information of an SPS. ParseHevcVUI leaves absent groups at zero and does not fill in
// the values the standard infers for them.
struct HevcVui
{
    BYTE aspect_ratio_info_present_flag;
    BYTE aspect_ratio_idc;
    // Width and height are coded only when aspect_ratio_idc is 255.
    uint16_t sar_width;
    uint16_t sar_height;
    BYTE overscan_info_present_flag;
    BYTE overscan_appropriate_flag;
    BYTE video_signal_type_present_flag;
    BYTE video_format;
    BYTE video_full_range_flag;
    BYTE colour_description_present_flag;
    BYTE colour_primaries;
    BYTE transfer_characteristics;
    BYTE matrix_coeffs;
    BYTE chroma_loc_info_present_flag;
    BYTE chroma_sample_loc_type_top_field;
    BYTE chroma_sample_loc_type_bottom_field;
    BYTE neutral_chroma_indication_flag;
    BYTE field_seq_flag;
    BYTE frame_field_info_present_flag;
    BYTE default_display_window_flag;
    uint32_t def_disp_win_left_offset;
    uint32_t def_disp_win_right_offset;
    uint32_t def_disp_win_top_offset;
    uint32_t def_disp_win_bottom_offset;
    BYTE vui_timing_info_present_flag;
    uint32_t vui_num_units_in_tick;
    uint32_t vui_time_scale;
    BYTE vui_poc_proportional_to_timing_flag;
    uint32_t vui_num_ticks_poc_diff_one_minus1;
    BYTE vui_hrd_parameters_present_flag;
    // Filled only when both the timing flag and vui_hrd_parameters_present_flag are set.
    HevcHrd hrd_parameters;
    BYTE bitstream_restriction_flag;
    BYTE tiles_fixed_structure_flag;
    BYTE motion_vectors_over_pic_boundaries_flag;
    BYTE restricted_ref_pic_lists_flag;
    uint32_t min_spatial_segmentation_idc;
    BYTE max_bytes_per_pic_denom;
    BYTE max_bits_per_min_cu_denom;
    BYTE log2_max_mv_length_horizontal;
    BYTE log2_max_mv_length_vertical;
};

// One short-term reference picture set, in coded and in derived form. The lower-case fields mirror
// the syntax, and which of them are filled depends on inter_ref_pic_set_prediction_flag. The
// counts and lists from NumNegativePics on are filled either way, so users should rely on those.
struct HevcShortTermRps
{
    BYTE inter_ref_pic_set_prediction_flag;
    // Coded only for a set in a slice header. For a set of the SPS it stays 0, which selects the
    // set just before.
    BYTE delta_idx_minus1;
    BYTE delta_rps_sign;
    uint32_t abs_delta_rps_minus1;
    // One flag per picture of the reference set, negative ones first, plus a last one for that
    // set's own picture, hence the + 1.
    BYTE used_by_curr_pic_flag[2 * HEVC_MAX_RPS_PICS + 1];
    BYTE use_delta_flag[2 * HEVC_MAX_RPS_PICS + 1];
    // The coded counts stay 0 in a predicted set; the derived ones below do not depend on the
    // coding.
    BYTE num_negative_pics;
    BYTE num_positive_pics;
    uint32_t delta_poc_s0_minus1[HEVC_MAX_RPS_PICS];
    BYTE used_by_curr_pic_s0_flag[HEVC_MAX_RPS_PICS];
    uint32_t delta_poc_s1_minus1[HEVC_MAX_RPS_PICS];
    BYTE used_by_curr_pic_s1_flag[HEVC_MAX_RPS_PICS];
    int32_t NumNegativePics;
    int32_t NumPositivePics;
    int32_t NumDeltaPocs;
    // Distances to the current picture, nearest first: negative in this list, positive in
    // DeltaPocS1.
    int32_t DeltaPocS0[HEVC_RPS_LIST];
    BYTE UsedByCurrPicS0[HEVC_RPS_LIST];
    int32_t DeltaPocS1[HEVC_RPS_LIST];
    BYTE UsedByCurrPicS1[HEVC_RPS_LIST];
};

// Indexed by block size, then by matrix. The largest size uses only the first two matrices.
struct HevcScalingLists
{
    // 1 means the list is coded here. 0 means it refers to another one, and its entry in list
    // stays zero.
    BYTE scaling_list_pred_mode_flag[4][6];
    uint32_t scaling_list_pred_matrix_id_delta[4][6];
    // Row 0 belongs to size 2 and row 1 to size 3, the only sizes with a DC value of their own.
    int32_t scaling_list_dc_coef_minus8[2][6];
    // Coefficients in coded order. The smallest size fills 16 of the 64 places.
    BYTE list[4][6][64];
};

// One HRD set of a VPS with the layer set it applies to. The first entry always has
// cprms_present_flag 1.
struct HevcVpsHrdEntry
{
    uint32_t hrd_layer_set_idx;
    BYTE cprms_present_flag;
    HevcHrd hrd_parameters;
};

// Must be zeroed before its first ParseHevcVPS or ResetHevcVps, since both free hrd. A copy of the
// struct shares that array and must not be reset as well.
struct HevcVpsStore
{
    BYTE vps_video_parameter_set_id;
    BYTE vps_max_layers_minus1;
    BYTE vps_max_sub_layers_minus1;
    BYTE vps_temporal_id_nesting_flag;
    HevcProfileTierLevel profile_tier_level;
    BYTE vps_sub_layer_ordering_info_present_flag;
    // With the ordering flag at 0, only the entry at vps_max_sub_layers_minus1 is filled in these
    // three arrays.
    BYTE vps_max_dec_pic_buffering_minus1[HEVC_MAX_SUB_LAYERS];
    BYTE vps_max_num_reorder_pics[HEVC_MAX_SUB_LAYERS];
    BYTE vps_max_latency_increase_plus1[HEVC_MAX_SUB_LAYERS];
    BYTE vps_max_layer_id;
    // Kept as coded, so it can exceed the rows of layer_id_included_flag and must be limited
    // before it serves as an index.
    uint32_t vps_num_layer_sets_minus1;
    BYTE layer_id_included_flag[HEVC_MAX_LAYER_SETS][HEVC_MAX_LAYER_IDS];
    BYTE vps_timing_info_present_flag;
    // Holds 1, and vps_time_scale 30, when the VPS has no timing information.
    uint32_t vps_num_units_in_tick;
    uint32_t vps_time_scale;
    BYTE vps_poc_proportional_to_timing_flag;
    uint32_t vps_num_ticks_poc_diff_one_minus1;
    BYTE vps_num_hrd_parameters;
    HevcVpsHrdEntry* hrd;  // owned, vps_num_hrd_parameters entries
    BYTE vps_extension_flag;
};

// Owns no heap memory, so it can be copied as a whole. The reference picture set tables and the
// VUI make it large, which matters for a store on the stack.
struct HevcSpsStore
{
    BYTE sps_video_parameter_set_id;
    BYTE sps_max_sub_layers_minus1;
    BYTE sps_temporal_id_nesting_flag;
    HevcProfileTierLevel profile_tier_level;
    BYTE sps_seq_parameter_set_id;
    BYTE chroma_format_idc;
    BYTE separate_colour_plane_flag;
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    BYTE conformance_window_flag;
    uint32_t conf_win_left_offset;
    uint32_t conf_win_right_offset;
    uint32_t conf_win_top_offset;
    uint32_t conf_win_bottom_offset;
    BYTE bit_depth_luma_minus8;
    BYTE bit_depth_chroma_minus8;
    BYTE log2_max_pic_order_cnt_lsb_minus4;
    BYTE sps_sub_layer_ordering_info_present_flag;
    // Filled like the VPS arrays: only at sps_max_sub_layers_minus1 when the ordering flag is 0.
    BYTE sps_max_dec_pic_buffering_minus1[HEVC_MAX_SUB_LAYERS];
    BYTE sps_max_num_reorder_pics[HEVC_MAX_SUB_LAYERS];
    BYTE sps_max_latency_increase_plus1[HEVC_MAX_SUB_LAYERS];
    BYTE log2_min_luma_coding_block_size_minus3;
    BYTE log2_diff_max_min_luma_coding_block_size;
    BYTE log2_min_luma_transform_block_size_minus2;
    BYTE log2_diff_max_min_luma_transform_block_size;
    BYTE max_transform_hierarchy_depth_inter;
    BYTE max_transform_hierarchy_depth_intra;
    BYTE scaling_list_enabled_flag;
    BYTE sps_scaling_list_data_present_flag;
    HevcScalingLists scaling_list_data;
    BYTE amp_enabled_flag;
    BYTE sample_adaptive_offset_enabled_flag;
    BYTE pcm_enabled_flag;
    BYTE pcm_sample_bit_depth_luma_minus1;
    BYTE pcm_sample_bit_depth_chroma_minus1;
    BYTE log2_min_pcm_luma_coding_block_size_minus3;
    BYTE log2_diff_max_min_pcm_luma_coding_block_size;
    BYTE pcm_loop_filter_disabled_flag;
    BYTE num_short_term_ref_pic_sets;
    // ParseHevcSPS fills the first num_short_term_ref_pic_sets entries. The place at that index is
    // for a set from a slice header, which may be predicted from the ones before it.
    HevcShortTermRps st_ref_pic_set[HEVC_MAX_ST_RPS + 1];
    BYTE long_term_ref_pics_present_flag;
    BYTE num_long_term_ref_pics_sps;
    uint32_t lt_ref_pic_poc_lsb_sps[HEVC_MAX_LT_PICS];
    BYTE used_by_curr_pic_lt_sps_flag[HEVC_MAX_LT_PICS];
    BYTE sps_temporal_mvp_enabled_flag;
    BYTE strong_intra_smoothing_enabled_flag;
    BYTE vui_parameters_present_flag;
    HevcVui vui;
    BYTE sps_extension_present_flag;
    // Not coded but derived from picture and block size, 0 to 32. Slice segment headers cannot be
    // read without it.
    int32_t slice_segment_address_length;  // bits
};

// Must be zeroed before its first ParseHevcPPS or ResetHevcPps, since both free the two tile
// arrays.
struct HevcPpsStore
{
    BYTE pps_pic_parameter_set_id;
    BYTE pps_seq_parameter_set_id;
    BYTE dependent_slice_segments_enabled_flag;
    BYTE output_flag_present_flag;
    BYTE num_extra_slice_header_bits;
    BYTE sign_data_hiding_enabled_flag;
    BYTE cabac_init_present_flag;
    BYTE num_ref_idx_l0_default_active_minus1;
    BYTE num_ref_idx_l1_default_active_minus1;
    int32_t init_qp_minus26;
    BYTE constrained_intra_pred_flag;
    BYTE transform_skip_enabled_flag;
    BYTE cu_qp_delta_enabled_flag;
    BYTE diff_cu_qp_delta_depth;
    int32_t pps_cb_qp_offset;
    int32_t pps_cr_qp_offset;
    BYTE pps_slice_chroma_qp_offsets_present_flag;
    BYTE weighted_pred_flag;
    BYTE weighted_bipred_flag;
    BYTE transquant_bypass_enabled_flag;
    BYTE tiles_enabled_flag;
    BYTE entropy_coding_sync_enabled_flag;
    // Limited to HEVC_MAX_TILE_SPAN, and 0 when tiles are off, which means one column.
    uint32_t num_tile_columns_minus1;
    uint32_t num_tile_rows_minus1;
    BYTE uniform_spacing_flag;
    // Null when spacing is uniform or there is just one column. The last column has no entry, as
    // it takes the remaining width.
    uint32_t* column_width_minus1;  // owned; num_tile_columns_minus1 entries, at most HEVC_MAX_TILE_SPAN
    uint32_t* row_height_minus1;    // owned; num_tile_rows_minus1 entries, at most HEVC_MAX_TILE_SPAN
    BYTE loop_filter_across_tiles_enabled_flag;
    BYTE pps_loop_filter_across_slices_enabled_flag;
    BYTE deblocking_filter_control_present_flag;
    BYTE deblocking_filter_override_enabled_flag;
    BYTE pps_deblocking_filter_disabled_flag;
    int32_t pps_beta_offset_div2;
    int32_t pps_tc_offset_div2;
    BYTE pps_scaling_list_data_present_flag;
    HevcScalingLists scaling_list_data;
    BYTE lists_modification_present_flag;
    BYTE log2_parallel_merge_level_minus2;
    BYTE slice_segment_header_extension_present_flag;
};

// The leading fields of a slice segment header. In a dependent segment those from slice_type on
// stay 0 and have to come from the preceding independent segment.
struct HevcSliceHeader
{
    BYTE first_slice_segment_in_pic_flag;
    BYTE no_output_of_prior_pics_flag;
    BYTE slice_pic_parameter_set_id;
    BYTE dependent_slice_segment_flag;
    uint32_t slice_segment_address;
    uint32_t slice_type;
    BYTE pic_output_flag;
    BYTE colour_plane_id;
    uint32_t slice_pic_order_cnt_lsb;
    BYTE short_term_ref_pic_set_sps_flag;
};

// Each reader zeroes its store first; 0, or E_OUTOFMEMORY when an owned
// array cannot be allocated. Counts beyond a store's tables are clipped to
// them, so no reader writes past a store.
HRESULT ParseHevcVPS(HevcBitReader* reader, HevcVpsStore* vps);
// Allocates nothing, so it always returns 0, even for truncated data.
HRESULT ParseHevcSPS(HevcBitReader* reader, HevcSpsStore* sps);
HRESULT ParseHevcPPS(HevcBitReader* reader, HevcPpsStore* pps);
HRESULT ParseHevcProfileTierLevel(HevcBitReader* reader, HevcProfileTierLevel* ptl, int maxNumSubLayersMinus1);
HRESULT ParseHevcScalingListData(HevcBitReader* reader, HevcScalingLists* lists);
// Reads sets[stRpsIdx]. sets needs the earlier entries already filled, and sps its final set
// count, because the index is compared with that count.
HRESULT ParseHevcShortTermRefPicSet(HevcBitReader* reader, HevcShortTermRps* sets, int stRpsIdx,
                                    const HevcSpsStore* sps);
HRESULT ParseHevcVUI(HevcBitReader* reader, HevcVui* vui, const HevcSpsStore* sps);
// ParseHevcVUI passes 1 for commonInfPresentFlag, while a VPS passes the flag of each entry.
HRESULT ParseHevcHrdParameters(HevcBitReader* reader, HevcHrd* hrd, int commonInfPresentFlag,
                               int maxNumSubLayersMinus1);
// nal_unit_type comes from the 2-byte header, which the reader must already be past. Reading stops
// after short_term_ref_pic_set_sps_flag, and the rest of the header stays unread.
HRESULT ParseHevcSliceSegmentHeader(HevcBitReader* reader, HevcSliceHeader* header, int nal_unit_type,
                                    const HevcSpsStore* sps, const HevcPpsStore* pps);

// Zeroes a store with its defaults (VPS: vps_num_units_in_tick 1,
// vps_time_scale 30) after freeing the arrays it owns.
void ResetHevcVps(HevcVpsStore* vps);
// Leaves no defaults other than zero.
void ResetHevcPps(HevcPpsStore* pps);
