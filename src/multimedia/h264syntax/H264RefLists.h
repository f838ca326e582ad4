#pragma once
#include <cstdint>

struct H264FrameStore;

struct H264_DECODER;

// FrameNumWrap, PicNum and LongTermPicNum of every reference store for a
// current picture of this structure and frame_num (clause 8.2.4.1).
void ComputePicNums(H264_DECODER* decoder, int32_t structure, int32_t frameNum);
// CurrPicNum: frame_num for a frame, 2 frame_num + 1 for a field.
int32_t CurrPicNum(int32_t structure, int32_t frameNum);
// The store holding the short-term picture with this PicNum (a frame of
// two short-term fields in frame decoding, else a field), with the bits of
// that picture; none. ComputePicNums must have run for the current picture.
H264FrameStore* FindShortTermRef(H264_DECODER* decoder, int32_t structure, int32_t picNum, int32_t* bits);
// The same for a long-term picture by LongTermPicNum.
H264FrameStore* FindLongTermRef(H264_DECODER* decoder, int32_t structure, int32_t longTermPicNum, int32_t* bits);
// Initial reference lists of the current slice (clause 8.2.4.2), cut or
// filled with "no reference" to the slice's num_ref_idx_active.
void init_lists(H264_DECODER* decoder, int32_t sliceType, int32_t structure);
// Modification of the lists by the slice's commands (clause 8.2.4.3). A
// command that names a picture the buffer does not hold leaves "no
// reference" at its index (traced). 1.
int32_t reorder_ref_lists(H264_DECODER* decoder);
