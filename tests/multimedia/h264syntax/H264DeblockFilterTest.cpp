/*
 * Tests the edge filters against a direct form of the standard's equations that works on one line
 * of samples at a time. Each random run filters one edge twice, in a copy with the reference and
 * in the plane itself with the tested function, and then compares the whole planes. A second test
 * uses small fixed planes for the clamping of indices, a zero alpha and lines of strength 0.
 */
#include "H264DeblockFilter.h"
#include "H264Tables.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

int Clip3(int low, int high, int v)
{
    return v < low ? low : v > high ? high : v;
}

// The standard's filtering of one set of samples p0..p3, q0..q3 across an
// edge (p[0] and q[0] nearest to it), for luma or 4:2:0 chroma.
void ReferenceLine(int p[4], int q[4], int bS, int indexA, int indexB, bool chroma)
{
    int alpha = DeblockAlpha[indexA];
    int beta = DeblockBeta[indexB];
    bool filterSamplesFlag = bS != 0 && abs(p[0] - q[0]) < alpha && abs(p[1] - p[0]) < beta && abs(q[1] - q[0]) < beta;
    if (!filterSamplesFlag)
        return;
    int ap = abs(p[2] - p[0]);
    int aq = abs(q[2] - q[0]);
    // Results go into copies because each equation takes unfiltered samples; writing p[0] at once
    // would change what p[1] and the q side are computed from.
    int pp[3] = {p[0], p[1], p[2]}, qq[3] = {q[0], q[1], q[2]};
    if (bS < 4) {
        int tC0 = DeblockTc0[indexA][bS - 1];
        // Strength 0 has returned above, so bS - 1 is 0 to 2 here. For luma the limit grows by one
        // for each side that is flat next to the edge.
        int tC = chroma ? tC0 + 1 : tC0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
        // With p samples of 100 and q samples of 108 this is (32 - 8 + 4) >> 3 = 3. A tC of 2
        // limits it to 2, and the edge becomes 102 and 106.
        int delta = Clip3(-tC, tC, ((((q[0] - p[0]) << 2) + (p[1] - q[1]) + 4) >> 3));
        pp[0] = Clip3(0, 255, p[0] + delta);
        qq[0] = Clip3(0, 255, q[0] - delta);
        if (!chroma && ap < beta)
            pp[1] = p[1] + Clip3(-tC0, tC0, (p[2] + ((p[0] + q[0] + 1) >> 1) - (p[1] << 1)) >> 1);
        if (!chroma && aq < beta)
            qq[1] = q[1] + Clip3(-tC0, tC0, (q[2] + ((p[0] + q[0] + 1) >> 1) - (q[1] << 1)) >> 1);
    } else {
        // The strong luma filter changes three samples, but only on a flat side and across a small
        // step: an alpha of 40 asks for less than 40 / 4 + 2 = 12. Otherwise only the sample at
        // the edge changes.
        if (!chroma && ap < beta && abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
            pp[0] = (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3;
            pp[1] = (p[2] + p[1] + p[0] + q[0] + 2) >> 2;
            pp[2] = (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3;
        } else {
            pp[0] = (2 * p[1] + p[0] + q[1] + 2) >> 2;
        }
        if (!chroma && aq < beta && abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
            qq[0] = (p[1] + 2 * p[0] + 2 * q[0] + 2 * q[1] + q[2] + 4) >> 3;
            qq[1] = (p[0] + q[0] + q[1] + q[2] + 2) >> 2;
            qq[2] = (2 * q[3] + 3 * q[2] + q[1] + q[0] + p[0] + 4) >> 3;
        } else {
            qq[0] = (2 * q[1] + q[0] + p[1] + 2) >> 2;
        }
    }
    for (int i = 0; i < 3; ++i) {
        p[i] = pp[i];
        q[i] = qq[i];
    }
}

// A plane of samples close to each other, so that the thresholds pass often,
// with a step across the edge of random height.
void FillNearEdge(std::mt19937* rng, std::vector<uint8_t>* plane, int spread)
{
    int base = (int)((*rng)() % 256);
    int step = (int)((*rng)() % 61) - 30;
    // In a plane of even width an odd i is an odd column, so the step lies between neighbours in a
    // row, while those in a column differ by the noise alone. Clipping keeps the cast from
    // wrapping.
    for (size_t i = 0; i < plane->size(); ++i) {
        int v = base + (int)((*rng)() % (uint32_t)(2 * spread + 1)) - spread + ((i & 1) ? step : 0);
        (*plane)[i] = (uint8_t)Clip3(0, 255, v);
    }
}

TEST(H264DeblockFilter, EdgesMatchTheEquations)
{
    std::mt19937 rng(87);
    const int stride = 32;
    // Counts the lines whose p0 or q0 changed, out of 240000. Without it the comparison could pass
    // with filters that hardly ever act.
    int filteredLines = 0;
    for (int run = 0; run < 20000; ++run) {
        bool chroma = run & 1;
        bool vertical = (run >> 1) & 1;
        int lines = chroma ? 8 : 16;
        std::vector<uint8_t> plane((size_t)(stride * 32));
        FillNearEdge(&rng, &plane, (int)(rng() % 12));
        // The edge between columns (rows) 11 and 12; lines from 8.
        uint8_t bS[4];
        for (uint8_t& b : bS)
            b = (uint8_t)(rng() % 5);
        int indexA = (int)(rng() % 52), indexB = (int)(rng() % 52);
        std::vector<uint8_t> expected = plane;
        for (int k = 0; k < lines; ++k) {
            // Each strength covers a quarter of the edge: four luma lines or two chroma lines.
            int strength = bS[chroma ? k / 2 : k / 4];
            int p[4], q[4];
            // Negative positions are the p side: at(-1) is p0 in column or row 11, and at(0) is q0
            // in 12.
            auto at = [&](int across) -> uint8_t& {
                int x = vertical ? 12 + across : 8 + k;
                int y = vertical ? 8 + k : 12 + across;
                return expected[(size_t)(y * stride + x)];
            };
            for (int i = 0; i < 4; ++i) {
                p[i] = at(-1 - i);
                q[i] = at(i);
            }
            int before[4] = {p[0], p[1], q[0], q[1]};
            ReferenceLine(p, q, strength, indexA, indexB, chroma);
            filteredLines += before[0] != p[0] || before[2] != q[0];
            for (int i = 0; i < 3; ++i) {
                at(-1 - i) = (uint8_t)p[i];
                at(i) = (uint8_t)q[i];
            }
        }
        uint8_t* q0 = plane.data() + (vertical ? 8 * stride + 12 : 12 * stride + 8);
        int across = vertical ? 1 : stride, along = vertical ? stride : 1;
        if (chroma)
            FilterChromaEdge(q0, across, along, bS, indexA, indexB);
        else
            FilterLumaEdge(q0, across, along, bS, indexA, indexB);
        // Comparing the whole plane also catches writes to lines or samples that the edge does not
        // own.
        ASSERT_EQ(expected, plane) << (chroma ? "chroma" : "luma") << (vertical ? " vertical" : " horizontal")
                                   << " indexA " << indexA << " indexB " << indexB;
    }
    // The samples were near enough for the filters to act often.
    EXPECT_GT(filteredLines, 20000);
}

TEST(H264DeblockFilter, ThresholdsAndIndices)
{
    EXPECT_EQ(0, DeblockIndex(-5, 0));
    EXPECT_EQ(51, DeblockIndex(50, 12));
    EXPECT_EQ(23, DeblockIndex(20, 3));
    // indexA below 16: alpha is 0 and nothing changes, whatever the strength.
    std::vector<uint8_t> plane(16 * 16, 100);
    // Column 8 is q0 for the edge filtered below, so each row has p0 = 100 and q0 = 104.
    for (int y = 0; y < 16; ++y)
        plane[(size_t)(y * 16 + 8)] = 104;
    std::vector<uint8_t> before = plane;
    const uint8_t strong[4] = {4, 4, 4, 4};
    FilterLumaEdge(plane.data() + 8, 1, 16, strong, 15, 40);
    FilterChromaEdge(plane.data() + 8, 1, 16, strong, 15, 40);
    EXPECT_EQ(before, plane);
    // A step of 4 at indexA 40: filtered.
    FilterLumaEdge(plane.data() + 8, 1, 16, strong, 40, 40);
    EXPECT_NE(before, plane);
    // bS 0 leaves its lines alone.
    std::vector<uint8_t> other = before;
    // Entries 0 and 2 cover rows 0 to 3 and 8 to 11, which must stay as they are; the other rows
    // must change, so a filter that does nothing fails too.
    const uint8_t mixed[4] = {0, 2, 0, 1};
    FilterLumaEdge(other.data() + 8, 1, 16, mixed, 40, 40);
    for (int y = 0; y < 16; ++y) {
        bool untouched = memcmp(&other[(size_t)(y * 16)], &before[(size_t)(y * 16)], 16) == 0;
        EXPECT_EQ(y < 4 || (y >= 8 && y < 12), untouched) << y;
    }
}

}  // namespace
