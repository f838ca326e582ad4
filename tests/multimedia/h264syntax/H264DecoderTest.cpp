/*
 * Exercises the decoder's C-style interface directly: creating and freeing the decoder, partition
 * buffers, tracing, feeding NAL units, reading pictures back, and the multi-dimensional array
 * allocators. A decoder object is created, started, given an SPS and a PPS, and then slices, whose
 * header is read before the slice itself is processed. Finished pictures wait inside the decoder
 * until they are fetched, and stopping ends decoding until the next start. The builders of
 * h264build write the streams; some tests wrap the bytes in a NALU themselves, others let
 * DecoderClient feed them and collect the frames.
 */
#include "H264Decoder.h"
#include <gtest/gtest.h>

namespace {

TEST(H264Decoder, CreateGivesAZeroFilledObject)
{
    H264_DECODER* d = Q264_CreateDecoderObject();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, d->nalMode);
    for (int i = 0; i < H264_MAX_SPS; ++i)
        EXPECT_EQ(0, d->SeqParSet[i].valid);
    Q264_FreeDecoderObject(d);
    // Freeing null has to return quietly, so cleanup code needs no check of its own.
    Q264_FreeDecoderObject(nullptr);
}

TEST(AllocPartition, EachPartitionOwnsAZeroFilledReaderAndBuffer)
{
    DataPartition* parts = AllocPartition(3);
    ASSERT_NE(nullptr, parts);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(nullptr, parts[i].bitstream);
        H264BitReader* r = parts[i].bitstream;
        EXPECT_EQ(0, r->bit_offset);
        EXPECT_EQ(0, r->payload_length);
        ASSERT_NE(nullptr, r->streamBuffer);
        EXPECT_EQ(0, r->streamBuffer[0]);
        // The first and the last byte are sampled, which also touches both ends of the allocation.
        EXPECT_EQ(0, r->streamBuffer[H264_PARTITION_BUFFER_SIZE - 1]);
        if (i) {
            EXPECT_NE(parts[i - 1].bitstream->streamBuffer, r->streamBuffer);
        }
    }
    ReleasePartition(parts, 3);
    // A count of zero gives null, and the release accepts null even when the count says 1.
    EXPECT_EQ(nullptr, AllocPartition(0));
    ReleasePartition(nullptr, 1);
}

TEST(AllocPartition, ACountBeyondTheAddressSpaceFailsCleanly)
{
    // 0x7FFFFFFF is the largest int32_t, so a size computed from it in 32 bits would wrap to a
    // small allocation; null is the required answer.
    EXPECT_EQ(nullptr, AllocPartition(0x7FFFFFFF));
}

TEST(TraceDecoderError, LongAndMissingMessagesReturnToTheCaller)
{
    // There is no output to compare: the test passes when the calls return, with a text of 5000
    // characters, a null format and a null name.
    std::string longText(5000, 'x');
    TraceDecoderError(1, "%s", longText.c_str());
    TraceDecoderError(1, nullptr);
    TraceAllocFailure("test");
    TraceAllocFailure(nullptr);
    SUCCEED();
}

}  // namespace

#include "H264Memory.h"
#include "H264Nalu.h"
#include "PictureSequence.h"

namespace {

using namespace h264build;

// The NALU only points into the vector, so the vector must outlive it and must not be resized
// meanwhile. It must not be empty either, since the header byte is read: 0x65 gives type 5 and
// nal_ref_idc 3.
NALU UnitOf(std::vector<uint8_t>& bytes)
{
    NALU n = {};
    n.buffer = bytes.data();
    n.length = n.capacity = (int32_t)bytes.size();
    n.nal_unit_type = bytes[0] & 0x1F;
    n.nal_ref_idc = (bytes[0] >> 5) & 3;
    return n;
}

TEST(H264DecoderApi, StatusAndOptions)
{
    H264_DECODER* d = Q264_CreateDecoderObject();
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(Q264_OK, Q264_StartDecoder(d));
    EXPECT_EQ(10, d->secondSetting);
    EXPECT_EQ(0, Q264_GetStatus(d));
    Sps sps;
    Pps pps;
    std::vector<uint8_t> s = BuildSps(sps), p = BuildPps(pps);
    NALU su = UnitOf(s), pu = UnitOf(p);
    EXPECT_EQ(Q264_OK, Q264_ProcessNalu(d, &su));
    EXPECT_EQ(Q264_OK, Q264_ProcessNalu(d, &pu));
    EXPECT_EQ(H264_STATUS_SPS0 | H264_STATUS_PPS0, Q264_GetStatus(d));
    std::vector<uint8_t> slice = BuildSlice(SliceOf(Idr()), sps, pps);
    NALU slu = UnitOf(slice);
    int32_t coding = 0, newPicture = 0;
    EXPECT_EQ(Q264_OK, Q264_ReadSliceHeader(d, &slu, &coding, &newPicture));
    EXPECT_EQ(H264_CODING_I, coding);
    EXPECT_EQ(1, newPicture);
    // The parameter sets alone gave two status bits; once a slice header has been read, the four
    // lowest bits are set.
    EXPECT_EQ(15, Q264_GetStatus(d));

    // The bits of 0xF0 belong to neither option and must survive both calls, while the two option
    // flags replace each other.
    d->img.info.options = 0xF0 | H264_OPTION_FLAG;
    EXPECT_EQ(Q264_OK, Q264_SetOptions(d, 1, 0));
    EXPECT_EQ(0xF0 | H264_OPTION_NO_RECONSTRUCTION, d->img.info.options);
    EXPECT_EQ(Q264_OK, Q264_SetOptions(d, 0, 1));
    EXPECT_EQ(0xF0 | H264_OPTION_FLAG, d->img.info.options);
    Q264_StopDecoder(d);
    Q264_FreeDecoderObject(d);
}

// Units other than slices: parameter sets, ignored units, refused ones.
TEST(H264DecoderApi, ProcessNaluDispatchesByType)
{
    H264_DECODER* d = Q264_CreateDecoderObject();
    ASSERT_EQ(Q264_OK, Q264_StartDecoder(d));
    struct Case
    {
        uint8_t header;
        int32_t result;
    };
    const Case cases[] = {
        {0x65, Q264_OK},
        {0x41, Q264_OK},  // slices go through Q264_ReadSliceHeader
        {0x06, Q264_OK},
        {0x09, Q264_OK},
        {0x0A, Q264_OK},
        {0x0B, Q264_OK},
        {0x0C, Q264_OK},
        {0x6F, Q264_OK},
        {0x74, Q264_OK},  // a subset SPS and an extension slice: ignored
        {0x62, Q264_DECODE_FAILED},
        {0x23, Q264_DECODE_FAILED},
        {0x24, Q264_DECODE_FAILED},
    };
    // The low five bits of the header are the type: 0x74 is 20 and ignored, while 0x62, 0x23 and
    // 0x24 are 2, 3 and 4, the slice data partitions, which are refused.
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = {c.header, 0x42, 0x80};
        NALU n = UnitOf(bytes);
        EXPECT_EQ(c.result, Q264_ProcessNalu(d, &n)) << std::hex << (int)c.header;
    }
    for (int i = 0; i < H264_MAX_SPS; ++i)
        EXPECT_EQ(0, d->SeqParSet[i].valid);
    // Processing a slice needs a header read by Q264_ReadSliceHeader first; the slice units passed
    // to Q264_ProcessNalu above do not count as one.
    EXPECT_EQ(Q264_DECODE_FAILED, Q264_ProcessNaluSlice(d));
    Q264_StopDecoder(d);
    // Stopped: nothing is decoded until the decoder starts again.
    std::vector<uint8_t> aud = {0x09, 0xF0};
    NALU n = UnitOf(aud);
    EXPECT_EQ(Q264_DECODE_FAILED, Q264_ProcessNalu(d, &n));
    EXPECT_EQ(Q264_DECODE_FAILED, Q264_ReadSliceHeader(d, &n, nullptr, nullptr));
    Q264_FreeDecoderObject(d);
}

// The information block of each picture, with the caller's values, travels
// to its output; Q264_GetDecodedFrame shows the next one.
TEST(H264DecoderApi, CallerValuesTravelWithTheirPictures)
{
    DecoderClient client;
    H264_DECODER* d = client.Decoder();
    Sps sps;
    Pps pps;
    client.FeedNal(BuildSps(sps));
    client.FeedNal(BuildPps(pps));
    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> bytes = BuildSlice(SliceOf(i ? P(i, 2 * i) : Idr()), sps, pps);
        NALU n = UnitOf(bytes);
        ASSERT_EQ(Q264_OK, Q264_ReadSliceHeader(d, &n, nullptr, nullptr));
        // Written between reading the header and processing the slice, when d->img.info already
        // describes the new picture; picture i carries 1000 + i.
        d->img.info.moreCallerValues[1] = 1000 + i;
        ASSERT_EQ(Q264_OK, Q264_ProcessNaluSlice(d));
    }
    // Ends the last picture as well, so that three are waiting before the first is fetched.
    Q264_EndDecoder(d);
    H264ImageState* image = nullptr;
    H264PictureInfo* info = nullptr;
    // This looks without removing: the first Q264_GetOutputFrame below still returns the picture
    // with 1000. With nothing waiting, info becomes null.
    Q264_GetDecodedFrame(d, &image, &info);
    EXPECT_EQ(&d->img, image);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(1000, info->moreCallerValues[1]);
    for (int64_t i = 0; i < 3; ++i) {
        H264_OUTPUT_DESC desc = {};
        EXPECT_EQ(Q264_OK, Q264_GetOutputFrame(d, &desc));
        EXPECT_EQ(1000 + i, desc.info.moreCallerValues[1]);
        EXPECT_EQ(2 * i, desc.poc);
        EXPECT_EQ(i ? H264_CODING_P : H264_CODING_I, desc.info.codingType);
        EXPECT_NE(0, desc.info.options & H264_OPTION_NO_RECONSTRUCTION);
    }
    Q264_GetDecodedFrame(d, &image, &info);
    EXPECT_EQ(nullptr, info);
}

// A decoder stopped and started again decodes as a new one.
TEST(H264DecoderApi, StartAgainAfterStop)
{
    DecoderClient client;
    H264_DECODER* d = client.Decoder();
    Sps sps;
    Pps pps;
    RunPictures(client, sps, pps, {Idr(), P(1, 2)});
    EXPECT_EQ(Q264_OK, Q264_StopDecoder(d));
    ASSERT_EQ(Q264_OK, Q264_StartDecoder(d));
    Q264_SetOptions(d, 1, 0);
    // The stop dropped the parameter sets, so an IDR slice fails until RunPictures sends them
    // again.
    EXPECT_EQ(Q264_DECODE_FAILED, client.FeedNal(BuildSlice(SliceOf(Idr()), sps, pps)));
    RunPictures(client, sps, pps, {Idr(0, 1)});
    client.End();
    // Only the picture after the restart comes out; the two decoded before the stop were still
    // waiting and are discarded.
    EXPECT_EQ(1u, client.frames.size());
}

TEST(H264Memory, ArraysOfTwoToFourDimensions)
{
    uint8_t** bytes = nullptr;
    // The return value is the size of the elements in bytes, 3 x 4 = 12, without the row pointers.
    EXPECT_EQ(12, get_mem2D(&bytes, 3, 4));
    ASSERT_NE(nullptr, bytes);
    // Rows lie one after another in a single block, so row 2 starts 2 x 4 = 8 bytes after row 0.
    EXPECT_EQ(bytes[0] + 8, bytes[2]);
    EXPECT_EQ(0, bytes[2][3]);
    free_mem2D(bytes);
    int32_t*** planes = nullptr;
    EXPECT_EQ(2 * 3 * 4 * 4, get_mem3Dint(&planes, 2, 3, 4));
    ASSERT_NE(nullptr, planes);
    planes[1][2][3] = 7;
    // Rows of a plane are contiguous too: row 2, column 3 is element 2 x 4 + 3 = 11.
    EXPECT_EQ(planes[1][0] + 11, &planes[1][2][3]);
    free_mem3Dint(planes, 2);
    int64_t** wide = nullptr;
    EXPECT_EQ(2 * 2 * 8, get_mem2Dint64(&wide, 2, 2));
    free_mem2Dint64(wide);
    int32_t**** four = nullptr;
    EXPECT_EQ(2 * 3 * 4 * 5 * 4, get_mem4Dint(&four, 2, 3, 4, 5));
    ASSERT_NE(nullptr, four);
    four[1][2][3][4] = 9;
    free_mem4Dint(four, 2, 3);
    // Sizes beyond 2^31 bytes fail cleanly and leave nothing.
    int32_t** none = reinterpret_cast<int32_t**>(1);
    // 0x10000 x 0x10000 is 2^32 elements, which wraps to 0 in 32 bits. The pointer starts as 1, so
    // finding null afterwards proves that the failing call wrote it.
    EXPECT_EQ(Q264_OUT_OF_MEMORY, get_mem2Dint(&none, 0x10000, 0x10000));
    EXPECT_EQ(nullptr, none);
    int64_t*** none3 = nullptr;
    EXPECT_EQ(Q264_OUT_OF_MEMORY, get_mem3Dint64(&none3, 0x4000, 0x4000, 0x10));
    EXPECT_EQ(nullptr, none3);
    EXPECT_EQ(Q264_OUT_OF_MEMORY, get_mem4Dint(&four, 0x100, 0x100, 0x100, 0x100));
    EXPECT_EQ(nullptr, four);
    free_mem2D(nullptr);
    free_mem3D(nullptr, 2);
}

}  // namespace

namespace {

// Slices that name two PPS of one SPS keep the buffer; a PPS of another SPS
// makes it again after the frames before have left.
TEST(H264DecoderApi, ActivationReinitialisesOnlyForAnotherSps)
{
    DecoderClient client;
    H264_DECODER* d = client.Decoder();
    Sps sps0, sps1;
    sps0.numRefFrames = sps1.numRefFrames = 2;
    sps1.id = 1;
    Pps pps0, pps1, pps2;
    pps1.id = 1;
    pps2.id = 2;
    pps2.spsId = 1;
    // Both SPS arrive before any slice; it is the slice, through its PPS, that makes one active.
    for (const std::vector<uint8_t>& unit :
         {BuildSps(sps0), BuildSps(sps1), BuildPps(pps0), BuildPps(pps1), BuildPps(pps2)})
        EXPECT_EQ(Q264_OK, client.FeedNal(unit));
    ASSERT_NE(nullptr, d->PicParSet[0].slice_group_id);
    EXPECT_EQ(0u, d->PicParSet[0].slice_group_id[0]);
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(SliceOf(Idr()), sps0, pps0)));
    Slice p = SliceOf(P(1, 2));
    p.ppsId = 1;
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(p, sps0, pps1)));
    EXPECT_EQ(0, d->activeSpsId);
    EXPECT_EQ(1, d->activePpsId);
    // The P slice ended the IDR picture, which is now stored; the P picture itself is still in
    // progress and not counted.
    EXPECT_EQ(1, d->dpb.used_size);
    EXPECT_TRUE(client.frames.empty());
    Slice idr = SliceOf(Idr(0, 1));
    idr.ppsId = 2;
    EXPECT_EQ(Q264_OK, client.FeedNal(BuildSlice(idr, sps1, pps2)));
    EXPECT_EQ(1, d->activeSpsId);
    // The change of SPS sent out the IDR and P pictures, hence two frames, and the new IDR picture
    // is not stored yet.
    EXPECT_EQ(0, d->dpb.used_size);
    EXPECT_EQ(2u, client.frames.size());
}

}  // namespace
