#pragma once
// Scaling of transform coefficient levels, the inverse 4x4 transform with
// the addition to the prediction, the Intra_16x16 luma DC and 4:2:0 chroma
// DC transforms, and the SP and SI reconstruction of one block, for 8-bit
// samples. Blocks are raster arrays (index y * 4 + x); scaled coefficients
// are 16-bit, saturated (conforming streams stay inside that range).
#include <cstdint>

// LevelScale4x4(m, pos) = weightScale(pos) * normAdjust4x4(m, pos) for
// m = qP % 6; weightScale in raster order, or null for flat (16) scaling.
void BuildLevelScale4x4(const uint8_t* weightScale, int32_t levelScale[6][16]);

// One level of a 4x4 block at a position other than the DC of Intra_16x16
// and chroma blocks, with its LevelScale4x4 value and qP.
int16_t ScaleLevel4x4(int32_t level, int32_t levelScale, int32_t qP);

// The levels of one 4x4 block, coeffLevel[k] at scan position startIdx + k
// (k < count, startIdx + count <= 16; scan = ZigZag4x4 or FieldScan4x4),
// scaled into d at their raster positions with levelScale = the LevelScale
// row of qP % 6. Every position from startIdx on is written; with startIdx 1
// d[0] (the DC of the DC transform) is left as it is.
void ScaleBlock4x4(const int32_t* coeffLevel, int32_t count, int32_t startIdx, const uint8_t* scan,
                   const int32_t* levelScale, int32_t qP, int16_t d[16]);

// The levels of one 4x4 block in scan order (as ScaleBlock4x4 takes them)
// placed unscaled at their raster positions in c, all 16 entries written:
// the matrix of the Intra_16x16 DC levels, or the levels of SP and SI blocks.
void InverseScan4x4(const int32_t* coeffLevel, int32_t count, int32_t startIdx, const uint8_t* scan, int32_t c[16]);

// Intra_16x16 DC: c holds the 16 DC levels as a 4x4 matrix (raster, from the
// inverse scan), levelScale00 = LevelScale4x4(qP % 6, 0) of the intra luma
// matrix. dcY[y * 4 + x] is the DC of the luma 4x4 block in block column x,
// row y.
void InverseLumaDC(const int32_t c[16], int32_t qP, int32_t levelScale00, int16_t dcY[16]);

// 4:2:0 chroma DC: c0 .. c3 in raster order (chroma4x4BlkIdx), qP = QP'c and
// levelScale00 of the component's matrix; dcC[i] is the DC of chroma block i.
void InverseChromaDC420(const int32_t c[4], int32_t qP, int32_t levelScale00, int16_t dcC[4]);

// The inverse transform of d, (x + 32) >> 6, added to the prediction that
// dst already holds and clipped to 0 .. 255.
void ReconstructBlock4x4(const int16_t d[16], uint8_t* dst, int32_t stride);
// The same for a block whose only non-zero coefficient is d[0].
void ReconstructBlock4x4Dc(int32_t dc, uint8_t* dst, int32_t stride);

// SP slices, macroblocks other than intra: the prediction pred is
// transformed, the levels (raster, unscaled) are added scaled with qp, the
// sum is quantised and scaled again with qs and transformed back into dst
// (clipped; the prediction is not added again). Luma: qp = QPY, qs = QSY.
void ReconstructBlockSP(const uint8_t* pred, int32_t predStride, const int32_t levels[16], int32_t qp, int32_t qs,
                        uint8_t* dst, int32_t stride);
// SI macroblocks: the prediction quantised with qs plus the levels, scaled
// with qs and transformed back into dst.
void ReconstructBlockSI(const uint8_t* pred, int32_t predStride, const int32_t levels[16], int32_t qs, uint8_t* dst,
                        int32_t stride);
// One 4:2:0 chroma component (8x8) of such a macroblock: the DC levels of
// its four blocks (raster) and their AC levels (raster, [0] unused), qp =
// QPc and qs = QSc; si selects the SI form (qp unused).
void ReconstructChromaSP(const uint8_t* pred, int32_t predStride, const int32_t dcLevels[4],
                         const int32_t acLevels[4][16], int32_t qp, int32_t qs, bool si, uint8_t* dst, int32_t stride);

// a with the sign of b (positive when b > 0).
inline int32_t SignOf(int32_t a, int32_t b)
{
    const int32_t m = a < 0 ? -a : a;
    return b > 0 ? m : -m;
}
