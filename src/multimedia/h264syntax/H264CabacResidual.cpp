#include "H264CabacResidual.h"

namespace {

// ctxIdxOffset of the residual syntax elements (blocks of categories 0..4).
const int32_t CTX_CODED_BLOCK_FLAG = 85;
const int32_t CTX_SIGNIFICANT_FRAME = 105;
const int32_t CTX_SIGNIFICANT_FIELD = 277;
const int32_t CTX_LAST_FRAME = 166;
const int32_t CTX_LAST_FIELD = 338;
const int32_t CTX_ABS_LEVEL = 227;

// ctxBlockCatOffset by category.
const int32_t kCodedBlockFlagCatOffset[5] = {0, 4, 8, 12, 16};
const int32_t kSignificantCatOffset[5] = {0, 15, 29, 44, 47};
const int32_t kAbsLevelCatOffset[5] = {0, 10, 20, 30, 39};

// coeff_abs_level_minus1: unary prefix of at most 14 bins, then an order-0
// Exp-Golomb suffix; a suffix prefix of 20 ones already exceeds every level
// a 16-bit coefficient can carry.
const int32_t ABS_LEVEL_PREFIX_BINS = 14;
const int32_t ABS_LEVEL_MAX_SUFFIX_PREFIX = 20;

// coeff_abs_level_minus1 contexts as a walk through the levels of a block,
// from the highest frequency down: node 0 .. 3 while no level above 1 has
// come (numDecodAbsLevelEq1 = 0, 1, 2, 3 or more), node 4 .. 7 once one
// has (numDecodAbsLevelGt1 = 1, 2, 3, 4 or more). The first bin's ctxIdxInc
// by node, the later bins' by node (capped at 5 + 3 for chroma DC blocks),
// and the next node after a level of 1 and after a larger one.
const uint8_t kFirstBinInc[8] = {1, 2, 3, 4, 0, 0, 0, 0};
const uint8_t kRestBinInc[2][8] = {{5, 5, 5, 5, 6, 7, 8, 9}, {5, 5, 5, 5, 6, 7, 8, 8}};
const uint8_t kNodeAfterOne[8] = {1, 2, 3, 3, 4, 5, 6, 7};
const uint8_t kNodeAfterMore[8] = {4, 4, 4, 4, 5, 6, 7, 7};

// One block of maxNumCoeff coefficients (a constant, so that the loops
// unroll and keep few variables), the engine in a register copy.
template <int32_t MaxNumCoeff, bool ChromaDc, int32_t NumC8x8Shift>
int32_t ReadBlock(CabacEngine* slice, CabacContext* significant, CabacContext* last, CabacContext* absLevel,
                  uint8_t pos[16], int32_t level[16], int32_t* totalCoeff)
{
    CabacEngine local = *slice;
    CabacEngine* engine = &local;
    // Significance map: positions of the non-zero coefficients, lowest first.
    int32_t count = 0;
    int32_t i = 0;
    for (; i < MaxNumCoeff - 1; ++i) {
        int32_t inc = i;
        if (ChromaDc) {
            // The NumC8x8 coefficients of each step share their contexts:
            // ctxIdxInc = Min(i / NumC8x8, 2).
            inc = i >> NumC8x8Shift;
            inc = inc < 2 ? inc : 2;
        }
        if (!DecodeDecision(engine, significant + inc))
            continue;
        pos[count++] = (uint8_t)i;
        if (DecodeDecision(engine, last + inc))
            break;
    }
    if (i == MaxNumCoeff - 1)
        pos[count++] = (uint8_t)i;  // no last flag came: the last position is significant

    // Levels from the highest frequency down.
    const uint8_t* restInc = kRestBinInc[ChromaDc ? 1 : 0];
    uint32_t node = 0;
    for (int32_t n = count - 1; n >= 0; --n) {
        int32_t magnitude = 1;
        if (!DecodeDecision(engine, absLevel + kFirstBinInc[node])) {
            node = kNodeAfterOne[node];
        } else {
            CabacContext* rest = absLevel + restInc[node];
            node = kNodeAfterMore[node];
            magnitude = 2;
            while (magnitude < ABS_LEVEL_PREFIX_BINS + 1 && DecodeDecision(engine, rest))
                ++magnitude;
            if (magnitude == ABS_LEVEL_PREFIX_BINS + 1) {
                int32_t suffix;
                *slice = local;
                const int32_t result = DecodeExpGolombBypass(slice, 0, ABS_LEVEL_MAX_SUFFIX_PREFIX, &suffix);
                local = *slice;
                if (result != CABAC_OK)
                    return CABAC_FAILURE;
                magnitude += suffix;
            }
        }
        level[n] = DecodeBypass(engine) ? -magnitude : magnitude;
    }
    *slice = local;
    *totalCoeff = count;
    return CABAC_OK;
}

}  // namespace

int32_t CodedBlockFlagCtxIdx(int32_t ctxBlockCat, int32_t ctxIdxInc)
{
    return CTX_CODED_BLOCK_FLAG + kCodedBlockFlagCatOffset[ctxBlockCat] + ctxIdxInc;
}

int32_t ReadResidualBlockCabac(CabacEngine* engine, CabacContext* contexts, int32_t ctxBlockCat, bool field,
                               int32_t maxNumCoeff, uint8_t pos[16], int32_t level[16], int32_t* totalCoeff)
{
    *totalCoeff = 0;
    if (ctxBlockCat < 0 || ctxBlockCat > 4)
        return CABAC_FAILURE;
    CabacContext* significant =
        contexts + (field ? CTX_SIGNIFICANT_FIELD : CTX_SIGNIFICANT_FRAME) + kSignificantCatOffset[ctxBlockCat];
    CabacContext* last = contexts + (field ? CTX_LAST_FIELD : CTX_LAST_FRAME) + kSignificantCatOffset[ctxBlockCat];
    CabacContext* absLevel = contexts + CTX_ABS_LEVEL + kAbsLevelCatOffset[ctxBlockCat];
    if (ctxBlockCat == CABAC_CAT_CHROMA_DC) {
        if (maxNumCoeff == 4)
            return ReadBlock<4, true, 0>(engine, significant, last, absLevel, pos, level, totalCoeff);
        if (maxNumCoeff == 8)
            return ReadBlock<8, true, 1>(engine, significant, last, absLevel, pos, level, totalCoeff);
        return CABAC_FAILURE;
    }
    if (maxNumCoeff == 16)
        return ReadBlock<16, false, 0>(engine, significant, last, absLevel, pos, level, totalCoeff);
    if (maxNumCoeff == 15)
        return ReadBlock<15, false, 0>(engine, significant, last, absLevel, pos, level, totalCoeff);
    return CABAC_FAILURE;
}
