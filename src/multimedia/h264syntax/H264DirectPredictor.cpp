#include "H264DirectPredictor.h"
#include "H264Decoder.h"
#include <cstdlib>

namespace {

const H264Mv kZero = {0, 0};

inline int32_t QuadrantOf(int32_t blk)
{
    return ((blk >> 3) << 1) | ((blk & 3) >> 1);
}

// First block (raster) of quadrant q.
inline int32_t FirstBlockOf(int32_t q)
{
    return 8 * (q >> 1) + 2 * (q & 1);
}

inline int32_t Clip3(int32_t lo, int32_t hi, int32_t v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

inline int32_t ClipPocDiff(int32_t a, int32_t b)
{
    const int64_t d = (int64_t)a - b;
    return d < -128 ? -128 : d > 127 ? 127 : (int32_t)d;
}

bool HasMotion(const H264Picture* p)
{
    return p && p->mv[0] && p->mv[1] && p->ref_idx[0] && p->ref_idx[1] && p->moving_block;
}

// The frame store that holds the picture (as its frame or one of its
// fields), or none.
H264FrameStore* StoreOf(const H264_DECODER* d, const H264Picture* p)
{
    for (int32_t i = 0; i < d->dpb.used_size; ++i) {
        H264FrameStore* fs = d->dpb.fs[i];
        if (p == &fs->frame || p == &fs->top_field || p == &fs->bottom_field)
            return fs;
    }
    return nullptr;
}

// The four blocks of quadrant q, raster order.
inline void BlocksOf(int32_t q, int32_t blocks[4])
{
    const int32_t first = FirstBlockOf(q);
    blocks[0] = first;
    blocks[1] = first + 1;
    blocks[2] = first + 4;
    blocks[3] = first + 5;
}

}  // namespace

bool H264DirectPredictor::Prepare(const H264MbContext& c)
{
    const int64_t key = (c.picture->ident << 16) ^ c.img->current_slice_nr;
    if (key == m_nSliceKey)
        return m_pList1First != nullptr;
    m_nSliceKey = key;
    const H264_DECODER* d = c.decoder;
    m_pColocated = nullptr;
    m_pList1First = d->listXsize[1] > 0 ? d->listX[1][0] : nullptr;
    m_nMapping = H264_COL_ONE_TO_ONE;
    m_nColocatedMbs = 0;
    // Streams with field pictures always infer (and must say so).
    m_bInference = !d->active_sps || d->active_sps->direct_8x8_inference_flag || !d->active_sps->frame_mbs_only_flag;
    const H264Picture* first = m_pList1First;
    if (!first)
        return false;
    m_bShortTerm = first->used_for_reference && !first->is_long_term;
    const H264Picture* col = nullptr;
    if (HasMotion(first)) {
        // Decoded as it is referenced: a frame, or a field.
        col = first;
    } else if (H264FrameStore* fs = StoreOf(d, first)) {
        if (c.picture->structure == FRAME) {
            // A field pair: the field nearer in order to the current frame.
            const int64_t top = llabs((int64_t)fs->top_field.poc - c.picture->poc);
            const int64_t bottom = llabs((int64_t)fs->bottom_field.poc - c.picture->poc);
            col = top < bottom ? &fs->top_field : &fs->bottom_field;
            m_nMapping = H264_COL_FIELD_TO_FRAME;
        } else {
            // A field of a frame decoded as a frame.
            col = &fs->frame;
            m_nMapping = H264_COL_FRAME_TO_FIELD;
        }
    }
    if (!HasMotion(col))
        return true;
    m_pColocated = col;
    m_nColocatedMbs = (col->size_x / 16) * (col->size_y / 16);
    return true;
}

int32_t H264DirectPredictor::Representative(int32_t blk) const
{
    if (!m_bInference)
        return blk;
    // Corners (0, 0), (3, 0), (0, 3), (3, 3) of the macroblock.
    const int32_t q = QuadrantOf(blk);
    return 12 * (q >> 1) + 3 * (q & 1);
}

bool H264DirectPredictor::ColocatedBlock(const H264MbContext& c, int32_t blk, int32_t* colMb, int32_t* colBlk) const
{
    if (!m_pColocated)
        return false;
    const int32_t w = c.img->PicWidthInMbs;
    const int32_t addr = c.mbAddr;
    const int32_t xb = blk & 3, yb = blk >> 2;
    int32_t mb = addr, row = yb;
    if (m_nMapping == H264_COL_FRAME_TO_FIELD) {
        // The field's macroblock row covers two frame macroblock rows.
        mb = 2 * w * (addr / w) + addr % w + w * (yb >> 1);
        row = (2 * yb) & 3;
    } else if (m_nMapping == H264_COL_FIELD_TO_FRAME) {
        // Two frame macroblock rows share one field macroblock row.
        mb = w * (addr / (2 * w)) + addr % w;
        row = 2 * ((addr / w) & 1) + (yb >> 1);
    }
    if (mb < 0 || mb >= m_nColocatedMbs)
        return false;
    *colMb = mb;
    *colBlk = 4 * row + xb;
    return true;
}

void H264DirectPredictor::Spatial(const H264MbContext& c, const int8_t refIdx[2], const H264Mv mvp[2], uint32_t mask,
                                  H264MbMotion* m) const
{
    const bool anyZero = refIdx[0] == 0 || refIdx[1] == 0;
    for (int32_t q = 0; q < 4; ++q) {
        if (!(mask & (1u << q)))
            continue;
        int32_t blocks[4];
        BlocksOf(q, blocks);
        for (int32_t list = 0; list < 2; ++list)
            m->ref[list][q] = refIdx[list];
        for (int32_t b : blocks) {
            bool still = false;
            int32_t colMb, colBlk;
            if (anyZero && m_bShortTerm && ColocatedBlock(c, Representative(b), &colMb, &colBlk))
                still = m_pColocated->moving_block[16 * colMb + colBlk] == 0;
            for (int32_t list = 0; list < 2; ++list)
                m->mv[list][b] = refIdx[list] < 0 || (refIdx[list] == 0 && still) ? kZero : mvp[list];
        }
    }
}

bool H264DirectPredictor::Temporal(const H264MbContext& c, uint32_t mask, H264MbMotion* m) const
{
    const H264_DECODER* d = c.decoder;
    const H264Picture* cur = c.picture;
    for (int32_t q = 0; q < 4; ++q) {
        if (!(mask & (1u << q)))
            continue;
        int32_t blocks[4];
        BlocksOf(q, blocks);
        for (int32_t b : blocks) {
            int32_t colMb = 0, colBlk = 0;
            const bool have = ColocatedBlock(c, Representative(b), &colMb, &colBlk);
            const int32_t colQ = 4 * colMb + QuadrantOf(colBlk);
            const int32_t list = have && m_pColocated->ref_idx[0][colQ] < 0 ? 1 : 0;
            if (!have || m_pColocated->ref_idx[list][colQ] < 0) {
                // An intra co-located block: both lists' first pictures, no motion.
                m->ref[0][q] = m->ref[1][q] = 0;
                m->mv[0][b] = m->mv[1][b] = kZero;
                continue;
            }
            // The picture the co-located block referenced, as the current
            // picture's list 0 names it: itself, the field of the same parity
            // as the current one, or the frame of the field.
            int32_t id = m_pColocated->ref_pic_id[list][colQ];
            if (m_nMapping == H264_COL_FRAME_TO_FIELD)
                id = (id & ~3) | cur->structure;
            else if (m_nMapping == H264_COL_FIELD_TO_FRAME)
                id = id & ~3;
            int32_t refIdxL0 = -1;
            for (int32_t i = 0; i < d->listXsize[0] && refIdxL0 < 0; ++i)
                if (d->listX[0][i] && RefPicId(d->listX[0][i]->ident) == id)
                    refIdxL0 = i;
            if (refIdxL0 < 0)
                return false;
            // In 32 bits: a field vector doubled for a frame may leave the
            // 16-bit range, and the scaled vectors are derived from it.
            const H264Mv& stored = m_pColocated->mv[list][16 * colMb + colBlk];
            const int32_t colX = stored.x;
            int32_t colY = stored.y;
            if (m_nMapping == H264_COL_FRAME_TO_FIELD)
                colY /= 2;
            else if (m_nMapping == H264_COL_FIELD_TO_FRAME)
                colY *= 2;
            const H264Picture* pic0 = d->listX[0][refIdxL0];
            const int32_t td = ClipPocDiff(m_pList1First->poc, pic0->poc);
            m->ref[0][q] = (int8_t)refIdxL0;
            m->ref[1][q] = 0;
            // 256 (a long-term or equally distant picture) gives the
            // co-located vector itself and no list 1 motion.
            int32_t scale = 256;
            if (td != 0 && !pic0->is_long_term) {
                const int32_t tb = ClipPocDiff(cur->poc, pic0->poc);
                const int32_t tx = (16384 + abs(td / 2)) / td;
                scale = Clip3(-1024, 1023, (tb * tx + 32) >> 6);
            }
            const int32_t x0 = (scale * colX + 128) >> 8;
            const int32_t y0 = (scale * colY + 128) >> 8;
            m->mv[0][b].x = (int16_t)x0;
            m->mv[0][b].y = (int16_t)y0;
            m->mv[1][b].x = (int16_t)(x0 - colX);
            m->mv[1][b].y = (int16_t)(y0 - colY);
        }
    }
    return true;
}

void MarkStillBlocks(H264Picture* p, int32_t mbs)
{
    if (!HasMotion(p))
        return;
    for (int32_t mb = 0; mb < mbs; ++mb) {
        for (int32_t b = 0; b < 16; ++b) {
            const int32_t q = 4 * mb + QuadrantOf(b);
            const int32_t list = p->ref_idx[0][q] < 0 ? 1 : 0;
            const H264Mv& mv = p->mv[list][16 * mb + b];
            const bool still = p->ref_idx[list][q] == 0 && mv.x >= -1 && mv.x <= 1 && mv.y >= -1 && mv.y <= 1;
            p->moving_block[16 * mb + b] = still ? 0 : 1;
        }
    }
}
