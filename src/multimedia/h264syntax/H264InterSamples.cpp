#include "H264InterSamples.h"
#include "H264Decoder.h"
#include "H264Interp.h"
#include "H264MbPartitions.h"
#include "H264WeightedPred.h"
#include <cstring>

namespace {

enum WeightMode
{
    WEIGHT_DEFAULT,   // one list as it is, two averaged
    WEIGHT_EXPLICIT,  // the slice's weights and offsets per reference
    WEIGHT_IMPLICIT,  // two lists by their distances in order; one as it is
};

// What every block of the macroblock shares.
struct BlockContext
{
    const H264MbContext* c;
    const H264_DECODER* d;
    const H264ImageState* img;
    H264Picture* picture;
    int32_t mode;  // WeightMode
};

WeightMode WeightModeOf(const H264ImageState* img, int32_t sliceType)
{
    if (sliceType == B_SLICE)
        return img->weighted_bipred_idc == 1   ? WEIGHT_EXPLICIT
               : img->weighted_bipred_idc == 2 ? WEIGHT_IMPLICIT
                                               : WEIGHT_DEFAULT;
    return img->weighted_pred_flag ? WEIGHT_EXPLICIT : WEIGHT_DEFAULT;
}

// A reference plane as the interpolation reads it: frames have their border
// rows, fields (every second row of their frame) do not.
H264RefPlane RefPlaneOf(const H264Picture* p, int32_t plane)
{
    H264RefPlane r;
    r.samples = p->planes[plane];
    r.stride = p->stride[plane];
    r.width = plane ? p->size_x_cr : p->size_x;
    r.height = plane ? p->size_y_cr : p->size_y;
    r.borderX = H264_PLANE_BORDER;
    r.borderY = p->structure == FRAME ? H264_PLANE_BORDER : 0;
    return r;
}

// The vertical chroma offset, in eighth samples, of a field referencing a
// field of the other parity.
int32_t ChromaOffset(int32_t structure, const H264Picture* ref)
{
    if (structure == TOP_FIELD && ref->structure == BOTTOM_FIELD)
        return -2;
    if (structure == BOTTOM_FIELD && ref->structure == TOP_FIELD)
        return 2;
    return 0;
}

// Weights of component comp (0 luma) for the lists used.
H264Weights WeightsOf(const BlockContext& k, int32_t comp, const int8_t ref[2], bool both)
{
    const H264ImageState* img = k.img;
    const int32_t logWD = comp ? img->chroma_log2_weight_denom : img->luma_log2_weight_denom;
    if (k.mode == WEIGHT_IMPLICIT)
        return ImplicitBiWeights(img->wbp_weight[0][ref[0]][ref[1]][comp], img->wbp_weight[1][ref[0]][ref[1]][comp]);
    H264Weights w = {logWD, 0, 0, 0, 0};
    if (both) {
        w.w0 = img->wp_weight[0][ref[0]][comp];
        w.o0 = img->wp_offset[0][ref[0]][comp];
        w.w1 = img->wp_weight[1][ref[1]][comp];
        w.o1 = img->wp_offset[1][ref[1]][comp];
        return w;
    }
    const int32_t list = ref[0] >= 0 ? 0 : 1;
    w.w0 = img->wp_weight[list][ref[list]][comp];
    w.o0 = img->wp_offset[list][ref[list]][comp];
    return w;
}

// One list's prediction of a block of one plane at (x, y) (plane samples),
// w x h samples, vector mvx, mvy in the plane's fractions.
void Interpolate(const H264Picture* ref, int32_t plane, int32_t x, int32_t y, int32_t w, int32_t h, int32_t mvx,
                 int32_t mvy, uint8_t* dst, int32_t dstStride)
{
    const H264RefPlane r = RefPlaneOf(ref, plane);
    if (plane == 0)
        InterpolateLuma(r, x + (mvx >> 2), y + (mvy >> 2), mvx & 3, mvy & 3, w, h, dst, dstStride);
    else
        InterpolateChroma(r, x + (mvx >> 3), y + (mvy >> 3), mvx & 7, mvy & 7, w, h, dst, dstStride);
}

// The prediction of the block rect (4x4 blocks) with the reference indices
// and vectors given per list.
int32_t PredictBlock(const BlockContext& k, const H264BlockRect& rect, const int8_t ref[2], const H264Mv mv[2])
{
    const H264MbContext& c = *k.c;
    const H264Picture* refs[2] = {nullptr, nullptr};
    for (int32_t list = 0; list < 2; ++list) {
        if (ref[list] < 0)
            continue;
        refs[list] = ref[list] < k.d->listXsize[list] ? k.d->listX[list][ref[list]] : nullptr;
        if (!refs[list] || !refs[list]->planes[0] || !refs[list]->planes[1] || !refs[list]->planes[2]) {
            TraceDecoderError(-1, "mb %d: list %d reference %d has no samples", c.mbAddr, list, ref[list]);
            return Q264_DECODE_FAILED;
        }
    }
    const bool both = refs[0] && refs[1];
    if (!refs[0] && !refs[1])
        return Q264_DECODE_FAILED;
    const int32_t first = refs[0] ? 0 : 1;
    const bool weighted = k.mode == WEIGHT_EXPLICIT || (k.mode == WEIGHT_IMPLICIT && both);
    alignas(16) uint8_t second[16 * 16];
    for (int32_t plane = 0; plane < 3; ++plane) {
        const int32_t shift = plane ? 1 : 0;
        const int32_t x = (c.pixX >> shift) + ((4 * rect.x) >> shift);
        const int32_t y = (c.pixY >> shift) + ((4 * rect.y) >> shift);
        const int32_t w = (4 * rect.w) >> shift, h = (4 * rect.h) >> shift;
        const int32_t stride = k.picture->stride[plane];
        uint8_t* dst = k.picture->planes[plane] + (int64_t)y * stride + x;
        int32_t offset[2] = {0, 0};
        if (plane)
            for (int32_t list = 0; list < 2; ++list)
                if (refs[list])
                    offset[list] = ChromaOffset(k.picture->structure, refs[list]);
        Interpolate(refs[first], plane, x, y, w, h, mv[first].x, mv[first].y + offset[first], dst, stride);
        if (both)
            Interpolate(refs[1], plane, x, y, w, h, mv[1].x, mv[1].y + offset[1], second, 16);
        if (weighted) {
            const H264Weights weights = WeightsOf(k, plane, ref, both);
            if (both)
                PredictWeightedPair(dst, stride, second, 16, dst, stride, w, h, weights);
            else
                PredictWeighted(dst, stride, dst, stride, w, h, weights);
        } else if (both) {
            PredictAverage(dst, stride, second, 16, dst, stride, w, h);
        }
    }
    return Q264_OK;
}

// Whether the blocks of quadrant q share their vectors in the lists used.
bool QuadrantUniform(const int8_t* const ref[2], const H264Mv* const mv[2], int32_t q)
{
    const int32_t first = 8 * (q >> 1) + 2 * (q & 1);
    for (int32_t list = 0; list < 2; ++list) {
        if (ref[list][q] < 0)
            continue;
        const H264Mv a = mv[list][first];
        static const int32_t kOthers[3] = {1, 4, 5};
        for (int32_t o : kOthers)
            if (mv[list][first + o].x != a.x || mv[list][first + o].y != a.y)
                return false;
    }
    return true;
}

// Whether four uniform quadrants share references and vectors.
bool MacroblockUniform(const int8_t* const ref[2], const H264Mv* const mv[2])
{
    for (int32_t list = 0; list < 2; ++list) {
        for (int32_t q = 1; q < 4; ++q) {
            if (ref[list][q] != ref[list][0])
                return false;
            const H264Mv a = mv[list][0], b = mv[list][8 * (q >> 1) + 2 * (q & 1)];
            if (ref[list][0] >= 0 && (a.x != b.x || a.y != b.y))
                return false;
        }
    }
    return true;
}

}  // namespace

int32_t PredictInterSamples(const H264MbContext& c)
{
    BlockContext k;
    k.c = &c;
    k.d = c.decoder;
    k.img = c.img;
    k.picture = c.picture;
    k.mode = WeightModeOf(c.img, c.sliceType);
    const H264_MACROBLOCK* mb = c.mb;
    const int8_t* const ref[2] = {c.picture->ref_idx[0] + 4 * c.mbAddr, c.picture->ref_idx[1] + 4 * c.mbAddr};
    const H264Mv* const mv[2] = {c.picture->mv[0] + 16 * c.mbAddr, c.picture->mv[1] + 16 * c.mbAddr};
    // One block with the motion of its first 4x4 block.
    auto predict = [&](const H264BlockRect& r) {
        const int32_t q = QuadrantAt(r.x, r.y), b = 4 * r.y + r.x;
        const int8_t refs[2] = {ref[0][q], ref[1][q]};
        const H264Mv mvs[2] = {mv[0][b], mv[1][b]};
        return PredictBlock(k, r, refs, mvs);
    };
    H264BlockRect parts[4];
    const bool direct = mb->mb_type == H264_MB_SKIP;
    if (direct && (c.sliceType != B_SLICE ||
                   (QuadrantUniform(ref, mv, 0) && QuadrantUniform(ref, mv, 1) && QuadrantUniform(ref, mv, 2) &&
                    QuadrantUniform(ref, mv, 3) && MacroblockUniform(ref, mv)))) {
        const H264BlockRect whole = {0, 0, 4, 4};
        return predict(whole);
    }
    const int32_t n = PartitionsOf(mb->mb_type, parts);
    for (int32_t i = 0; i < n; ++i) {
        const H264BlockRect& part = parts[i];
        const int32_t q = QuadrantAt(part.x, part.y);
        int32_t subMode = H264_SUB_8x8;
        if (mb->mb_type == H264_MB_8x8)
            subMode = mb->b8mode[q];
        if (direct || subMode == H264_SUB_DIRECT)
            subMode = QuadrantUniform(ref, mv, q) ? H264_SUB_8x8 : H264_SUB_4x4;
        H264BlockRect subs[4];
        const int32_t ns = PiecesOf(part, subMode, subs);
        for (int32_t s = 0; s < ns; ++s)
            if (predict(subs[s]) != Q264_OK)
                return Q264_DECODE_FAILED;
    }
    return Q264_OK;
}
