#pragma once
#include "H264Results.h"
#include <cstdint>

struct H264_DECODER;
struct DataPartition;
struct NALU;

const int32_t H264_MAX_PPS = 128;
const int32_t H264_MAX_SLICE_GROUPS = 8;

// One picture parameter set (the fields of its first form: no 8x8
// transform, picture scaling matrix or second chroma offset).
struct H264_PPS
{
    int32_t valid;
    uint32_t pic_parameter_set_id;
    uint32_t seq_parameter_set_id;
    int32_t entropy_coding_mode_flag;  // 0 CAVLC, 1 CABAC
    int32_t pic_order_present_flag;
    uint32_t num_slice_groups_minus1;
    uint32_t slice_group_map_type;
    uint32_t run_length_minus1[H264_MAX_SLICE_GROUPS];
    uint32_t top_left[H264_MAX_SLICE_GROUPS];
    uint32_t bottom_right[H264_MAX_SLICE_GROUPS];
    int32_t slice_group_change_direction_flag;
    uint32_t slice_group_change_rate_minus1;
    uint32_t pic_size_in_map_units_minus1;
    uint32_t* slice_group_id;  // owned, pic_size_in_map_units_minus1 + 1 entries
    uint32_t num_ref_idx_l0_active_minus1;
    uint32_t num_ref_idx_l1_active_minus1;
    int32_t weighted_pred_flag;
    int32_t weighted_bipred_idc;
    int32_t pic_init_qp_minus26;
    int32_t pic_init_qs_minus26;
    int32_t chroma_qp_index_offset;
    int32_t deblocking_filter_control_present_flag;
    int32_t constrained_intra_pred_flag;
    int32_t redundant_pic_cnt_present_flag;
    uint32_t generation;  // counts the sets stored under this identifier
};

// Reads one PPS NAL unit (emulation bytes already removed) into the
// decoder's table: 1 stored, -2 out of memory, -3 refused.
int32_t ParsePPSNalu(H264_DECODER* decoder, const NALU* nalu);
// Reads the syntax into pps, allocating its slice_group_id array for map
// type 6: 1, -3 when a value lies outside the limits (checked as soon as it
// is read, before it sizes or indexes anything), -2.
int32_t ReadPPSFields(DataPartition* partition, H264_PPS* pps);
// Stores a copy under the identifier; 1, or -2 when the copy's array cannot
// be allocated (the entry is then left not valid).
int32_t MakePPSavailable(H264_DECODER* decoder, uint32_t id, const H264_PPS* pps);
H264_PPS* AllocPPS();
void FreePPS(H264_PPS* pps);
// Frees the array of a PPS record held by value and clears the record.
void ClearPPS(H264_PPS* pps);
// Copies source into destination (which must be clear or hold its own
// array) with an array of its own; false when memory is short.
bool CopyPPS(H264_PPS* destination, const H264_PPS* source);
