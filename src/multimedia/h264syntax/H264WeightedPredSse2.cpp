// Weighted sample prediction with SSE2, eight or four samples of a row per
// operation, the columns left over (widths not a multiple of four) through
// the portable kernels. Only the functions of this file are compiled for
// SSE2; the library calls them after checking the processor.
#include "H264WeightedPred.h"
#include <cstring>

extern const H264WeightKernels g_weightKernelsSse2;

#pragma GCC target("sse2")
#include <emmintrin.h>

namespace {

// N samples of a row (8 or 4) in the low bytes of a register and back.
template <int N> __m128i LoadBytes(const uint8_t* p)
{
    if (N == 8)
        return _mm_loadl_epi64((const __m128i*)p);
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

template <int N> void StoreBytes(uint8_t* p, __m128i v)
{
    if (N == 8)
        _mm_storel_epi64((__m128i*)p, v);
    else {
        const int32_t x = _mm_cvtsi128_si32(v);
        memcpy(p, &x, 4);
    }
}

__m128i Widen(__m128i bytes)
{
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

// Interleaved 16-bit pairs (a, b) times (k0, k1), then shifted and offset,
// packed to 8 bits with clipping.
__m128i WeighPairs(__m128i a, __m128i b, __m128i k, __m128i round, __m128i shift, __m128i offset)
{
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), k);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k);
    lo = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(lo, round), shift), offset);
    hi = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(hi, round), shift), offset);
    const __m128i words = _mm_packs_epi32(lo, hi);
    return _mm_packus_epi16(words, words);
}

// The 16-bit pair (k0, k1) in every 32-bit lane.
__m128i PairConstant(int32_t k0, int32_t k1)
{
    return _mm_set1_epi32((int32_t)(((uint32_t)(uint16_t)k1 << 16) | (uint16_t)k0));
}

template <int N>
void AverageColumns(const uint8_t* p0, int32_t s0, const uint8_t* p1, int32_t s1, uint8_t* dst, int32_t ds, int32_t x,
                    int32_t h)
{
    for (int32_t y = 0; y < h; ++y)
        StoreBytes<N>(dst + y * ds + x, _mm_avg_epu8(LoadBytes<N>(p0 + y * s0 + x), LoadBytes<N>(p1 + y * s1 + x)));
}

void Average(const uint8_t* p0, int32_t s0, const uint8_t* p1, int32_t s1, uint8_t* dst, int32_t ds, int32_t w,
             int32_t h)
{
    int32_t x = 0;
    for (; x + 16 <= w; x += 16)
        for (int32_t y = 0; y < h; ++y) {
            const __m128i a = _mm_loadu_si128((const __m128i*)(p0 + y * s0 + x));
            const __m128i b = _mm_loadu_si128((const __m128i*)(p1 + y * s1 + x));
            _mm_storeu_si128((__m128i*)(dst + y * ds + x), _mm_avg_epu8(a, b));
        }
    for (; x + 8 <= w; x += 8)
        AverageColumns<8>(p0, s0, p1, s1, dst, ds, x, h);
    for (; x + 4 <= w; x += 4)
        AverageColumns<4>(p0, s0, p1, s1, dst, ds, x, h);
    if (x < w)
        WeightKernelsPortable()->average(p0 + x, s0, p1 + x, s1, dst + x, ds, w - x, h);
}

template <int N>
void SingleColumns(const uint8_t* p, int32_t s, uint8_t* dst, int32_t ds, int32_t x, int32_t h, const H264Weights& k)
{
    // (p, 1) . (w, round) = p w + round.
    const __m128i weights = PairConstant(k.w0, k.logWD ? 1 << (k.logWD - 1) : 0);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i shift = _mm_cvtsi32_si128(k.logWD);
    const __m128i offset = _mm_set1_epi32(k.o0);
    for (int32_t y = 0; y < h; ++y) {
        const __m128i v = Widen(LoadBytes<N>(p + y * s + x));
        StoreBytes<N>(dst + y * ds + x, WeighPairs(v, ones, weights, zero, shift, offset));
    }
}

void Single(const uint8_t* p, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h, const H264Weights& k)
{
    int32_t x = 0;
    for (; x + 8 <= w; x += 8)
        SingleColumns<8>(p, s, dst, ds, x, h, k);
    for (; x + 4 <= w; x += 4)
        SingleColumns<4>(p, s, dst, ds, x, h, k);
    if (x < w)
        WeightKernelsPortable()->single(p + x, s, dst + x, ds, w - x, h, k);
}

template <int N>
void PairColumns(const uint8_t* p0, int32_t s0, const uint8_t* p1, int32_t s1, uint8_t* dst, int32_t ds, int32_t x,
                 int32_t h, const H264Weights& k)
{
    const __m128i weights = PairConstant(k.w0, k.w1);
    const __m128i round = _mm_set1_epi32(1 << k.logWD);
    const __m128i shift = _mm_cvtsi32_si128(k.logWD + 1);
    const __m128i offset = _mm_set1_epi32((k.o0 + k.o1 + 1) >> 1);
    for (int32_t y = 0; y < h; ++y) {
        const __m128i a = Widen(LoadBytes<N>(p0 + y * s0 + x));
        const __m128i b = Widen(LoadBytes<N>(p1 + y * s1 + x));
        StoreBytes<N>(dst + y * ds + x, WeighPairs(a, b, weights, round, shift, offset));
    }
}

void Pair(const uint8_t* p0, int32_t s0, const uint8_t* p1, int32_t s1, uint8_t* dst, int32_t ds, int32_t w, int32_t h,
          const H264Weights& k)
{
    int32_t x = 0;
    for (; x + 8 <= w; x += 8)
        PairColumns<8>(p0, s0, p1, s1, dst, ds, x, h, k);
    for (; x + 4 <= w; x += 4)
        PairColumns<4>(p0, s0, p1, s1, dst, ds, x, h, k);
    if (x < w)
        WeightKernelsPortable()->pair(p0 + x, s0, p1 + x, s1, dst + x, ds, w - x, h, k);
}

}  // namespace

const H264WeightKernels g_weightKernelsSse2 = {Average, Single, Pair};
