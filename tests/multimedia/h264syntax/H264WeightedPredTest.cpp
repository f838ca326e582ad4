// Weighted sample prediction against the standard's equations, through the
// portable and the SSE2 kernels, over every partition size (and widths the
// vector loops leave columns of), with weights and offsets over their whole
// ranges, in place and into a separate block.
#include "H264WeightedPred.h"
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

int32_t Clip1(int32_t v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

int32_t StandardDefault(int32_t a, int32_t b)
{
    return (a + b + 1) >> 1;
}

int32_t StandardSingle(int32_t p, const H264Weights& k)
{
    if (k.logWD >= 1)
        return Clip1(((p * k.w0 + (1 << (k.logWD - 1))) >> k.logWD) + k.o0);
    return Clip1(p * k.w0 + k.o0);
}

int32_t StandardPair(int32_t p0, int32_t p1, const H264Weights& k)
{
    return Clip1(((p0 * k.w0 + p1 * k.w1 + (1 << k.logWD)) >> (k.logWD + 1)) + ((k.o0 + k.o1 + 1) >> 1));
}

struct Kernels
{
    const char* name;
    const H264WeightKernels* kernels;
};

std::vector<Kernels> AllKernels()
{
    std::vector<Kernels> all = {{"portable", WeightKernelsPortable()}};
    if (WeightKernelsSse2())
        all.push_back({"sse2", WeightKernelsSse2()});
    return all;
}

struct Size
{
    int32_t w, h;
};

// Luma and chroma partitions, and widths with columns left after eights and fours.
const Size SIZES[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8},  {4, 4},  {4, 2},
                      {2, 4},   {2, 2},  {1, 3},  {3, 5}, {7, 2}, {13, 3}, {12, 4}, {33, 2}};

const int32_t STRIDE = 40;

// A block of samples with rows STRIDE apart; noise with runs of the extremes.
std::vector<uint8_t> RandomBlock(std::mt19937& rng)
{
    std::vector<uint8_t> b(STRIDE * 16);
    for (auto& v : b) {
        const uint32_t r = rng() % 6;
        v = r == 0 ? 0 : r == 1 ? 255 : (uint8_t)rng();
    }
    return b;
}

int32_t Uniform(std::mt19937& rng, int32_t lo, int32_t hi)
{
    return lo + (int32_t)(rng() % (uint32_t)(hi - lo + 1));
}

// Explicit weights over the coded ranges, or implicit ones (w0 + w1 = 64,
// each in -64 .. 128, no offsets).
H264Weights RandomWeights(std::mt19937& rng)
{
    if (rng() % 3 == 0) {
        const int32_t w1 = Uniform(rng, -64, 128);
        return ImplicitBiWeights(64 - w1, w1);
    }
    H264Weights k;
    k.logWD = Uniform(rng, 0, 7);
    const bool defaults = rng() % 4 == 0;  // weight 2^logWD, the value of an absent weight
    k.w0 = defaults ? 1 << k.logWD : Uniform(rng, -128, 127);
    k.w1 = defaults ? 1 << k.logWD : Uniform(rng, -128, 127);
    k.o0 = Uniform(rng, -128, 127);
    k.o1 = Uniform(rng, -128, 127);
    return k;
}

enum Operation
{
    AVERAGE,
    SINGLE,
    PAIR,
};

// Runs one operation on random blocks and compares every sample; in place
// writes over the first source.
void Check(Operation op, const Kernels& k, std::mt19937& rng, Size size, bool inPlace)
{
    const std::vector<uint8_t> p0 = RandomBlock(rng), p1 = RandomBlock(rng);
    const H264Weights w = RandomWeights(rng);
    std::vector<uint8_t> out = inPlace ? p0 : std::vector<uint8_t>(STRIDE * 16, 0xCD);
    const std::vector<uint8_t> before = out;
    const uint8_t* src0 = inPlace ? out.data() : p0.data();
    if (op == AVERAGE)
        k.kernels->average(src0, STRIDE, p1.data(), STRIDE, out.data(), STRIDE, size.w, size.h);
    else if (op == SINGLE)
        k.kernels->single(src0, STRIDE, out.data(), STRIDE, size.w, size.h, w);
    else
        k.kernels->pair(src0, STRIDE, p1.data(), STRIDE, out.data(), STRIDE, size.w, size.h, w);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < STRIDE; ++x) {
            const size_t i = (size_t)(y * STRIDE + x);
            int32_t expected = before[i];
            if (x < size.w && y < size.h)
                expected = op == AVERAGE  ? StandardDefault(p0[i], p1[i])
                           : op == SINGLE ? StandardSingle(p0[i], w)
                                          : StandardPair(p0[i], p1[i], w);
            ASSERT_EQ(out[i], expected) << k.name << " operation " << op << " " << size.w << "x" << size.h
                                        << (inPlace ? " in place" : "") << " at " << x << ", " << y << " logWD "
                                        << w.logWD << " w " << w.w0 << ", " << w.w1 << " o " << w.o0 << ", " << w.o1;
        }
}

TEST(H264WeightedPred, EveryOperationAndSizeMatchesTheStandard)
{
    std::mt19937 rng(2111);
    for (const Kernels& k : AllKernels())
        for (Operation op : {AVERAGE, SINGLE, PAIR})
            for (Size size : SIZES)
                for (int32_t i = 0; i < 40; ++i)
                    Check(op, k, rng, size, i % 2 == 1);
}

// Cases from the equations worked by hand.
TEST(H264WeightedPred, KnownValues)
{
    struct Case
    {
        Operation op;
        uint8_t p0, p1;
        H264Weights w;
        uint8_t expected;
    } cases[] = {
        {AVERAGE, 0, 1, {}, 1},                      // rounds up
        {AVERAGE, 200, 200, {}, 200},                // equal blocks stay
        {SINGLE, 100, 0, {0, 3, 0, -50, 0}, 250},    // logWD 0: p w + o
        {SINGLE, 100, 0, {0, 3, 0, 6, 0}, 255},      // clipped above
        {SINGLE, 100, 0, {2, -1, 0, 10, 0}, 0},      // (-100 + 2) >> 2 = -25, + 10, clipped
        {SINGLE, 101, 0, {1, 1, 0, 0, 0}, 51},       // (101 + 1) >> 1
        {SINGLE, 77, 0, {7, 128, 0, 0, 0}, 77},      // default weight 2^logWD keeps the sample
        {PAIR, 10, 21, {5, 32, 32, 0, 0}, 16},       // implicit equal weights: the default average
        {PAIR, 100, 200, {5, 128, -64, 0, 0}, 0},    // (12800 - 12800 + 32) >> 6
        {PAIR, 200, 100, {5, 128, -64, 0, 0}, 255},  // (25600 - 6400 + 32) >> 6 = 300
        {PAIR, 40, 40, {0, 1, 1, -3, 2}, 40},        // ((80 + 1) >> 1) + ((-1 + 1) >> 1)
        {PAIR, 40, 40, {0, 1, 1, -3, -2}, 38},       // (-5 + 1) >> 1 = -2
    };
    for (const Kernels& k : AllKernels())
        for (const Case& c : cases) {
            uint8_t p0[4] = {c.p0, c.p0, c.p0, c.p0}, p1[4] = {c.p1, c.p1, c.p1, c.p1}, out[4] = {};
            if (c.op == AVERAGE)
                k.kernels->average(p0, 4, p1, 4, out, 4, 4, 1);
            else if (c.op == SINGLE)
                k.kernels->single(p0, 4, out, 4, 4, 1, c.w);
            else
                k.kernels->pair(p0, 4, p1, 4, out, 4, 4, 1, c.w);
            for (uint8_t v : out)
                EXPECT_EQ(v, c.expected) << k.name << " " << (int)c.p0 << ", " << (int)c.p1;
        }
}

// The public functions take the fastest kernels and give the same samples.
TEST(H264WeightedPred, PublicFunctionsUseTheKernels)
{
    std::mt19937 rng(2112);
    const std::vector<uint8_t> p0 = RandomBlock(rng), p1 = RandomBlock(rng);
    const H264Weights w = {6, 90, -20, 17, -5};
    std::vector<uint8_t> a(STRIDE * 16), b(STRIDE * 16);
    PredictAverage(p0.data(), STRIDE, p1.data(), STRIDE, a.data(), STRIDE, 16, 16);
    WeightKernelsPortable()->average(p0.data(), STRIDE, p1.data(), STRIDE, b.data(), STRIDE, 16, 16);
    EXPECT_EQ(a, b);
    PredictWeighted(p0.data(), STRIDE, a.data(), STRIDE, 16, 16, w);
    WeightKernelsPortable()->single(p0.data(), STRIDE, b.data(), STRIDE, 16, 16, w);
    EXPECT_EQ(a, b);
    PredictWeightedPair(p0.data(), STRIDE, p1.data(), STRIDE, a.data(), STRIDE, 16, 16, w);
    WeightKernelsPortable()->pair(p0.data(), STRIDE, p1.data(), STRIDE, b.data(), STRIDE, 16, 16, w);
    EXPECT_EQ(a, b);
}

}  // namespace
