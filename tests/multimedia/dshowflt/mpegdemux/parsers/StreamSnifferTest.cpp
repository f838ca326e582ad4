/*
 * Tests DetectStreamType, which names the kind of stream a buffer holds and reports the evidence
 * as flags, and the small IsAmrFile check. Hand-made buffers come first, built from start codes,
 * sync words and filler by the helpers below, and show which evidence wins when several kinds
 * meet. Real files follow, probed at two sizes and held against ffprobe's codec names, then random
 * data. Sniff passes the hand-made and random buffers through GuardedBytes.
 */
#include "StreamSniffer.h"
#include "AmrFile.h"
#include "Fixtures.h"
#include "GuardedBytes.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The default 0x55 forms no start code and no sync word: the "nothing but filler" case expects no
// flag at all from it. Filler in front therefore only moves the evidence away from the start.
Bytes Fill(size_t n, BYTE value = 0x55)
{
    return Bytes(n, value);
}

// A unit behind a 4-byte start code: 00 00 00 01 header, then a few bytes
// that hold no zero.
Bytes Nal4(BYTE header)
{
    // H.264 keeps the unit type in the low five bits of the header: 0x67 is 7 (SPS), 0x68 is 8
    // (PPS), 0x65 is 5 and 0x41 is 1 (slices). H.265 keeps it in the six bits above the lowest:
    // 0x40 is 32 (VPS), 0x42 is 33 (SPS), 0x44 is 34 (PPS), 0x26 is 19 and 0x02 is 1 (slices).
    return {0, 0, 0, 1, header, 0x11, 0x22, 0x33, 0x44};
}

Bytes Code(BYTE code)
{
    // The three bytes behind the code hold no zero, so they cannot lengthen or fake the prefix of
    // the next part.
    return {0, 0, 1, code, 0x12, 0x34, 0x56};
}

int Sniff(const Bytes& bytes, uint32_t* flags)
{
    GuardedBytes guarded(bytes);
    return DetectStreamType(guarded.data(), guarded.size(), flags);
}

// One buffer with its expected verdict. Flags named in neither mask are not checked, so a case
// states just the evidence that matters to it.
struct SniffCase
{
    const char* name;
    Bytes bytes;
    int expected;
    uint32_t required;   // flags that must be set
    uint32_t forbidden;  // flags that must be clear
};

TEST(DetectStreamType, DecidesByTheFirstRuleThatApplies)
{
    // A complete H.264 sequence, put behind a pack header and behind an ID3 header to show that
    // the way the data begins outweighs what follows.
    const Bytes h264Units = Cat({Nal4(0x67), Nal4(0x68), Nal4(0x65), Nal4(0x41)});
    // Several cases come in pairs that sit on either side of a limit. Slice codes 01 to 04 rise
    // three times and make MPEG video, while 01 to 03 rise only twice and decide nothing. Two
    // equal FF FB words tie with two 0B 77 words and audio wins; when the second is FF F3 they no
    // longer match each other and AC-3 wins. In F5 55 55 no byte stands before F5, so no audio
    // sync word may be seen.
    const SniffCase cases[] = {
        {"pack header at the start, whatever follows", Cat({Code(0xBA), h264Units}), SNIFF_PROGRAM_STREAM,
         SNIFF_BEGINS_PROGRAM | SNIFF_PACK_OR_SYSTEM, 0},
        {"system header later in the data", Cat({Fill(40), Code(0xBB), Fill(40)}), SNIFF_PROGRAM_STREAM,
         SNIFF_PACK_OR_SYSTEM, SNIFF_BEGINS_PROGRAM},
        {"ID3 followed by H.264 units: the start wins", Cat({{'I', 'D', '3', 3, 0}, h264Units}), SNIFF_MPEG_AUDIO,
         SNIFF_BEGINS_MPEG_AUDIO, 0},
        {"SPS then PPS then slices", Cat({Nal4(0x67), Nal4(0x68), Nal4(0x65), Nal4(0x41)}), SNIFF_H264,
         SNIFF_BEGINS_H264 | SNIFF_H264_SPS_PPS | SNIFF_H264_PARAMETER_SET | SNIFF_H264_SLICE, 0},
        {"SPS not followed by a PPS loses its begin flag", Cat({Nal4(0x67), Nal4(0x65), Nal4(0x68), Nal4(0x41)}),
         SNIFF_H264, SNIFF_H264_PARAMETER_SET, SNIFF_BEGINS_H264 | SNIFF_H264_SPS_PPS},
        {"access unit delimiter then a slice", Cat({{0, 0, 0, 1, 0x09, 0x10}, Nal4(0x41)}), SNIFF_H264,
         SNIFF_BEGINS_H264_AUD | SNIFF_H264_AUD | SNIFF_H264_SLICE, SNIFF_BEGINS_H264},
        {"3-byte access unit delimiter", Cat({{0, 0, 1, 0x09, 0xF0}, Nal4(0x25)}), SNIFF_H264, SNIFF_BEGINS_H264_AUD,
         0},
        {"delimiter with a bad primary_pic_type byte", Cat({{0, 0, 1, 0x09, 0x11}, Nal4(0x25)}), SNIFF_UNKNOWN,
         SNIFF_H264_AUD, SNIFF_BEGINS_H264_AUD},
        {"H.265 VPS, SPS and PPS in a row", Cat({Nal4(0x40), Nal4(0x42), Nal4(0x44), Nal4(0x26)}), SNIFF_H265,
         SNIFF_BEGINS_H265 | SNIFF_H265_PARAMETER_SET | SNIFF_H265_VPS_SPS_PPS, 0},
        {"H.265 parameter sets out of order", Cat({Nal4(0x40), Nal4(0x44), Nal4(0x42), Nal4(0x26), Nal4(0x02)}),
         SNIFF_H265, SNIFF_BEGINS_H265 | SNIFF_H265_PARAMETER_SET, SNIFF_H265_VPS_SPS_PPS},
        {"sequence header later in the data", Cat({Fill(100), Code(0xB3), Code(0xB8), Code(0x00)}), SNIFF_MPEG_VIDEO,
         SNIFF_SEQUENCE_HEADER, SNIFF_BEGINS_SEQUENCE},
        {"slices 01 02 03 04 without a sequence header",
         Cat({Fill(10), Code(0x01), Code(0x02), Code(0x03), Code(0x04)}), SNIFF_MPEG_VIDEO, 0, SNIFF_SEQUENCE_HEADER},
        {"slices 01 02 03 are a run of 2 only", Cat({Fill(10), Code(0x01), Code(0x02), Code(0x03)}), SNIFF_UNKNOWN, 0,
         SNIFF_SEQUENCE_HEADER},
        {"B5, B6 and a 2x code: MPEG-4 Part 2", Cat({Code(0xB0), Code(0xB5), Code(0x00), Code(0x20), Code(0xB6)}),
         SNIFF_MPEG4, SNIFF_CODE_B5 | SNIFF_CODE_B6 | SNIFF_CODE_2X, SNIFF_BEGINS_MPEG4},
        {"MPEG-4 codes before a sequence header", Cat({Code(0xB5), Code(0x20), Code(0xB6), Code(0xB3)}), SNIFF_MPEG4,
         SNIFF_BEGINS_MPEG4 | SNIFF_SEQUENCE_HEADER, 0},
        {"AC-3 sync words after the first byte", Cat({Fill(7), {0x0B, 0x77}, Fill(50), {0x0B, 0x77}}), SNIFF_AC3,
         SNIFF_AC3_SYNC, SNIFF_BEGINS_AC3},
        {"AC-3 at the start", Cat({{0x0B, 0x77}, Fill(50)}), SNIFF_AC3, SNIFF_BEGINS_AC3, 0},
        {"as many audio sync words as AC-3 ones",
         Cat({Fill(3), {0xFF, 0xFB}, Fill(9), {0x0B, 0x77}, Fill(9), {0xFF, 0xFB}, Fill(9), {0x0B, 0x77}}),
         SNIFF_MPEG_AUDIO, SNIFF_AUDIO_SYNC | SNIFF_AC3_SYNC, SNIFF_BEGINS_MPEG_AUDIO},
        {"fewer matching audio sync words than AC-3 ones",
         Cat({Fill(3), {0xFF, 0xFB}, Fill(9), {0xFF, 0xF3}, Fill(9), {0x0B, 0x77}, Fill(9), {0x0B, 0x77}}), SNIFF_AC3,
         SNIFF_AUDIO_SYNC | SNIFF_AC3_SYNC, 0},
        {"ADTS sync word at the start", Cat({{0xFF, 0xF1, 0x50}, Fill(40)}), SNIFF_MPEG_AUDIO, SNIFF_BEGINS_MPEG_AUDIO,
         0},
        {"the register's first state is no byte pair", {0xF5, 0x55, 0x55}, SNIFF_UNKNOWN, 0, SNIFF_AUDIO_SYNC},
        {"a prefix whose code byte is missing", {0x55, 0, 0, 1}, SNIFF_UNKNOWN, 0, 0},
        {"a bare sequence header code",
         {0, 0, 1, 0xB3},
         SNIFF_MPEG_VIDEO,
         SNIFF_BEGINS_SEQUENCE | SNIFF_SEQUENCE_HEADER,
         0},
        {"nothing but filler", Fill(4048), SNIFF_UNKNOWN, 0, 0xFFFFFFFFu},
    };
    for (const SniffCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable starts with stray bits set, so a function that only added flags to it would
        // fail on the forbidden masks. The filler case forbids all 32 bits and so demands exactly
        // 0.
        uint32_t flags = 0xDEADBEEF;
        EXPECT_EQ(c.expected, Sniff(c.bytes, &flags));
        EXPECT_EQ(c.required, flags & c.required) << std::hex << flags;
        EXPECT_EQ(0u, flags & c.forbidden) << std::hex << flags;
    }
}

// Four filler bytes keep the units away from the start and no parameter sets are present, so the
// unit counts have to decide. 0x02 is a slice header in H.265 and 0x61 is one in H.264: four of
// the first alone give H.265, four of each give no verdict.
TEST(DetectStreamType, TellsCodingsApartByTheirUnitCounts)
{
    // More H.265 units than H.264 ones by more than 2, without parameter sets.
    Bytes h265 = Cat({Fill(4), Nal4(0x02), Nal4(0x02), Nal4(0x02), Nal4(0x02)});
    uint32_t flags;
    EXPECT_EQ(SNIFF_H265, Sniff(h265, &flags));
    // Balanced counts with more than 3 H.264 units: cannot tell.
    Bytes mixed =
        Cat({Fill(4), Nal4(0x61), Nal4(0x61), Nal4(0x61), Nal4(0x61), Nal4(0x02), Nal4(0x02), Nal4(0x02), Nal4(0x02)});
    EXPECT_EQ(SNIFF_UNKNOWN, Sniff(mixed, &flags));
}

TEST(DetectStreamType, ACabinetArchiveIsNothingWithoutFlags)
{
    // The signature and 20 zeros fill offsets 0 to 23, so the format version sits at 24 (minor 3)
    // and 25 (major 1). The pack header behind it would otherwise make this a program stream, as
    // it does once the major version is 2.
    Bytes cab = Cat({{'M', 'S', 'C', 'F'}, Fill(20, 0), {3, 1}, Code(0xBA), Fill(30)});
    uint32_t flags = 0xFFFFFFFF;
    EXPECT_EQ(SNIFF_UNKNOWN, Sniff(cab, &flags));
    EXPECT_EQ(0u, flags);
    // Another format version is scanned as usual.
    cab[25] = 2;
    EXPECT_EQ(SNIFF_PROGRAM_STREAM, Sniff(cab, &flags));
}

TEST(DetectStreamType, EmptyOrNullDataIsNothing)
{
    // All bits are set beforehand to prove that the early return clears the flags too.
    uint32_t flags = 0xFFFFFFFF;
    BYTE b = 0;
    EXPECT_EQ(SNIFF_UNKNOWN, DetectStreamType(nullptr, 10, &flags));
    EXPECT_EQ(0u, flags);
    flags = 0xFFFFFFFF;
    EXPECT_EQ(SNIFF_UNKNOWN, DetectStreamType(&b, 0, &flags));
    EXPECT_EQ(0u, flags);
    // A negative size counts as empty, and the flags pointer may be null.
    EXPECT_EQ(SNIFF_UNKNOWN, DetectStreamType(&b, -5, nullptr));
}

struct FixtureSniff
{
    const char* name;
    int expected;         // at 4048 bytes and at 256 KB (or the whole file)
    uint32_t beginFlags;  // the flags of how the data begins
};

// For a program stream the verdict names the container, whatever is inside: ps_h264_mp2.vob holds
// H.264 video and is still expected as a program stream.
const FixtureSniff kFixtureSniffs[] = {
    {"c0.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"c100.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"c1000.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"cat_back.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"cat_fwd.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"cat_repeat.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"es_aac.adts", SNIFF_MPEG_AUDIO, SNIFF_BEGINS_MPEG_AUDIO},
    {"es_ac3.ac3", SNIFF_AC3, SNIFF_BEGINS_AC3},
    // E-AC-3 shares the sync word; its parser refuses it later.
    {"es_eac3.eac3", SNIFF_AC3, SNIFF_BEGINS_AC3},
    {"es_h264.h264", SNIFF_H264, SNIFF_BEGINS_H264},
    {"es_h264_aud.h264", SNIFF_H264, SNIFF_BEGINS_H264_AUD},
    {"es_h264_mbaff.h264", SNIFF_H264, SNIFF_BEGINS_H264},
    {"es_h264_sar.h264", SNIFF_H264, SNIFF_BEGINS_H264},
    {"es_hevc.hevc", SNIFF_H265, SNIFF_BEGINS_H265},
    {"es_mp2.mp2", SNIFF_MPEG_AUDIO, SNIFF_BEGINS_MPEG_AUDIO},
    {"es_mp3_id3v23.mp3", SNIFF_MPEG_AUDIO, SNIFF_BEGINS_MPEG_AUDIO},
    {"es_mp3_id3v24.mp3", SNIFF_MPEG_AUDIO, SNIFF_BEGINS_MPEG_AUDIO},
    {"es_mp3_plain.mp3", SNIFF_MPEG_AUDIO, SNIFF_BEGINS_MPEG_AUDIO},
    {"es_mpeg1.m1v", SNIFF_MPEG_VIDEO, SNIFF_BEGINS_SEQUENCE},
    {"es_mpeg1_169.m1v", SNIFF_MPEG_VIDEO, SNIFF_BEGINS_SEQUENCE},
    {"es_mpeg2.m2v", SNIFF_MPEG_VIDEO, SNIFF_BEGINS_SEQUENCE},
    {"es_mpeg2_169.m2v", SNIFF_MPEG_VIDEO, SNIFF_BEGINS_SEQUENCE},
    {"es_mpeg2_ilace.m2v", SNIFF_MPEG_VIDEO, SNIFF_BEGINS_SEQUENCE},
    {"es_mpeg2_ntsc.m2v", SNIFF_MPEG_VIDEO, SNIFF_BEGINS_SEQUENCE},
    // ffmpeg's MPEG-4 Part 2 begins with a visual object sequence (B0), not
    // with B5 or B6.
    {"es_mpeg4.m4v", SNIFF_MPEG4, 0},
    {"es_mpeg4_ntsc.m4v", SNIFF_MPEG4, 0},
    {"es_mpeg4_sar.m4v", SNIFF_MPEG4, 0},
    {"ps_h264_mp2.vob", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_hevc_mp2.vob", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_mpeg1_mp2.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_mpeg1_mp3.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_mpeg2_3streams.vob", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_mpeg2_ac3.vob", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_mpeg2_lpcm.vob", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_mpeg2_mp2.vob", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_mpeg4_mp2.vob", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ps_vcd.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
    {"ts_wrap.mpg", SNIFF_PROGRAM_STREAM, SNIFF_BEGINS_PROGRAM},
};

// Which streams ffprobe saw: the sniffer's verdict must fit the coding.
const char* ExpectedCodec(int code)
{
    // Null means that the verdict fits more than one codec name, and the caller then skips the
    // name comparison. Program streams and MPEG video, which may be MPEG-1 or MPEG-2, end in the
    // default branch.
    switch (code) {
    case SNIFF_H264: return "h264";
    case SNIFF_H265: return "hevc";
    case SNIFF_MPEG4: return "mpeg4";
    case SNIFF_AC3: return nullptr;         // ac3 or eac3
    case SNIFF_MPEG_AUDIO: return nullptr;  // mp2, mp3 or aac
    default: return nullptr;
    }
}

TEST(DetectStreamType, NamesEveryFixtureStreamAt4048BytesAndAt256K)
{
    std::vector<std::string> names = fixtures::List();
    // Stops with the directory's name when there are no fixtures at all, before the table reports
    // a missing file.
    ASSERT_FALSE(names.empty()) << "no fixtures in " << fixtures::Dir();
    int checked = 0;
    for (const FixtureSniff& f : kFixtureSniffs) {
        SCOPED_TRACE(f.name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(f.name, &bytes));
        // Makes sure that the smaller probe really has 4048 bytes.
        ASSERT_GE(bytes.size(), 4048u);
        for (size_t size : {(size_t)4048, (size_t)262144}) {
            // A file shorter than 256 KB is probed whole: one of 100000 bytes gives n = 100000.
            size_t n = size < bytes.size() ? size : bytes.size();
            GuardedBytes probe(bytes.data(), n);
            uint32_t flags = 0;
            EXPECT_EQ(f.expected, DetectStreamType(probe.data(), probe.size(), &flags)) << "at " << n;
            // Compared for equality under the mask, so a second begin flag fails as well, and a
            // row with 0 demands that none is set.
            EXPECT_EQ(f.beginFlags, flags & SNIFF_BEGIN_MASK) << std::hex << flags << " at " << std::dec << n;
        }
        std::vector<fixtures::ProbeFields> streams;
        ASSERT_TRUE(fixtures::ReadStreams(f.name, &streams));
        if (const char* codec = ExpectedCodec(f.expected)) {
            // The verdicts that have a codec name are for elementary streams, in which ffprobe
            // must have seen exactly one stream.
            ASSERT_EQ(1u, streams.size());
            EXPECT_EQ(codec, streams[0].Get("codec_name"));
        }
        // These two verdicts cover several codecs, so only the kind of stream is compared.
        if (f.expected == SNIFF_MPEG_AUDIO || f.expected == SNIFF_AC3) {
            EXPECT_EQ("audio", streams[0].Get("codec_type"));
        }
        ++checked;
    }
    EXPECT_GT(checked, 30);
}

TEST(DetectStreamType, RandomBytesStayInsideTheBuffer)
{
    // The buffer ends at a no-access page, so any read past it crashes.
    srand(1234);
    for (int round = 0; round < 300; ++round) {
        // Sizes run from 0 to 599, which includes the empty buffer and ones too short for a start
        // code.
        int n = rand() % 600;
        Bytes bytes(n);
        for (BYTE& b : bytes) {
            // Mostly bytes that make start codes and sync words.
            static const BYTE interesting[] = {0, 0, 0, 1, 0xB3, 0xBA, 0xFF, 0xF1, 0x0B, 0x77, 0x67, 0x40, 0x09};
            // Two bytes in three come from the table, where 0 is listed three times to make
            // prefixes likely; the third is arbitrary.
            b = rand() % 3 ? interesting[rand() % sizeof(interesting)] : (BYTE)rand();
        }
        uint32_t flags;
        int code = Sniff(bytes, &flags);
        // Random data may look like any kind of stream, so only the range is checked. This relies
        // on the verdicts being numbered from SNIFF_H264 up to SNIFF_AC3.
        EXPECT_TRUE(code == SNIFF_UNKNOWN || (code >= SNIFF_H264 && code <= SNIFF_AC3)) << code;
    }
}

TEST(IsAmrFile, WantsTheWholeMagic)
{
    // The magic is the six bytes "#!AMR\n", so a length of 6 is enough without any frame data.
    // With 5 the answer is no, although the line feed is there in memory just past the given
    // length.
    const BYTE amr[] = {'#', '!', 'A', 'M', 'R', '\n', 0x3C};
    // The wideband magic shares the first five bytes and differs at the sixth, a hyphen instead of
    // the line feed, so a check of "#!AMR" alone would accept it.
    const BYTE wide[] = {'#', '!', 'A', 'M', 'R', '-', 'W', 'B', '\n'};
    EXPECT_TRUE(IsAmrFile(amr, 7));
    EXPECT_TRUE(IsAmrFile(amr, 6));
    EXPECT_FALSE(IsAmrFile(amr, 5));
    EXPECT_FALSE(IsAmrFile(wide, 9));
    EXPECT_FALSE(IsAmrFile(nullptr, 6));
}

}  // namespace
