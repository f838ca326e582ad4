// The SSE2 edge filters give the plain filters' samples: random areas with
// edges of every kind (small and large steps, flat and noisy sides), every
// strength pattern and thresholds over the whole index range, vertical and
// horizontal.
#include "H264Cpu.h"
#include "H264DeblockFilter.h"
#include "H264DeblockSse2.h"
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

const int32_t kStride = 48;

// An area of 48 x 48 samples around the edge at (16, 16): two sides of
// random levels with noise of a random amplitude.
std::vector<uint8_t> RandomArea(std::mt19937& rng)
{
    std::vector<uint8_t> area((size_t)kStride * kStride);
    // Sides close enough to be filtered most of the time, far apart else.
    const int levelA = (int)(rng() % 256);
    const int levelB = rng() % 4 == 0 ? (int)(rng() % 256) : levelA + (int)(rng() % 41) - 20;
    const int noise = 1 + (int)(rng() % (rng() % 4 == 0 ? 64 : 6));
    const bool vertical = rng() % 2 == 0;
    for (int32_t y = 0; y < kStride; ++y) {
        for (int32_t x = 0; x < kStride; ++x) {
            const int side = (vertical ? x : y) < 16 ? levelA : levelB;
            const int v = side + (int)(rng() % (2 * noise + 1)) - noise;
            area[(size_t)(y * kStride + x)] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return area;
}

void RandomStrengths(std::mt19937& rng, uint8_t bS[4])
{
    if (rng() % 3 == 0) {
        bS[0] = bS[1] = bS[2] = bS[3] = 4;
        return;
    }
    for (int k = 0; k < 4; ++k)
        bS[k] = (uint8_t)(rng() % 4);
}

// The strengths, thresholds and direction of one random edge.
struct RandomEdge
{
    uint8_t bS[4];
    int32_t indexA, indexB, across, along;
    RandomEdge(std::mt19937& rng, bool vertical)
    {
        RandomStrengths(rng, bS);
        indexA = (int32_t)(rng() % 64) - 6;
        indexB = (int32_t)(rng() % 64) - 6;
        across = vertical ? 1 : kStride;
        along = vertical ? kStride : 1;
    }
};

const int32_t kEdgeAt = 16 * kStride + 16;

TEST(H264DeblockSse2, LumaEdgesEqualThePlainFilter)
{
    if (!CpuHasSse2())
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> plain = RandomArea(rng), simd = plain;
        const RandomEdge e(rng, round % 2 == 0);
        FilterLumaEdge(plain.data() + kEdgeAt, e.across, e.along, e.bS, e.indexA, e.indexB);
        FilterLumaEdgeSse2(simd.data() + kEdgeAt, e.across, e.along, e.bS, e.indexA, e.indexB);
        ASSERT_EQ(plain, simd) << "round " << round;
    }
}

TEST(H264DeblockSse2, ChromaEdgesEqualThePlainFilter)
{
    if (!CpuHasSse2())
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(11);
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> cb = RandomArea(rng), cr = RandomArea(rng), simdCb = cb, simdCr = cr;
        const RandomEdge e(rng, round % 2 == 0);
        FilterChromaEdge(cb.data() + kEdgeAt, e.across, e.along, e.bS, e.indexA, e.indexB);
        FilterChromaEdge(cr.data() + kEdgeAt, e.across, e.along, e.bS, e.indexA, e.indexB);
        FilterChromaEdgesSse2(simdCb.data() + kEdgeAt, simdCr.data() + kEdgeAt, e.across, e.along, e.bS, e.indexA,
                              e.indexB);
        ASSERT_EQ(cb, simdCb) << "round " << round;
        ASSERT_EQ(cr, simdCr) << "round " << round;
    }
}

}  // namespace
