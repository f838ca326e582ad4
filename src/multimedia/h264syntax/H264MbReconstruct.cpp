/*
 * Turns one parsed macroblock into samples of the current picture. DecodeMacroblock branches on
 * the mode: PCM samples are copied, while intra and inter prediction go straight into the picture
 * planes and the residual is then added on top. The picture is thus prediction buffer and output
 * at once, and also the source of neighbouring samples for later intra blocks. A failed prediction
 * ends the macroblock and leaves the samples written so far in place.
 */
#include "H264MbReconstruct.h"
#include "H264Decoder.h"
#include "H264InterPrediction.h"
#include "H264IntraPred.h"
#include "H264Neighbours.h"
#include "H264Residual.h"
#include "H264Transform.h"
#include <cstring>

namespace {

// Pointers to the macroblock's own top-left sample in each plane, not to the start of the plane.
struct Planes
{
    uint8_t* luma;
    uint8_t* chroma[2];
    int32_t lumaStride, chromaStride;
};

Planes PlanesOf(const H264MbContext& c)
{
    const H264Picture* p = c.picture;
    Planes planes;
    planes.lumaStride = p->stride[0];
    planes.chromaStride = p->stride[1];
    planes.luma = p->planes[0] + (int64_t)c.pixY * p->stride[0] + c.pixX;
    // Chroma has half the luma resolution in both directions: a macroblock at pixX 32, pixY 16
    // starts at chroma column 16, row 8.
    for (int32_t i = 0; i < 2; ++i)
        planes.chroma[i] = p->planes[1 + i] + (int64_t)(c.pixY / 2) * p->stride[1 + i] + c.pixX / 2;
    return planes;
}

// Adds the residual of block b (prediction already in dst).
inline void AddResidual(const H264MbResidual* res, int32_t b, uint8_t* dst, int32_t stride)
{
    // Both masks hold one bit per block, chroma blocks included. Without the coded bit coef[b] is
    // not read at all; coded without acCoded means that only the DC value counts, so the DC form
    // gets just coef[b][0].
    const uint32_t bit = 1u << b;
    if (!(res->coded & bit))
        return;
    if (res->acCoded & bit)
        ReconstructBlock4x4(res->coef[b], dst, stride);
    else
        ReconstructBlock4x4Dc(res->coef[b][0], dst, stride);
}

inline uint8_t* BlockAt(uint8_t* origin, int32_t stride, int32_t b)
{
    return origin + 4 * (b & 3) + (int64_t)4 * (b >> 2) * stride;
}

// The neighbours an Intra_4x4 block of raster index b may read.
uint32_t Available4x4(const H264MbContext& c, int32_t b)
{
    const int32_t x = b & 3, y = b >> 2;
    uint32_t available = 0;
    if (x > 0 || c.intraA)
        available |= INTRA_LEFT;
    if (y > 0 || c.intraB)
        available |= INTRA_TOP;
    // The corner sample lies in this macroblock, B, A or D, depending on which edges the block
    // touches: block 4 (x 0, y 1) takes it from A, block 0 from D.
    if (x > 0 ? (y > 0 || c.intraB) : (y > 0 ? c.intraA : c.intraD))
        available |= INTRA_TOP_LEFT;
    if (y == 0 ? (x < 3 ? c.intraB : c.intraC) : (H264_TOP_RIGHT_INSIDE >> b) & 1)
        available |= INTRA_TOP_RIGHT;
    return available;
}

// Flags for prediction of a whole macroblock. The 16x16 and chroma modes read no top-right
// samples, so C is not consulted.
uint32_t AvailableMb(const H264MbContext& c)
{
    uint32_t available = 0;
    if (c.intraA)
        available |= INTRA_LEFT;
    if (c.intraB)
        available |= INTRA_TOP;
    if (c.intraD)
        available |= INTRA_TOP_LEFT;
    return available;
}

int32_t PredictIntraLuma(const H264MbContext& c, const H264MbResidual* res, const Planes& planes)
{
    const H264_MACROBLOCK* mb = c.mb;
    const int32_t stride = planes.lumaStride;
    if (mb->mb_type == H264_MB_I16x16) {
        if (IntraPred16x16(mb->i16mode, planes.luma, stride, AvailableMb(c)) != INTRA_PRED_DONE) {
            TraceDecoderError(500, "invalid 16x16 intra pred mode %d at mb %d", mb->i16mode, c.mbAddr);
            return Q264_DECODE_FAILED;
        }
        // The prediction of all 16 blocks is complete before the first residual is added, so
        // raster order is enough here.
        for (int32_t b = 0; b < 16; ++b)
            AddResidual(res, b, BlockAt(planes.luma, stride, b), stride);
        return Q264_OK;
    }
    // A block is predicted from the finished samples of earlier blocks, so prediction and residual
    // must alternate in decoding order. Adding the residuals after the loop would make later
    // blocks predict from incomplete samples.
    for (int32_t i = 0; i < 16; ++i) {
        const int32_t b = H264_LUMA_DECODING_ORDER[i];
        uint8_t* dst = BlockAt(planes.luma, stride, b);
        if (IntraPred4x4(mb->ipred[b], dst, stride, Available4x4(c, b)) != INTRA_PRED_DONE) {
            TraceDecoderError(500, "warning: Intra_4x4 prediction mode %d not allowed at mb %d", mb->ipred[b],
                              c.mbAddr);
            return Q264_DECODE_FAILED;
        }
        AddResidual(res, b, dst, stride);
    }
    return Q264_OK;
}

// SP slices: the luma and chroma of an inter macroblock from its prediction
// (already in the picture) and its levels, requantised with QS.
void ReconstructSp(const H264MbContext& c, const H264MbResidual* res, const Planes& planes)
{
    const H264ImageState* img = c.img;
    const int32_t qp = c.mb->qp, qs = img->qs;
    for (int32_t b = 0; b < 16; ++b) {
        uint8_t* dst = BlockAt(planes.luma, planes.lumaStride, b);
        // dst is both the prediction read and the output written, so the block is replaced in
        // place.
        ReconstructBlockSP(dst, planes.lumaStride, res->spLevels[b], qp, qs, dst, planes.lumaStride);
    }
    const int32_t offset = c.decoder->active_pps->chroma_qp_index_offset;
    for (int32_t comp = 0; comp < 2; ++comp) {
        uint8_t* dst = planes.chroma[comp];
        ReconstructChromaSP(dst, planes.chromaStride, res->spChromaDc[comp], &res->spLevels[H264_BLK_CB + 4 * comp],
                            ChromaQp(qp, offset), ChromaQp(qs, offset), false, dst, planes.chromaStride);
    }
}

}  // namespace

// The 384 samples are packed as 256 luma, then 64 for each chroma plane: row 2 of the second
// chroma plane starts at 256 + 64 + 16 = 336.
void DecodePcmMacroblock(const H264MbContext& c, const uint8_t samples[384])
{
    const Planes planes = PlanesOf(c);
    for (int32_t y = 0; y < 16; ++y)
        memcpy(planes.luma + (int64_t)y * planes.lumaStride, samples + 16 * y, 16);
    for (int32_t comp = 0; comp < 2; ++comp)
        for (int32_t y = 0; y < 8; ++y)
            memcpy(planes.chroma[comp] + (int64_t)y * planes.chromaStride, samples + 256 + 64 * comp + 8 * y, 8);
}

int32_t DecodeMacroblock(const H264MbContext& c, const H264MbResidual* res, IH264InterPrediction* inter)
{
    const H264_MACROBLOCK* mb = c.mb;
    if (mb->mb_type == H264_MB_IPCM) {
        DecodePcmMacroblock(c, res->pcm);
        return Q264_OK;
    }
    const Planes planes = PlanesOf(c);
    if (IsIntraMbMode(mb->mb_type)) {
        if (PredictIntraLuma(c, res, planes) != Q264_OK)
            return Q264_DECODE_FAILED;
        const uint32_t available = AvailableMb(c);
        for (int32_t comp = 0; comp < 2; ++comp) {
            if (IntraPredChroma(mb->c_ipred_mode, planes.chroma[comp], planes.chromaStride, available) !=
                INTRA_CHROMA_DONE) {
                TraceDecoderError(500, "invalid chroma intra pred mode %d at mb %d", mb->c_ipred_mode, c.mbAddr);
                return Q264_DECODE_FAILED;
            }
        }
    } else {
        if (!inter || inter->PredictInter(c) != Q264_OK)
            return Q264_DECODE_FAILED;
        // ReconstructSp handles chroma too, so this path returns before the shared chroma loop,
        // which would add a residual again.
        if (c.spForm) {
            ReconstructSp(c, res, planes);
            return Q264_OK;
        }
        for (int32_t b = 0; b < 16; ++b)
            AddResidual(res, b, BlockAt(planes.luma, planes.lumaStride, b), planes.lumaStride);
    }
    // Four blocks per chroma component, in raster order. b & 3 is the position inside the
    // component only while H264_BLK_CB is a multiple of 4: block H264_BLK_CB + 6 is block 2 of the
    // second component, at x 0, y 4.
    for (int32_t b = H264_BLK_CB; b < H264_MB_BLOCKS; ++b) {
        const int32_t i = b & 3;
        uint8_t* dst =
            planes.chroma[(b - H264_BLK_CB) >> 2] + 4 * (i & 1) + (int64_t)4 * (i >> 1) * planes.chromaStride;
        AddResidual(res, b, dst, planes.chromaStride);
    }
    return Q264_OK;
}
