// Slice-group maps of a picture of 4 x 4 macroblocks for every map type, as
// the slice flow builds them and as the macroblock layer walks them.
#include "FakeMacroblockLayer.h"
#include "PictureSequence.h"
#include <gtest/gtest.h>

namespace {

using namespace h264build;

struct MapCase
{
    const char* what;
    Pps pps;
    // Times the change rate of the PPS, this gives the number of units in group 0 for map types 3
    // to 5; the cases of the other types pass 0.
    uint32_t changeCycle;
    std::vector<int32_t> map;  // 16 macroblocks in raster order
};

Pps Groups(uint32_t mapType, uint32_t groups = 2)
{
    Pps p;
    p.numSliceGroupsMinus1 = groups - 1;
    p.mapType = mapType;
    return p;
}

std::vector<MapCase> Cases()
{
    std::vector<MapCase> cases;
    {
        Pps p = Groups(0);
        // Stored minus one, the runs are 2 and 3 long and repeat every 5 macroblocks: 0-1 in group
        // 0, 2-4 in group 1, 5-6 in group 0 again.
        p.runLengthMinus1 = {1, 2};
        cases.push_back({"interleaved runs of 2 and 3", p, 0, {0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0}});
    }
    cases.push_back({"dispersed", Groups(1), 0, {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0}});
    {
        Pps p = Groups(1, 3);
        // Each row is shifted by (row * 3) / 2 modulo 3, so rows 1 and 3 start at group 1 and row
        // 2 at group 0 again.
        cases.push_back({"dispersed over three groups", p, 0, {0, 1, 2, 0, 1, 2, 0, 1, 0, 1, 2, 0, 1, 2, 0, 1}});
    }
    {
        Pps p = Groups(2, 3);
        // Corners are raster addresses: group 0 spans 5 to 10, the centre 2 x 2 box, and group 1
        // spans 0 to 4, the top two macroblocks of column 0. Group 2 takes the rest.
        p.topLeft = {5, 0};
        p.bottomRight = {10, 4};
        cases.push_back({"foreground boxes over a background", p, 0, {1, 2, 2, 2, 1, 0, 0, 2, 2, 0, 0, 2, 2, 2, 2, 2}});
    }
    {
        Pps p = Groups(3);
        // Five units fill the centre box (5, 6, 9, 10) and one more: macroblock 7 here, macroblock
        // 2 in the other direction.
        cases.push_back({"box-out of five units", p, 5, {1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1}});
    }
    {
        Pps p = Groups(3);
        p.changeDirection = true;
        cases.push_back({"box-out the other way", p, 5, {1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1}});
    }
    {
        Pps p = Groups(4);
        cases.push_back({"raster scan", p, 5, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}});
    }
    {
        Pps p = Groups(4);
        p.changeDirection = true;
        p.changeRateMinus1 = 1;
        // Rate 2 times cycle 3 gives 6 units, taken from the end of the picture: macroblocks 10 to
        // 15.
        cases.push_back({"raster scan from the end, rate 2", p, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}});
    }
    {
        Pps p = Groups(5);
        // Fills by columns: four units take column 0 and the fifth is the top of column 1.
        cases.push_back({"wipe", p, 5, {0, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1}});
    }
    {
        Pps p = Groups(4);
        // Group 1 is left empty, so a single slice has to decode all 16 macroblocks.
        cases.push_back({"a change cycle that covers the picture", p, 16, std::vector<int32_t>(16, 0)});
    }
    {
        Pps p = Groups(6, 4);
        p.picSizeInMapUnitsMinus1 = 15;
        p.sliceGroupId = {3, 2, 1, 0, 0, 1, 2, 3, 3, 3, 0, 0, 1, 1, 2, 2};
        cases.push_back({"explicit", p, 0, {3, 2, 1, 0, 0, 1, 2, 3, 3, 3, 0, 0, 1, 1, 2, 2}});
    }
    return cases;
}

Sps SixteenMbs()
{
    Sps s;
    s.widthInMbsMinus1 = 3;
    s.heightInMapUnitsMinus1 = 3;
    return s;
}

// A slice starting at a group's first macroblock decodes the group's
// macroblocks and no other.
TEST(H264Fmo, MapsOfEveryType)
{
    for (const MapCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        FakeMacroblockLayer layer;
        DecoderClient client(true, true, &layer);
        Sps sps = SixteenMbs();
        client.FeedNal(BuildSps(sps));
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildPps(c.pps)));
        Slice s = SliceOf(Idr());
        s.sliceGroupChangeCycle = c.changeCycle;
        // The cycle is a fixed-width field whose size the decoder derives from picture size and
        // change rate. A different width here would shift every bit after it.
        s.cycleBits = 5;  // Ceil(Log2(16 + 1))
        if (c.pps.changeRateMinus1 == 1)
            s.cycleBits = 4;  // Ceil(Log2(8 + 1))
        ASSERT_EQ(Q264_OK, client.FeedNal(BuildSlice(s, sps, c.pps)));
        H264_DECODER* d = client.Decoder();
        std::vector<int32_t> map(d->MbToSliceGroupMap, d->MbToSliceGroupMap + 16);
        EXPECT_EQ(c.map, map);
        // A slice_nr of 0 or more marks a decoded macroblock. In the explicit case the slice
        // starts in group 3, so only 0, 7, 8 and 9 may be marked.
        for (int32_t mb = 0; mb < 16; ++mb)
            EXPECT_EQ(c.map[mb] == c.map[0], d->img.mb_data[mb].slice_nr >= 0) << mb;
        EXPECT_EQ(c.map[0], FmoSliceGroupOf(d, 0));
        int32_t last = -1;
        for (int32_t mb = 0; mb < 16; ++mb)
            if (c.map[mb] == c.map[0])
                last = mb;
        // The last macroblock is the group's highest address, not the picture's: 4 for the
        // foreground boxes, where the slice belongs to group 1.
        EXPECT_EQ(last, FmoLastMbInSliceGroup(d, c.map[0]));
        EXPECT_EQ((int32_t)c.pps.numSliceGroupsMinus1 + 1, FmoNumberOfGroups(d));
    }
}

// A frame of a sequence that may hold fields maps each macroblock to the
// map unit of its pair of rows.
TEST(H264Fmo, FramesOfFieldSequencesUseMapUnitsOfTwoRows)
{
    FakeMacroblockLayer layer;
    DecoderClient client(true, true, &layer);
    Sps sps = SixteenMbs();
    sps.frameMbsOnly = false;
    // Two map units of two rows each keep the picture at 4 rows.
    sps.heightInMapUnitsMinus1 = 1;
    Pps pps = Groups(1);
    client.FeedNal(BuildSps(sps));
    client.FeedNal(BuildPps(pps));
    ASSERT_EQ(Q264_OK, client.FeedNal(BuildSlice(SliceOf(Idr()), sps, pps)));
    H264_DECODER* d = client.Decoder();
    std::vector<int32_t> map(d->MbToSliceGroupMap, d->MbToSliceGroupMap + 16);
    // The dispersed pattern alternates per map unit, so rows 0 and 1 are equal and rows 2 and 3
    // are their inverse; alternating per macroblock row would give 0 1 0 1, then 1 0 1 0.
    EXPECT_EQ((std::vector<int32_t>{0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0}), map);
}

}  // namespace
