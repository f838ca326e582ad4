#pragma once
#include <cstdint>

struct H264_DECODER;
struct H264_SPS;
struct H264_PPS;
struct H264SliceHeader;

// Whether the decoder can decode pictures of a stored SPS: 1, or -3 (chroma
// other than 4:2:0, log2_max_frame_num or log2_max_pic_order_cnt_lsb beyond
// 16, POC type above 2, more than 16 reference frames, a picture beyond
// level 6.2).
int32_t CheckSpsForDecoding(const H264_SPS* sps);
// The parameter sets a slice header must be read with: its PPS from the
// table and that PPS's SPS, or the active copy of that SPS when the slice is
// not an IDR picture (a set sent again under the active identifier takes
// effect at the next IDR picture). 1, or -10 when either is not valid.
int32_t SelectParameterSets(H264_DECODER* decoder, const H264SliceHeader* header, const H264_SPS** sps,
                            const H264_PPS** pps);
// Whether activating the selected sets would replace the active SPS (a
// picture in progress then ends first).
bool SpsChanges(const H264_DECODER* decoder, const H264_SPS* sps, const H264_PPS* pps);
// Makes the selected sets active. A different SPS first outputs every frame
// waiting under the old one, then sizes the picture and initialises the
// decoded picture buffer again. 1 or -2.
int32_t ActivateParameterSets(H264_DECODER* decoder, const H264SliceHeader* header, const H264_SPS* sps,
                              const H264_PPS* pps);
// The per-macroblock buffers of the image state, for a frame of the active
// SPS: 1 or -2.
int32_t init_global_buffers(H264_DECODER* decoder);
void free_global_buffers(H264_DECODER* decoder);
