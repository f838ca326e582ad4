#pragma once
#include "H264Slice.h"
#include <cstdint>

struct H264BitReader;
struct H264_SPS;
struct H264_PPS;

// Every value read is checked against its range before anything uses it;
// a value outside refuses the slice with -10.

// first_mb_in_slice, slice_type (reduced modulo 5) and pic_parameter_set_id:
// 1, or -10 for slice_type 10 and above or an identifier beyond the table.
int32_t ReadSliceHeaderFirstPart(H264BitReader* reader, H264SliceHeader* header);
// The rest of the header under the SPS and PPS it names: 1, -10, or -12
// when reordering commands overrun their list.
int32_t ReadSliceHeaderRest(H264BitReader* reader, H264SliceHeader* header, const H264_SPS* sps, const H264_PPS* pps);
// ref_pic_list_modification; maxPicNum bounds the differences.
int32_t ReadRefPicListReordering(H264BitReader* reader, H264SliceHeader* header, int32_t maxPicNum);
// pred_weight_table: 1 or -10.
int32_t ReadPredWeightTable(H264BitReader* reader, H264SliceHeader* header);
// Weights 2^denominator and offsets 0 for every reference of both lists.
void SetDefaultWeights(H264SliceHeader* header);
// dec_ref_pic_marking: 1 or -10 (an operation above 6, a value beyond its
// range, or more operations than the record holds).
int32_t ReadDecRefPicMarking(H264BitReader* reader, H264SliceHeader* header, int32_t maxPicNum);
// Whether the marking holds memory_management_control_operation 5.
bool HasMmco5(const H264RefPicMarking* marking);
