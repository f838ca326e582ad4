#pragma once
// Intra prediction of 8-bit samples: luma 4x4 blocks, luma 16x16 macroblocks
// and 4:2:0 chroma components (8x8). Each function predicts into dst (the
// block's place in the picture, whose row stride is stride) from the
// neighbouring samples around it in the same plane: the row above
// (dst - stride), the column to the left (dst - 1) and the corner above left.
// Only the neighbours marked available are read; the caller decides
// availability (picture and slice edges, decoding order, constrained intra
// prediction).
#include <cstdint>

// Neighbours that may be read.
enum IntraNeighbour
{
    INTRA_LEFT = 1,       // the column left of the block
    INTRA_TOP = 2,        // the row above the block
    INTRA_TOP_RIGHT = 4,  // the row above, right of the block (4x4 blocks: p[4..7, -1])
    INTRA_TOP_LEFT = 8,   // the sample above left, p[-1, -1]
};

enum Intra4x4PredMode
{
    INTRA4X4_VERTICAL = 0,
    INTRA4X4_HORIZONTAL = 1,
    INTRA4X4_DC = 2,
    INTRA4X4_DIAGONAL_DOWN_LEFT = 3,
    INTRA4X4_DIAGONAL_DOWN_RIGHT = 4,
    INTRA4X4_VERTICAL_RIGHT = 5,
    INTRA4X4_HORIZONTAL_DOWN = 6,
    INTRA4X4_VERTICAL_LEFT = 7,
    INTRA4X4_HORIZONTAL_UP = 8,
};

enum Intra16x16PredMode
{
    INTRA16X16_VERTICAL = 0,
    INTRA16X16_HORIZONTAL = 1,
    INTRA16X16_DC = 2,
    INTRA16X16_PLANE = 3,
};

enum IntraChromaPredMode
{
    INTRA_CHROMA_DC = 0,
    INTRA_CHROMA_HORIZONTAL = 1,
    INTRA_CHROMA_VERTICAL = 2,
    INTRA_CHROMA_PLANE = 3,
};

// Results of IntraPred4x4 and IntraPred16x16.
enum IntraPredResult
{
    INTRA_PRED_DONE = 0,
    INTRA_PRED_REFUSED = 1,  // the mode needs a neighbour that is not available, or is no mode
};

// Results of IntraPredChroma.
enum IntraChromaResult
{
    INTRA_CHROMA_DONE = 1,
    INTRA_CHROMA_REFUSED = -10,
};

// A 4x4 luma block. Without INTRA_TOP_RIGHT the modes that use p[4..7, -1]
// (Diagonal_Down_Left, Vertical_Left) read p[3, -1] in their place.
int32_t IntraPred4x4(int32_t mode, uint8_t* dst, int32_t stride, uint32_t available);

// A 16x16 luma macroblock (INTRA_TOP_RIGHT is not used).
int32_t IntraPred16x16(int32_t mode, uint8_t* dst, int32_t stride, uint32_t available);

// One 8x8 chroma component of a 4:2:0 macroblock (INTRA_TOP_RIGHT is not used).
int32_t IntraPredChroma(int32_t mode, uint8_t* dst, int32_t stride, uint32_t available);
