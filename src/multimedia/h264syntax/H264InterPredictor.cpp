/*
 * Turns the syntax of a P, SP or B macroblock into motion data and then into prediction samples.
 * ReadMotionInfo builds the motion in a local record by skip prediction, direct derivation, or
 * reading indices and vector differences, and StoreMotion copies it into the picture. PredictInter
 * works from that stored motion, so it must follow a successful ReadMotionInfo for the same
 * macroblock. m_predictor holds the vectors settled so far, so it is loaded first and partitions
 * are handled in decoding order.
 */
#include "H264InterPredictor.h"
#include "H264Decoder.h"
#include "H264InterSamples.h"
#include "H264Macroblock.h"
#include "H264MbPartitions.h"
#include "H264SyntaxReader.h"
#include "Trace.h"

namespace {

const H264Mv kZero = {0, 0};

// mvd_lX of 8-bit video lies in -2^15 .. 2^15 - 1 quarter samples.
const int32_t kMinMvd = -32768;
// The range also keeps the negation in MvdMagnitude and the sum in AddWrapped within 32 bits.
const int32_t kMaxMvd = 32767;

// Calls f(partition, its first quadrant) for every partition of the
// macroblock that is not direct, in order, up to the first failure.
template <class F> int32_t ForEachCodedPartition(const H264_MACROBLOCK* mb, F f)
{
    H264BlockRect parts[4];
    const int32_t n = PartitionsOf(mb->mb_type, parts);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t q0 = QuadrantAt(parts[i].x, parts[i].y);
        if (mb->b8mode[q0] != H264_SUB_DIRECT && f(parts[i], q0) != Q264_OK)
            return Q264_DECODE_FAILED;
    }
    return Q264_OK;
}

inline bool UsesList(int32_t dir, int32_t list)
{
    return dir == H264_PRED_BI || dir == list;
}

inline void FillVectors(H264Mv* mv, const H264BlockRect& r, H264Mv value)
{
    for (int32_t y = r.y; y < r.y + r.h; ++y)
        for (int32_t x = r.x; x < r.x + r.w; ++x)
            mv[4 * y + x] = value;
}

// mvpLX + mvdLX kept in 16 bits, as the standard wraps it.
inline int16_t AddWrapped(int32_t prediction, int32_t difference)
{
    // For example, 32767 + 1 gives 0x8000 here and comes out as -32768.
    int32_t v = (prediction + difference) & 0xFFFF;
    return (int16_t)(v >= 0x8000 ? v - 0x10000 : v);
}

// Saturates to fit a byte: -5 becomes 5 and -300 becomes 255. The standard's context choice tells
// apart no sums above 32, so the cap does not change it.
inline uint8_t MvdMagnitude(int32_t mvd)
{
    const int32_t a = mvd < 0 ? -mvd : mvd;
    return (uint8_t)(a > 255 ? 255 : a);
}

// A reference of -1 means the list is unused, so whatever later steps leave alone, such as list 1
// of a P macroblock, is stored as unused with zero vectors.
void ClearMotion(H264MbMotion* m)
{
    for (int32_t list = 0; list < 2; ++list) {
        for (int32_t q = 0; q < 4; ++q)
            m->ref[list][q] = -1;
        for (int32_t b = 0; b < 16; ++b)
            m->mv[list][b] = kZero;
    }
}

// The macroblock's motion into the picture, with the identifiers of the
// pictures referenced. -10 when an index selects an empty list entry.
int32_t StoreMotion(const H264MbContext& c, const H264MbMotion& m)
{
    const H264_DECODER* d = c.decoder;
    H264Picture* p = c.picture;
    const int32_t addr = c.mbAddr;
    for (int32_t list = 0; list < 2; ++list) {
        for (int32_t q = 0; q < 4; ++q) {
            const int32_t r = m.ref[list][q];
            int32_t id = H264_NO_PICTURE;
            if (r >= 0) {
                const H264Picture* ref = r < d->listXsize[list] ? d->listX[list][r] : nullptr;
                if (!ref) {
                    TraceDecoderError(-1, "mb %d: reference %d of list %d is missing", addr, r, list);
                    return Q264_DECODE_FAILED;
                }
                // An index has meaning only with this slice's lists, so the identifier of the
                // referenced picture is kept beside it.
                id = RefPicId(ref->ident);
            }
            p->ref_idx[list][4 * addr + q] = (int8_t)r;
            p->ref_pic_id[list][4 * addr + q] = id;
        }
        // Each macroblock has 4 indices and 16 vectors per list: address 10 starts at 40 and 160.
        H264Mv* mv = p->mv[list] + 16 * addr;
        for (int32_t b = 0; b < 16; ++b)
            mv[b] = m.mv[list][b];
    }
    return Q264_OK;
}

}  // namespace

// Needs m_predictor loaded and no partition of this macroblock set in it yet, because the spatial
// case predicts one candidate per list for the whole macroblock from its neighbours.
int32_t H264InterPredictor::DeriveDirect(const H264MbContext& c, uint32_t mask, bool direct16x16, H264MbMotion* m)
{
    if (!m_direct.Prepare(c)) {
        TracePrintf("error in reference list..... ");
        return Q264_DECODE_FAILED;
    }
    if (c.img->direct_spatial_mv_pred_flag) {
        int8_t refIdx[2];
        H264Mv mvp[2];
        m_predictor.PredictSpatialDirect(refIdx, mvp);
        m_direct.Spatial(c, refIdx, mvp, mask, m);
    } else if (!m_direct.Temporal(c, mask, m)) {
        TracePrintf(direct16x16 ? "6 temporal direct error colocated block has ref that is unavailable"
                                : "2 temporal direct error colocated block has ref that is unavailable");
        return Q264_DECODE_FAILED;
    }
    if (direct16x16)
        return Q264_OK;
    // Later partitions predict from the direct quadrants as from decoded
    // ones, except from the first blocks of quadrants 1 and 3, which come
    // after the partitions that could take them as neighbour C.
    for (int32_t q = 0; q < 4; ++q) {
        if (!(mask & (1u << q)))
            continue;
        for (int32_t list = 0; list < 2; ++list)
            for (int32_t b = 0; b < 4; ++b) {
                const int32_t x = 2 * (q & 1) + (b & 1), y = 2 * (q >> 1) + (b >> 1);
                m_predictor.Set(list, x, y, 1, 1, m->ref[list][q], m->mv[list][4 * y + x]);
            }
    }
    // Must follow the loop, which may just have filled these cells. A 4x4 block at (1, 1) has (2,
    // 0) as its neighbour C, but quadrant 1 comes later in decoding order, so that cell has to
    // count as unavailable.
    for (int32_t list = 0; list < 2; ++list) {
        m_predictor.Set(list, 2, 0, 1, 1, H264MvPredictor::UNAVAILABLE, kZero);
        m_predictor.Set(list, 2, 2, 1, 1, H264MvPredictor::UNAVAILABLE, kZero);
    }
    return Q264_OK;
}

int32_t H264InterPredictor::ReadRefIdx(const H264MbContext& c, IH264SyntaxReader* reader, int32_t list, H264MbMotion* m)
{
    const H264_MACROBLOCK* mb = c.mb;
    const int32_t numActive = c.img->num_ref_idx_active[list];
    // With one active reference, or with allRefZero for list 0, nothing is read and the index is
    // 0.
    const bool read = numActive > 1 && !(list == 0 && c.allRefZero);
    int8_t* stored = c.picture->ref_idx[list] + 4 * c.mbAddr;
    return ForEachCodedPartition(mb, [&](const H264BlockRect& part, int32_t q0) {
        int32_t ref = -1;
        if (UsesList(mb->b8pdir[q0], list)) {
            uint32_t value = 0;
            if (read && reader->ReadRefIdx(c, list, 4 * part.y + part.x, numActive, &value) != Q264_OK)
                return Q264_DECODE_FAILED;
            // Checked before the narrowing to int8_t. An active count of 0 fails here too, even
            // though nothing was read.
            if (value >= (uint32_t)numActive) {
                TraceDecoderError(-1, "ref_idx_l%d %u beyond %d active references at mb %d", list, value, numActive,
                                  c.mbAddr);
                return Q264_DECODE_FAILED;
            }
            ref = (int32_t)value;
        }
        // Stored at once: the arithmetic reader takes later indices'
        // contexts from the ones before.
        const uint32_t quadrants = QuadrantsOf(part);
        // A partition that does not use the list writes -1 here, so no old index remains for later
        // contexts.
        for (int32_t q = 0; q < 4; ++q)
            if (quadrants & (1u << q))
                stored[q] = m->ref[list][q] = (int8_t)ref;
        return Q264_OK;
    });
}

int32_t H264InterPredictor::ReadMvd(const H264MbContext& c, IH264SyntaxReader* reader, int32_t list, H264MbMotion* m)
{
    H264_MACROBLOCK* mb = c.mb;
    return ForEachCodedPartition(mb, [&](const H264BlockRect& part, int32_t q0) {
        if (!UsesList(mb->b8pdir[q0], list)) {
            // Marks the list as unused in the predictor too, so later partitions see this one as
            // having no vector.
            m_predictor.Set(list, part.x, part.y, part.w, part.h, -1, kZero);
            return Q264_OK;
        }
        const int8_t ref = m->ref[list][q0];
        H264BlockRect subs[4];
        const int32_t ns = PiecesOf(part, mb->b8mode[q0], subs);
        for (int32_t s = 0; s < ns; ++s) {
            const H264BlockRect& sub = subs[s];
            const int32_t blk = 4 * sub.y + sub.x;
            // Has to run after the Set of the pieces before and ahead of this piece's own, since a
            // piece may take earlier ones as neighbours.
            const H264Mv mvp = m_predictor.Predict(list, ref, sub.x, sub.y, sub.w, sub.h);
            int32_t mvd[2];
            for (int32_t comp = 0; comp < 2; ++comp) {
                if (reader->ReadMvd(c, list, blk, comp, &mvd[comp]) != Q264_OK)
                    return Q264_DECODE_FAILED;
                if (mvd[comp] < kMinMvd || mvd[comp] > kMaxMvd) {
                    TraceDecoderError(-1, "mvd_l%d %d out of range at mb %d", list, mvd[comp], c.mbAddr);
                    return Q264_DECODE_FAILED;
                }
                const uint8_t magnitude = MvdMagnitude(mvd[comp]);
                for (int32_t y = sub.y; y < sub.y + sub.h; ++y)
                    for (int32_t x = sub.x; x < sub.x + sub.w; ++x)
                        mb->mvd[list][4 * y + x][comp] = magnitude;
            }
            H264Mv mv;
            mv.x = AddWrapped(mvp.x, mvd[0]);
            mv.y = AddWrapped(mvp.y, mvd[1]);
            m_predictor.Set(list, sub.x, sub.y, sub.w, sub.h, ref, mv);
            FillVectors(m->mv[list], sub, mv);
        }
        return Q264_OK;
    });
}

int32_t H264InterPredictor::ReadMotionInfo(const H264MbContext& c, IH264SyntaxReader* reader)
{
    const H264_MACROBLOCK* mb = c.mb;
    H264MbMotion m;
    ClearMotion(&m);
    m_predictor.Load(c);
    const bool bSlice = c.sliceType == B_SLICE;
    if (mb->mb_type == H264_MB_SKIP) {
        if (bSlice) {
            if (DeriveDirect(c, 0xF, true, &m) != Q264_OK)
                return Q264_DECODE_FAILED;
        } else {
            // P_Skip uses reference 0 of list 0 and one vector for all 16 blocks; list 1 keeps the
            // -1 from ClearMotion.
            const H264Mv mv = m_predictor.PredictSkip();
            for (int32_t q = 0; q < 4; ++q)
                m.ref[0][q] = 0;
            for (int32_t b = 0; b < 16; ++b)
                m.mv[0][b] = mv;
        }
        return StoreMotion(c, m);
    }
    if (bSlice && mb->mb_type == H264_MB_8x8) {
        // One bit per quadrant: direct quadrants 1 and 2 give 6.
        uint32_t direct = 0;
        for (int32_t q = 0; q < 4; ++q)
            if (mb->b8mode[q] == H264_SUB_DIRECT)
                direct |= 1u << q;
        // Derived before anything is read: the partitions after them
        // predict from them.
        if (direct && DeriveDirect(c, direct, false, &m) != Q264_OK)
            return Q264_DECODE_FAILED;
        // ReadRefIdx passes over direct quadrants, so their indices go into the picture here,
        // before the others are read.
        for (int32_t list = 0; list < 2; ++list) {
            int8_t* stored = c.picture->ref_idx[list] + 4 * c.mbAddr;
            for (int32_t q = 0; q < 4; ++q)
                if (direct & (1u << q))
                    stored[q] = m.ref[list][q];
        }
    }
    // The bitstream holds the indices of list 0, those of list 1, then the differences in the same
    // order, so merging these loops would read the wrong elements. ReadMvd also needs the indices
    // for its predictions.
    for (int32_t list = 0; list < 2; ++list)
        if (ReadRefIdx(c, reader, list, &m) != Q264_OK)
            return Q264_DECODE_FAILED;
    for (int32_t list = 0; list < 2; ++list)
        if (ReadMvd(c, reader, list, &m) != Q264_OK)
            return Q264_DECODE_FAILED;
    return StoreMotion(c, m);
}

int32_t H264InterPredictor::PredictInter(const H264MbContext& c)
{
    return PredictInterSamples(c);
}
