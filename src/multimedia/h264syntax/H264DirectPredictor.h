#pragma once
// Direct prediction of B macroblocks (clause 8.4.1.2): the co-located
// picture of a slice and its blocks, spatial direct from the neighbours'
// prediction and the co-located still blocks, temporal direct from the
// co-located vectors scaled by picture order distances.
#include "H264MbContext.h"
#include "H264Picture.h"
#include <cstdint>

// How the current picture's macroblocks find their co-located ones.
enum H264ColocatedMapping
{
    H264_COL_ONE_TO_ONE = 0,      // frame to frame, field to field
    H264_COL_FRAME_TO_FIELD = 1,  // a field picture whose co-located picture is a frame
    H264_COL_FIELD_TO_FRAME = 2,  // a frame picture whose co-located picture is a field of a pair
};

// The motion of one macroblock as the inter prediction derives it: per list
// the reference index of each 8x8 quadrant (-1: the list is not used) and
// the vector of each 4x4 block (raster order).
struct H264MbMotion
{
    int8_t ref[2][4];
    H264Mv mv[2][16];
};

class H264DirectPredictor
{
public:
    // The co-located picture of the current slice (RefPicList1[0]), looked
    // up once per slice. false when list 1 has no first entry.
    bool Prepare(const H264MbContext& c);

    // Spatial direct motion of the quadrants in mask (bit q for quadrant q)
    // from the macroblock's reference indices and vector predictions (from
    // the neighbours): a list whose index is 0 gets a zero vector in the
    // blocks whose co-located block is still.
    void Spatial(const H264MbContext& c, const int8_t refIdx[2], const H264Mv mvp[2], uint32_t mask,
                 H264MbMotion* motion) const;

    // Temporal direct motion of the quadrants in mask. false when a
    // co-located block references a picture that list 0 does not hold.
    bool Temporal(const H264MbContext& c, uint32_t mask, H264MbMotion* motion) const;

private:
    // The co-located block of block blk (raster) of the current macroblock:
    // false when there is none to read (every block then counts as intra).
    bool ColocatedBlock(const H264MbContext& c, int32_t blk, int32_t* colMb, int32_t* colBlk) const;
    // The block whose co-located block stands for blk: with 8x8 inference
    // the outer corner of its quadrant.
    int32_t Representative(int32_t blk) const;

    int64_t m_nSliceKey = -1;                   // picture ident and slice number the state is for
    const H264Picture* m_pColocated = nullptr;  // with motion data; none: no co-located motion
    const H264Picture* m_pList1First = nullptr;
    int32_t m_nMapping = H264_COL_ONE_TO_ONE;
    int32_t m_nColocatedMbs = 0;
    bool m_bShortTerm = false;  // RefPicList1[0] is a short-term reference
    bool m_bInference = true;   // direct_8x8_inference_flag
};

// The still-block bytes of a finished picture (what spatial direct prediction
// of later pictures reads): 0 for a 4x4 block whose reference index 0 (in
// list 0, or in list 1 when list 0 is not used) comes with a vector of
// components within -1 .. 1; 1 for every other block.
void MarkStillBlocks(H264Picture* picture, int32_t mbs);
