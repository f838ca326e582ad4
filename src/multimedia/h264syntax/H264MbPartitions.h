#pragma once
// The partitions of an inter macroblock as rectangles of 4x4 blocks (x, y,
// width, height in blocks inside the macroblock; block x, y is raster index
// 4 y + x; quadrant q covers blocks x 2 (q & 1) .., y 2 (q >> 1) ..).
#include "H264Macroblock.h"
#include <cstdint>

struct H264BlockRect
{
    int8_t x, y, w, h;
};

inline int32_t QuadrantAt(int32_t x, int32_t y)
{
    return 2 * (y >> 1) + (x >> 1);
}

inline int32_t QuadrantOfBlock(int32_t blk)
{
    return QuadrantAt(blk & 3, blk >> 2);
}

// The partitions of a macroblock mode (H264_MB_8x8 and the direct modes:
// its quadrants).
inline int32_t PartitionsOf(int32_t mbType, H264BlockRect out[4])
{
    switch (mbType) {
    case H264_MB_16x16: out[0] = {0, 0, 4, 4}; return 1;
    case H264_MB_16x8:
        out[0] = {0, 0, 4, 2};
        out[1] = {0, 2, 4, 2};
        return 2;
    case H264_MB_8x16:
        out[0] = {0, 0, 2, 4};
        out[1] = {2, 0, 2, 4};
        return 2;
    default:
        for (int8_t q = 0; q < 4; ++q)
            out[q] = {(int8_t)(2 * (q & 1)), (int8_t)(2 * (q >> 1)), 2, 2};
        return 4;
    }
}

// The sub-partitions of the quadrant whose first block is (x, y), by its
// sub-macroblock mode (a direct quadrant: one 8x8).
inline int32_t SubPartitionsOf(int32_t subMode, int8_t x, int8_t y, H264BlockRect out[4])
{
    switch (subMode) {
    case H264_SUB_8x4:
        out[0] = {x, y, 2, 1};
        out[1] = {x, (int8_t)(y + 1), 2, 1};
        return 2;
    case H264_SUB_4x8:
        out[0] = {x, y, 1, 2};
        out[1] = {(int8_t)(x + 1), y, 1, 2};
        return 2;
    case H264_SUB_4x4:
        out[0] = {x, y, 1, 1};
        out[1] = {(int8_t)(x + 1), y, 1, 1};
        out[2] = {x, (int8_t)(y + 1), 1, 1};
        out[3] = {(int8_t)(x + 1), (int8_t)(y + 1), 1, 1};
        return 4;
    default: out[0] = {x, y, 2, 2}; return 1;
    }
}

// What is predicted as one inside a partition: the sub-partitions of a
// quadrant by its sub-macroblock mode, any larger partition whole.
inline int32_t PiecesOf(const H264BlockRect& part, int32_t subMode, H264BlockRect out[4])
{
    if (part.w == 2 && part.h == 2)
        return SubPartitionsOf(subMode, part.x, part.y, out);
    out[0] = part;
    return 1;
}

// Quadrants (bit per quadrant) that a partition covers.
inline uint32_t QuadrantsOf(const H264BlockRect& r)
{
    uint32_t mask = 0;
    for (int32_t y = r.y; y < r.y + r.h; y += 2)
        for (int32_t x = r.x; x < r.x + r.w; x += 2)
            mask |= 1u << QuadrantAt(x, y);
    return mask;
}
