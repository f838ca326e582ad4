/*
 * Combines one or two 8-bit prediction blocks into a destination block, sample by sample in
 * integer arithmetic. The three Predict functions ask WeightKernelsBest for a kernel table on each
 * call, SSE2 or portable, and pass their arguments on unchanged. The SSE2 kernels hand the columns
 * left over at the right back to the portable table, so both sets must round and clip alike.
 */
#include "H264WeightedPred.h"
#include "H264Cpu.h"

// The SSE2 kernels (H264WeightedPredSse2.cpp).
extern const H264WeightKernels g_weightKernelsSse2;

namespace {

uint8_t Clip1(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

void Average(const uint8_t* p0, int32_t s0, const uint8_t* p1, int32_t s1, uint8_t* dst, int32_t ds, int32_t w,
             int32_t h)
{
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * ds + x] = (uint8_t)((p0[y * s0 + x] + p1[y * s1 + x] + 1) >> 1);
}

void Single(const uint8_t* p, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h, const H264Weights& k)
{
    // Half of the divisor; logWD 0 needs its own case because the shift count would be -1. With
    // logWD 5, w0 40, o0 3 and a sample of 100: (4000 + 16) >> 5 = 125, plus 3 = 128.
    const int32_t round = k.logWD ? 1 << (k.logWD - 1) : 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * ds + x] = Clip1(((p[y * s + x] * k.w0 + round) >> k.logWD) + k.o0);
}

void Pair(const uint8_t* p0, int32_t s0, const uint8_t* p1, int32_t s1, uint8_t* dst, int32_t ds, int32_t w, int32_t h,
          const H264Weights& k)
{
    // Half of the divisor 2^(logWD + 1), so logWD 0 needs no special case here. With logWD 5 and
    // both weights 32, samples 100 and 103 give (6496 + 32) >> 6 = 102, as Average does.
    const int32_t round = 1 << k.logWD;
    const int32_t offset = (k.o0 + k.o1 + 1) >> 1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * ds + x] =
                Clip1(((p0[y * s0 + x] * k.w0 + p1[y * s1 + x] * k.w1 + round) >> (k.logWD + 1)) + offset);
}

const H264WeightKernels g_weightKernelsPortable = {Average, Single, Pair};

}  // namespace

const H264WeightKernels* WeightKernelsPortable()
{
    return &g_weightKernelsPortable;
}

const H264WeightKernels* WeightKernelsSse2()
{
    return CpuHasSse2() ? &g_weightKernelsSse2 : nullptr;
}

const H264WeightKernels* WeightKernelsBest()
{
    return CpuHasSse2() ? &g_weightKernelsSse2 : &g_weightKernelsPortable;
}

void PredictAverage(const uint8_t* p0, int32_t stride0, const uint8_t* p1, int32_t stride1, uint8_t* dst,
                    int32_t dstStride, int32_t width, int32_t height)
{
    WeightKernelsBest()->average(p0, stride0, p1, stride1, dst, dstStride, width, height);
}

void PredictWeighted(const uint8_t* p, int32_t stride, uint8_t* dst, int32_t dstStride, int32_t width, int32_t height,
                     const H264Weights& weights)
{
    WeightKernelsBest()->single(p, stride, dst, dstStride, width, height, weights);
}

void PredictWeightedPair(const uint8_t* p0, int32_t stride0, const uint8_t* p1, int32_t stride1, uint8_t* dst,
                         int32_t dstStride, int32_t width, int32_t height, const H264Weights& weights)
{
    WeightKernelsBest()->pair(p0, stride0, p1, stride1, dst, dstStride, width, height, weights);
}
