#pragma once
#include <cstdint>

struct H264_DECODER;
struct H264ImageState;
struct H264Picture;
struct H264_MACROBLOCK;

// The macroblock being decoded, as every stage of the macroblock layer sees
// it: where it lies, its record and its neighbours.
struct H264MbContext
{
    H264_DECODER* decoder;
    H264ImageState* img;
    H264Picture* picture;  // the picture being decoded
    H264_MACROBLOCK* mb;
    int32_t mbAddr;
    int32_t mbX, mbY;    // in macroblocks
    int32_t pixX, pixY;  // luma sample position
    int32_t sliceType;   // H264SliceType
    // The neighbours decoded in the same slice, or none: A left, B above,
    // C above right, D above left.
    H264_MACROBLOCK* mbA;
    H264_MACROBLOCK* mbB;
    H264_MACROBLOCK* mbC;
    H264_MACROBLOCK* mbD;
    // Their samples may be used for intra prediction: available and, with
    // constrained_intra_pred_flag, intra coded.
    bool intraA, intraB, intraC, intraD;
    bool fieldScan;   // field picture: coefficients in the field scan
    bool allRefZero;  // P_8x8ref0: every list-0 reference index is 0
    bool spForm;      // an inter macroblock of an SP slice
};
