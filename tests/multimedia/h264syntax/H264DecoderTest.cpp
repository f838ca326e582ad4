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
    Q264_FreeDecoderObject(nullptr);
}

TEST(AllocPartition, EachPartitionOwnsAZeroFilledReaderAndBuffer)
{
    DataPartition* parts = AllocPartition(3);
    ASSERT_NE(nullptr, parts);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(nullptr, parts[i].bitstream);
        H264BitReader* r = parts[i].bitstream;
        EXPECT_EQ(0, r->bit_offset);
        EXPECT_EQ(0, r->payload_length);
        ASSERT_NE(nullptr, r->streamBuffer);
        EXPECT_EQ(0, r->streamBuffer[0]);
        EXPECT_EQ(0, r->streamBuffer[H264_PARTITION_BUFFER_SIZE - 1]);
        if (i)
        {
            EXPECT_NE(parts[i - 1].bitstream->streamBuffer, r->streamBuffer);
        }
    }
    ReleasePartition(parts, 3);
    EXPECT_EQ(nullptr, AllocPartition(0));
    ReleasePartition(nullptr, 1);
}

TEST(AllocPartition, ACountBeyondTheAddressSpaceFailsCleanly)
{
    EXPECT_EQ(nullptr, AllocPartition(0x7FFFFFFF));
}

TEST(TraceDecoderError, LongAndMissingMessagesReturnToTheCaller)
{
    std::string longText(5000, 'x');
    TraceDecoderError(1, "%s", longText.c_str());
    TraceDecoderError(1, nullptr);
    TraceAllocFailure("test");
    TraceAllocFailure(nullptr);
    SUCCEED();
}

} // namespace
