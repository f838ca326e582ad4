// Picture order counts of hand-built streams as the output reports them.
#include "H264Poc.h"
#include "PictureSequence.h"
#include <gtest/gtest.h>

namespace {

using namespace h264build;

// Entry i of pocs and entry i of order describe the same output: its order count, and its position
// in pictures.
struct PocCase
{
    const char* what;
    Sps sps;
    Pps pps;
    std::vector<PictureSpec> pictures;
    std::vector<int32_t> pocs;   // in output order
    std::vector<int64_t> order;  // decoding order of the outputs
};

// Both counters have 16 values by default, so a few pictures are enough to make them wrap.
Sps PocSps(uint32_t type, uint32_t log2MaxFrameNumMinus4 = 0)
{
    Sps s;
    s.pocType = type;
    s.log2MaxPocLsbMinus4 = 0;  // MaxPicOrderCntLsb 16
    s.log2MaxFrameNumMinus4 = log2MaxFrameNumMinus4;
    s.numRefFrames = 4;
    return s;
}

// One cycle of two reference frames adds 6, so frames 1 to 4 count 2, 6, 8 and 12. A non-reference
// picture counts from the frame before it and adds -1: with frame_num 4 it gets 8 - 1 = 7.
Sps Type1Sps()
{
    Sps s = PocSps(1);
    s.offsetForRefFrame = {2, 4};
    s.offsetForNonRefPic = -1;
    return s;
}

Pps DeltaPps()
{
    Pps p;
    p.picOrderPresent = true;
    return p;
}

std::vector<PocCase> Cases()
{
    std::vector<PocCase> cases;
    // From 12 to 0 the lsb falls by at least half of 16, so the upper part of the count grows by
    // 16.
    cases.push_back({"type 0, lsb wraps forward",
                     PocSps(0),
                     Pps(),
                     {Idr(0), P(1, 4), P(2, 8), P(3, 12), P(4, 0), P(5, 4)},
                     {0, 4, 8, 12, 16, 20},
                     {0, 1, 2, 3, 4, 5}});
    // After the picture at 16 (lsb 0), lsb 14 is more than half of 16 ahead and so belongs to the
    // cycle before, giving 14. The B picture is no reference, so the last picture still counts
    // from 16 and gets 20.
    cases.push_back({"type 0, lsb wraps back for a picture shown earlier",
                     PocSps(0),
                     Pps(),
                     {Idr(0), P(1, 8), P(2, 0), B(3, 14), P(3, 4)},
                     {0, 8, 14, 16, 20},
                     {0, 1, 3, 2, 4}});
    // The last two IDR pictures agree in frame_num and lsb; idr_pic_id is what separates them.
    cases.push_back({"type 0, IDR pictures begin again",
                     PocSps(0),
                     Pps(),
                     {Idr(0), P(1, 6), B(2, 2), Idr(0, 1), P(1, 4), Idr(0, 2), Idr(0, 3)},
                     {0, 2, 6, 0, 4, 0, 0},
                     {0, 2, 1, 3, 4, 5, 6}});
    {
        // The top field counts 2 and the bottom field 2 - 6 = -4. The frame takes the smaller and
        // is shown before the IDR picture.
        PictureSpec below = P(1, 2);
        below.deltaPocBottom = -6;
        cases.push_back(
            {"type 0, a negative POC", PocSps(0), DeltaPps(), {Idr(0), below, P(2, 4)}, {-4, 0, 4}, {1, 0, 2}});
    }
    {
        // Operation 5 turns the 8 of this picture into 0 and starts frame_num again, which is why
        // P(1, 4) can follow it. Later counts build on the new 0.
        PictureSpec reset = P(2, 8);
        reset.mmco = {{5, 0, 0}};
        cases.push_back({"type 0, operation 5 makes its picture the new zero",
                         PocSps(0),
                         Pps(),
                         {Idr(0), P(1, 4), reset, P(1, 4), B(2, 2)},
                         {0, 4, 0, 2, 4},
                         {0, 1, 2, 4, 3}});
    }
    cases.push_back({"type 1, cycles of two offsets",
                     Type1Sps(),
                     Pps(),
                     {Idr(), P(1), P(2), P(3), B(4), P(4), P(5)},
                     {0, 2, 6, 7, 8, 12, 14},
                     {0, 1, 2, 4, 3, 5, 6}});
    {
        // frame_num wraps at 16: FrameNumOffset carries the cycles on.
        std::vector<PictureSpec> pictures = {Idr()};
        // Picture 17 has frame_num 1 again; with the 16 carried over from the wrap it counts 6 * 8
        // + 2 = 50 instead of 2.
        for (uint32_t i = 1; i <= 20; ++i)
            pictures.push_back(P(i % 16));
        std::vector<int32_t> pocs;
        std::vector<int64_t> order;
        for (int32_t i = 0; i <= 20; ++i) {
            // 2, 6 per cycle of two: frame i has POC 6 (i / 2) + (i odd ? 2 : 0).
            pocs.push_back(6 * (i / 2) + (i % 2 ? 2 : 0));
            order.push_back(i);
        }
        cases.push_back({"type 1, frame_num wraps", Type1Sps(), Pps(), pictures, pocs, order});
    }
    {
        // The expected count 2 plus -3 gives -1, so this picture comes out before the IDR picture.
        // The next one is not shifted.
        PictureSpec delta = P(1);
        delta.deltaPoc0 = -3;
        cases.push_back(
            {"type 1, delta_pic_order_cnt[0]", Type1Sps(), Pps(), {Idr(), delta, P(2)}, {-1, 0, 6}, {1, 0, 2}});
    }
    {
        // Type 2: the non-reference picture at the frame_num wrap and the
        // reference picture after it.
        std::vector<PictureSpec> pictures = {Idr()};
        std::vector<int32_t> pocs = {0};
        std::vector<int64_t> order = {0};
        for (uint32_t i = 1; i < 16; ++i) {
            pictures.push_back(P(i));
            pocs.push_back(2 * (int32_t)i);
            order.push_back(i);
        }
        // Going from frame_num 15 to 0 adds 16 once: the non-reference picture counts 2 * 16 - 1 =
        // 31, and the reference picture that repeats frame_num 0 counts 32 without a second 16.
        PictureSpec nonRef = P(0);
        nonRef.nalRefIdc = 0;
        pictures.push_back(nonRef);
        pictures.push_back(P(0));
        pictures.push_back(P(1));
        pocs.insert(pocs.end(), {31, 32, 34});
        order.insert(order.end(), {16, 17, 18});
        cases.push_back(
            {"type 2, a non-reference picture at the frame_num wrap", PocSps(2), Pps(), pictures, pocs, order});
    }
    {
        PictureSpec idr3 = Idr();
        // By its frame_num the IDR picture would count 6. It counts 0, while the next picture
        // still gets 2 * 4 = 8.
        idr3.frameNum = 3;
        cases.push_back(
            {"type 2, an IDR picture with frame_num 3 has POC 0", PocSps(2), Pps(), {idr3, P(4)}, {0, 8}, {0, 1}});
    }
    return cases;
}

TEST(H264Poc, OutputCarriesTheOrderCountOfEveryPicture)
{
    for (const PocCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        DecoderClient client;
        std::vector<int32_t> results;
        RunPictures(client, c.sps, c.pps, c.pictures, &results);
        client.End();
        for (int32_t r : results)
            EXPECT_EQ(Q264_OK, r);
        EXPECT_EQ(c.pocs, OutputPocs(client));
        EXPECT_EQ(c.order, OutputOrder(client));
    }
}

// Order counts that leave 32 bits refuse their slice instead of wrapping.
TEST(H264Poc, CountsBeyond32BitsAreRefused)
{
    Sps sps = PocSps(1);
    // Frame 1 counts 2^30, which fits. Frame 2 would count 2^31, one more than a signed 32-bit
    // value holds, and frame 3 more still.
    sps.offsetForRefFrame = {0x40000000, 0x40000000};
    DecoderClient client;
    std::vector<int32_t> results;
    RunPictures(client, sps, Pps(), {Idr(), P(1), P(2), P(3)}, &results);
    EXPECT_EQ((std::vector<int32_t>{Q264_OK, Q264_OK, Q264_DECODE_FAILED, Q264_DECODE_FAILED}), results);
}

// Fields: each field's POC is its own parity's, the frame's the smaller.
TEST(H264Poc, FieldsCountByTheirOwnParity)
{
    Sps sps = PocSps(0);
    sps.frameMbsOnly = false;
    // Without frame_mbs_only a map unit spans two macroblock rows of the frame, so one unit gives
    // a height of two rows.
    sps.heightInMapUnitsMinus1 = 0;
    PictureSpec top = Idr(2);
    top.field = true;
    // The second field of an IDR picture is not IDR itself but shares its frame_num 0; slice type
    // 7 makes it intra.
    PictureSpec bottom = P(0, 1);
    bottom.field = bottom.bottom = true;
    bottom.sliceType = 7;
    PictureSpec nextBottom = P(1, 5);
    nextBottom.field = nextBottom.bottom = true;
    PictureSpec nextTop = P(1, 4);
    nextTop.field = true;
    DecoderClient client;
    RunPictures(client, sps, Pps(), {top, bottom, nextBottom, nextTop});
    // An access unit delimiter ends the picture in progress.
    EXPECT_EQ(Q264_OK, client.FeedNal(std::vector<uint8_t>{0x09, 0xF0}));
    H264_DECODER* d = client.Decoder();
    // ASSERT_EQ ends the test on a mismatch, since the lines below read fs[0] and fs[1].
    ASSERT_EQ(2, d->dpb.used_size);
    EXPECT_EQ(2, d->dpb.fs[0]->top_field.poc);
    EXPECT_EQ(1, d->dpb.fs[0]->bottom_field.poc);
    EXPECT_EQ(1, d->dpb.fs[0]->frame.poc);
    EXPECT_EQ(5, d->dpb.fs[1]->bottom_field.poc);
    EXPECT_EQ(4, d->dpb.fs[1]->frame.poc);
    client.End();
    EXPECT_EQ((std::vector<int32_t>{1, 4}), OutputPocs(client));
}

TEST(H264Poc, BitLength)
{
    const uint32_t values[] = {0, 1, 2, 3, 4, 255, 256, 0xFFFFFFFFu};
    const int32_t bits[] = {0, 1, 2, 2, 3, 8, 9, 32};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i)
        EXPECT_EQ(bits[i], BitLength(values[i])) << values[i];
}

}  // namespace

namespace {

// Fields of POC type 1 with equal deltas are two pictures: the bottom field
// flag tells them apart.
TEST(H264Poc, Type1FieldsAreTwoPictures)
{
    Sps sps = Sps();
    sps.pocType = 1;
    sps.offsetForRefFrame = {4};
    sps.offsetForTopToBottomField = 1;
    sps.frameMbsOnly = false;
    sps.heightInMapUnitsMinus1 = 0;
    sps.numRefFrames = 2;
    PictureSpec top = Idr(), bottom = P(0), nextTop = P(1), nextBottom = P(1);
    top.field = bottom.field = nextTop.field = nextBottom.field = true;
    bottom.bottom = nextBottom.bottom = true;
    bottom.sliceType = 7;
    DecoderClient client;
    RunPictures(client, sps, Pps(), {top, bottom, nextTop, nextBottom});
    client.End();
    // The four fields count as separate pictures but form two frames, with the order counts min(0,
    // 1) = 0 and min(4, 5) = 4.
    EXPECT_EQ(4, client.pictures);
    EXPECT_EQ((std::vector<int32_t>{0, 4}), OutputPocs(client));
}

}  // namespace
