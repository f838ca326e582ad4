// Decoded pictures against ffmpeg's decoding of the same streams: the MD5 of
// every cropped output frame (Y, Cb, Cr packed) equals the one ffmpeg's
// framemd5 prints, with the deblocking filter and without it
// (-skip_loop_filter all): intra streams, hand-made ones, and P and B
// streams of libx264 in CAVLC and in CABAC with every inter prediction tool,
// pyramids, 16 references, cropping, open GOPs and a change of picture size.
#include "DecoderClient.h"
#include "H264FixtureTruth.h"
#include "Md5.h"
#include "UnfilteredLayer.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using h264truth::FrameHash;
using h264truth::TruthFrame;

struct PixelCase
{
    const char* name;
    bool everyFrame;  // every frame is compared (else the I frames) and every NAL unit decodes
};

const PixelCase kPixelCases[] = {
    {"baseline_intra.h264", true},
    {"intra_nodeblock.h264", true},
    {"intra_deblock.h264", true},
    {"intra_main.h264", true},
    {"intra_qp1.h264", true},
    {"intra_qp51.h264", true},
    {"intra_slices4.h264", true},
    {"intra_1080.h264", true},
    {"intra_offsets_a.h264", true},
    {"intra_offsets_b.h264", true},
    {"intra_modes.h264", true},
    {"intra_modes_deblock.h264", true},
    {"intra_fields.h264", true},
    {"constrained_p.h264", true},
    {"baseline_p.h264", true},
    {"inter_p_ref3.h264", true},
    {"inter_p_slices.h264", true},
    {"inter_weightp.h264", true},
    {"inter_temporal.h264", true},
    {"inter_spatial.h264", true},
    {"inter_weightb.h264", true},
    {"inter_scroll.h264", true},
    {"inter_deblock.h264", true},
    {"inter_odd.h264", true},
    {"inter_gen_frames.h264", true},
    {"inter_gen_fields.h264", true},
    // CABAC
    {"cabac_intra.h264", true},
    {"cabac_p_ref3.h264", true},
    {"cabac_weightp.h264", true},
    {"cabac_bpyramid.h264", true},
    {"cabac_temporal.h264", true},
    {"cabac_slices.h264", true},
    {"cabac_aq.h264", true},
    {"cabac_qp1.h264", true},
    {"cabac_qp51.h264", true},
    {"cabac_1080.h264", true},
    {"cabac_offsets.h264", true},
    {"main_pyramid.h264", true},
    {"main_ref16.h264", true},
    {"main_crop.h264", true},
    {"main_opengop.h264", true},
    {"switch.h264", true},
};

// The frames of client from first on against ffmpeg's: every frame, or
// the I pictures of a case that is not intra only.
void ExpectFramesEqual(const PixelCase& c, const DecoderClient& client, size_t first,
                       const std::vector<FrameHash>& hashes, const std::vector<TruthFrame>& truth)
{
    ASSERT_EQ(truth.size(), hashes.size());
    ASSERT_EQ(first + hashes.size(), client.frames.size());
    int compared = 0, equal = 0;
    for (size_t i = 0; i < hashes.size(); ++i) {
        if (!c.everyFrame && truth[i].type != 'I')
            continue;
        const DecoderClient::Frame& f = client.frames[first + i];
        ASSERT_EQ((size_t)hashes[i].size, f.yuv.size()) << "frame " << i;
        ++compared;
        if (Md5Hex(f.yuv.data(), f.yuv.size()) == hashes[i].md5)
            ++equal;
        else
            ADD_FAILURE() << "frame " << i << " differs";
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(compared, equal);
}

void CompareFrames(const PixelCase& c, bool filtered)
{
    SCOPED_TRACE(std::string(c.name) + (filtered ? "" : " without deblocking"));
    std::vector<uint8_t> stream = h264truth::ReadStream(c.name);
    ASSERT_FALSE(stream.empty());
    std::vector<FrameHash> hashes = h264truth::ReadFrameHashes(c.name, filtered ? ".framemd5" : ".noloop.framemd5");
    std::vector<TruthFrame> truth = h264truth::ReadTruth(c.name);
    ASSERT_FALSE(hashes.empty());

    DecoderClient client(true, true);
    UnfilteredLayer unfiltered(client.Decoder()->macroblockLayer);
    if (!filtered)
        client.Decoder()->macroblockLayer = &unfiltered;
    client.DecodeStream(stream);
    if (c.everyFrame) {
        for (const DecoderClient::Unit& u : client.units)
            EXPECT_EQ(Q264_OK, u.result) << "NAL unit type " << u.type;
    }
    ExpectFramesEqual(c, client, 0, hashes, truth);
}

TEST(H264DecodePixels, FramesEqualFfmpegWithoutDeblocking)
{
    for (const PixelCase& c : kPixelCases)
        CompareFrames(c, false);
}

TEST(H264DecodePixels, FramesEqualFfmpeg)
{
    for (const PixelCase& c : kPixelCases)
        CompareFrames(c, true);
}

// Streams of two picture sizes one after the other (a new SPS under the
// same identifier each time): every frame equals ffmpeg's decoding of its
// own stream.
TEST(H264DecodePixels, PictureSizeChangesBetweenStreams)
{
    const char* const parts[] = {"intra_deblock.h264", "intra_main.h264", "intra_deblock.h264", "intra_1080.h264",
                                 "intra_slices4.h264"};
    std::vector<uint8_t> stream;
    std::vector<FrameHash> hashes;
    for (const char* part : parts) {
        std::vector<uint8_t> bytes = h264truth::ReadStream(part);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        std::vector<FrameHash> h = h264truth::ReadFrameHashes(part);
        hashes.insert(hashes.end(), h.begin(), h.end());
    }
    DecoderClient client(true, true);
    client.DecodeStream(stream);
    for (const DecoderClient::Unit& u : client.units)
        EXPECT_EQ(Q264_OK, u.result) << "NAL unit type " << u.type;
    ASSERT_EQ(hashes.size(), client.frames.size());
    for (size_t i = 0; i < hashes.size(); ++i)
        EXPECT_EQ(hashes[i].md5, Md5Hex(client.frames[i].yuv.data(), client.frames[i].yuv.size())) << "frame " << i;
}

bool DocumentedResult(int32_t r)
{
    return r == Q264_OK || r == Q264_OUT_OF_MEMORY || r == Q264_REFUSED || r == Q264_DECODE_FAILED ||
           r == Q264_REORDER_OVERRUN;
}

// Damaged copies of every stream, truncated at two points and with bytes
// flipped under four seeds, decoded to pixels against guarded NAL units and
// partition buffer, all into one decoder, the intact stream after every
// third copy: every result is a documented code, and each intact stream
// gives every one of ffmpeg's frames again (its IDR picture leaves nothing
// of the damage behind).
TEST(H264DecodePixels, DamagedStreamsGiveCodesAndTheIntactStreamDecodesAgain)
{
    unsigned seed = 77;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (const PixelCase& c : kPixelCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream = h264truth::ReadStream(c.name);
        std::vector<FrameHash> hashes = h264truth::ReadFrameHashes(c.name);
        std::vector<TruthFrame> truth = h264truth::ReadTruth(c.name);
        ASSERT_FALSE(stream.empty());
        DecoderClient client(true, true);
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            std::vector<uint8_t> damaged = stream;
            if (round % 3 == 0)
                damaged.resize(damaged.size() * (round + 2) / 8);
            const int flips = round % 3 == 0 ? 0 : 1 + (int)(next() % 60);
            for (int i = 0; i < flips; ++i)
                damaged[next() % damaged.size()] ^= (uint8_t)(1 + next() % 255);
            client.units.clear();
            client.DecodeStream(damaged);
            for (const DecoderClient::Unit& u : client.units)
                EXPECT_TRUE(DocumentedResult(u.result)) << u.result;
            if (round % 3 != 2)
                continue;
            client.frames.clear();
            client.DecodeStream(stream);
            ExpectFramesEqual(c, client, 0, hashes, truth);
            client.frames.clear();
        }
    }
}

}  // namespace
