#pragma once
// The residual of one macroblock: coded_block_pattern, mb_qp_delta and the
// coefficient blocks, scaled at reading time into per-block coefficients for
// the inverse transforms.
#include "H264Macroblock.h"
#include "H264MbContext.h"
#include "H264Tables.h"
#include <cstdint>

class IH264SyntaxReader;

// The macroblock's coefficients, per H264MbBlock. Only the blocks marked in
// coded hold values; the rest are zero.
struct H264MbResidual
{
    int16_t coef[H264_MB_BLOCKS][16];  // scaled, raster order in the block (y * 4 + x)
    uint32_t coded;                    // blocks with a non-zero coefficient
    uint32_t acCoded;                  // of them, the blocks with one other than the DC
    // The SP form keeps the levels unscaled, raster order: luma and chroma
    // AC blocks, and the chroma DC levels c0..c3 of each component.
    int32_t spLevels[H264_MB_BLOCKS][16];
    int32_t spChromaDc[2][4];
    bool spLevelsUsed;
    uint8_t pcm[384];  // I_PCM samples: luma, Cb, Cr, row by row
};

// Clears what the previous macroblock left in the residual.
void ResetResidual(H264MbResidual* residual);

// Reads coded_block_pattern (except for Intra_16x16), mb_qp_delta when
// present and every coded block into residual, and updates the slice's QP,
// the record's qp, cbp, cbp_blk and non-zero counts. 1, or -10 for an element
// that cannot be read or an mb_qp_delta outside -26 .. 25.
int32_t ReadCbpAndCoefficients(H264MbContext& c, IH264SyntaxReader* reader, H264MbResidual* residual);

// QP'C of a QP'Y with the chroma offset.
inline int32_t ChromaQp(int32_t qp, int32_t chromaQpIndexOffset)
{
    const int32_t i = qp + chromaQpIndexOffset;
    return ChromaQpTable[i < 0 ? 0 : i > 51 ? 51 : i];
}
