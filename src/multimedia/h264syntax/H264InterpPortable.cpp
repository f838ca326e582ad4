// The interpolation kernels in plain C++, for every processor and every
// block shape.
#include "H264InterpKernels.h"
#include <cstring>

namespace {

// Clamps a filtered value to 0 .. 255. The negative taps make this necessary, since next to a
// sharp edge the filter overshoots the 8-bit range.
uint8_t Clip1(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// E - 5F + 20G + 20H - 5I + J over the samples p[-2 step] .. p[3 step].
int32_t SixTap(const uint8_t* p, int32_t step)
{
    // The weights sum to 32, so a flat area of 100 gives 3200, and (3200 + 16) >> 5 is 100 again.
    // The sum stays raw here because Centre filters it a second time.
    return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// Writes sample x of a row, averaged with avg when there is one. v must already lie in 0 .. 255,
// as the cast alone would wrap it.
void Store(uint8_t* dst, int32_t x, int32_t v, const uint8_t* avg, int32_t avgRow)
{
    dst[x] = avg ? (uint8_t)((v + avg[avgRow + x] + 1) >> 1) : (uint8_t)v;
}

void Copy(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h)
{
    for (int32_t y = 0; y < h; ++y)
        memcpy(dst + y * dstStride, src + y * srcStride, (size_t)w);
}

// The rounded half sample of a six-tap filter across the block in direction step.
void HalfSample(const uint8_t* src, int32_t srcStride, int32_t step, uint8_t* dst, int32_t dstStride, int32_t w,
                int32_t h, const uint8_t* avg, int32_t avgStride)
{
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = src + y * srcStride;
        for (int32_t x = 0; x < w; ++x)
            Store(dst + y * dstStride, x, Clip1((SixTap(row + x, step) + 16) >> 5), avg, y * avgStride);
    }
}

void HalfH(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h,
           const uint8_t* avg, int32_t avgStride)
{
    HalfSample(src, srcStride, 1, dst, dstStride, w, h, avg, avgStride);
}

void HalfV(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h,
           const uint8_t* avg, int32_t avgStride)
{
    // With the stride as step the taps run down a column, from two rows above to three below each
    // sample.
    HalfSample(src, srcStride, srcStride, dst, dstStride, w, h, avg, avgStride);
}

void Centre(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h,
            const uint8_t* avg, int32_t avgStride, int32_t bRow)
{
    // Unrounded horizontal intermediates of rows -2 .. h + 2.
    const int32_t rows = h + 5;
    int16_t mid[(H264_INTERP_MAX_BLOCK + 5) * H264_INTERP_MAX_BLOCK];
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row = src + (r - 2) * srcStride;
        for (int32_t x = 0; x < w; ++x)
            mid[r * H264_INTERP_MAX_BLOCK + x] = (int16_t)SixTap(row + x, 1);
    }
    const int32_t m = H264_INTERP_MAX_BLOCK;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // mid begins at row -2, so row y of the block is stored at y + 2 and the taps reach
            // stored rows y .. y + 5.
            const int16_t* c = mid + (y + 2) * m + x;
            // Two passes scale by 32 x 32 = 1024, hence the shift by 10 below. The sum can reach
            // 42 x 10710 + 10 x 2550 = 475320, so it needs 32 bits.
            const int32_t sum = c[-2 * m] - 5 * c[-m] + 20 * c[0] + 20 * c[m] - 5 * c[2 * m] + c[3 * m];
            int32_t j = Clip1((sum + 512) >> 10);
            if (bRow >= 0)
                j = (j + Clip1((c[bRow * m] + 16) >> 5) + 1) >> 1;
            Store(dst + y * dstStride, x, j, avg, y * avgStride);
        }
    }
}

void Chroma(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t w, int32_t h, int32_t xFrac,
            int32_t yFrac)
{
    // The weights sum to 64: fractions 2 and 4 give 24, 8, 24 and 8.
    const int32_t wA = (8 - xFrac) * (8 - yFrac), wB = xFrac * (8 - yFrac);
    const int32_t wC = (8 - xFrac) * yFrac, wD = xFrac * yFrac;
    // A zero fraction gives its neighbour weight 0: read the sample itself
    // instead, which stays inside the samples the block needs.
    const int32_t right = xFrac ? 1 : 0;
    const int32_t below = yFrac ? srcStride : 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = src + y * srcStride;
        const uint8_t* c = a + below;
        for (int32_t x = 0; x < w; ++x)
            dst[y * dstStride + x] =
                (uint8_t)((wA * a[x] + wB * a[x + right] + wC * c[x] + wD * c[x + right] + 32) >> 6);
    }
}

}  // namespace

// The order must follow the members of the struct; halfH and halfV share a signature, so a swap
// would still compile.
const H264InterpKernels g_interpKernelsPortable = {Copy, HalfH, HalfV, Centre, Chroma};
