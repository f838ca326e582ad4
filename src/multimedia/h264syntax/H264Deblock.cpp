#include "H264Deblock.h"
#include "H264Decoder.h"
#include "H264DeblockFilter.h"
#include "H264Cpu.h"
#include "H264DeblockSse2.h"
#include "H264Residual.h"
#include <cstring>

namespace {

// Intra macroblocks and every macroblock of an SP or SI slice.
inline bool IntraEdge(const H264_MACROBLOCK* mb)
{
    return IsIntraMbMode(mb->mb_type) || mb->slice_type == SP_SLICE || mb->slice_type == SI_SLICE;
}

inline bool MvDiffers(const H264Mv& a, const H264Mv& b, int32_t limitY)
{
    const int32_t dx = a.x - b.x, dy = a.y - b.y;
    return dx >= 4 || dx <= -4 || dy >= limitY || dy <= -limitY;
}

inline int32_t QuadrantOf(int32_t blk)
{
    return ((blk >> 3) << 1) | ((blk & 3) >> 1);
}

// bS 1 or 0 of two inter blocks without coefficients (macroblock address,
// block in it), from the pictures they reference (in either list) and their
// vectors, paired by picture.
uint8_t MotionStrength(const H264Picture* p, int32_t addrP, int32_t blkP, int32_t addrQ, int32_t blkQ, int32_t limitY)
{
    const int32_t refP = 4 * addrP + QuadrantOf(blkP), refQ = 4 * addrQ + QuadrantOf(blkQ);
    const int32_t p0 = p->ref_pic_id[0][refP], p1 = p->ref_pic_id[1][refP];
    const int32_t q0 = p->ref_pic_id[0][refQ], q1 = p->ref_pic_id[1][refQ];
    const bool straight = p0 == q0 && p1 == q1;
    if (!straight && !(p0 == q1 && p1 == q0))
        return 1;
    const int32_t mvP = 16 * addrP + blkP, mvQ = 16 * addrQ + blkQ;
    const H264Mv& mp0 = p->mv[0][mvP];
    const H264Mv& mp1 = p->mv[1][mvP];
    const H264Mv& mq0 = p->mv[0][mvQ];
    const H264Mv& mq1 = p->mv[1][mvQ];
    if (p0 != p1) {
        // Each picture once on each side: compare the vectors of the same
        // picture.
        if (straight)
            return (p0 != H264_NO_PICTURE && MvDiffers(mp0, mq0, limitY)) ||
                   (p1 != H264_NO_PICTURE && MvDiffers(mp1, mq1, limitY));
        return (p0 != H264_NO_PICTURE && MvDiffers(mp0, mq1, limitY)) ||
               (p1 != H264_NO_PICTURE && MvDiffers(mp1, mq0, limitY));
    }
    if (p0 == H264_NO_PICTURE)
        return 0;
    // Both vectors of each side from one picture: either pairing may match.
    const bool straightDiffers = MvDiffers(mp0, mq0, limitY) || MvDiffers(mp1, mq1, limitY);
    const bool crossDiffers = MvDiffers(mp0, mq1, limitY) || MvDiffers(mp1, mq0, limitY);
    return straightDiffers && crossDiffers;
}

// Whether every block of the macroblock references the same pictures with
// the same vectors: its inner edges then have no motion strength.
bool UniformMotion(const H264Picture* p, int32_t addr)
{
    for (int32_t list = 0; list < 2; ++list) {
        const int32_t* ids = p->ref_pic_id[list] + 4 * addr;
        if (ids[1] != ids[0] || ids[2] != ids[0] || ids[3] != ids[0])
            return false;
        if (ids[0] == H264_NO_PICTURE)
            continue;
        const H264Mv* mv = p->mv[list] + 16 * addr;
        for (int32_t b = 1; b < 16; ++b)
            if (mv[b].x != mv[0].x || mv[b].y != mv[0].y)
                return false;
    }
    return true;
}

// One edge between two inter macroblocks (or inside one): per group of 4
// lines, 2 when either block has coefficients, else the motion test (left
// out when the blocks are known to share their motion). The blocks of the
// first group are blkP and blkQ; step leads to the next group (1 along a
// horizontal edge, 4 down a vertical one).
void InterEdge(const H264Picture* p, const H264_MACROBLOCK* mbP, int32_t addrP, int32_t blkP,
               const H264_MACROBLOCK* mbQ, int32_t addrQ, int32_t blkQ, int32_t step, int32_t limitY, bool sameMotion,
               uint8_t bS[4])
{
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t bp = blkP + k * step, bq = blkQ + k * step;
        if (((mbP->cbp_blk >> bp) | (mbQ->cbp_blk >> bq)) & 1)
            bS[k] = 2;
        else
            bS[k] = sameMotion ? 0 : MotionStrength(p, addrP, bp, addrQ, bq, limitY);
    }
}

inline bool AnyStrength(const uint8_t bS[4])
{
    uint32_t all;
    memcpy(&all, bS, 4);
    return all != 0;
}

// The edge filters: SSE2 where the processor has it.
struct EdgeFilters
{
    void (*luma)(uint8_t* q0, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA, int32_t indexB);
    void (*chroma)(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA,
                   int32_t indexB);
};

void FilterChromaEdges(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA,
                       int32_t indexB)
{
    FilterChromaEdge(cb, across, along, bS, indexA, indexB);
    FilterChromaEdge(cr, across, along, bS, indexA, indexB);
}

const EdgeFilters& ChooseFilters()
{
    static const EdgeFilters kSse2 = {FilterLumaEdgeSse2, FilterChromaEdgesSse2};
    static const EdgeFilters kPlain = {FilterLumaEdge, FilterChromaEdges};
    return CpuHasSse2() ? kSse2 : kPlain;
}

}  // namespace

void DeblockStrengths(const H264ImageState* img, const H264Picture* p, int32_t mbAddr, bool filterLeft, bool filterTop,
                      uint8_t strength[2][4][4])
{
    memset(strength, 0, 2 * 4 * 4);
    const H264_MACROBLOCK* q = &img->mb_data[mbAddr];
    const int32_t width = img->PicWidthInMbs;
    const bool field = img->structure != FRAME;
    const int32_t limitY = field ? 2 : 4;
    const bool intraQ = IntraEdge(q);
    const bool uniformQ = !intraQ && UniformMotion(p, mbAddr);
    for (int32_t dir = 0; dir < 2; ++dir) {
        const bool filterFirst = dir == 0 ? filterLeft : filterTop;
        // Vertical edges: blocks e - 1 and e of each row; horizontal: rows.
        const int32_t across = dir == 0 ? 1 : 4, along = dir == 0 ? 4 : 1;
        for (int32_t e = 0; e < 4; ++e) {
            uint8_t* bS = strength[dir][e];
            if (e == 0) {
                if (!filterFirst)
                    continue;
                const int32_t addrP = dir == 0 ? mbAddr - 1 : mbAddr - width;
                const H264_MACROBLOCK* pMb = &img->mb_data[addrP];
                if (intraQ || IntraEdge(pMb)) {
                    // Horizontal macroblock edges of field pictures take 3.
                    memset(bS, dir == 1 && field ? 3 : 4, 4);
                    continue;
                }
                InterEdge(p, pMb, addrP, 3 * across, q, mbAddr, 0, along, limitY, false, bS);
                continue;
            }
            if (intraQ) {
                memset(bS, 3, 4);
                continue;
            }
            InterEdge(p, q, mbAddr, (e - 1) * across, q, mbAddr, e * across, along, limitY, uniformQ, bS);
        }
    }
}

void DeblockMacroblock(H264_DECODER* d, uint8_t* lumaPlane, uint8_t* cbPlane, uint8_t* crPlane, int32_t mbAddr)
{
    static const EdgeFilters& filters = ChooseFilters();
    const H264ImageState* img = &d->img;
    const H264Picture* p = d->dec_picture;
    const H264_MACROBLOCK* q = &img->mb_data[mbAddr];
    if (q->slice_nr < 0 || q->LFDisableIdc == 1)
        return;
    const int32_t width = img->PicWidthInMbs;
    const int32_t mbX = mbAddr % width, mbY = mbAddr / width;
    const H264_MACROBLOCK* left = mbX > 0 ? &img->mb_data[mbAddr - 1] : nullptr;
    const H264_MACROBLOCK* top = mbY > 0 ? &img->mb_data[mbAddr - width] : nullptr;
    // With idc 2 the edges shared with another slice stay as they are.
    const bool filterLeft = left && left->slice_nr >= 0 && (q->LFDisableIdc != 2 || left->slice_nr == q->slice_nr);
    const bool filterTop = top && top->slice_nr >= 0 && (q->LFDisableIdc != 2 || top->slice_nr == q->slice_nr);
    uint8_t strength[2][4][4];
    DeblockStrengths(img, p, mbAddr, filterLeft, filterTop, strength);
    const int32_t ys = p->stride[0], cs = p->stride[1];
    uint8_t* luma = lumaPlane + (int64_t)16 * mbY * ys + 16 * mbX;
    uint8_t* cb = cbPlane + (int64_t)8 * mbY * cs + 8 * mbX;
    uint8_t* cr = crPlane + (int64_t)8 * mbY * cs + 8 * mbX;
    const int32_t offsetA = q->LFAlphaC0Offset, offsetB = q->LFBetaOffset;
    const int32_t chromaOffset = d->active_pps ? d->active_pps->chroma_qp_index_offset : 0;
    for (int32_t dir = 0; dir < 2; ++dir) {
        const H264_MACROBLOCK* neighbour = dir == 0 ? left : top;
        const int32_t across = dir == 0 ? 1 : ys, along = dir == 0 ? ys : 1;
        const int32_t chromaAcross = dir == 0 ? 1 : cs, chromaAlong = dir == 0 ? cs : 1;
        for (int32_t e = 0; e < 4; ++e) {
            const uint8_t* bS = strength[dir][e];
            if (!AnyStrength(bS))
                continue;
            const H264_MACROBLOCK* pMb = e == 0 ? neighbour : q;
            const int32_t lumaAv = (pMb->qp + q->qp + 1) >> 1;
            filters.luma(luma + 4 * e * across, across, along, bS, lumaAv + offsetA, lumaAv + offsetB);
            if (e & 1)
                continue;
            const int32_t chromaAv = (ChromaQp(pMb->qp, chromaOffset) + ChromaQp(q->qp, chromaOffset) + 1) >> 1;
            filters.chroma(cb + 2 * e * chromaAcross, cr + 2 * e * chromaAcross, chromaAcross, chromaAlong, bS,
                           chromaAv + offsetA, chromaAv + offsetB);
        }
    }
}

void DeblockPicture(H264_DECODER* d)
{
    H264Picture* p = d->dec_picture;
    if (!p || !p->buffer || !d->img.mb_data)
        return;
    for (int32_t addr = 0; addr < d->img.PicSizeInMbs; ++addr)
        DeblockMacroblock(d, p->planes[0], p->planes[1], p->planes[2], addr);
}
