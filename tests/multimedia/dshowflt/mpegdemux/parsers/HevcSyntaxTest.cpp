/*
 * Checks the HEVC bit reader and the parsers of video, sequence and picture parameter sets and
 * slice segment headers against field traces of real streams, hand-written bit patterns, and cut
 * or bit-flipped parameter sets. For real streams, Units cuts the file at its start codes, Read
 * sends each parameter set to its parser, and the results collect in one Stores object. Slice
 * headers are then parsed against the SPS and PPS held there, so parameter sets have to be read
 * before the slices that use them. The bytes under test are copied into GuardedBytes first, so
 * that a read past the end faults.
 */
#include "HevcSyntax.h"
#include "BitWriter.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(HevcBitReader, EmulationBytesAndTheEnd)
{
    // first32 and next8 are two reads in a row from one reader. Bits missing at the end read as
    // zeros: the single byte AB gives AB000000, then 0. In the fourth case both 03 bytes are
    // dropped, which leaves 01 00 00 00 00 02 7F, so the second read gives the fifth byte, 00.
    const struct
    {
        Bytes data;
        uint32_t first32;
        uint32_t next8;
    } cases[] = {
        {{0x01, 0x00, 0x00, 0x03, 0x01}, 0x01000001u, 0},
        {{0x01, 0x00, 0x00, 0x03}, 0x01000000u, 0},  // the 03 ends the unit
        {{0x00, 0x00, 0x03, 0x01}, 0x00000301u, 0},  // leading zeros do not count
        {{0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02, 0x7F}, 0x01000000u, 0x00},
        {{0x01, 0x00, 0x00, 0x00, 0x03, 0x04}, 0x01000000u, 0x03},  // three zeros: 03 kept
        {{0xAB}, 0xAB000000u, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        GuardedBytes g(c.data.data(), c.data.size());
        HevcBitReader r(g.data(), g.data() + g.size());
        EXPECT_EQ(c.first32, r.ReadBits(32)) << c.data.size();
        EXPECT_EQ(c.next8, r.ReadBits(8)) << c.data.size();
        // A request for more than 32 bits gives 0 and is not cut down to 32. The fourth case shows
        // it, since 02 7F is still unread there.
        EXPECT_EQ(0u, r.ReadBits(33));
    }
    // Two dropped bytes leave exactly six: 01 00 00 00 00 02. The reads of 32, 8 and 8 bits use
    // them all up, so the next bit is a 0 from beyond the end and AtEnd must hold.
    const uint8_t skip[] = {0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02};
    GuardedBytes g(skip, sizeof(skip));
    HevcBitReader r(g.data(), g.data() + g.size());
    EXPECT_EQ(0x01000000u, r.ReadBits(32));
    EXPECT_EQ(0x00u, r.ReadBits(8));
    EXPECT_EQ(0x02u, r.ReadBits(8));
    EXPECT_EQ(0u, r.ReadBit());
    EXPECT_TRUE(r.AtEnd());
}

TEST(HevcBitReader, ExpGolombCodes)
{
    // The last value, 0xFFFFFFFE, is the largest that 31 leading zeros can code: value plus one is
    // 0xFFFFFFFF, a full 32 bits. One more zero is the failure tested further down.
    const struct
    {
        std::vector<uint32_t> ue;
    } cases[] = {{{0, 7, 1, 2, 3, 4, 255, 65535, 0xFFFFFFFEu}}};
    BitWriter w;
    for (uint32_t v : cases[0].ue)
        w.UE(v);
    // Signed codes map onto unsigned ones, positive v to 2v - 1 and the others to -2v: 2 is
    // written as 3, -2 as 4 and -100000 as 200000. The pair 2 and -2 catches a swapped sign.
    w.SE(2);
    w.SE(-2);
    w.SE(-100000);
    w.Trailing();
    // Long codes hold long runs of zero bits, so the bytes are escaped as in a NAL unit and the
    // reader has to undo that while it decodes.
    Bytes b = w.Escaped();
    GuardedBytes g(b.data(), b.size());
    HevcBitReader r(g.data(), g.data() + g.size());
    for (uint32_t v : cases[0].ue)
        EXPECT_EQ(v, r.ReadUE());
    EXPECT_EQ(2, r.ReadSE());
    EXPECT_EQ(-2, r.ReadSE());
    EXPECT_EQ(-100000, r.ReadSE());

    // 32 zero bits before the first 1: a failed read that ends the unit.
    const uint8_t longCode[] = {0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF};
    GuardedBytes lg(longCode, sizeof(longCode));
    HevcBitReader lr(lg.data(), lg.data() + lg.size());
    // The 0 returned here cannot be told from a coded 0, so a caller has to ask AtEnd. The reader
    // gives up the rest of the unit: the following 8 bits read as 0 although FF bytes remain.
    EXPECT_EQ(0u, lr.ReadUE());
    EXPECT_TRUE(lr.AtEnd());
    EXPECT_EQ(0u, lr.ReadBits(8));
    // Zeros up to the end: the count stops there.
    const uint8_t zeros[] = {0x00, 0x00};
    GuardedBytes zg(zeros, sizeof(zeros));
    HevcBitReader zr(zg.data(), zg.data() + zg.size());
    // The value is left unchecked; what counts is that the search for a 1 bit stops at the end of
    // the data.
    zr.ReadUE();
    EXPECT_TRUE(zr.AtEnd());
}

// NAL units of an Annex B stream: header first, emulation bytes in place.
struct Unit
{
    // The six-bit nal_unit_type from the first header byte: 0x42 gives (0x42 >> 1) & 63 = 33, an
    // SPS. The header stays in bytes, so a parser has to start two bytes in.
    int type;
    Bytes bytes;
};

// Each unit runs from behind its 00 00 01 to the next start code or the end of the stream. Bytes
// before the first start code are skipped, and a stream without one gives an empty list.
std::vector<Unit> Units(const std::vector<BYTE>& s)
{
    std::vector<Unit> out;
    size_t n = s.size(), i = 0;
    auto startAt = [&](size_t p) { return p + 2 < n && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1; };
    while (i < n && !startAt(i))
        ++i;
    while (i < n) {
        size_t begin = i + 3, end = begin;
        while (end < n && !startAt(end))
            ++end;
        size_t last = end;
        // Zeros in front of a following start code belong to the byte stream, such as the first 00
        // of a four-byte start code, and not to the unit. The last unit has no start code after it
        // and keeps its bytes as they are.
        while (last > begin && s[last - 1] == 0 && end < n)
            --last;
        // Anything shorter than the two-byte NAL header is dropped. Read relies on this when it
        // adds 2 to the data pointer.
        if (last - begin >= 2)
            out.push_back({(s[begin] >> 1) & 63, Bytes(s.begin() + (long)begin, s.begin() + (long)last)});
        i = end;
    }
    return out;
}

// Gives the values in trace order, repeats included, so that they can be compared with a list
// gathered slice by slice. Fields without a value are left out.
std::vector<int64_t> AllValues(const std::vector<fixtures::TraceField>& t, const char* name)
{
    std::vector<int64_t> out;
    for (const fixtures::TraceField& f : t)
        if (f.hasValue && f.name == name)
            out.push_back(f.value);
    return out;
}

// Holds the latest parameter set of each type; a later one of the same type is parsed over the
// earlier. The members start zeroed because the destructor resets the VPS and PPS even if none was
// ever parsed.
struct Stores
{
    HevcVpsStore vps = {};
    HevcSpsStore sps = {};
    HevcPpsStore pps = {};
    ~Stores()
    {
        ResetHevcVps(&vps);
        ResetHevcPps(&pps);
    }
};

// The unit needs at least its two header bytes; with exactly two, the parser gets an empty
// payload. Types other than 32 (VPS), 33 (SPS) and 34 (PPS) give S_FALSE, which is 1 and so fails
// a comparison with 0.
HRESULT Read(const Unit& u, Stores* st)
{
    GuardedBytes g(u.bytes.data(), u.bytes.size());
    HevcBitReader r(g.data() + 2, g.data() + g.size());
    switch (u.type) {
    case 32: return ParseHevcVPS(&r, &st->vps);
    case 33: return ParseHevcSPS(&r, &st->sps);
    case 34: return ParseHevcPPS(&r, &st->pps);
    default: return S_FALSE;
    }
}

TEST(HevcSyntax, FixtureAgreesWithTheHeaderTrace)
{
    int checked = 0;
    for (const std::string& name : fixtures::List()) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".hevc") != 0)
            continue;
        SCOPED_TRACE(name);
        ++checked;
        std::vector<BYTE> stream;
        ASSERT_TRUE(fixtures::Read(name, &stream));
        std::vector<fixtures::TraceField> t;
        ASSERT_TRUE(fixtures::ReadTraceHeaders(name, &t));
        std::unique_ptr<Stores> st(new Stores);
        ResetHevcVps(&st->vps);
        std::vector<int64_t> sliceTypes, firstFlags;
        // Stream order matters: a slice header's field lengths and optional fields depend on the
        // SPS and PPS read before it.
        for (const Unit& u : Units(stream)) {
            if (u.type >= 32 && u.type <= 34) {
                ASSERT_EQ(0, Read(u, st.get()));
                continue;
            }
            // What passes is 0 to 9 and 16 to 21, the slice segments. The gap from 10 to 15 and
            // the types from 22 to 31 are reserved, and those above 34 are not slices.
            if (u.type > 21 || (u.type > 9 && u.type < 16))
                continue;
            GuardedBytes g(u.bytes.data(), u.bytes.size());
            HevcBitReader r(g.data() + 2, g.data() + g.size());
            HevcSliceHeader h;
            ASSERT_EQ(0, ParseHevcSliceSegmentHeader(&r, &h, u.type, &st->sps, &st->pps));
            firstFlags.push_back(h.first_slice_segment_in_pic_flag);
            sliceTypes.push_back(h.slice_type);
        }
        // The stores now hold the last parameter sets of the stream, while the trace is asked for
        // one value per name. A fixture whose repeated parameter sets differ would not suit this
        // comparison.
        const HevcSpsStore& s = st->sps;
        EXPECT_EQ(fixtures::TraceValue(t, "vps_max_sub_layers_minus1"), st->vps.vps_max_sub_layers_minus1);
        EXPECT_EQ(fixtures::TraceValue(t, "general_profile_idc"), st->vps.profile_tier_level.general_profile_idc);
        EXPECT_EQ(fixtures::TraceValue(t, "general_level_idc"), st->vps.profile_tier_level.general_level_idc);
        EXPECT_EQ(fixtures::TraceValue(t, "general_progressive_source_flag"),
                  st->vps.profile_tier_level.general_progressive_source_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "vps_timing_info_present_flag"), st->vps.vps_timing_info_present_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "vps_extension_flag"), st->vps.vps_extension_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "chroma_format_idc"), s.chroma_format_idc);
        EXPECT_EQ(fixtures::TraceValue(t, "pic_width_in_luma_samples"), s.pic_width_in_luma_samples);
        EXPECT_EQ(fixtures::TraceValue(t, "pic_height_in_luma_samples"), s.pic_height_in_luma_samples);
        EXPECT_EQ(fixtures::TraceValue(t, "conformance_window_flag"), s.conformance_window_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "conf_win_bottom_offset", 0), s.conf_win_bottom_offset);
        EXPECT_EQ(fixtures::TraceValue(t, "bit_depth_luma_minus8"), s.bit_depth_luma_minus8);
        EXPECT_EQ(fixtures::TraceValue(t, "log2_max_pic_order_cnt_lsb_minus4"), s.log2_max_pic_order_cnt_lsb_minus4);
        EXPECT_EQ(fixtures::TraceValue(t, "log2_diff_max_min_luma_coding_block_size"),
                  s.log2_diff_max_min_luma_coding_block_size);
        EXPECT_EQ(fixtures::TraceValue(t, "num_short_term_ref_pic_sets"), s.num_short_term_ref_pic_sets);
        EXPECT_EQ(fixtures::TraceValue(t, "vui_parameters_present_flag"), s.vui_parameters_present_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "aspect_ratio_idc", 0), s.vui.aspect_ratio_idc);
        EXPECT_EQ(fixtures::TraceValue(t, "sar_width", 0), s.vui.sar_width);
        EXPECT_EQ(fixtures::TraceValue(t, "sar_height", 0), s.vui.sar_height);
        EXPECT_EQ(fixtures::TraceValue(t, "conf_win_left_offset", 0), s.conf_win_left_offset);
        EXPECT_EQ(fixtures::TraceValue(t, "conf_win_right_offset", 0), s.conf_win_right_offset);
        EXPECT_EQ(fixtures::TraceValue(t, "conf_win_top_offset", 0), s.conf_win_top_offset);
        EXPECT_EQ(fixtures::TraceValue(t, "log2_min_luma_coding_block_size_minus3"),
                  s.log2_min_luma_coding_block_size_minus3);
        EXPECT_EQ(fixtures::TraceValue(t, "amp_enabled_flag"), s.amp_enabled_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "sample_adaptive_offset_enabled_flag"),
                  s.sample_adaptive_offset_enabled_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "strong_intra_smoothing_enabled_flag"),
                  s.strong_intra_smoothing_enabled_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "vui_num_units_in_tick", 0), s.vui.vui_num_units_in_tick);
        EXPECT_EQ(fixtures::TraceValue(t, "vui_time_scale", 0), s.vui.vui_time_scale);
        EXPECT_EQ(fixtures::TraceValue(t, "bitstream_restriction_flag"), s.vui.bitstream_restriction_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "sps_extension_present_flag"), s.sps_extension_present_flag);
        const HevcPpsStore& p = st->pps;
        EXPECT_EQ(fixtures::TraceValue(t, "num_extra_slice_header_bits"), p.num_extra_slice_header_bits);
        EXPECT_EQ(fixtures::TraceValue(t, "init_qp_minus26"), p.init_qp_minus26);
        EXPECT_EQ(fixtures::TraceValue(t, "tiles_enabled_flag"), p.tiles_enabled_flag);
        EXPECT_EQ(fixtures::TraceValue(t, "log2_parallel_merge_level_minus2"), p.log2_parallel_merge_level_minus2);
        EXPECT_EQ(fixtures::TraceValue(t, "slice_segment_header_extension_present_flag"),
                  p.slice_segment_header_extension_present_flag);
        // Comparing whole lists also checks the number and order of the slices, so a unit that
        // Units loses or splits shows up here.
        EXPECT_EQ(AllValues(t, "first_slice_segment_in_pic_flag"), firstFlags);
        EXPECT_EQ(AllValues(t, "slice_type"), sliceTypes);
        // IDR slices carry no picture order count LSBs. One slice more than there are LSB fields
        // therefore means exactly one IDR slice in the fixture; a stream with several would fail
        // here.
        EXPECT_EQ(AllValues(t, "slice_pic_order_cnt_lsb").size() + 1, sliceTypes.size());
    }
    // Without this, a fixture folder lacking .hevc files would pass with nothing compared.
    EXPECT_GE(checked, 2);
}

TEST(HevcSyntax, SliceAddressLengthOfA1080SpsWith64x64Blocks)
{
    // The fields are written in SPS syntax order without a NAL header, so the reader below starts
    // at the first byte. One field too many or too few shifts everything after it.
    BitWriter w;
    w.U(4, 0);
    w.U(3, 0);
    w.U(1, 1);
    w.U(2, 0);
    w.U(1, 0);
    w.U(5, 1);
    w.U(32, 0x60000000u);
    w.U(4, 0x9);
    w.U(32, 0);
    w.U(12, 0);
    w.U(8, 120);
    w.UE(0);  // sps_seq_parameter_set_id
    w.UE(1);  // chroma_format_idc
    w.UE(1920);
    w.UE(1088);
    w.U(1, 1);  // conformance window
    w.UE(0);
    w.UE(0);
    w.UE(0);
    // The bottom offset counts in chroma rows, two luma rows each in 4:2:0: 1088 - 4 * 2 = 1080.
    w.UE(4);
    w.UE(0);
    w.UE(0);
    w.UE(4);
    w.U(1, 1);
    w.UE(4);
    w.UE(0);
    w.UE(0);
    w.UE(0);  // log2_min_luma_coding_block_size_minus3: 8
    w.UE(3);  // CTB 64
    w.UE(0);
    w.UE(3);
    w.UE(1);
    w.UE(1);
    w.U(1, 0);
    w.U(1, 0);
    w.U(1, 1);
    w.U(1, 0);
    w.UE(2);  // two short-term sets, the second predicted from the first
    // Set 0 has two negative pictures and one positive. Distances are coded minus one, each from
    // the picture before: 0 gives -1, then 1 gives -1 - 2 = -3, and on the positive side 0 gives
    // +1. A flag marking the picture as used follows each distance.
    w.UE(2);
    w.UE(1);
    w.UE(0);
    w.U(1, 1);
    w.UE(1);
    w.U(1, 1);
    w.UE(0);
    w.U(1, 1);
    w.U(1, 1);
    w.U(1, 1);
    w.UE(0);  // inter prediction, delta_rps_sign 1, abs_delta_rps_minus1 0
    // One used flag for each of the three pictures of set 0 and a fourth for the added picture at
    // deltaRps itself. As all are 1, no use_delta_flag follows any of them.
    w.U(1, 1);
    w.U(1, 1);
    w.U(1, 1);
    w.U(1, 1);
    w.U(1, 0);
    w.U(1, 1);
    w.U(1, 1);
    w.U(1, 0);  // no VUI
    w.U(1, 0);
    w.Trailing();
    Bytes b = w.Escaped();
    GuardedBytes g(b.data(), b.size());
    HevcBitReader r(g.data(), g.data() + g.size());
    std::unique_ptr<HevcSpsStore> s(new HevcSpsStore);
    ASSERT_EQ(0, ParseHevcSPS(&r, s.get()));
    EXPECT_EQ(1920u, s->pic_width_in_luma_samples);
    EXPECT_EQ(4u, s->conf_win_bottom_offset);
    // The address needs enough bits for 510 blocks: 2^8 = 256 is too few and 2^9 = 512 is enough,
    // hence 9.
    EXPECT_EQ(9, s->slice_segment_address_length);  // 30 x 17 = 510 CTBs
    ASSERT_EQ(2, s->num_short_term_ref_pic_sets);
    const HevcShortTermRps& a = s->st_ref_pic_set[0];
    EXPECT_EQ(2, a.NumNegativePics);
    EXPECT_EQ(-1, a.DeltaPocS0[0]);
    EXPECT_EQ(-3, a.DeltaPocS0[1]);
    EXPECT_EQ(1, a.DeltaPocS1[0]);
    // deltaRps = -1 applied to {-1, -3, +1} and the new -1 picture.
    const HevcShortTermRps& p = s->st_ref_pic_set[1];
    EXPECT_EQ(1, p.inter_ref_pic_set_prediction_flag);
    EXPECT_EQ(3, p.NumNegativePics);
    EXPECT_EQ(-1, p.DeltaPocS0[0]);  // +1 - 1 is 0: dropped; then deltaRps itself
    EXPECT_EQ(-2, p.DeltaPocS0[1]);
    EXPECT_EQ(-4, p.DeltaPocS0[2]);
    // Shifted by -1, the distances -1, -3 and +1 become -2, -4 and 0, and none of them is above 0.
    EXPECT_EQ(0, p.NumPositivePics);
    EXPECT_EQ(1, s->sps_temporal_mvp_enabled_flag);
}

TEST(HevcSyntax, CountsBeyondTheStoresAreClipped)
{
    // A slice-header set predicted with a delta_idx reaching before set 0,
    // and a PPS with absurd tile counts.
    BitWriter w;
    w.U(1, 1);  // inter_ref_pic_set_prediction_flag
    // Only a set in a slice header codes this field. For index 1 the reference would be set 1 -
    // (200 + 1) = -200.
    w.UE(200);  // delta_idx_minus1
    w.U(1, 0);
    w.UE(5);
    for (int i = 0; i < 40; ++i)
        w.U(1, 1);
    w.Trailing();
    Bytes b = w.Escaped();
    GuardedBytes g(b.data(), b.size());
    HevcBitReader r(g.data(), g.data() + g.size());
    std::unique_ptr<HevcSpsStore> s(new HevcSpsStore());
    // The call below passes index 1, equal to this count, which is what marks the set as one from
    // a slice header. Set 0 is filled by hand as the only real reference.
    s->num_short_term_ref_pic_sets = 1;
    s->st_ref_pic_set[0].NumNegativePics = 1;
    s->st_ref_pic_set[0].DeltaPocS0[0] = -1;
    s->st_ref_pic_set[0].NumDeltaPocs = 1;
    ASSERT_EQ(0, ParseHevcShortTermRefPicSet(&r, s->st_ref_pic_set, 1, s.get()));
    // The coded value is kept as read; the bound applies to the number of pictures derived from
    // it.
    EXPECT_EQ(200, s->st_ref_pic_set[1].delta_idx_minus1);
    EXPECT_LE(s->st_ref_pic_set[1].NumDeltaPocs, 2 * HEVC_MAX_RPS_PICS);

    BitWriter pw;
    pw.UE(0);
    pw.UE(0);
    pw.U(1, 0);
    pw.U(1, 0);
    pw.U(3, 0);
    pw.U(1, 0);
    pw.U(1, 0);
    pw.UE(0);
    pw.UE(0);
    pw.SE(0);
    pw.U(1, 0);
    pw.U(1, 0);
    pw.U(1, 0);
    pw.SE(0);
    pw.SE(0);
    pw.U(1, 0);
    pw.U(1, 0);
    pw.U(1, 0);
    pw.U(1, 0);
    pw.U(1, 1);  // tiles
    pw.U(1, 0);
    pw.UE(0xFFFFFFF0u);
    pw.UE(1000000);
    pw.U(1, 0);  // explicit spacing
    // With explicit spacing a width follows for each column but the last. The 200 entries have to
    // reach the clipped count, so that the last stored width is a coded 3 and not a zero from
    // beyond the data.
    for (int i = 0; i < 200; ++i)
        pw.UE(3);
    pw.Trailing();
    Bytes pb = pw.Escaped();
    GuardedBytes pg(pb.data(), pb.size());
    HevcBitReader pr(pg.data(), pg.data() + pg.size());
    HevcPpsStore pps = {};
    ASSERT_EQ(0, ParseHevcPPS(&pr, &pps));
    EXPECT_EQ((uint32_t)HEVC_MAX_TILE_SPAN, pps.num_tile_columns_minus1);
    EXPECT_EQ((uint32_t)HEVC_MAX_TILE_SPAN, pps.num_tile_rows_minus1);
    ASSERT_NE(nullptr, pps.column_width_minus1);
    EXPECT_EQ(3u, pps.column_width_minus1[HEVC_MAX_TILE_SPAN - 1]);
    ResetHevcPps(&pps);
}

TEST(HevcSyntax, SliceHeaderOfAnIdrEndsAfterSliceType)
{
    std::unique_ptr<HevcSpsStore> s(new HevcSpsStore());
    // Makes the LSB field 4 + 4 = 8 bits wide, the same as the FF byte written below. A parser
    // that wrongly read LSBs for an IDR picture would take that byte and report 255 instead of 0.
    s->log2_max_pic_order_cnt_lsb_minus4 = 4;
    s->slice_segment_address_length = 9;
    HevcPpsStore p = {};
    p.output_flag_present_flag = 1;
    BitWriter w;
    w.U(1, 1);
    // Only random access pictures such as type 19 have this flag. Read as type 1, the same 0 bit
    // begins the next code, so the later fields shift; for that type only the result and the first
    // flag are checked.
    w.U(1, 0);
    w.UE(0);
    w.UE(2);
    w.U(1, 1);
    w.U(8, 0xFF);
    w.Trailing();
    Bytes b = w.Escaped();
    for (int type : {19, 1}) {
        GuardedBytes g(b.data(), b.size());
        HevcBitReader r(g.data(), g.data() + g.size());
        HevcSliceHeader h;
        ASSERT_EQ(0, ParseHevcSliceSegmentHeader(&r, &h, type, s.get(), &p));
        EXPECT_EQ(1, h.first_slice_segment_in_pic_flag);
        if (type == 19) {
            EXPECT_EQ(2u, h.slice_type);
            EXPECT_EQ(1, h.pic_output_flag);
            EXPECT_EQ(0u, h.slice_pic_order_cnt_lsb);
            EXPECT_EQ(0xFFu, r.ReadBits(8));
        }
    }
}

// Every parameter set of the fixtures, cut short and with flipped bits:
// no read past the bytes (a guard page follows them) and no write past a
// store.
TEST(HevcSyntax, DamagedParameterSetsDoNotCrash)
{
    std::vector<Unit> units;
    for (const std::string& name : fixtures::List()) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".hevc") != 0)
            continue;
        std::vector<BYTE> stream;
        ASSERT_TRUE(fixtures::Read(name, &stream));
        for (const Unit& u : Units(stream))
            if (u.type >= 32 && u.type <= 34)
                units.push_back(u);
    }
    ASSERT_GE(units.size(), 3u);
    std::unique_ptr<Stores> st(new Stores);
    // A fixed seed repeats the same damage in every run. The low eight bits of the generator's
    // state are shifted out because they repeat after short periods.
    unsigned seed = 777;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (const Unit& u : units) {
        // The shortest cut leaves the header alone. Even then the parser has to return 0, as
        // missing bits read as zeros and are no error.
        for (size_t cut = 2; cut <= u.bytes.size(); ++cut)
            EXPECT_EQ(0, Read({u.type, Bytes(u.bytes.begin(), u.bytes.begin() + (long)cut)}, st.get()));
        for (int round = 0; round < 300; ++round) {
            Unit d = u;
            int flips = 1 + (int)(next() % 6);
            // Flips begin behind the header, so the damage falls on the payload. The modulus needs
            // a unit longer than two bytes.
            for (int i = 0; i < flips; ++i)
                d.bytes[2 + next() % (d.bytes.size() - 2)] ^= (uint8_t)(1u << (next() % 8));
            // The same stores serve all rounds, so each parser also meets whatever the damaged
            // sets before it left behind. Running out of memory is an accepted answer.
            HRESULT hr = Read(d, st.get());
            EXPECT_TRUE(hr == 0 || hr == E_OUTOFMEMORY);
            EXPECT_LE(st->sps.num_short_term_ref_pic_sets, HEVC_MAX_ST_RPS);
            EXPECT_LE(st->pps.num_tile_columns_minus1, (uint32_t)HEVC_MAX_TILE_SPAN);
            // A slice header read against the damaged stores.
            const uint8_t slice[] = {0x02, 0x01, 0x5A, 0xC3, 0x00, 0x00, 0x03, 0x01, 0xFF};
            GuardedBytes g(slice, sizeof(slice));
            HevcBitReader r(g.data() + 2, g.data() + g.size());
            HevcSliceHeader h;
            EXPECT_EQ(0, ParseHevcSliceSegmentHeader(&r, &h, 1, &st->sps, &st->pps));
        }
    }
}

}  // namespace
