#pragma once
#include "H264Macroblock.h"
#include "H264Picture.h"
#include "H264Slice.h"
#include <cstdint>

// Picture order count: the state carried from picture to picture and the
// values of the current slice.
struct H264PocState
{
    int32_t anyPicture;  // a picture has been decoded since the start
    int64_t prevPicOrderCntMsb;
    int32_t prevPicOrderCntLsb;
    int64_t prevFrameNumOffset;
    int32_t prevFrameNum;
    int32_t PrevRefFrameNum;  // frame_num of the previous reference picture
    // the current slice
    int64_t PicOrderCntMsb;
    int64_t FrameNumOffset;
    int32_t toppoc;
    int32_t bottompoc;
    int32_t framepoc;
    int32_t ThisPOC;
};

// Position of a macroblock in luma samples.
struct H264MbPosition
{
    int32_t x, y;
};

// The image state: the picture information block first, then the state of
// the current slice and picture.
struct H264ImageState
{
    H264PictureInfo info;
    int32_t current_mb_nr;  // -4711 when no slice is in progress
    int32_t num_dec_mb;
    int32_t current_slice_nr;
    int32_t type;  // H264SliceType of the current slice
    int32_t structure;
    int32_t MbaffFrameFlag;
    int32_t field_pic_flag;
    int32_t bottom_field_flag;
    int32_t idr_flag;
    int32_t nal_reference_idc;
    int32_t frame_num;
    int32_t qp;
    int32_t qs;
    int32_t direct_spatial_mv_pred_flag;
    int32_t num_ref_idx_active[2];
    int32_t constrained_intra_pred_flag;
    int32_t weighted_pred_flag;
    int32_t weighted_bipred_idc;
    int32_t pic_order_present_flag;
    int32_t apply_weights;
    // Sizes of the active SPS: frame luma and chroma samples, macroblocks.
    int32_t width, height, width_cr, height_cr;
    int32_t PicWidthInMbs;
    int32_t PicHeightInMapUnits;
    int32_t FrameHeightInMbs;
    int32_t PicHeightInMbs;
    int32_t PicSizeInMbs;
    int32_t FrameSizeInMbs;
    int32_t PicSizeInMapUnits;
    int32_t MaxFrameNum;
    int32_t crop_left, crop_right, crop_top, crop_bottom;  // luma samples
    // Per macroblock and per 4x4 block (the global buffers, for a frame).
    H264_MACROBLOCK* mb_data;
    int32_t* intra_block;   // 1 for an intra macroblock
    H264MbPosition* mbPos;  // of each macroblock address of the picture
    int32_t mbPosCapacity;
    // Weighted prediction: [list][reference][component] and for pairs
    // [list][list-0 reference][list-1 reference][component].
    int32_t luma_log2_weight_denom;
    int32_t chroma_log2_weight_denom;
    int32_t wp_round_luma;
    int32_t wp_round_chroma;
    int32_t wp_weight[2][32][3];
    int32_t wp_offset[2][32][3];
    int32_t wbp_weight[2][32][32][3];
    H264Slice* currentSlice;
    H264PocState poc;
    int32_t number;  // pictures decoded
};
