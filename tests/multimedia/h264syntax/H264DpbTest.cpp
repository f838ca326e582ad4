// The decoded picture buffer on hand-built streams: its size, output order
// and bumping, reference marking (sliding window and the marking
// operations) and the pairing of fields.
#include "H264SliceFlow.h"
#include "PictureSequence.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>

namespace {

using namespace h264build;

Sps BufferSps(uint32_t refs, uint32_t pocType = 0)
{
    Sps s;
    s.numRefFrames = refs;
    s.pocType = pocType;
    s.log2MaxPocLsbMinus4 = 2;  // MaxPicOrderCntLsb 64
    return s;
}

Sps Restricted(Sps s, uint32_t maxDecFrameBuffering, uint32_t numReorderFrames)
{
    s.bitstreamRestriction = true;
    s.maxDecFrameBuffering = maxDecFrameBuffering;
    s.numReorderFrames = numReorderFrames;
    return s;
}

void EndPicture(DecoderClient& client)
{
    client.FeedNal(std::vector<uint8_t>{0x09, 0xF0});
}

std::vector<int32_t> ReferenceFrameNums(H264_DECODER* d, bool longTerm)
{
    std::vector<int32_t> nums;
    int32_t n = longTerm ? d->dpb.ltref_frames_in_buffer : d->dpb.ref_frames_in_buffer;
    for (int32_t i = 0; i < n; ++i)
        nums.push_back((longTerm ? d->dpb.fs_ltref : d->dpb.fs_ref)[i]->frame_num);
    std::sort(nums.begin(), nums.end());
    return nums;
}

// Each entry of a list as POC (-1000 for "no reference").
std::vector<int32_t> ListPocs(H264_DECODER* d, int list)
{
    std::vector<int32_t> pocs;
    for (int32_t i = 0; i < d->listXsize[list]; ++i)
        pocs.push_back(d->listX[list][i] ? d->listX[list][i]->poc : -1000);
    return pocs;
}

TEST(H264Dpb, SizeFromTheVuiOrTheLevel)
{
    struct Case
    {
        uint32_t level, widthMbs, heightMbs, refs;
        bool restriction;
        uint32_t maxDec;
        int32_t size;
    };
    const Case cases[] = {
        {30, 11, 9, 1, false, 0, 16},   // 8100 / 99 is above 16
        {30, 45, 36, 1, false, 0, 5},   // 8100 / 1620
        {31, 80, 45, 4, false, 0, 5},   // 18000 / 3600
        {40, 120, 68, 4, false, 0, 4},  // 32768 / 8160
        {10, 22, 18, 4, false, 0, 4},   // 396 / 396 is 1; num_ref_frames 4
        {30, 11, 9, 3, true, 5, 5},     // max_dec_frame_buffering
        {30, 11, 9, 3, true, 1, 3},     // at least num_ref_frames
        {30, 11, 9, 0, true, 0, 1},     // at least 1
        {30, 11, 9, 16, true, 40, 16},  // at most 16
        {99, 11, 9, 2, false, 0, 16},   // a level the table does not know
    };
    for (const Case& c : cases) {
        H264_SPS sps = {};
        sps.level_idc = (int32_t)c.level;
        sps.pic_width_in_mbs_minus1 = c.widthMbs - 1;
        sps.pic_height_in_map_units_minus1 = c.heightMbs - 1;
        sps.frame_mbs_only_flag = 1;
        sps.num_ref_frames = c.refs;
        sps.vui_parameters_present_flag = c.restriction;
        sps.vui_seq_parameters.bitstream_restriction_flag = c.restriction;
        sps.vui_seq_parameters.max_dec_frame_buffering = (int32_t)c.maxDec;
        EXPECT_EQ(c.size, DpbSizeOf(&sps)) << c.level << " " << c.widthMbs << "x" << c.heightMbs;
    }
    H264_SPS level1b = {};
    level1b.profile_idc = 66;
    level1b.level_idc = 11;
    level1b.constraint_set3_flag = 1;
    level1b.frame_mbs_only_flag = 1;
    level1b.pic_width_in_mbs_minus1 = 10;
    level1b.pic_height_in_map_units_minus1 = 8;
    EXPECT_EQ(4, DpbSizeOf(&level1b));  // level 1b: 396 / 99
    level1b.constraint_set3_flag = 0;
    EXPECT_EQ(9, DpbSizeOf(&level1b));  // level 1.1: 900 / 99
}

// 16 reference frames fill the buffer without a hang; with a reorder depth
// of 0 every picture leaves as soon as it is stored.
TEST(H264Dpb, SixteenReferenceFrames)
{
    for (bool restricted : {false, true}) {
        SCOPED_TRACE(restricted);
        Sps sps = BufferSps(16, 2);
        if (restricted)
            sps = Restricted(sps, 16, 0);
        std::vector<PictureSpec> pictures = {Idr()};
        for (uint32_t i = 1; i < 40; ++i)
            pictures.push_back(P(i % 16));
        DecoderClient client;
        std::vector<int32_t> results;
        RunPictures(client, sps, Pps(), pictures, &results);
        for (int32_t r : results)
            EXPECT_EQ(Q264_OK, r);
        H264_DECODER* d = client.Decoder();
        EXPECT_EQ(16, d->dpb.size);
        EXPECT_EQ(15, d->dpb.ref_frames_in_buffer);
        if (restricted) {
            EXPECT_EQ(39u, client.frames.size());
        }
        client.End();
        ASSERT_EQ(40u, client.frames.size());
        for (int32_t i = 0; i < 40; ++i)
            EXPECT_EQ(2 * i, client.frames[i].poc);
    }
}

// A B picture used for reference stays a reference after it has been
// output: a later B picture finds it in its lists.
TEST(H264Dpb, ABReferenceStaysAfterItsOutput)
{
    Sps sps = Restricted(BufferSps(4), 4, 2);
    Pps pps;
    pps.numRefIdxL0Minus1 = 2;
    DecoderClient client;
    RunPictures(client, sps, pps, {Idr(0), P(1, 8), B(2, 4, 2), B(3, 2), B(3, 6), P(3, 16), B(4, 12)});
    H264_DECODER* d = client.Decoder();
    std::vector<int32_t> output = OutputPocs(client);
    EXPECT_NE(output.end(), std::find(output.begin(), output.end(), 4));
    EXPECT_EQ((std::vector<int32_t>{8, 4, 0}), ListPocs(d, 0));
    EXPECT_EQ((std::vector<int32_t>{16}), ListPocs(d, 1));
    client.End();
    EXPECT_EQ((std::vector<int32_t>{0, 2, 4, 6, 8, 12, 16}), OutputPocs(client));
}

// Pictures before an IDR picture leave in POC order before it, also when the
// buffer is not full; with no_output_of_prior_pics_flag they are dropped.
TEST(H264Dpb, AnIdrPictureEndsTheOutputOfThePicturesBefore)
{
    DecoderClient client;
    RunPictures(client, BufferSps(2), Pps(), {Idr(0), P(1, 8), B(2, 4), Idr(0, 1), P(1, 4)});
    EXPECT_EQ((std::vector<int32_t>{0, 4, 8}), OutputPocs(client));
    client.End();
    EXPECT_EQ((std::vector<int32_t>{0, 4, 8, 0, 4}), OutputPocs(client));

    PictureSpec quiet = Idr(0, 1);
    quiet.noOutputOfPriorPics = true;
    DecoderClient dropping;
    RunPictures(dropping, BufferSps(2), Pps(), {Idr(0), P(1, 8), B(2, 4), quiet, P(1, 4)});
    dropping.End();
    EXPECT_EQ((std::vector<int32_t>{0, 4}), OutputPocs(dropping));
    EXPECT_EQ((std::vector<int64_t>{3, 4}), OutputOrder(dropping));
}

// Q264_EndDecoder outputs what still waits, the picture in progress too.
TEST(H264Dpb, EndOfStreamDrainsTheBuffer)
{
    DecoderClient client;
    RunPictures(client, Restricted(BufferSps(2), 3, 1), Pps(), {Idr(0), P(1, 8), B(2, 4), P(2, 16), B(3, 12)});
    EXPECT_EQ((std::vector<int32_t>{0, 4, 8}), OutputPocs(client));
    client.End();
    EXPECT_EQ((std::vector<int32_t>{0, 4, 8, 12, 16}), OutputPocs(client));
    client.End();
    EXPECT_EQ(5u, client.frames.size());
}

// The sliding window unmarks the short-term frame with the smallest
// FrameNumWrap, across the frame_num wrap.
TEST(H264Dpb, SlidingWindowAcrossTheFrameNumWrap)
{
    std::vector<PictureSpec> pictures = {Idr()};
    for (uint32_t i = 1; i <= 17; ++i)
        pictures.push_back(P(i % 16, 2 * i));
    DecoderClient client;
    RunPictures(client, BufferSps(3), Pps(), pictures);
    EndPicture(client);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 15}), ReferenceFrameNums(client.Decoder(), false));
}

TEST(H264Dpb, MarkingOperations)
{
    struct Case
    {
        const char* what;
        std::vector<PictureSpec> pictures;
        std::vector<int32_t> shortTerm, longTerm;
    };
    PictureSpec idrLong = Idr();
    idrLong.longTermReference = true;
    const Case cases[] = {
        {"1 unmarks a short-term frame", {Idr(), P(1, 2), P(2, 4), P(3, 6), P(4, 8, {{1, 1, 0}})}, {0, 1, 3, 4}, {}},
        {"3 makes a short-term frame long-term", {Idr(), P(1, 2), P(2, 4, {{3, 0, 0}})}, {0, 2}, {1}},
        {"2 unmarks a long-term frame", {Idr(), P(1, 2), P(2, 4, {{3, 0, 0}}), P(3, 6, {{2, 0, 0}})}, {0, 2, 3}, {}},
        {"4 unmarks long-term frames above the new maximum",
         {Idr(), P(1, 2), P(2, 4, {{4, 3, 0}, {3, 0, 2}}), P(3, 6, {{4, 2, 0}})},
         {0, 2, 3},
         {}},
        {"4 keeps those at or below it",
         {Idr(), P(1, 2), P(2, 4, {{4, 3, 0}, {3, 0, 1}}), P(3, 6, {{4, 2, 0}})},
         {0, 2, 3},
         {1}},
        {"6 makes the current picture long-term", {Idr(), P(1, 2), P(2, 4, {{6, 0, 0}})}, {0, 1}, {2}},
        {"3 takes an index from the frame that holds it",
         {Idr(), P(1, 2, {{6, 0, 0}}), P(2, 4), P(3, 6, {{3, 0, 0}})},
         {0, 3},
         {2}},
        {"5 unmarks every frame", {Idr(), P(1, 2), P(2, 4, {{5, 0, 0}})}, {0}, {}},
        {"an IDR picture with long_term_reference_flag", {idrLong, P(1, 2)}, {1}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderClient client;
        RunPictures(client, BufferSps(4), Pps(), c.pictures);
        EndPicture(client);
        EXPECT_EQ(c.shortTerm, ReferenceFrameNums(client.Decoder(), false));
        EXPECT_EQ(c.longTerm, ReferenceFrameNums(client.Decoder(), true));
    }
}

TEST(H264Dpb, InitialReferenceLists)
{
    Pps pps;
    pps.numRefIdxL0Minus1 = 3;
    pps.numRefIdxL1Minus1 = 3;
    {
        SCOPED_TRACE("P frames by descending PicNum, long-term after them");
        DecoderClient client;
        RunPictures(client, BufferSps(4), pps, {Idr(), P(1, 2, {{6, 0, 0}}), P(2, 4), P(3, 6), P(4, 8)});
        EXPECT_EQ((std::vector<int32_t>{6, 4, 0, 2}), ListPocs(client.Decoder(), 0));
    }
    {
        SCOPED_TRACE("B frames around the current POC");
        DecoderClient client;
        RunPictures(client, BufferSps(4), pps, {Idr(0), P(1, 16), P(2, 8), P(3, 32), B(4, 12)});
        EXPECT_EQ((std::vector<int32_t>{8, 0, 16, 32}), ListPocs(client.Decoder(), 0));
        EXPECT_EQ((std::vector<int32_t>{16, 32, 8, 0}), ListPocs(client.Decoder(), 1));
    }
    {
        SCOPED_TRACE("list 1 equal to list 0 has its first two entries swapped");
        Pps two;
        two.numRefIdxL1Minus1 = 1;
        DecoderClient client;
        RunPictures(client, BufferSps(4), two, {Idr(0), P(1, 4), B(2, 8)});
        EXPECT_EQ((std::vector<int32_t>{4}), ListPocs(client.Decoder(), 0));
        EXPECT_EQ((std::vector<int32_t>{0, 4}), ListPocs(client.Decoder(), 1));
    }
    {
        SCOPED_TRACE("entries beyond the references are no reference");
        DecoderClient client;
        std::vector<int32_t> results;
        RunPictures(client, BufferSps(4), pps, {Idr(), P(1, 2)}, &results);
        EXPECT_EQ((std::vector<int32_t>{Q264_OK, Q264_OK}), results);
        EXPECT_EQ((std::vector<int32_t>{0, -1000, -1000, -1000}), ListPocs(client.Decoder(), 0));
    }
}

// Modification inserts and then removes only later copies: a picture named
// twice stays twice (a second weight for the same reference).
TEST(H264Dpb, ReferenceListModification)
{
    Pps pps;
    pps.numRefIdxL0Minus1 = 2;
    struct Case
    {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> commands;
        std::vector<int32_t> pocs;
    };
    const Case cases[] = {
        {"nothing", {}, {6, 4, 2}},
        {"the oldest first", {{0, 2}}, {2, 6, 4}},
        {"the newest twice", {{0, 0}, {0, 15}}, {6, 6, 4}},
        {"forward past the wrap", {{1, 12}}, {2, 6, 4}},
        {"a picture not held", {{0, 5}}, {-1000, 6, 4}},
        {"a long-term picture", {{2, 0}}, {0, 6, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderClient client;
        PictureSpec longTermIdr = Idr();
        longTermIdr.longTermReference = c.commands.size() == 1 && c.commands[0].first == 2;
        RunPictures(client, BufferSps(4), pps, {longTermIdr, P(1, 2), P(2, 4), P(3, 6)});
        Slice s = SliceOf(P(4, 8));
        s.reorder[0] = c.commands;
        EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(s, BufferSps(4), pps)));
        std::vector<int32_t> expected = c.pocs;
        EXPECT_EQ(expected, ListPocs(client.Decoder(), 0));
    }
}

Sps FieldSps()
{
    Sps s = BufferSps(4);
    s.frameMbsOnly = false;
    s.heightInMapUnitsMinus1 = 0;
    return s;
}

PictureSpec Field(PictureSpec p, bool bottom)
{
    p.field = true;
    p.bottom = bottom;
    return p;
}

// Two fields of one frame_num and opposite parity share a store and leave
// as one frame; a second top field of that frame_num starts a store of its
// own.
TEST(H264Dpb, FieldsPairIntoFrames)
{
    DecoderClient client;
    RunPictures(client, FieldSps(), Pps(),
                {Field(Idr(0), false), Field(P(0, 1), true), Field(P(1, 4), false), Field(P(1, 5), false)});
    EndPicture(client);
    H264_DECODER* d = client.Decoder();
    ASSERT_EQ(3, d->dpb.used_size);
    EXPECT_EQ(3, d->dpb.fs[0]->is_used);
    EXPECT_EQ(1, d->dpb.fs[1]->is_used);
    EXPECT_EQ(1, d->dpb.fs[2]->is_used);
    client.End();
    EXPECT_EQ((std::vector<int32_t>{0, 4, 5}), OutputPocs(client));
}

// Field lists alternate parity from the current field's, the first field of
// the current frame included (clause 8.2.4.2.5).
TEST(H264Dpb, FieldReferenceListsAlternateParity)
{
    Pps pps;
    pps.numRefIdxL0Minus1 = 4;
    DecoderClient client;
    RunPictures(client, FieldSps(), pps,
                {Field(Idr(0), false), Field(P(0, 1), true), Field(P(1, 4), false), Field(P(1, 5), true),
                 Field(P(2, 8), false), Field(P(2, 9), true)});
    H264_DECODER* d = client.Decoder();
    // Frame 1 bottom (5), frame 2 top (8), frame 0 bottom (1), frame 1 top
    // (4), frame 0 top (0).
    EXPECT_EQ((std::vector<int32_t>{5, 8, 1, 4, 0}), ListPocs(d, 0));
    EXPECT_EQ(BOTTOM_FIELD, d->listX[0][0]->structure);
    EXPECT_EQ(TOP_FIELD, d->listX[0][1]->structure);
}

}  // namespace

namespace {

// A buffer whose every store holds a reference can take no picture: the
// store fails instead of bumping for ever, and the picture still leaves.
TEST(H264Dpb, ABufferFullOfReferencesRefusesAPicture)
{
    PictureSpec longTermIdr = Idr();
    longTermIdr.longTermReference = true;
    DecoderClient client;
    RunPictures(client, Restricted(BufferSps(1), 1, 1), Pps(), {longTermIdr, P(1, 2)});
    EXPECT_EQ(Q264_DECODE_FAILED, ExitPicture(client.Decoder()));
    client.Drain();
    EXPECT_EQ((std::vector<int32_t>{0, 2}), OutputPocs(client));
}

// Gaps in frame_num, where the SPS allows them, are filled with non-existing
// reference frames that are never output.
TEST(H264Dpb, FrameNumGapsAreFilledWhereAllowed)
{
    Sps sps = BufferSps(4);
    sps.gapsAllowed = true;
    Pps pps;
    pps.numRefIdxL0Minus1 = 3;
    DecoderClient client;
    RunPictures(client, sps, pps, {Idr(), P(3, 6)});
    H264_DECODER* d = client.Decoder();
    ASSERT_EQ(4, d->listXsize[0]);
    EXPECT_EQ(2, d->listX[0][0]->frame_num);
    EXPECT_NE(0, d->listX[0][0]->non_existing);
    EXPECT_EQ(1, d->listX[0][1]->frame_num);
    EXPECT_EQ(0, d->listX[0][2]->frame_num);
    EXPECT_EQ(0, d->listX[0][2]->non_existing);
    EndPicture(client);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), ReferenceFrameNums(d, false));
    client.End();
    EXPECT_EQ((std::vector<int32_t>{0, 6}), OutputPocs(client));

    sps.gapsAllowed = false;
    DecoderClient lossy;
    RunPictures(lossy, sps, pps, {Idr(), P(3, 6)});
    EXPECT_EQ(1, lossy.Decoder()->listX[0][0] ? 1 : 0);
    EXPECT_EQ(0, lossy.Decoder()->listX[0][0]->frame_num);
    EXPECT_EQ(nullptr, lossy.Decoder()->listX[0][1]);
}

// SP and SI pictures are output like the others.
TEST(H264Dpb, SpAndSiPicturesAreOutput)
{
    Sps sps = BufferSps(2);
    sps.profile = 88;
    PictureSpec sp = P(1, 2), si = P(2, 4);
    sp.sliceType = 3;
    si.sliceType = 4;
    DecoderClient client;
    std::vector<int32_t> results;
    RunPictures(client, sps, Pps(), {Idr(), sp, si}, &results);
    client.End();
    EXPECT_EQ((std::vector<int32_t>{Q264_OK, Q264_OK, Q264_OK}), results);
    ASSERT_EQ(3u, client.frames.size());
    EXPECT_EQ(H264_CODING_P, client.frames[1].codingType);
    EXPECT_EQ(H264_CODING_I, client.frames[2].codingType);
}

}  // namespace

namespace {

// Marking in field pictures works on single fields; the sliding window runs
// for the first field of a frame only.
TEST(H264Dpb, FieldMarking)
{
    {
        SCOPED_TRACE("operation 1 unmarks one field");
        DecoderClient client;
        PictureSpec top2 = Field(P(2, 8, {{1, 1, 0}}), false);
        RunPictures(client, FieldSps(), Pps(),
                    {Field(Idr(0), false), Field(P(0, 1), true), Field(P(1, 4), false), Field(P(1, 5), true), top2});
        EndPicture(client);
        H264_DECODER* d = client.Decoder();
        ASSERT_EQ(3, d->dpb.used_size);
        EXPECT_EQ(3, d->dpb.fs[0]->is_reference);
        EXPECT_EQ(2, d->dpb.fs[1]->is_reference);
        EXPECT_EQ(1, d->dpb.fs[2]->is_reference);
    }
    {
        SCOPED_TRACE("operation 3 makes one field long-term, its pair keeps the index");
        DecoderClient client;
        PictureSpec bottom1 = Field(P(1, 5, {{3, 0, 0}}), true);  // PicNum 2 x 1 + 1 - 1: the top field of frame 1
        PictureSpec top2 = Field(P(2, 8, {{3, 2, 0}}), false);    // 2 x 2 + 1 - 3: the bottom field of frame 1
        RunPictures(client, FieldSps(), Pps(),
                    {Field(Idr(0), false), Field(P(0, 1), true), Field(P(1, 4), false), bottom1, top2});
        EndPicture(client);
        H264_DECODER* d = client.Decoder();
        EXPECT_EQ(3, d->dpb.fs[1]->is_long_term);
        EXPECT_EQ(0, d->dpb.fs[1]->long_term_frame_idx);
        EXPECT_EQ((std::vector<int32_t>{1}), ReferenceFrameNums(d, true));
    }
    {
        SCOPED_TRACE("the second field of a long-term first field is long-term");
        DecoderClient client;
        PictureSpec top = Field(Idr(0), false);
        top.longTermReference = true;
        RunPictures(client, FieldSps(), Pps(), {top, Field(P(0, 1), true)});
        EndPicture(client);
        EXPECT_EQ(3, client.Decoder()->dpb.fs[0]->is_long_term);
        EXPECT_EQ(1, client.Decoder()->dpb.ltref_frames_in_buffer);
    }
    {
        SCOPED_TRACE("the sliding window leaves the first field of the current frame");
        DecoderClient client;
        Sps sps = FieldSps();
        sps.numRefFrames = 1;
        RunPictures(client, sps, Pps(),
                    {Field(Idr(0), false), Field(P(0, 1), true), Field(P(1, 4), false), Field(P(1, 5), true)});
        EndPicture(client);
        EXPECT_EQ((std::vector<int32_t>{1}), ReferenceFrameNums(client.Decoder(), false));
        EXPECT_EQ(3, client.Decoder()->dpb.fs_ref[0]->is_reference);
    }
}

}  // namespace

namespace {

// A second short-term frame of an existing frame_num keeps the older one
// from being a reference instead of being lost itself.
TEST(H264Dpb, ADuplicateFrameNumReplacesTheOlderReference)
{
    DecoderClient client;
    std::vector<int32_t> results;
    RunPictures(client, BufferSps(4), Pps(), {Idr(), P(1, 2), P(1, 4)}, &results);
    EndPicture(client);
    EXPECT_EQ((std::vector<int32_t>{Q264_OK, Q264_OK, Q264_OK}), results);
    H264_DECODER* d = client.Decoder();
    ASSERT_EQ(2, d->dpb.ref_frames_in_buffer);
    EXPECT_EQ(4, FrameStorePoc(d->dpb.fs_ref[1]));
    client.End();
    EXPECT_EQ((std::vector<int32_t>{0, 2, 4}), OutputPocs(client));
}

}  // namespace
