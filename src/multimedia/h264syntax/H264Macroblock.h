#pragma once
#include <cstdint>

// Internal macroblock modes.
enum H264MbMode
{
    H264_MB_SKIP = 0,  // P_Skip; B_Skip or B_Direct_16x16
    H264_MB_16x16 = 1,
    H264_MB_16x8 = 2,
    H264_MB_8x16 = 3,
    H264_MB_8x8 = 8,
    H264_MB_I4x4 = 9,
    H264_MB_I16x16 = 10,
    H264_MB_IPCM = 14,
};

inline bool IsIntraMbMode(int32_t mode)
{
    return mode == H264_MB_I4x4 || mode == H264_MB_I16x16 || mode == H264_MB_IPCM;
}

// Modes of an 8x8 quadrant.
enum H264SubMbMode
{
    H264_SUB_DIRECT = 0,
    H264_SUB_16x16 = 1,  // the quadrant is part of the macroblock's own partitions
    H264_SUB_16x8 = 2,
    H264_SUB_8x16 = 3,
    H264_SUB_8x8 = 4,
    H264_SUB_8x4 = 5,
    H264_SUB_4x8 = 6,
    H264_SUB_4x4 = 7,
    H264_SUB_INTRA4x4 = 11,
};

// Prediction direction of an 8x8 quadrant.
enum H264PredDir
{
    H264_PRED_INTRA = -1,
    H264_PRED_L0 = 0,
    H264_PRED_L1 = 1,
    H264_PRED_BI = 2,
};

// Blocks of a macroblock: the 16 luma 4x4 blocks in raster order (block
// column x and row y at 4y + x), then the four Cb and the four Cr 4x4 blocks,
// each in raster order.
enum H264MbBlock
{
    H264_BLK_CB = 16,
    H264_BLK_CR = 20,
    H264_MB_BLOCKS = 24,
};

// Raster index of each luma block in decoding order (luma4x4BlkIdx).
inline constexpr uint8_t H264_LUMA_DECODING_ORDER[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// One macroblock of the picture being decoded.
struct H264_MACROBLOCK
{
    int32_t qp;        // QP'Y; 0 for I_PCM (the deblocking filter's value)
    int32_t slice_nr;  // -1 while the macroblock has not been decoded
    int32_t slice_type;
    int32_t delta_quant;               // mb_qp_delta as read
    H264_MACROBLOCK* mb_available_up;  // neighbours B and A in the same slice, or none
    H264_MACROBLOCK* mb_available_left;
    int32_t mb_type;  // H264MbMode once interpreted
    int32_t cbp;      // coded_block_pattern; for Intra_16x16 from mb_type; -1 for I_PCM
    // Blocks (bit per H264MbBlock) with a non-zero coefficient; for chroma
    // the DC of the component counts for each of its blocks.
    uint32_t cbp_blk;
    uint32_t cbp_bits;  // coded_block_flag bits kept for the arithmetic readers' contexts
    int32_t i16mode;
    int8_t b8mode[4];  // H264SubMbMode per 8x8 quadrant
    int8_t b8pdir[4];  // H264PredDir per 8x8 quadrant
    int32_t ei_flag;
    int32_t LFDisableIdc;
    int32_t LFAlphaC0Offset;  // FilterOffsetA
    int32_t LFBetaOffset;     // FilterOffsetB
    int32_t c_ipred_mode;
    int32_t mb_field;
    int32_t skip_flag;
    int32_t mbAddrA, mbAddrB, mbAddrC, mbAddrD;      // left, above, above right, above left
    int32_t mbAvailA, mbAvailB, mbAvailC, mbAvailD;  // in the picture and the same slice
    uint8_t nz[H264_MB_BLOCKS];                      // TotalCoeff of each 4x4 block (16 for I_PCM)
    int8_t ipred[16];                                // Intra4x4PredMode per luma block (2, DC, for other macroblocks)
    // |mvd| per list, 4x4 block and component, capped at 255 (the
    // arithmetic readers' contexts need no more).
    uint8_t mvd[2][16][2];
};
