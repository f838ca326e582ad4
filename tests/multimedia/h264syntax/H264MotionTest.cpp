// Motion vector prediction and direct prediction over motion data set up by
// hand: the neighbours a partition predicts from (and the ones that stand in
// for missing ones), P_Skip, the reference indices of spatial direct, the
// co-located blocks with and without 8x8 inference and between frames and
// fields, the still blocks and when they count, and temporal direct scaling
// with the pictures the co-located blocks referenced found by identifier.
#include "H264Decoder.h"
#include "H264DirectPredictor.h"
#include "H264MvPredictor.h"
#include <gtest/gtest.h>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// A picture of w x h macroblocks with motion data of its own (no samples).
class MotionPicture
{
public:
    MotionPicture(int32_t w, int32_t h, int64_t ident, int32_t poc, int32_t structure = FRAME)
          : m_mbs(w * h), m_mv(2 * 16 * m_mbs), m_ref(2 * 4 * m_mbs), m_id(2 * 4 * m_mbs), m_still(16 * m_mbs, 1),
            m_field(m_mbs)
    {
        memset(&p, 0, sizeof(p));
        p.size_x = 16 * w;
        p.size_y = 16 * h;
        p.ident = ident;
        p.poc = poc;
        p.structure = structure;
        p.used_for_reference = 1;
        for (int list = 0; list < 2; ++list) {
            p.mv[list] = m_mv.data() + 16 * m_mbs * list;
            p.ref_idx[list] = m_ref.data() + 4 * m_mbs * list;
            p.ref_pic_id[list] = m_id.data() + 4 * m_mbs * list;
        }
        p.moving_block = m_still.data();
        p.mb_field = m_field.data();
        for (int32_t a = 0; a < m_mbs; ++a)
            ClearMacroblockMotion(&p, a);
    }
    // Every block of macroblock a: one list's index (and the identifier of
    // the picture it selects) and vector.
    void Set(int32_t a, int32_t list, int8_t ref, int32_t id, H264Mv mv)
    {
        for (int32_t q = 0; q < 4; ++q) {
            p.ref_idx[list][4 * a + q] = ref;
            p.ref_pic_id[list][4 * a + q] = id;
        }
        for (int32_t b = 0; b < 16; ++b)
            p.mv[list][16 * a + b] = mv;
    }
    void SetBlock(int32_t a, int32_t blk, int32_t list, H264Mv mv) { p.mv[list][16 * a + blk] = mv; }
    H264Picture p;

private:
    int32_t m_mbs;
    std::vector<H264Mv> m_mv;
    std::vector<int8_t> m_ref;
    std::vector<int32_t> m_id;
    std::vector<uint8_t> m_still;
    std::vector<uint8_t> m_field;
};

// Macroblock 4, the centre of a 3 x 3 picture, with its four neighbours
// (A 3, B 1, C 2, D 0) available unless a case takes them away.
class Scene
{
public:
    explicit Scene(int32_t structure = FRAME, int32_t w = 3, int32_t h = 3)
          : current(w, h, 100 << 2 | structure, 4, structure), m_records((size_t)(w * h))
    {
        d = Q264_CreateDecoderObject();
        memset(&sps, 0, sizeof(sps));
        sps.frame_mbs_only_flag = structure == FRAME;
        sps.direct_8x8_inference_flag = 1;
        d->active_sps = &sps;
        d->img.PicWidthInMbs = w;
        d->img.PicSizeInMbs = w * h;
        d->img.structure = structure;
        d->img.current_slice_nr = 1;
        d->img.mb_data = m_records.data();
        memset(&c, 0, sizeof(c));
        c.decoder = d;
        c.img = &d->img;
        c.picture = &current.p;
        At(4);
    }
    ~Scene() { Q264_FreeDecoderObject(d); }
    // The context of macroblock a with every neighbour inside the picture.
    void At(int32_t a)
    {
        const int32_t w = d->img.PicWidthInMbs;
        c.mbAddr = a;
        c.mb = &m_records[(size_t)a];
        c.mbX = a % w;
        c.mbY = a / w;
        H264_MACROBLOCK* mb = c.mb;
        const bool left = c.mbX > 0, top = c.mbY > 0, right = c.mbX < w - 1;
        mb->mbAddrA = left ? a - 1 : -1;
        mb->mbAddrB = top ? a - w : -1;
        mb->mbAddrC = top && right ? a - w + 1 : -1;
        mb->mbAddrD = top && left ? a - w - 1 : -1;
        c.mbA = left ? &m_records[(size_t)a - 1] : nullptr;
        c.mbB = top ? &m_records[(size_t)(a - w)] : nullptr;
        c.mbC = top && right ? &m_records[(size_t)(a - w + 1)] : nullptr;
        c.mbD = top && left ? &m_records[(size_t)(a - w - 1)] : nullptr;
    }
    // Makes list X hold the pictures.
    void List(int32_t list, std::initializer_list<const H264Picture*> pictures)
    {
        int32_t n = 0;
        for (const H264Picture* p : pictures)
            d->listX[list][n++] = const_cast<H264Picture*>(p);
        d->listXsize[list] = n;
    }
    H264Mv Predict(int32_t refIdx, int32_t x, int32_t y, int32_t w, int32_t h, int32_t list = 0)
    {
        H264MvPredictor predictor;
        predictor.Load(c);
        return predictor.Predict(list, refIdx, x, y, w, h);
    }

    H264_DECODER* d;
    H264_SPS sps;
    MotionPicture current;
    H264MbContext c;

private:
    std::vector<H264_MACROBLOCK> m_records;
};

const int32_t kA = 3, kB = 1, kC = 2, kD = 0;

void ExpectMv(int32_t x, int32_t y, H264Mv mv)
{
    EXPECT_EQ(x, mv.x);
    EXPECT_EQ(y, mv.y);
}

TEST(H264MvPrediction, MedianAndTheSingleNeighbourOfTheSameReference)
{
    Scene s;
    s.current.Set(kA, 0, 0, 1, {1, 10});
    s.current.Set(kB, 0, 0, 1, {5, -3});
    s.current.Set(kC, 0, 0, 1, {-2, 7});
    s.current.Set(kD, 0, 0, 1, {100, 100});
    ExpectMv(1, 7, s.Predict(0, 0, 0, 4, 4));
    // Only B uses reference 1: its vector alone.
    s.current.Set(kB, 0, 1, 1, {5, -3});
    ExpectMv(5, -3, s.Predict(1, 0, 0, 4, 4));
    // Two of them use reference 1: the median again.
    s.current.Set(kC, 0, 1, 1, {-2, 7});
    ExpectMv(1, 7, s.Predict(1, 0, 0, 4, 4));
    // An intra (or other-list) neighbour is available with no reference
    // and a zero vector: A alone uses reference 0, and none reference 2.
    s.current.Set(kC, 0, -1, H264_NO_PICTURE, {0, 0});
    ExpectMv(1, 10, s.Predict(0, 0, 0, 4, 4));
    ExpectMv(1, 0, s.Predict(2, 0, 0, 4, 4));
}

TEST(H264MvPrediction, MissingNeighbours)
{
    {
        // C missing: D stands in for it.
        Scene s;
        s.c.mbC = nullptr;
        s.current.Set(kA, 0, 0, 1, {1, 1});
        s.current.Set(kB, 0, 0, 1, {2, 2});
        s.current.Set(kD, 0, 0, 1, {9, 9});
        ExpectMv(2, 2, s.Predict(0, 0, 0, 4, 4));
        s.current.Set(kD, 0, 1, 1, {9, 9});
        ExpectMv(9, 9, s.Predict(1, 0, 0, 4, 4));
    }
    {
        // B, C and D missing (first row of a slice): A's vector, whatever its
        // reference.
        Scene s;
        s.c.mbB = s.c.mbC = s.c.mbD = nullptr;
        s.current.Set(kA, 0, 2, 1, {-7, 3});
        ExpectMv(-7, 3, s.Predict(0, 0, 0, 4, 4));
    }
    {
        // B and C missing but D there (slice groups can do this): D stands in
        // for C first, so B alone is missing and the median of A, a zero B
        // and D is taken, not A's vector.
        Scene s;
        s.c.mbB = s.c.mbC = nullptr;
        s.current.Set(kA, 0, 0, 1, {6, 6});
        s.current.Set(kD, 0, 0, 1, {4, -4});
        ExpectMv(4, 0, s.Predict(0, 0, 0, 4, 4));
        // The left 8x8 quadrant's C lies in B: missing too, D stands in.
        ExpectMv(4, 0, s.Predict(0, 0, 0, 2, 2));
    }
    {
        // Nothing around: zero.
        Scene s;
        s.c.mbA = s.c.mbB = s.c.mbC = s.c.mbD = nullptr;
        ExpectMv(0, 0, s.Predict(0, 0, 0, 4, 4));
    }
}

TEST(H264MvPrediction, DirectionalPartitionsAndBlocksInsideTheMacroblock)
{
    Scene s;
    s.current.Set(kA, 0, 0, 1, {1, 1});
    s.current.Set(kB, 0, 0, 1, {2, 2});
    s.current.Set(kC, 0, 0, 1, {3, 3});
    s.current.Set(kD, 0, 0, 1, {4, 4});
    H264MvPredictor p;
    p.Load(s.c);
    // 16x8: the upper half takes B, the lower half A, when they use the
    // reference (even when the others do too).
    ExpectMv(2, 2, p.Predict(0, 0, 0, 0, 4, 2));
    ExpectMv(1, 1, p.Predict(0, 0, 0, 2, 4, 2));
    // 8x16: the left half takes A, the right half C.
    ExpectMv(1, 1, p.Predict(0, 0, 0, 0, 2, 4));
    ExpectMv(3, 3, p.Predict(0, 0, 2, 0, 2, 4));
    // Another reference: the directional choice gives way to the median.
    ExpectMv(2, 2, p.Predict(0, 1, 0, 0, 4, 2));
    // Inside the macroblock, after the upper 16x8 partition was set: the
    // lower one's B is that partition, its C (right of the macroblock) is
    // missing and D (A's block above it) stands in.
    p.Set(0, 0, 0, 4, 2, 1, {50, 50});
    ExpectMv(50, 50, p.Predict(0, 1, 0, 2, 4, 2));  // B alone uses reference 1
    ExpectMv(1, 1, p.Predict(0, 0, 0, 2, 4, 2));
    // 8x8 quadrants: the upper right one reaches C above the next
    // macroblock; the lower right one never has its C (it comes later).
    H264MvPredictor q;
    q.Load(s.c);
    q.Set(0, 0, 0, 2, 2, 0, {10, 0});
    ExpectMv(3, 2, q.Predict(0, 0, 2, 0, 2, 2));  // median of A (10, 0), B (2, 2), C (3, 3)
    q.Set(0, 2, 0, 2, 2, 0, {20, 0});
    q.Set(0, 0, 2, 2, 2, 0, {30, 0});
    // Lower right: A (30, 0), B (20, 0), D (10, 0).
    ExpectMv(20, 0, q.Predict(0, 0, 2, 2, 2, 2));
    // A 4x4 block whose upper right neighbour is decoded (block 1 for
    // block 4) and one whose is not yet (block 6 for block 3 of quadrant 0).
    H264MvPredictor r;
    r.Load(s.c);
    r.Set(0, 0, 0, 1, 1, 1, {7, 7});
    r.Set(0, 1, 0, 1, 1, 1, {8, 8});
    r.Set(0, 0, 1, 1, 1, 1, {9, 9});
    ExpectMv(8, 8, r.Predict(0, 1, 1, 1, 1, 1));  // A (9, 9), B (8, 8), C missing, D (7, 7): median
    ExpectMv(7, 7, r.Predict(0, 1, 0, 1, 1, 1));  // block (0, 1): A (1, 1), B (7, 7), C (8, 8): median
}

TEST(H264MvPrediction, PSkip)
{
    {
        Scene s;
        s.current.Set(kA, 0, 0, 1, {4, 4});
        s.current.Set(kB, 0, 0, 1, {6, 2});
        s.current.Set(kC, 0, 0, 1, {8, 0});
        H264MvPredictor p;
        p.Load(s.c);
        ExpectMv(6, 2, p.PredictSkip());
        // A still neighbour of reference 0 (A or B) makes it zero; one of
        // another reference does not.
        s.current.Set(kB, 0, 0, 1, {0, 0});
        p.Load(s.c);
        ExpectMv(0, 0, p.PredictSkip());
        s.current.Set(kB, 0, 1, 1, {0, 0});
        p.Load(s.c);
        ExpectMv(4, 0, p.PredictSkip());
    }
    {
        // A or B missing: zero.
        Scene s;
        s.current.Set(kB, 0, 0, 1, {6, 2});
        s.c.mbA = nullptr;
        H264MvPredictor p;
        p.Load(s.c);
        ExpectMv(0, 0, p.PredictSkip());
    }
}

TEST(H264MvPrediction, SpatialDirectReferenceIndices)
{
    {
        // Per list the smallest index of A, B, C that is not negative.
        Scene s;
        s.current.Set(kA, 0, 2, 1, {1, 0});
        s.current.Set(kB, 0, 1, 1, {2, 0});
        s.current.Set(kC, 0, -1, H264_NO_PICTURE, {0, 0});
        s.current.Set(kC, 1, 0, 1, {0, 5});
        H264MvPredictor p;
        p.Load(s.c);
        int8_t ref[2];
        H264Mv mv[2];
        p.PredictSpatialDirect(ref, mv);
        EXPECT_EQ(1, ref[0]);
        EXPECT_EQ(0, ref[1]);
        ExpectMv(2, 0, mv[0]);
        ExpectMv(0, 5, mv[1]);
    }
    {
        // All three use list-0 index 1 and no list 1: list 0 alone.
        Scene s;
        for (int32_t n : {kA, kB, kC})
            s.current.Set(n, 0, 1, 1, {3, 3});
        H264MvPredictor p;
        p.Load(s.c);
        int8_t ref[2];
        H264Mv mv[2];
        p.PredictSpatialDirect(ref, mv);
        EXPECT_EQ(1, ref[0]);
        EXPECT_EQ(-1, ref[1]);
        ExpectMv(3, 3, mv[0]);
        ExpectMv(0, 0, mv[1]);
    }
    {
        // No index in either list: both 0, zero vectors.
        Scene s;
        H264MvPredictor p;
        p.Load(s.c);
        int8_t ref[2];
        H264Mv mv[2];
        p.PredictSpatialDirect(ref, mv);
        EXPECT_EQ(0, ref[0]);
        EXPECT_EQ(0, ref[1]);
        ExpectMv(0, 0, mv[0]);
    }
}

// ---- Direct prediction ---------------------------------------------------

const uint32_t kAll = 0xF;

H264MbMotion Cleared()
{
    H264MbMotion m;
    memset(&m, 0, sizeof(m));
    return m;
}

TEST(H264DirectPrediction, StillBlocks)
{
    MotionPicture p(1, 1, 8, 0);
    // Quadrant 0: list 0 index 0 with small vectors; 1: index 1; 2: list 1
    // only, index 0; 3: intra.
    p.p.ref_idx[0][0] = 0;
    p.p.ref_idx[0][1] = 1;
    p.p.ref_idx[0][2] = -1;
    p.p.ref_idx[1][2] = 0;
    p.p.ref_idx[0][3] = p.p.ref_idx[1][3] = -1;
    p.SetBlock(0, 0, 0, {1, -1});
    p.SetBlock(0, 1, 0, {2, 0});
    p.SetBlock(0, 4, 0, {0, -2});
    p.SetBlock(0, 8, 1, {-1, 1});
    p.SetBlock(0, 9, 0, {9, 9});  // list 0 not used there: its vector does not count
    MarkStillBlocks(&p.p, 1);
    const uint8_t expected[16] = {0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    for (int32_t b = 0; b < 16; ++b)
        EXPECT_EQ(expected[b], p.p.moving_block[b]) << b;
}

TEST(H264DirectPrediction, SpatialUsesTheCornerBlocksAndOnlyShortTermStillness)
{
    for (bool inference : {true, false}) {
        for (bool longTerm : {false, true}) {
            SCOPED_TRACE(std::string(inference ? "8x8 inference" : "4x4") + (longTerm ? ", long-term" : ""));
            Scene s;
            s.sps.direct_8x8_inference_flag = inference;
            MotionPicture col(3, 3, 7 << 2, 8);
            col.p.is_long_term = longTerm;
            MotionPicture ref0(3, 3, 6 << 2, 0);
            s.List(0, {&ref0.p});
            s.List(1, {&col.p});
            // Only block 5 and the corner block 15 of the co-located
            // macroblock are still.
            memset(col.p.moving_block + 16 * 4, 1, 16);
            col.p.moving_block[16 * 4 + 5] = 0;
            col.p.moving_block[16 * 4 + 15] = 0;
            H264DirectPredictor direct;
            ASSERT_TRUE(direct.Prepare(s.c));
            const int8_t refs[2] = {0, 1};
            const H264Mv mvp[2] = {{12, -4}, {3, 3}};
            H264MbMotion m = Cleared();
            direct.Spatial(s.c, refs, mvp, kAll, &m);
            for (int32_t b = 0; b < 16; ++b) {
                const bool still =
                    !longTerm && (inference ? b == 10 || b == 11 || b == 14 || b == 15 : b == 5 || b == 15);
                EXPECT_EQ(still ? 0 : 12, m.mv[0][b].x) << b;
                EXPECT_EQ(3, m.mv[1][b].x) << b;  // index 1: never zeroed
            }
            EXPECT_EQ(0, m.ref[0][3]);
            EXPECT_EQ(1, m.ref[1][3]);
        }
    }
}

TEST(H264DirectPrediction, TemporalScalesTheCoLocatedVector)
{
    Scene s;  // current POC 4
    MotionPicture earlier(3, 3, 5 << 2, 0);
    MotionPicture twin(3, 3, 6 << 2, 0);  // same POC, another picture
    MotionPicture col(3, 3, 7 << 2, 8);
    // list 0: twin, a missing entry, earlier, earlier again.
    s.List(0, {&twin.p, nullptr, &earlier.p, &earlier.p});
    s.List(1, {&col.p});
    col.Set(4, 0, 3, RefPicId(earlier.p.ident), {8, -4});
    H264DirectPredictor direct;
    ASSERT_TRUE(direct.Prepare(s.c));
    H264MbMotion m = Cleared();
    ASSERT_TRUE(direct.Temporal(s.c, kAll, &m));
    // The lowest index of the picture the co-located block referenced.
    EXPECT_EQ(2, m.ref[0][0]);
    EXPECT_EQ(0, m.ref[1][0]);
    // tb 4, td 8: tx 2048, DistScaleFactor 128.
    ExpectMv(4, -2, m.mv[0][0]);
    ExpectMv(-4, 2, m.mv[1][0]);

    // The co-located block used list 1 only.
    col.Set(4, 0, -1, H264_NO_PICTURE, {0, 0});
    col.Set(4, 1, 0, RefPicId(twin.p.ident), {-16, 6});
    m = Cleared();
    ASSERT_TRUE(direct.Temporal(s.c, kAll, &m));
    EXPECT_EQ(0, m.ref[0][3]);
    ExpectMv(-8, 3, m.mv[0][15]);
    ExpectMv(8, -3, m.mv[1][15]);

    // An intra co-located block: indices 0, zero vectors.
    col.Set(4, 1, -1, H264_NO_PICTURE, {0, 0});
    m = Cleared();
    ASSERT_TRUE(direct.Temporal(s.c, kAll, &m));
    EXPECT_EQ(0, m.ref[0][1]);
    EXPECT_EQ(0, m.ref[1][1]);
    ExpectMv(0, 0, m.mv[0][3]);

    // A picture list 0 does not hold: refused.
    MotionPicture gone(3, 3, 9 << 2, 2);
    col.Set(4, 0, 0, RefPicId(gone.p.ident), {1, 1});
    EXPECT_FALSE(direct.Temporal(s.c, kAll, &m));
}

TEST(H264DirectPrediction, TemporalWithoutScaling)
{
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c ? "long-term list-0 picture" : "same order as the co-located picture");
        Scene s;
        MotionPicture ref0(3, 3, 5 << 2, c ? 0 : 8);
        ref0.p.is_long_term = c;
        MotionPicture col(3, 3, 7 << 2, 8);
        s.List(0, {&ref0.p});
        s.List(1, {&col.p});
        col.Set(4, 0, 0, RefPicId(ref0.p.ident), {-5, 9});
        H264DirectPredictor direct;
        ASSERT_TRUE(direct.Prepare(s.c));
        H264MbMotion m = Cleared();
        ASSERT_TRUE(direct.Temporal(s.c, kAll, &m));
        ExpectMv(-5, 9, m.mv[0][6]);
        ExpectMv(0, 0, m.mv[1][6]);
    }
}

TEST(H264DirectPrediction, NoFirstListOneEntry)
{
    Scene s;
    H264DirectPredictor direct;
    EXPECT_FALSE(direct.Prepare(s.c));
    EXPECT_FALSE(direct.Prepare(s.c));
}

// A field picture whose co-located picture is a frame, and a frame whose
// co-located picture is a field pair: the macroblocks and blocks that meet,
// the vertical vectors halved or doubled, and the referenced picture named
// as field or frame of the same store.
TEST(H264DirectPrediction, BetweenFramesAndFields)
{
    // The decoded picture buffer holds store 7: a frame (3 x 4 macroblocks)
    // or a field pair (3 x 2 each).
    H264FrameStore store;
    memset(&store, 0, sizeof(store));
    auto hold = [&store](Scene& s) {
        s.d->dpb.fs[0] = &store;
        s.d->dpb.used_size = 1;
    };
    auto release = [](Scene& s) {
        s.d->dpb.fs[0] = nullptr;
        s.d->dpb.used_size = 0;
    };
    {
        // Current: bottom field (3 x 2), macroblock 4 (row 1); co-located:
        // the frame, macroblocks 7 (row 2) and 10 (row 3).
        Scene s(BOTTOM_FIELD, 3, 2);
        s.At(4);
        s.current.p.poc = 5;
        MotionPicture frame(3, 4, 7 << 2, 8);
        store.frame = frame.p;
        MakePictureView(&store.bottom_field, &store.frame, BOTTOM_FIELD);
        store.bottom_field.poc = 9;
        MotionPicture refFrame(3, 4, 5 << 2, 1);
        H264Picture refTop, refBottom;
        MakePictureView(&refTop, &refFrame.p, TOP_FIELD);
        MakePictureView(&refBottom, &refFrame.p, BOTTOM_FIELD);
        refTop.poc = 0;
        refBottom.poc = 1;
        hold(s);
        s.List(0, {&refTop, &refBottom});
        s.List(1, {&store.bottom_field});
        store.frame.ref_idx[0][4 * 7 + 0] = 0;
        store.frame.ref_pic_id[0][4 * 7 + 0] = RefPicId(refFrame.p.ident);
        store.frame.mv[0][16 * 7 + 0] = {8, -7};
        store.frame.ref_idx[0][4 * 10 + 2] = 0;
        store.frame.ref_pic_id[0][4 * 10 + 2] = RefPicId(refFrame.p.ident);
        store.frame.mv[0][16 * 10 + 8] = {0, 12};  // block (0, 2) of the lower frame macroblock
        H264DirectPredictor direct;
        ASSERT_TRUE(direct.Prepare(s.c));
        H264MbMotion m = Cleared();
        ASSERT_TRUE(direct.Temporal(s.c, 0x5, &m));
        // The frame's reference names the bottom field (index 1) for a
        // bottom field; td = 9 - 1, tb = 5 - 1: DistScaleFactor 128.
        EXPECT_EQ(1, m.ref[0][0]);
        ExpectMv(4, -1, m.mv[0][0]);  // (8, -7 / 2 = -3) scaled by a half
        EXPECT_EQ(1, m.ref[0][2]);
        ExpectMv(0, 3, m.mv[0][8]);  // 12 / 2 = 6, halved
        release(s);
        memset(&store, 0, sizeof(store));
    }
    {
        // Current: a frame (3 x 4), macroblock 10 (row 3); co-located: the
        // field nearer in order, macroblock 4 (row 1) of the bottom field.
        Scene s(FRAME, 3, 4);
        s.At(10);
        s.current.p.poc = 10;
        MotionPicture top(3, 2, 7 << 2 | TOP_FIELD, 4, TOP_FIELD);
        MotionPicture bottom(3, 2, 7 << 2 | BOTTOM_FIELD, 9, BOTTOM_FIELD);
        store.top_field = top.p;
        store.bottom_field = bottom.p;
        MakePictureView(&store.frame, &store.top_field, FRAME);
        store.frame.poc = 4;
        MotionPicture refTop(3, 2, 5 << 2 | TOP_FIELD, 0, TOP_FIELD);
        H264Picture refFrame;
        MakePictureView(&refFrame, &refTop.p, FRAME);
        refFrame.poc = 0;
        hold(s);
        s.List(0, {&refFrame});
        s.List(1, {&store.frame});
        // Frame row 3 (odd) meets the lower half of field row 1: blocks of
        // rows 2 and 3 there, corners (3, 2) for quadrant 1, (0, 3) for 2.
        store.bottom_field.ref_idx[0][4 * 4 + 3] = 0;
        store.bottom_field.ref_pic_id[0][4 * 4 + 3] = RefPicId(5 << 2 | BOTTOM_FIELD);
        store.bottom_field.mv[0][16 * 4 + 11] = {2, -3};
        store.bottom_field.ref_idx[0][4 * 4 + 2] = 0;
        store.bottom_field.ref_pic_id[0][4 * 4 + 2] = RefPicId(refTop.p.ident);
        store.bottom_field.mv[0][16 * 4 + 12] = {6, 5};
        H264DirectPredictor direct;
        ASSERT_TRUE(direct.Prepare(s.c));
        H264MbMotion m = Cleared();
        ASSERT_TRUE(direct.Temporal(s.c, 0x6, &m));
        // Either field's reference names the frame; td 4, tb 10: factor 640.
        EXPECT_EQ(0, m.ref[0][1]);
        ExpectMv(5, -15, m.mv[0][3]);  // (2, -6) x 2.5
        EXPECT_EQ(0, m.ref[0][2]);
        ExpectMv(15, 25, m.mv[0][12]);  // (6, 10) x 2.5
        // Doubled beyond 16 bits (-38464): scaled from that value, the
        // results (-96160 and -57696) kept to 16 bits as stored vectors are.
        store.bottom_field.mv[0][16 * 4 + 12] = {0, -19232};
        m = Cleared();
        ASSERT_TRUE(direct.Temporal(s.c, 0x4, &m));
        ExpectMv(0, -30624, m.mv[0][12]);
        ExpectMv(0, 7840, m.mv[1][12]);
        release(s);
    }
}

}  // namespace
