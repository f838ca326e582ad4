/*
 * Works out which macroblocks surround a given one and which of them may be used, then maps sample
 * and block positions outside the macroblock to the neighbour that holds them.
 * CheckAvailabilityOfNeighbors must run first for a macroblock, because GetNeighbour and
 * GetNeighbourBlock read the addresses and flags it stores. Availability rests on equal slice_nr
 * values, so the current record needs its slice_nr before that call.
 */
#include "H264Neighbours.h"
#include "H264ImageState.h"

int32_t MbIsAvailable(const H264ImageState* img, int32_t mbAddr, int32_t currentMbAddr)
{
    if (mbAddr < 0 || mbAddr >= img->PicSizeInMbs || currentMbAddr < 0 || currentMbAddr >= img->PicSizeInMbs)
        return 0;
    return img->mb_data[mbAddr].slice_nr == img->mb_data[currentMbAddr].slice_nr ? 1 : 0;
}

void CheckAvailabilityOfNeighbors(H264ImageState* img, int32_t mbAddr)
{
    H264_MACROBLOCK* mb = &img->mb_data[mbAddr];
    const int32_t width = img->PicWidthInMbs;
    const int32_t column = mbAddr % width;
    const bool top = mbAddr >= width;
    // In a picture 10 macroblocks wide, address 25 is in column 5 and gets A 24, B 15, C 16 and D
    // 14. The column tests stop an address from wrapping into another row.
    mb->mbAddrA = column > 0 ? mbAddr - 1 : -1;
    mb->mbAddrB = top ? mbAddr - width : -1;
    mb->mbAddrC = top && column < width - 1 ? mbAddr - width + 1 : -1;
    mb->mbAddrD = top && column > 0 ? mbAddr - width - 1 : -1;
    mb->mbAvailA = mb->mbAddrA >= 0 ? MbIsAvailable(img, mb->mbAddrA, mbAddr) : 0;
    mb->mbAvailB = mb->mbAddrB >= 0 ? MbIsAvailable(img, mb->mbAddrB, mbAddr) : 0;
    mb->mbAvailC = mb->mbAddrC >= 0 ? MbIsAvailable(img, mb->mbAddrC, mbAddr) : 0;
    mb->mbAvailD = mb->mbAddrD >= 0 ? MbIsAvailable(img, mb->mbAddrD, mbAddr) : 0;
    mb->mb_available_up = mb->mbAvailB ? &img->mb_data[mb->mbAddrB] : nullptr;
    mb->mb_available_left = mb->mbAvailA ? &img->mb_data[mb->mbAddrA] : nullptr;
}

void GetNeighbour(const H264ImageState* img, int32_t mbAddr, int32_t xN, int32_t yN, bool luma, H264Location* out)
{
    const H264_MACROBLOCK* mb = &img->mb_data[mbAddr];
    const int32_t size = luma ? 16 : 8;
    int32_t addr = -1, available = 0;
    if (xN < -1 || yN < -1 || xN > size || yN > size) {
        // outside every neighbour
    } else if (yN < 0) {
        if (xN < 0)
            addr = mb->mbAddrD, available = mb->mbAvailD;
        else if (xN < size)
            addr = mb->mbAddrB, available = mb->mbAvailB;
        else
            addr = mb->mbAddrC, available = mb->mbAvailC;
    } else if (yN < size) {
        // A position at or beyond the right edge matches no branch here and keeps address -1.
        if (xN < 0)
            addr = mb->mbAddrA, available = mb->mbAvailA;
        else if (xN < size)
            addr = mbAddr, available = 1;
    }
    out->available = available && addr >= 0;
    out->mbAddr = out->available ? addr : -1;
    // Wraps into the neighbour's own coordinates: luma -1 becomes 15 and 16 becomes 0. This is
    // filled in even for an unavailable location.
    out->x = (xN + size) % size;
    out->y = (yN + size) % size;
    if (!out->available) {
        out->absX = out->absY = -1;
        return;
    }
    // mbPos is in luma samples, so it is halved for chroma.
    const int32_t shift = luma ? 0 : 1;
    out->absX = (img->mbPos[addr].x >> shift) + out->x;
    out->absY = (img->mbPos[addr].y >> shift) + out->y;
}

void GetNeighbourBlock(const H264ImageState* img, int32_t mbAddr, int32_t blockX, int32_t blockY, int32_t dx,
                       int32_t dy, H264Location* out)
{
    GetNeighbour(img, mbAddr, 4 * blockX + dx, 4 * blockY + dy, true, out);
    // Sample positions become block positions: blockX 0 with dx -1 gives sample 15, then block 3.
    // An unavailable result is not converted.
    if (out->available) {
        out->x >>= 2;
        out->y >>= 2;
        out->absX >>= 2;
        out->absY >>= 2;
    }
}

void GetMbBlockPos(const H264ImageState* img, int32_t mbAddr, int32_t* x, int32_t* y)
{
    *x = mbAddr % img->PicWidthInMbs;
    *y = mbAddr / img->PicWidthInMbs;
}

void GetMbPos(const H264ImageState* img, int32_t mbAddr, int32_t* x, int32_t* y)
{
    GetMbBlockPos(img, mbAddr, x, y);
    *x *= 16;
    *y *= 16;
}
