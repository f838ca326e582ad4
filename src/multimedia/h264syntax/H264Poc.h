#pragma once
#include "H264ImageState.h"
#include <cstdint>

struct H264_SPS;

// What a finished picture leaves for the POC of the pictures after it.
struct H264PocSnapshot
{
    int32_t nal_ref_idc;
    int32_t has_mmco5;
    int32_t structure;
    int32_t top_poc;
    int32_t bottom_poc;
    int64_t PicOrderCntMsb;
    int32_t pic_order_cnt_lsb;
    int64_t FrameNumOffset;
    int32_t frame_num;
};

// Picture order count of a slice (clause 8.2.1) into the current-slice
// values of poc: 1, or -10 when a count leaves 32 bits.
int32_t DecodePictureOrderCount(const H264_SPS* sps, const H264SliceHeader* header, H264PocState* poc);
// framepoc for a frame, toppoc or bottompoc for a field.
int32_t PicturePOC(const H264PocState* poc, int32_t structure);
// Carries a finished picture's values into the state.
void UpdatePOCState(H264PocState* poc, const H264_SPS* sps, const H264PocSnapshot* picture);
// Number of bits of x; 0 for 0.
int32_t BitLength(uint32_t x);
