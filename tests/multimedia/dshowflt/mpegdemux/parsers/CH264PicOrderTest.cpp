// Picture order counts of hand-built H.264 access units, worked out by hand
// from the standard's derivation for each case.
#include "CH264PicOrder.h"
#include "BitWriter.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

const LONGLONG kFrame = 3600;  // 90 kHz ticks of a frame at 25 frames per second

struct Sps
{
    uint32_t log2FrameNumMinus4 = 0;
    uint32_t pocType = 0;
    uint32_t log2LsbMinus4 = 0;
    bool deltaAlwaysZero = false;
    int32_t offsetNonRef = 0;
    int32_t offsetTopToBottom = 0;
    std::vector<int32_t> cycle;
    bool frameMbsOnly = true;
    bool bottomPresent = false;  // in the picture parameter set
};

Bytes SpsUnit(const Sps& s)
{
    BitWriter w;
    w.U(8, 0x67);
    w.U(8, 77);  // Main profile
    w.U(8, 0);
    w.U(8, 30);
    w.UE(0);  // seq_parameter_set_id
    w.UE(s.log2FrameNumMinus4);
    w.UE(s.pocType);
    if (s.pocType == 0) {
        w.UE(s.log2LsbMinus4);
    } else if (s.pocType == 1) {
        w.U(1, s.deltaAlwaysZero);
        w.SE(s.offsetNonRef);
        w.SE(s.offsetTopToBottom);
        w.UE((uint32_t)s.cycle.size());
        for (int32_t o : s.cycle)
            w.SE(o);
    }
    w.UE(4);    // num_ref_frames
    w.U(1, 1);  // gaps_in_frame_num_value_allowed_flag
    w.UE(10);   // pic_width_in_mbs_minus1
    w.UE(8);    // pic_height_in_map_units_minus1
    w.U(1, s.frameMbsOnly);
    if (!s.frameMbsOnly)
        w.U(1, 0);
    w.U(1, 1);  // direct_8x8_inference_flag
    w.U(1, 0);  // frame_cropping_flag
    w.U(1, 0);  // vui_parameters_present_flag
    w.Trailing();
    return w.Escaped();
}

Bytes PpsUnit(const Sps& s)
{
    BitWriter w;
    w.U(8, 0x68);
    w.UE(0);
    w.UE(0);
    w.U(1, 0);  // entropy_coding_mode_flag
    w.U(1, s.bottomPresent);
    w.UE(0);  // num_slice_groups_minus1
    w.UE(2);  // num_ref_idx_l0_default_active_minus1
    w.UE(0);
    w.U(1, 1);  // weighted_pred_flag: P slices carry a weight table
    w.U(2, 0);
    w.SE(0);
    w.SE(0);
    w.SE(0);
    w.U(1, 1);
    w.U(1, 0);
    w.U(1, 0);  // redundant_pic_cnt_present_flag
    w.Trailing();
    return w.Escaped();
}

struct Pic
{
    char type;  // 'I' (IDR), 'i' (non-IDR I), 'P', 'B'
    int refIdc;
    uint32_t frameNum;
    uint32_t lsb;
    int32_t delta0;  // delta_pic_order_cnt_bottom (type 0) or [0] (type 1)
    int32_t delta1;
    char structure;  // 'F' frame, 'T' top field, 'U' bottom field
    bool mmco5;
    // Expected: the count from the epoch's anchor, and whether it restarts.
    LONGLONG count;
    bool restart;
};

Bytes SliceUnit(const Sps& s, const Pic& p)
{
    bool idr = p.type == 'I';
    bool field = p.structure != 'F';
    BitWriter w;
    w.U(8, (uint32_t)(p.refIdc << 5 | (idr ? 5 : 1)));
    w.UE(0);  // first_mb_in_slice
    w.UE(p.type == 'P' ? 5 : p.type == 'B' ? 6 : 7);
    w.UE(0);
    w.U((int)s.log2FrameNumMinus4 + 4, p.frameNum);
    if (!s.frameMbsOnly) {
        w.U(1, field);
        if (field)
            w.U(1, p.structure == 'U');
    }
    if (idr)
        w.UE(3);  // idr_pic_id
    if (s.pocType == 0) {
        w.U((int)s.log2LsbMinus4 + 4, p.lsb);
        if (s.bottomPresent && !field)
            w.SE(p.delta0);
    } else if (s.pocType == 1 && !s.deltaAlwaysZero) {
        w.SE(p.delta0);
        if (s.bottomPresent && !field)
            w.SE(p.delta1);
    }
    if (p.type == 'B')
        w.U(1, 1);  // direct_spatial_mv_pred_flag
    if (p.type == 'P' || p.type == 'B') {
        w.U(1, 1);  // num_ref_idx_active_override_flag
        w.UE(1);
        if (p.type == 'B')
            w.UE(0);
        // ref_pic_list_modification of list 0: one command, then the end.
        w.U(1, 1);
        w.UE(0);
        w.UE(2);
        w.UE(3);
        if (p.type == 'B')
            w.U(1, 0);
    }
    if (p.type == 'P') {
        // pred_weight_table for the two entries of list 0.
        w.UE(5);
        w.UE(5);
        w.U(1, 1);
        w.SE(-3);
        w.SE(7);
        w.U(1, 0);
        w.U(1, 0);
        w.U(1, 1);
        for (int i = 0; i < 4; ++i)
            w.SE(i - 2);
    }
    if (p.refIdc != 0) {
        if (idr) {
            w.U(1, 0);
            w.U(1, 0);
        } else if (p.mmco5) {
            // Marking: unused short-term picture 1 back, then 5, then the end.
            w.U(1, 1);
            w.UE(1);
            w.UE(0);
            w.UE(5);
            w.UE(0);
        } else {
            w.U(1, 0);
        }
    }
    w.SE(-4);  // slice_qp_delta
    for (int i = 0; i < 20; ++i)
        w.U(8, 0x5A + i);
    w.Trailing();
    return w.Escaped();
}

void AddUnit(Bytes* au, const Bytes& unit, LONG lengthSize)
{
    if (lengthSize == 0) {
        au->insert(au->end(), {0, 0, 0, 1});
    } else {
        for (LONG i = lengthSize - 1; i >= 0; --i)
            au->push_back((BYTE)(unit.size() >> (8 * i)));
    }
    au->insert(au->end(), unit.begin(), unit.end());
}

struct PocCase
{
    const char* what;
    Sps sps;
    std::vector<Pic> pictures;
};

std::vector<PocCase> Cases()
{
    std::vector<PocCase> cases;
    {
        // Type 0, MaxPicOrderCntLsb 16: the count steps over the wrap forward
        // and, for a B picture after it, back.
        PocCase c{"type 0 wrapping both ways", Sps(), {}};
        c.pictures = {
            {'I', 3, 0, 0, 0, 0, 'F', false, 0, true},    {'P', 2, 1, 8, 0, 0, 'F', false, 8, false},
            {'B', 0, 2, 4, 0, 0, 'F', false, 4, false},   {'P', 2, 2, 0, 0, 0, 'F', false, 16, false},
            {'B', 0, 3, 12, 0, 0, 'F', false, 12, false}, {'P', 2, 3, 8, 0, 0, 'F', false, 24, false},
            {'B', 0, 4, 4, 0, 0, 'F', false, 20, false},  {'I', 3, 0, 0, 0, 0, 'F', false, 0, true},
            {'P', 2, 1, 2, 0, 0, 'F', false, 2, false},
        };
        cases.push_back(c);
    }
    {
        // Fields and frames: a field counts 1, the bottom field of a frame
        // after delta_pic_order_cnt_bottom.
        PocCase c{"type 0 fields", Sps(), {}};
        c.sps.frameMbsOnly = false;
        c.sps.bottomPresent = true;
        c.pictures = {
            {'I', 3, 0, 0, 0, 0, 'T', false, 0, true},     {'P', 2, 0, 1, 0, 0, 'U', false, 1, false},
            {'P', 2, 1, 8, 0, 0, 'T', false, 8, false},    {'P', 2, 1, 9, 0, 0, 'U', false, 9, false},
            {'B', 0, 2, 4, 0, 0, 'T', false, 4, false},    {'B', 0, 2, 5, 0, 0, 'U', false, 5, false},
            {'P', 2, 2, 12, -1, 0, 'F', false, 11, false}, {'P', 2, 3, 14, 1, 0, 'F', false, 14, false},
        };
        cases.push_back(c);
    }
    {
        // Type 1: cycle {3, 1}, non-reference offset -2, top to bottom 1,
        // MaxFrameNum 16 with a wrap of frame_num.
        PocCase c{"type 1 cycles", Sps(), {}};
        c.sps.pocType = 1;
        c.sps.offsetNonRef = -2;
        c.sps.offsetTopToBottom = 1;
        c.sps.cycle = {3, 1};
        c.sps.bottomPresent = true;
        c.pictures = {
            {'I', 3, 0, 0, 0, 0, 'F', false, 0, true},
            {'P', 2, 1, 0, 0, 0, 'F', false, 3, false},
            {'B', 0, 2, 0, 0, 0, 'F', false, 1, false},
            {'P', 2, 14, 0, 0, 0, 'F', false, 28, false},
            {'P', 2, 15, 0, 0, 0, 'F', false, 31, false},
            {'P', 2, 0, 0, 0, 0, 'F', false, 32, false},
            // Expected 30, delta -1 on top; the bottom field 30 + 1 + 5.
            {'B', 0, 1, 0, -1, 5, 'F', false, 29, false},
            // A bottom count below the top one: the frame counts the bottom.
            {'P', 2, 1, 0, 0, -4, 'F', false, 32, false},
        };
        cases.push_back(c);
    }
    {
        // Type 1 without deltas, with fields.
        PocCase c{"type 1 fields", Sps(), {}};
        c.sps.pocType = 1;
        c.sps.deltaAlwaysZero = true;
        c.sps.offsetNonRef = -1;
        c.sps.offsetTopToBottom = 1;
        c.sps.cycle = {2};
        c.sps.frameMbsOnly = false;
        c.pictures = {
            {'I', 3, 0, 0, 0, 0, 'T', false, 0, true},  {'P', 2, 0, 0, 0, 0, 'U', false, 1, false},
            {'P', 2, 1, 0, 0, 0, 'T', false, 2, false}, {'P', 2, 1, 0, 0, 0, 'U', false, 3, false},
            {'B', 0, 2, 0, 0, 0, 'T', false, 1, false},
        };
        cases.push_back(c);
    }
    {
        // Type 2: twice the frame number, one less for a non-reference
        // picture; frame_num wraps at 16.
        PocCase c{"type 2", Sps(), {}};
        c.sps.pocType = 2;
        c.pictures = {
            {'I', 3, 0, 0, 0, 0, 'F', false, 0, true},    {'P', 2, 1, 0, 0, 0, 'F', false, 2, false},
            {'P', 0, 2, 0, 0, 0, 'F', false, 3, false},   {'P', 2, 2, 0, 0, 0, 'F', false, 4, false},
            {'P', 2, 15, 0, 0, 0, 'F', false, 30, false}, {'P', 2, 0, 0, 0, 0, 'F', false, 32, false},
            {'P', 0, 1, 0, 0, 0, 'F', false, 33, false},
        };
        cases.push_back(c);
    }
    {
        // memory_management_control_operation 5: the picture restarts the
        // order, and the counts after it are relative to it.
        PocCase c{"type 0 with operation 5", Sps(), {}};
        c.pictures = {
            {'I', 3, 0, 0, 0, 0, 'F', false, 0, true},   {'P', 2, 1, 4, 0, 0, 'F', false, 4, false},
            {'P', 2, 2, 8, 0, 0, 'F', true, 0, true},    {'B', 0, 1, 2, 0, 0, 'F', false, 2, false},
            {'P', 2, 1, 4, 0, 0, 'F', false, 4, false},  {'P', 2, 2, 10, 0, 0, 'F', false, 10, false},
            {'P', 2, 3, 2, 0, 0, 'F', false, 18, false},
        };
        cases.push_back(c);
    }
    {
        PocCase c{"type 2 with operation 5", Sps(), {}};
        c.sps.pocType = 2;
        c.pictures = {
            {'I', 3, 0, 0, 0, 0, 'F', false, 0, true},  {'P', 2, 1, 0, 0, 0, 'F', false, 2, false},
            {'P', 2, 2, 0, 0, 0, 'F', true, 0, true},   {'P', 2, 1, 0, 0, 0, 'F', false, 2, false},
            {'P', 0, 2, 0, 0, 0, 'F', false, 3, false},
        };
        cases.push_back(c);
    }
    {
        // A first picture that is no IDR picture counts from its own lsb;
        // pictures before it in presentation order come out negative.
        PocCase c{"type 0 from a non-IDR picture", Sps(), {}};
        c.pictures = {
            {'i', 3, 5, 10, 0, 0, 'F', false, 0, true},
            {'B', 0, 6, 6, 0, 0, 'F', false, -4, false},
            {'P', 2, 6, 14, 0, 0, 'F', false, 4, false},
            {'P', 2, 7, 2, 0, 0, 'F', false, 8, false},
        };
        cases.push_back(c);
    }
    return cases;
}

TEST(H264PicOrder, CountsOfTheStandardsDerivation)
{
    for (const PocCase& c : Cases()) {
        for (LONG lengthSize : {0, 4, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", length prefix " + std::to_string(lengthSize));
            CH264PicOrder order;
            for (size_t i = 0; i < c.pictures.size(); ++i) {
                const Pic& p = c.pictures[i];
                Bytes au;
                if (i == 0) {
                    AddUnit(&au, SpsUnit(c.sps), lengthSize);
                    AddUnit(&au, PpsUnit(c.sps), lengthSize);
                }
                AddUnit(&au, SliceUnit(c.sps, p), lengthSize);
                GuardedBytes bytes(au);
                FrameOrder o;
                ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(bytes.data(), bytes.size(), lengthSize, kFrame, &o))
                    << "picture " << i;
                EXPECT_TRUE(o.bKnown);
                EXPECT_EQ(p.restart, o.bRestart != FALSE) << "picture " << i;
                EXPECT_EQ(p.count * kFrame / 2, o.nOffset) << "picture " << i;
                EXPECT_EQ(p.structure == 'F' ? kFrame : kFrame / 2, o.nFrameDuration) << "picture " << i;
            }
        }
    }
}

TEST(H264PicOrder, RestartKeepsTheParameterSets)
{
    Sps sps;
    CH264PicOrder order;
    Bytes first;
    AddUnit(&first, SpsUnit(sps), 0);
    AddUnit(&first, PpsUnit(sps), 0);
    AddUnit(&first, SliceUnit(sps, {'I', 3, 0, 0, 0, 0, 'F', false, 0, true}), 0);
    FrameOrder o;
    ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(first.data(), (LONG)first.size(), 0, kFrame, &o));
    Bytes p;
    AddUnit(&p, SliceUnit(sps, {'P', 2, 1, 6, 0, 0, 'F', false, 6, false}), 0);
    ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(p.data(), (LONG)p.size(), 0, kFrame, &o));
    EXPECT_FALSE(o.bRestart);
    EXPECT_EQ(6 * kFrame / 2, o.nOffset);
    order.Restart();
    ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(p.data(), (LONG)p.size(), 0, kFrame, &o));
    EXPECT_TRUE(o.bRestart);
    EXPECT_EQ(0, o.nOffset);

    // Without parameter sets nothing is known; parameter sets after the
    // slice serve the pictures after it.
    CH264PicOrder fresh;
    EXPECT_FALSE(fresh.HasParameterSets());
    EXPECT_EQ(FRAME_ORDER_UNKNOWN, fresh.Read(p.data(), (LONG)p.size(), 0, kFrame, &o));
    EXPECT_FALSE(o.bKnown);
    EXPECT_EQ(kFrame, o.nFrameDuration);
    Bytes trailing = p;
    AddUnit(&trailing, SpsUnit(sps), 0);
    AddUnit(&trailing, PpsUnit(sps), 0);
    EXPECT_EQ(FRAME_ORDER_UNKNOWN, fresh.Read(trailing.data(), (LONG)trailing.size(), 0, kFrame, &o));
    EXPECT_TRUE(fresh.HasParameterSets());
    ASSERT_EQ(FRAME_ORDER_KNOWN, fresh.Read(p.data(), (LONG)p.size(), 0, kFrame, &o));
    EXPECT_TRUE(o.bRestart);
}

TEST(H264PicOrder, CutAndDamagedUnitsStayInside)
{
    // Every cut of every picture of the cases, in both framings, then a few
    // byte flips: each read stays inside its bytes and answers known or not.
    for (const PocCase& c : Cases()) {
        for (LONG lengthSize : {0, 4}) {
            CH264PicOrder order;
            Bytes headers;
            AddUnit(&headers, SpsUnit(c.sps), lengthSize);
            AddUnit(&headers, PpsUnit(c.sps), lengthSize);
            order.ReadParameterSets(headers.data(), (LONG)headers.size(), lengthSize);
            ASSERT_TRUE(order.HasParameterSets());
            for (const Pic& p : c.pictures) {
                Bytes au = headers;
                AddUnit(&au, SliceUnit(c.sps, p), lengthSize);
                for (size_t cut = 1; cut < au.size(); ++cut) {
                    GuardedBytes bytes(au.data(), cut);
                    FrameOrder o;
                    int r = order.Read(bytes.data(), bytes.size(), lengthSize, kFrame, &o);
                    EXPECT_TRUE(r == FRAME_ORDER_KNOWN || r == FRAME_ORDER_UNKNOWN) << r;
                }
                for (size_t at = 0; at < au.size(); at += 3) {
                    Bytes damaged = au;
                    damaged[at] ^= (BYTE)(0x5B + at);
                    GuardedBytes bytes(damaged);
                    FrameOrder o;
                    int r = order.Read(bytes.data(), bytes.size(), lengthSize, kFrame, &o);
                    EXPECT_TRUE(r == FRAME_ORDER_KNOWN || r == FRAME_ORDER_UNKNOWN) << r;
                }
            }
        }
    }
    CH264PicOrder order;
    FrameOrder o;
    EXPECT_EQ(E_POINTER, order.Read(nullptr, 0, 0, kFrame, nullptr));
    EXPECT_EQ(FRAME_ORDER_UNKNOWN, order.Read(nullptr, 5, 0, kFrame, &o));
}

}  // namespace
