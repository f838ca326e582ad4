/*
 * Checks the inverse scaling, the inverse transforms and the SP and SI reconstruction of
 * H264Transform.h against matrix-form references written out here. The random tests draw from
 * fixed seeds, so a failure repeats with the same run number, and ASSERT ends the test at the
 * first mismatch. The references build on each other: ReferenceSP transforms the prediction with
 * Forward, quantises with W and hands the result to Back, which scales with NormAdjust and ends in
 * ReferenceInverse and Clip1. The chroma test repeats these steps itself, because its DC values
 * pass through an extra 2x2 transform.
 */
#include "H264Transform.h"
#include "H264Sps.h"
#include "H264Tables.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The standard's equations, written out with matrices indexed [row][column].

int Clip1(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// normAdjust4x4(m, i, j): v0 for both even, v1 for both odd, v2 otherwise.
int NormAdjust(int m, int i, int j)
{
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    if (i % 2 == 0 && j % 2 == 0)
        return v[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return v[m][1];
    return v[m][2];
}

// The inverse transform: rows, then columns, then (h + 32) >> 6.
void ReferenceInverse(const int d[4][4], int r[4][4])
{
    int f[4][4], h[4][4];
    // Halving with >> 1 floors and drops a bit, so running columns before rows could change the
    // low bits of the result. A lone DC of -200 fills row 0 of f, then all of h.
    for (int i = 0; i < 4; ++i) {
        int e0 = d[i][0] + d[i][2];
        int e1 = d[i][0] - d[i][2];
        int e2 = (d[i][1] >> 1) - d[i][3];
        int e3 = d[i][1] + (d[i][3] >> 1);
        f[i][0] = e0 + e3;
        f[i][1] = e1 + e2;
        f[i][2] = e1 - e2;
        f[i][3] = e0 - e3;
    }
    for (int j = 0; j < 4; ++j) {
        int g0 = f[0][j] + f[2][j];
        int g1 = f[0][j] - f[2][j];
        int g2 = (f[1][j] >> 1) - f[3][j];
        int g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3;
        h[1][j] = g1 + g2;
        h[2][j] = g1 - g2;
        h[3][j] = g0 - g3;
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i][j] = (h[i][j] + 32) >> 6;
}

TEST(H264Transform, InverseTransformAddsTheResidualAndClips)
{
    std::mt19937 rng(8512);
    for (int run = 0; run < 20000; ++run) {
        // The ranges are -32768..32767, -2048..2047 and -128..127. The widest fills int16_t and
        // drives samples into the clip; the narrowest gives small residuals that leave many
        // samples unclipped.
        int range = run % 3 == 0 ? 65536 : run % 3 == 1 ? 4096 : 256;
        int d[4][4];
        int16_t d16[16];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                // The remainder is cast to int before the subtraction, which would otherwise wrap
                // in unsigned arithmetic.
                d[i][j] = (int)(rng() % (uint32_t)range) - range / 2;
                if (rng() % 3 == 0)
                    d[i][j] = 0;
                d16[4 * i + j] = (int16_t)d[i][j];
            }
        // Six rows of 8 with the block at row 1, column 2 leave a border on all four sides.
        uint8_t plane[6 * 8];
        for (uint8_t& s : plane)
            s = (uint8_t)rng();
        // ReconstructBlock4x4 adds to the samples in place, so the prediction is saved before the
        // call.
        uint8_t pred[16];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                pred[4 * i + j] = plane[(1 + i) * 8 + 2 + j];
        ReconstructBlock4x4(d16, plane + 8 + 2, 8);
        int r[4][4];
        ReferenceInverse(d, r);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ(Clip1(pred[4 * i + j] + r[i][j]), plane[(1 + i) * 8 + 2 + j]) << run;
        // Nothing around the block changes.
        uint8_t before = plane[0];
        ReconstructBlock4x4Dc(0, plane + 8 + 2, 8);
        EXPECT_EQ(before, plane[0]);
    }
    // Only a DC: the same residual everywhere.
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = (uint8_t)(100 + i);
    // Both functions write in place and must start from the same samples.
    uint8_t copy[16];
    memcpy(copy, block, 16);
    int16_t d16[16] = {-200};
    ReconstructBlock4x4(d16, block, 4);
    ReconstructBlock4x4Dc(-200, copy, 4);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(100 + i - 3, block[i]);  // (-200 + 32) >> 6 = -3
        EXPECT_EQ(block[i], copy[i]);
    }
}

TEST(H264Transform, LevelScalingFollowsBothBranches)
{
    std::mt19937 rng(85121);
    int32_t flat[6][16];
    // A null matrix acts as weight 16 at every position, which is why the table is expected to
    // hold 16 * NormAdjust.
    BuildLevelScale4x4(nullptr, flat);
    int32_t weighted[6][16];
    BuildLevelScale4x4(Default_4x4_Intra, weighted);
    for (int run = 0; run < 20000; ++run) {
        int level = (int)(rng() % 4001) - 2000;
        int qp = (int)(rng() % 52);
        int pos = (int)(rng() % 16);
        // pos counts along rows, and the same index is used for the level scale tables and for
        // Default_4x4_Intra.
        int i = pos / 4, j = pos % 4;
        // Flat: (level * v) << (qP / 6).
        int expected = level * NormAdjust(qp % 6, i, j) * (1 << (qp / 6));
        // The largest product, 2000 * 29 * 256 = 14848000, fits int, so the clamp sees the exact
        // value.
        expected = expected < -32768 ? -32768 : expected > 32767 ? 32767 : expected;
        ASSERT_EQ(16 * NormAdjust(qp % 6, i, j), flat[qp % 6][pos]);
        ASSERT_EQ(expected, ScaleLevel4x4(level, flat[qp % 6][pos], qp)) << level << " " << qp << " " << pos;
        // With a scaling matrix, the scaling formula as written.
        int ls = Default_4x4_Intra[pos] * NormAdjust(qp % 6, i, j);
        // Multiplying by a power of two replaces a left shift, which is undefined for negative
        // values before C++20. Below qP 24 the shift goes right with rounding: level 3 at qP 6
        // with ls 160 gives (480 + 4) >> 3 = 60, equal to the flat formula's 3 * 10 * 2.
        int64_t w = qp >= 24 ? (int64_t)level * ls * (1 << (qp / 6 - 4))
                             : ((int64_t)level * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
        w = w < -32768 ? -32768 : w > 32767 ? 32767 : w;
        ASSERT_EQ(w, ScaleLevel4x4(level, weighted[qp % 6][pos], qp)) << level << " " << qp << " " << pos;
    }
    // Damaged levels saturate instead of wrapping.
    EXPECT_EQ(32767, ScaleLevel4x4(1 << 20, flat[5][5], 51));
    // flat[5][5] is 16 * 29 = 464, so at qP 51 the magnitude is 2^20 * 464 * 16 = 7784628224. That
    // exceeds 32 bits, and a 32-bit product would wrap before it could be clamped.
    EXPECT_EQ(-32768, ScaleLevel4x4(-(1 << 20), flat[5][5], 51));
}

TEST(H264Transform, BlockScalingPlacesByScan)
{
    int32_t flat[6][16];
    BuildLevelScale4x4(nullptr, flat);
    // Distinct levels 1 to 16 reveal which scan position landed where.
    int32_t levels[16];
    for (int k = 0; k < 16; ++k)
        levels[k] = k + 1;
    int16_t d[16];
    ScaleBlock4x4(levels, 16, 0, ZigZag4x4, flat[0], 0, d);
    // Scan position 2 of the zig-zag is (x 0, y 1); of the field scan (x 1, y 0).
    EXPECT_EQ(1 * 10, d[0]);
    // The table entry is 16 * 13 = 208, and at qP 0 the scaling gives (2 * 208 + 8) >> 4 = 26.
    EXPECT_EQ(2 * 13, d[1]);
    EXPECT_EQ(3 * 13, d[4]);
    ScaleBlock4x4(levels, 16, 0, FieldScan4x4, flat[0], 0, d);
    EXPECT_EQ(2 * 13, d[4]);
    EXPECT_EQ(3 * 13, d[1]);
    // AC blocks: levels from scan position 1, the DC kept.
    d[0] = 1234;
    ScaleBlock4x4(levels, 15, 1, ZigZag4x4, flat[0], 6, d);
    EXPECT_EQ(1234, d[0]);
    EXPECT_EQ(1 * 13 * 2, d[1]);  // scan position 1 holds levels[0]; qP 6 doubles
    EXPECT_EQ(15 * 16 * 2, d[15]);
    // Unscaled placement: the same positions.
    int32_t c[16];
    InverseScan4x4(levels, 16, 0, FieldScan4x4, c);
    EXPECT_EQ(2, c[4]);
    EXPECT_EQ(3, c[1]);
    EXPECT_EQ(16, c[15]);
    InverseScan4x4(levels, 15, 1, ZigZag4x4, c);
    // The call before left 1 in c[0]. InverseScan4x4 clears a DC it is not given, whereas
    // ScaleBlock4x4 keeps the one already in d.
    EXPECT_EQ(0, c[0]);
    EXPECT_EQ(1, c[1]);
    EXPECT_EQ(2, c[4]);
    // Zero levels clear their positions.
    int32_t zeros[16] = {};
    // d still holds the scaled levels from above, so this fails if zero levels are skipped instead
    // of written.
    ScaleBlock4x4(zeros, 15, 1, ZigZag4x4, flat[0], 6, d);
    for (int k = 1; k < 16; ++k)
        EXPECT_EQ(0, d[k]);
}

TEST(H264Transform, LumaAndChromaDcTransforms)
{
    std::mt19937 rng(8510);
    for (int run = 0; run < 5000; ++run) {
        int qp = (int)(rng() % 52);
        int c[4][4];
        int32_t c32[16];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                c[i][j] = (int)(rng() % 401) - 200;
                c32[4 * i + j] = c[i][j];
            }
        const int a[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
        int f[4][4] = {};
        // Computes a * c * a; a is symmetric, so no transposed copy is needed. The magnitude of f
        // stays within 16 * 200 = 3200.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k)
                    for (int l = 0; l < 4; ++l)
                        f[i][j] += a[i][k] * c[k][l] * a[l][j];
        int ls = 16 * NormAdjust(qp % 6, 0, 0);
        int16_t dcY[16];
        InverseLumaDC(c32, qp, ls, dcY);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                // Two more bits are dropped than for ordinary coefficients, so the left-shifting
                // branch starts at qP 36 instead of 24.
                int64_t v = qp >= 36 ? (int64_t)f[i][j] * ls * (1 << (qp / 6 - 6))
                                     : ((int64_t)f[i][j] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
                v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
                ASSERT_EQ(v, dcY[4 * i + j]) << run;
            }

        int cc[2][2], fc[2][2] = {};
        int32_t cc32[4];
        for (int i = 0; i < 4; ++i) {
            cc[i / 2][i % 2] = (int)(rng() % 401) - 200;
            cc32[i] = cc[i / 2][i % 2];
        }
        const int b[2][2] = {{1, 1}, {1, -1}};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k)
                    for (int l = 0; l < 2; ++l)
                        fc[i][j] += b[i][k] * cc[k][l] * b[l][j];
        int16_t dcC[4];
        // Both the table row and the shift must come from the mapped value, not from qp.
        int qpc = ChromaQpTable[qp];
        int lsc = 16 * NormAdjust(qpc % 6, 0, 0);
        InverseChromaDC420(cc32, qpc, lsc, dcC);
        for (int i = 0; i < 4; ++i) {
            // There is no rounding term, so negative values floor: f = -1 with lsc 176 at QP'c 1
            // gives -352 >> 5 when the power were 2, but here the power is 1 and -176 >> 5 = -6,
            // while +176 gives 5.
            int64_t v = ((int64_t)fc[i / 2][i % 2] * lsc * (1 << (qpc / 6))) >> 5;
            v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
            ASSERT_EQ(v, dcC[i]) << run;
        }
    }
    // Chroma DC levels 1, 0, 0, 0 at QP'c 0: (10 x 1) >> 1 everywhere.
    const int32_t one[4] = {1, 0, 0, 0};
    int16_t dcC[4];
    InverseChromaDC420(one, 0, 160, dcC);
    for (int16_t v : dcC)
        EXPECT_EQ(5, v);
    // A single luma DC level at qP 28: every block gets the same DC.
    int32_t single[16] = {3};
    int16_t dcY[16];
    // Row 28 % 6 = 4 has weight 16 at even positions, hence 16 * 16; the result is 770 >> 2 = 192.
    InverseLumaDC(single, 28, 16 * 16, dcY);  // qP / 6 = 4: (f * 256 + 2) >> 2
    for (int16_t v : dcY)
        EXPECT_EQ((3 * 256 + 2) >> 2, v);
}

// SP and SI reconstruction written out: the prediction's forward transform,
// the residual's scaling into its domain, quantisation with QS, and the
// ordinary scaling and inverse transform with QS.
const int kW[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                      {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};

// At each position NormAdjust * A * W is close to 2^21, for example 10 * 16 * 13107 = 2097120
// against 2097152. The shifts by 6 and 15 in ReferenceSP therefore cancel the three factors when
// qp equals qs.
int W(int m, int i, int j)
{
    return (i % 2 == 0 && j % 2 == 0) ? kW[m][0] : (i % 2 && j % 2) ? kW[m][1] : kW[m][2];
}

// Brings a scaled level to the magnitude of Forward's output. A DC level of 1 at qP 0 adds 10 / 64
// per sample, 2.5 over 16 samples, and 10 * 16 / 64 is also 2.5.
int A(int i, int j)
{
    return (i % 2 == 0 && j % 2 == 0) ? 16 : (i % 2 && j % 2) ? 25 : 20;
}

int Sign(int v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

void Forward(const uint8_t* p, int stride, int c[4][4])
{
    // The result is t * p * transpose(t); t is not symmetric, hence t[j][l] in the sum. A flat
    // block of 77 gives c[0][0] = 16 * 77 = 1232 and zeros elsewhere.
    const int t[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            int s = 0;
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < 4; ++l)
                    s += t[i][k] * p[k * stride + l] * t[j][l];
            c[i][j] = s;
        }
}

// Turns quantised coefficients into samples. No prediction is added, because the coefficients
// already contain it.
void Back(const int c[4][4], int qs, uint8_t* dst, int stride, bool dcGiven, int dc)
{
    int d[4][4], r[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // Scaled coefficients are kept in 16 bits.
            int v = c[i][j] * NormAdjust(qs % 6, i, j) * (1 << (qs / 6));
            d[i][j] = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
        }
    // dc arrives already scaled, so it replaces the entry after the scaling loop.
    if (dcGiven)
        d[0][0] = dc;
    ReferenceInverse(d, r);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            dst[i * stride + j] = (uint8_t)Clip1(r[i][j]);
}

void ReferenceSP(const uint8_t* pred, int stride, const int32_t levels[16], int qp, int qs, bool si, uint8_t* dst)
{
    int cp[4][4], c[4][4];
    Forward(pred, stride, cp);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            int shift = 15 + qs / 6;
            // For SI the prediction is quantised alone and the level is added in the quantised
            // domain, so qp plays no part.
            if (si) {
                c[i][j] = levels[4 * i + j] +
                          Sign(cp[i][j]) * ((abs(cp[i][j]) * W(qs % 6, i, j) + (1 << (shift - 1))) >> shift);
                continue;
            }
            // For SP the residual joins the prediction before quantisation, and the >> 6 floors
            // negative residuals.
            int cs = cp[i][j] + ((levels[4 * i + j] * NormAdjust(qp % 6, i, j) * A(i, j) * (1 << (qp / 6))) >> 6);
            // The magnitude is rounded and the sign restored afterwards, so values of either sign
            // round alike; shifting a negative value would floor it.
            c[i][j] = Sign(cs) * ((abs(cs) * W(qs % 6, i, j) + (1 << (shift - 1))) >> shift);
        }
    // stride applies to pred only; dst is written as a packed 4x4 block.
    Back(c, qs, dst, 4, false, 0);
}

TEST(H264Transform, SpAndSiBlocks)
{
    std::mt19937 rng(86);
    for (int run = 0; run < 3000; ++run) {
        uint8_t pred[16];
        for (uint8_t& p : pred)
            p = (uint8_t)rng();
        int32_t levels[16];
        for (int32_t& l : levels)
            l = (rng() % 3) ? 0 : (int)(rng() % 21) - 10;
        // qp and qs are drawn independently, so mixing them up shows as a mismatch.
        int qp = (int)(rng() % 52), qs = (int)(rng() % 52);
        uint8_t expected[16], got[16];
        ReferenceSP(pred, 4, levels, qp, qs, false, expected);
        ReconstructBlockSP(pred, 4, levels, qp, qs, got, 4);
        ASSERT_EQ(0, memcmp(expected, got, 16)) << "SP " << run;
        ReferenceSP(pred, 4, levels, qp, qs, true, expected);
        ReconstructBlockSI(pred, 4, levels, qs, got, 4);
        ASSERT_EQ(0, memcmp(expected, got, 16)) << "SI " << run;
    }
    // Without residual and with a fine QS a flat prediction comes back.
    uint8_t flat[16];
    memset(flat, 77, 16);
    int32_t none[16] = {};
    uint8_t out[16];
    // The DC 1232 quantises to (1232 * 8192 + 16384) >> 15 = 308, scales back to 308 * 16 = 4928,
    // and (4928 + 32) >> 6 = 77.
    ReconstructBlockSP(flat, 4, none, 20, 4, out, 4);
    for (uint8_t v : out)
        EXPECT_EQ(77, v);
}

TEST(H264Transform, SpAndSiChroma)
{
    std::mt19937 rng(862);
    for (int run = 0; run < 2000; ++run) {
        uint8_t pred[64];
        for (uint8_t& p : pred)
            p = (uint8_t)rng();
        // Entry 0 of each ac block is random too, yet the reference ignores it: the DC comes from
        // dcLevels alone.
        int32_t dcLevels[4], ac[4][16];
        for (int32_t& l : dcLevels)
            l = (rng() % 2) ? 0 : (int)(rng() % 11) - 5;
        for (auto& block : ac)
            for (int32_t& l : block)
                l = (rng() % 3) ? 0 : (int)(rng() % 11) - 5;
        int qp = (int)(rng() % 40), qs = (int)(rng() % 40);
        bool si = rng() & 1;

        // Reference: per block forward transforms; DC through the 2x2
        // transform with shifts 5 (residual) and 16 (quantisation).
        int cp[4][4][4];
        // Block b starts at row 4 * (b / 2), column 4 * (b % 2), so block 3 begins at offset 36.
        for (int b = 0; b < 4; ++b)
            Forward(pred + (b / 2) * 32 + (b % 2) * 4, 8, cp[b]);
        int dcp[4] = {cp[0][0][0] + cp[1][0][0] + cp[2][0][0] + cp[3][0][0],
                      cp[0][0][0] - cp[1][0][0] + cp[2][0][0] - cp[3][0][0],
                      cp[0][0][0] + cp[1][0][0] - cp[2][0][0] - cp[3][0][0],
                      cp[0][0][0] - cp[1][0][0] - cp[2][0][0] + cp[3][0][0]};
        int dc[4];
        // One bit more than for AC, since the 2x2 transform sums four DCs: a flat 77 gives 4 *
        // 1232 = 4928.
        int shift = 16 + qs / 6;
        for (int i = 0; i < 4; ++i) {
            if (si) {
                dc[i] = dcLevels[i] + Sign(dcp[i]) * ((abs(dcp[i]) * kW[qs % 6][0] + (1 << (shift - 1))) >> shift);
                continue;
            }
            int s = dcp[i] + ((dcLevels[i] * NormAdjust(qp % 6, 0, 0) * 16 * (1 << (qp / 6))) >> 5);
            dc[i] = Sign(s) * ((abs(s) * kW[qs % 6][0] + (1 << (shift - 1))) >> shift);
        }
        // The same 2x2 transform run again undoes the first up to a factor of 4, which the scaling
        // shifts absorb.
        int f[4] = {dc[0] + dc[1] + dc[2] + dc[3], dc[0] - dc[1] + dc[2] - dc[3], dc[0] + dc[1] - dc[2] - dc[3],
                    dc[0] - dc[1] - dc[2] + dc[3]};
        uint8_t expected[64];
        for (int b = 0; b < 4; ++b) {
            int c[4][4];
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    int s15 = 15 + qs / 6;
                    // A placeholder; Back overwrites it with dcValue.
                    if (i == 0 && j == 0) {
                        c[i][j] = 0;
                        continue;
                    }
                    int l = ac[b][4 * i + j];
                    if (si) {
                        c[i][j] =
                            l + Sign(cp[b][i][j]) * ((abs(cp[b][i][j]) * W(qs % 6, i, j) + (1 << (s15 - 1))) >> s15);
                        continue;
                    }
                    int s = cp[b][i][j] + ((l * NormAdjust(qp % 6, i, j) * A(i, j) * (1 << (qp / 6))) >> 6);
                    c[i][j] = Sign(s) * ((abs(s) * W(qs % 6, i, j) + (1 << (s15 - 1))) >> s15);
                }
            // For a flat 77 at qs 4, dc[0] is 616, and 616 * 16 * 16 >> 5 = 4928, the same DC as
            // in the luma case.
            int dcValue = (f[b] * 16 * NormAdjust(qs % 6, 0, 0) * (1 << (qs / 6))) >> 5;
            Back(c, qs, expected + (b / 2) * 32 + (b % 2) * 4, 8, true, dcValue);
        }
        uint8_t got[64];
        ReconstructChromaSP(pred, 8, dcLevels, ac, qp, qs, si, got, 8);
        ASSERT_EQ(0, memcmp(expected, got, 64)) << run << (si ? " SI" : " SP");
    }
}

// SignOf gives the magnitude of its first argument the sign of the second, and a zero second
// argument counts as negative, unlike Sign above, which returns 0 for 0.
TEST(H264Transform, SignOf)
{
    EXPECT_EQ(5, SignOf(-5, 1));
    EXPECT_EQ(-5, SignOf(5, -1));
    EXPECT_EQ(-5, SignOf(5, 0));
}

}  // namespace
