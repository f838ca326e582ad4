// The decoder over libx264 streams, without reconstruction, against ffmpeg's
// decoding of the same files: the number of output pictures, their order
// (decoding order of each, which gives the POC order) and types, and their
// cropped sizes.
#include "DecoderClient.h"
#include "FakeMacroblockLayer.h"
#include "H264FixtureTruth.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using h264truth::ReadStream;
using h264truth::ReadTruth;
using h264truth::TruthFrame;

// The frame sizes of NAME.framemd5, in output order.
std::vector<int> ReadFrameSizes(const std::string& name)
{
    std::vector<int> sizes;
    for (const h264truth::FrameHash& h : h264truth::ReadFrameHashes(name))
        sizes.push_back(h.size);
    return sizes;
}

char TypeLetter(int32_t codingType)
{
    return codingType == H264_CODING_I   ? 'I'
           : codingType == H264_CODING_P ? 'P'
           : codingType == H264_CODING_B ? 'B'
                                         : '?';
}

const char* const kDecodable[] = {
    "baseline_intra.h264", "baseline_p.h264",   "main_pyramid.h264", "main_ref16.h264",
    "main_crop.h264",      "main_opengop.h264", "switch.h264",
};

TEST(H264DecodeFixtures, OutputPicturesMatchFfmpegWithoutReconstruction)
{
    for (const char* name : kDecodable) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> stream = ReadStream(name);
        ASSERT_FALSE(stream.empty());
        std::vector<TruthFrame> truth = ReadTruth(name);
        std::vector<int> sizes = ReadFrameSizes(name);
        ASSERT_FALSE(truth.empty());
        ASSERT_EQ(truth.size(), sizes.size());

        DecoderClient client(false, true);
        client.DecodeStream(stream);
        for (const DecoderClient::Unit& u : client.units)
            EXPECT_EQ(Q264_OK, u.result) << "NAL unit type " << u.type;
        EXPECT_EQ((int64_t)truth.size(), client.pictures);
        ASSERT_EQ(truth.size(), client.frames.size());
        for (size_t i = 0; i < truth.size(); ++i) {
            SCOPED_TRACE(i);
            const DecoderClient::Frame& f = client.frames[i];
            EXPECT_EQ(Q264_OK, f.result);
            EXPECT_NE(0, f.options & H264_OPTION_NO_RECONSTRUCTION);
            EXPECT_EQ(truth[i].coded, f.decodeIndex);
            EXPECT_EQ(truth[i].type, TypeLetter(f.codingType));
            EXPECT_EQ(sizes[i], f.width * f.height * 3 / 2);
            // IDR pictures are key frames; ffmpeg also counts I pictures
            // with a recovery point.
            ASSERT_GE(f.decodeIndex, 0);
            ASSERT_LT(f.decodeIndex, (int64_t)client.idrPictures.size());
            if (client.idrPictures[(size_t)f.decodeIndex]) {
                EXPECT_TRUE(truth[i].key);
            }
            if (truth[i].key) {
                EXPECT_EQ(H264_CODING_I, f.codingType);
            }
            if (i > 0 && f.decodeIndex > client.frames[i - 1].decodeIndex && !truth[i].key) {
                EXPECT_GT(f.poc, client.frames[i - 1].poc);
            }
        }
    }
}

// The same road with reconstruction, a painting macroblock layer standing in
// for the real one: planes, buffers and the copy of each cropped frame out
// (sizes change at the SPS switch), the same pictures in the same order.
TEST(H264DecodeFixtures, OutputPicturesMatchFfmpegWithReconstruction)
{
    for (const char* name : kDecodable) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> stream = ReadStream(name);
        std::vector<TruthFrame> truth = ReadTruth(name);
        std::vector<int> sizes = ReadFrameSizes(name);
        FakeMacroblockLayer layer;
        DecoderClient client(true, true, &layer);
        client.DecodeStream(stream);
        for (const DecoderClient::Unit& u : client.units)
            EXPECT_EQ(Q264_OK, u.result) << "NAL unit type " << u.type;
        ASSERT_EQ(truth.size(), client.frames.size());
        EXPECT_EQ((int)truth.size(), layer.deblocked);
        for (size_t i = 0; i < truth.size(); ++i) {
            SCOPED_TRACE(i);
            const DecoderClient::Frame& f = client.frames[i];
            EXPECT_EQ(sizes[i], f.result);
            EXPECT_EQ(0, f.options & H264_OPTION_NO_RECONSTRUCTION);
            EXPECT_EQ(truth[i].coded, f.decodeIndex);
            EXPECT_EQ(truth[i].type, TypeLetter(f.codingType));
            ASSERT_EQ((size_t)sizes[i], f.yuv.size());
            EXPECT_EQ(FakeMacroblockLayer::Luma(0, f.poc), f.yuv[0]);
        }
    }
}

// Streams the decoder does not decode are refused with codes, no pictures
// and no fault: High profile at its SPS, MBAFF at its slices.
TEST(H264DecodeFixtures, HighProfileAndMbaffAreRefused)
{
    struct Case
    {
        const char* name;
        int failingType;
        int32_t expected;
    };
    const Case cases[] = {{"high.h264", 7, Q264_REFUSED}, {"mbaff.h264", 5, Q264_DECODE_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream = ReadStream(c.name);
        ASSERT_FALSE(stream.empty());
        DecoderClient client(false, true);
        client.DecodeStream(stream);
        EXPECT_TRUE(client.frames.empty());
        int failures = 0;
        for (const DecoderClient::Unit& u : client.units) {
            if (u.type == c.failingType) {
                EXPECT_EQ(c.expected, u.result);
                ++failures;
            }
            if (u.type == 1 || u.type == 5) {
                EXPECT_EQ(Q264_DECODE_FAILED, u.result);
            }
        }
        EXPECT_GT(failures, 0);
    }
}

}  // namespace

namespace {

bool DocumentedResult(int32_t r)
{
    return r == Q264_OK || r == Q264_OUT_OF_MEMORY || r == Q264_REFUSED || r == Q264_DECODE_FAILED ||
           r == Q264_REORDER_OVERRUN;
}

// Damaged copies of the fixtures, truncated and with bytes flipped, against
// guarded NAL units and partition buffer: every result is a documented code, every picture that
// comes out is one the stream began, and later IDR pictures decode again.
TEST(H264DecodeFixtures, DamagedStreamsGiveCodesNotFaults)
{
    unsigned seed = 2024;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (const char* name : kDecodable) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> stream = ReadStream(name);
        ASSERT_FALSE(stream.empty());
        for (int round = 0; round < 12; ++round) {
            std::vector<uint8_t> damaged = stream;
            if (round % 3 == 0)
                damaged.resize(damaged.size() * (round + 1) / 13);
            int flips = round % 3 == 0 ? 0 : 1 + (int)(next() % 40);
            for (int i = 0; i < flips; ++i)
                damaged[next() % damaged.size()] ^= (uint8_t)(1 + next() % 255);
            // Every second round with reconstruction, a painting layer in.
            FakeMacroblockLayer layer;
            DecoderClient client(round % 2 == 1, true, &layer);
            client.DecodeStream(damaged);
            for (const DecoderClient::Unit& u : client.units)
                EXPECT_TRUE(DocumentedResult(u.result)) << u.result;
            for (const DecoderClient::Frame& f : client.frames)
                EXPECT_LT(f.decodeIndex, client.pictures);
            // The intact stream after the damaged one decodes whole.
            size_t before = client.frames.size();
            client.DecodeStream(stream);
            EXPECT_EQ(before + ReadTruth(name).size(), client.frames.size()) << "round " << round;
        }
    }
}

}  // namespace
