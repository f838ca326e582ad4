#pragma once
#include <cstdint>

struct H264_DECODER;
struct H264SampleBuffer;

// Conceals every macroblock of the picture being decoded that no slice
// decoded: luma from the co-located macroblock of the first list-0
// reference when there is one of the same size, else 128; chroma 128.
void ConcealRemainingMbs(H264_DECODER* decoder);
// Fills the border of each plane of a frame with copies of its edge samples.
void ExtendPictureBorders(H264SampleBuffer* buffer);
// Weighted-prediction tables of the current slice from its header (explicit)
// or its reference lists (implicit).
void ComputeWeights(H264_DECODER* decoder);
// Implicit bi-prediction weights of clause 8.4.2.3.1 for a current picture
// and two references, by their POCs and long-term marks.
void ImplicitWeights(int32_t currPoc, int32_t poc0, int32_t poc1, bool longTerm0, bool longTerm1, int32_t* w0,
                     int32_t* w1);
// Stores non-existing reference frames for the frame_num values skipped
// before frameNum (clause 8.2.5.2): 1, -2, -10.
int32_t FillFrameNumGap(H264_DECODER* decoder, int32_t frameNum);
