#pragma once
#include <cstdint>

struct DataPartition;

// Slice types after reduction modulo 5.
enum H264SliceType
{
    P_SLICE = 0,
    B_SLICE = 1,
    I_SLICE = 2,
    SP_SLICE = 3,
    SI_SLICE = 4,
};

// Picture structure.
enum H264Structure
{
    FRAME = 0,
    TOP_FIELD = 1,
    BOTTOM_FIELD = 2,
};

// next_header values of the slice record.
enum H264NextHeader
{
    H264_NEXT_HEADER_NONE = -8888,
    H264_NEXT_HEADER_SOP = 2,  // the picture is complete
};

const int32_t H264_MAX_LIST_SIZE = 33;      // reference list entries (32 fields and one spare)
const int32_t H264_MAX_REF_IDX_FRAME = 16;  // num_ref_idx_active of frame slices
const int32_t H264_MAX_REF_IDX_FIELD = 32;  // and of field slices
const int32_t H264_MAX_MMCO = 66;           // marking operations of one slice, the ending 0 included

// One memory_management_control_operation.
struct H264Mmco
{
    int32_t operation;
    uint32_t difference_of_pic_nums_minus1;
    uint32_t long_term_pic_num;
    uint32_t long_term_frame_idx;
    uint32_t max_long_term_frame_idx_plus1;
};

// dec_ref_pic_marking of a slice; travels with its picture into the buffer.
struct H264RefPicMarking
{
    int32_t no_output_of_prior_pics_flag;
    int32_t long_term_reference_flag;
    int32_t adaptive_ref_pic_buffering_flag;
    int32_t count;  // operations in mmco, the ending 0 included
    H264Mmco mmco[H264_MAX_MMCO];
};

// The values of one slice header.
struct H264SliceHeader
{
    int32_t nal_unit_type;
    int32_t nal_ref_idc;
    int32_t idr_flag;
    uint32_t first_mb_in_slice;
    int32_t slice_type;  // H264SliceType
    uint32_t pic_parameter_set_id;
    uint32_t frame_num;
    int32_t field_pic_flag;
    int32_t bottom_field_flag;
    int32_t structure;  // H264Structure
    int32_t MbaffFrameFlag;
    uint32_t idr_pic_id;
    uint32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    uint32_t redundant_pic_cnt;
    int32_t direct_spatial_mv_pred_flag;
    int32_t num_ref_idx_active[2];  // not minus 1; 0 for a list the slice does not use
    // ref_pic_list_modification, per list: commands up to and including the
    // ending 3.
    int32_t ref_pic_list_reordering_flag[2];
    int32_t reorder_count[2];
    int32_t reordering_of_pic_nums_idc[2][H264_MAX_LIST_SIZE];
    uint32_t abs_diff_pic_num_minus1[2][H264_MAX_LIST_SIZE];
    uint32_t long_term_pic_idx[2][H264_MAX_LIST_SIZE];
    // pred_weight_table
    int32_t luma_log2_weight_denom;
    int32_t chroma_log2_weight_denom;
    int32_t luma_weight[2][32];
    int32_t luma_offset[2][32];
    int32_t chroma_weight[2][32][2];
    int32_t chroma_offset[2][32][2];
    H264RefPicMarking marking;
    uint32_t cabac_init_idc;
    int32_t qp;
    int32_t sp_for_switch_flag;
    int32_t qs;
    uint32_t disable_deblocking_filter_idc;
    int32_t slice_alpha_c0_offset;  // doubled
    int32_t slice_beta_offset;      // doubled
    uint32_t slice_group_change_cycle;
    int32_t header_bits;  // bit offset of the slice data
};

// The slice record of the decoder: the header of the current slice and the
// slice's data partitions.
struct H264Slice
{
    H264SliceHeader header;
    int32_t max_part_nr;  // 1, or 3 with data partitioning
    int32_t dp_mode;      // 0: one partition
    int32_t next_header;  // H264NextHeader
    DataPartition* partArr;
};
