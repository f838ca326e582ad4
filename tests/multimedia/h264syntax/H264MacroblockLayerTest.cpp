// The macroblock layer over hand-built CAVLC slices: values outside their
// ranges and codes that would place coefficients outside a block are
// refused with -10 (the slice data lying right before a no-access page),
// constrained intra prediction treats the inter macroblocks of P and SP
// slices alike, and the mb_type and sub_mb_type tables.
#include "DecoderClient.h"
#include "H264InterPrediction.h"
#include "H264Macroblock.h"
#include "H264MbDecoder.h"
#include "H264MbParse.h"
#include "H264Residual.h"
#include "H264SyntaxReader.h"
#include "H264StreamBuilder.h"
#include "H264Tables.h"
#include <gtest/gtest.h>
#include <cstring>
#include <functional>

namespace {

using namespace h264build;

// 2 x 2 macroblocks (main profile, so that B slices are allowed).
Sps SmallSps(uint32_t profile = 77)
{
    Sps s;
    s.profile = profile;
    s.widthInMbsMinus1 = 1;
    s.heightInMapUnitsMinus1 = 1;
    s.numRefFrames = 1;
    return s;
}

void Code(BitWriter& w, const VlcCode& code)
{
    w.U(code.length, code.bits);
}

// coeff_token for nC 0 or 1.
void CoeffToken(BitWriter& w, int trailingOnes, int totalCoeff)
{
    Code(w, CoeffTokenCodes[0][trailingOnes][totalCoeff]);
}

uint32_t IntraCbpCode(int32_t cbp)
{
    for (uint32_t code = 0; code < 48; ++code)
        if (CodedBlockPatternIntra[code] == cbp)
            return code;
    return 0;
}

// Intra_16x16 with DC prediction and no residual, at a macroblock whose
// neighbours have no coefficients.
void FlatIntra16x16(BitWriter& w)
{
    w.UE(3);  // I_16x16_2_0_0
    w.UE(0);  // intra_chroma_pred_mode
    w.SE(0);  // mb_qp_delta
    CoeffToken(w, 0, 0);
}

// The start of an Intra_16x16 macroblock (DC prediction, luma AC coded)
// up to its first AC block's coeff_token.
void Intra16x16WithAc(BitWriter& w)
{
    w.UE(15);  // I_16x16_2_0_1
    w.UE(0);
    w.SE(0);
    CoeffToken(w, 0, 0);  // the DC block
}

// Three macroblocks of FlatIntra16x16.
void ThreeFlat(BitWriter& w)
{
    for (int i = 0; i < 3; ++i)
        FlatIntra16x16(w);
}

// The four sub_mb_types of a macroblock, the first one given and the others
// 0, no residual, and the three macroblocks after it skipped.
void SubTypesThenSkip(BitWriter& w, uint32_t first)
{
    w.UE(first);
    for (int i = 0; i < 3; ++i)
        w.UE(0);
    w.UE(0);  // coded_block_pattern 0
    w.UE(3);  // mb_skip_run
}

// An Intra_4x4 macroblock with every block predicted in its predicted mode.
void Intra4x4Modes(BitWriter& w)
{
    w.UE(0);
    for (int i = 0; i < 16; ++i)
        w.U(1, 1);
}

// Inter prediction standing in for the real one: nothing to read, and a
// flat prediction of 200.
class FlatInter : public IH264InterPrediction
{
public:
    int32_t ReadMotionInfo(const H264MbContext&, IH264SyntaxReader*) override { return Q264_OK; }
    int32_t PredictInter(const H264MbContext& c) override
    {
        for (int plane = 0; plane < 3; ++plane) {
            const int32_t size = plane ? 8 : 16, shift = plane ? 1 : 0;
            uint8_t* at =
                c.picture->planes[plane] + (int64_t)(c.pixY >> shift) * c.picture->stride[plane] + (c.pixX >> shift);
            for (int32_t y = 0; y < size; ++y)
                memset(at + (int64_t)y * c.picture->stride[plane], 200, (size_t)size);
        }
        return Q264_OK;
    }
};

struct RefusedCase
{
    const char* what;
    uint32_t sliceType;  // the slice after the first (I) picture, or 7 for that picture itself
    std::function<void(BitWriter&)> data;
};

const RefusedCase kRefused[] = {
    // Where a refused value would have a meaning, the rest of the picture
    // follows, so that only the refusal fails the slice.
    {"mb_qp_delta 26", 7,
     [](BitWriter& w) {
         w.UE(3);
         w.UE(0);
         w.SE(26);
         CoeffToken(w, 0, 0);
         ThreeFlat(w);
     }},
    {"mb_qp_delta -27", 7,
     [](BitWriter& w) {
         w.UE(3);
         w.UE(0);
         w.SE(-27);
         CoeffToken(w, 0, 0);
         ThreeFlat(w);
     }},
    {"I mb_type 26", 7, [](BitWriter& w) { w.UE(26); }},
    {"coded_block_pattern codeNum 48", 7,
     [](BitWriter& w) {
         Intra4x4Modes(w);
         w.UE(0);
         w.UE(48);
     }},
    {"intra_chroma_pred_mode 4", 7,
     [](BitWriter& w) {
         Intra4x4Modes(w);
         w.UE(4);
     }},
    {"Intra_16x16 vertical without the row above", 7,
     [](BitWriter& w) {
         w.UE(1);
         w.UE(0);
         w.SE(0);
         CoeffToken(w, 0, 0);
     }},
    {"Intra_4x4 vertical without the row above", 7,
     [](BitWriter& w) {
         w.UE(0);
         w.U(4, 0);  // not the predicted mode (DC): remainder 0, Vertical
         for (int i = 1; i < 16; ++i)
             w.U(1, 1);
         w.UE(0);
         w.UE(IntraCbpCode(0));
     }},
    {"TotalCoeff 16 in an AC block", 7,
     [](BitWriter& w) {
         Intra16x16WithAc(w);
         CoeffToken(w, 0, 16);
     }},
    {"total_zeros 15 in an AC block with one coefficient", 7,
     [](BitWriter& w) {
         Intra16x16WithAc(w);
         CoeffToken(w, 1, 1);
         w.U(1, 0);  // its sign
         Code(w, TotalZerosCodes[0][15]);
     }},
    {"run_before 8 with 7 zeros left", 7,
     [](BitWriter& w) {
         Intra16x16WithAc(w);
         CoeffToken(w, 2, 2);
         w.U(2, 0);
         Code(w, TotalZerosCodes[1][7]);
         Code(w, RunBeforeCodes[6][8]);
     }},
    {"level_prefix 16", 7,
     [](BitWriter& w) {
         Intra16x16WithAc(w);
         CoeffToken(w, 0, 1);
         w.U(16, 0);
         w.U(1, 1);
         w.U(8, 0xFF);
     }},
    {"I_PCM samples cut by the end of the slice", 7,
     [](BitWriter& w) {
         w.UE(25);
         for (int i = 0; i < 100; ++i)
             w.U(8, 0x80 + i);
     }},
    {"mb_skip_run beyond the picture", 0, [](BitWriter& w) { w.UE(5); }},
    {"P mb_type 31", 0,
     [](BitWriter& w) {
         w.UE(0);
         w.UE(31);
     }},
    {"P sub_mb_type 4", 0,
     [](BitWriter& w) {
         w.UE(0);
         w.UE(3);
         SubTypesThenSkip(w, 4);
     }},
    {"B mb_type 49", 1,
     [](BitWriter& w) {
         w.UE(0);
         w.UE(49);
     }},
    {"B sub_mb_type 13", 1,
     [](BitWriter& w) {
         w.UE(0);
         w.UE(22);
         SubTypesThenSkip(w, 13);
     }},
};

std::vector<uint8_t> IntraPicture(const Sps& sps, const Pps& pps, const Slice& s = Slice())
{
    return BuildSliceWith(s, sps, pps, [](BitWriter& w) {
        for (int mb = 0; mb < 4; ++mb)
            FlatIntra16x16(w);
    });
}

TEST(H264MacroblockLayer, ValuesOutsideTheirRangesAreRefused)
{
    for (const RefusedCase& c : kRefused) {
        SCOPED_TRACE(c.what);
        DecoderClient client(true, true);
        // Skipped and inter macroblocks decode, so that nothing but the
        // refused value fails the slice.
        FlatInter inter;
        client.Decoder()->ownMacroblockLayer->SetInterPrediction(&inter);
        Sps sps = SmallSps();
        Pps pps;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
        if (c.sliceType == 7) {
            EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(BuildSliceWith(Slice(), sps, pps, c.data)));
            continue;
        }
        // The well-formed picture first: every sample 128.
        ASSERT_EQ(Q264_OK, client.FeedNal(IntraPicture(sps, pps)));
        Slice s;
        s.idr = false;
        s.sliceType = c.sliceType;
        s.frameNum = 1;
        s.pocLsb = 2;
        EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(BuildSliceWith(s, sps, pps, c.data)));
        client.End();
        ASSERT_EQ(2u, client.frames.size());
        for (uint8_t v : client.frames[0].yuv)
            ASSERT_EQ(128, v);
    }
}

// Motion data of a P_L0_16x16 macroblock (three active references, one
// picture in the buffer) read by the real inter prediction: indices at or
// beyond the active count, or naming an empty list entry, and vector
// differences outside 16 bits are refused; the largest ones decode.
TEST(H264MacroblockLayer, MotionValuesOutsideTheirRangesAreRefused)
{
    struct Case
    {
        const char* what;
        uint32_t refIdx;
        int32_t mvdX, mvdY;
        int32_t expected;
    };
    const Case cases[] = {
        {"ref_idx_l0 3 of 3 active", 3, 0, 0, Q264_DECODE_FAILED},
        {"ref_idx_l0 1: an empty entry", 1, 0, 0, Q264_DECODE_FAILED},
        {"mvd_l0 2^15", 0, 32768, 0, Q264_DECODE_FAILED},
        {"mvd_l0 -2^15 - 1", 0, 0, -32769, Q264_DECODE_FAILED},
        {"mvd_l0 2^15 - 1 and -2^15, far outside", 0, 32767, -32768, Q264_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderClient client(true, true);
        Sps sps = SmallSps();
        Pps pps;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(IntraPicture(sps, pps)));
        Slice s;
        s.idr = false;
        s.sliceType = 0;
        s.frameNum = 1;
        s.pocLsb = 2;
        s.overrideRefs = true;
        s.numRefIdxMinus1[0] = 2;
        EXPECT_EQ(c.expected, client.FeedNal(BuildSliceWith(s, sps, pps, [&c](BitWriter& w) {
            w.UE(0);  // mb_skip_run
            w.UE(0);  // P_L0_16x16
            w.UE(c.refIdx);
            w.SE(c.mvdX);
            w.SE(c.mvdY);
            w.UE(0);  // coded_block_pattern 0
            w.UE(3);  // the other macroblocks skipped
        })));
        client.End();
        ASSERT_EQ(2u, client.frames.size());
        if (c.expected != Q264_OK)
            continue;
        // Every sample of the macroblock from a corner of the flat picture.
        for (uint8_t v : client.frames[1].yuv)
            ASSERT_EQ(128, v);
    }
}

// A prediction of steep ramps, which requantisation with a large QS changes.
class RampInter : public FlatInter
{
public:
    int32_t PredictInter(const H264MbContext& c) override
    {
        for (int plane = 0; plane < 3; ++plane) {
            const int32_t size = plane ? 8 : 16, shift = plane ? 1 : 0;
            uint8_t* at =
                c.picture->planes[plane] + (int64_t)(c.pixY >> shift) * c.picture->stride[plane] + (c.pixX >> shift);
            for (int32_t y = 0; y < size; ++y)
                for (int32_t x = 0; x < size; ++x)
                    at[(int64_t)y * c.picture->stride[plane] + x] = (uint8_t)(Expected(x, y) + 17 * plane);
        }
        return Q264_OK;
    }
    static int32_t Expected(int32_t x, int32_t y) { return 20 + 13 * x + 3 * y * y; }
};

// Inter macroblocks of SP slices, P_Skip included, are requantised with QS;
// those of P slices keep their prediction (no residual).
TEST(H264MacroblockLayer, SpSliceMacroblocksAreRequantised)
{
    struct Case
    {
        uint32_t sliceType;
        bool skipped;
        bool changed;
    };
    const Case cases[] = {{0, true, false}, {0, false, false}, {3, true, true}, {3, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "slice type " << c.sliceType << " skipped " << c.skipped);
        DecoderClient client(true, true);
        RampInter inter;
        client.Decoder()->ownMacroblockLayer->SetInterPrediction(&inter);
        Sps sps = SmallSps(88);
        sps.widthInMbsMinus1 = 0;
        sps.heightInMapUnitsMinus1 = 0;
        Pps pps;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSliceWith(Slice(), sps, pps, FlatIntra16x16)));
        Slice s;
        s.idr = false;
        s.sliceType = c.sliceType;
        s.frameNum = 1;
        s.pocLsb = 2;
        s.qsDelta = 20;
        const bool skipped = c.skipped;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSliceWith(s, sps, pps, [skipped](BitWriter& w) {
            w.UE(skipped ? 1 : 0);  // mb_skip_run
            if (skipped)
                return;
            w.UE(0);  // P_L0_16x16
            w.UE(0);  // coded_block_pattern 0
        })));
        client.End();
        ASSERT_EQ(2u, client.frames.size());
        const std::vector<uint8_t>& y = client.frames[1].yuv;
        int differing = 0;
        for (int32_t row = 0; row < 16; ++row)
            for (int32_t x = 0; x < 16; ++x)
                differing += y[row * 16 + x] != (uint8_t)RampInter::Expected(x, row);
        EXPECT_EQ(c.changed, differing > 0) << differing;
    }
}

// An inter macroblock, then an Intra_16x16 DC one to its right: with
// constrained intra prediction the inter neighbour is not used (DC 128),
// in P slices and in SP slices alike; without it the DC is the
// neighbour's.
TEST(H264MacroblockLayer, ConstrainedIntraPredictionLeavesOutInterNeighboursOfPAndSpSlices)
{
    struct Case
    {
        uint32_t sliceType;
        bool constrained;
        bool expect128;
    };
    const Case cases[] = {{0, true, true}, {3, true, true}, {0, false, false}, {3, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "slice type " << c.sliceType << " constrained " << c.constrained);
        DecoderClient client(true, true);
        FlatInter inter;
        client.Decoder()->ownMacroblockLayer->SetInterPrediction(&inter);
        Sps sps = SmallSps(88);
        sps.heightInMapUnitsMinus1 = 0;
        Pps pps;
        pps.constrainedIntra = c.constrained;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSliceWith(Slice(), sps, pps, [](BitWriter& w) {
            FlatIntra16x16(w);
            FlatIntra16x16(w);
        })));
        Slice s;
        s.idr = false;
        s.sliceType = c.sliceType;
        s.frameNum = 1;
        s.pocLsb = 2;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSliceWith(s, sps, pps, [](BitWriter& w) {
            w.UE(0);  // mb_skip_run
            w.UE(0);  // P_L0_16x16
            w.UE(0);  // coded_block_pattern 0
            w.UE(0);
            w.UE(5 + 3);  // I_16x16_2_0_0
            w.UE(0);
            w.SE(0);
            CoeffToken(w, 0, 0);
        })));
        client.End();
        ASSERT_EQ(2u, client.frames.size());
        const std::vector<uint8_t>& y = client.frames[1].yuv;
        ASSERT_EQ(32u * 16 * 3 / 2, y.size());
        EXPECT_NEAR(200, y[0], 2);
        if (c.expect128)
            EXPECT_EQ(128, y[16]);
        else
            EXPECT_NEAR(200, y[16], 2);
    }
}

// A P slice of three skipped macroblocks and an I_PCM one read without a
// new mb_skip_run; then one of an I_PCM macroblock and a skip run that ends
// the slice.
TEST(H264MacroblockLayer, SkipRunsBeforeAndAfterCodedMacroblocks)
{
    auto pcm = [](BitWriter& w, uint8_t value) {
        w.UE(5 + 25);  // I_PCM in a P slice
        while (w.BitCount() % 8)
            w.U(1, 0);
        for (int i = 0; i < 384; ++i)
            w.U(8, value);
    };
    struct Case
    {
        std::function<void(BitWriter&)> data;
        uint8_t luma[4];  // per macroblock
    };
    const Case cases[] = {
        {[&](BitWriter& w) {
             w.UE(3);
             pcm(w, 60);
         },
         {200, 200, 200, 60}},
        {[&](BitWriter& w) {
             w.UE(0);
             pcm(w, 70);
             w.UE(3);
         },
         {70, 200, 200, 200}},
        {[&](BitWriter& w) {
             w.UE(1);
             pcm(w, 80);
             w.UE(0);
             pcm(w, 90);
             w.UE(1);
         },
         {200, 80, 90, 200}},
    };
    for (const Case& c : cases) {
        DecoderClient client(true, true);
        FlatInter inter;
        client.Decoder()->ownMacroblockLayer->SetInterPrediction(&inter);
        Sps sps = SmallSps();
        Pps pps;
        Pps noFilter = pps;
        noFilter.deblockingControl = true;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(noFilter)));
        Slice i;
        i.disableDeblocking = 1;
        ASSERT_EQ(Q264_OK, client.FeedNal(IntraPicture(sps, noFilter, i)));
        Slice s;
        s.idr = false;
        s.sliceType = 0;
        s.frameNum = 1;
        s.pocLsb = 2;
        s.disableDeblocking = 1;
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSliceWith(s, sps, noFilter, c.data)));
        client.End();
        ASSERT_EQ(2u, client.frames.size());
        const std::vector<uint8_t>& y = client.frames[1].yuv;
        for (int mb = 0; mb < 4; ++mb)
            EXPECT_EQ(c.luma[mb], y[(mb / 2) * 16 * 32 + (mb % 2) * 16 + 5 * 32 + 7]) << mb;
    }
}

// QP wraps around 0..51 with mb_qp_delta; I_PCM leaves QP 0 in its record
// and the slice's QP as it was.
TEST(H264MacroblockLayer, QpWrapsAndIPcmKeepsTheSliceQp)
{
    DecoderClient client(true, true);
    Sps sps = SmallSps();
    Pps pps;
    ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
    ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
    Slice s;
    s.qpDelta = 25;  // QP 51
    auto i16 = [](BitWriter& w, int32_t delta) {
        w.UE(3);
        w.UE(0);
        w.SE(delta);
        CoeffToken(w, 0, 0);
    };
    ASSERT_EQ(Q264_OK, client.FeedNal(BuildSliceWith(s, sps, pps, [&](BitWriter& w) {
        i16(w, 2);   // 1
        i16(w, -3);  // 50
        w.UE(25);    // I_PCM
        while (w.BitCount() % 8)
            w.U(1, 0);
        for (int i = 0; i < 384; ++i)
            w.U(8, 128);
        w.UE(3);
        w.UE(0);
        w.SE(1);                            // 51: from 50, not from the I_PCM's 0
        Code(w, CoeffTokenCodes[3][0][0]);  // nC 8: (16 of the I_PCM on the left + 0 + 1) / 2
    })));
    const H264_MACROBLOCK* mb = client.Decoder()->img.mb_data;
    EXPECT_EQ(1, mb[0].qp);
    EXPECT_EQ(50, mb[1].qp);
    EXPECT_EQ(0, mb[2].qp);
    EXPECT_EQ(51, mb[3].qp);
}

// A syntax reader that gives one coefficient list for every block of a
// category, and coded_block_pattern 47 with mb_qp_delta 0.
class FixedReader : public IH264SyntaxReader
{
public:
    H264CoeffList lists[5] = {};
    int32_t StartSlice(H264_DECODER*) override { return Q264_OK; }
    int32_t ReadMbSkip(const H264MbContext&, bool*) override { return Q264_DECODE_FAILED; }
    int32_t ReadEndOfSlice(const H264MbContext&, bool*) override { return Q264_DECODE_FAILED; }
    int32_t ReadMbType(const H264MbContext&, uint32_t*) override { return Q264_DECODE_FAILED; }
    int32_t ReadSubMbType(const H264MbContext&, int32_t, uint32_t*) override { return Q264_DECODE_FAILED; }
    int32_t ReadIntraPredMode(const H264MbContext&, int32_t, int32_t*) override { return Q264_DECODE_FAILED; }
    int32_t ReadIntraChromaPredMode(const H264MbContext&, uint32_t*) override { return Q264_DECODE_FAILED; }
    int32_t ReadRefIdx(const H264MbContext&, int32_t, int32_t, int32_t, uint32_t*) override
    {
        return Q264_DECODE_FAILED;
    }
    int32_t ReadMvd(const H264MbContext&, int32_t, int32_t, int32_t, int32_t*) override { return Q264_DECODE_FAILED; }
    int32_t ReadCodedBlockPattern(const H264MbContext&, int32_t* cbp) override
    {
        *cbp = 47;
        return Q264_OK;
    }
    int32_t ReadQpDelta(const H264MbContext&, int32_t* delta) override
    {
        *delta = 0;
        return Q264_OK;
    }
    int32_t ReadResidualBlock(const H264MbContext&, int32_t category, int32_t, H264CoeffList* list) override
    {
        *list = lists[category];
        return Q264_OK;
    }
    int32_t ReadPcmSamples(const H264MbContext&, uint8_t[384]) override { return Q264_DECODE_FAILED; }
};

// Coefficients land at their scan positions (zig-zag in frames, the field
// scan in fields), scaled with the macroblock's QP; chroma DC goes through
// its 2x2 transform.
TEST(H264MacroblockLayer, CoefficientsAreScannedAndScaled)
{
    struct Case
    {
        bool field;
        int32_t qp;
        int32_t raster;  // of scan position 1
        int16_t value;   // of level 1 there
        int16_t chromaDc;
    };
    // Scan position 1 has one odd coordinate: normAdjust 20 at QP % 6 = 4
    // (QP 28, shifted by 28 / 6), 13 at 0. The chroma DC of level 1 at
    // QP'c 0 (QP 0): (16 x 10 x 1) >> 5 = 5; at 28, 16 x 16 << 4 >> 5.
    const Case cases[] = {{false, 28, 1, 20 << 4, (int16_t)((16 * 16 * 1) << 4 >> 5)},
                          {true, 28, 4, 20 << 4, (int16_t)((16 * 16 * 1) << 4 >> 5)},
                          {false, 0, 1, 13, 5}};
    for (const Case& k : cases) {
        H264_DECODER decoder = {};
        H264_PPS pps = {};
        decoder.active_pps = &pps;
        H264_MACROBLOCK mb = {};
        mb.mb_type = H264_MB_I4x4;
        H264MbContext c = {};
        c.decoder = &decoder;
        c.img = &decoder.img;
        c.mb = &mb;
        c.fieldScan = k.field;
        decoder.img.qp = k.qp;
        FixedReader reader;
        reader.lists[H264_CAT_LUMA_4x4] = {1, {1}, {1}};
        reader.lists[H264_CAT_CHROMA_DC] = {1, {0}, {1}};
        static H264MbResidual residual = {};
        ResetResidual(&residual);
        ASSERT_EQ(Q264_OK, ReadCbpAndCoefficients(c, &reader, &residual));
        EXPECT_EQ(k.qp, mb.qp);
        for (int32_t b = 0; b < 16; ++b) {
            EXPECT_EQ(k.value, residual.coef[b][k.raster]) << b;
            EXPECT_EQ(1, mb.nz[b]);
        }
        for (int32_t b = H264_BLK_CB; b < H264_MB_BLOCKS; ++b)
            EXPECT_EQ(k.chromaDc, residual.coef[b][0]) << b;
    }
}

TEST(H264MacroblockLayer, MbTypeTables)
{
    H264_MACROBLOCK mb = {};
    ASSERT_TRUE(InterpretMbTypeI(&mb, 13));
    EXPECT_EQ(H264_MB_I16x16, mb.mb_type);
    EXPECT_EQ(15, mb.cbp);
    EXPECT_EQ(0, mb.i16mode);
    ASSERT_TRUE(InterpretMbTypeI(&mb, 24));
    EXPECT_EQ(47, mb.cbp);
    EXPECT_EQ(3, mb.i16mode);
    ASSERT_TRUE(InterpretMbTypeI(&mb, 25));
    EXPECT_EQ(H264_MB_IPCM, mb.mb_type);
    EXPECT_FALSE(InterpretMbTypeI(&mb, 26));

    bool allRefZero = true;
    ASSERT_TRUE(InterpretMbTypeP(&mb, 0, &allRefZero));
    EXPECT_EQ(H264_MB_16x16, mb.mb_type);
    EXPECT_FALSE(allRefZero);
    ASSERT_TRUE(InterpretMbTypeP(&mb, 4, &allRefZero));
    EXPECT_EQ(H264_MB_8x8, mb.mb_type);
    EXPECT_TRUE(allRefZero);
    ASSERT_TRUE(InterpretMbTypeP(&mb, 5, &allRefZero));
    EXPECT_EQ(H264_MB_I4x4, mb.mb_type);
    ASSERT_TRUE(InterpretMbTypeP(&mb, 30, &allRefZero));
    EXPECT_EQ(H264_MB_IPCM, mb.mb_type);
    EXPECT_FALSE(InterpretMbTypeP(&mb, 31, &allRefZero));

    // B_L1_Bi_16x8 (14): quadrants 0 and 1 list 1, 2 and 3 both lists;
    // B_Bi_L0_8x16 (17): columns.
    ASSERT_TRUE(InterpretMbTypeB(&mb, 14));
    EXPECT_EQ(H264_MB_16x8, mb.mb_type);
    const int8_t dirs14[4] = {1, 1, 2, 2};
    EXPECT_EQ(0, memcmp(dirs14, mb.b8pdir, 4));
    ASSERT_TRUE(InterpretMbTypeB(&mb, 17));
    EXPECT_EQ(H264_MB_8x16, mb.mb_type);
    const int8_t dirs17[4] = {2, 0, 2, 0};
    EXPECT_EQ(0, memcmp(dirs17, mb.b8pdir, 4));
    ASSERT_TRUE(InterpretMbTypeB(&mb, 0));
    EXPECT_EQ(H264_MB_SKIP, mb.mb_type);
    EXPECT_EQ(H264_PRED_BI, mb.b8pdir[3]);
    ASSERT_TRUE(InterpretMbTypeB(&mb, 48));
    EXPECT_EQ(H264_MB_IPCM, mb.mb_type);
    EXPECT_FALSE(InterpretMbTypeB(&mb, 49));
    // The SI macroblock is not decoded; the I types after it are.
    EXPECT_FALSE(InterpretMbTypeSI(&mb, 0));
    ASSERT_TRUE(InterpretMbTypeSI(&mb, 1));
    EXPECT_EQ(H264_MB_I4x4, mb.mb_type);

    struct Sub
    {
        uint32_t value;
        bool b;
        int mode, dir;
    };
    const Sub subs[] = {{0, false, H264_SUB_8x8, 0}, {3, false, H264_SUB_4x4, 0}, {0, true, H264_SUB_DIRECT, 2},
                        {5, true, H264_SUB_4x8, 0},  {8, true, H264_SUB_8x4, 2},  {12, true, H264_SUB_4x4, 2}};
    for (const Sub& s : subs) {
        ASSERT_TRUE(SetSubMbMode(&mb, s.value, 2, s.b)) << s.value;
        EXPECT_EQ(s.mode, mb.b8mode[2]) << s.value;
        EXPECT_EQ(s.dir, mb.b8pdir[2]) << s.value;
    }
    EXPECT_FALSE(SetSubMbMode(&mb, 4, 0, false));
    EXPECT_FALSE(SetSubMbMode(&mb, 13, 0, true));
}

}  // namespace
