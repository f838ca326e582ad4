// The CABAC readers whose contexts come from neighbouring partitions and
// blocks: ref_idx (condTermFlagA + 2 condTermFlagB from the neighbours'
// reference indices), mvd (the sum of the neighbours' |mvd|) and
// coded_block_flag (the neighbouring blocks' flags), each over bins that the
// standard's encoder wrote, with the neighbours as the inter code and the
// residual reader leave them: in the picture's reference indices and the
// macroblock records.
#include "H264CabacScript.h"
#include "H264Macroblock.h"
#include "H264Picture.h"
#include "H264Slice.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Macroblocks 4 (left, A), 1 (above, B) and 5 (current) of a picture four
// macroblocks wide, with the picture's reference indices per quadrant.
struct Scene
{
    H264_MACROBLOCK cur = {}, left = {}, up = {};
    H264Picture picture = {};
    std::vector<int8_t> refs[2];
    H264MbContext c = {};

    explicit Scene(int32_t sliceType, bool haveA = true, bool haveB = true)
    {
        for (int l = 0; l < 2; ++l) {
            refs[l].assign(4 * 8, -1);
            picture.ref_idx[l] = refs[l].data();
        }
        c.sliceType = sliceType;
        c.picture = &picture;
        c.mb = &cur;
        c.mbAddr = 5;
        cur.mbAddrA = 4;
        cur.mbAddrB = 1;
        c.mbA = haveA ? &left : nullptr;
        c.mbB = haveB ? &up : nullptr;
    }
    int8_t& Ref(int list, int addr, int q) { return refs[list][(size_t)(4 * addr + q)]; }
};

// A neighbour's quadrant as the reference-index contexts see it.
enum QuadrantKind
{
    Q_INTER,   // uses its reference index (-1: not this list)
    Q_SKIP,    // P_Skip, B_Skip or B_Direct_16x16
    Q_DIRECT,  // a B_Direct_8x8 quadrant of B_8x8
    Q_INTRA,
};

void SetQuadrant(H264_MACROBLOCK* mb, int q, QuadrantKind kind)
{
    switch (kind) {
    case Q_SKIP:
        mb->mb_type = H264_MB_SKIP;
        mb->b8mode[q] = H264_SUB_DIRECT;
        mb->b8pdir[q] = H264_PRED_BI;
        break;
    case Q_DIRECT:
        mb->mb_type = H264_MB_8x8;
        mb->b8mode[q] = H264_SUB_DIRECT;
        mb->b8pdir[q] = H264_PRED_BI;
        break;
    case Q_INTRA:
        mb->mb_type = H264_MB_I4x4;
        mb->b8mode[q] = H264_SUB_INTRA4x4;
        mb->b8pdir[q] = H264_PRED_INTRA;
        break;
    default:
        mb->mb_type = H264_MB_8x8;
        mb->b8mode[q] = H264_SUB_8x8;
        mb->b8pdir[q] = H264_PRED_BI;
        break;
    }
}

// condTermFlagN of ref_idx (without MBAFF): 0 for an unavailable neighbour,
// a skipped, direct or intra one, one not using the list and one with
// index 0; else 1.
int RefCond(bool available, QuadrantKind kind, int ref)
{
    return available && kind == Q_INTER && ref > 0;
}

struct RefRead
{
    int list;
    int blk;  // first 4x4 block of the partition
    int value;
};

struct RefCase
{
    int mbType;  // H264MbMode of the current macroblock
    std::vector<RefRead> reads;
};

TEST(H264CabacBlocks, RefIdxContextsFromTheNeighbours)
{
    const RefCase cases[] = {
        {H264_MB_16x16, {{0, 0, 2}, {1, 0, 1}}},
        {H264_MB_16x8, {{0, 0, 1}, {0, 8, 0}, {1, 0, 0}, {1, 8, 2}}},
        {H264_MB_8x16, {{0, 0, 2}, {0, 2, 1}, {1, 2, 1}}},
        {H264_MB_8x8, {{0, 0, 1}, {0, 2, 0}, {0, 8, 2}, {0, 10, 1}, {1, 2, 1}, {1, 10, 0}}},
        {H264_MB_8x8, {{0, 0, 0}, {0, 2, 2}, {0, 8, 0}, {0, 10, 2}}},
    };
    const QuadrantKind kinds[] = {Q_INTER, Q_SKIP, Q_DIRECT, Q_INTRA};
    std::mt19937 rng(5);
    uint32_t seed = 2000;
    for (const RefCase& rc : cases)
        for (int round = 0; round < 24; ++round) {
            const bool haveA = round % 6 != 0, haveB = round % 6 != 1;
            Scene sc(B_SLICE, haveA, haveB);
            sc.cur.mb_type = rc.mbType;
            // Each neighbour quadrant: a kind and indices -1 .. 2 per list.
            QuadrantKind kindA[4], kindB[4];
            for (int q = 0; q < 4; ++q) {
                kindA[q] = kinds[rng() % 4];
                kindB[q] = kinds[rng() % 4];
                SetQuadrant(&sc.left, q, kindA[q]);
                SetQuadrant(&sc.up, q, kindB[q]);
                for (int l = 0; l < 2; ++l) {
                    sc.Ref(l, 4, q) = kindA[q] == Q_INTRA ? -1 : (int8_t)((int)(rng() % 4) - 1);
                    sc.Ref(l, 1, q) = kindB[q] == Q_INTRA ? -1 : (int8_t)((int)(rng() % 4) - 1);
                }
            }
            for (int q = 0; q < 4; ++q)
                sc.cur.b8mode[q] = (int8_t)(rc.mbType == H264_MB_8x8 ? (int)H264_SUB_8x8 : rc.mbType);
            // The indices the current macroblock's partitions take, as the
            // reads give them (0 until read).
            int curRef[2][4] = {};
            CabacScript s(seed++);
            for (const RefRead& rd : rc.reads) {
                const int x = rd.blk & 3, y = rd.blk >> 2;
                const int qA = x > 0 ? (y >> 1) * 2 + ((x - 1) >> 1) : (y >> 1) * 2 + 1;
                const int qB = y > 0 ? ((y - 1) >> 1) * 2 + (x >> 1) : 2 + (x >> 1);
                const int condA = x > 0 ? curRef[rd.list][qA] > 0 : RefCond(haveA, kindA[qA], sc.Ref(rd.list, 4, qA));
                const int condB = y > 0 ? curRef[rd.list][qB] > 0 : RefCond(haveB, kindB[qB], sc.Ref(rd.list, 1, qB));
                const int first = 54 + condA + 2 * condB;
                s.Unary(rd.value, [first](int i) { return i == 0 ? first : i == 1 ? 58 : 59; });
                // The partition's quadrants take the index.
                for (int q = 0; q < 4; ++q) {
                    const int qx = q & 1, qy = q >> 1;
                    const bool inside = rc.mbType == H264_MB_16x16 || (rc.mbType == H264_MB_16x8 && qy == (y >> 1)) ||
                                        (rc.mbType == H264_MB_8x16 && qx == (x >> 1)) ||
                                        (rc.mbType == H264_MB_8x8 && qx == (x >> 1) && qy == (y >> 1));
                    if (inside)
                        curRef[rd.list][q] = rd.value;
                }
            }
            H264CabacReader r;
            s.Start(&r, false);
            for (const RefRead& rd : rc.reads) {
                uint32_t v = 99;
                ASSERT_EQ(Q264_OK, r.ReadRefIdx(sc.c, rd.list, rd.blk, 3, &v)) << rc.mbType << " " << round;
                ASSERT_EQ((uint32_t)rd.value, v) << rc.mbType << " " << round;
            }
            s.ExpectEnd(&r, sc.c);
        }
}

// An index at or beyond the number of active ones is refused after at most
// that many bins.
TEST(H264CabacBlocks, RefIdxOutOfRangeIsRefused)
{
    for (int numActive : {1, 2, 5}) {
        CabacScript s(2100 + (uint32_t)numActive);
        for (int i = 0; i < numActive; ++i)
            s.Decision(i == 0 ? 54 : i == 1 ? 58 : 59, 1);
        H264CabacReader r;
        s.Start(&r, false);
        Scene sc(P_SLICE, false, false);
        sc.cur.mb_type = H264_MB_16x16;
        uint32_t v = 0;
        EXPECT_EQ(Q264_DECODE_FAILED, r.ReadRefIdx(sc.c, 0, 0, numActive, &v));
        s.ExpectEnd(&r, sc.c);  // the bins read were exactly the ones written
    }
}

// UEG3 of mvd: a truncated unary prefix of at most 9 bins (bin 0 at 40 or
// 47 + 0, 1 or 2 for a neighbour |mvd| sum below 3, up to 32, above 32;
// bins 1 .. 8 at + 3, 4, 5, 6, 6 ...), an order-3 Exp-Golomb suffix for 9
// and more, the sign; all in bypass bins after the prefix.
void WriteMvd(CabacScript* s, int component, int inc, int value)
{
    const int base = component ? 47 : 40;
    const int a = abs(value);
    const int prefix = a < 9 ? a : 9;
    for (int i = 0; i <= prefix && i < 9; ++i) {
        static const int kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
        s->Decision(base + (i == 0 ? inc : kInc[i]), i < prefix ? 1 : 0);
    }
    if (a >= 9) {
        uint32_t rest = (uint32_t)(a - 9);
        int k = 3;
        while (rest >= (1u << k)) {
            s->Bypass(1);
            rest -= 1u << k;
            ++k;
        }
        s->Bypass(0);
        while (k--)
            s->Bypass((rest >> k) & 1);
    }
    if (a)
        s->Bypass(value < 0);
}

struct MvdPartition
{
    int blk, w, h;  // first 4x4 block, size in 4x4 blocks
};

TEST(H264CabacBlocks, MvdContextsAndTheStoredDifferences)
{
    struct MvdCase
    {
        int mbType;
        int8_t subModes[4];
        std::vector<MvdPartition> parts;
    };
    const MvdCase cases[] = {
        {H264_MB_16x16, {1, 1, 1, 1}, {{0, 4, 4}}},
        {H264_MB_16x8, {2, 2, 2, 2}, {{0, 4, 2}, {8, 4, 2}}},
        {H264_MB_8x16, {3, 3, 3, 3}, {{0, 2, 4}, {2, 2, 4}}},
        {H264_MB_8x8,
         {H264_SUB_8x8, H264_SUB_8x4, H264_SUB_4x8, H264_SUB_4x4},
         {{0, 2, 2}, {2, 2, 1}, {6, 2, 1}, {8, 1, 2}, {9, 1, 2}, {10, 1, 1}, {11, 1, 1}, {14, 1, 1}, {15, 1, 1}}},
    };
    const int values[] = {0, 1, -1, 2, -3, 8, -8, 9, -9, 16, 33, -100, 5000, -32768, 32767, 40, 3, -2, 0, 1};
    std::mt19937 rng(8);
    uint32_t seed = 2200;
    for (const MvdCase& mc : cases)
        for (int round = 0; round < 12; ++round) {
            const bool haveA = round % 4 != 1, haveB = round % 4 != 2;
            Scene sc(P_SLICE, haveA, haveB);
            sc.cur.mb_type = mc.mbType;
            memcpy(sc.cur.b8mode, mc.subModes, 4);
            // The neighbours' stored |mvd| (capped at 255 as the records keep it).
            for (int l = 0; l < 2; ++l)
                for (int b = 0; b < 16; ++b)
                    for (int comp = 0; comp < 2; ++comp) {
                        sc.left.mvd[l][b][comp] = (uint8_t)(rng() % 4 ? rng() % 20 : rng() % 256);
                        sc.up.mvd[l][b][comp] = (uint8_t)(rng() % 4 ? rng() % 20 : rng() % 256);
                    }
            uint8_t model[2][16][2] = {};
            struct Read
            {
                int list, blk, comp, value;
                MvdPartition part;
            };
            std::vector<Read> reads;
            CabacScript s(seed++);
            size_t next = (size_t)round;
            for (int list = 0; list < 2; ++list)
                for (const MvdPartition& p : mc.parts)
                    for (int comp = 0; comp < 2; ++comp) {
                        const int value = values[next++ % (sizeof(values) / sizeof(values[0]))];
                        const int x = p.blk & 3, y = p.blk >> 2;
                        const int absA = x > 0   ? model[list][p.blk - 1][comp]
                                         : haveA ? sc.left.mvd[list][p.blk + 3][comp]
                                                 : 0;
                        const int absB = y > 0   ? model[list][p.blk - 4][comp]
                                         : haveB ? sc.up.mvd[list][p.blk + 12][comp]
                                                 : 0;
                        const int sum = absA + absB;
                        WriteMvd(&s, comp, sum < 3 ? 0 : sum <= 32 ? 1 : 2, value);
                        const int capped = abs(value) < 255 ? abs(value) : 255;
                        for (int j = 0; j < p.h; ++j)
                            for (int i = 0; i < p.w; ++i)
                                model[list][p.blk + 4 * j + i][comp] = (uint8_t)capped;
                        reads.push_back({list, p.blk, comp, value, p});
                    }
            H264CabacReader r;
            s.Start(&r, false);
            for (const Read& rd : reads) {
                int32_t v = 99;
                ASSERT_EQ(Q264_OK, r.ReadMvd(sc.c, rd.list, rd.blk, rd.comp, &v)) << mc.mbType << " " << round;
                ASSERT_EQ(rd.value, v) << mc.mbType << " " << round;
            }
            s.ExpectEnd(&r, sc.c);
            EXPECT_EQ(0, memcmp(model, sc.cur.mvd, sizeof(model))) << mc.mbType << " " << round;
        }
}

// |mvd| beyond 16 bits is refused and fails the engine.
TEST(H264CabacBlocks, MvdOutOfRangeIsRefused)
{
    for (int value : {32768, -32769, 1 << 20}) {
        CabacScript s(2300);
        WriteMvd(&s, 1, 0, value);
        H264CabacReader r;
        s.Start(&r, false);
        Scene sc(P_SLICE, false, false);
        sc.cur.mb_type = H264_MB_16x16;
        int32_t v = 0;
        EXPECT_EQ(Q264_DECODE_FAILED, r.ReadMvd(sc.c, 0, 0, 1, &v)) << value;
        bool end = false;
        EXPECT_EQ(Q264_DECODE_FAILED, r.ReadEndOfSlice(sc.c, &end));
    }
}

// A neighbour of the coded_block_flag contexts.
enum BlockNeighbour
{
    B_NONE,
    B_PCM,
    B_SKIP,
    B_CODED,  // its blocks' flags as read: cbp_bits
};

// condTermFlagN of coded_block_flag: an unavailable neighbour counts 1 for
// an intra macroblock and 0 for an inter one; I_PCM 1; a skipped one 0;
// else the flag of the block (0 for blocks it did not code, among them the
// Intra_16x16 DC of a macroblock of another type).
int CbfCond(BlockNeighbour kind, const H264_MACROBLOCK& n, int bit, bool intra)
{
    switch (kind) {
    case B_NONE: return intra;
    case B_PCM: return 1;
    case B_SKIP: return 0;
    default: return (n.cbp_bits >> bit) & 1;
    }
}

void SetBlockNeighbour(H264_MACROBLOCK* mb, BlockNeighbour kind, uint32_t bits)
{
    memset(mb, 0, sizeof(*mb));
    mb->mb_type = kind == B_PCM ? H264_MB_IPCM : kind == B_SKIP ? H264_MB_SKIP : H264_MB_I16x16;
    mb->skip_flag = kind == B_SKIP;
    mb->cbp_bits = kind == B_CODED ? bits : 0;
}

TEST(H264CabacBlocks, CodedBlockFlagContexts)
{
    // ctxBlockCatOffset of coded_block_flag: 0, 4, 8, 12, 16.
    const int catOffset[5] = {0, 4, 8, 12, 16};
    const int sigOffset[5] = {0, 15, 29, 44, 47};
    const int absOffset[5] = {0, 10, 20, 30, 39};
    const BlockNeighbour kinds[] = {B_NONE, B_PCM, B_SKIP, B_CODED};
    std::mt19937 rng(11);
    uint32_t seed = 2400;
    for (BlockNeighbour ka : kinds)
        for (BlockNeighbour kb : kinds)
            for (int intra = 0; intra < 2; ++intra) {
                Scene sc(P_SLICE, ka != B_NONE, kb != B_NONE);
                SetBlockNeighbour(&sc.left, ka, (uint32_t)rng());
                SetBlockNeighbour(&sc.up, kb, (uint32_t)rng());
                sc.cur.mb_type = intra ? H264_MB_I16x16 : H264_MB_16x16;
                // Blocks as the residual reader asks for them: (category,
                // block) of an Intra_16x16 or an inter macroblock.
                std::vector<std::pair<int, int>> blocks;
                if (intra)
                    blocks.push_back({H264_CAT_LUMA_DC, 0});
                for (int i = 0; i < 16; ++i)
                    blocks.push_back({intra ? H264_CAT_LUMA_AC : H264_CAT_LUMA_4x4, H264_LUMA_DECODING_ORDER[i]});
                blocks.push_back({H264_CAT_CHROMA_DC, H264_BLK_CB});
                blocks.push_back({H264_CAT_CHROMA_DC, H264_BLK_CR});
                for (int b = H264_BLK_CB; b < H264_MB_BLOCKS; ++b)
                    blocks.push_back({H264_CAT_CHROMA_AC, b});
                uint32_t flags = 0;  // of the current macroblock, as read
                std::vector<int> coded;
                CabacScript s(seed++);
                for (const auto& blk : blocks) {
                    const int cat = blk.first, b = blk.second;
                    int bit, condA, condB;
                    if (cat == H264_CAT_LUMA_DC || cat == H264_CAT_CHROMA_DC) {
                        bit = cat == H264_CAT_LUMA_DC ? H264_CBF_LUMA_DC
                              : b == H264_BLK_CB      ? H264_CBF_CB_DC
                                                      : H264_CBF_CR_DC;
                        condA = CbfCond(ka, sc.left, bit, intra);
                        condB = CbfCond(kb, sc.up, bit, intra);
                    } else if (b < H264_BLK_CB) {
                        bit = b;
                        const int x = b & 3, y = b >> 2;
                        condA = x ? (flags >> (b - 1)) & 1 : CbfCond(ka, sc.left, b + 3, intra);
                        condB = y ? (flags >> (b - 4)) & 1 : CbfCond(kb, sc.up, b + 12, intra);
                    } else {
                        bit = b;
                        const int i = (b - H264_BLK_CB) & 3, x = i & 1, y = i >> 1;
                        condA = x ? (flags >> (b - 1)) & 1 : CbfCond(ka, sc.left, b + 1, intra);
                        condB = y ? (flags >> (b - 2)) & 1 : CbfCond(kb, sc.up, b + 2, intra);
                    }
                    const int flag = (int)(rng() & 1);
                    s.Decision(85 + catOffset[cat] + condA + 2 * condB, flag);
                    coded.push_back(flag);
                    if (!flag)
                        continue;
                    flags |= 1u << bit;
                    // One coefficient: level -1 (or +2) at the first position.
                    const int level = (b & 1) ? -1 : 2;
                    s.Decision(105 + sigOffset[cat], 1);
                    s.Decision(166 + sigOffset[cat], 1);
                    s.Decision(227 + absOffset[cat] + 1, abs(level) > 1);
                    if (abs(level) > 1)
                        s.Decision(227 + absOffset[cat] + 5, 0);
                    s.Bypass(level < 0);
                }
                H264CabacReader r;
                s.Start(&r, false);
                for (size_t n = 0; n < blocks.size(); ++n) {
                    H264CoeffList list;
                    ASSERT_EQ(Q264_OK, r.ReadResidualBlock(sc.c, blocks[n].first, blocks[n].second, &list));
                    ASSERT_EQ(coded[n], list.count) << ka << " " << kb << " " << intra << " block " << n;
                    if (list.count) {
                        EXPECT_EQ(0, list.pos[0]);
                        EXPECT_EQ((blocks[n].second & 1) ? -1 : 2, list.level[0]);
                    }
                }
                s.ExpectEnd(&r, sc.c);
                EXPECT_EQ(flags, sc.cur.cbp_bits);
            }
}

}  // namespace
