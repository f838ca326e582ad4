#pragma once
// The sample loops of the interpolation, one table per instruction set. Each
// kernel works on a block of w x h samples (w, h 1 .. 16) whose sample
// (0, 0) is src, and reads exactly the samples its filter taps need: the
// half-sample filters two before and three after the block in their
// direction, the chroma filter one after the block where its fraction is
// not zero. avg, when not null, is a block of 8-bit samples (rows avgStride
// apart) that the result is averaged with, (a + b + 1) >> 1.
#include <cstdint>

// The largest block a kernel takes, in each direction.
const int32_t H264_INTERP_MAX_BLOCK = 16;

struct H264InterpKernels
{
    void (*copy)(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h);
    // b: the horizontal half sample of each sample of the block.
    void (*halfH)(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h,
                  const uint8_t* avg, int32_t avgStride);
    // h: the vertical half sample.
    void (*halfV)(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h,
                  const uint8_t* avg, int32_t avgStride);
    // j: the centre half sample, the vertical filter over the unrounded
    // horizontal intermediates (16-bit: -2550 .. 10710 for 8-bit samples).
    // bRow 0 or 1 averages j with b of the same row or the next one (taken
    // from the intermediates), -1 does not; avg as above.
    void (*centre)(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h,
                   const uint8_t* avg, int32_t avgStride, int32_t bRow);
    // The bilinear chroma sample at eighth-sample fractions xFrac, yFrac.
    void (*chroma)(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h,
                   int32_t xFrac, int32_t yFrac);
};

extern const H264InterpKernels g_interpKernelsPortable;
extern const H264InterpKernels g_interpKernelsSse2;
