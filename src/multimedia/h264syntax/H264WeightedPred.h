#pragma once
// Combination of the list predictions of one partition (8-bit samples, any
// size; rows of each block stride bytes apart): the default average of two
// predictions and weighted prediction of one or two. The destination may be
// one of the sources (with its stride): each sample is read before it is
// written.
#include <cstdint>

// Weights of one component. Explicit prediction: logWD is the slice's log2
// denominator (0 .. 7), w and o the weight and offset of each list's
// reference (offsets in sample units; only list 0's for one list). Implicit
// bi-prediction: see ImplicitBiWeights.
struct H264Weights
{
    int32_t logWD;
    int32_t w0, w1;
    int32_t o0, o1;
};

// Implicit bi-prediction: denominator 5 (rounding 32), no offsets, the two
// weights of the pair of references.
inline H264Weights ImplicitBiWeights(int32_t w0, int32_t w1)
{
    H264Weights weights = {5, w0, w1, 0, 0};
    return weights;
}

struct H264WeightKernels
{
    // (a + b + 1) >> 1.
    void (*average)(const uint8_t* p0, int32_t stride0, const uint8_t* p1, int32_t stride1, uint8_t* dst,
                    int32_t dstStride, int32_t width, int32_t height);
    // One list (w0, o0): Clip1(((p w + 2^(logWD - 1)) >> logWD) + o), or
    // Clip1(p w + o) when logWD is 0.
    void (*single)(const uint8_t* p, int32_t stride, uint8_t* dst, int32_t dstStride, int32_t width, int32_t height,
                   const H264Weights& weights);
    // Two lists: Clip1(((p0 w0 + p1 w1 + 2^logWD) >> (logWD + 1)) + ((o0 + o1 + 1) >> 1)).
    void (*pair)(const uint8_t* p0, int32_t stride0, const uint8_t* p1, int32_t stride1, uint8_t* dst,
                 int32_t dstStride, int32_t width, int32_t height, const H264Weights& weights);
};

// The portable kernels, the SSE2 ones (null when the processor lacks SSE2)
// and the fastest one the processor runs.
const H264WeightKernels* WeightKernelsPortable();
const H264WeightKernels* WeightKernelsSse2();
const H264WeightKernels* WeightKernelsBest();

// Default prediction of a bi-predicted partition.
void PredictAverage(const uint8_t* p0, int32_t stride0, const uint8_t* p1, int32_t stride1, uint8_t* dst,
                    int32_t dstStride, int32_t width, int32_t height);
// Explicit weighted prediction from one list.
void PredictWeighted(const uint8_t* p, int32_t stride, uint8_t* dst, int32_t dstStride, int32_t width, int32_t height,
                     const H264Weights& weights);
// Explicit or implicit weighted prediction from two lists.
void PredictWeightedPair(const uint8_t* p0, int32_t stride0, const uint8_t* p1, int32_t stride1, uint8_t* dst,
                         int32_t dstStride, int32_t width, int32_t height, const H264Weights& weights);
