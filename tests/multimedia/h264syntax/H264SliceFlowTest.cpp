// The slice flow with reconstruction, through a macroblock layer that paints
// each macroblock: pictures made of several slices, cropping of the output,
// concealment of what was not decoded, border extension, fields, the output
// description's checks and line doubling.
#include "FakeMacroblockLayer.h"
#include "GuardedBytes.h"
#include "H264SliceSupport.h"
#include "PictureSequence.h"
#include <gtest/gtest.h>

namespace {

using namespace h264build;

// 3 x 3 macroblocks, cropped by 4 luma samples on the right and at the
// bottom; pictures leave as soon as they are stored.
Sps CroppedSps()
{
    Sps s;
    s.widthInMbsMinus1 = 2;
    s.heightInMapUnitsMinus1 = 2;
    s.crop = true;
    s.cropRight = 2;
    s.cropBottom = 2;
    s.numRefFrames = 2;
    s.log2MaxPocLsbMinus4 = 2;
    s.bitstreamRestriction = true;
    s.maxDecFrameBuffering = 2;
    s.numReorderFrames = 0;
    return s;
}

// The expected samples of a picture of a 3-macroblock-wide frame whose
// macroblocks were painted (or concealed: luma given, chroma 128).
struct Expected
{
    int32_t width, height;
    std::vector<int> luma;  // per macroblock, -1 for painted
    int32_t poc;
};

uint8_t ExpectedLuma(const Expected& e, int32_t mb)
{
    return e.luma[mb] < 0 ? FakeMacroblockLayer::Luma(mb, e.poc) : (uint8_t)e.luma[mb];
}

void CheckFrame(const DecoderClient::Frame& f, const Expected& e, int32_t widthInMbs)
{
    ASSERT_EQ(e.width, f.width);
    ASSERT_EQ(e.height, f.height);
    ASSERT_EQ((size_t)(e.width * e.height * 3 / 2), f.yuv.size());
    const uint8_t* y = f.yuv.data();
    const uint8_t* cb = y + e.width * e.height;
    const uint8_t* cr = cb + e.width * e.height / 4;
    for (int32_t row = 0; row < e.height; ++row)
        for (int32_t x = 0; x < e.width; ++x)
            ASSERT_EQ(ExpectedLuma(e, (row / 16) * widthInMbs + x / 16), y[row * e.width + x]) << x << "," << row;
    for (int32_t row = 0; row < e.height / 2; ++row) {
        for (int32_t x = 0; x < e.width / 2; ++x) {
            int32_t mb = (row / 8) * widthInMbs + x / 8;
            bool painted = e.luma[mb] < 0;
            ASSERT_EQ(painted ? 64 + mb : 128, cb[row * e.width / 2 + x]) << x << "," << row;
            ASSERT_EQ(painted ? 192 - mb : 128, cr[row * e.width / 2 + x]) << x << "," << row;
        }
    }
}

TEST(H264SliceFlow, APictureOfTwoSlicesIsCroppedOnOutput)
{
    FakeMacroblockLayer layer;
    layer.mbsPerSlice = 5;
    DecoderClient client(true, true, &layer);
    Sps sps = CroppedSps();
    Pps pps;
    client.FeedNal(BuildSps(sps));
    client.FeedNal(BuildPps(pps));
    Slice first = SliceOf(Idr());
    Slice second = first;
    second.firstMb = 5;
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(first, sps, pps)));
    EXPECT_TRUE(client.frames.empty());
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(second, sps, pps)));
    // Complete after its last macroblock: stored, filtered and output.
    ASSERT_EQ(1u, client.frames.size());
    EXPECT_EQ(2, layer.slices);
    EXPECT_EQ(1, layer.deblocked);
    EXPECT_EQ(1, client.pictures);
    EXPECT_GT(client.frames[0].result, 1);
    CheckFrame(client.frames[0], {44, 44, std::vector<int>(9, -1), 0}, 3);
}

// What a failed slice leaves undecoded is concealed when the picture ends:
// chroma 128, luma 128 without a reference, else the reference's.
TEST(H264SliceFlow, UndecodedMacroblocksAreConcealed)
{
    FakeMacroblockLayer layer;
    layer.failAtMb = 4;
    DecoderClient client(true, true, &layer);
    Sps sps = CroppedSps();
    Pps pps;
    client.FeedNal(BuildSps(sps));
    client.FeedNal(BuildPps(pps));
    EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(BuildSlice(SliceOf(Idr()), sps, pps)));
    layer.failAtMb = 2;
    EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(BuildSlice(SliceOf(P(1, 4)), sps, pps)));
    client.End();
    ASSERT_EQ(2u, client.frames.size());
    CheckFrame(client.frames[0], {44, 44, {-1, -1, -1, -1, 128, 128, 128, 128, 128}, 0}, 3);
    Expected second = {
        44, 44, {-1, -1, FakeMacroblockLayer::Luma(2, 0), FakeMacroblockLayer::Luma(3, 0), 128, 128, 128, 128, 128}, 4};
    CheckFrame(client.frames[1], second, 3);
}

TEST(H264SliceFlow, WithoutAMacroblockLayerSlicesFailAndPicturesAreConcealed)
{
    DecoderClient client(true, true);
    client.Decoder()->macroblockLayer = nullptr;
    Sps sps = CroppedSps();
    Pps pps;
    client.FeedNal(BuildSps(sps));
    client.FeedNal(BuildPps(pps));
    EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(BuildSlice(SliceOf(Idr()), sps, pps)));
    client.End();
    ASSERT_EQ(1u, client.frames.size());
    CheckFrame(client.frames[0], {44, 44, std::vector<int>(9, 128), 0}, 3);
}

// Borders repeat the edge samples over their whole 128 samples.
TEST(H264SliceFlow, BordersRepeatTheEdges)
{
    FakeMacroblockLayer layer;
    DecoderClient client(true, false, &layer);
    Sps sps;
    sps.widthInMbsMinus1 = 10;
    sps.heightInMapUnitsMinus1 = 8;
    Pps pps;
    RunPictures(client, sps, pps, {Idr()});
    H264_DECODER* d = client.Decoder();
    ASSERT_EQ(1, d->dpb.used_size);
    const H264SampleBuffer* b = d->dpb.fs[0]->frame.buffer;
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(176, b->width);
    for (int c = 0; c < 3; ++c) {
        int32_t w = c ? 88 : 176, h = c ? 72 : 144, s = b->stride[c];
        const uint8_t* o = b->planes[c];
        for (int32_t y = -128; y < h + 128; ++y) {
            int32_t sy = y < 0 ? 0 : y >= h ? h - 1 : y;
            for (int32_t x = -128; x < w + 128; ++x) {
                int32_t sx = x < 0 ? 0 : x >= w ? w - 1 : x;
                ASSERT_EQ(o[sy * s + sx], o[y * s + x]) << c << ": " << x << "," << y;
            }
        }
    }
}

// Two fields decoded into one frame: the top field's rows are the even ones.
// A field left alone goes out with the other field's rows neutral.
TEST(H264SliceFlow, FieldsFillAlternateRows)
{
    FakeMacroblockLayer layer;
    DecoderClient client(true, true, &layer);
    Sps sps;
    sps.frameMbsOnly = false;
    sps.heightInMapUnitsMinus1 = 0;
    sps.log2MaxPocLsbMinus4 = 2;
    sps.numRefFrames = 2;
    PictureSpec top = Idr(0), bottom = P(0, 1), lone = P(1, 8);
    top.field = bottom.field = lone.field = true;
    bottom.bottom = true;
    bottom.sliceType = 7;
    RunPictures(client, sps, Pps(), {top, bottom, lone});
    client.End();
    ASSERT_EQ(2u, client.frames.size());
    const DecoderClient::Frame& pair = client.frames[0];
    ASSERT_EQ(32, pair.width);
    ASSERT_EQ(32, pair.height);
    for (int32_t row = 0; row < 32; ++row) {
        int32_t poc = row % 2 ? 1 : 0;
        for (int32_t x = 0; x < 32; ++x)
            ASSERT_EQ(FakeMacroblockLayer::Luma(x / 16, poc), pair.yuv[row * 32 + x]) << x << "," << row;
    }
    const DecoderClient::Frame& single = client.frames[1];
    EXPECT_EQ(8, single.poc);
    for (int32_t row = 0; row < 32; ++row)
        EXPECT_EQ(row % 2 ? 0 : FakeMacroblockLayer::Luma(0, 8), single.yuv[row * 32]) << row;
    EXPECT_EQ(128, single.yuv[32 * 32 + 16]);  // Cb of a bottom-field row
}

class OutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        client.reset(new DecoderClient(true, false, &layer));
        Sps sps = CroppedSps();
        sps.bitstreamRestriction = false;
        RunPictures(*client, sps, Pps(), {Idr()});
        Q264_EndDecoder(client->Decoder());
    }
    FakeMacroblockLayer layer;
    std::unique_ptr<DecoderClient> client;
};

// A description that does not fit is refused with the picture's size and
// the picture stays for one that does; a destination of exactly the cropped
// size is written without a byte more.
TEST_F(OutputTest, ADescriptionMustFitThePicture)
{
    H264_DECODER* d = client->Decoder();
    GuardedBytes luma(44 * 44), cb(22 * 22), cr(22 * 22);
    H264_OUTPUT_DESC desc = {};
    desc.luma = const_cast<BYTE*>(luma.Place(nullptr, 0)) - 44 * 44;
    desc.cb = const_cast<BYTE*>(cb.Place(nullptr, 0)) - 22 * 22;
    desc.cr = const_cast<BYTE*>(cr.Place(nullptr, 0)) - 22 * 22;
    desc.width = 48;
    desc.height = 44;
    EXPECT_EQ(Q264_OUTPUT_MISMATCH, Q264_GetOutputFrame(d, &desc));
    EXPECT_EQ(44, desc.pictureWidth);
    EXPECT_EQ(44, desc.pictureHeight);
    desc.width = 44;
    desc.height = 40;
    EXPECT_EQ(Q264_OUTPUT_MISMATCH, Q264_GetOutputFrame(d, &desc));
    desc.height = 44;
    EXPECT_EQ(44 * 44 * 3 / 2, Q264_GetOutputFrame(d, &desc));
    EXPECT_EQ(FakeMacroblockLayer::Luma(0, 0), desc.luma[0]);
    EXPECT_EQ(FakeMacroblockLayer::Luma(8, 0), desc.luma[44 * 44 - 1]);
    EXPECT_EQ(192 - 8, desc.cr[22 * 22 - 1]);
    EXPECT_EQ(0, Q264_GetOutputFrame(d, &desc));
}

// Line doubling: each row, then the average of it and the next.
TEST_F(OutputTest, LineDoubling)
{
    H264_DECODER* d = client->Decoder();
    std::vector<uint8_t> planes(44 * 88 * 3 / 2);
    H264_OUTPUT_DESC desc = {};
    desc.luma = planes.data();
    desc.cb = desc.luma + 44 * 88;
    desc.cr = desc.cb + 22 * 44;
    desc.width = 44;
    desc.height = 88;
    desc.lines = 88;
    desc.lineDoubling = 1;
    EXPECT_EQ(200, Q264_GetOutputFrame(d, &desc));
    uint8_t upper = FakeMacroblockLayer::Luma(0, 0), lower = FakeMacroblockLayer::Luma(3, 0);
    EXPECT_EQ(upper, desc.luma[30 * 44]);                 // source row 15
    EXPECT_EQ((upper + lower) >> 1, desc.luma[31 * 44]);  // between rows 15 and 16
    EXPECT_EQ(lower, desc.luma[32 * 44]);                 // source row 16
    EXPECT_EQ(FakeMacroblockLayer::Luma(6, 0), desc.luma[87 * 44]);
    EXPECT_EQ((64 + 0 + 64 + 3) >> 1, desc.cb[15 * 22]);  // chroma rows 7 and 8
}

TEST(H264SliceFlow, ImplicitWeights)
{
    struct Case
    {
        int32_t curr, poc0, poc1;
        bool long0, long1;
        int32_t w0, w1;
    };
    const Case cases[] = {
        {2, 0, 8, false, false, 48, 16},    {4, 0, 8, false, false, 32, 32},
        {1, 0, 3, false, false, 43, 21},    {2, 4, 4, false, false, 32, 32},   // td = 0
        {2, 0, 8, true, false, 32, 32},                                        // a long-term reference
        {2, 0, 8, false, true, 32, 32},     {40, 0, 2, false, false, 32, 32},  // DistScaleFactor >> 2 above 128
        {-8, 0, 2, false, false, 32, 32},                                      // and below -64
        {300, 0, 200, false, false, 0, 64},                                    // tb and td clipped to 127
        {-2, 0, -4, false, false, 32, 32},  {6, 0, -4, false, false, 32, 32},
    };
    for (const Case& c : cases) {
        int32_t w0 = 0, w1 = 0;
        ImplicitWeights(c.curr, c.poc0, c.poc1, c.long0, c.long1, &w0, &w1);
        EXPECT_EQ(c.w0, w0) << c.curr << " " << c.poc0 << " " << c.poc1;
        EXPECT_EQ(c.w1, w1) << c.curr << " " << c.poc0 << " " << c.poc1;
    }
}

// The weight tables of a slice: implicit weights for each pair of its
// lists, single-list prediction unweighted; explicit ones from its header.
TEST(H264SliceFlow, WeightTablesOfASlice)
{
    FakeMacroblockLayer layer;
    Sps sps = CroppedSps();
    sps.bitstreamRestriction = false;
    sps.numRefFrames = 3;
    {
        DecoderClient client(true, false, &layer);
        Pps pps;
        pps.weightedBipred = 2;
        pps.numRefIdxL0Minus1 = 1;
        pps.numRefIdxL1Minus1 = 1;
        RunPictures(client, sps, pps, {Idr(0), P(1, 8), B(2, 2)});
        const H264ImageState& img = client.Decoder()->img;
        EXPECT_EQ(5, img.luma_log2_weight_denom);
        EXPECT_EQ(32, img.wp_weight[0][0][0]);
        EXPECT_EQ(0, img.wp_offset[1][0][0]);
        // list 0: POC 0, 8; list 1: POC 8, 0.
        int32_t w0, w1;
        ImplicitWeights(2, 0, 8, false, false, &w0, &w1);
        EXPECT_EQ(w0, img.wbp_weight[0][0][0][0]);
        EXPECT_EQ(w1, img.wbp_weight[1][0][0][0]);
        EXPECT_EQ(w0, img.wbp_weight[0][0][0][2]);
        ImplicitWeights(2, 8, 0, false, false, &w0, &w1);
        EXPECT_EQ(w0, img.wbp_weight[0][1][1][0]);
        EXPECT_EQ(32, img.wbp_weight[0][1][0][0]);  // the same picture in both lists: td = 0
    }
    {
        DecoderClient client(true, false, &layer);
        Pps pps;
        pps.weightedPred = true;
        client.FeedNal(BuildSps(sps));
        client.FeedNal(BuildPps(pps));
        client.FeedNal(BuildSlice(SliceOf(Idr()), sps, pps));
        Slice p = SliceOf(P(1, 4));
        p.lumaLog2Denom = 6;
        p.lumaWeight0 = 70;
        p.lumaOffset0 = -3;
        EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(p, sps, pps)));
        const H264ImageState& img = client.Decoder()->img;
        EXPECT_EQ(6, img.luma_log2_weight_denom);
        EXPECT_EQ(32, img.wp_round_luma);
        EXPECT_EQ(70, img.wp_weight[0][0][0]);
        EXPECT_EQ(-3, img.wp_offset[0][0][0]);
        EXPECT_EQ(1, img.wp_weight[0][0][1]);  // chroma 2^0
    }
}

}  // namespace

namespace {

// A new SPS of another size under the active identifier takes effect at the
// next IDR picture: the pictures before it keep their size and all leave
// first; the buffers are made again for the new size.
TEST(H264SliceFlow, ANewSizeUnderTheSameSpsIdentifierWaitsForAnIdrPicture)
{
    FakeMacroblockLayer layer;
    DecoderClient client(true, true, &layer);
    Sps small;
    small.numRefFrames = 2;
    Sps large = small;
    large.widthInMbsMinus1 = 4;
    large.heightInMapUnitsMinus1 = 3;
    Pps pps;
    RunPictures(client, small, pps, {Idr(), P(1, 2)});
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSps(large)));
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(SliceOf(P(2, 4)), small, pps)));
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(SliceOf(Idr(0, 1)), large, pps)));
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(SliceOf(P(1, 2)), large, pps)));
    client.End();
    ASSERT_EQ(5u, client.frames.size());
    const int32_t widths[] = {32, 32, 32, 80, 80}, heights[] = {32, 32, 32, 64, 64};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(widths[i], client.frames[i].width) << i;
        EXPECT_EQ(heights[i], client.frames[i].height) << i;
        const DecoderClient::Frame& f = client.frames[i];
        int32_t bottomLeft = (f.height / 16 - 1) * (f.width / 16);
        EXPECT_EQ(FakeMacroblockLayer::Luma(bottomLeft, f.poc), f.yuv[f.width * (f.height - 1)]) << i;
    }
}

}  // namespace
