/*
 * Smooths the samples on both sides of a block edge one line at a time, in plain C++. The two edge
 * functions get alpha and beta from Thresholds, walk the four strengths, and hand each line to a
 * strong or normal luma filter or to the chroma filter. A line changes only if its steps at and
 * beside the edge stay below these thresholds, so real picture edges are kept.
 */
#include "H264DeblockFilter.h"
#include "H264Tables.h"

namespace {

inline int32_t Abs(int32_t v)
{
    return v < 0 ? -v : v;
}

inline int32_t Clip(int32_t low, int32_t high, int32_t v)
{
    return v < low ? low : v > high ? high : v;
}

inline uint8_t Clip255(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One line across a luma edge with 0 < bS < 4.
inline void LumaLineNormal(uint8_t* q, int32_t a, int32_t alpha, int32_t beta, int32_t tc0)
{
    const int32_t p0 = q[-a], p1 = q[-2 * a], q0 = q[0], q1 = q[a];
    if (Abs(p0 - q0) >= alpha || Abs(p1 - p0) >= beta || Abs(q1 - q0) >= beta)
        return;
    // The samples are copied to locals before the first write, so every result below comes from
    // unfiltered values.
    const int32_t p2 = q[-3 * a], q2 = q[2 * a];
    const bool ap = Abs(p2 - p0) < beta;
    const bool aq = Abs(q2 - q0) < beta;
    // Each smooth side widens the limit by 1. For 60 60 60 | 70 70 70 with tc0 1 and beta above 0,
    // tc is 3, delta is cut from 4 to 3, and the line becomes 60 61 63 | 67 69 70.
    const int32_t tc = tc0 + ap + aq;
    const int32_t delta = Clip(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    q[-a] = Clip255(p0 + delta);
    q[0] = Clip255(q0 - delta);
    const int32_t mid = (p0 + q0 + 1) >> 1;
    // No clamp to 255 is needed: the result lies between p1 and the mean of p2 and mid.
    if (ap)
        q[-2 * a] = (uint8_t)(p1 + Clip(-tc0, tc0, (p2 + mid - 2 * p1) >> 1));
    if (aq)
        q[a] = (uint8_t)(q1 + Clip(-tc0, tc0, (q2 + mid - 2 * q1) >> 1));
}

// One line across a luma edge with bS 4.
inline void LumaLineStrong(uint8_t* q, int32_t a, int32_t alpha, int32_t beta)
{
    const int32_t p0 = q[-a], p1 = q[-2 * a], q0 = q[0], q1 = q[a];
    if (Abs(p0 - q0) >= alpha || Abs(p1 - p0) >= beta || Abs(q1 - q0) >= beta)
        return;
    const int32_t p2 = q[-3 * a], q2 = q[2 * a];
    // With alpha 40 the limit is 12: a larger step still below alpha gets the short filter, which
    // changes only p0 and q0. Otherwise each side chooses by its own smoothness.
    const bool small = Abs(p0 - q0) < ((alpha >> 2) + 2);
    if (small && Abs(p2 - p0) < beta) {
        const int32_t p3 = q[-4 * a];
        q[-a] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        q[-2 * a] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
        q[-3 * a] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        q[-a] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (small && Abs(q2 - q0) < beta) {
        const int32_t q3 = q[3 * a];
        q[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        q[a] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
        q[2 * a] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        q[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

// One line across a chroma edge (bS above 0).
inline void ChromaLine(uint8_t* q, int32_t a, int32_t alpha, int32_t beta, int32_t bS, int32_t tc0)
{
    const int32_t p0 = q[-a], p1 = q[-2 * a], q0 = q[0], q1 = q[a];
    if (Abs(p0 - q0) >= alpha || Abs(p1 - p0) >= beta || Abs(q1 - q0) >= beta)
        return;
    if (bS == 4) {
        q[-a] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        q[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        return;
    }
    // Chroma has no side tests; the fixed 1 takes the place of ap and aq.
    const int32_t tc = tc0 + 1;
    const int32_t delta = Clip(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    q[-a] = Clip255(p0 + delta);
    q[0] = Clip255(q0 - delta);
}

// alpha and beta of the (clipped) indices; false when they let nothing be
// filtered.
inline bool Thresholds(int32_t* indexA, int32_t indexB, int32_t* alpha, int32_t* beta)
{
    *indexA = Clip(0, 51, *indexA);
    *alpha = DeblockAlpha[*indexA];
    *beta = DeblockBeta[Clip(0, 51, indexB)];
    // indexA goes back clipped because the callers index DeblockTc0 with it. With a threshold of 0
    // no line could pass the tests, so the edge is skipped at once.
    return *alpha != 0 && *beta != 0;
}

}  // namespace

void FilterLumaEdge(uint8_t* q0, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA, int32_t indexB)
{
    int32_t alpha, beta;
    if (!Thresholds(&indexA, indexB, &alpha, &beta))
        return;
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t strength = bS[k];
        if (strength == 0)
            continue;
        uint8_t* line = q0 + 4 * k * along;
        if (strength >= 4) {
            for (int32_t i = 0; i < 4; ++i, line += along)
                LumaLineStrong(line, across, alpha, beta);
        } else {
            // Strengths 1 to 3 use columns 0 to 2.
            const int32_t tc0 = DeblockTc0[indexA][strength - 1];
            for (int32_t i = 0; i < 4; ++i, line += along)
                LumaLineNormal(line, across, alpha, beta, tc0);
        }
    }
}

void FilterChromaEdge(uint8_t* q0, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA, int32_t indexB)
{
    int32_t alpha, beta;
    if (!Thresholds(&indexA, indexB, &alpha, &beta))
        return;
    for (int32_t k = 0; k < 4; ++k) {
        // ChromaLine tests for exactly 4, so larger values are brought down to it.
        const int32_t strength = bS[k] > 4 ? 4 : bS[k];
        if (strength == 0)
            continue;
        const int32_t tc0 = strength < 4 ? DeblockTc0[indexA][strength - 1] : 0;
        uint8_t* line = q0 + 2 * k * along;
        ChromaLine(line, across, alpha, beta, strength, tc0);
        ChromaLine(line + along, across, alpha, beta, strength, tc0);
    }
}
