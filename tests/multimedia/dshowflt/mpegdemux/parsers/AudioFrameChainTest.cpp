#include "AudioFrameChain.h"
#include "Ac3Audio.h"
#include "CParseMpeg1Audio.h"
#include "DetectionInputs.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "StreamSniffer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

struct ChainAnswer
{
    int result = -1;
    LONG at = -1;
};

ChainAnswer Chain(int coding, const Bytes& bytes, bool atEnd, DWORD options = 0)
{
    GuardedBytes guarded(bytes);
    ChainAnswer a;
    if (atEnd)
        options |= AUDIO_CHAIN_INPUT_ENDS;
    a.result = FindAudioFrameChain(coding, guarded.data(), (LONG)guarded.size(), options, &a.at);
    return a;
}

struct AudioFixture
{
    const char* name;
    int coding;
};

const AudioFixture kAudioFixtures[] = {
    {"es_mp2.mp2", SNIFF_MPEG_AUDIO},
    {"es_mp2_192k.mp2", SNIFF_MPEG_AUDIO},
    {"es_mp3_plain.mp3", SNIFF_MPEG_AUDIO},
    {"es_mp3_128k_44k.mp3", SNIFF_MPEG_AUDIO},
    {"es_mp3_64k_22k.mp3", SNIFF_MPEG_AUDIO},
    {"es_mp3_id3v23.mp3", SNIFF_MPEG_AUDIO},
    {"es_mp3_id3v24.mp3", SNIFF_MPEG_AUDIO},
    {"es_mp3_tags.mp3", SNIFF_MPEG_AUDIO},
    {"es_aac.adts", SNIFF_MPEG_AUDIO},
    {"es_aac_44k.adts", SNIFF_MPEG_AUDIO},
    {"es_ac3.ac3", SNIFF_AC3},
    {"es_ac3_51.ac3", SNIFF_AC3},
    {"es_ac3_640k_32k.ac3", SNIFF_AC3},
};

// The size of the frame whose header is at data.
LONG FrameSize(int coding, const BYTE* data, LONG length)
{
    LONG size = 0;
    if (coding == SNIFF_AC3) {
        Ac3Header h;
        return ParseAc3Bsi(&h, data, length) == 0 ? Ac3FrameBytes(h.fscod, h.frmsizecod) : 0;
    }
    MpegAudioHeader h;
    return CParseMpeg1Audio::FrameSizeAt(&h, &size, data, length) == 0 ? size : 0;
}

// ffprobe's first audio frame: the run begins there, or one frame earlier
// at the encoder's information frame (a frame of silence that carries the
// stream's length and that ffprobe does not count).
void ExpectRunAtTheFirstFrame(const AudioFixture& f, const Bytes& file, LONG at)
{
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(f.name, &packets));
    ASSERT_FALSE(packets.empty());
    ASSERT_TRUE(packets[0].hasPos);
    LONG first = (LONG)packets[0].pos;
    if (at != first) {
        ASSERT_LT(at, first);
        EXPECT_EQ(first, at + FrameSize(f.coding, file.data() + at, (LONG)file.size() - at)) << "at " << at;
    }
}

// The fixture and where its run begins.
void ReadWithRun(const AudioFixture& f, Bytes* file, LONG* start)
{
    ASSERT_TRUE(fixtures::Read(f.name, file));
    ChainAnswer a = Chain(f.coding, *file, true);
    ASSERT_EQ(AUDIO_CHAIN_FOUND, a.result);
    *start = a.at;
}

// check(fixture, its bytes, where its run begins) for every audio fixture.
template <typename Check> void ForEachAudioFixture(Check check)
{
    for (const AudioFixture& f : kAudioFixtures) {
        SCOPED_TRACE(f.name);
        Bytes file;
        LONG start = 0;
        ReadWithRun(f, &file, &start);
        if (::testing::Test::HasFatalFailure())
            return;
        check(f, file, start);
    }
}

TEST(FindAudioFrameChain, FindsARunInEveryRealAudioFileAtItsFirstFrame)
{
    for (const AudioFixture& f : kAudioFixtures) {
        SCOPED_TRACE(f.name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(f.name, &file));
        ChainAnswer a = Chain(f.coding, file, true);
        ASSERT_EQ(AUDIO_CHAIN_FOUND, a.result);
        ExpectRunAtTheFirstFrame(f, file, a.at);
        // The other coding finds nothing in it.
        int other = f.coding == SNIFF_AC3 ? SNIFF_MPEG_AUDIO : SNIFF_AC3;
        EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(other, file, true).result);
    }
}

TEST(FindAudioFrameChain, PassesOverJunkAndID3v2TagsBeforeTheFirstFrame)
{
    ForEachAudioFixture([](const AudioFixture& f, const Bytes& file, LONG start) {
        for (size_t junk : {(size_t)1, (size_t)77, (size_t)2000}) {
            SCOPED_TRACE(junk);
            ChainAnswer a =
                Chain(f.coding, detection::Prepended(detection::RandomBytes((uint32_t)junk, junk), file), true);
            EXPECT_EQ(AUDIO_CHAIN_FOUND, a.result);
            EXPECT_EQ((LONG)junk + start, a.at);
            // A run that must begin the data is not there.
            Bytes junked = detection::Prepended(Bytes(junk, 0x55), file);
            EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(f.coding, junked, true, AUDIO_CHAIN_AT_START).result);
        }
        if (f.coding != SNIFF_MPEG_AUDIO)
            return;
        // Two tags, the second one long.
        Bytes tagged = detection::WithID3v2Tag(detection::WithID3v2Tag(file, 5000), 40);
        ChainAnswer a = Chain(f.coding, tagged, true);
        EXPECT_EQ(AUDIO_CHAIN_FOUND, a.result);
        EXPECT_EQ(10 + 40 + 10 + 5000 + start, a.at);
        a = Chain(f.coding, tagged, true, AUDIO_CHAIN_AT_START);
        EXPECT_EQ(AUDIO_CHAIN_FOUND, a.result);
        // A tag that goes on past the bytes: judge again behind it.
        Bytes cut(tagged.begin(), tagged.begin() + 3000);
        a = Chain(f.coding, cut, false);
        EXPECT_EQ(AUDIO_CHAIN_NEED_MORE, a.result);
        EXPECT_EQ(10 + 40 + 10 + 5000, a.at);
        EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(f.coding, cut, true).result);
    });
}

// The third frame needs only its header; with two frames the run is not
// there yet, and at the end of the input it never will be.
TEST(FindAudioFrameChain, TheLastFrameOfARunMayBeCut)
{
    ForEachAudioFixture([](const AudioFixture& f, const Bytes& file, LONG start) {
        LONG first = FrameSize(f.coding, &file[start], (LONG)file.size() - start);
        LONG second = FrameSize(f.coding, &file[start + first], (LONG)file.size() - start - first);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        LONG third = start + first + second;

        Bytes cutInThird(file.begin(), file.begin() + third + 8);
        EXPECT_EQ(AUDIO_CHAIN_FOUND, Chain(f.coding, cutInThird, true).result);
        Bytes twoFrames(file.begin(), file.begin() + third);
        ChainAnswer a = Chain(f.coding, twoFrames, false);
        EXPECT_EQ(AUDIO_CHAIN_NEED_MORE, a.result);
        EXPECT_EQ(start, a.at);
        EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(f.coding, twoFrames, true).result);
        // The whole file without its last byte still begins with a run.
        Bytes lastCut(file.begin(), file.end() - 1);
        EXPECT_EQ(AUDIO_CHAIN_FOUND, Chain(f.coding, lastCut, true).result);
    });
}

// Frames whose sizes would chain but whose headers disagree (another layer or
// sampling frequency), or a sync word one byte off, are no run.
TEST(FindAudioFrameChain, TheFramesOfARunAgreeAndFollowEachOtherExactly)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &file));
    LONG size = FrameSize(SNIFF_MPEG_AUDIO, file.data(), (LONG)file.size());
    ASSERT_GT(size, 0);
    Bytes three(file.begin(), file.begin() + 3 * size);
    ASSERT_EQ(AUDIO_CHAIN_FOUND, Chain(SNIFF_MPEG_AUDIO, three, true).result);

    Bytes otherRate = three;
    otherRate[2 * size + 2] ^= 0x04;  // sampling_frequency of the third frame
    EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(SNIFF_MPEG_AUDIO, otherRate, true).result);
    Bytes otherLayer = three;
    otherLayer[size + 1] ^= 0x06;  // layer of the second frame: II becomes III
    EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(SNIFF_MPEG_AUDIO, otherLayer, true).result);
    Bytes shifted(three.begin(), three.begin() + size);
    shifted.push_back(0);
    shifted.insert(shifted.end(), three.begin() + size, three.end());
    EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(SNIFF_MPEG_AUDIO, shifted, true).result);

    Bytes ac3;
    ASSERT_TRUE(fixtures::Read("es_ac3.ac3", &ac3));
    size = FrameSize(SNIFF_AC3, ac3.data(), (LONG)ac3.size());
    ASSERT_GT(size, 0);
    Bytes ac3Three(ac3.begin(), ac3.begin() + 3 * size);
    ASSERT_EQ(AUDIO_CHAIN_FOUND, Chain(SNIFF_AC3, ac3Three, true).result);
    ac3Three[size + 4] ^= 0x40;  // fscod of the second frame
    EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(SNIFF_AC3, ac3Three, true).result);
}

TEST(FindAudioFrameChain, FindsNoRunInRandomData)
{
    int pairs = 0;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        for (size_t length : {(size_t)4096, (size_t)65536, (size_t)300000}) {
            SCOPED_TRACE(std::to_string(seed) + " " + std::to_string(length));
            Bytes bytes = detection::RandomBytes(seed, length);
            for (size_t i = 1; i < length; ++i)
                pairs += (bytes[i - 1] == 0x0B && bytes[i] == 0x77) ? 1 : 0;
            for (int coding : {SNIFF_MPEG_AUDIO, SNIFF_AC3}) {
                EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(coding, bytes, true).result);
                EXPECT_NE(AUDIO_CHAIN_FOUND, Chain(coding, bytes, false).result);
            }
        }
    }
    // The data is full of sync-word pairs.
    EXPECT_GT(pairs, 100);
}

TEST(FindAudioFrameChain, VideoAndOtherCodingsHaveNoRun)
{
    for (const char* name :
         {"es_mpeg1.m1v", "es_mpeg2.m2v", "es_h264.h264", "es_hevc.hevc", "es_mpeg4.m4v", "es_amr_frames.amr"}) {
        SCOPED_TRACE(name);
        Bytes file;
        ASSERT_TRUE(fixtures::Read(name, &file));
        EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(SNIFF_MPEG_AUDIO, file, true).result);
        EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(SNIFF_AC3, file, true).result);
    }
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &file));
    EXPECT_EQ(AUDIO_CHAIN_NONE, Chain(SNIFF_H264, file, true).result);
    LONG at = 5;
    EXPECT_EQ(AUDIO_CHAIN_NONE, FindAudioFrameChain(SNIFF_AC3, nullptr, 100, 0, &at));
    EXPECT_EQ(0, at);
    EXPECT_EQ(E_POINTER, FindAudioFrameChain(SNIFF_AC3, file.data(), 100, 0, nullptr));
}

}  // namespace
