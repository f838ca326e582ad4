/*
 * Drives an H.265 elementary stream parser with table rows, hand-joined units and whole fixture
 * files, and compares what it delivers and announces with known answers. Units cuts a byte stream
 * at its start codes, LoadPieces picks parameter sets and pictures from one fixture, and Cat joins
 * them into small streams that ParseOnce hands to a fresh parser. The file tests feed the same
 * bytes in several chunk sizes and check the result against recorded probe and trace output. Slice
 * classes depend on parameter sets the parser has already read, so a test must parse these first.
 * The damaged-input tests ask merely that parsing goes on without failures and that delivered
 * ranges stay inside the buffers.
 */
#include "CParseH265.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "MissingGuids.h"
#include "ParserDrive.h"
#include "StreamKind.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace {

typedef std::vector<BYTE> Bytes;

// Lower case is the subtype the parser announces. The upper-case one is accepted as the second
// argument of CheckMediaType, as the MediaTypes test shows.
const GUID kH265 = FourccSubtype(MakeFourcc('h', '2', '6', '5'));
const GUID kH265Upper = FourccSubtype(MakeFourcc('H', '2', '6', '5'));

// Built straight on a host, without ParserDrive, so that a test can make single Parse and Reset
// calls and reach the mini parser between them.
class TestH265 : public CParseH265
{
public:
    explicit TestH265(IParserHost* pin) : CParseH265(pin) {}
    void SetState(int state) { m_nState = state; }
    DWORD Flags() const { return m_nFlags; }
};

// Both offsets count from the start of the scanned buffer, so a Unit has a meaning only together
// with that buffer.
struct Unit
{
    size_t prefix;  // offset of the 00 00 01 (or 00 00 00 01)
    size_t header;  // offset of the first NAL header byte
    int type;
};

// Finds units by scanning for 00 00 01. The loop bound keeps b[i + 3] readable, so a start code
// that ends the buffer, with no header byte after it, gives no unit.
std::vector<Unit> Units(const Bytes& b)
{
    std::vector<Unit> units;
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // One zero in front is counted as part of the start code. Further zeros stay at the
            // end of the unit before it.
            size_t prefix = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            // The type is the six bits below the top bit of the first header byte: 0x46 >> 1 is
            // 35, an access unit delimiter, and 0x4E >> 1 is 39, an SEI unit.
            units.push_back(Unit{prefix, i + 3, (b[i + 3] >> 1) & 63});
            // With the loop's own step this moves on by three, to the header byte.
            i += 2;
        }
    }
    return units;
}

// The bytes of unit k, its start code included.
Bytes UnitBytes(const Bytes& b, const std::vector<Unit>& units, size_t k)
{
    // The unit ends at the next prefix, not at the next header, so the next start code is not
    // counted twice and joining neighbouring units gives back the original bytes.
    size_t end = k + 1 < units.size() ? units[k + 1].prefix : b.size();
    return Bytes(b.begin() + units[k].prefix, b.begin() + end);
}

// A missing type gives units.size(), which is no valid index, so callers compare before they use
// the result.
size_t FirstOfType(const std::vector<Unit>& units, int type)
{
    for (size_t k = 0; k < units.size(); ++k)
        if (units[k].type == type)
            return k;
    return units.size();
}

// The length of a unit's start code: 3 or 4.
size_t PrefixLen(const Bytes& unit)
{
    // Expects a unit that begins with its start code, as UnitBytes returns it. The size test comes
    // first and keeps the reads inside short input.
    return unit.size() > 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 ? 4 : 3;
}

// The parts are copied, so a test may alter the result without touching the pieces it came from.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes a single Parse call, which may move the pointer and shorten the length it is given. In
// these tests 0 means that data is delivered and 2 that nothing is yet. The returned pointer often
// points into bytes, so bytes must outlive it; when earlier input was held back, the delivered
// range starts before this payload and lies elsewhere.
int ParseOnce(CBaseParse* parser, Bytes& bytes, BYTE** data = nullptr, LONG* length = nullptr)
{
    BYTE* d = bytes.data();
    LONG n = (LONG)bytes.size();
    LONG sub = -1;
    int r = parser->Parse(&d, &n, &sub);
    if (data)
        *data = d;
    if (length)
        *length = n;
    return r;
}

// The parameter sets (with SEI) and the first pictures of es_hevc.hevc.
struct Pieces
{
    // The unit offsets refer to this buffer, so it is kept beside them.
    Bytes file;
    std::vector<Unit> units;
    // Single units, each with its own start code, so they can be joined in any order without
    // adding separators.
    Bytes vps, sps, pps, idr, p;
};

// Returns false when the fixture can't be read, when a unit type is missing or when no P picture
// follows the key picture. The tests assert on it, because the pieces are incomplete then.
bool LoadPieces(Pieces* pc)
{
    if (!fixtures::Read("es_hevc.hevc", &pc->file))
        return false;
    pc->units = Units(pc->file);
    // In H.265, types 32, 33 and 34 are VPS, SPS and PPS, and 20 is an IDR picture without leading
    // pictures.
    size_t v = FirstOfType(pc->units, 32), s = FirstOfType(pc->units, 33), q = FirstOfType(pc->units, 34);
    size_t i = FirstOfType(pc->units, 20);
    if (v >= pc->units.size() || s >= pc->units.size() || q >= pc->units.size() || i >= pc->units.size())
        return false;
    pc->vps = UnitBytes(pc->file, pc->units, v);
    pc->sps = UnitBytes(pc->file, pc->units, s);
    pc->pps = UnitBytes(pc->file, pc->units, q);
    pc->idr = UnitBytes(pc->file, pc->units, i);
    // The first P picture: a trailing picture whose slice class is 2.
    FakeParserHost host;
    TestH265 parser(&host);
    // Everything in front of the key picture is parsed as the header. This fills the stores
    // without which the slice classes in the loop below could not be told.
    Bytes head(pc->file.begin(), pc->file.begin() + pc->units[i].prefix);
    VideoStreamInfo info;
    if (parser.ParseSequenceHeader(&info, head.data(), (LONG)head.size()) != 0)
        return false;
    for (size_t k = i + 1; k < pc->units.size(); ++k) {
        Bytes u = UnitBytes(pc->file, pc->units, k);
        // GetHevcSliceClass starts at the NAL header, so the 3 or 4 bytes of the start code are
        // skipped.
        size_t h = pc->units[k].header - pc->units[k].prefix;
        // Types 0 to 9 are pictures that are not random access points. The type test comes first,
        // so parameter sets and key pictures never reach the slice parser here.
        if (pc->units[k].type <= 9 && parser.m_miniParser.GetHevcSliceClass(u.data() + h, (LONG)(u.size() - h)) == 2) {
            pc->p = u;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The stream info from the stores

struct StoreCase
{
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*setUp)(CMiniParserH265*);
    // 0 when the stores describe a usable picture, 2 when they are refused. With 2 the fields
    // after it are not compared.
    int result;
    LONG width, height;
    // Compared for exact equality, so a fractional rate is written as the same division, 60000.0 /
    // 1001.0, and not as a rounded decimal.
    double rate;
    LONG sarX, sarY;  // 0: none
};

// A 4:2:0 picture coded with 1088 rows. The window offsets count chroma rows, each two luma rows
// high, so the bottom offset of 4 removes 8 rows: 1088 - 2 * 4 = 1080.
void Base1080(CMiniParserH265* m)
{
    m->m_spsStore.chroma_format_idc = 1;
    m->m_spsStore.pic_width_in_luma_samples = 1920;
    m->m_spsStore.pic_height_in_luma_samples = 1088;
    m->m_spsStore.conformance_window_flag = 1;
    m->m_spsStore.conf_win_bottom_offset = 4;
}

// The rows change the base picture one aspect at a time. 30.0 is the rate expected wherever the
// stores hold no usable timing.
const StoreCase kStoreCases[] = {
    {"1088 cropped by 4 chroma rows", [](CMiniParserH265* m) { Base1080(m); }, 0, 1920, 1080, 30.0, 0, 0},
    {"4:2:2 crops rows one by one",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.chroma_format_idc = 2;
         // 4:2:2 halves the chroma columns but not the rows. Left offset 8 removes 16 columns,
         // 1920 - 16 = 1904, and bottom offset 4 removes just 4 rows, 1088 - 4 = 1084.
         m->m_spsStore.conf_win_left_offset = 8;
     },
     0, 1904, 1084, 30.0, 0, 0},
    {"separate colour planes crop by samples",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.chroma_format_idc = 3;
         // With separate planes the crop unit is one sample in both directions, so the bottom
         // offset of 4 gives 1088 - 4 = 1084.
         m->m_spsStore.separate_colour_plane_flag = 1;
     },
     0, 1920, 1084, 30.0, 0, 0},
    {"VUI timing 50/1",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.vui_timing_info_present_flag = 1;
         m->m_spsStore.vui.vui_num_units_in_tick = 1;
         m->m_spsStore.vui.vui_time_scale = 50;
     },
     0, 1920, 1080, 50.0, 0, 0},
    {"VPS timing before VUI timing",
     [](CMiniParserH265* m) {
         Base1080(m);
         // Both stores carry timing here, 60000/1001 (about 59.94) in the VPS and 50/1 in the VUI.
         // The expected rate shows that the VPS is asked first.
         m->m_vpsStore.vps_timing_info_present_flag = 1;
         m->m_vpsStore.vps_num_units_in_tick = 1001;
         m->m_vpsStore.vps_time_scale = 60000;
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.vui_timing_info_present_flag = 1;
         m->m_spsStore.vui.vui_num_units_in_tick = 1;
         m->m_spsStore.vui.vui_time_scale = 50;
     },
     0, 1920, 1080, 60000.0 / 1001.0, 0, 0},
    {"timing 0/0 (NaN) falls back",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_vpsStore.vps_timing_info_present_flag = 1;
         // 0.0 / 0.0 is NaN, which compares false with any number. A check that merely asks
         // whether the rate is too small or too large would let it through.
         m->m_vpsStore.vps_num_units_in_tick = 0;
         m->m_vpsStore.vps_time_scale = 0;
     },
     0, 1920, 1080, 30.0, 0, 0},
    {"zero ticks (infinity) falls back",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.vui_timing_info_present_flag = 1;
         // 50 divided by 0 ticks is infinity in floating point, which is above zero and so needs
         // an upper bound to be caught.
         m->m_spsStore.vui.vui_num_units_in_tick = 0;
         m->m_spsStore.vui.vui_time_scale = 50;
     },
     0, 1920, 1080, 30.0, 0, 0},
    {"zero time scale falls back",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.vui_timing_info_present_flag = 1;
         m->m_spsStore.vui.vui_num_units_in_tick = 1;
         m->m_spsStore.vui.vui_time_scale = 0;
     },
     0, 1920, 1080, 30.0, 0, 0},
    {"aspect_ratio_idc 1: square, nothing",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.aspect_ratio_info_present_flag = 1;
         // Index 1 stands for 1:1. Square samples are reported as no sample aspect at all, hence 0
         // and 0 in the row.
         m->m_spsStore.vui.aspect_ratio_idc = 1;
     },
     0, 1920, 1080, 30.0, 0, 0},
    {"aspect_ratio_idc 14: 4:3",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.aspect_ratio_info_present_flag = 1;
         m->m_spsStore.vui.aspect_ratio_idc = 14;
     },
     0, 1920, 1080, 30.0, 4, 3},
    {"aspect_ratio_idc 17: reserved, nothing",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.aspect_ratio_info_present_flag = 1;
         // The defined ratios end at index 16, and 17 to 254 are reserved, so this value must not
         // be used to index a table of ratios.
         m->m_spsStore.vui.aspect_ratio_idc = 17;
     },
     0, 1920, 1080, 30.0, 0, 0},
    {"extended SAR",
     [](CMiniParserH265* m) {
         Base1080(m);
         m->m_spsStore.vui_parameters_present_flag = 1;
         m->m_spsStore.vui.aspect_ratio_info_present_flag = 1;
         // 255 means that the ratio is written out in sar_width and sar_height instead of being
         // looked up.
         m->m_spsStore.vui.aspect_ratio_idc = 255;
         m->m_spsStore.vui.sar_width = 5;
         m->m_spsStore.vui.sar_height = 3;
     },
     0, 1920, 1080, 30.0, 5, 3},
    {"cropped to nothing is refused",
     [](CMiniParserH265* m) {
         Base1080(m);
         // 544 chroma rows are 1088 luma rows, which leaves a height of exactly 0.
         m->m_spsStore.conf_win_bottom_offset = 544;
     },
     2, 0, 0, 0, 0, 0},
    {"cropped below nothing (32-bit wrap) is refused",
     [](CMiniParserH265* m) {
         Base1080(m);
         // Twice 0x80000000 is 0 in 32 bits, and so is the sum of both offsets. Arithmetic of that
         // width would see no cropping and accept 1920 columns, so the refusal depends on wider
         // arithmetic or on an earlier check.
         m->m_spsStore.conf_win_left_offset = 0x80000000u;
         m->m_spsStore.conf_win_right_offset = 0x80000000u;
     },
     2, 0, 0, 0, 0, 0},
    {"zero width is refused", [](CMiniParserH265* m) { m->m_spsStore.pic_height_in_luma_samples = 16; }, 2, 0, 0, 0, 0,
     0},
    {"absurd width is refused",
     [](CMiniParserH265* m) {
         Base1080(m);
         // Read as a signed 32-bit number this would be -16, so it has to be refused before it is
         // stored in a LONG.
         m->m_spsStore.pic_width_in_luma_samples = 0xFFFFFFF0u;
     },
     2, 0, 0, 0, 0, 0},
};

TEST(ParseH265Info, FromTheStores)
{
    for (const StoreCase& c : kStoreCases) {
        SCOPED_TRACE(c.what);
        // A new mini parser for each row, so that no field set by one case is left over for the
        // next.
        CMiniParserH265 m;
        // The defaults of a fresh VPS.
        EXPECT_EQ(1u, m.m_vpsStore.vps_num_units_in_tick);
        EXPECT_EQ(30u, m.m_vpsStore.vps_time_scale);
        // Profile 2 and level 93 are put into the VPS store alone, and the stream info is expected
        // to report them from there.
        m.m_vpsStore.profile_tier_level.general_profile_idc = 2;
        m.m_vpsStore.profile_tier_level.general_level_idc = 93;
        m.m_vpsStore.profile_tier_level.general_progressive_source_flag = 1;
        // The stores hold the depth less 8, so 2 stands for the 10 bits expected below.
        m.m_spsStore.bit_depth_luma_minus8 = 2;
        m.m_spsStore.bit_depth_chroma_minus8 = 2;
        c.setUp(&m);
        VideoStreamInfo info;
        // A fatal check: if one row gives the wrong result, the rows after it are not run.
        ASSERT_EQ(c.result, m.HevcSpsToStreamInfo(&info));
        if (c.result != 0)
            continue;
        EXPECT_EQ(c.width, info.m_nWidth);
        EXPECT_EQ(c.height, info.m_nHeight);
        EXPECT_EQ(c.rate, info.m_dFrameRate);
        EXPECT_EQ(c.sarX != 0, info.m_bHasSampleAspect != 0);
        EXPECT_EQ(c.sarX, info.m_nSampleAspectX);
        EXPECT_EQ(c.sarY, info.m_nSampleAspectY);
        EXPECT_EQ(10, info.m_nLumaBitDepth);
        EXPECT_EQ(10, info.m_nChromaBitDepth);
        EXPECT_EQ(1, info.m_bHasProfileLevel);
        EXPECT_EQ(2, info.m_nProfile);
        EXPECT_EQ(93, info.m_nLevel);
        EXPECT_EQ(0, info.m_bInterlaced);
        EXPECT_EQ(0, info.m_bMpeg2Syntax);
    }
}

// ---------------------------------------------------------------------------
// Hand-assembled streams from the units of a fixture

// An access unit delimiter in front of the parameter sets or of a key
// picture opens the same access unit and is delivered with it, also when a
// payload ends inside it.
TEST(ParseH265, AnAccessUnitDelimiterTravelsWithTheAccessUnitItOpens)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    // A four-byte start code, the two header bytes 0x46 0x01 (type 35) and one payload byte, 7
    // bytes together. The split points below count on this layout.
    const Bytes aud = {0, 0, 0, 1, 0x46, 0x01, 0x10};
    // A P picture without parameter sets can't start the stream, so delivery has to begin behind
    // it.
    const Bytes junk = Cat({pc.p});
    Bytes stream = Cat({junk, aud, pc.vps, pc.sps, pc.pps, pc.idr, pc.p});
    // 0 feeds everything at once. Counted from the end of the junk, the others end the first
    // payload after the first header byte (5), after both header bytes (6), after the whole
    // delimiter (7) and two zeros into the start code of the VPS (9).
    for (size_t split :
         {size_t(0), junk.size() + 5, junk.size() + 6, junk.size() + aud.size(), junk.size() + aud.size() + 2}) {
        SCOPED_TRACE(split);
        FakeParserHost host;
        TestH265 parser(&host);
        Bytes delivered;
        BYTE* data;
        LONG length;
        if (split) {
            Bytes first(stream.begin(), stream.begin() + split);
            // Nothing can be delivered yet, but the parser has to hold on to the part of the
            // delimiter it has seen.
            EXPECT_EQ(2, ParseOnce(&parser, first));
        }
        Bytes rest(stream.begin() + split, stream.end());
        ASSERT_EQ(0, ParseOnce(&parser, rest, &data, &length));
        delivered.assign(data, data + length);
        // The delivered range starts at the delimiter although that arrived in the first payload,
        // so held bytes and new ones come out as one run.
        EXPECT_EQ(Bytes(stream.begin() + junk.size(), stream.end()), delivered);
        ASSERT_EQ(1u, host.videoFormats.size());
        // The delimiter is delivered but is not part of the header that goes into the format.
        EXPECT_EQ(Cat({pc.vps, pc.sps, pc.pps}), host.videoFormats[0].header);
    }
    FakeParserHost host;
    TestH265 parser(&host);
    ASSERT_EQ(0, ParseOnce(&parser, stream));
    ASSERT_EQ(S_OK, parser.Reset(1));
    // The same rule when resuming after a discontinuity: the P picture is dropped, and delivery
    // begins at the delimiter and not at the key picture it opens.
    Bytes resume = Cat({pc.p, aud, pc.idr});
    BYTE* data;
    LONG length;
    ASSERT_EQ(0, ParseOnce(&parser, resume, &data, &length));
    EXPECT_EQ(resume.data() + pc.p.size(), data);
}

TEST(ParseH265, StartsAtTheFourByteStartCodeOfTheVps)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    ASSERT_EQ(0, pc.vps[0]);  // 00 00 00 01
    // The junk contains a start code of its own, with an SEI unit behind it, so the parser can't
    // simply start at the first start code it meets.
    Bytes junk = {0x12, 0x34, 0x00, 0x00, 0x01, 0x4E};
    for (int cra = 0; cra < 2; ++cra) {
        SCOPED_TRACE(cra ? "CRA" : "IDR");
        Bytes pic = pc.idr;
        // Changes the type to 21, a CRA picture, and leaves the rest of the slice as it is. The
        // mask 0x81 keeps the two bits of this byte that don't belong to the type: with these
        // clear, 20 << 1 = 0x28 becomes 21 << 1 = 0x2A.
        if (cra)
            pic[PrefixLen(pic)] = (BYTE)((21 << 1) | (pic[PrefixLen(pic)] & 0x81));
        Bytes stream = Cat({junk, pc.vps, pc.sps, pc.pps, pic, pc.p});
        FakeParserHost host;
        TestH265 parser(&host);
        BYTE* data;
        LONG length;
        ASSERT_EQ(0, ParseOnce(&parser, stream, &data, &length));
        EXPECT_EQ(stream.data() + junk.size(), data);
        // The range runs to the end of the payload, so the P picture behind the key picture is
        // delivered by the same call.
        EXPECT_EQ((LONG)(stream.size() - junk.size()), length);
        EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, parser.GetStartKeyFrameFlags());
        EXPECT_EQ((int)CBaseParse::StatePass, parser.GetState());
        ASSERT_EQ(1u, host.videoFormats.size());
        EXPECT_EQ(2, host.videoFormats[0].code);
        EXPECT_EQ(Cat({pc.vps, pc.sps, pc.pps}),
                  Bytes(host.videoFormats[0].header.begin(), host.videoFormats[0].header.end()));
    }
}

TEST(ParseH265, TooFewParameterSetsDropTheCandidate)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    // The VPS is missing, so this candidate fails at its slice. The search must then go on inside
    // the same payload and find the complete header behind it.
    Bytes first = Cat({pc.sps, pc.pps, pc.idr});
    Bytes full = Cat({first, pc.vps, pc.sps, pc.pps, pc.idr, pc.p});
    FakeParserHost host;
    TestH265 parser(&host);
    BYTE* data;
    LONG length;
    ASSERT_EQ(0, ParseOnce(&parser, full, &data, &length));
    EXPECT_EQ(full.data() + first.size(), data);
    // The first slice found was an IDR one as well.
    EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, parser.GetStartKeyFrameFlags());

    FakeParserHost host2;
    // Without a complete header behind it, the same input neither delivers data nor announces a
    // format.
    TestH265 alone(&host2);
    EXPECT_EQ(2, ParseOnce(&alone, first));
    EXPECT_TRUE(host2.videoFormats.empty());
}

TEST(ParseH265, PSliceFirstMarksANonKeyStart)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    // Read the stores first: the class of the P slice needs them.
    FakeParserHost host;
    TestH265 parser(&host);
    Bytes sets = Cat({pc.vps, pc.sps, pc.pps});
    VideoStreamInfo info;
    ASSERT_EQ(0, parser.ParseSequenceHeader(&info, sets.data(), (LONG)sets.size()));
    // The header is complete, so the stream may start although its first slice is a P slice. The
    // flags then record a start without a key picture.
    Bytes stream = Cat({sets, pc.p, pc.p});
    EXPECT_EQ(0, ParseOnce(&parser, stream));
    EXPECT_EQ((DWORD)CBaseParse::StartsWithNonKeyFrame, parser.GetStartKeyFrameFlags());
}

TEST(ParseH265, HeaderCandidateIsBounded)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    // Parameter sets followed by a run without any start code: the candidate
    // is dropped once it is more than about 1 MB long.
    Bytes stream = Cat({pc.vps, pc.sps, pc.pps});
    // 3 << 19 is 1572864 bytes, one and a half times 1 MiB. The filler 0xFF has no zero byte in it
    // and so can't form a start code.
    stream.resize(stream.size() + (3 << 19), 0xFF);
    FakeParserHost host;
    ParserDrive drive(VIDEO_H265, &host);
    const size_t chunk = 65536;
    LONG most = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        drive.Feed(stream.data() + at, (LONG)std::min(chunk, stream.size() - at));
        // The fill level is sampled after each payload, because the buffer may have been emptied
        // again by the time the loop ends.
        most = std::max(most, (LONG)drive.Parser()->m_nUsed);
    }
    // One chunk is allowed on top of the limit, since a payload may be added before the length is
    // tested.
    EXPECT_LE(most, CParseH265::kMaxHeaderCandidate + (LONG)chunk);
    // A few bytes may remain, as the tail of the payload could be the beginning of a start code or
    // header.
    EXPECT_LT(drive.Parser()->m_nUsed, 8);
    EXPECT_TRUE(host.videoFormats.empty());
    // A complete header after it still starts the stream.
    Bytes tail = Cat({pc.vps, pc.sps, pc.pps, pc.idr, pc.p});
    EXPECT_EQ(0, drive.Feed(tail.data(), (LONG)tail.size()));
    EXPECT_EQ(1u, host.videoFormats.size());
}

TEST(ParseH265, DiscontinuityWaitsForAKeyPicture)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    FakeParserHost host;
    TestH265 parser(&host);
    Bytes start = Cat({pc.vps, pc.sps, pc.pps, pc.idr, pc.p});
    ASSERT_EQ(0, ParseOnce(&parser, start));
    ASSERT_EQ(S_OK, parser.Reset(1));
    EXPECT_EQ((int)CBaseParse::StateDiscontinuity, parser.GetState());
    // A P picture is passed over while the stream began with a key picture.
    Bytes p = Cat({pc.p, pc.p});
    // Both pictures are P pictures, so the parser keeps waiting and delivers nothing.
    EXPECT_EQ(2, ParseOnce(&parser, p));
    Bytes cra = pc.idr;
    cra[PrefixLen(cra)] = (BYTE)((21 << 1) | (cra[PrefixLen(cra)] & 0x81));
    // The P picture in front is dropped in the same call that finds the CRA picture, so any key
    // picture ends the wait, not just an IDR one.
    Bytes resume = Cat({pc.p, cra, pc.p});
    BYTE* data;
    LONG length;
    ASSERT_EQ(0, ParseOnce(&parser, resume, &data, &length));
    EXPECT_EQ(resume.data() + pc.p.size(), data);  // at the start code of the CRA picture, all four bytes
    EXPECT_EQ((int)CBaseParse::StatePass, parser.GetState());

    // With parameter sets the search starts over at the start code of the
    // VPS, which is compared.
    ASSERT_EQ(S_OK, parser.Reset(1));
    Bytes again = Cat({pc.p, pc.vps, pc.sps, pc.pps, pc.idr, pc.p});
    ASSERT_EQ(0, ParseOnce(&parser, again, &data, &length));
    EXPECT_EQ(again.data() + pc.p.size(), data);
    // The parameter sets were the same as before, so the second header didn't announce another
    // format.
    EXPECT_EQ(1u, host.videoFormats.size());

    // After a reset the payload is cut to its first start code.
    ASSERT_EQ(S_OK, parser.Reset(0));
    // The two stray bytes are followed by the four-byte start code of the P picture, at offsets 2
    // to 5. The cut is made at 00 00 01, which begins at offset 3, so one leading zero is lost,
    // unlike after a discontinuity. No key picture is needed here either.
    Bytes cut = Cat({Bytes{0x55, 0x66}, pc.p});
    ASSERT_EQ(0, ParseOnce(&parser, cut, &data, &length));
    EXPECT_EQ(cut.data() + 3, data);
}

TEST(ParseH265, SliceClassesAndKeyTests)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    FakeParserHost host;
    TestH265 parser(&host);
    Bytes sets = Cat({pc.vps, pc.sps, pc.pps});
    VideoStreamInfo info;
    ASSERT_EQ(0, parser.ParseSequenceHeader(&info, sets.data(), (LONG)sets.size()));
    CMiniParserH265& m = parser.m_miniParser;
    const size_t at = PrefixLen(pc.idr);
    const BYTE* idr = pc.idr.data() + at;
    EXPECT_EQ(1, m.GetHevcSliceClass(idr, (LONG)(pc.idr.size() - at)));
    EXPECT_EQ(1, m.IsFirstSliceOfHevcPicture(idr, (LONG)(pc.idr.size() - at)));
    // Four bytes are the two header bytes and two bytes of the slice, too few to read the slice
    // type. That gives class 6, and the slice doesn't count as the first of a picture.
    EXPECT_EQ(6, m.GetHevcSliceClass(idr, 4));
    EXPECT_EQ(0, m.IsFirstSliceOfHevcPicture(idr, 4));
    // first_slice_segment_in_pic_flag 0: a later segment of a picture.
    Bytes later = pc.idr;
    // The flag is the top bit of the first byte after the two-byte NAL header, so the mask 0x7F
    // clears it and nothing else.
    later[at + 2] &= 0x7F;
    EXPECT_EQ(3, m.GetHevcSliceClass(later.data() + at, (LONG)(later.size() - at)));
    EXPECT_EQ(0, m.IsFirstSliceOfHevcPicture(later.data() + at, (LONG)(later.size() - at)));

    GuardedBytes g(Cat({pc.p, pc.idr}));
    // The first slice decides: the IDR picture behind the P picture doesn't make this a key frame.
    // The answers are 1 for key, 2 for not key and -1 when there is no slice.
    EXPECT_EQ(2, parser.IsKeyFrame(g.data(), g.data() + g.size()));
    // The two calls use different codes. CheckSyncPoint gives 0 when the buffer opens on a key
    // picture and 1 when it doesn't, so its result must not be read like that of IsKeyFrame.
    EXPECT_EQ(1, parser.CheckSyncPoint(g.data(), (LONG)g.size()));
    GuardedBytes k(Cat({sets, pc.idr}));
    EXPECT_EQ(1, parser.IsKeyFrame(k.data(), k.data() + k.size()));
    EXPECT_EQ(0, parser.CheckSyncPoint(k.data(), (LONG)k.size()));
    // A single SEI unit (0x4E is type 39), so there is a start code but no picture to judge.
    Bytes none = {0, 0, 1, 0x4E, 1, 5, 6};
    EXPECT_EQ(-1, parser.IsKeyFrame(none.data(), none.data() + none.size()));
}

TEST(ParseH265, MediaTypes)
{
    Pieces pc;
    ASSERT_TRUE(LoadPieces(&pc));
    FakeParserHost host;
    TestH265 parser(&host);
    Bytes stream = Cat({pc.vps, pc.sps, pc.pps, pc.idr});
    ASSERT_EQ(0, ParseOnce(&parser, stream));
    ASSERT_EQ(1u, host.videoFormats.size());
    const MediaType& mt = host.videoFormats[0].mt;
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(kH265, mt.subtype);
    EXPECT_EQ(FORMAT_VideoInfo2, mt.formattype);
    EXPECT_TRUE(mt.bTemporalCompression);
    size_t headerLength = pc.vps.size() + pc.sps.size() + pc.pps.size();
    // The format block is the fixed structure followed directly by the parameter sets, start codes
    // included.
    ASSERT_EQ(sizeof(VIDEOINFOHEADER2) + headerLength, mt.cbFormat);
    const VIDEOINFOHEADER2* vi = (const VIDEOINFOHEADER2*)mt.pbFormat;
    EXPECT_EQ(MakeFourcc('h', '2', '6', '5'), vi->bmiHeader.biCompression);
    // 40 is the size of a BITMAPINFOHEADER. biSize also counts the header bytes behind it, so a
    // reader can find their length there.
    EXPECT_EQ(40 + headerLength, vi->bmiHeader.biSize);
    EXPECT_EQ(0, memcmp(mt.pbFormat + sizeof(VIDEOINFOHEADER2), stream.data(), headerLength));

    MediaType out;
    EXPECT_EQ(S_OK, parser.GetMediaType(&mt, 0, &out));
    EXPECT_EQ(kH265, out.subtype);
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, parser.GetMediaType(&mt, 2, &out));
    MediaType upper = mt;
    upper.SetSubtype(&kH265Upper);
    // The check is not symmetric: an upper-case type passes against the parser's lower-case one,
    // but not the other way round, as the last line of this test shows.
    EXPECT_EQ(S_OK, parser.CheckMediaType(&mt, &upper));
    EXPECT_EQ(S_OK, parser.CheckMediaType(&mt, &mt));
    MediaType other = mt;
    other.SetSubtype(&MEDIASUBTYPE_MP4V);
    EXPECT_EQ(E_FAIL, parser.CheckMediaType(&mt, &other));
    EXPECT_NE(S_OK, parser.CheckMediaType(&upper, &mt));
}

// ---------------------------------------------------------------------------
// Files written by ffmpeg, against ffprobe and ffmpeg's header trace

class HevcFile : public ::testing::TestWithParam<const char*>
{};

// Runs one file through the parser in four chunk sizes and asks for the same bytes, format and
// frames each time, then compares the format with the recorded probe data.
TEST_P(HevcFile, SameResultForEveryChunkSize)
{
    const std::string name = GetParam();
    Bytes file;
    ASSERT_TRUE(fixtures::Read(name, &file)) << name;
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    ASSERT_EQ(1u, streams.size());
    const fixtures::ProbeFields& st = streams[0];
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
    std::vector<fixtures::ProbeFrame> frames;
    ASSERT_TRUE(fixtures::ReadFrames(name, &frames));
    std::vector<fixtures::TraceField> trace;
    ASSERT_TRUE(fixtures::ReadTraceHeaders(name, &trace));
    std::vector<Unit> units = Units(file);
    ASSERT_FALSE(units.empty());
    // The file must begin with a start code, since the checks below expect all of it to be
    // delivered and the header to begin at offset 0.
    ASSERT_EQ(0u, units[0].prefix);

    MediaType first;
    VideoStreamInfo info = {};
    // With chunks of 1 byte, each start code and NAL header is split over several payloads. The
    // size 1 has to stay first, because its format is the one the others are compared with.
    for (size_t chunk : {1, 7, 1024, 8192}) {
        SCOPED_TRACE(chunk);
        FakeParserHost host;
        ParserDrive drive(VIDEO_H265, &host);
        ASSERT_EQ(S_OK, drive.CreateResult());
        drive.FeedChunks(file, chunk);
        EXPECT_EQ(0, drive.failures);
        EXPECT_EQ(0, drive.rebuilds);
        EXPECT_EQ(0, drive.unexpected);
        EXPECT_TRUE(drive.rangesInside);
        EXPECT_TRUE(file == drive.delivered);
        ASSERT_EQ(1u, host.videoFormats.size());
        const MediaType& mt = host.videoFormats[0].mt;
        if (chunk == 1) {
            first = mt;
            info = host.videoFormats[0].info;
        } else {
            EXPECT_TRUE(first == mt);
            // Fatal, because the memcmp below reads this many bytes from both blocks.
            ASSERT_EQ(first.cbFormat, mt.cbFormat);
            EXPECT_EQ(0, memcmp(first.pbFormat, mt.pbFormat, mt.cbFormat));
        }
        EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, drive.Parser()->GetStartKeyFrameFlags());

        // Access units against ffprobe's packets, key frames against them and
        // the decoded frames.
        FrameSplit split = SplitFrames(drive.Parser(), drive.delivered);
        // Fatal as well, because the loop below uses the packet index on the split sizes and keys.
        ASSERT_EQ(packets.size(), split.sizes.size());
        EXPECT_EQ(frames.size(), split.sizes.size());
        size_t keys = 0, probeKeys = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].size, split.sizes[i]) << "frame " << i;
            EXPECT_EQ(packets[i].keyFrame, split.keys[i]) << "frame " << i;
            keys += split.keys[i];
        }
        for (const fixtures::ProbeFrame& f : frames)
            probeKeys += f.keyFrame;
        // Just the number of key frames is compared here, as decoded frames are listed in display
        // order and packets in stream order.
        EXPECT_EQ(probeKeys, keys);
        // All access units but the last, which nothing ends, are measured.
        LONG tick = FrameDuration90k(host.videoFormats[0].info.m_dFrameRate);
        // With n access units the parser has measured n - 1. The cast makes the multiplication 64
        // bits wide.
        EXPECT_EQ((LONGLONG)(split.sizes.size() - 1) * tick, drive.duration);

        // The class of each picture's first slice against the traced slice_type.
        if (chunk == 8192) {
            std::vector<int64_t> traced;
            for (const fixtures::TraceField& f : trace)
                if (f.hasValue && f.name == "slice_type")
                    traced.push_back(f.value);
            std::vector<int64_t> read;
            for (const Unit& u : units) {
                // Keeps the pictures of types 0 to 9 and 19 to 21, that is both IDR types and CRA.
                if (u.type > 9 && (u.type < 19 || u.type > 21))
                    continue;
                GuardedBytes g(file.data() + u.header, file.size() - u.header);
                int cls =
                    static_cast<CParseH265*>(drive.Parser())->m_miniParser.GetHevcSliceClass(g.data(), (LONG)g.size());
                // Translates the classes into the slice_type numbers of H.265, where 2 is I, 1 is
                // P and 0 is B. Any other class becomes -1, which can't match a traced value.
                read.push_back(cls == 1 ? 2 : cls == 2 ? 1 : cls == 3 ? 0 : -1);
            }
            EXPECT_EQ(traced, read);
            std::vector<int64_t> types;
            for (const fixtures::ProbeFrame& f : frames)
                types.push_back(f.pictType == 'I' ? 2 : f.pictType == 'P' ? 1 : 0);
            // Frames come in display order and slices in stream order, so both lists are sorted
            // before they are compared. The comparison with the trace needs stream order and so
            // has to stand above this.
            std::sort(types.begin(), types.end());
            std::sort(read.begin(), read.end());
            EXPECT_EQ(types, read);
        }
    }

    const VIDEOINFOHEADER2* vi = (const VIDEOINFOHEADER2*)first.pbFormat;
    ASSERT_GE(first.cbFormat, sizeof(VIDEOINFOHEADER2));
    EXPECT_EQ(kH265, first.subtype);
    EXPECT_EQ(st.GetInt("width"), vi->bmiHeader.biWidth);
    EXPECT_EQ(st.GetInt("height"), vi->bmiHeader.biHeight);
    size_t slice = 0;
    // Slice units have types up to 21 here, while parameter sets and SEI units lie above, so this
    // stops at the first picture.
    while (slice < units.size() && units[slice].type > 21)
        ++slice;
    ASSERT_LT(slice, units.size());
    Bytes header(first.pbFormat + sizeof(VIDEOINFOHEADER2), first.pbFormat + first.cbFormat);
    // The header reaches to the 00 00 01 of the first slice, so any other unit between the
    // parameter sets and that slice is part of it too.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + units[slice].header - 3), header);

    EXPECT_EQ(st.GetInt("width"), info.m_nWidth);
    EXPECT_EQ(st.GetInt("height"), info.m_nHeight);
    std::string rate = st.Get("r_frame_rate");
    size_t slash = rate.find('/');
    ASSERT_NE(std::string::npos, slash);
    // The recorded rate is a fraction in text form: "30000/1001" is split at the slash and gives
    // about 29.97.
    EXPECT_DOUBLE_EQ(std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1)), info.m_dFrameRate);
    std::string sar = st.Get("sample_aspect_ratio");
    if (sar == "1:1" || sar.empty()) {
        // Square samples may be reported as no aspect at all or as two equal numbers.
        EXPECT_TRUE(!info.m_bHasSampleAspect || info.m_nSampleAspectX == info.m_nSampleAspectY);
    } else {
        EXPECT_EQ(1, info.m_bHasSampleAspect);
        // Compared as text, so a ratio has to be reported in the same terms as the probe's,
        // without reducing it first.
        EXPECT_EQ(sar, std::to_string(info.m_nSampleAspectX) + ":" + std::to_string(info.m_nSampleAspectY));
    }
    EXPECT_EQ(1, info.m_bHasProfileLevel);
    EXPECT_EQ(fixtures::TraceValue(trace, "general_profile_idc"), info.m_nProfile);
    EXPECT_EQ(fixtures::TraceValue(trace, "general_level_idc"), info.m_nLevel);
    EXPECT_EQ(st.GetInt("level"), info.m_nLevel);
    EXPECT_EQ(fixtures::TraceValue(trace, "bit_depth_luma_minus8") + 8, info.m_nLumaBitDepth);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HevcFile, ::testing::Values("es_hevc.hevc", "es_hevc_1080.hevc"));

// ---------------------------------------------------------------------------
// Damaged input

Bytes Damage(const Bytes& bytes, unsigned seed, size_t flips)
{
    // Works on a copy. The numbers come from the seed through unsigned arithmetic, which wraps in
    // a defined way, so a failing seed gives the same damage again.
    Bytes out = bytes;
    unsigned state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a short period, so they are dropped before
        // the remainders are taken.
        return state >> 8;
    };
    for (size_t i = 0; i < flips && !out.empty(); ++i) {
        size_t at = next() % out.size();
        switch (next() % 3) {
        // Zeros and ones are written often because start codes are made of them: this breaks
        // existing ones and creates false ones.
        case 0: out[at] = 0; break;
        case 1: out[at] = 1; break;
        // The mask is between 1 and 255, never 0, so this case does change the byte.
        default: out[at] ^= (BYTE)(1 + next() % 255); break;
        }
    }
    return out;
}

// Nothing is expected about what comes out, since damaged input has no right answer; the checks
// cover failures and the bounds of the delivered ranges.
void DriveDamaged(const Bytes& bytes, size_t chunk, int resetEvery, const std::string& what)
{
    FakeParserHost host;
    ParserDrive drive(VIDEO_H265, &host);
    drive.FeedChunks(bytes, chunk, true, resetEvery);
    EXPECT_EQ(0, drive.failures) << what;
    EXPECT_TRUE(drive.rangesInside) << what;
    GuardedBytes whole(bytes);
    CBaseParse* parser = drive.Parser();
    // These results are ignored on purpose of the same rule: the calls just have to return. They
    // come after the feeding, so they run with whatever the damaged parameter sets left in the
    // stores.
    parser->IsKeyFrame(whole.data(), whole.data() + whole.size());
    parser->CheckSyncPoint(whole.data(), (LONG)whole.size());
    SplitFrames(parser, bytes);
}

TEST(ParseH265Damaged, TruncatedFiles)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_hevc.hevc", &file));
    std::vector<Unit> units = Units(file);
    // The small lengths end inside or just behind the first start code and NAL header. Length 0
    // tests an empty stream.
    std::vector<size_t> cuts = {0, 1, 4, 5, 8, 9, 12, 20, file.size() / 2, file.size() - 1};
    for (size_t k = 0; k < units.size() && k < 6; ++k) {
        // Cuts right behind the two header bytes, and five bytes later, inside the fields of each
        // of the first six units.
        cuts.push_back(units[k].header + 2);
        cuts.push_back(units[k].header + 7);
    }
    for (size_t n : cuts) {
        // An offset a few bytes past a header may lie beyond the end of the file, so it is limited
        // to the file size.
        Bytes cut(file.begin(), file.begin() + std::min(n, file.size()));
        for (size_t chunk : {1, 7, 1024, 8192})
            DriveDamaged(cut, chunk, 0, "cut at " + std::to_string(n) + ", chunks of " + std::to_string(chunk));
    }
}

TEST(ParseH265Damaged, RandomFlipsAndResets)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_hevc.hevc", &file));
    for (unsigned seed = 1; seed <= 4; ++seed) {
        // About one byte in 300 is hit over the whole file.
        Bytes bad = Damage(file, seed, file.size() / 300);
        // Damage the parameter sets as well.
        Bytes head = Damage(Bytes(file.begin(), file.begin() + std::min<size_t>(file.size(), 4700)), seed + 50, 12);
        // The front part was damaged from the original file, so copying it replaces the earlier
        // damage there: the first 4700 bytes carry just their own 12 hits.
        std::copy(head.begin(), head.end(), bad.begin());
        for (size_t chunk : {7, 1024, 8192}) {
            std::string what = "seed " + std::to_string(seed) + ", chunks of " + std::to_string(chunk);
            DriveDamaged(bad, chunk, 0, what);
            // The same damaged bytes again with resets in between, so that a reset can fall in the
            // middle of a header or unit.
            DriveDamaged(bad, chunk, chunk < 1024 ? 997 : 3, what + " with resets");
        }
    }
}

}  // namespace
