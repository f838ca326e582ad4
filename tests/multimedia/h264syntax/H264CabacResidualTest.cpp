/*
 * Checks the residual block reader against an encoder of the same syntax kept in the test.
 * EncodeBlock writes random blocks into one arithmetic code, ReadResidualBlockCabac reads them
 * back, and the coefficients and then the adapted contexts of both sides are compared. Both sides
 * must start from equal contexts and take the blocks in the same order, since coding a bin changes
 * the state that later bins depend on. Smaller tests pin the context indices of the coded block
 * flag and the refusal of damaged data.
 */
#include "H264CabacResidual.h"
#include "H264CabacEncoder.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The residual block syntax written from the standard: significant and last
// flags with their context indices, then coeff_abs_level_minus1 (TU prefix
// of 14 context bins, order-0 Exp-Golomb suffix) and the sign, from the last
// coefficient down.
struct BlockKind
{
    // Indexes the five-entry offset tables, so it must stay within 0 to 4.
    int cat;
    int maxNumCoeff;
};

// Adds a base for the flag and for field or frame, the category's offset and an increment. Cat 2
// in a frame at position 0 gives 105 + 29 + 0 = 134, the context RefusesAnEndlessLevel uses
// directly.
int SignificantCtx(int cat, bool field, bool last, int i, int maxNumCoeff)
{
    static const int catOffset[5] = {0, 15, 29, 44, 47};
    int offset = last ? (field ? 338 : 166) : (field ? 277 : 105);
    int inc = i;
    if (cat == 3) {
        // With 4 coefficients the increments run 0, 1, 2; with 8 they run 0, 0, 1, 1, 2, 2, 2.
        // Fewer than 4 would divide by zero.
        int numC8x8 = maxNumCoeff / 4;
        inc = i / numC8x8 < 2 ? i / numC8x8 : 2;
    }
    return offset + catOffset[cat] + inc;
}

// Adapts ctx in place, so the caller passes the same contexts from block to block. At least one
// coefficient must be nonzero: otherwise every flag is 0, which a reader takes as a nonzero last
// position.
void EncodeBlock(ArithmeticEncoder* enc, std::vector<CabacContext>* ctx, const BlockKind& kind, bool field,
                 const std::vector<int>& coeff)
{
    int lastIdx = -1;
    for (int i = 0; i < kind.maxNumCoeff; ++i)
        if (coeff[(size_t)i])
            lastIdx = i;
    // The final position has no flags: reaching it without a last flag of 1 implies that it is
    // nonzero. For {0, 0, 0, 5} three 0 bins are written and nothing for the 5.
    for (int i = 0; i < kind.maxNumCoeff - 1; ++i) {
        bool sig = coeff[(size_t)i] != 0;
        enc->Decision(&(*ctx)[(size_t)SignificantCtx(kind.cat, field, false, i, kind.maxNumCoeff)], sig);
        if (!sig)
            continue;
        enc->Decision(&(*ctx)[(size_t)SignificantCtx(kind.cat, field, true, i, kind.maxNumCoeff)], i == lastIdx);
        if (i == lastIdx)
            break;
    }
    static const int absOffset[5] = {0, 10, 20, 30, 39};
    int eq1 = 0, gt1 = 0;
    for (int i = lastIdx; i >= 0; --i) {
        int c = coeff[(size_t)i];
        if (!c)
            continue;
        int value = abs(c) - 1;
        int base = 227 + absOffset[kind.cat];
        // Magnitudes 1, 1, 3, 1, taken from the last coefficient down, give inc0 = 1, 2, 3, 0:
        // after a level above 1 it stays 0.
        int inc0 = gt1 != 0 ? 0 : (1 + eq1 < 4 ? 1 + eq1 : 4);
        int cap = kind.cat == 3 ? 3 : 4;
        int incRest = 5 + (gt1 < cap ? gt1 : cap);
        // A value of 2 is written as 1, 1, 0. A value of 14 or more is fourteen 1s without a
        // closing 0, so the suffix must follow even when it is 0.
        for (int b = 0; b < 14 && b <= value; ++b) {
            int bin = b < value ? 1 : 0;
            enc->Decision(&(*ctx)[(size_t)(base + (b == 0 ? inc0 : incRest))], bin);
        }
        if (value >= 14)
            enc->ExpGolombBypass(0, (uint32_t)(value - 14));
        enc->Bypass(c < 0);
        // Counted only after the level is written, because its contexts depend on the levels
        // before it.
        if (value == 0)
            ++eq1;
        else
            ++gt1;
    }
}

TEST(H264CabacResidual, BlocksRoundTrip)
{
    std::mt19937 rng(9335);
    const BlockKind kinds[] = {{0, 16}, {1, 15}, {2, 16}, {3, 4}, {3, 8}, {4, 15}};
    for (int run = 0; run < 300; ++run) {
        std::vector<CabacContext> contexts(CABAC_CONTEXT_COUNT);
        bool field = rng() & 1;
        InitContexts(contexts.data(), CABAC_CONTEXT_COUNT, rng() & 1, (int)(rng() % 3), (int)(rng() % 52));
        // A slice's worth of blocks of every kind.
        std::vector<std::pair<BlockKind, std::vector<int>>> blocks;
        for (int b = 0; b < 40; ++b) {
            const BlockKind& kind = kinds[rng() % 6];
            std::vector<int> coeff((size_t)kind.maxNumCoeff, 0);
            int density = 1 + (int)(rng() % 100);
            for (int& c : coeff) {
                if ((int)(rng() % 100) >= density)
                    continue;
                uint32_t r = rng() % 10;
                // Magnitudes 2 to 14 end within the prefix; 15 is the first that needs a suffix.
                int magnitude = r < 6   ? 1
                                : r < 8 ? 2 + (int)(rng() % 13)
                                : r < 9 ? 15 + (int)(rng() % 50)
                                        : 1 + (int)(rng() % 30000);
                c = (rng() & 1) ? -magnitude : magnitude;
            }
            if (std::all_of(coeff.begin(), coeff.end(), [](int c) { return c == 0; }))
                coeff[rng() % coeff.size()] = 1;
            blocks.push_back({kind, coeff});
        }
        ArithmeticEncoder enc;
        enc.Start();
        // The encoder adapts its own copy, leaving the decoder the initial states.
        std::vector<CabacContext> encoderContexts = contexts;
        for (const auto& block : blocks)
            EncodeBlock(&enc, &encoderContexts, block.first, field, block.second);
        enc.Terminate(1);

        GuardedBytes data(enc.Data());
        CabacEngine engine;
        StartArithmeticDecoding(&engine, data.data(), 0, data.size());
        for (size_t b = 0; b < blocks.size(); ++b) {
            const BlockKind& kind = blocks[b].first;
            uint8_t pos[16];
            int level[16];
            int total = -1;
            ASSERT_EQ(CABAC_OK, ReadResidualBlockCabac(&engine, contexts.data(), kind.cat, field, kind.maxNumCoeff, pos,
                                                       level, &total))
                << run << " " << b;
            int expectedTotal = 0;
            for (int c : blocks[b].second)
                expectedTotal += c != 0;
            ASSERT_EQ(expectedTotal, total) << run << " " << b;
            // Positions increase and stay inside the block.
            std::vector<int> coeff((size_t)kind.maxNumCoeff, 0);
            for (int n = 0; n < total; ++n) {
                ASSERT_LT(pos[n], kind.maxNumCoeff);
                ASSERT_TRUE(n == 0 || pos[n] > pos[n - 1]);
                coeff[pos[n]] = level[n];
            }
            ASSERT_EQ(blocks[b].second, coeff) << run << " block " << b;
        }
        EXPECT_EQ(1, DecodeTerminate(&engine));
        EXPECT_FALSE(CabacEngineFailed(&engine));
        // The decoder's contexts ended where the encoder's did.
        for (int i = 0; i < CABAC_CONTEXT_COUNT; ++i) {
            // Catches a bin read with the wrong context that still came out with the right value.
            ASSERT_EQ(encoderContexts[(size_t)i].packed, contexts[(size_t)i].packed) << i;
        }
    }
}

TEST(H264CabacResidual, CodedBlockFlagContexts)
{
    EXPECT_EQ(85, CodedBlockFlagCtxIdx(CABAC_CAT_LUMA_DC, 0));
    EXPECT_EQ(85 + 4 + 3, CodedBlockFlagCtxIdx(CABAC_CAT_LUMA_AC, 3));
    EXPECT_EQ(85 + 8 + 1, CodedBlockFlagCtxIdx(CABAC_CAT_LUMA_4X4, 1));
    EXPECT_EQ(85 + 12 + 2, CodedBlockFlagCtxIdx(CABAC_CAT_CHROMA_DC, 2));
    EXPECT_EQ(85 + 16, CodedBlockFlagCtxIdx(CABAC_CAT_CHROMA_AC, 0));
}

// A level with an endless run of 1 bypass bins (damaged data) is refused and
// the reading stays inside the data.
TEST(H264CabacResidual, RefusesAnEndlessLevel)
{
    std::vector<CabacContext> contexts(CABAC_CONTEXT_COUNT);
    InitContexts(contexts.data(), CABAC_CONTEXT_COUNT, true, 0, 26);
    std::vector<CabacContext> e = contexts;
    ArithmeticEncoder enc;
    enc.Start();
    // One significant, last coefficient at position 0 of a 4x4 block, then a
    // full prefix and 40 ones of suffix prefix.
    enc.Decision(&e[105 + 29], 1);
    enc.Decision(&e[166 + 29], 1);
    enc.Decision(&e[227 + 20 + 1], 1);
    // The other 13 prefix bins use increment 5, as no level above 1 has come before.
    for (int b = 1; b < 14; ++b)
        enc.Decision(&e[227 + 20 + 5], 1);
    // Each 1 raises the suffix's order by one, so 40 of them exceed what an int level can hold.
    for (int b = 0; b < 40; ++b)
        enc.Bypass(1);
    enc.Terminate(1);
    GuardedBytes data(enc.Data());
    CabacEngine engine;
    StartArithmeticDecoding(&engine, data.data(), 0, data.size());
    uint8_t pos[16];
    int level[16];
    int total = 0;
    EXPECT_EQ(CABAC_FAILURE,
              ReadResidualBlockCabac(&engine, contexts.data(), CABAC_CAT_LUMA_4X4, false, 16, pos, level, &total));
    EXPECT_TRUE(CabacEngineFailed(&engine));

    // Zeros past a cut: the block ends (the last position is significant),
    // nothing is read outside the data and the engine reports the damage.
    GuardedBytes cut(data.data(), 1);
    StartArithmeticDecoding(&engine, cut.data(), 0, cut.size());
    // Single results are ignored, since zeros may still decode as a block; only the engine's
    // failure is required.
    for (int i = 0; i < 50; ++i)
        ReadResidualBlockCabac(&engine, contexts.data(), CABAC_CAT_LUMA_4X4, false, 16, pos, level, &total);
    EXPECT_TRUE(CabacEngineFailed(&engine));
}

}  // namespace
