/*
 * Tests the SPS reader on two kinds of input: units cut out of fixture streams, checked against
 * ffmpeg and ffprobe output, and units written bit by bit from an SpsLayout. The ParseSPSNalu
 * tests, apart from the replacement one, go through Parse, which guards the bytes, strips the
 * emulation bytes, runs a new decoder and hands back the result, the stored set and the stream
 * description. The description is filled with a marker beforehand, so a refusal can also be
 * checked for having written nothing. BuildSps has to follow the SPS syntax order exactly, since
 * one bit too many or too few shifts every field after it.
 */
#include "H264Decoder.h"
#include "H264Nalu.h"
#include "H264Sps.h"
#include "VideoStreamInfo.h"
#include "BitWriter.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The first NAL unit of type 7 of an Annex B stream, header byte first,
// emulation bytes still in place.
Bytes FirstSps(const std::vector<BYTE>& stream)
{
    size_t n = stream.size();
    for (size_t i = 0; i + 3 < n; ++i) {
        // The mask drops the reference bits of the header byte, so 0x67 and 0x27 both count as
        // type 7.
        if (stream[i] || stream[i + 1] || stream[i + 2] != 1 || (stream[i + 3] & 0x1F) != 7)
            continue;
        size_t begin = i + 3, end = begin + 1;
        // Stops at 00 00 00 as well as 00 00 01, so the extra zero of a four-byte start code is
        // not taken into the unit. Payload bytes cannot match, because emulation bytes break up
        // such runs.
        while (end + 2 < n && !(stream[end] == 0 && stream[end + 1] == 0 && stream[end + 2] <= 1))
            ++end;
        // No further start code was found, so the unit runs to the end of the stream, including
        // the last two bytes the search could not test.
        if (end + 2 >= n)
            end = n;
        return Bytes(stream.begin() + (long)begin, stream.begin() + (long)end);
    }
    return Bytes();
}

// Parses a unit as the H.264 parser does: a cleaned copy, a fresh decoder.
struct ParseResult
{
    // These zeroed defaults matter: after a refusal no set is copied out, and tests read sps.valid
    // as 0.
    int32_t result = 0;
    H264_SPS sps = {};
    VideoStreamInfo info = {};
};

// Runs one unit through a decoder of its own, so no parameter set from an earlier case can show up
// in the result. With withInfo false the parser gets a null description and info keeps its marker
// bytes.
ParseResult Parse(const Bytes& unit, bool withInfo = true)
{
    ParseResult out;
    // A marker that differs from zero lets tests tell a field the parser set to 0 from one it
    // never wrote.
    memset(&out.info, 0xEE, sizeof(out.info));
    Bytes copy = unit;
    // The unit is placed in guarded memory at its exact length, so a read past the last byte
    // faults instead of passing unnoticed.
    GuardedBytes g(copy.data(), copy.size());
    NALU n = {};
    n.buffer = const_cast<uint8_t*>(g.data());
    n.length = g.size();
    n.capacity = g.size();
    // An empty unit has no header byte to read; it goes to the parser with length 0 and type 0.
    // The damage test relies on this for its cut at 0.
    if (n.length > 0) {
        n.nal_unit_type = n.buffer[0] & 0x1F;
        StripNaluEmulationBytes(&n);
    }
    H264_DECODER* d = Q264_CreateDecoderObject();
    if (!d)
        return out;
    out.result = ParseSPSNalu(d, &n, withInfo ? &out.info : nullptr);
    // The identifier is not known here, so the whole table is searched. One unit went into a new
    // decoder, so there is one set at most to find.
    for (int i = 0; i < H264_MAX_SPS; ++i)
        if (d->SeqParSet[i].valid)
            out.sps = d->SeqParSet[i];
    Q264_FreeDecoderObject(d);
    return out;
}

// Compares every byte with the 0xEE marker from Parse, so a write to a single field is enough to
// make it false. The two fill values must stay the same.
bool InfoUntouched(const VideoStreamInfo& info)
{
    VideoStreamInfo marked;
    memset(&marked, 0xEE, sizeof(marked));
    return memcmp(&marked, &info, sizeof(info)) == 0;
}

std::vector<std::string> H264Fixtures()
{
    std::vector<std::string> out;
    for (const std::string& name : fixtures::List())
        if (name.compare(0, 7, "es_h264") == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".h264") == 0)
            out.push_back(name);
    return out;
}

// Elements missing from the trace count as 0, which matches the zero the parser leaves in fields
// that were not sent. Elements with another inferred value need TraceValue with their own
// fallback.
int64_t Value(const std::vector<fixtures::TraceField>& f, const char* name)
{
    return fixtures::TraceValue(f, name, 0);
}

// Every SPS field the reader keeps against ffmpeg's header trace, and the
// stream description against ffprobe.
TEST(ParseSPSNalu, FixturesAgreeWithTheHeaderTraceAndFfprobe)
{
    std::vector<std::string> names = H264Fixtures();
    // Without a minimum count, a missing fixture directory would leave the loop empty and the test
    // would pass having checked nothing.
    ASSERT_GE(names.size(), 12u) << "no H.264 fixtures in " << fixtures::Dir();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::vector<BYTE> stream;
        ASSERT_TRUE(fixtures::Read(name, &stream));
        std::vector<fixtures::TraceField> t;
        ASSERT_TRUE(fixtures::ReadTraceHeaders(name, &t));
        std::vector<fixtures::ProbeFields> streams;
        ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
        ASSERT_FALSE(streams.empty());
        Bytes unit = FirstSps(stream);
        ASSERT_FALSE(unit.empty());

        ParseResult p = Parse(unit);
        int64_t profile = Value(t, "profile_idc");
        if (profile == 244) {
            // 4:4:4 Predictive lies outside what the library supports.
            EXPECT_EQ(Q264_REFUSED, p.result);
            EXPECT_TRUE(InfoUntouched(p.info));
            continue;
        }
        ASSERT_EQ(Q264_OK, p.result);
        const H264_SPS& s = p.sps;
        EXPECT_EQ(profile, s.profile_idc);
        EXPECT_EQ(Value(t, "constraint_set0_flag"), s.constraint_set0_flag);
        EXPECT_EQ(Value(t, "constraint_set1_flag"), s.constraint_set1_flag);
        EXPECT_EQ(Value(t, "constraint_set2_flag"), s.constraint_set2_flag);
        EXPECT_EQ(Value(t, "level_idc"), s.level_idc);
        EXPECT_EQ(Value(t, "seq_parameter_set_id"), s.seq_parameter_set_id);
        // When the element is not sent, as in Baseline and Main, the standard infers 1 (4:2:0), so
        // the fallback is 1 and not 0.
        EXPECT_EQ(fixtures::TraceValue(t, "chroma_format_idc", 1), s.chroma_format_idc);
        // The bit depths and the scaling matrix flag are sent only by the high profiles, and the
        // trace holds the depths minus 8.
        if (profile >= 100) {
            EXPECT_EQ(Value(t, "bit_depth_luma_minus8") + 8, s.bit_depth_luma);
            EXPECT_EQ(Value(t, "bit_depth_chroma_minus8") + 8, s.bit_depth_chroma);
            EXPECT_EQ(Value(t, "seq_scaling_matrix_present_flag"), s.seq_scaling_matrix_present_flag);
        }
        EXPECT_EQ(Value(t, "log2_max_frame_num_minus4"), s.log2_max_frame_num_minus4);
        EXPECT_EQ(Value(t, "pic_order_cnt_type"), s.pic_order_cnt_type);
        EXPECT_EQ(Value(t, "log2_max_pic_order_cnt_lsb_minus4"), s.log2_max_pic_order_cnt_lsb_minus4);
        EXPECT_EQ(Value(t, "max_num_ref_frames"), s.num_ref_frames);
        EXPECT_EQ(Value(t, "gaps_in_frame_num_allowed_flag"), s.gaps_in_frame_num_value_allowed_flag);
        EXPECT_EQ(Value(t, "pic_width_in_mbs_minus1"), s.pic_width_in_mbs_minus1);
        EXPECT_EQ(Value(t, "pic_height_in_map_units_minus1"), s.pic_height_in_map_units_minus1);
        EXPECT_EQ(Value(t, "frame_mbs_only_flag"), s.frame_mbs_only_flag);
        EXPECT_EQ(Value(t, "mb_adaptive_frame_field_flag"), s.mb_adaptive_frame_field_flag);
        EXPECT_EQ(Value(t, "direct_8x8_inference_flag"), s.direct_8x8_inference_flag);
        EXPECT_EQ(Value(t, "frame_cropping_flag"), s.frame_cropping_flag);
        EXPECT_EQ(Value(t, "frame_crop_left_offset"), s.frame_crop_left_offset);
        EXPECT_EQ(Value(t, "frame_crop_right_offset"), s.frame_crop_right_offset);
        EXPECT_EQ(Value(t, "frame_crop_top_offset"), s.frame_crop_top_offset);
        EXPECT_EQ(Value(t, "frame_crop_bottom_offset"), s.frame_crop_bottom_offset);
        EXPECT_EQ(Value(t, "vui_parameters_present_flag"), s.vui_parameters_present_flag);
        const H264_VUI& v = s.vui_seq_parameters;
        EXPECT_EQ(Value(t, "aspect_ratio_info_present_flag"), v.aspect_ratio_info_present_flag);
        EXPECT_EQ(Value(t, "aspect_ratio_idc"), v.aspect_ratio_idc);
        EXPECT_EQ(Value(t, "sar_width"), v.sar_width);
        EXPECT_EQ(Value(t, "sar_height"), v.sar_height);
        EXPECT_EQ(Value(t, "video_signal_type_present_flag"), v.video_signal_type_present_flag);
        EXPECT_EQ(Value(t, "timing_info_present_flag"), v.timing_info_present_flag);
        EXPECT_EQ(Value(t, "num_units_in_tick"), (int64_t)v.num_units_in_tick);
        EXPECT_EQ(Value(t, "time_scale"), (int64_t)v.time_scale);
        EXPECT_EQ(Value(t, "fixed_frame_rate_flag"), v.fixed_frame_rate_flag);

        const fixtures::ProbeFields& f = streams[0];
        EXPECT_EQ(f.GetInt("width"), p.info.m_nWidth);
        EXPECT_EQ(f.GetInt("height"), p.info.m_nHeight);
        EXPECT_EQ(1, p.info.m_bHasProfileLevel);
        EXPECT_EQ(profile, p.info.m_nProfile);
        EXPECT_EQ(f.GetInt("level"), p.info.m_nLevel);
        std::string sar = f.Get("sample_aspect_ratio");
        EXPECT_EQ(sar, std::to_string(p.info.m_nSampleAspectX) + ":" + std::to_string(p.info.m_nSampleAspectY));
        // ffprobe's rate, with the rates above 100 replaced by 30.
        std::string rate = f.Get("r_frame_rate");
        // The rate is a fraction such as 30000/1001: atof stops at the slash for the numerator and
        // starts again just after it for the denominator.
        double num = atof(rate.c_str()), den = atof(rate.c_str() + rate.find('/') + 1);
        double expected = num / den > 100.0 ? 30.0 : num / den;
        EXPECT_NEAR(expected, p.info.m_dFrameRate, 0.001) << rate;
        // The marker bytes would not read as 0, so these two checks show that the parser did write
        // the fields.
        EXPECT_EQ(0, p.info.m_nLumaBitDepth);
        EXPECT_EQ(0, p.info.m_bInterlaced);
    }
}

// A hand-built SPS: the fields a case changes, the rest a 176x144 picture.
struct SpsLayout
{
    // Below 100, BuildSps leaves out the chroma format, bit depth and scaling fields, so chroma
    // and scaling then have no effect.
    uint32_t profile = 100;
    uint32_t id = 0;
    uint32_t chroma = 1;
    uint32_t pocType = 0;
    uint32_t pocCycle = 0;
    // Sizes are real counts and BuildSps subtracts 1 when writing, so 0 is not usable here. 11 x 9
    // macroblocks give 176x144.
    uint32_t widthMbs = 11;
    uint32_t heightMapUnits = 9;
    uint32_t frameMbsOnly = 1;
    bool crop = false;
    // In crop units, not samples: with 4:2:0 frames one unit is 2 samples, so cropBottom 4 removes
    // 8 rows.
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool vui = false;
    int aspectIdc = -1;  // -1: no aspect ratio info
    uint32_t sarW = 0, sarH = 0;
    bool timing = false;
    uint32_t units = 0, scale = 0;
    bool scaling = false;
    std::vector<int> list0Deltas;  // present list 0 deltas (others absent)
    std::vector<int> list4Deltas;
};

// Writes the fields in SPS syntax order, each optional group only when its flag or type calls for
// it. Values out of range are written as given, since the refusal cases depend on them reaching
// the parser.
Bytes BuildSps(const SpsLayout& s)
{
    BitWriter w;
    // Header byte with type 7, then profile, constraint flags (none set) and level 40.
    w.U(8, 0x67);
    w.U(8, s.profile);
    w.U(8, 0);
    w.U(8, 40);
    w.UE(s.id);
    if (s.profile >= 100) {
        w.UE(s.chroma);
        if (s.chroma == 3)
            w.U(1, 0);
        // Both bit depths are 8, written as minus 8, and the transform bypass flag is off.
        w.UE(0);
        w.UE(0);
        w.U(1, 0);
        w.U(1, s.scaling);
        if (s.scaling) {
            // Eight presence flags are right for chroma formats 0 to 2; format 3 has twelve.
            // Layouts with scaling here keep chroma at 1. Only lists 0 and 4 can be present, the
            // others get a 0 flag.
            for (int i = 0; i < 8; ++i) {
                const std::vector<int>* deltas = i == 0 ? &s.list0Deltas : i == 4 ? &s.list4Deltas : nullptr;
                w.U(1, deltas && !deltas->empty());
                // An empty vector writes its 0 flag above and no deltas here, which makes the list
                // absent.
                if (deltas)
                    for (int d : *deltas)
                        w.SE(d);
            }
        }
    }
    w.UE(0);
    w.UE(s.pocType);
    if (s.pocType == 0)
        w.UE(2);
    else if (s.pocType == 1) {
        w.U(1, 0);
        w.SE(0);
        w.SE(0);
        w.UE(s.pocCycle);
        // The cap bounds the unit for a huge pocCycle, while 256, one past the permitted maximum,
        // still gets all its offsets. That unit is therefore wrong in its count alone.
        for (uint32_t i = 0; i < s.pocCycle && i < 300; ++i)
            w.SE(1);
    }
    w.UE(1);
    w.U(1, 0);
    w.UE(s.widthMbs - 1);
    w.UE(s.heightMapUnits - 1);
    w.U(1, s.frameMbsOnly);
    if (!s.frameMbsOnly)
        w.U(1, 0);
    // direct_8x8_inference_flag is 1 because the standard requires it when frame_mbs_only_flag is
    // 0.
    w.U(1, 1);
    w.U(1, s.crop);
    if (s.crop) {
        w.UE(s.cropLeft);
        w.UE(s.cropRight);
        w.UE(s.cropTop);
        w.UE(s.cropBottom);
    }
    w.U(1, s.vui);
    if (s.vui) {
        w.U(1, s.aspectIdc >= 0);
        if (s.aspectIdc >= 0) {
            w.U(8, (uint32_t)s.aspectIdc);
            // 255 is Extended_SAR, the one value followed by an explicit width and height.
            if (s.aspectIdc == 255) {
                w.U(16, s.sarW);
                w.U(16, s.sarH);
            }
        }
        // No overscan, video signal type or chroma location information.
        w.U(1, 0);
        w.U(1, 0);
        w.U(1, 0);
        w.U(1, s.timing);
        if (s.timing) {
            w.U(32, s.units);
            w.U(32, s.scale);
            w.U(1, 1);
        }
        // HRD present: the reader stops before it.
        w.U(1, 1);
        // One complete HRD set with a single buffer entry; the 20 one bits are four 5-bit length
        // fields. The four zero flags after it are the VCL HRD, low delay, picture structure and
        // bitstream restriction flags.
        w.UE(0);
        w.U(4, 1);
        w.U(4, 1);
        w.UE(100);
        w.UE(100);
        w.U(1, 1);
        w.U(20, 0xFFFFF);
        w.U(1, 0);
        w.U(1, 0);
        w.U(1, 0);
        w.U(1, 0);
    }
    w.Trailing();
    // Emulation bytes are put in here because Parse strips them again. Zero fields such as a
    // 32-bit tick count of 0 would otherwise form runs that look like start codes.
    return w.Escaped();
}

// One row of the size table. Width and height are compared only when result is Q264_OK; refused
// rows carry 0.
struct SizeCase
{
    const char* what;
    SpsLayout layout;
    int32_t result;
    LONG width, height;
};

// Gives a table row the default layout with a few fields changed. It takes a plain function
// pointer, so the lambdas passed in must not capture anything.
SpsLayout Layout(void (*edit)(SpsLayout&))
{
    SpsLayout s;
    edit(s);
    return s;
}

TEST(ParseSPSNalu, PictureSizesAndRefusals)
{
    const SizeCase cases[] = {
        {"baseline 1080 crop bottom 4", Layout([](SpsLayout& s) {
             // 68 x 16 = 1088 rows, less 4 units of 2 rows, gives 1080. The profile sends no
             // chroma format, so the crop unit comes from the inferred 4:2:0.
             s.profile = 66;
             s.widthMbs = 120;
             s.heightMapUnits = 68;
             s.crop = true;
             s.cropBottom = 4;
         }),
         Q264_OK, 1920, 1080},
        {"interlaced 720x576 crop bottom 2", Layout([](SpsLayout& s) {
             // A map unit covers two macroblock rows when frameMbsOnly is 0: 18 x 2 x 16 = 576.
             // The vertical crop unit doubles too, to 4 rows, so 2 units remove 8 and leave 568.
             s.widthMbs = 45;
             s.heightMapUnits = 18;
             s.frameMbsOnly = 0;
             s.crop = true;
             s.cropBottom = 2;
         }),
         Q264_OK, 720, 568},
        {"monochrome crop units 1 and 1", Layout([](SpsLayout& s) {
             // Monochrome has no chroma grid to align to, so units are single samples: 176 - 3 =
             // 173 and 144 - 3 = 141.
             s.chroma = 0;
             s.crop = true;
             s.cropRight = 3;
             s.cropBottom = 3;
         }),
         Q264_OK, 173, 141},
        {"4:2:2 crop units 2 and 1", Layout([](SpsLayout& s) {
             // 4:2:2 halves chroma across but not down: 176 - 3 x 2 = 170 and 144 - 3 = 141.
             s.profile = 122;
             s.chroma = 2;
             s.crop = true;
             s.cropRight = 3;
             s.cropBottom = 3;
         }),
         Q264_OK, 170, 141},
        {"4:4:4 crop units 1 and 1", Layout([](SpsLayout& s) {
             s.profile = 144;
             s.chroma = 3;
             s.crop = true;
             s.cropLeft = 1;
             s.cropTop = 1;
         }),
         Q264_OK, 175, 143},
        {"unknown chroma_format_idc 7", Layout([](SpsLayout& s) {
             // A format outside 0 to 3 is accepted and cropped in units of 1, giving the same size
             // as monochrome.
             s.chroma = 7;
             s.crop = true;
             s.cropRight = 3;
             s.cropBottom = 3;
         }),
         Q264_OK, 173, 141},
        {"crop to nothing", Layout([](SpsLayout& s) {
             // 88 units of 2 samples are exactly the 176 columns, so the width left is 0. This is
             // the smallest right crop that must be refused.
             s.crop = true;
             s.cropRight = 88;
         }),
         Q264_REFUSED, 0, 0},
        {"crop past the picture", Layout([](SpsLayout& s) {
             s.crop = true;
             s.cropBottom = 0x7FFFFFFF;
         }),
         Q264_REFUSED, 0, 0},
        {"crop that wraps in 32 bits", Layout([](SpsLayout& s) {
             // Each offset times 2 is 2^32, and so is the sum of the two. In 32-bit arithmetic
             // both become 0 and the picture would seem uncropped at 176 wide, so the check needs
             // wider arithmetic.
             s.crop = true;
             s.cropLeft = 0x80000000u;
             s.cropRight = 0x80000000u;
         }),
         Q264_REFUSED, 0, 0},
        {"absurd width", Layout([](SpsLayout& s) { s.widthMbs = 0x10000000u; }), Q264_REFUSED, 0, 0},
        {"width that wraps in 32 bits", Layout([](SpsLayout& s) { s.widthMbs = 0x10000001u; }), Q264_REFUSED, 0, 0},
        {"absurd height", Layout([](SpsLayout& s) {
             // 100000 x 2 x 16 is 3200000 rows: this does not wrap, it is simply far too large.
             s.heightMapUnits = 100000;
             s.frameMbsOnly = 0;
         }),
         Q264_REFUSED, 0, 0},
        {"profile 44", Layout([](SpsLayout& s) { s.profile = 44; }), Q264_REFUSED, 0, 0},
        {"profile 244", Layout([](SpsLayout& s) { s.profile = 244; }), Q264_REFUSED, 0, 0},
        {"id 31", Layout([](SpsLayout& s) { s.id = 31; }), Q264_OK, 176, 144},
        {"id 32", Layout([](SpsLayout& s) { s.id = 32; }), Q264_REFUSED, 0, 0},
        {"poc cycle 255", Layout([](SpsLayout& s) {
             // 255 is the largest cycle length the standard permits; the next case is one past it.
             s.pocType = 1;
             s.pocCycle = 255;
         }),
         Q264_OK, 176, 144},
        {"poc cycle 256", Layout([](SpsLayout& s) {
             s.pocType = 1;
             s.pocCycle = 256;
         }),
         Q264_REFUSED, 0, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        ParseResult p = Parse(BuildSps(c.layout));
        EXPECT_EQ(c.result, p.result);
        if (c.result == Q264_OK) {
            EXPECT_EQ(c.width, p.info.m_nWidth);
            EXPECT_EQ(c.height, p.info.m_nHeight);
            EXPECT_EQ((int32_t)c.layout.id, (int32_t)p.sps.seq_parameter_set_id);
            // These layouts carry no timing information, so the rate is the fallback of 30.
            EXPECT_DOUBLE_EQ(30.0, p.info.m_dFrameRate);
            EXPECT_EQ(0, p.info.m_bHasSampleAspect);
        } else {
            // A refusal must leave no trace: neither a changed description nor a stored set.
            EXPECT_TRUE(InfoUntouched(p.info));
            EXPECT_EQ(0, p.sps.valid);
        }
    }
}

// A null description narrows what is accepted. Profiles 100 and 144 are refused here, while the
// size table has both parsed with a description given.
TEST(ParseSPSNalu, WithoutAStreamDescriptionOnlyBaselineMainAndExtended)
{
    const struct
    {
        uint32_t profile;
        int32_t result;
    } cases[] = {{66, Q264_OK}, {77, Q264_OK}, {88, Q264_OK}, {100, Q264_REFUSED}, {144, Q264_REFUSED}};
    for (const auto& c : cases) {
        SpsLayout s;
        s.profile = c.profile;
        EXPECT_EQ(c.result, Parse(BuildSps(s), false).result) << c.profile;
    }
}

// The rate is time_scale / (2 x num_units_in_tick), since a tick is a field: 50 / (2 x 1) = 25.
// Results outside 0.1 to 100 become 30, and 100 itself is kept. A tick count of 0 gives infinity
// or, with scale 0, not a number; the latter fails every comparison, so a test for "too low or too
// high" alone would let it through. The 29.97 row expects 60000 / 1001 rounded to single precision
// before halving.
TEST(ParseSPSNalu, FrameRatesAndAspectRatios)
{
    const struct
    {
        const char* what;
        uint32_t units, scale;
        int aspectIdc;
        // Explicit ratio, written to the unit only when aspectIdc is 255.
        uint32_t sarW, sarH;
        double rate;
        // Aspect values 0, 17 and 254 name no ratio, so hasSar is 0 for them and both terms are
        // expected to be 0.
        LONG hasSar, sarX, sarY;
    } cases[] = {
        {"25", 1, 50, 2, 0, 0, 25.0, 1, 12, 11},
        {"29.97", 1001, 60000, 16, 0, 0, 59.940059661865234 * 0.5, 1, 2, 1},
        {"500 is out of range", 1, 1000, 0, 0, 0, 30.0, 0, 0, 0},
        {"below 0.1", 1000, 1, 17, 0, 0, 30.0, 0, 0, 0},
        {"infinity", 0, 50, 255, 4, 3, 30.0, 1, 4, 3},
        {"not a number", 0, 0, 13, 0, 0, 30.0, 1, 160, 99},
        {"largest tick values", 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0, 0, 0.5, 1, 1, 1},
        {"100 exactly", 1, 200, 254, 0, 0, 100.0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpsLayout s;
        s.vui = true;
        s.timing = true;
        s.units = c.units;
        s.scale = c.scale;
        s.aspectIdc = c.aspectIdc;
        s.sarW = c.sarW;
        s.sarH = c.sarH;
        ParseResult p = Parse(BuildSps(s));
        ASSERT_EQ(Q264_OK, p.result);
        EXPECT_DOUBLE_EQ(c.rate, p.info.m_dFrameRate);
        EXPECT_EQ(c.hasSar, p.info.m_bHasSampleAspect);
        EXPECT_EQ(c.sarX, p.info.m_nSampleAspectX);
        EXPECT_EQ(c.sarY, p.info.m_nSampleAspectY);
        EXPECT_EQ(c.units, p.sps.vui_seq_parameters.num_units_in_tick);
        EXPECT_EQ(c.scale, p.sps.vui_seq_parameters.time_scale);
        // Reading stops at fixed_frame_rate_flag: the HRD set stays empty.
        EXPECT_EQ(0, p.sps.vui_seq_parameters.nal_hrd_parameters_present_flag);
    }
}

// Follows the fallback chain: an absent list copies the one before it, except that list 3 starts
// the inter group from its own default. List 1 thus gets list 0's default, and list 5 the tens of
// list 4.
TEST(ParseSPSNalu, ScalingListsFallBackAndDefault)
{
    SpsLayout s;
    s.scaling = true;
    s.list0Deltas = {-8};      // nextScale 0 at j = 0: the default
    s.list4Deltas = {2, -10};  // 10, then repeated
    ParseResult p = Parse(BuildSps(s));
    ASSERT_EQ(Q264_OK, p.result);
    EXPECT_EQ(0, memcmp(p.sps.scaling_list_4x4[0], Default_4x4_Intra, 16));
    // State 1 marks a list without entries of its own, whether it signalled the default or was
    // absent; 2 marks a list that was sent.
    EXPECT_EQ(1, p.sps.scaling_list_state[0]);
    EXPECT_EQ(0, memcmp(p.sps.scaling_list_4x4[1], Default_4x4_Intra, 16));
    EXPECT_EQ(0, memcmp(p.sps.scaling_list_4x4[3], Default_4x4_Inter, 16));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(10, p.sps.scaling_list_4x4[4][i]) << i;
    EXPECT_EQ(2, p.sps.scaling_list_state[4]);
    EXPECT_EQ(0, memcmp(p.sps.scaling_list_4x4[5], p.sps.scaling_list_4x4[4], 16));
    // List 5 holds sent values, but copied from list 4, so its state is still 1.
    EXPECT_EQ(1, p.sps.scaling_list_state[5]);
}

TEST(ReadScalingList, EntriesLandInRasterOrder)
{
    // Deltas that give the scan positions 1, 2, 3 ... 16.
    BitWriter w;
    // Deltas are relative to the previous entry and the first to 8, so the first is 1 - 8 = -7 and
    // the others are 1. No entry becomes 0, which would end the list early.
    int last = 8;
    for (int j = 0; j < 16; ++j) {
        w.SE(j + 1 - last);
        last = j + 1;
    }
    w.Trailing();
    Bytes b = w.Bytes();
    H264BitReader r;
    SetUpBitReader(&r, b.data(), (int)b.size());
    uint8_t list[16] = {};
    uint8_t state = 0;
    // The default differs from the values sent, so a wrong fall back to it would show in the
    // comparison below.
    ReadScalingList(&r, list, Default_4x4_Intra, &state);
    EXPECT_EQ(2, state);
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(j + 1, list[ZigZag4x4[j]]) << j;
    EXPECT_EQ(3, list[4]);  // scan position 2 is raster (0, 1)
}

// Cut short or with flipped bits, an SPS is parsed or refused without a read
// past its bytes (the guard page follows the last byte).
TEST(ParseSPSNalu, DamagedUnitsDoNotCrash)
{
    std::vector<Bytes> units;
    for (const std::string& name : H264Fixtures()) {
        std::vector<BYTE> stream;
        if (fixtures::Read(name, &stream))
            units.push_back(FirstSps(stream));
    }
    SpsLayout s;
    s.vui = true;
    s.timing = true;
    s.scaling = true;
    s.list0Deltas = {3, -1, 5};
    units.push_back(BuildSps(s));
    // Requires at least one fixture unit besides the hand-built one.
    ASSERT_GE(units.size(), 2u);
    unsigned seed = 4242;
    auto next = [&seed]() {
        // A fixed seed makes a failure repeatable. The shift drops the low bits, which repeat
        // after short periods in a generator of this kind.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    int parsed = 0;
    for (const Bytes& unit : units) {
        // The cut runs from the empty unit to the whole one; the whole hand-built unit is what
        // guarantees a successful parse for the count at the end.
        for (size_t cut = 0; cut <= unit.size(); ++cut) {
            ParseResult p = Parse(Bytes(unit.begin(), unit.begin() + (long)cut));
            EXPECT_TRUE(p.result == Q264_OK || p.result == Q264_REFUSED) << p.result;
            parsed += p.result == Q264_OK;
        }
        for (int round = 0; round < 200; ++round) {
            Bytes damaged = unit;
            // One to four flips, from byte 1 on, so the header byte and its type stay intact. Two
            // flips can hit the same bit and cancel out.
            int flips = 1 + (int)(next() % 4);
            for (int i = 0; i < flips; ++i)
                damaged[1 + next() % (damaged.size() - 1)] ^= (uint8_t)(1u << (next() % 8));
            ParseResult p = Parse(damaged);
            ASSERT_TRUE(p.result == Q264_OK || p.result == Q264_REFUSED) << p.result;
            // Damage may still leave a valid unit, but anything accepted has to keep within the
            // size and rate limits.
            if (p.result == Q264_OK) {
                EXPECT_GT(p.info.m_nWidth, 0);
                EXPECT_GT(p.info.m_nHeight, 0);
                EXPECT_LE(p.info.m_nWidth, 16384);
                EXPECT_LE(p.info.m_nHeight, 16384);
                EXPECT_TRUE(p.info.m_dFrameRate >= 0.1 && p.info.m_dFrameRate <= 100.0);
            }
        }
    }
    EXPECT_GT(parsed, 0);
}

// Uses one decoder for both units, which Parse cannot do. The width is checked after each one: 10
// for the first, then 19 once the second has replaced it.
TEST(ParseSPSNalu, ALaterUnitWithTheSameIdReplacesTheStoredOne)
{
    H264_DECODER* d = Q264_CreateDecoderObject();
    ASSERT_NE(nullptr, d);
    for (uint32_t width : {11u, 20u}) {
        SpsLayout s;
        s.id = 5;
        s.widthMbs = width;
        Bytes b = BuildSps(s);
        NALU n = {};
        n.buffer = b.data();
        n.length = (int)b.size();
        StripNaluEmulationBytes(&n);
        VideoStreamInfo info;
        ASSERT_EQ(Q264_OK, ParseSPSNalu(d, &n, &info));
        EXPECT_EQ(width - 1, d->SeqParSet[5].pic_width_in_mbs_minus1);
    }
    // Identifier 5 must not have landed in the first slot: sets are stored by identifier, not by
    // arrival.
    EXPECT_EQ(0, d->SeqParSet[0].valid);
    Q264_FreeDecoderObject(d);
}

}  // namespace
