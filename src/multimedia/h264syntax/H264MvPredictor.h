#pragma once
// Motion vector prediction inside one macroblock (clause 8.4.1.3): the
// reference indices and vectors of the 4x4 blocks around and inside the
// macroblock being decoded, per list, and the predictions made from them.
// Positions are in 4x4 blocks relative to the macroblock's top-left block:
// x from -1 to 4, y from -1 to 3. The row above and the column to the left
// come from the neighbouring macroblocks of the same slice; the blocks of the
// macroblock itself count as unavailable until their partition is set.
#include "H264MbContext.h"
#include "H264Picture.h"
#include <cstdint>

class H264MvPredictor
{
public:
    // Reference index of a block that is not available (outside the picture
    // or the slice, right of the macroblock, or not decoded yet); -1 is an
    // available block that does not use the list (intra, or the other list).
    static const int8_t UNAVAILABLE = -2;

    // The neighbours of macroblock c.mbAddr from the picture's motion data;
    // every block inside the macroblock unavailable.
    void Load(const H264MbContext& c);

    // mvpLX of the partition of w x h blocks at (x, y) for reference index
    // refIdx of the list.
    H264Mv Predict(int32_t list, int32_t refIdx, int32_t x, int32_t y, int32_t w, int32_t h) const;

    // The vector of a P_Skip macroblock (clause 8.4.1.1).
    H264Mv PredictSkip() const;

    // The reference indices of spatial direct prediction (clause 8.4.1.2.2),
    // from the neighbours of the macroblock as one 16x16 partition: per list
    // the smallest non-negative index of A, B and C (D when C is not
    // available), or -1; and the prediction of each list whose index is not
    // negative (zero otherwise). When neither list has an index both become
    // 0 with zero vectors.
    void PredictSpatialDirect(int8_t refIdx[2], H264Mv mv[2]) const;

    // Records the motion of a decoded partition (or makes a block
    // unavailable again, refIdx UNAVAILABLE).
    void Set(int32_t list, int32_t x, int32_t y, int32_t w, int32_t h, int8_t refIdx, H264Mv mv);

private:
    static int32_t At(int32_t x, int32_t y) { return (y + 1) * STRIDE + x + 1; }

    static const int32_t STRIDE = 8;
    static const int32_t ENTRIES = 5 * STRIDE;
    int8_t m_ref[2][ENTRIES];
    H264Mv m_mv[2][ENTRIES];
};
