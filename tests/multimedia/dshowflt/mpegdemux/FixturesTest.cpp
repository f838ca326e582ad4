/*
 * Checks the fixture readers against known values of two sample files: stream fields, packet
 * records, container tags and raw bytes. Each reader fills the caller's object and returns a
 * success flag, which the tests assert before they look at the output. A name with no file behind
 * it must give false.
 */
#include "Fixtures.h"

#include <gtest/gtest.h>

namespace {

// The fixture helper itself: what later tests compare against must be read
// correctly.
TEST(Fixtures, ReadsFfprobesViewOfAProgramStream)
{
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams("ps_mpeg2_mp2.vob", &streams)) << fixtures::Dir();
    // A wrong count ends the test here, because both elements are indexed below.
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ("mpeg2video", streams[0].Get("codec_name"));
    EXPECT_EQ("0x1e0", streams[0].Get("id"));
    EXPECT_EQ(176, streams[0].GetInt("width"));
    EXPECT_EQ(0, streams[0].GetInt("index"));
    EXPECT_TRUE(streams[0].Has("disposition.default"));
    EXPECT_EQ("mp2", streams[1].Get("codec_name"));
    EXPECT_EQ("0x1c0", streams[1].Get("id"));
    // An absent field reads as -1, which keeps it apart from a real 0 such as the index above.
    EXPECT_EQ(-1, streams[1].GetInt("no_such_field"));

    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets("ps_mpeg2_mp2.vob", &packets));
    ASSERT_GT(packets.size(), 10u);
    // The first line: packet,1,47698,47698,1152,2062,K_
    const fixtures::ProbePacket& p = packets[0];
    EXPECT_EQ(1, p.streamIndex);
    EXPECT_TRUE(p.hasPts && p.hasDts && p.hasPos);
    EXPECT_EQ(47698, p.pts);
    EXPECT_EQ(1152, p.size);
    EXPECT_EQ(2062, p.pos);
    EXPECT_TRUE(p.keyFrame);
    // A reader that set hasPos on every packet would leave this at 0 and fail.
    int withoutPos = 0;
    for (const auto& q : packets)
        withoutPos += !q.hasPos;
    EXPECT_GT(withoutPos, 0);  // frames that ffprobe split itself
}

TEST(Fixtures, ReadsTheContainerTags)
{
    fixtures::ProbeFields format;
    ASSERT_TRUE(fixtures::ReadFormat("es_mp3_id3v23.mp3", &format));
    EXPECT_EQ("Fixture_Title", format.Get("tags.title"));
    EXPECT_EQ("Fixture_Artist", format.Get("tags.artist"));
    EXPECT_EQ("mp3", format.Get("format_name"));
    std::vector<BYTE> bytes;
    ASSERT_TRUE(fixtures::Read("es_mp3_id3v23.mp3", &bytes));
    // Ties the two readers together: a truncated read would fall short of the size ffprobe
    // reported.
    EXPECT_EQ(format.GetInt("size"), (int64_t)bytes.size());
}

TEST(Fixtures, MissingFilesAreReported)
{
    std::vector<fixtures::ProbeFields> streams;
    std::vector<BYTE> bytes;
    EXPECT_FALSE(fixtures::ReadStreams("no_such.vob", &streams));
    EXPECT_FALSE(fixtures::Read("no_such.vob", &bytes));
}

}  // namespace
