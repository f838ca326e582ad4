#pragma once
#include <cstdint>

// Internal macroblock modes.
enum H264MbMode
{
    H264_MB_SKIP = 0, // P_Skip; B_Skip or B_Direct_16x16
    H264_MB_16x16 = 1,
    H264_MB_16x8 = 2,
    H264_MB_8x16 = 3,
    H264_MB_8x8 = 8,
    H264_MB_I4x4 = 9,
    H264_MB_I16x16 = 10,
    H264_MB_IPCM = 14,
};

// One macroblock of the picture being decoded.
struct H264_MACROBLOCK
{
    int32_t qp;
    int32_t slice_nr; // -1 while the macroblock has not been decoded
    int32_t delta_quant;
    H264_MACROBLOCK* mb_available_up;
    H264_MACROBLOCK* mb_available_left;
    int32_t mb_type; // H264MbMode once interpreted
    int32_t mvd[2][4][4][2];
    int32_t cbp;
    int32_t cbp_blk;
    int32_t cbp_bits;
    int32_t i16mode;
    int32_t b8mode[4];
    int32_t b8pdir[4];
    int32_t ei_flag;
    int32_t LFDisableIdc;
    int32_t LFAlphaC0Offset;
    int32_t LFBetaOffset;
    int32_t c_ipred_mode;
    int32_t mb_field;
    int32_t skip_flag;
    int32_t mbAddrA, mbAddrB, mbAddrC, mbAddrD;
    int32_t mbAvailA, mbAvailB, mbAvailC, mbAvailD;
    int32_t neighbourAddr[16];
    int32_t neighbourAvail[16];
};
