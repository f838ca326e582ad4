#pragma once
// Neighbouring macroblocks and neighbouring sample and block locations of
// a frame or field picture without MBAFF. Addresses are only formed inside
// the picture: a neighbour outside it is unavailable without any table being
// read for it.
#include <cstdint>

struct H264ImageState;

// A neighbouring location: whether it is available, the macroblock that
// holds it, the position inside that macroblock and in the picture (luma or
// chroma samples, or 4x4 blocks for GetNeighbourBlock).
struct H264Location
{
    int32_t available;
    int32_t mbAddr;
    int32_t x, y;
    int32_t absX, absY;
};

// 1 when the macroblock lies in the picture and was decoded in the slice of
// the current one, else 0.
int32_t MbIsAvailable(const H264ImageState* img, int32_t mbAddr, int32_t currentMbAddr);

// Fills the neighbour addresses and availabilities (A left, B above, C
// above right, D above left) of macroblock mbAddr's record.
void CheckAvailabilityOfNeighbors(H264ImageState* img, int32_t mbAddr);

// The location (xN, yN) relative to the top-left sample of macroblock
// mbAddr, luma (xN, yN from -1 to 16) or chroma (-1 to 8), from the
// neighbour fields of its record. Locations right of the macroblock below
// its top row, below it or outside those ranges are unavailable.
void GetNeighbour(const H264ImageState* img, int32_t mbAddr, int32_t xN, int32_t yN, bool luma, H264Location* out);

// The luma location (4 blockX + dx, 4 blockY + dy); positions in 4x4 blocks.
void GetNeighbourBlock(const H264ImageState* img, int32_t mbAddr, int32_t blockX, int32_t blockY, int32_t dx,
                       int32_t dy, H264Location* out);

// Position of a macroblock in macroblocks, and in luma samples.
void GetMbBlockPos(const H264ImageState* img, int32_t mbAddr, int32_t* x, int32_t* y);
void GetMbPos(const H264ImageState* img, int32_t mbAddr, int32_t* x, int32_t* y);

// Luma blocks (raster index 4y + x) whose upper-right 4x4 block lies inside
// the macroblock and is decoded before them: bit per block. Blocks 0 to 2
// take their upper-right samples from macroblock B, block 3 from C; blocks
// 5 and 13 (decoded before their upper-right block) and 7, 11 and 15 (whose
// upper-right block lies in the next macroblock) have none.
const uint16_t H264_TOP_RIGHT_INSIDE =
    (1u << 4) | (1u << 6) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 12) | (1u << 14);
