// Neighbouring macroblocks and locations, and the boundary strengths of the
// deblocking filter, over image states set up by hand.
#include "GuardedBytes.h"
#include "H264Deblock.h"
#include "H264ImageState.h"
#include "H264Neighbours.h"
#include "H264Picture.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// The macroblock records and positions of a frame of width x height
// macroblocks, all in slice 0; the records begin right after a no-access
// page, so that a read before the first one crashes.
class TestPicture
{
public:
    // The records start zeroed, so each macroblock has slice_nr 0 and neighbours inside the
    // picture belong to one slice until a test changes that. img only points into m_records and
    // m_positions, which own the memory.
    TestPicture(int32_t width, int32_t height)
          : m_records((size_t)width * height * sizeof(H264_MACROBLOCK)), m_positions((size_t)width * height)
    {
        const std::vector<BYTE> zeros((size_t)width * height * sizeof(H264_MACROBLOCK));
        m_records.PlaceAtFront(zeros.data(), zeros.size());
        memset(&img, 0, sizeof(img));
        img.PicWidthInMbs = width;
        img.PicHeightInMbs = height;
        img.FrameHeightInMbs = height;
        img.PicSizeInMbs = width * height;
        img.mb_data = reinterpret_cast<H264_MACROBLOCK*>(m_records.writable());
        // A position is the upper left luma sample of its macroblock: with a width of 3,
        // macroblock 5 is in column 2 of row 1 and gets {32, 16}.
        for (int32_t a = 0; a < img.PicSizeInMbs; ++a)
            m_positions[(size_t)a] = {16 * (a % width), 16 * (a / width)};
        img.mbPos = m_positions.data();
    }
    H264_MACROBLOCK& Mb(int32_t a) { return img.mb_data[a]; }
    H264ImageState img;

private:
    GuardedBytes m_records;
    std::vector<H264MbPosition> m_positions;
};

TEST(H264Neighbours, MacroblocksAtTheEdgesAndInOtherSlices)
{
    TestPicture t(3, 3);
    // Macroblock 3 is in column 0 of row 1. The address before it, 2, exists and is in the same
    // slice but ends the row above, so the column has to be checked as well as the address.
    CheckAvailabilityOfNeighbors(&t.img, 3);  // first of a row
    EXPECT_EQ(0, t.Mb(3).mbAvailA);
    EXPECT_EQ(0, t.Mb(3).mbAvailD);
    EXPECT_EQ(1, t.Mb(3).mbAvailB);
    EXPECT_EQ(1, t.Mb(3).mbAvailC);
    EXPECT_EQ(1, t.Mb(3).mbAddrC);
    // On the right side 5 - 3 + 1 = 3 is a valid address too, but it begins the row of macroblock
    // 5 itself, so C has to be missing.
    CheckAvailabilityOfNeighbors(&t.img, 5);  // last of a row
    EXPECT_EQ(1, t.Mb(5).mbAvailA);
    EXPECT_EQ(1, t.Mb(5).mbAvailD);
    EXPECT_EQ(0, t.Mb(5).mbAvailC);
    EXPECT_EQ(&t.Mb(2), t.Mb(5).mb_available_up);
    EXPECT_EQ(&t.Mb(4), t.Mb(5).mb_available_left);
    // The four neighbours of macroblock 4 (3, 1, 2 and 0) are inside the picture and stay in slice
    // 0, so only the slice number can make them unavailable.
    t.Mb(4).slice_nr = 1;
    CheckAvailabilityOfNeighbors(&t.img, 4);  // slice 1 begins here
    EXPECT_EQ(0, t.Mb(4).mbAvailA + t.Mb(4).mbAvailB + t.Mb(4).mbAvailC + t.Mb(4).mbAvailD);
    EXPECT_EQ(nullptr, t.Mb(4).mb_available_left);
    EXPECT_EQ(0, MbIsAvailable(&t.img, -1, 4));
    EXPECT_EQ(0, MbIsAvailable(&t.img, 9, 4));
}

TEST(H264Neighbours, Locations)
{
    TestPicture t(3, 3);
    CheckAvailabilityOfNeighbors(&t.img, 4);
    struct Case
    {
        int32_t xN, yN;
        bool luma;
        int32_t available, mbAddr, x, y, absX, absY;
    };
    // Coordinates outside the macroblock wrap into the neighbour: (-1, 7) in luma is sample (15,
    // 7) of macroblock 3, which starts at (0, 16), so the absolute position is (15, 23). In chroma
    // that macroblock is 8 x 8 and starts at (0, 8), so (-1, 3) becomes (7, 3) and (7, 11).
    // Locations below, or to the right from row 0 down, give address -1.
    const Case cases[] = {
        {-1, -1, true, 1, 0, 15, 15, 15, 15}, {16, 5, true, 0, -1, 0, 5, -1, -1}, {5, -1, true, 1, 1, 5, 15, 21, 15},
        {16, -1, true, 1, 2, 0, 15, 32, 15},  {-1, 7, true, 1, 3, 15, 7, 15, 23}, {3, 4, true, 1, 4, 3, 4, 19, 20},
        {-1, 3, false, 1, 3, 7, 3, 7, 11},    {8, -1, false, 1, 2, 0, 7, 16, 7},  {4, 8, false, 0, -1, 4, 0, -1, -1},
        {-1, 16, true, 0, -1, 15, 0, -1, -1}, {17, 0, true, 0, -1, 1, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xN << "," << c.yN << (c.luma ? " luma" : " chroma"));
        H264Location l;
        GetNeighbour(&t.img, 4, c.xN, c.yN, c.luma, &l);
        EXPECT_EQ(c.available, l.available);
        EXPECT_EQ(c.mbAddr, l.mbAddr);
        // For an unavailable location only the flag and the address -1 are fixed; the coordinates
        // in the table are then not compared.
        if (c.available) {
            EXPECT_EQ(c.x, l.x);
            EXPECT_EQ(c.y, l.y);
            EXPECT_EQ(c.absX, l.absX);
            EXPECT_EQ(c.absY, l.absY);
        }
    }
    H264Location block;
    GetNeighbourBlock(&t.img, 4, 0, 2, -1, 0, &block);  // left of block (0, 2): A's block (3, 2)
    EXPECT_EQ(1, block.available);
    EXPECT_EQ(3, block.mbAddr);
    EXPECT_EQ(3, block.x);
    EXPECT_EQ(2, block.y);
    // Here the units are 4 x 4 blocks: macroblock 3 starts at block (0, 4), and adding (3, 2)
    // gives (3, 6).
    EXPECT_EQ(3, block.absX);
    EXPECT_EQ(6, block.absY);
}

// A picture 120 macroblocks wide (1920 samples): the first row and column
// form no address before the records (which the guard page would catch).
TEST(H264Neighbours, WidePicturesReadNothingBeforeTheirRecords)
{
    TestPicture t(120, 3);
    for (int32_t a = 0; a < t.img.PicSizeInMbs; ++a) {
        // Only the first row and the first column are visited. For macroblock 0 the addresses of B
        // and D would come out as -120 and -121.
        if (a >= 120 && a % 120 != 0)
            continue;
        CheckAvailabilityOfNeighbors(&t.img, a);
        EXPECT_EQ(a >= 120, t.Mb(a).mbAvailB == 1) << a;
        EXPECT_EQ(0, t.Mb(a).mbAvailD) << a;
        for (int32_t y = -1; y <= 16; ++y) {
            for (int32_t x = -1; x <= 16; ++x) {
                H264Location l;
                GetNeighbour(&t.img, a, x, y, true, &l);
                EXPECT_TRUE(!l.available || l.mbAddr >= 0);
            }
        }
    }
}

// Boundary strengths between two inter macroblocks side by side (1, the
// right one, and 0), whose motion the cases set.
class StrengthPicture
{
public:
    // The buffers hold two lists for four macroblocks, each with four references, four indices and
    // sixteen vectors, so list 1 begins at 16 in the first two and at 64 in the vectors. The
    // indices stay 0 throughout, even for a list without a picture, so the cases tell pictures
    // apart by ref_pic_id alone.
    StrengthPicture() : t(2, 2), m_refs(2 * 4 * 4), m_mvs(2 * 16 * 4), m_indices(2 * 4 * 4)
    {
        memset(&picture, 0, sizeof(picture));
        for (int list = 0; list < 2; ++list) {
            picture.ref_pic_id[list] = m_refs.data() + list * 16;
            picture.mv[list] = m_mvs.data() + list * 64;
            picture.ref_idx[list] = m_indices.data() + list * 16;
        }
        for (int32_t a = 0; a < 4; ++a)
            t.Mb(a).mb_type = 1;
        SetMotion(0, kX, {0, 0}, H264_NO_PICTURE, {0, 0});
        SetMotion(1, kX, {0, 0}, H264_NO_PICTURE, {0, 0});
    }
    // Every block of macroblock a.
    void SetMotion(int32_t a, int32_t ref0, H264Mv mv0, int32_t ref1, H264Mv mv1)
    {
        for (int32_t q = 0; q < 4; ++q) {
            picture.ref_pic_id[0][4 * a + q] = ref0;
            picture.ref_pic_id[1][4 * a + q] = ref1;
        }
        for (int32_t b = 0; b < 16; ++b) {
            picture.mv[0][16 * a + b] = mv0;
            picture.mv[1][16 * a + b] = mv1;
        }
    }
    // The strengths of the left edge of macroblock 1, and of its first
    // inner vertical edge.
    void Strengths(uint8_t left[4], uint8_t inner[4])
    {
        // The first index is the direction (0 for vertical edges, 1 for horizontal ones), the
        // second the edge counted from the left or the top, and the third the block along that
        // edge.
        uint8_t s[2][4][4];
        DeblockStrengths(&t.img, &picture, 1, true, false, s);
        memcpy(left, s[0][0], 4);
        memcpy(inner, s[0][1], 4);
    }

    static const int32_t kX = 40, kY = 44;
    TestPicture t;
    H264Picture picture;

private:
    std::vector<int32_t> m_refs;
    std::vector<H264Mv> m_mvs;
    std::vector<int8_t> m_indices;
};

TEST(H264DeblockStrengths, MotionVectorsAndReferencePictures)
{
    using S = StrengthPicture;
    struct Case
    {
        const char* what;
        int32_t p0, q0, p1, q1;  // pictures: P and Q, list 0 and 1
        H264Mv mp0, mq0, mp1, mq1;
        bool field;
        uint8_t expected;
    };
    const int32_t none = H264_NO_PICTURE;
    // Strength 1 comes from a difference of 4 in one component (2 vertically in a field), from
    // different pictures or from a different number of vectors. Vectors are matched by picture and
    // not by list: in the crossed case list 0 of P meets list 1 of Q, {1, 1} against {1, 1}. When
    // both sides use one picture twice, either pairing may match, and one match is enough for 0.
    const Case cases[] = {
        {"same vector", S::kX, S::kX, none, none, {5, 5}, {5, 5}, {0, 0}, {0, 0}, false, 0},
        {"3 apart", S::kX, S::kX, none, none, {0, 0}, {3, -3}, {0, 0}, {0, 0}, false, 0},
        {"4 apart across", S::kX, S::kX, none, none, {0, 0}, {4, 0}, {0, 0}, {0, 0}, false, 1},
        {"4 apart down", S::kX, S::kX, none, none, {0, 0}, {0, -4}, {0, 0}, {0, 0}, false, 1},
        {"far beyond 256", S::kX, S::kX, none, none, {-6000, 0}, {6000, 0}, {0, 0}, {0, 0}, false, 1},
        {"2 apart down in a field", S::kX, S::kX, none, none, {0, 0}, {0, 2}, {0, 0}, {0, 0}, true, 1},
        {"1 apart down in a field", S::kX, S::kX, none, none, {0, 0}, {0, 1}, {0, 0}, {0, 0}, true, 0},
        {"other picture", S::kX, S::kY, none, none, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false, 1},
        {"one vector and two", S::kX, S::kX, none, S::kY, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false, 1},
        {"same picture through the other list", S::kX, none, none, S::kX, {7, 1}, {0, 0}, {0, 0}, {7, 1}, false, 0},
        {"the other list, 4 apart", S::kX, none, none, S::kX, {7, 1}, {0, 0}, {0, 0}, {11, 1}, false, 1},
        {"two pictures crossed", S::kX, S::kY, S::kY, S::kX, {1, 1}, {9, 9}, {9, 9}, {1, 1}, false, 0},
        {"two pictures crossed, apart", S::kX, S::kY, S::kY, S::kX, {1, 1}, {9, 9}, {9, 9}, {1, 5}, false, 1},
        {"one picture twice, pairs swapped", S::kX, S::kX, S::kX, S::kX, {0, 0}, {8, 8}, {8, 8}, {0, 0}, false, 0},
        {"one picture twice, neither pairing", S::kX, S::kX, S::kX, S::kX, {0, 0}, {8, 8}, {8, 8}, {8, 8}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StrengthPicture s;
        s.t.img.structure = c.field ? TOP_FIELD : FRAME;
        s.SetMotion(0, c.p0, c.mp0, c.p1, c.mp1);
        s.SetMotion(1, c.q0, c.mq0, c.q1, c.mq1);
        uint8_t left[4], inner[4];
        s.Strengths(left, inner);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(c.expected, left[k]);
            // SetMotion gives the blocks of a macroblock equal motion, so the inner edge stays 0
            // whatever the two macroblocks differ in.
            EXPECT_EQ(0, inner[k]);
        }
    }
}

// Inner edges of a macroblock whose blocks differ in motion: the vectors of
// one column of blocks, then the picture of one quadrant.
TEST(H264DeblockStrengths, InnerEdgesOfAMacroblockWithMixedMotion)
{
    using S = StrengthPicture;
    StrengthPicture s;
    s.SetMotion(1, S::kX, {0, 0}, H264_NO_PICTURE, {0, 0});
    // Block column 1 of macroblock 1 (vectors 17, 21, 25 and 29) ends up 4 away from the columns
    // on both sides. Edges 1 and 2 therefore get strength 1, edge 3 lies between equal columns,
    // and horizontal edges compare blocks of the same column.
    for (int32_t row = 0; row < 4; ++row)
        s.picture.mv[0][16 + 4 * row + 1] = {4, 0};
    uint8_t st[2][4][4];
    DeblockStrengths(&s.t.img, &s.picture, 1, true, false, st);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(1, st[0][1][k]);
        EXPECT_EQ(1, st[0][2][k]);
        EXPECT_EQ(0, st[0][3][k]);
        EXPECT_EQ(0, st[1][2][k]);
    }
    s.SetMotion(1, S::kX, {0, 0}, H264_NO_PICTURE, {0, 0});
    s.picture.ref_pic_id[0][4 + 1] = S::kY;  // the upper right quadrant
    DeblockStrengths(&s.t.img, &s.picture, 1, true, false, st);
    // The quadrant covers columns 2 and 3 of rows 0 and 1, so it meets the other picture on edge 2
    // in both directions: in the first two rows of the vertical edge and the last two columns of
    // the horizontal one.
    const uint8_t vertical[4] = {1, 1, 0, 0}, horizontal[4] = {0, 0, 1, 1};
    EXPECT_EQ(0, memcmp(vertical, st[0][2], 4));
    EXPECT_EQ(0, memcmp(horizontal, st[1][2], 4));
    EXPECT_EQ(0, st[0][1][0]);
    EXPECT_EQ(0, st[1][1][3]);
}

TEST(H264DeblockStrengths, CoefficientsIntraAndSpMacroblocks)
{
    StrengthPicture s;
    // Bit 4 * y + x stands for block (x, y). Coefficients on one side of an edge are enough for
    // strength 2, so this block raises both its left and its right edge in row 1.
    s.t.Mb(1).cbp_blk = 1u << 4;  // block (0, 1)
    uint8_t left[4], inner[4];
    s.Strengths(left, inner);
    const uint8_t leftExpected[4] = {0, 2, 0, 0}, innerExpected[4] = {0, 2, 0, 0};
    EXPECT_EQ(0, memcmp(leftExpected, left, 4));
    EXPECT_EQ(0, memcmp(innerExpected, inner, 4));

    struct Case
    {
        int32_t mbType, sliceType;
        bool field;
        uint8_t left, inner, top;
    };
    // Intra types, and the inter type 1 in SP and SI slices, give 4 on macroblock edges and 3
    // inside. In a field the top edge drops to 3 while the left edge keeps 4.
    const Case cases[] = {
        {9, P_SLICE, false, 4, 3, 4},  {14, P_SLICE, false, 4, 3, 4}, {1, SP_SLICE, false, 4, 3, 4},
        {1, SI_SLICE, false, 4, 3, 4}, {10, P_SLICE, true, 4, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mbType << " " << c.sliceType << " " << c.field);
        StrengthPicture p;
        p.t.img.structure = c.field ? BOTTOM_FIELD : FRAME;
        // Macroblock 3 has a neighbour to its left (2) and one above (1). Both keep the inter
        // type, so the cases show that one intra side is enough.
        p.t.Mb(3).mb_type = c.mbType;
        p.t.Mb(3).slice_type = c.sliceType;
        uint8_t st[2][4][4];
        DeblockStrengths(&p.t.img, &p.picture, 3, true, true, st);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(c.left, st[0][0][k]);
            EXPECT_EQ(c.inner, st[0][2][k]);
            EXPECT_EQ(c.top, st[1][0][k]);
            EXPECT_EQ(c.inner, st[1][3][k]);
        }
    }
    // The left edge when it is not filtered: 0.
    StrengthPicture off;
    // With the left edge filtered this intra macroblock would give 4 there; switching it off
    // clears that edge, and the inner one keeps its 3.
    off.t.Mb(1).mb_type = 9;
    uint8_t st[2][4][4];
    DeblockStrengths(&off.t.img, &off.picture, 1, false, false, st);
    EXPECT_EQ(0, st[0][0][0]);
    EXPECT_EQ(3, st[0][1][0]);
}

}  // namespace
