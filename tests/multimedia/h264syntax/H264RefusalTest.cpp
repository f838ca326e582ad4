// Parameter sets and slice headers with values the decoder must refuse:
// each gives its code at the unit that carries it, against NAL units and a
// partition buffer that end at a no-access page, and the decoder goes on.
#include "DecoderClient.h"
#include "FakeMacroblockLayer.h"
#include "H264StreamBuilder.h"
#include <gtest/gtest.h>
#include <functional>

namespace {

using namespace h264build;

// The step names the unit whose result a case checks; the sets fed before that unit have to be
// accepted.
enum Step
{
    STEP_SPS,
    STEP_PPS,
    STEP_SLICE,
};

struct RefusalCase
{
    const char* what;
    // The change starts from default sets and a default slice. Besides the wrong value it sets
    // what brings that value into the stream or keeps the rest consistent.
    std::function<void(Sps&, Pps&, Slice&)> change;
    Step step;
    int32_t expected;
};

// The default picture is 2 x 2 macroblocks, and the slice-group and first_mb_in_slice limits below
// build on its 4 units. A slice-group value that is wrong only for this picture size passes its
// own unit and is refused at the slice.
const RefusalCase kCases[] = {
    {"nothing refused", [](Sps&, Pps&, Slice&) {}, STEP_SLICE, Q264_OK},
    // Sequence parameter sets.
    {"High profile", [](Sps& s, Pps&, Slice&) { s.profile = 100; }, STEP_SPS, Q264_REFUSED},
    {"SPS identifier 32", [](Sps& s, Pps&, Slice&) { s.id = 32; }, STEP_SPS, Q264_REFUSED},
    {"log2_max_frame_num 17", [](Sps& s, Pps&, Slice&) { s.log2MaxFrameNumMinus4 = 13; }, STEP_SPS, Q264_REFUSED},
    {"log2_max_pic_order_cnt_lsb 17", [](Sps& s, Pps&, Slice&) { s.log2MaxPocLsbMinus4 = 13; }, STEP_SPS, Q264_REFUSED},
    {"POC type 3", [](Sps& s, Pps&, Slice&) { s.pocType = 3; }, STEP_SPS, Q264_REFUSED},
    {"17 reference frames", [](Sps& s, Pps&, Slice&) { s.numRefFrames = 17; }, STEP_SPS, Q264_REFUSED},
    {"1056 macroblocks wide", [](Sps& s, Pps&, Slice&) { s.widthInMbsMinus1 = 1055; }, STEP_SPS, Q264_REFUSED},
    {"1056 macroblocks high", [](Sps& s, Pps&, Slice&) { s.heightInMapUnitsMinus1 = 1055; }, STEP_SPS, Q264_REFUSED},
    {"more macroblocks than level 6.2",
     [](Sps& s, Pps&, Slice&) {
         // 1000 x 140 makes 140000 macroblocks, above the 139264 that level 6.2 allows, while each
         // side alone stays under the 1056 refused in the cases before.
         s.widthInMbsMinus1 = 999;
         s.heightInMapUnitsMinus1 = 139;
     },
     STEP_SPS, Q264_REFUSED},
    {"width beyond 32 bits", [](Sps& s, Pps&, Slice&) { s.widthInMbsMinus1 = 0xFFFFFFF0u; }, STEP_SPS, Q264_REFUSED},
    {"cropping takes the whole picture",
     [](Sps& s, Pps&, Slice&) {
         s.crop = true;
         // Cropping counts in units of two luma samples for 4:2:0, so 16 units are the full 32
         // samples of the width.
         s.cropRight = 16;
     },
     STEP_SPS, Q264_REFUSED},
    // Picture parameter sets.
    {"PPS identifier 128", [](Sps&, Pps& p, Slice&) { p.id = 128; }, STEP_PPS, Q264_REFUSED},
    {"PPS names SPS 32", [](Sps&, Pps& p, Slice&) { p.spsId = 32; }, STEP_PPS, Q264_REFUSED},
    {"nine slice groups",
     [](Sps&, Pps& p, Slice&) {
         // The unit still carries a run length for each of the nine groups, so only their number,
         // above the limit of 8, is wrong.
         p.numSliceGroupsMinus1 = 8;
         p.runLengthMinus1.assign(9, 0);
     },
     STEP_PPS, Q264_REFUSED},
    {"a thousand slice groups",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1000;
         p.runLengthMinus1.assign(1001, 0);
     },
     STEP_PPS, Q264_REFUSED},
    {"slice group map type 7",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 7;
     },
     STEP_PPS, Q264_REFUSED},
    {"run length beyond every picture",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         p.runLengthMinus1 = {0xFFFFFFFEu, 0};
     },
     STEP_PPS, Q264_REFUSED},
    {"box corners swapped",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 2;
         // The corners are map unit addresses, so a first corner of 3 and a last one of 1 are
         // wrong for a picture of any size and need no slice to be refused.
         p.topLeft = {3};
         p.bottomRight = {1};
     },
     STEP_PPS, Q264_REFUSED},
    {"change rate of 2^32",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 4;
         // The rate is this value plus one, which would become 0 in 32-bit arithmetic.
         p.changeRateMinus1 = 0xFFFFFFFFu;
     },
     STEP_PPS, Q264_REFUSED},
    {"slice_group_id beyond the groups",
     [](Sps&, Pps& p, Slice&) {
         // Three groups need two bits for each slice_group_id, and two bits can also hold 3, which
         // names no group.
         p.numSliceGroupsMinus1 = 2;
         p.mapType = 6;
         p.picSizeInMapUnitsMinus1 = 3;
         p.sliceGroupId = {0, 1, 2, 3};
     },
     STEP_PPS, Q264_REFUSED},
    {"33 default references", [](Sps&, Pps& p, Slice&) { p.numRefIdxL0Minus1 = 32; }, STEP_PPS, Q264_REFUSED},
    {"pic_init_qp 52", [](Sps&, Pps& p, Slice&) { p.initQpMinus26 = 26; }, STEP_PPS, Q264_REFUSED},
    {"chroma_qp_index_offset 13", [](Sps&, Pps& p, Slice&) { p.chromaQpOffset = 13; }, STEP_PPS, Q264_REFUSED},
    {"weighted_bipred_idc 3", [](Sps&, Pps& p, Slice&) { p.weightedBipred = 3; }, STEP_PPS, Q264_REFUSED},
    // Slice-group values that only the picture size shows wrong.
    {"run length beyond the picture",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         // The first run is 4 + 1 = 5 map units long and does not fit a picture of 4.
         p.runLengthMinus1 = {4, 0};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"box outside the picture",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 2;
         p.topLeft = {0};
         p.bottomRight = {4};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"box wider than its rows",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 2;
         // In rows of two, unit 1 is column 1 of row 0 and unit 2 is column 0 of row 1. The
         // addresses rise, but the left side of the box lies to the right of its right side.
         p.topLeft = {1};
         p.bottomRight = {2};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"change rate beyond the picture",
     [](Sps&, Pps& p, Slice& s) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 3;
         // The rate is 4 + 1 = 5, more than the 4 map units. The change cycle in the slice header
         // is then Ceil(Log2(4 / 5 + 1)) = 1 bit wide.
         p.changeRateMinus1 = 4;
         s.cycleBits = 1;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"change cycle beyond the picture",
     [](Sps&, Pps& p, Slice& s) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 4;
         s.cycleBits = 3;  // Ceil(Log2(4 + 1))
         // Three bits can hold values up to 7, but at one map unit per cycle a value above 4 goes
         // past the end of the picture.
         s.sliceGroupChangeCycle = 5;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"explicit map of another size",
     [](Sps&, Pps& p, Slice&) {
         p.numSliceGroupsMinus1 = 1;
         p.mapType = 6;
         p.picSizeInMapUnitsMinus1 = 1;
         p.sliceGroupId = {0, 1};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    // Slice headers.
    {"slice names PPS 128", [](Sps&, Pps&, Slice& s) { s.ppsId = 128; }, STEP_SLICE, Q264_DECODE_FAILED},
    {"slice names a PPS never sent", [](Sps&, Pps&, Slice& s) { s.ppsId = 5; }, STEP_SLICE, Q264_DECODE_FAILED},
    {"slice_type 10", [](Sps&, Pps&, Slice& s) { s.sliceType = 10; }, STEP_SLICE, Q264_DECODE_FAILED},
    {"first_mb_in_slice at the picture size", [](Sps&, Pps&, Slice& s) { s.firstMb = 4; }, STEP_SLICE,
     Q264_DECODE_FAILED},
    {"first_mb_in_slice of 2^32 - 2", [](Sps&, Pps&, Slice& s) { s.firstMb = 0xFFFFFFFEu; }, STEP_SLICE,
     Q264_DECODE_FAILED},
    {"idr_pic_id 65536", [](Sps&, Pps&, Slice& s) { s.idrPicId = 65536; }, STEP_SLICE, Q264_DECODE_FAILED},
    {"IDR slice that is no reference", [](Sps&, Pps&, Slice& s) { s.nalRefIdc = 0; }, STEP_SLICE, Q264_DECODE_FAILED},
    {"slice QP 52", [](Sps&, Pps&, Slice& s) { s.qpDelta = 26; }, STEP_SLICE, Q264_DECODE_FAILED},
    {"slice QP -1", [](Sps&, Pps&, Slice& s) { s.qpDelta = -27; }, STEP_SLICE, Q264_DECODE_FAILED},
    {"disable_deblocking_filter_idc 3",
     [](Sps&, Pps& p, Slice& s) {
         // Without this flag the slice header has no deblocking fields, and the wrong value would
         // not reach the decoder.
         p.deblockingControl = true;
         s.disableDeblocking = 3;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"slice_alpha_c0_offset_div2 7",
     [](Sps&, Pps& p, Slice& s) {
         p.deblockingControl = true;
         s.alphaDiv2 = 7;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"redundant_pic_cnt 128",
     [](Sps&, Pps& p, Slice& s) {
         p.redundantPicCnt = true;
         s.redundantPicCnt = 128;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"B slice under Baseline",
     [](Sps& s, Pps&, Slice& sl) {
         s.profile = 66;
         sl.sliceType = 1;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"MBAFF frame",
     [](Sps& s, Pps&, Slice&) {
         // The sequence parameter set is accepted, and the refusal comes with a slice that codes a
         // whole frame. One map unit of two rows keeps the picture at 2 x 2.
         s.frameMbsOnly = false;
         s.mbaff = true;
         s.heightInMapUnitsMinus1 = 0;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"17 references in a frame slice",
     [](Sps&, Pps&, Slice& s) {
         s.sliceType = 0;
         s.overrideRefs = true;
         s.numRefIdxMinus1[0] = 16;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"17 default references in a frame slice",
     [](Sps&, Pps& p, Slice& s) {
         s.sliceType = 0;
         // Up to 32 default references are valid in a picture parameter set, because field slices
         // may use that many. The value is wrong only for a frame slice, which may have 16 and
         // here does not override it.
         p.numRefIdxL0Minus1 = 16;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"33 references in a field slice",
     [](Sps& sps, Pps&, Slice& s) {
         sps.frameMbsOnly = false;
         sps.heightInMapUnitsMinus1 = 0;
         s.field = true;
         s.sliceType = 0;
         s.overrideRefs = true;
         s.numRefIdxMinus1[0] = 32;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"cabac_init_idc 3",
     [](Sps&, Pps& p, Slice& s) {
         p.cabac = true;
         s.sliceType = 0;
         s.cabacInitIdc = 3;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"reordering command 4",
     [](Sps&, Pps&, Slice& s) {
         s.sliceType = 0;
         s.reorder[0] = {{4, 0}};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"reordering commands beyond the list",
     [](Sps&, Pps&, Slice& s) {
         s.sliceType = 0;
         // Among the slice cases this refusal alone has a code other than Q264_DECODE_FAILED.
         s.reorder[0] = {{0, 0}, {0, 0}};
     },
     STEP_SLICE, Q264_REORDER_OVERRUN},
    {"reordering difference beyond MaxPicNum",
     [](Sps&, Pps&, Slice& s) {
         s.sliceType = 0;
         s.reorder[0] = {{0, 16}};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"luma_log2_weight_denom 8",
     [](Sps&, Pps& p, Slice& s) {
         p.weightedPred = true;
         s.sliceType = 0;
         s.lumaLog2Denom = 8;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"luma weight 128",
     [](Sps&, Pps& p, Slice& s) {
         p.weightedPred = true;
         s.sliceType = 0;
         s.lumaWeight0 = 128;
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"memory_management_control_operation 7",
     [](Sps&, Pps&, Slice& s) {
         s.sliceType = 0;
         s.adaptive = true;
         s.mmco = {{7, 0, 0}};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"long_term_frame_idx 16",
     [](Sps&, Pps&, Slice& s) {
         s.sliceType = 0;
         s.adaptive = true;
         s.mmco = {{6, 0, 16}};
     },
     STEP_SLICE, Q264_DECODE_FAILED},
    {"more marking operations than a slice holds",
     [](Sps&, Pps&, Slice& s) {
         s.sliceType = 0;
         s.adaptive = true;
         // Each operation has a valid number, so it is their count that is refused.
         s.mmco.assign(80, Mmco{2, 0, 0});
     },
     STEP_SLICE, Q264_DECODE_FAILED},
};

// Non-IDR slices need an IDR picture before them.
bool NeedsIdrFirst(const Slice& s)
{
    return s.sliceType % 5 != 2 || s.adaptive;
}

TEST(H264Refusal, EveryRefusedValueGivesItsCode)
{
    for (const RefusalCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Sps sps;
        Pps pps;
        Slice slice;
        c.change(sps, pps, slice);
        FakeMacroblockLayer layer;
        DecoderClient client(true, true, &layer);
        int32_t spsResult = client.FeedNal(BuildSps(sps));
        int32_t ppsResult = client.FeedNal(BuildPps(pps));
        if (c.step == STEP_SPS) {
            EXPECT_EQ(c.expected, spsResult);
        } else if (c.step == STEP_PPS) {
            EXPECT_EQ(Q264_OK, spsResult);
            EXPECT_EQ(c.expected, ppsResult);
        } else {
            EXPECT_EQ(Q264_OK, spsResult);
            EXPECT_EQ(Q264_OK, ppsResult);
        }
        if (NeedsIdrFirst(slice) && c.step == STEP_SLICE) {
            Slice idr;
            // This slice has to decode, so it never names 5 or an identifier from 128 up, which
            // the cases use as wrong.
            idr.ppsId = slice.ppsId < 128 && slice.ppsId != 5 ? slice.ppsId : 0;
            Sps plain = sps;
            plain.profile = sps.profile;
            // The IDR slice is built from the changed sets, because the decoder holds those and
            // they decide which fields the header has.
            EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(idr, sps, pps)));
            slice.idr = false;
            // The next frame_num and a new order count make the slice a picture of its own after
            // the IDR picture instead of a further slice of it.
            slice.frameNum = 1;
            slice.pocLsb = 2;
        }
        int32_t sliceResult = client.FeedNal(BuildSlice(slice, sps, pps));
        if (c.step == STEP_SLICE) {
            EXPECT_EQ(c.expected, sliceResult);
        } else {
            // With one of its sets refused the slice has no valid pair to refer to, so it fails
            // too.
            EXPECT_EQ(Q264_DECODE_FAILED, sliceResult);
        }
        client.End();
        // After a refused slice a valid stream decodes again.
        Sps good;
        Pps goodPps;
        Slice goodSlice;
        goodSlice.idrPicId = 1;
        // The same client gets default sets again, which take the place of the changed ones.
        EXPECT_EQ(Q264_OK, client.FeedNal(BuildSps(good)));
        EXPECT_EQ(Q264_OK, client.FeedNal(BuildPps(goodPps)));
        EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(goodSlice, good, goodPps)));
        client.End();
        EXPECT_FALSE(client.frames.empty());
    }
}

// A set the decoder refuses leaves its slot not valid: slices never decode
// with the set it replaced.
TEST(H264Refusal, ARefusedSpsReplacesTheOneBefore)
{
    Sps sps;
    Pps pps;
    Slice slice;
    DecoderClient client(false, true);
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSps(sps)));
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildPps(pps)));
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(slice, sps, pps)));
    Sps high = sps;
    // The identifier stays the same, so the refused set is aimed at the slot the first slice used.
    high.profile = 100;
    EXPECT_EQ(Q264_REFUSED, client.FeedNal(BuildSps(high)));
    slice.idrPicId = 1;
    EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(BuildSlice(slice, sps, pps)));
    client.End();
    EXPECT_EQ(1u, client.frames.size());
}

// Data partitions B and C, and a partition A alone, are refused.
TEST(H264Refusal, DataPartitionsAreRefused)
{
    DecoderClient client(false, true);
    for (uint8_t type : {2, 3, 4}) {
        // 0x60 sets nal_ref_idc to 3, so the first bytes are 0x62, 0x63 and 0x64 for partitions A,
        // B and C.
        std::vector<uint8_t> nal = {(uint8_t)(0x60 | type), 0x88, 0x80};
        EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(nal)) << (int)type;
    }
}

// A slice payload longer than the partition buffer is refused before it is
// copied.
TEST(H264Refusal, ASlicePayloadBeyondThePartitionBuffer)
{
    Sps sps;
    Pps pps;
    Slice slice;
    DecoderClient client(false, true);
    client.FeedNal(BuildSps(sps));
    client.FeedNal(BuildPps(pps));
    std::vector<uint8_t> nal = BuildSlice(slice, sps, pps);
    nal.resize(H264_PARTITION_BUFFER_SIZE + 16, 0x55);
    EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(nal));
    // One byte of the unit is its NAL header and not payload, so this length leaves a payload that
    // exactly fills the buffer, which is still accepted.
    nal.resize(H264_PARTITION_BUFFER_SIZE + 1);
    EXPECT_EQ(Q264_OK, client.FeedNal(nal));
}

}  // namespace
