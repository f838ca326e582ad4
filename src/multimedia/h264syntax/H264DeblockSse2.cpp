/*
 * Applies the deblocking filters to a whole edge at once, 16 luma lines or 8 Cb and 8 Cr lines,
 * one byte lane per line. The two entry functions choose by the strengths: all 4 takes the strong
 * form, all below 4 the normal one, and a mixture goes to the scalar functions. MakeThresholds
 * spreads the limits over the lanes, the samples are loaded into EdgeLines (transposed for a
 * vertical edge), filtered and stored back. The filters compute all lanes and then select by mask,
 * so a lane that fails a test keeps its samples.
 */
#include "H264DeblockSse2.h"
#include "H264DeblockFilter.h"
#include "H264Tables.h"
#include <emmintrin.h>

// Lets a function use SSE2 although the build targets a processor without it. Functions using the
// intrinsics need it, and the entry functions may be called only after a check such as CpuHasSse2.
#define SSE2_CODE __attribute__((target("sse2")))

namespace {

// The eight sample lines across an edge, p3 .. q3, 16 lanes (one per line
// along the edge).
struct EdgeLines
{
    // p3 and q3 serve only as input of the strong luma filter; no filter changes them.
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// Per-lane thresholds: alpha, beta, tC0 and the lanes whose bS is not 0.
struct Thresholds
{
    // All four are used as byte lanes; active holds 0xFF or 0 so that it can be ANDed with
    // comparison results.
    __m128i alpha, beta, tc0, active;
};

SSE2_CODE inline __m128i AbsDiff(__m128i a, __m128i b)
{
    // One of the two saturating differences is 0, so the OR yields the distance: 10 and 14 give 0
    // | 4 = 4.
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// a < t for unsigned bytes.
SSE2_CODE inline __m128i Below(__m128i a, __m128i t)
{
    // SSE2 compares bytes only as signed. The saturated t - a is 0 exactly when a >= t, so the
    // inverted zero test gives a < t; equal values are not below.
    return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(t, a), _mm_setzero_si128()), _mm_set1_epi8(-1));
}

SSE2_CODE inline __m128i Select(__m128i mask, __m128i yes, __m128i no)
{
    // Works bit by bit, so mask bytes have to be 0xFF or 0.
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

SSE2_CODE inline __m128i Lo(__m128i v)
{
    // Widening with zeros makes room for sums above 255 and for negative differences.
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}

SSE2_CODE inline __m128i Hi(__m128i v)
{
    return _mm_unpackhi_epi8(v, _mm_setzero_si128());
}

// Lanes 0-7 (h 0) or 8-15 (h 1) as 16-bit lanes.
SSE2_CODE inline __m128i Half(__m128i v, int32_t h)
{
    return h ? Hi(v) : Lo(v);
}

// Byte lanes from two halves of 16-bit lanes, saturated to 0 .. 255.
SSE2_CODE inline __m128i Pack(__m128i lo, __m128i hi)
{
    // The saturation does the work of Clip255 in the scalar filter: -3 becomes 0 and 260 becomes
    // 255.
    return _mm_packus_epi16(lo, hi);
}

// tC0 and the active lanes: luma lanes 4k .. 4k + 3 take bS[k]; chroma
// lanes (8 lines of Cb, then of Cr) 2k, 2k + 1 and 8 + 2k, 9 + 2k. False
// when the thresholds let nothing be filtered.
SSE2_CODE bool MakeThresholds(const uint8_t bS[4], int32_t indexA, int32_t indexB, bool chroma, Thresholds* t)
{
    // The indices arrive as plain sums of QP average and offset, so they are clipped here before
    // the table lookups.
    const int32_t a = indexA < 0 ? 0 : indexA > 51 ? 51 : indexA;
    const int32_t b = indexB < 0 ? 0 : indexB > 51 ? 51 : indexB;
    const int32_t alpha = DeblockAlpha[a], beta = DeblockBeta[b];
    if (!alpha || !beta)
        return false;
    int32_t tc0[4], active[4];
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t s = bS[k];
        // Strengths 0 and 4 have no tC0 entry; the test keeps s - 1 within 0 to 2.
        tc0[k] = s > 0 && s < 4 ? DeblockTc0[a][s - 1] : 0;
        active[k] = s > 0 ? -1 : 0;  // every byte 0xFF
    }
    if (chroma) {
        // Multiplying by 0x101 copies the value into both bytes of a 16-bit lane, 3 becoming
        // 0x0303, which covers the two chroma lines of one strength. The four values appear twice,
        // first for Cb and then for Cr.
        t->tc0 = _mm_setr_epi16((short)(tc0[0] * 0x101), (short)(tc0[1] * 0x101), (short)(tc0[2] * 0x101),
                                (short)(tc0[3] * 0x101), (short)(tc0[0] * 0x101), (short)(tc0[1] * 0x101),
                                (short)(tc0[2] * 0x101), (short)(tc0[3] * 0x101));
        t->active = _mm_setr_epi16((short)active[0], (short)active[1], (short)active[2], (short)active[3],
                                   (short)active[0], (short)active[1], (short)active[2], (short)active[3]);
    } else {
        // Here one strength covers four lines, so the value is copied into four bytes: 3 becomes
        // 0x03030303.
        t->tc0 = _mm_setr_epi32(tc0[0] * 0x1010101, tc0[1] * 0x1010101, tc0[2] * 0x1010101, tc0[3] * 0x1010101);
        t->active = _mm_setr_epi32(active[0], active[1], active[2], active[3]);
    }
    t->alpha = _mm_set1_epi8((char)alpha);
    t->beta = _mm_set1_epi8((char)beta);
    return true;
}

// The lanes where the edge is filtered at all.
SSE2_CODE inline __m128i FilterMask(const EdgeLines& e, const Thresholds& t)
{
    // These are the scalar early-return tests turned round: a lane stays set only if all three
    // distances are below their limits and its bS is not 0.
    __m128i m = _mm_and_si128(Below(AbsDiff(e.p0, e.q0), t.alpha), Below(AbsDiff(e.p1, e.p0), t.beta));
    m = _mm_and_si128(m, Below(AbsDiff(e.q1, e.q0), t.beta));
    return _mm_and_si128(m, t.active);
}

// Clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3) on 16-bit lanes.
SSE2_CODE inline __m128i Delta(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i tc)
{
    // The sum stays within plus or minus 1275 before rounding, so 16-bit lanes cannot overflow.
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    // The shift must be arithmetic because the difference can be negative.
    d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
    return _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), tc)), tc);
}

// p1 + Clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 p1) >> 1).
SSE2_CODE inline __m128i OuterTap(__m128i p2, __m128i p1, __m128i average, __m128i tc0)
{
    // average is (p0 + q0 + 1) >> 1 of the unfiltered samples; the q side calls this with q2 and
    // q1 in place of p2 and p1.
    __m128i d = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, average), _mm_slli_epi16(p1, 1)), 1);
    d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), tc0)), tc0);
    return _mm_add_epi16(p1, d);
}

// bS below 4 on every lane (tC0 0 where bS is 0).
SSE2_CODE void LumaNormal(EdgeLines& e, const Thresholds& t)
{
    const __m128i mask = FilterMask(e, t);
    // When no lane passes, e is left as loaded and the arithmetic is skipped.
    if (_mm_movemask_epi8(mask) == 0)
        return;
    // ANDing with mask lets ap and aq alone decide below where p1 and q1 are replaced.
    const __m128i ap = _mm_and_si128(Below(AbsDiff(e.p2, e.p0), t.beta), mask);
    const __m128i aq = _mm_and_si128(Below(AbsDiff(e.q2, e.q0), t.beta), mask);
    // tC = tC0 + ap + aq (the masks are -1 where set).
    const __m128i tc = _mm_sub_epi8(_mm_sub_epi8(t.tc0, ap), aq);
    __m128i np0[2], nq0[2], np1[2], nq1[2];
    for (int32_t h = 0; h < 2; ++h) {
        const __m128i p2 = Half(e.p2, h), p1 = Half(e.p1, h), p0 = Half(e.p0, h);
        const __m128i q0 = Half(e.q0, h), q1 = Half(e.q1, h), q2 = Half(e.q2, h);
        // The outer samples p1 and q1 are limited by tC0 itself, only p0 and q0 by the wider tC.
        const __m128i tc0 = Half(t.tc0, h);
        const __m128i delta = Delta(p1, p0, q0, q1, Half(tc, h));
        np0[h] = _mm_add_epi16(p0, delta);
        nq0[h] = _mm_sub_epi16(q0, delta);
        const __m128i average = _mm_avg_epu16(p0, q0);
        np1[h] = OuterTap(p2, p1, average, tc0);
        nq1[h] = OuterTap(q2, q1, average, tc0);
    }
    // e is written only after both halves are done, since each half reads the original samples
    // from it.
    e.p0 = Select(mask, Pack(np0[0], np0[1]), e.p0);
    e.q0 = Select(mask, Pack(nq0[0], nq0[1]), e.q0);
    e.p1 = Select(ap, Pack(np1[0], np1[1]), e.p1);
    e.q1 = Select(aq, Pack(nq1[0], nq1[1]), e.q1);
}

// One side of the strong filter: the new p0, p1, p2 from p3 .. p0 and q0,
// q1 (or the q side with the roles swapped), both forms of p0.
struct StrongSide
{
    // p0a, p1a and p2a are the results of the long filter for a smooth side, p0b that of the short
    // one that changes only p0.
    __m128i p0a, p1a, p2a, p0b;
};

SSE2_CODE inline StrongSide Strong(__m128i p3, __m128i p2, __m128i p1, __m128i p0, __m128i q0, __m128i q1)
{
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i p0q0 = _mm_add_epi16(p0, q0);
    const __m128i inner = _mm_add_epi16(_mm_add_epi16(p1, p0q0), p2);  // p2 + p1 + p0 + q0
    StrongSide s;
    // Adding p1 + p0 + q0 to inner a second time gives p2 + 2 p1 + 2 p0 + 2 q0 + q1. No sum here
    // exceeds 8 * 255 + 4 = 2044 or is negative, so logical shifts do.
    s.p0a = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(inner, _mm_add_epi16(p1, p0q0)), _mm_add_epi16(q1, four)), 3);
    s.p1a = _mm_srli_epi16(_mm_add_epi16(inner, two), 2);
    // inner already holds one p2, so doubling p2 makes the three that the formula needs.
    s.p2a = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1), _mm_add_epi16(_mm_slli_epi16(p2, 1), inner)), four), 3);
    s.p0b = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), _mm_add_epi16(p0, q1)), two), 2);
    return s;
}

// bS 4 on every lane.
SSE2_CODE void LumaStrong(EdgeLines& e, const Thresholds& t)
{
    const __m128i mask = FilterMask(e, t);
    if (_mm_movemask_epi8(mask) == 0)
        return;
    // |p0 - q0| < (alpha >> 2) + 2
    const __m128i small =
        Below(AbsDiff(e.p0, e.q0),
              _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(t.alpha, 2), _mm_set1_epi8(0x3F)), _mm_set1_epi8(2)));
    // The limit in small is shifted as 16-bit lanes for want of a byte shift; the 0x3F mask
    // removes the two bits that cross over from the neighbouring byte. Including mask here lets
    // strongP alone select p1 and p2.
    const __m128i strongP = _mm_and_si128(_mm_and_si128(Below(AbsDiff(e.p2, e.p0), t.beta), small), mask);
    const __m128i strongQ = _mm_and_si128(_mm_and_si128(Below(AbsDiff(e.q2, e.q0), t.beta), small), mask);
    StrongSide ps[2], qs[2];
    for (int32_t h = 0; h < 2; ++h) {
        const __m128i p3 = Half(e.p3, h), p2 = Half(e.p2, h), p1 = Half(e.p1, h), p0 = Half(e.p0, h);
        const __m128i q0 = Half(e.q0, h), q1 = Half(e.q1, h), q2 = Half(e.q2, h), q3 = Half(e.q3, h);
        ps[h] = Strong(p3, p2, p1, p0, q0, q1);
        // With the sides swapped, the fields named p0a, p1a and p2a hold the new q0, q1 and q2.
        qs[h] = Strong(q3, q2, q1, q0, p0, p1);
    }
    const __m128i p0b = Pack(ps[0].p0b, ps[1].p0b), q0b = Pack(qs[0].p0b, qs[1].p0b);
    // Three outcomes per lane: the long filter where strongP is set, the short one where only mask
    // is, and the old sample elsewhere.
    e.p0 = Select(strongP, Pack(ps[0].p0a, ps[1].p0a), Select(mask, p0b, e.p0));
    e.q0 = Select(strongQ, Pack(qs[0].p0a, qs[1].p0a), Select(mask, q0b, e.q0));
    e.p1 = Select(strongP, Pack(ps[0].p1a, ps[1].p1a), e.p1);
    e.q1 = Select(strongQ, Pack(qs[0].p1a, qs[1].p1a), e.q1);
    e.p2 = Select(strongP, Pack(ps[0].p2a, ps[1].p2a), e.p2);
    e.q2 = Select(strongQ, Pack(qs[0].p2a, qs[1].p2a), e.q2);
}

// Chroma: only p0 and q0 change.
SSE2_CODE void Chroma(EdgeLines& e, const Thresholds& t, bool strong)
{
    const __m128i mask = FilterMask(e, t);
    if (_mm_movemask_epi8(mask) == 0)
        return;
    __m128i np0[2], nq0[2];
    // Lanes with bS 0 get a limit of 1 as well, but mask discards their results.
    const __m128i tc = _mm_add_epi8(t.tc0, _mm_set1_epi8(1));
    for (int32_t h = 0; h < 2; ++h) {
        const __m128i p1 = Half(e.p1, h), p0 = Half(e.p0, h), q0 = Half(e.q0, h), q1 = Half(e.q1, h);
        if (strong) {
            const __m128i two = _mm_set1_epi16(2);
            // The strong form has no limit: p0 becomes (2 p1 + p0 + q1 + 2) >> 2, and q0 the
            // mirror image.
            np0[h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), _mm_add_epi16(p0, q1)), two), 2);
            nq0[h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), _mm_add_epi16(q0, p1)), two), 2);
            continue;
        }
        const __m128i delta = Delta(p1, p0, q0, q1, Half(tc, h));
        np0[h] = _mm_add_epi16(p0, delta);
        nq0[h] = _mm_sub_epi16(q0, delta);
    }
    e.p0 = Select(mask, Pack(np0[0], np0[1]), e.p0);
    e.q0 = Select(mask, Pack(nq0[0], nq0[1]), e.q0);
}

struct LumaFilter
{
    // Points at the entry function's local thresholds, so the filter object must not outlive that
    // call.
    const Thresholds* t;
    bool strong;
    SSE2_CODE void operator()(EdgeLines& e) const
    {
        if (strong)
            LumaStrong(e, *t);
        else
            LumaNormal(e, *t);
    }
};

struct ChromaFilter
{
    const Thresholds* t;
    bool strong;
    SSE2_CODE void operator()(EdgeLines& e) const { Chroma(e, *t, strong); }
};

// Sixteen rows of 8 bytes into eight vectors of 16 lanes (one per column)
// and back.
SSE2_CODE void Transpose(const __m128i r[16], __m128i c[8])
{
    // Only the low 8 bytes of each row are used. Each round of interleaving doubles the rows
    // gathered per column: 2 in a, 4 in b, 8 in lo and hi, 16 in c.
    __m128i a[8], b[8], lo[4], hi[4];
    for (int32_t i = 0; i < 8; ++i)
        a[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    for (int32_t i = 0; i < 4; ++i) {
        // b[0] holds columns 0-3 of rows 0-3 and b[1] columns 4-7 of them; b[2] and b[3] hold the
        // same for rows 4-7.
        b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    // lo: rows 0-7, hi: rows 8-15; two columns each.
    lo[0] = _mm_unpacklo_epi32(b[0], b[2]);
    lo[1] = _mm_unpackhi_epi32(b[0], b[2]);
    lo[2] = _mm_unpacklo_epi32(b[1], b[3]);
    lo[3] = _mm_unpackhi_epi32(b[1], b[3]);
    hi[0] = _mm_unpacklo_epi32(b[4], b[6]);
    hi[1] = _mm_unpackhi_epi32(b[4], b[6]);
    hi[2] = _mm_unpacklo_epi32(b[5], b[7]);
    hi[3] = _mm_unpackhi_epi32(b[5], b[7]);
    // lo[0] carries columns 0 and 1 of the upper eight rows and hi[0] those of the lower eight, so
    // joining their halves completes c[0] and c[1].
    for (int32_t i = 0; i < 4; ++i) {
        c[2 * i] = _mm_unpacklo_epi64(lo[i], hi[i]);
        c[2 * i + 1] = _mm_unpackhi_epi64(lo[i], hi[i]);
    }
}

SSE2_CODE void TransposeBack(const __m128i c[8], __m128i r[16])
{
    __m128i e[8], f[8];
    for (int32_t i = 0; i < 4; ++i) {
        e[2 * i] = _mm_unpacklo_epi8(c[2 * i], c[2 * i + 1]);      // rows 0-7
        e[2 * i + 1] = _mm_unpackhi_epi8(c[2 * i], c[2 * i + 1]);  // rows 8-15
    }
    for (int32_t half = 0; half < 2; ++half) {
        // columns 0-3 and 4-7 of rows 0-3 and 4-7 of this half
        f[4 * half + 0] = _mm_unpacklo_epi16(e[half], e[2 + half]);
        f[4 * half + 1] = _mm_unpackhi_epi16(e[half], e[2 + half]);
        f[4 * half + 2] = _mm_unpacklo_epi16(e[4 + half], e[6 + half]);
        f[4 * half + 3] = _mm_unpackhi_epi16(e[4 + half], e[6 + half]);
        const __m128i g[4] = {
            _mm_unpacklo_epi32(f[4 * half], f[4 * half + 2]), _mm_unpackhi_epi32(f[4 * half], f[4 * half + 2]),
            _mm_unpacklo_epi32(f[4 * half + 1], f[4 * half + 3]), _mm_unpackhi_epi32(f[4 * half + 1], f[4 * half + 3])};
        // Each g holds two finished rows. The odd one is moved down to the low half, because
        // VerticalEdge stores only the low 8 bytes.
        for (int32_t i = 0; i < 4; ++i) {
            r[8 * half + 2 * i] = g[i];
            r[8 * half + 2 * i + 1] = _mm_unpackhi_epi64(g[i], g[i]);
        }
    }
}

SSE2_CODE inline void ToLines(const __m128i c[8], EdgeLines& e)
{
    // Column 0 is the sample four to the left of the edge and column 4 the first one right of it,
    // which matches the offset of -4 in VerticalEdge.
    e.p3 = c[0], e.p2 = c[1], e.p1 = c[2], e.p0 = c[3], e.q0 = c[4], e.q1 = c[5], e.q2 = c[6], e.q3 = c[7];
}

SSE2_CODE inline void FromLines(const EdgeLines& e, __m128i c[8])
{
    c[0] = e.p3, c[1] = e.p2, c[2] = e.p1, c[3] = e.p0, c[4] = e.q0, c[5] = e.q1, c[6] = e.q2, c[7] = e.q3;
}

// Loads the 8 samples around a vertical edge of 16 rows (rows from two
// pointers of 8 rows each), filters them, stores them back.
template <class Filter>
SSE2_CODE inline void VerticalEdge(uint8_t* top, uint8_t* bottom, int32_t stride, const Filter& filter)
{
    // Every row is read and written from 4 samples before the edge to 3 after it, even for chroma,
    // where the outer samples go back unchanged. All 8 bytes must therefore lie in the plane.
    __m128i r[16], c[8];
    for (int32_t i = 0; i < 8; ++i) {
        r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + i * stride - 4));
        r[8 + i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + i * stride - 4));
    }
    Transpose(r, c);
    EdgeLines e;
    ToLines(c, e);
    filter(e);
    FromLines(e, c);
    TransposeBack(c, r);
    for (int32_t i = 0; i < 8; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(top + i * stride - 4), r[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bottom + i * stride - 4), r[8 + i]);
    }
}

inline bool AllStrong(const uint8_t bS[4])
{
    return bS[0] == 4 && bS[1] == 4 && bS[2] == 4 && bS[3] == 4;
}

inline bool NoneStrong(const uint8_t bS[4])
{
    return bS[0] < 4 && bS[1] < 4 && bS[2] < 4 && bS[3] < 4;
}

SSE2_CODE inline __m128i Load8Pair(const uint8_t* a, const uint8_t* b)
{
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
}

SSE2_CODE inline void Store8Pair(uint8_t* a, uint8_t* b, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b), _mm_unpackhi_epi64(v, v));
}

}  // namespace

SSE2_CODE void FilterLumaEdgeSse2(uint8_t* q0, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA,
                                  int32_t indexB)
{
    const bool strong = AllStrong(bS);
    // LumaNormal and LumaStrong each treat all lanes alike, so strengths such as 4, 4, 2, 0 need
    // the scalar code. DeblockStrengths sets 4 only for a whole edge, so its edges do not take
    // this path.
    if (!strong && !NoneStrong(bS)) {
        FilterLumaEdge(q0, across, along, bS, indexA, indexB);
        return;
    }
    Thresholds t;
    if (!MakeThresholds(bS, indexA, indexB, false, &t))
        return;
    const LumaFilter filter = {&t, strong};
    if (across == 1) {
        // The 16 rows of one luma edge are passed as two groups of 8.
        VerticalEdge(q0, q0 + 8 * along, along, filter);
        return;
    }
    // From here along must be 1: each load takes 16 neighbouring samples of one row as the lanes.
    // The edge may start at any address, hence the unaligned loads.
    auto row = [q0, across](int32_t i) { return reinterpret_cast<__m128i*>(q0 + i * across); };
    EdgeLines e = {_mm_loadu_si128(row(-4)), _mm_loadu_si128(row(-3)), _mm_loadu_si128(row(-2)),
                   _mm_loadu_si128(row(-1)), _mm_loadu_si128(row(0)),  _mm_loadu_si128(row(1)),
                   _mm_loadu_si128(row(2)),  _mm_loadu_si128(row(3))};
    filter(e);
    // Rows -4 and 3 are not stored, as the filter only reads them.
    _mm_storeu_si128(row(-3), e.p2);
    _mm_storeu_si128(row(-2), e.p1);
    _mm_storeu_si128(row(-1), e.p0);
    _mm_storeu_si128(row(0), e.q0);
    _mm_storeu_si128(row(1), e.q1);
    _mm_storeu_si128(row(2), e.q2);
}

SSE2_CODE void FilterChromaEdgesSse2(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, const uint8_t bS[4],
                                     int32_t indexA, int32_t indexB)
{
    const bool strong = AllStrong(bS);
    if (!strong && !NoneStrong(bS)) {
        FilterChromaEdge(cb, across, along, bS, indexA, indexB);
        FilterChromaEdge(cr, across, along, bS, indexA, indexB);
        return;
    }
    Thresholds t;
    if (!MakeThresholds(bS, indexA, indexB, true, &t))
        return;
    const ChromaFilter filter = {&t, strong};
    if (across == 1) {
        // Cb fills lanes 0-7 and Cr lanes 8-15, the layout that MakeThresholds builds for chroma.
        VerticalEdge(cb, cr, along, filter);
        return;
    }
    EdgeLines e;
    e.p1 = Load8Pair(cb - 2 * across, cr - 2 * across);
    e.p0 = Load8Pair(cb - across, cr - across);
    e.q0 = Load8Pair(cb, cr);
    e.q1 = Load8Pair(cb + across, cr + across);
    // The chroma filter does not use these four; zeroing them avoids extra loads and leaves no
    // vector unset.
    e.p3 = e.p2 = e.q2 = e.q3 = _mm_setzero_si128();
    filter(e);
    Store8Pair(cb - across, cr - across, e.p0);
    Store8Pair(cb, cr, e.q0);
}
