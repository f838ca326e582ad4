/*
 * Builds intra prediction for 4x4 and 16x16 luma blocks and 8x8 chroma blocks, in place: dst
 * points at the block inside the picture, and its neighbours are read from the row above and the
 * column to the left in the same memory. Those neighbours must therefore hold their final values
 * for prediction before a call. Each entry point checks the availability bits its mode needs
 * before it writes, so a refused call leaves the block untouched. The 16x16 and chroma predictors
 * share the DC, copy and plane helpers, while the directional 4x4 modes work from small local
 * copies of the edges.
 */
#include "H264IntraPred.h"
#include <cstring>

namespace {

inline uint8_t Clip255(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Weights 1, 2, 1 with rounding: 10, 20, 40 give (10 + 40 + 40 + 2) >> 2 = 23. The result of 8-bit
// input fits 8 bits, so no clip is needed.
inline uint8_t Tap3(int32_t a, int32_t b, int32_t c)
{
    return (uint8_t)((a + 2 * b + c + 2) >> 2);
}

inline uint8_t Tap2(int32_t a, int32_t b)
{
    return (uint8_t)((a + b + 1) >> 1);
}

// Block sizes are template arguments, so that the row copies and fills
// become a few stores.
template <int N> inline void Fill(uint8_t* dst, int32_t stride, uint8_t value)
{
    for (int32_t y = 0; y < N; ++y)
        memset(dst + y * stride, value, N);
}

template <int N> inline void CopyAbove(uint8_t* dst, int32_t stride)
{
    uint8_t above[N];
    // The row is taken into a local first, so the copies below read from memory that the writes to
    // dst cannot touch.
    memcpy(above, dst - stride, N);
    for (int32_t y = 0; y < N; ++y)
        memcpy(dst + y * stride, above, N);
}

template <int N> inline void RepeatLeft(uint8_t* dst, int32_t stride)
{
    for (int32_t y = 0; y < N; ++y)
        memset(dst + y * stride, dst[y * stride - 1], N);
}

inline int32_t SumAbove(const uint8_t* dst, int32_t stride, int32_t n)
{
    int32_t s = 0;
    for (int32_t x = 0; x < n; ++x)
        s += dst[x - stride];
    return s;
}

inline int32_t SumLeft(const uint8_t* dst, int32_t stride, int32_t n)
{
    int32_t s = 0;
    for (int32_t y = 0; y < n; ++y)
        s += dst[y * stride - 1];
    return s;
}

// DC of an n x n area (n = 4, 8 or 16 with log2 l) from what is available.
uint8_t DcValue(const uint8_t* dst, int32_t stride, int32_t n, int32_t log2n, bool left, bool top)
{
    // With both edges there are 2n samples, so the shift is one larger and the rounding term is n.
    // For n = 4, sums of 400 and 404 give (804 + 4) >> 3 = 101.
    if (left && top)
        return (uint8_t)((SumAbove(dst, stride, n) + SumLeft(dst, stride, n) + n) >> (log2n + 1));
    if (left)
        return (uint8_t)((SumLeft(dst, stride, n) + (n >> 1)) >> log2n);
    if (top)
        return (uint8_t)((SumAbove(dst, stride, n) + (n >> 1)) >> log2n);
    // With neither edge available the block gets the middle of the 8-bit range.
    return 128;
}

// Plane prediction of an n x n area: half = n / 2, scale 5 (16x16) or 34
// (8x8 chroma), log2 of n for the centre.
void Plane(uint8_t* dst, int32_t stride, int32_t n, int32_t scale)
{
    const int32_t half = n / 2;
    const uint8_t* above = dst - stride;
    int32_t h = 0, v = 0;
    for (int32_t i = 0; i < half; ++i) {
        // p[-1, -1] stands at index -1 of both edges.
        const int32_t before = half - 2 - i;
        const int32_t leftBefore = before < 0 ? above[-1] : dst[before * stride - 1];
        // Differences of samples mirrored about the centre of the edge, weighted by their
        // distance. For n = 16 and an edge rising by 1 per sample, h is 2 x (1 + 4 + .. + 64) =
        // 408.
        h += (i + 1) * (above[half + i] - above[before]);
        v += (i + 1) * (dst[(half + i) * stride - 1] - leftBefore);
    }
    const int32_t a = 16 * (dst[(n - 1) * stride - 1] + above[n - 1]);
    // Gradients are in 1/32 of a sample: h = 408 with scale 5 gives (2040 + 32) >> 6 = 32, one
    // sample per column. For n = 8 the same slope gives h = 60, and scale 34 again yields 32.
    const int32_t b = (scale * h + 32) >> 6;
    const int32_t c = (scale * v + 32) >> 6;
    const int32_t centre = half - 1;
    for (int32_t y = 0; y < n; ++y) {
        // Starts at column 0, centre steps left of the reference point, and adds b per column
        // instead of multiplying. The 16 rounds the shift by 5, and clipping is needed because the
        // plane can run past 0 or 255.
        int32_t acc = a + b * (0 - centre) + c * (y - centre) + 16;
        uint8_t* row = dst + y * stride;
        for (int32_t x = 0; x < n; ++x, acc += b)
            row[x] = Clip255(acc >> 5);
    }
}

}  // namespace

// Predicts one 4x4 block. The edges are first gathered into t and e, with unavailable parts left
// at zero; each mode then checks that the parts it uses are real. An unknown mode is refused.
int32_t IntraPred4x4(int32_t mode, uint8_t* dst, int32_t stride, uint32_t available)
{
    const bool left = available & INTRA_LEFT;
    const bool top = available & INTRA_TOP;
    const bool corner = available & INTRA_TOP_LEFT;
    const uint8_t* above = dst - stride;

    // The row above with its right part (or p[3, -1] repeated), one entry
    // beyond for the last taps.
    uint8_t t[9] = {};
    // The top-right samples count only when the row above is available too. Without them p[3, -1]
    // stands in for all four, so the two modes that lean right need only the top edge.
    if (top) {
        memcpy(t, above, 4);
        if (available & INTRA_TOP_RIGHT)
            memcpy(t + 4, above + 4, 4);
        else
            memset(t + 4, above[3], 4);
        t[8] = t[7];
    }
    // The edge from the bottom-left sample up to the corner and on to the
    // right: e[0..3] = p[-1, 3..0], e[4] = p[-1, -1], e[5..8] = p[0..3, -1].
    uint8_t e[9] = {};
    if (left)
        for (int32_t y = 0; y < 4; ++y)
            e[3 - y] = dst[y * stride - 1];
    if (corner)
        e[4] = above[-1];
    if (top)
        memcpy(e + 5, above, 4);

    switch (mode) {
    case INTRA4X4_VERTICAL:
        if (!top)
            return INTRA_PRED_REFUSED;
        CopyAbove<4>(dst, stride);
        return INTRA_PRED_DONE;
    case INTRA4X4_HORIZONTAL:
        if (!left)
            return INTRA_PRED_REFUSED;
        RepeatLeft<4>(dst, stride);
        return INTRA_PRED_DONE;
    // DC has no refusal path, since DcValue has an answer for every combination of edges.
    case INTRA4X4_DC: Fill<4>(dst, stride, DcValue(dst, stride, 4, 2, left, top)); return INTRA_PRED_DONE;
    case INTRA4X4_DIAGONAL_DOWN_LEFT:
        if (!top)
            return INTRA_PRED_REFUSED;
        // Samples on one anti-diagonal share x + y and so one value. The last, x = y = 3, reads
        // t[6], t[7] and t[8], which is why t has a ninth entry equal to t[7].
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x)
                dst[y * stride + x] = Tap3(t[x + y], t[x + y + 1], t[x + y + 2]);
        return INTRA_PRED_DONE;
    case INTRA4X4_VERTICAL_LEFT:
        if (!top)
            return INTRA_PRED_REFUSED;
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 4; ++x) {
                // Every two rows move one sample to the right along the edge. Even rows take the
                // point between two samples, odd rows the three-tap value: x = 1, y = 3 gives i =
                // 2 and uses t[2], t[3] and t[4].
                const int32_t i = x + (y >> 1);
                dst[y * stride + x] = (y & 1) ? Tap3(t[i], t[i + 1], t[i + 2]) : Tap2(t[i], t[i + 1]);
            }
        }
        return INTRA_PRED_DONE;
    case INTRA4X4_HORIZONTAL_UP: {
        if (!left)
            return INTRA_PRED_REFUSED;
        // l[0..3] = p[-1, 0..3], repeated beyond.
        uint8_t l[6];
        for (int32_t y = 0; y < 4; ++y)
            l[y] = dst[y * stride - 1];
        l[4] = l[5] = l[3];
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 4; ++x) {
                // z counts half-sample steps down the left edge. For x = 1, y = 1 it is 3 with i =
                // 1, giving Tap3 of l[1], l[2] and l[3]. From z = 5 on the taps would pass the
                // bottom of the edge, so the last sample is repeated.
                const int32_t z = x + 2 * y;
                const int32_t i = y + (x >> 1);
                uint8_t v;
                if (z > 5)
                    v = l[3];
                else if (z == 5)
                    v = Tap3(l[2], l[3], l[3]);
                else
                    v = (z & 1) ? Tap3(l[i], l[i + 1], l[i + 2]) : Tap2(l[i], l[i + 1]);
                dst[y * stride + x] = v;
            }
        }
        return INTRA_PRED_DONE;
    }
    case INTRA4X4_DIAGONAL_DOWN_RIGHT:
    case INTRA4X4_VERTICAL_RIGHT:
    case INTRA4X4_HORIZONTAL_DOWN: break;
    default: return INTRA_PRED_REFUSED;
    }

    // The three remaining modes cross the corner, so they need both edges and the corner sample
    // itself.
    if (!top || !left || !corner)
        return INTRA_PRED_REFUSED;
    // Filtered edge: s3[i] centred on e[i], s2[i] between e[i] and e[i + 1].
    uint8_t s3[9], s2[8];
    // The ends of s3 are not set, as they lack a neighbour on one side. The indices below stay
    // within 1 .. 7 for s3 and 0 .. 7 for s2.
    for (int32_t i = 1; i < 8; ++i)
        s3[i] = Tap3(e[i - 1], e[i], e[i + 1]);
    for (int32_t i = 0; i < 8; ++i)
        s2[i] = Tap2(e[i], e[i + 1]);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            uint8_t v;
            if (mode == INTRA4X4_DIAGONAL_DOWN_RIGHT) {
                // The main diagonal, x = y, is centred on the corner e[4]; samples right of it
                // move along the top edge, those below it down the left edge.
                v = s3[4 + x - y];
            } else if (mode == INTRA4X4_VERTICAL_RIGHT) {
                // A negative z means the direction meets the left edge instead of the row above.
                // At x = 0, y = 3, z is -3 and s3[2] is used, centred on p[-1, 1].
                const int32_t z = 2 * x - y;
                const int32_t i = 4 + x - (y >> 1);
                if (z >= 0)
                    v = (z & 1) ? s3[i] : s2[i];
                else if (z == -1)
                    v = s3[4];
                else
                    v = s3[5 - y];  // centred on p[-1, y - 2]
            } else {
                // The mirror case of the vertical-right mode: z follows the left edge and turns
                // negative where the direction meets the row above. At x = 3, y = 0 it is -3 and
                // s3[6] is used, centred on p[1, -1].
                const int32_t z = 2 * y - x;
                const int32_t i = 4 - y + (x >> 1);
                if (z >= 0)
                    v = (z & 1) ? s3[i] : s2[i - 1];
                else if (z == -1)
                    v = s3[4];
                else
                    v = s3[3 + x];  // centred on p[x - 2, -1]
            }
            dst[y * stride + x] = v;
        }
    }
    return INTRA_PRED_DONE;
}

int32_t IntraPred16x16(int32_t mode, uint8_t* dst, int32_t stride, uint32_t available)
{
    const bool left = available & INTRA_LEFT;
    const bool top = available & INTRA_TOP;
    switch (mode) {
    case INTRA16X16_VERTICAL:
        if (!top)
            return INTRA_PRED_REFUSED;
        CopyAbove<16>(dst, stride);
        return INTRA_PRED_DONE;
    case INTRA16X16_HORIZONTAL:
        if (!left)
            return INTRA_PRED_REFUSED;
        RepeatLeft<16>(dst, stride);
        return INTRA_PRED_DONE;
    case INTRA16X16_DC: Fill<16>(dst, stride, DcValue(dst, stride, 16, 4, left, top)); return INTRA_PRED_DONE;
    case INTRA16X16_PLANE:
        // The plane gradients include the corner sample, so both edges alone are not enough.
        if (!left || !top || !(available & INTRA_TOP_LEFT))
            return INTRA_PRED_REFUSED;
        Plane(dst, stride, 16, 5);
        return INTRA_PRED_DONE;
    default: return INTRA_PRED_REFUSED;
    }
}

int32_t IntraPredChroma(int32_t mode, uint8_t* dst, int32_t stride, uint32_t available)
{
    const bool left = available & INTRA_LEFT;
    const bool top = available & INTRA_TOP;
    switch (mode) {
    case INTRA_CHROMA_DC: {
        // Per 4x4 block: the corner blocks on the diagonal use both sides;
        // the top-right block prefers the row above, the bottom-left one the
        // column to the left.
        const int32_t sumTop[2] = {top ? SumAbove(dst, stride, 4) : 0, top ? SumAbove(dst + 4, stride, 4) : 0};
        const int32_t sumLeft[2] = {left ? SumLeft(dst, stride, 4) : 0,
                                    left ? SumLeft(dst + 4 * stride, stride, 4) : 0};
        // Both sums come from the outer edges of the 8x8 block, not from the neighbouring 4x4
        // block, so filling one block does not change the next.
        for (int32_t by = 0; by < 2; ++by) {
            for (int32_t bx = 0; bx < 2; ++bx) {
                uint8_t v = 128;
                const int32_t st = sumTop[bx], sl = sumLeft[by];
                // The first three branches are the preferred choices; the last two fall back to
                // whichever edge exists. With only the left edge, the top-right block reaches the
                // fourth branch and uses the upper left sum; with no edge, v stays 128.
                if (bx == by && top && left)
                    v = (uint8_t)((st + sl + 4) >> 3);
                else if (bx == 1 && by == 0 && top)
                    v = (uint8_t)((st + 2) >> 2);
                else if (bx == 0 && by == 1 && left)
                    v = (uint8_t)((sl + 2) >> 2);
                else if (left && (bx == by || !top))
                    v = (uint8_t)((sl + 2) >> 2);
                else if (top)
                    v = (uint8_t)((st + 2) >> 2);
                Fill<4>(dst + by * 4 * stride + bx * 4, stride, v);
            }
        }
        return INTRA_CHROMA_DONE;
    }
    case INTRA_CHROMA_HORIZONTAL:
        if (!left)
            return INTRA_CHROMA_REFUSED;
        RepeatLeft<8>(dst, stride);
        return INTRA_CHROMA_DONE;
    case INTRA_CHROMA_VERTICAL:
        if (!top)
            return INTRA_CHROMA_REFUSED;
        CopyAbove<8>(dst, stride);
        return INTRA_CHROMA_DONE;
    case INTRA_CHROMA_PLANE:
        if (!left || !top || !(available & INTRA_TOP_LEFT))
            return INTRA_CHROMA_REFUSED;
        Plane(dst, stride, 8, 34);
        return INTRA_CHROMA_DONE;
    default: return INTRA_CHROMA_REFUSED;
    }
}
