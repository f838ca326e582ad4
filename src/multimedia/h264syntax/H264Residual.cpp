/*
 * Reads the coded block pattern, QP change and coefficient blocks of a macroblock through the
 * syntax reader. ReadCbpAndCoefficients settles the QP first, since scaling happens while blocks
 * are read, then runs ReadLuma and ReadChroma, each with its own scale. Both fill the residual and
 * note coded blocks in the macroblock record. They only add to the residual, so ResetResidual must
 * clear what the previous macroblock left before the next is read.
 */
#include "H264Residual.h"
#include "H264Decoder.h"
#include "H264SyntaxReader.h"
#include "H264Tables.h"
#include "H264Transform.h"
#include <cstring>

namespace {

// Range of mb_qp_delta for 8-bit samples.
const int32_t kMinQpDelta = -26;
const int32_t kMaxQpDelta = 25;

// level x v << qP / 6 (flat scaling, qP / 6 folded in), saturated to 16 bits.
inline int16_t ScaleFlat(int32_t level, int32_t v, int32_t qpPer)
{
    // Beyond 2^15 every product saturates: the clamp keeps it in 32 bits.
    const int32_t l = level < -32768 ? -32768 : level > 32768 ? 32768 : level;
    // A level of -3 with v 13 and qpPer 2 gives -39 * 4 = -156.
    const int32_t s = (l * v) << qpPer;
    return (int16_t)(s < -32768 ? -32768 : s > 32767 ? 32767 : s);
}

// per is the shift and rem the row of NormAdjust4x4: a qp of 28 gives per 4 and rem 4.
struct QpScale
{
    int32_t qp, per, rem;
};

inline QpScale MakeScale(int32_t qp)
{
    return {qp, qp / 6, qp % 6};
}

// The levels of a 4x4 block into its coefficients, from scan position first.
void PlaceScaled(const H264CoeffList& list, int32_t first, const uint8_t* scan, const QpScale& q, int16_t* coef)
{
    for (int32_t n = 0; n < list.count; ++n) {
        // Positions count from the list's own start, so position 0 of an AC list is scan index 1.
        // Both the coefficient and its factor are indexed in raster order.
        const int32_t raster = scan[first + list.pos[n]];
        coef[raster] = ScaleFlat(list.level[n], NormAdjust4x4[q.rem][raster], q.per);
    }
}

void PlaceLevels(const H264CoeffList& list, int32_t first, const uint8_t* scan, int32_t* levels)
{
    // Only the listed positions are written, so the caller must supply a zeroed array.
    for (int32_t n = 0; n < list.count; ++n)
        levels[scan[first + list.pos[n]]] = list.level[n];
}

// A list with positions beyond the block's count is refused (no reader
// gives one; the check keeps every index inside the arrays).
inline bool Fits(const H264CoeffList& list, int32_t maxCoeff)
{
    // Testing the last position covers the others as long as positions ascend. The test for 0
    // keeps an empty list from reading pos[-1].
    return list.count >= 0 && list.count <= maxCoeff && (list.count == 0 || list.pos[list.count - 1] < maxCoeff);
}

// A 4x4 block read (luma or chroma AC) into the residual and the record.
void StoreBlock(H264MbContext& c, H264MbResidual* res, int32_t b, const H264CoeffList& list, int32_t first,
                const uint8_t* scan, const QpScale& q)
{
    // Stored before the early return so that a block read as empty records 0.
    c.mb->nz[b] = (uint8_t)list.count;
    if (!list.count)
        return;
    const uint32_t bit = 1u << b;
    c.mb->cbp_blk |= bit;
    res->coded |= bit;
    res->acCoded |= bit;
    if (c.spForm)
        PlaceLevels(list, first, scan, res->spLevels[b]);
    else
        PlaceScaled(list, first, scan, q, res->coef[b]);
}

int32_t ReadLuma(H264MbContext& c, IH264SyntaxReader* reader, H264MbResidual* res, const uint8_t* scan,
                 const QpScale& q)
{
    H264_MACROBLOCK* mb = c.mb;
    const bool i16 = mb->mb_type == H264_MB_I16x16;
    H264CoeffList list;
    if (i16) {
        if (reader->ReadResidualBlock(c, H264_CAT_LUMA_DC, 0, &list) != Q264_OK || !Fits(list, 16))
            return Q264_DECODE_FAILED;
        if (list.count) {
            int32_t levels[16] = {};
            PlaceLevels(list, 0, scan, levels);
            int16_t dc[16];
            // The factor 16 is the flat scaling weight, which ScaleFlat has already folded into
            // its shift.
            InverseLumaDC(levels, q.qp, 16 * NormAdjust4x4[q.rem][0], dc);
            for (int32_t b = 0; b < 16; ++b) {
                res->coef[b][0] = dc[b];
                // Sets coded but not acCoded, which marks a block with nothing but a DC so far.
                if (dc[b])
                    res->coded |= 1u << b;
            }
        }
    }
    const int32_t category = i16 ? H264_CAT_LUMA_AC : H264_CAT_LUMA_4x4;
    // In Intra_16x16 the DC was read above, so each block list holds at most 15 levels starting at
    // scan index 1.
    const int32_t first = i16 ? 1 : 0;
    const int32_t maxCoeff = 16 - first;
    for (int32_t i = 0; i < 16; ++i) {
        const int32_t b = H264_LUMA_DECODING_ORDER[i];
        // Each cbp bit covers four consecutive blocks in decoding order: with cbp 2 only i = 4 ..
        // 7 are read. Nothing is written for a skipped block, not even its nz.
        if (!(mb->cbp & (1 << (i >> 2))))
            continue;
        if (reader->ReadResidualBlock(c, category, b, &list) != Q264_OK || !Fits(list, maxCoeff))
            return Q264_DECODE_FAILED;
        StoreBlock(c, res, b, list, first, scan, q);
    }
    return Q264_OK;
}

int32_t ReadChroma(H264MbContext& c, IH264SyntaxReader* reader, H264MbResidual* res, const uint8_t* scan,
                   const QpScale& q)
{
    H264_MACROBLOCK* mb = c.mb;
    // 0 means no chroma levels, 1 DC only, 2 DC and AC.
    const int32_t chroma = mb->cbp >> 4;
    if (chroma == 0)
        return Q264_OK;
    H264CoeffList list;
    for (int32_t comp = 0; comp < 2; ++comp) {
        const int32_t base = H264_BLK_CB + 4 * comp;
        if (reader->ReadResidualBlock(c, H264_CAT_CHROMA_DC, base, &list) != Q264_OK || !Fits(list, 4))
            return Q264_DECODE_FAILED;
        if (!list.count)
            continue;
        // cbp_blk marks all four blocks of the component once any DC level was read, while coded
        // below depends on each transformed value.
        mb->cbp_blk |= 0xFu << base;
        int32_t levels[4] = {};
        for (int32_t n = 0; n < list.count; ++n)
            levels[list.pos[n]] = list.level[n];
        if (c.spForm) {
            memcpy(res->spChromaDc[comp], levels, sizeof(levels));
            continue;
        }
        int16_t dc[4];
        InverseChromaDC420(levels, q.qp, 16 * NormAdjust4x4[q.rem][0], dc);
        for (int32_t i = 0; i < 4; ++i) {
            res->coef[base + i][0] = dc[i];
            if (dc[i])
                res->coded |= 1u << (base + i);
        }
    }
    if (chroma < 2)
        return Q264_OK;
    for (int32_t b = H264_BLK_CB; b < H264_MB_BLOCKS; ++b) {
        if (reader->ReadResidualBlock(c, H264_CAT_CHROMA_AC, b, &list) != Q264_OK || !Fits(list, 15))
            return Q264_DECODE_FAILED;
        StoreBlock(c, res, b, list, 1, scan, q);
    }
    return Q264_OK;
}

}  // namespace

void ResetResidual(H264MbResidual* res)
{
    // coded &= coded - 1 drops the lowest set bit, so bits 2 and 4 clear blocks 2 and 4 only. This
    // relies on each write of a non-zero coefficient having set its bit, and must come before
    // coded is zeroed.
    for (uint32_t coded = res->coded; coded; coded &= coded - 1)
        memset(res->coef[__builtin_ctz(coded)], 0, sizeof(res->coef[0]));
    res->coded = 0;
    res->acCoded = 0;
    if (res->spLevelsUsed) {
        memset(res->spLevels, 0, sizeof(res->spLevels));
        memset(res->spChromaDc, 0, sizeof(res->spChromaDc));
        res->spLevelsUsed = false;
    }
}

int32_t ReadCbpAndCoefficients(H264MbContext& c, IH264SyntaxReader* reader, H264MbResidual* res)
{
    H264_MACROBLOCK* mb = c.mb;
    H264ImageState* img = c.img;
    const bool i16 = mb->mb_type == H264_MB_I16x16;
    // Intra_16x16 reads no pattern here, so mb->cbp must already be set for it.
    if (!i16 && reader->ReadCodedBlockPattern(c, &mb->cbp) != Q264_OK)
        return Q264_DECODE_FAILED;
    if (mb->cbp != 0 || i16) {
        int32_t delta;
        if (reader->ReadQpDelta(c, &delta) != Q264_OK || delta < kMinQpDelta || delta > kMaxQpDelta)
            return Q264_DECODE_FAILED;
        mb->delta_quant = delta;
        // Adding 52 keeps the sum from going negative, and the remainder wraps it into 0 .. 51: 50
        // + 5 gives 3, and 3 - 10 gives 45. The result stays in img->qp for the following
        // macroblocks, including those that carry no delta.
        img->qp = (img->qp + delta + 52) % 52;
    }
    mb->qp = img->qp;
    // Set before any block is read, so that levels left by a read that fails midway are still
    // cleared by the next reset.
    res->spLevelsUsed = c.spForm;
    const uint8_t* scan = c.fieldScan ? FieldScan4x4 : ZigZag4x4;
    if (ReadLuma(c, reader, res, scan, MakeScale(img->qp)) != Q264_OK)
        return Q264_DECODE_FAILED;
    const int32_t qpc = ChromaQp(img->qp, c.decoder->active_pps->chroma_qp_index_offset);
    return ReadChroma(c, reader, res, scan, MakeScale(qpc));
}
