// Whole CABAC slices built here: I_PCM macroblocks coded with the
// standard's arithmetic encoder (the mb_type bins with their neighbour
// contexts, the terminating bin, the samples, the engine's restart, and
// end_of_slice_flag), in frames and field pairs and split into slices. Their
// samples come out unfiltered (QP 0 leaves the deblocking filter idle), so
// the decoded pictures must equal them exactly. The slice data follows the
// header after cabac_alignment_one_bit; a zero among those bits and cut
// data fail the slice.
#include "DecoderClient.h"
#include "H264CabacEncoder.h"
#include "H264Decoder.h"
#include "H264StreamBuilder.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace h264build;

// The picture: 2 x 2 macroblocks.
const int kWidth = 32, kHeight = 32;

// The samples of macroblock mb of picture (or field) pic: luma, Cb, Cr,
// row by row.
std::vector<uint8_t> PcmOf(int pic, int mb)
{
    std::vector<uint8_t> s(384);
    for (int i = 0; i < 384; ++i)
        s[(size_t)i] = (uint8_t)(pic * 101 + mb * 37 + i * 5 + (i >> 4) * 3);
    return s;
}

// The slice data of I_PCM macroblocks first .. first + count - 1 of a
// picture widthInMbs wide: each mb_type bin 0 with ctxIdx 3 + the
// neighbours (left, above) in the slice, which are I_PCM and count 1; the
// terminating 1; the samples; end_of_slice_flag.
std::vector<uint8_t> PcmSliceData(int pic, int first, int count, int widthInMbs, int sliceQp)
{
    std::vector<CabacContext> contexts(CABAC_CONTEXT_COUNT);
    InitContexts(contexts.data(), CABAC_CONTEXT_COUNT, true, 0, sliceQp);
    ArithmeticEncoder enc;
    enc.Start();
    for (int mb = first; mb < first + count; ++mb) {
        const bool left = mb % widthInMbs > 0 && mb - 1 >= first;
        const bool above = mb - widthInMbs >= first;
        enc.Decision(&contexts[(size_t)(3 + left + above)], 1);
        enc.Terminate(1);
        enc.AlignWithZeros();
        for (uint8_t b : PcmOf(pic, mb))
            for (int i = 7; i >= 0; --i)
                enc.WriteBit((b >> i) & 1);
        enc.Start();
        enc.Terminate(mb == first + count - 1);
    }
    enc.AlignWithZeros();
    return enc.Data();
}

// A CABAC slice NAL unit: the header, cabac_alignment_one_bit (alignment
// gives the bit written there), the data.
std::vector<uint8_t> CabacSlice(const Slice& s, const Sps& sps, const Pps& pps, const std::vector<uint8_t>& data,
                                int alignment = 1, size_t* alignmentBits = nullptr)
{
    BitWriter w;
    WriteSliceHeader(w, s, sps, pps);
    if (alignmentBits)
        *alignmentBits = (8 - w.BitCount() % 8) % 8;
    while (w.BitCount() % 8)
        w.U(1, (uint32_t)alignment);
    for (uint8_t b : data)
        w.U(8, b);
    return w.Escaped();
}

Sps PictureSps(bool fields)
{
    Sps s;
    s.widthInMbsMinus1 = 1;
    s.heightInMapUnitsMinus1 = fields ? 0 : 1;
    s.frameMbsOnly = !fields;
    s.numRefFrames = 1;
    return s;
}

Pps CabacPps()
{
    Pps p;
    p.cabac = true;
    return p;
}

// The expected frame: the samples of each macroblock at its place; in a
// field pair the top field's rows are the even ones.
std::vector<uint8_t> ExpectedFrame(bool fields)
{
    std::vector<uint8_t> yuv((size_t)kWidth * kHeight * 3 / 2);
    uint8_t* planes[3] = {yuv.data(), yuv.data() + kWidth * kHeight, yuv.data() + kWidth * kHeight * 5 / 4};
    for (int pic = 0; pic < (fields ? 2 : 1); ++pic)
        for (int mb = 0; mb < (fields ? 2 : 4); ++mb) {
            const std::vector<uint8_t> s = PcmOf(pic, mb);
            const int mbX = mb % 2, mbY = mb / 2;
            for (int plane = 0; plane < 3; ++plane) {
                const int n = plane ? 8 : 16, stride = plane ? kWidth / 2 : kWidth;
                const uint8_t* src = s.data() + (plane ? 256 + 64 * (plane - 1) : 0);
                for (int y = 0; y < n; ++y) {
                    const int row = fields ? 2 * (mbY * n + y) + pic : mbY * n + y;
                    for (int x = 0; x < n; ++x)
                        planes[plane][row * stride + mbX * n + x] = src[y * n + x];
                }
            }
        }
    return yuv;
}

TEST(H264CabacSlice, PcmMacroblocksInFramesSlicesAndFields)
{
    struct Case
    {
        const char* what;
        bool fields;
        std::vector<std::pair<int, int>> slices;  // (first macroblock, count) per slice of each picture
    };
    const Case cases[] = {
        {"one slice", false, {{0, 4}}},
        {"three slices", false, {{0, 1}, {1, 2}, {3, 1}}},
        {"field pair", true, {{0, 2}}},
        {"field pair, a slice per macroblock", true, {{0, 1}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Sps sps = PictureSps(c.fields);
        const Pps pps = CabacPps();
        DecoderClient client(true, true);
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
        for (int pic = 0; pic < (c.fields ? 2 : 1); ++pic)
            for (const auto& range : c.slices) {
                Slice s;
                s.firstMb = (uint32_t)range.first;
                s.idr = pic == 0;
                s.field = c.fields;
                s.bottom = pic == 1;
                s.qpDelta = 4 * pic - 3;  // the contexts start from SliceQPY
                ASSERT_EQ(Q264_OK, client.FeedNal(CabacSlice(
                                       s, sps, pps, PcmSliceData(pic, range.first, range.second, 2, 26 + s.qpDelta))));
            }
        client.End();
        ASSERT_EQ(1u, client.frames.size());
        EXPECT_EQ(ExpectedFrame(c.fields), client.frames[0].yuv);
    }
}

// cabac_alignment_one_bit of 0, and data cut at several places: the slice
// fails with -10, the next picture decodes.
TEST(H264CabacSlice, DamagedAlignmentAndCutDataFail)
{
    const Sps sps = PictureSps(false);
    const Pps pps = CabacPps();
    const std::vector<uint8_t> data = PcmSliceData(0, 0, 4, 2, 26);
    struct Damage
    {
        int alignment;
        size_t keep;  // bytes of the data kept
    };
    const Damage damages[] = {{0, data.size()}, {1, data.size() - 1}, {1, data.size() / 2}, {1, 3}, {1, 0}};
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.keep);
        DecoderClient client(true, true);
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
        Slice s;
        size_t alignmentBits = 0;
        EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(CabacSlice(
                                          s, sps, pps, std::vector<uint8_t>(data.begin(), data.begin() + (long)d.keep),
                                          d.alignment, &alignmentBits)));
        if (d.alignment == 0) {
            ASSERT_GT(alignmentBits, 0u);  // the header leaves bits to align
        }
        s.idrPicId = 1;
        s.pocLsb = 2;
        ASSERT_EQ(Q264_OK, client.FeedNal(CabacSlice(s, sps, pps, data)));
        client.End();
        ASSERT_EQ(2u, client.frames.size());
        EXPECT_EQ(ExpectedFrame(false), client.frames[1].yuv);
    }
}

}  // namespace
