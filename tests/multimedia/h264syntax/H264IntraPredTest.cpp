/*
 * Checks the H.264 intra predictors for 4x4, 16x16 and chroma blocks against a plain per-sample
 * evaluation of the prediction equations, then against a few results worked out by hand. Each
 * random round fills two planes from one seed that differ only at neighbours the mask rules out.
 * The reference reads the first plane, the predictor writes its block into both, and the return
 * codes and samples are compared. A wrong equation shows against the reference, a read of a
 * forbidden neighbour as a difference between the planes. When the reference refuses a mode, only
 * the return codes are compared, since there is no prediction to check.
 */
#include "H264IntraPred.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A plane with the block at (16, 16); the neighbours p[x, y] with x or y = -1
// around it. Positions the prediction may not read get a different value in
// each of two copies, so that reading them shows.
struct Plane
{
    // The block starts 16 samples in from the top and left, so even a 16x16 block keeps a margin
    // of 16 on every side. Coordinates from -16 to 31 therefore stay inside the array.
    static const int kStride = 48;
    uint8_t samples[48 * 48];
    uint8_t* Block() { return samples + 16 * kStride + 16; }
    int P(int x, int y) const { return samples[(16 + y) * kStride + 16 + x]; }
};

// Only plane prediction needs this: the other modes are rounded averages or copies of samples and
// cannot leave 0..255.
int Clip1(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The standard's Intra_4x4 equations, with p[x, -1] for x = 4..7 replaced by
// p[3, -1] when the upper-right samples are not available. -1: refused.
int Reference4x4(const Plane& plane, int mode, uint32_t avail, int pred[4][4])
{
    bool left = avail & INTRA_LEFT, top = avail & INTRA_TOP, corner = avail & INTRA_TOP_LEFT;
    auto p = [&](int x, int y) {
        // The substitution lives here so that the equations below can read up to p[7, -1]
        // regardless of the mask. Without the upper-right samples, Diagonal_Down_Left at (2, 1)
        // reads x = 3, 4 and 5, which all become p[3, -1].
        if (y == -1 && x > 3 && !(avail & INTRA_TOP_RIGHT))
            return plane.P(3, -1);
        return plane.P(x, y);
    };
    if ((mode == 0 || mode == 3 || mode == 7) && !top)
        return -1;
    if ((mode == 1 || mode == 8) && !left)
        return -1;
    // These three modes predict along diagonals that cross the corner, so they read the row above,
    // the left column and p[-1, -1] together.
    if ((mode == 4 || mode == 5 || mode == 6) && !(top && left && corner))
        return -1;
    // DC (mode 2) passes every check, as it has a formula for each combination of edges. On a
    // refusal pred stays unwritten, so the caller must not read it.
    if (mode > 8 || mode < 0)
        return -1;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            int v = 0;
            switch (mode) {
            case 0: v = p(x, -1); break;
            case 1: v = p(-1, y); break;
            case 2:
                if (top && left)
                    v = (p(0, -1) + p(1, -1) + p(2, -1) + p(3, -1) + p(-1, 0) + p(-1, 1) + p(-1, 2) + p(-1, 3) + 4) >>
                        3;
                else if (left)
                    v = (p(-1, 0) + p(-1, 1) + p(-1, 2) + p(-1, 3) + 2) >> 2;
                else if (top)
                    v = (p(0, -1) + p(1, -1) + p(2, -1) + p(3, -1) + 2) >> 2;
                else
                    v = 128;
                break;
            case 3:
                // The general formula would read p[8, -1] here, one past the eight samples above,
                // so p[7, -1] takes that weight too: 1 + 3 = 4, hence the shift by 2.
                if (x == 3 && y == 3)
                    v = (p(6, -1) + 3 * p(7, -1) + 2) >> 2;
                else
                    v = (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
                break;
            case 4:
                // Samples with equal x - y get the same value. One step off the main diagonal the
                // first term is the corner: at (1, 0), x - y - 2 = -1 gives p[-1, -1].
                if (x > y)
                    v = (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
                else if (x < y)
                    v = (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
                else
                    v = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
                break;
            case 5: {
                // z runs from -3 to 6 and picks the filter: even values average two samples of the
                // row above, odd ones weight three. -1 is the filter centred on the corner, and -2
                // and -3 lie wholly on the left side. At (0, 3), z = -3 reads p[-1, 2], p[-1, 1]
                // and p[-1, 0].
                int z = 2 * x - y;
                if (z >= 0 && z % 2 == 0)
                    v = (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
                else if (z >= 0)
                    v = (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
                else if (z == -1)
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                else
                    v = (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
                break;
            }
            case 6: {
                // Mode 5 with x and y exchanged: here z = -2 and -3 are the samples that fall back
                // to the row above. At (3, 0), z = -3 reads p[2, -1], p[1, -1] and p[0, -1].
                int z = 2 * y - x;
                if (z >= 0 && z % 2 == 0)
                    v = (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
                else if (z >= 0)
                    v = (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                else
                    v = (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
                break;
            }
            case 7:
                // Even rows average two samples and odd rows weight three; each pair of rows moves
                // one sample to the right. The furthest read is p[6, -1], at (3, 3).
                if (y == 0 || y == 2)
                    v = (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
                else
                    v = (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
                break;
            case 8: {
                // z runs from 0 to 9, and the left column ends at p[-1, 3]. Below 5 the filters
                // still fit: (2, 1) has z = 4 and averages p[-1, 2] and p[-1, 3]. At 5 the last
                // sample is counted three times, and beyond that it is repeated.
                int z = x + 2 * y;
                if (z < 5 && z % 2 == 0)
                    v = (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
                else if (z < 5)
                    v = (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
                else if (z == 5)
                    v = (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
                else
                    v = p(-1, 3);
                break;
            }
            }
            pred[y][x] = v;
        }
    }
    return 0;
}

// Fills the plane; neighbours that are not available get `poison` values.
void FillPlane(std::mt19937* rng, Plane* plane, int size, uint32_t avail, int topRightWidth, uint32_t poisonSeed)
{
    // Poison has its own generator, so two calls with equal rng states and different poison seeds
    // give planes that agree everywhere except at the disallowed positions.
    std::mt19937 poison(poisonSeed);
    for (uint8_t& s : plane->samples)
        s = (uint8_t)(*rng)();
    auto set = [&](int x, int y, bool allowed) {
        if (!allowed)
            plane->samples[(16 + y) * Plane::kStride + 16 + x] = (uint8_t)poison();
    };
    for (int i = 0; i < size; ++i) {
        set(-1, i, avail & INTRA_LEFT);
        set(i, -1, avail & INTRA_TOP);
    }
    // With a width of 0 this does nothing, and the last loop poisons the four samples right after
    // the row above instead.
    for (int i = size; i < size + topRightWidth; ++i)
        set(i, -1, avail & INTRA_TOP_RIGHT);
    set(-1, -1, avail & INTRA_TOP_LEFT);
    // Below the left column and past the upper-right samples: never read.
    for (int i = size; i < size + 8; ++i)
        set(-1, i, false);
    for (int i = size + topRightWidth; i < size + topRightWidth + 4; ++i)
        set(i, -1, false);
}

// The masks cover every combination of the four flags, and mode 9 stands for a number past the
// last valid mode.
TEST(H264IntraPred, Intra4x4MatchesTheEquations)
{
    std::mt19937 rng(8312);
    for (int run = 0; run < 100; ++run) {
        for (uint32_t avail = 0; avail < 16; ++avail) {
            for (int mode = 0; mode < 10; ++mode) {
                uint32_t seed = rng();
                // Both generators start from the same state, so the planes share their allowed
                // neighbours and the old contents of the block.
                std::mt19937 a(seed), b(seed);
                Plane one, two;
                FillPlane(&a, &one, 4, avail, 4, 1);
                FillPlane(&b, &two, 4, avail, 4, 2);
                int ref[4][4];
                int expected = Reference4x4(one, mode, avail, ref);
                int r1 = IntraPred4x4(mode, one.Block(), Plane::kStride, avail);
                int r2 = IntraPred4x4(mode, two.Block(), Plane::kStride, avail);
                ASSERT_EQ(expected < 0 ? INTRA_PRED_REFUSED : INTRA_PRED_DONE, r1) << mode << " " << avail;
                ASSERT_EQ(r1, r2);
                // ref was not filled for a refused mode.
                if (expected < 0)
                    continue;
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x) {
                        ASSERT_EQ(ref[y][x], one.P(x, y))
                            << "mode " << mode << " avail " << avail << " at " << x << "," << y;
                        ASSERT_EQ(one.P(x, y), two.P(x, y)) << "reads an unavailable neighbour: mode " << mode;
                    }
            }
        }
    }
}

TEST(H264IntraPred, Intra4x4HandCases)
{
    // The neighbours are 0, so a DC that used them would give 0 instead of 128.
    Plane plane;
    memset(plane.samples, 0, sizeof(plane.samples));
    // No neighbours: DC gives 128.
    EXPECT_EQ(INTRA_PRED_DONE, IntraPred4x4(INTRA4X4_DC, plane.Block(), Plane::kStride, 0));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(128, plane.P(x, y));
    // Diagonal_Down_Left without the upper-right block: 10 20 30 40 above,
    // 40 repeated to the right.
    for (int x = 0; x < 8; ++x)
        plane.samples[15 * Plane::kStride + 16 + x] = (uint8_t)(x < 4 ? 10 * (x + 1) : 200);
    // The 200s above right are in memory but not announced. Reading them would make the sample at
    // (1, 1) 78 instead of 38.
    ASSERT_EQ(INTRA_PRED_DONE, IntraPred4x4(INTRA4X4_DIAGONAL_DOWN_LEFT, plane.Block(), Plane::kStride, INTRA_TOP));
    EXPECT_EQ((10 + 40 + 30 + 2) >> 2, plane.P(0, 0));
    EXPECT_EQ((30 + 80 + 40 + 2) >> 2, plane.P(1, 1));  // p[2..4, -1] = 30, 40, 40
    EXPECT_EQ(40, plane.P(3, 3));
    EXPECT_EQ(40, plane.P(2, 3));
    // With it, the samples above right are used.
    ASSERT_EQ(INTRA_PRED_DONE,
              IntraPred4x4(INTRA4X4_DIAGONAL_DOWN_LEFT, plane.Block(), Plane::kStride, INTRA_TOP | INTRA_TOP_RIGHT));
    EXPECT_EQ((200 + 3 * 200 + 2) >> 2, plane.P(3, 3));
    // (30 + 80 + 200 + 2) >> 2 = 78: only the third sample of the filter, p[4, -1], changes from
    // the case before.
    EXPECT_EQ((30 + 80 + 200 + 2) >> 2, plane.P(1, 1));
    // Refusals.
    EXPECT_EQ(INTRA_PRED_REFUSED, IntraPred4x4(INTRA4X4_VERTICAL, plane.Block(), Plane::kStride, INTRA_LEFT));
    EXPECT_EQ(INTRA_PRED_REFUSED, IntraPred4x4(INTRA4X4_HORIZONTAL_UP, plane.Block(), Plane::kStride, INTRA_TOP));
    // Both edges are there and only the corner is missing, which is enough to refuse.
    EXPECT_EQ(INTRA_PRED_REFUSED,
              IntraPred4x4(INTRA4X4_DIAGONAL_DOWN_RIGHT, plane.Block(), Plane::kStride, INTRA_TOP | INTRA_LEFT));
    // With the full mask, the mode number alone is the reason to refuse.
    EXPECT_EQ(INTRA_PRED_REFUSED, IntraPred4x4(9, plane.Block(), Plane::kStride, 15));
    EXPECT_EQ(INTRA_PRED_REFUSED, IntraPred4x4(-1, plane.Block(), Plane::kStride, 15));
}

// 16x16 and chroma, written from the equations.
int ReferenceLarge(const Plane& plane, int n, int mode, uint32_t avail, bool chroma, std::vector<int>* pred)
{
    bool left = avail & INTRA_LEFT, top = avail & INTRA_TOP, corner = avail & INTRA_TOP_LEFT;
    auto p = [&](int x, int y) { return plane.P(x, y); };
    // Chroma modes: 0 DC, 1 horizontal, 2 vertical, 3 plane; luma: 0
    // vertical, 1 horizontal, 2 DC, 3 plane.
    int kind = chroma ? (mode == 0 ? 2 : mode == 1 ? 1 : mode == 2 ? 0 : mode) : mode;
    // An out-of-range mode goes through the mapping unchanged, so it has to be rejected before
    // kind is used.
    if (mode < 0 || mode > 3)
        return -1;
    if ((kind == 0 && !top) || (kind == 1 && !left) || (kind == 3 && !(top && left && corner)))
        return -1;
    pred->assign((size_t)(n * n), 0);
    if (kind == 3) {
        int half = n / 2;
        int h = 0, v = 0;
        // Differences are taken symmetrically about sample half - 1 and weighted by distance. The
        // last pair reaches the corner: for n = 16, i = 7 gives p[15, -1] - p[-1, -1].
        for (int i = 0; i < half; ++i) {
            h += (i + 1) * (p(half + i, -1) - p(half - 2 - i, -1));
            v += (i + 1) * (p(-1, half + i) - p(-1, half - 2 - i));
        }
        int a = 16 * (p(-1, n - 1) + p(n - 1, -1));
        // The factors make slopes equal for both sizes. A row above rising by 1 per sample gives h
        // = 408 for luma and 60 for chroma; 5 * 408 and 34 * 60 are both 2040, so b = 32, one step
        // per sample after the final >> 5. Falling edges make h or v negative, so the shift has to
        // be arithmetic.
        int b = chroma ? (34 * h + 32) >> 6 : (5 * h + 32) >> 6;
        int c = chroma ? (34 * v + 32) >> 6 : (5 * v + 32) >> 6;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                (*pred)[(size_t)(y * n + x)] = Clip1((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5);
        return 0;
    }
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            int v = 0;
            if (kind == 0)
                v = p(x, -1);
            else if (kind == 1)
                v = p(-1, y);
            else if (!chroma) {
                // Both sums are taken whatever the mask says; the choice below decides which of
                // them count.
                int st = 0, sl = 0;
                for (int i = 0; i < 16; ++i) {
                    st += p(i, -1);
                    sl += p(-1, i);
                }
                v = top && left ? (st + sl + 16) >> 5 : left ? (sl + 8) >> 4 : top ? (st + 8) >> 4 : 128;
            } else {
                // 4:2:0 chroma DC, per 4x4 block at (xO, yO).
                int xO = x & ~3, yO = y & ~3;
                int st = 0, sl = 0;
                for (int i = 0; i < 4; ++i) {
                    st += p(xO + i, -1);
                    sl += p(-1, yO + i);
                }
                // The blocks at (0, 0) and (4, 4) average both edges when they can. The one at (4,
                // 0) prefers the row above and the one at (0, 4) the left column, even when both
                // are available, and each turns to the other edge only if its own is missing.
                if ((xO == 0 && yO == 0) || (xO > 0 && yO > 0))
                    v = top && left ? (st + sl + 4) >> 3 : left ? (sl + 2) >> 2 : top ? (st + 2) >> 2 : 128;
                else if (xO > 0)
                    v = top ? (st + 2) >> 2 : left ? (sl + 2) >> 2 : 128;
                else
                    v = left ? (sl + 2) >> 2 : top ? (st + 2) >> 2 : 128;
            }
            (*pred)[(size_t)(y * n + x)] = v;
        }
    }
    return 0;
}

// Modes -1 and 4 lie just outside the valid range on either side.
TEST(H264IntraPred, Intra16x16AndChromaMatchTheEquations)
{
    std::mt19937 rng(833);
    for (int run = 0; run < 40; ++run) {
        for (int chroma = 0; chroma < 2; ++chroma) {
            int n = chroma ? 8 : 16;
            for (uint32_t avail = 0; avail < 16; ++avail) {
                for (int mode = -1; mode < 5; ++mode) {
                    uint32_t seed = rng();
                    std::mt19937 a(seed), b(seed);
                    Plane one, two;
                    // The upper-right bit is removed only for the filling. Reference and
                    // predictors still get the full mask, so that bit must make no difference to
                    // the result.
                    FillPlane(&a, &one, n, avail & ~(uint32_t)INTRA_TOP_RIGHT, 0, 1);
                    FillPlane(&b, &two, n, avail & ~(uint32_t)INTRA_TOP_RIGHT, 0, 2);
                    std::vector<int> ref;
                    int expected = ReferenceLarge(one, n, mode, avail, chroma, &ref);
                    int r1, r2;
                    if (chroma) {
                        r1 = IntraPredChroma(mode, one.Block(), Plane::kStride, avail);
                        r2 = IntraPredChroma(mode, two.Block(), Plane::kStride, avail);
                        // Chroma prediction reports with its own pair of result codes, so the two
                        // branches cannot share this check.
                        ASSERT_EQ(expected < 0 ? INTRA_CHROMA_REFUSED : INTRA_CHROMA_DONE, r1) << mode << " " << avail;
                    } else {
                        r1 = IntraPred16x16(mode, one.Block(), Plane::kStride, avail);
                        r2 = IntraPred16x16(mode, two.Block(), Plane::kStride, avail);
                        ASSERT_EQ(expected < 0 ? INTRA_PRED_REFUSED : INTRA_PRED_DONE, r1) << mode << " " << avail;
                    }
                    ASSERT_EQ(r1, r2);
                    if (expected < 0)
                        continue;
                    for (int y = 0; y < n; ++y)
                        for (int x = 0; x < n; ++x) {
                            ASSERT_EQ(ref[(size_t)(y * n + x)], one.P(x, y))
                                << (chroma ? "chroma" : "16x16") << " mode " << mode << " avail " << avail << " at "
                                << x << "," << y;
                            ASSERT_EQ(one.P(x, y), two.P(x, y)) << "reads an unavailable neighbour";
                        }
                }
            }
        }
    }
}

TEST(H264IntraPred, LargeHandCases)
{
    Plane plane;
    memset(plane.samples, 50, sizeof(plane.samples));
    // The first macroblock of a picture: no Vertical, DC is 128.
    EXPECT_EQ(INTRA_PRED_REFUSED, IntraPred16x16(INTRA16X16_VERTICAL, plane.Block(), Plane::kStride, 0));
    EXPECT_EQ(INTRA_PRED_DONE, IntraPred16x16(INTRA16X16_DC, plane.Block(), Plane::kStride, 0));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(128, plane.P(x, y));
    // A flat neighbourhood predicts itself in every mode.
    memset(plane.samples, 50, sizeof(plane.samples));
    // The same mode number means different predictions for luma and chroma, but on a flat plane
    // each must give 50. For Plane, both slopes are 0 and a = 1600, so (1600 + 16) >> 5 = 50.
    for (int mode = 0; mode < 4; ++mode) {
        EXPECT_EQ(INTRA_PRED_DONE, IntraPred16x16(mode, plane.Block(), Plane::kStride, 15));
        EXPECT_EQ(INTRA_CHROMA_DONE, IntraPredChroma(mode, plane.Block(), Plane::kStride, 15));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(50, plane.P(x, y)) << mode;
    }
    EXPECT_EQ(INTRA_PRED_REFUSED, IntraPred16x16(4, plane.Block(), Plane::kStride, 15));
    EXPECT_EQ(INTRA_CHROMA_REFUSED, IntraPredChroma(4, plane.Block(), Plane::kStride, 15));
    EXPECT_EQ(INTRA_CHROMA_REFUSED,
              IntraPredChroma(INTRA_CHROMA_PLANE, plane.Block(), Plane::kStride, INTRA_TOP | INTRA_LEFT));
    // Chroma DC with only the row above: the lower blocks take the upper
    // blocks' values.
    for (int x = 0; x < 8; ++x)
        plane.samples[15 * Plane::kStride + 16 + x] = (uint8_t)(x < 4 ? 20 : 60);
    // The left column still holds 50 but is not announced; using it would give 50 in the lower
    // left block and (240 + 200 + 4) >> 3 = 55 in the lower right one.
    ASSERT_EQ(INTRA_CHROMA_DONE, IntraPredChroma(INTRA_CHROMA_DC, plane.Block(), Plane::kStride, INTRA_TOP));
    EXPECT_EQ(20, plane.P(0, 0));
    EXPECT_EQ(60, plane.P(7, 0));
    // This block prefers the left column and falls back to the row above it: (80 + 2) >> 2 = 20.
    EXPECT_EQ(20, plane.P(0, 7));
    EXPECT_EQ(60, plane.P(7, 7));
}

}  // namespace
