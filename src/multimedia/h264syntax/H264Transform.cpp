/*
 * Turns coefficient levels into 8-bit samples, for normal residuals and for SP and SI macroblocks.
 * On the normal path levels are scaled into a block, DC values come from their own second
 * transform, and the inverse transform is added to the prediction already standing in the
 * destination. On the SP and SI path the prediction is itself transformed, joined with the levels,
 * quantised and rebuilt, and the result overwrites the destination. The functions keep no state:
 * callers pass scaling factors and carry DC values from one step to the next.
 */
#include "H264Transform.h"
#include "H264Tables.h"

namespace {

// Clamps instead of letting the cast wrap: 40000 becomes 32767, not a negative number.
inline int16_t Saturate16(int64_t v)
{
    return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

inline uint8_t Clip255(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Quantisation factors of SP and SI decoding by qS % 6 and position class
// (both coordinates even, both odd, other): round(2^21 / (v * A)).
const int32_t kQuantSP[6][3] = {
    {13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
    {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559},
};

inline int32_t PositionClass(int32_t pos)
{
    // Position 10 (column 2, row 2) is class 0, position 5 (1, 1) is class 1 and position 1
    // (column 1, row 0) is class 2.
    const int32_t x = pos & 3, y = pos >> 2;
    return ((x | y) & 1) == 0 ? 0 : (x & y & 1) ? 1 : 2;
}

// A(pos) of the forward transform's norms: 16, 25 or 20.
inline int32_t NormProduct(int32_t pos)
{
    // The order must match the classes of PositionClass, as must the columns of kQuantSP.
    static const int32_t a[3] = {16, 25, 20};
    return a[PositionClass(pos)];
}

// The inverse transform without the final rounding shift: h.
void InverseCore(const int16_t d[16], int32_t h[16])
{
    // Rows are transformed first, then columns. The halving shifts drop low bits, so swapping the
    // passes could change results. The output is 64 times too large, and callers apply (h + 32) >>
    // 6: a block with only d[0] = 64 gives 64 everywhere, thus 1 per sample.
    int32_t f[16];
    for (int32_t i = 0; i < 4; ++i) {
        const int16_t* row = d + 4 * i;
        const int32_t e0 = row[0] + row[2];
        const int32_t e1 = row[0] - row[2];
        const int32_t e2 = (row[1] >> 1) - row[3];
        const int32_t e3 = row[1] + (row[3] >> 1);
        f[4 * i + 0] = e0 + e3;
        f[4 * i + 1] = e1 + e2;
        f[4 * i + 2] = e1 - e2;
        f[4 * i + 3] = e0 - e3;
    }
    for (int32_t j = 0; j < 4; ++j) {
        const int32_t g0 = f[j] + f[8 + j];
        const int32_t g1 = f[j] - f[8 + j];
        const int32_t g2 = (f[4 + j] >> 1) - f[12 + j];
        const int32_t g3 = f[4 + j] + (f[12 + j] >> 1);
        h[j] = g0 + g3;
        h[4 + j] = g1 + g2;
        h[8 + j] = g1 - g2;
        h[12 + j] = g0 - g3;
    }
}

// The forward core transform of a 4x4 sample block: T p T^T.
void ForwardCore(const uint8_t* p, int32_t stride, int32_t c[16])
{
    // Works in whole numbers without rounding. A flat block of value 100 gives c[0] = 1600 and
    // zeros elsewhere.
    int32_t t[16];
    for (int32_t y = 0; y < 4; ++y) {
        const uint8_t* row = p + y * stride;
        const int32_t s03 = row[0] + row[3], d03 = row[0] - row[3];
        const int32_t s12 = row[1] + row[2], d12 = row[1] - row[2];
        t[4 * y + 0] = s03 + s12;
        t[4 * y + 1] = 2 * d03 + d12;
        t[4 * y + 2] = s03 - s12;
        t[4 * y + 3] = d03 - 2 * d12;
    }
    for (int32_t x = 0; x < 4; ++x) {
        const int32_t s03 = t[x] + t[12 + x], d03 = t[x] - t[12 + x];
        const int32_t s12 = t[4 + x] + t[8 + x], d12 = t[4 + x] - t[8 + x];
        c[x] = s03 + s12;
        c[4 + x] = 2 * d03 + d12;
        c[8 + x] = s03 - s12;
        c[12 + x] = d03 - 2 * d12;
    }
}

// Sign(v) * ((|v| * factor + round) >> shift).
inline int32_t Quantise(int32_t v, int32_t factor, int32_t shift)
{
    // Rounding is done on the magnitude and the sign put back, so v and -v give mirrored results.
    // With factor 13107 and shift 15, 1600 becomes 640. The product needs 64 bits.
    const int64_t m = v < 0 ? -(int64_t)v : v;
    const int32_t q = (int32_t)((m * factor + ((int64_t)1 << (shift - 1))) >> shift);
    return SignOf(q, v);
}

// Levels of the SP form: the prediction's coefficients plus the residual
// scaled with qp, quantised with qs. For a chroma AC block the DC position is
// skipped (firstPos 1).
void QuantiseSP(const int32_t cPred[16], const int32_t levels[16], int32_t qp, int32_t qs, int32_t firstPos,
                int32_t out[16])
{
    // Entries of out below firstPos are not written; a caller that starts at 1 must supply the DC
    // by another way.
    for (int32_t pos = firstPos; pos < 16; ++pos) {
        // Brings the level to the scale of the forward transform. At qp 24 and position 0 a level
        // of 1 gives 10 * 16 * 16 >> 6 = 40. Multiplying by a power of two avoids a left shift of
        // a negative value.
        const int64_t residual =
            ((int64_t)levels[pos] * NormAdjust4x4[qp % 6][pos] * NormProduct(pos) * ((int64_t)1 << (qp / 6))) >> 6;
        const int64_t s = cPred[pos] + residual;
        // Limits the 64-bit sum so that the cast to 32 bits keeps its value.
        const int32_t clipped = (int32_t)(s < -0x3FFFFFFF ? -0x3FFFFFFF : s > 0x3FFFFFFF ? 0x3FFFFFFF : s);
        out[pos] = Quantise(clipped, kQuantSP[qs % 6][PositionClass(pos)], 15 + qs / 6);
    }
}

// Levels of the SI form: the prediction quantised with qs plus the levels.
void QuantiseSI(const int32_t cPred[16], const int32_t levels[16], int32_t qs, int32_t firstPos, int32_t out[16])
{
    // Here the levels are already in steps of qs, so they are added after the prediction is
    // quantised and no qp is needed.
    for (int32_t pos = firstPos; pos < 16; ++pos)
        out[pos] = levels[pos] + Quantise(cPred[pos], kQuantSP[qs % 6][PositionClass(pos)], 15 + qs / 6);
}

// Scales levels with qs (flat) and writes the inverse transform, clipped.
void StoreLevels(const int32_t levels[16], int32_t qs, int32_t firstPos, int16_t dc, uint8_t* dst, int32_t stride)
{
    // dc arrives already scaled and goes in unchanged, so firstPos has to be 1; with 0 the loop
    // would overwrite it.
    int16_t d[16];
    d[0] = dc;
    for (int32_t pos = firstPos; pos < 16; ++pos)
        d[pos] = ScaleLevel4x4(levels[pos], 16 * NormAdjust4x4[qs % 6][pos], qs);
    int32_t h[16];
    InverseCore(d, h);
    // Stores rather than adds, because the prediction is already contained in the levels.
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            dst[y * stride + x] = Clip255((h[4 * y + x] + 32) >> 6);
}

inline int32_t ClipQp(int32_t qp)
{
    // Keeps qp % 6 a valid table row and the shifts by qp / 6 within range.
    return qp < 0 ? 0 : qp > 51 ? 51 : qp;
}

}  // namespace

// Row m serves the qP values with qP % 6 == m. A null weightScale means flat weights of 16, which
// makes entry [0][0] 16 * 10 = 160. The weights must be in raster order.
void BuildLevelScale4x4(const uint8_t* weightScale, int32_t levelScale[6][16])
{
    for (int32_t m = 0; m < 6; ++m)
        for (int32_t pos = 0; pos < 16; ++pos)
            levelScale[m][pos] = (weightScale ? weightScale[pos] : 16) * NormAdjust4x4[m][pos];
}

// levelScale must come from the row for qP % 6; only qP / 6 is applied here. For level 3 and
// factor 160, qP 28 gives 480, while qP 12 gives (480 + 2) >> 2 = 120. Unlike in the DC functions,
// qP is not clipped.
int16_t ScaleLevel4x4(int32_t level, int32_t levelScale, int32_t qP)
{
    const int64_t product = (int64_t)level * levelScale;
    const int32_t qp6 = qP / 6;
    if (qp6 >= 4)
        return Saturate16(product * ((int64_t)1 << (qp6 - 4)));
    return Saturate16((product + (1 << (3 - qp6))) >> (4 - qp6));
}

void ScaleBlock4x4(const int32_t* coeffLevel, int32_t count, int32_t startIdx, const uint8_t* scan,
                   const int32_t* levelScale, int32_t qP, int16_t d[16])
{
    // With startIdx 1 the DC entry is left alone, so a DC value put there by the caller survives,
    // whether written before or after this call.
    for (int32_t k = startIdx; k < 16; ++k)
        d[scan[k]] = 0;
    // The second condition stops at the last scan position even if count is too large for the
    // start index.
    for (int32_t k = 0; k < count && startIdx + k < 16; ++k) {
        if (coeffLevel[k]) {
            const int32_t pos = scan[startIdx + k];
            d[pos] = ScaleLevel4x4(coeffLevel[k], levelScale[pos], qP);
        }
    }
}

// Only reorders, without scaling, and clears all 16 entries, including those before startIdx. This
// is the raster form that the DC transforms and the SP and SI functions take.
void InverseScan4x4(const int32_t* coeffLevel, int32_t count, int32_t startIdx, const uint8_t* scan, int32_t c[16])
{
    for (int32_t pos = 0; pos < 16; ++pos)
        c[pos] = 0;
    for (int32_t k = 0; k < count && startIdx + k < 16; ++k)
        c[scan[startIdx + k]] = coeffLevel[k];
}

void InverseLumaDC(const int32_t c[16], int32_t qP, int32_t levelScale00, int16_t dcY[16])
{
    // f = A c A with A the 4x4 Hadamard matrix (its rows 1 1 1 1, 1 1 -1 -1,
    // 1 -1 -1 1, 1 -1 1 -1).
    int64_t t[16], f[16];
    for (int32_t i = 0; i < 4; ++i) {
        const int32_t* row = c + 4 * i;
        const int64_t s01 = (int64_t)row[0] + row[1], d01 = (int64_t)row[0] - row[1];
        const int64_t s23 = (int64_t)row[2] + row[3], d23 = (int64_t)row[2] - row[3];
        t[4 * i + 0] = s01 + s23;
        t[4 * i + 1] = s01 - s23;
        t[4 * i + 2] = d01 - d23;
        t[4 * i + 3] = d01 + d23;
    }
    for (int32_t j = 0; j < 4; ++j) {
        const int64_t s01 = t[j] + t[4 + j], d01 = t[j] - t[4 + j];
        const int64_t s23 = t[8 + j] + t[12 + j], d23 = t[8 + j] - t[12 + j];
        f[j] = s01 + s23;
        f[4 + j] = s01 - s23;
        f[8 + j] = d01 - d23;
        f[12 + j] = d01 + d23;
    }
    // levelScale00 was chosen by the caller and does not follow this clipping, so it should belong
    // to the clipped qP.
    qP = ClipQp(qP);
    const int32_t qp6 = qP / 6;
    // A lone c[0] of 1 spreads to all 16 outputs: with factor 160 and qP 24 each becomes (160 + 2)
    // >> 2 = 40. The results are ready to be d[0] of their blocks and must not be scaled again.
    for (int32_t i = 0; i < 16; ++i) {
        const int64_t v = f[i] * levelScale00;
        dcY[i] = Saturate16(qp6 >= 6 ? v * ((int64_t)1 << (qp6 - 6)) : (v + (1 << (5 - qp6))) >> (6 - qp6));
    }
}

// The 2x2 counterpart of InverseLumaDC, with the blocks in raster order. The final shift has no
// rounding term: c[0] = 1 with factor 160 at qP 12 gives 160 * 4 >> 5 = 20 for all four.
void InverseChromaDC420(const int32_t c[4], int32_t qP, int32_t levelScale00, int16_t dcC[4])
{
    const int64_t s01 = (int64_t)c[0] + c[1], d01 = (int64_t)c[0] - c[1];
    const int64_t s23 = (int64_t)c[2] + c[3], d23 = (int64_t)c[2] - c[3];
    const int64_t f[4] = {s01 + s23, d01 + d23, s01 - s23, d01 - d23};
    qP = ClipQp(qP);
    for (int32_t i = 0; i < 4; ++i)
        dcC[i] = Saturate16(((f[i] * levelScale00) * ((int64_t)1 << (qP / 6))) >> 5);
}

// The destination must hold the prediction before the call, since the residual is added to it in
// place.
void ReconstructBlock4x4(const int16_t d[16], uint8_t* dst, int32_t stride)
{
    int32_t h[16];
    InverseCore(d, h);
    for (int32_t y = 0; y < 4; ++y) {
        uint8_t* row = dst + y * stride;
        for (int32_t x = 0; x < 4; ++x)
            row[x] = Clip255(row[x] + ((h[4 * y + x] + 32) >> 6));
    }
}

void ReconstructBlock4x4Dc(int32_t dc, uint8_t* dst, int32_t stride)
{
    // With only a DC coefficient the inverse transform has the same value everywhere, so one
    // rounded number replaces it; the result equals that of ReconstructBlock4x4.
    const int32_t r = (dc + 32) >> 6;
    for (int32_t y = 0; y < 4; ++y) {
        uint8_t* row = dst + y * stride;
        for (int32_t x = 0; x < 4; ++x)
            row[x] = Clip255(row[x] + r);
    }
}

// At qs 0 with zero levels a flat prediction of 100 passes through 1600, level 640 and scaled DC
// 6400 back to 100. The prediction is read completely before anything is stored, so pred and dst
// may be the same block.
void ReconstructBlockSP(const uint8_t* pred, int32_t predStride, const int32_t levels[16], int32_t qp, int32_t qs,
                        uint8_t* dst, int32_t stride)
{
    int32_t cPred[16], c[16];
    ForwardCore(pred, predStride, cPred);
    QuantiseSP(cPred, levels, ClipQp(qp), ClipQp(qs), 0, c);
    StoreLevels(c, ClipQp(qs), 1, ScaleLevel4x4(c[0], 16 * NormAdjust4x4[ClipQp(qs) % 6][0], ClipQp(qs)), dst, stride);
}

void ReconstructBlockSI(const uint8_t* pred, int32_t predStride, const int32_t levels[16], int32_t qs, uint8_t* dst,
                        int32_t stride)
{
    int32_t cPred[16], c[16];
    ForwardCore(pred, predStride, cPred);
    qs = ClipQp(qs);
    QuantiseSI(cPred, levels, qs, 0, c);
    StoreLevels(c, qs, 1, ScaleLevel4x4(c[0], 16 * NormAdjust4x4[qs % 6][0], qs), dst, stride);
}

// Handles the four 4x4 blocks of one chroma plane together, because their DC coefficients pass
// through a joint 2x2 transform. Entry 0 of each acLevels block is ignored, and qp has no effect
// when si is true.
void ReconstructChromaSP(const uint8_t* pred, int32_t predStride, const int32_t dcLevels[4],
                         const int32_t acLevels[4][16], int32_t qp, int32_t qs, bool si, uint8_t* dst, int32_t stride)
{
    qp = ClipQp(qp);
    qs = ClipQp(qs);
    int32_t cPred[4][16];
    // All four blocks are transformed before the first is stored, which keeps the prediction
    // intact if it shares memory with dst. Block 3 starts at row 4, column 4.
    for (int32_t b = 0; b < 4; ++b)
        ForwardCore(pred + (b >> 1) * 4 * predStride + (b & 1) * 4, predStride, cPred[b]);

    // DC: the 2x2 transform of the blocks' DC coefficients.
    const int32_t p0 = cPred[0][0], p1 = cPred[1][0], p2 = cPred[2][0], p3 = cPred[3][0];
    const int32_t dcPred[4] = {p0 + p1 + p2 + p3, p0 - p1 + p2 - p3, p0 + p1 - p2 - p3, p0 - p1 - p2 + p3};
    const int32_t dcFactor = kQuantSP[qs % 6][0];
    int32_t dc[4];
    for (int32_t i = 0; i < 4; ++i) {
        if (si) {
            // The shift is one larger than for a 4x4 block because the 2x2 transform doubles the
            // scale. Four DCs of 1600 sum to 6400, which at qs 0 becomes level 1280, not 2560.
            dc[i] = dcLevels[i] + Quantise(dcPred[i], dcFactor, 16 + qs / 6);
            continue;
        }
        // The right shift is 5 instead of the 6 in QuantiseSP, again to match the doubled scale of
        // the DC sums.
        const int64_t residual =
            ((int64_t)dcLevels[i] * NormAdjust4x4[qp % 6][0] * NormProduct(0) * ((int64_t)1 << (qp / 6))) >> 5;
        const int64_t s = dcPred[i] + residual;
        dc[i] = Quantise((int32_t)(s < -0x3FFFFFFF  ? -0x3FFFFFFF
                                   : s > 0x3FFFFFFF ? 0x3FFFFFFF
                                                    : s),
                         dcFactor, 16 + qs / 6);
    }
    int16_t dcC[4];
    InverseChromaDC420(dc, qs, 16 * NormAdjust4x4[qs % 6][0], dcC);

    for (int32_t b = 0; b < 4; ++b) {
        int32_t c[16];
        if (si)
            QuantiseSI(cPred[b], acLevels[b], qs, 1, c);
        else
            QuantiseSP(cPred[b], acLevels[b], qp, qs, 1, c);
        // c[0] was not set by the quantisers, and StoreLevels does not read it: the DC comes from
        // the joint transform.
        StoreLevels(c, qs, 1, dcC[b], dst + (b >> 1) * 4 * stride + (b & 1) * 4, stride);
    }
}
