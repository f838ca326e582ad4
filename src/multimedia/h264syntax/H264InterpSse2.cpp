// The interpolation kernels with SSE2, eight samples per operation: a row of
// eight, or two rows of four for blocks four samples wide. Other shapes go to
// the portable kernels. Every load reads exactly the samples the filter
// needs, so blocks at the very end of a plane's memory are safe. Only the
// functions of this file are compiled for SSE2; the library calls them after
// checking the processor.
#include "H264InterpKernels.h"
#include <cstring>

#pragma GCC target("sse2")
#include <emmintrin.h>

namespace {

__m128i Load4(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

void Store4(uint8_t* p, __m128i v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

// Eight samples of a block: one row of eight.
struct Row8
{
    static const int32_t cols = 8, rows = 1;
    static __m128i Bytes(const uint8_t* p, int32_t) { return _mm_loadl_epi64((const __m128i*)p); }
    static void Put(uint8_t* p, int32_t, __m128i bytes) { _mm_storel_epi64((__m128i*)p, bytes); }
    static __m128i Words(const int16_t* p, int32_t) { return _mm_loadu_si128((const __m128i*)p); }
};

// Eight samples of a block: two rows of four, the second stride bytes on.
struct Pair4
{
    static const int32_t cols = 4, rows = 2;
    static __m128i Bytes(const uint8_t* p, int32_t stride) { return _mm_unpacklo_epi32(Load4(p), Load4(p + stride)); }
    static void Put(uint8_t* p, int32_t stride, __m128i bytes)
    {
        Store4(p, bytes);
        Store4(p + stride, _mm_srli_si128(bytes, 4));
    }
    static __m128i Words(const int16_t* p, int32_t stride)
    {
        return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)p), _mm_loadl_epi64((const __m128i*)(p + stride)));
    }
};

// Four samples of one row (the upper lanes zero).
struct Row4
{
    static __m128i Bytes(const uint8_t* p, int32_t) { return Load4(p); }
};

template <class L> __m128i Widen(const uint8_t* p, int32_t stride)
{
    return _mm_unpacklo_epi8(L::Bytes(p, stride), _mm_setzero_si128());
}

// a - 5b + 20c + 20d - 5e + f as 5 (4 (c + d) - (b + e)) + a + f, exact in
// 16 bits for 8-bit samples.
__m128i SixTap(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f)
{
    const __m128i inner = _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(c, d), 2), _mm_add_epi16(b, e));
    return _mm_add_epi16(_mm_add_epi16(a, f), _mm_mullo_epi16(inner, _mm_set1_epi16(5)));
}

// The six-tap filter of 8-bit samples p[-2 step] .. p[3 step] of the lanes.
template <class L> __m128i SixTapAt(const uint8_t* p, int32_t step, int32_t stride)
{
    return SixTap(Widen<L>(p - 2 * step, stride), Widen<L>(p - step, stride), Widen<L>(p, stride),
                  Widen<L>(p + step, stride), Widen<L>(p + 2 * step, stride), Widen<L>(p + 3 * step, stride));
}

// Packs 16-bit results to 8 bits with clipping, averages them with avg when
// there is one and stores them.
template <class L> void Finish(__m128i words, uint8_t* dst, int32_t ds, const uint8_t* avg, int32_t as)
{
    __m128i bytes = _mm_packus_epi16(words, words);
    if (avg)
        bytes = _mm_avg_epu8(bytes, L::Bytes(avg, as));
    L::Put(dst, ds, bytes);
}

template <class L>
void HalfSample(const uint8_t* src, int32_t s, int32_t step, uint8_t* dst, int32_t ds, int32_t w, int32_t h,
                const uint8_t* avg, int32_t as)
{
    const __m128i round = _mm_set1_epi16(16);
    for (int32_t y = 0; y < h; y += L::rows) {
        for (int32_t x = 0; x < w; x += L::cols) {
            const __m128i v = _mm_srai_epi16(_mm_add_epi16(SixTapAt<L>(src + y * s + x, step, s), round), 5);
            Finish<L>(v, dst + y * ds + x, ds, avg ? avg + y * as + x : nullptr, as);
        }
    }
}

// The unrounded horizontal intermediates of rows -2 .. h + 2 into mid (rows
// of H264_INTERP_MAX_BLOCK values), four or eight columns at a time.
void CentreRows(const uint8_t* src, int32_t s, int32_t w, int32_t h, int16_t* mid)
{
    const int32_t m = H264_INTERP_MAX_BLOCK;
    for (int32_t r = 0; r < h + 5; ++r) {
        const uint8_t* row = src + (r - 2) * s;
        if (w == 4)
            _mm_storel_epi64((__m128i*)(mid + r * m), SixTapAt<Row4>(row, 1, 0));
        else
            for (int32_t x = 0; x < w; x += 8)
                _mm_storeu_si128((__m128i*)(mid + r * m + x), SixTapAt<Row8>(row + x, 1, 0));
    }
}

// j from the unrounded intermediates t0 .. t5 of a column: with a = t0 + t5,
// b = t1 + t4, c = t2 + t3, (a - 5b + 20c + 512) >> 10 taken in three
// floor steps that stay in 16 bits: u = (a - b) >> 2, v = (u + c - b) >> 2,
// j = (v + c + 32) >> 6 (floor(floor(x / m) + y) / n) = floor((x + m y) / (m n))).
// Only u + c - b can leave 16 bits, when c is so large or so small that j
// clips to 255 or 0 anyway: the saturating add keeps that result.
__m128i CentreSample(const __m128i t[6])
{
    const __m128i a = _mm_add_epi16(t[0], t[5]);
    const __m128i b = _mm_add_epi16(t[1], t[4]);
    const __m128i c = _mm_add_epi16(t[2], t[3]);
    const __m128i u = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    const __m128i v = _mm_srai_epi16(_mm_adds_epi16(u, _mm_sub_epi16(c, b)), 2);
    const __m128i j = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(v, c), _mm_set1_epi16(32)), 6);
    return _mm_packus_epi16(j, j);
}

template <class L>
void CentreColumns(const int16_t* mid, uint8_t* dst, int32_t ds, int32_t w, int32_t h, const uint8_t* avg, int32_t as,
                   int32_t bRow)
{
    const int32_t m = H264_INTERP_MAX_BLOCK;
    for (int32_t y = 0; y < h; y += L::rows) {
        for (int32_t x = 0; x < w; x += L::cols) {
            const int16_t* c = mid + y * m + x;
            __m128i t[6];
            for (int32_t k = 0; k < 6; ++k)
                t[k] = L::Words(c + k * m, m);
            __m128i bytes = CentreSample(t);
            if (bRow >= 0)  // b of row bRow: its intermediate rounded
            {
                const __m128i b = _mm_srai_epi16(_mm_add_epi16(t[2 + bRow], _mm_set1_epi16(16)), 5);
                bytes = _mm_avg_epu8(bytes, _mm_packus_epi16(b, b));
            }
            if (avg)
                bytes = _mm_avg_epu8(bytes, L::Bytes(avg + y * as + x, as));
            L::Put(dst + y * ds + x, ds, bytes);
        }
    }
}

template <class L>
void ChromaSamples(const uint8_t* src, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h, int32_t xFrac,
                   int32_t yFrac)
{
    const __m128i wA = _mm_set1_epi16((int16_t)((8 - xFrac) * (8 - yFrac)));
    const __m128i wB = _mm_set1_epi16((int16_t)(xFrac * (8 - yFrac)));
    const __m128i wC = _mm_set1_epi16((int16_t)((8 - xFrac) * yFrac));
    const __m128i wD = _mm_set1_epi16((int16_t)(xFrac * yFrac));
    const __m128i round = _mm_set1_epi16(32);
    // A zero fraction gives its neighbour weight 0: read the sample itself.
    const int32_t right = xFrac ? 1 : 0;
    const int32_t below = yFrac ? s : 0;
    for (int32_t y = 0; y < h; y += L::rows) {
        for (int32_t x = 0; x < w; x += L::cols) {
            const uint8_t* a = src + y * s + x;
            // At most 64 x 255 + 32: no overflow of the unsigned 16-bit sums.
            __m128i v = _mm_add_epi16(_mm_mullo_epi16(Widen<L>(a, s), wA), _mm_mullo_epi16(Widen<L>(a + right, s), wB));
            v = _mm_add_epi16(v, _mm_mullo_epi16(Widen<L>(a + below, s), wC));
            v = _mm_add_epi16(v, _mm_mullo_epi16(Widen<L>(a + below + right, s), wD));
            v = _mm_srli_epi16(_mm_add_epi16(v, round), 6);
            Finish<L>(v, dst + y * ds + x, ds, nullptr, 0);
        }
    }
}

// Shapes the lanes cover: widths in eights, or four wide with an even height.
bool Rows8(int32_t w)
{
    return w % 8 == 0;
}

bool Pairs4(int32_t w, int32_t h)
{
    return w == 4 && h % 2 == 0;
}

void Copy(const uint8_t* src, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h)
{
    if (w == 16)
        for (int32_t y = 0; y < h; ++y)
            _mm_storeu_si128((__m128i*)(dst + y * ds), _mm_loadu_si128((const __m128i*)(src + y * s)));
    else if (w == 8)
        for (int32_t y = 0; y < h; ++y)
            _mm_storel_epi64((__m128i*)(dst + y * ds), _mm_loadl_epi64((const __m128i*)(src + y * s)));
    else if (w == 4)
        for (int32_t y = 0; y < h; ++y)
            memcpy(dst + y * ds, src + y * s, 4);
    else
        g_interpKernelsPortable.copy(src, s, dst, ds, w, h);
}

void HalfH(const uint8_t* src, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h, const uint8_t* avg,
           int32_t as)
{
    if (Rows8(w))
        HalfSample<Row8>(src, s, 1, dst, ds, w, h, avg, as);
    else if (Pairs4(w, h))
        HalfSample<Pair4>(src, s, 1, dst, ds, w, h, avg, as);
    else
        g_interpKernelsPortable.halfH(src, s, dst, ds, w, h, avg, as);
}

void HalfV(const uint8_t* src, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h, const uint8_t* avg,
           int32_t as)
{
    if (Rows8(w))
        HalfSample<Row8>(src, s, s, dst, ds, w, h, avg, as);
    else if (Pairs4(w, h))
        HalfSample<Pair4>(src, s, s, dst, ds, w, h, avg, as);
    else
        g_interpKernelsPortable.halfV(src, s, dst, ds, w, h, avg, as);
}

void Centre(const uint8_t* src, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h, const uint8_t* avg,
            int32_t as, int32_t bRow)
{
    int16_t mid[(H264_INTERP_MAX_BLOCK + 5) * H264_INTERP_MAX_BLOCK];
    if (Rows8(w)) {
        CentreRows(src, s, w, h, mid);
        CentreColumns<Row8>(mid, dst, ds, w, h, avg, as, bRow);
    } else if (Pairs4(w, h)) {
        CentreRows(src, s, w, h, mid);
        CentreColumns<Pair4>(mid, dst, ds, w, h, avg, as, bRow);
    } else
        g_interpKernelsPortable.centre(src, s, dst, ds, w, h, avg, as, bRow);
}

void Chroma(const uint8_t* src, int32_t s, uint8_t* dst, int32_t ds, int32_t w, int32_t h, int32_t xFrac, int32_t yFrac)
{
    if (Rows8(w))
        ChromaSamples<Row8>(src, s, dst, ds, w, h, xFrac, yFrac);
    else if (Pairs4(w, h))
        ChromaSamples<Pair4>(src, s, dst, ds, w, h, xFrac, yFrac);
    else
        g_interpKernelsPortable.chroma(src, s, dst, ds, w, h, xFrac, yFrac);
}

}  // namespace

const H264InterpKernels g_interpKernelsSse2 = {Copy, HalfH, HalfV, Centre, Chroma};
