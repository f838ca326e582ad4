/*
 * Predicts motion vectors from a small grid that holds the macroblock's blocks with a border of
 * neighbours above and to the left. Load must come first: it resets the grid and fills the border
 * from the picture's motion data. The caller then alternates Predict and Set per partition, so
 * that later partitions see the motion of earlier ones. PredictSkip and PredictSpatialDirect read
 * only the border.
 */
#include "H264MvPredictor.h"
#include "H264Macroblock.h"
#include <cstring>

namespace {

const H264Mv kZero = {0, 0};

// Orders a and b, then clamps c between them: for 5, -3 and 9 the range is -3 to 5, so the result
// is 5.
inline int32_t Median(int32_t a, int32_t b, int32_t c)
{
    const int32_t lo = a < b ? a : b, hi = a < b ? b : a;
    return c < lo ? lo : c > hi ? hi : c;
}

inline int32_t QuadrantOf(int32_t blk)
{
    return ((blk >> 3) << 1) | ((blk & 3) >> 1);
}

// A negative index loses to a non-negative one: 2 and -1 give 2, 2 and 1 give 1. Two negatives
// stay negative.
inline int8_t MinPositive(int8_t a, int8_t b)
{
    if (a >= 0 && b >= 0)
        return a < b ? a : b;
    return a > b ? a : b;
}

}  // namespace

void H264MvPredictor::Load(const H264MbContext& c)
{
    const H264Picture* p = c.picture;
    const H264_MACROBLOCK* mb = c.mb;
    for (int32_t list = 0; list < 2; ++list) {
        int8_t* ref = m_ref[list];
        H264Mv* mv = m_mv[list];
        // Cells that no neighbour fills keep this mark, including column 4 beside the macroblock,
        // so a partition at the right edge below the top row falls back to D for C.
        memset(ref, UNAVAILABLE, sizeof(m_ref[list]));
        for (int32_t i = 0; i < ENTRIES; ++i)
            mv[i] = kZero;
        const int8_t* refs = p->ref_idx[list];
        const H264Mv* mvs = p->mv[list];
        // A block of a neighbouring macroblock (address, raster index); a
        // list it does not use has a zero vector.
        auto take = [&](int32_t at, int32_t addr, int32_t blk) {
            // The picture stores one reference index per quadrant but one vector per block: block
            // 12 of macroblock 3 uses index 4 * 3 + 2 = 14 and vector 60.
            ref[at] = refs[4 * addr + QuadrantOf(blk)];
            mv[at] = ref[at] >= 0 ? mvs[16 * addr + blk] : kZero;
        };
        if (c.mbA)
            for (int32_t y = 0; y < 4; ++y)
                take(At(-1, y), mb->mbAddrA, 4 * y + 3);
        if (c.mbB)
            for (int32_t x = 0; x < 4; ++x)
                take(At(x, -1), mb->mbAddrB, 12 + x);
        if (c.mbC)
            take(At(4, -1), mb->mbAddrC, 12);
        if (c.mbD)
            take(At(-1, -1), mb->mbAddrD, 15);
    }
}

void H264MvPredictor::Set(int32_t list, int32_t x, int32_t y, int32_t w, int32_t h, int8_t refIdx, H264Mv mv)
{
    for (int32_t j = y; j < y + h; ++j) {
        for (int32_t i = x; i < x + w; ++i) {
            m_ref[list][At(i, j)] = refIdx;
            m_mv[list][At(i, j)] = mv;
        }
    }
}

H264Mv H264MvPredictor::Predict(int32_t list, int32_t refIdx, int32_t x, int32_t y, int32_t w, int32_t h) const
{
    const int8_t* ref = m_ref[list];
    const H264Mv* mv = m_mv[list];
    const int32_t a = At(x - 1, y), b = At(x, y - 1);
    int32_t c = At(x + w, y - 1);
    // D, above left, replaces a missing C before any rule below looks at it.
    if (ref[c] == UNAVAILABLE)
        c = At(x - 1, y - 1);
    const int32_t refA = ref[a], refB = ref[b], refC = ref[c];
    // 16x8 and 8x16 partitions prefer one neighbour of the same reference.
    if (w == 4 && h == 2) {
        if (y == 0 && refB == refIdx)
            return mv[b];
        if (y != 0 && refA == refIdx)
            return mv[a];
    } else if (w == 2 && h == 4) {
        if (x == 0 && refA == refIdx)
            return mv[a];
        if (x != 0 && refC == refIdx)
            return mv[c];
    }
    // B and C (after D stood in for C) both missing: A stands in for both.
    if (refB == UNAVAILABLE && refC == UNAVAILABLE && refA != UNAVAILABLE)
        return mv[a];
    // Exactly one neighbour with the same reference decides alone. With references 0, 1, 0 and
    // refIdx 0 two match, so the median runs over all three, the vector of the other reference
    // included.
    const int32_t matches = (refA == refIdx) + (refB == refIdx) + (refC == refIdx);
    if (matches == 1)
        return refA == refIdx ? mv[a] : refB == refIdx ? mv[b] : mv[c];
    H264Mv out;
    out.x = (int16_t)Median(mv[a].x, mv[b].x, mv[c].x);
    out.y = (int16_t)Median(mv[a].y, mv[b].y, mv[c].y);
    return out;
}

H264Mv H264MvPredictor::PredictSkip() const
{
    const int32_t a = At(-1, 0), b = At(0, -1);
    const int8_t* ref = m_ref[0];
    const H264Mv* mv = m_mv[0];
    if (ref[a] == UNAVAILABLE || ref[b] == UNAVAILABLE)
        return kZero;
    // One neighbour at rest on reference 0 is enough for a zero vector. An intra neighbour has
    // index -1 and does not trigger this.
    if ((ref[a] == 0 && mv[a].x == 0 && mv[a].y == 0) || (ref[b] == 0 && mv[b].x == 0 && mv[b].y == 0))
        return kZero;
    return Predict(0, 0, 0, 0, 4, 4);
}

void H264MvPredictor::PredictSpatialDirect(int8_t refIdx[2], H264Mv mv[2]) const
{
    for (int32_t list = 0; list < 2; ++list) {
        const int8_t* ref = m_ref[list];
        const int8_t refC = ref[At(4, -1)] != UNAVAILABLE ? ref[At(4, -1)] : ref[At(-1, -1)];
        const int8_t r = MinPositive(ref[At(-1, 0)], MinPositive(ref[At(0, -1)], refC));
        // Turns UNAVAILABLE (-2) into -1, so callers see a single value for an unused list.
        refIdx[list] = r < 0 ? -1 : r;
    }
    if (refIdx[0] < 0 && refIdx[1] < 0) {
        refIdx[0] = refIdx[1] = 0;
        mv[0] = mv[1] = kZero;
        return;
    }
    for (int32_t list = 0; list < 2; ++list)
        mv[list] = refIdx[list] < 0 ? kZero : Predict(list, refIdx[list], 0, 0, 4, 4);
}
