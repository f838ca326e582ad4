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

} // namespace

int32_t CodedBlockFlagCtxIdx(int32_t ctxBlockCat, int32_t ctxIdxInc)
{
    return CTX_CODED_BLOCK_FLAG + kCodedBlockFlagCatOffset[ctxBlockCat] + ctxIdxInc;
}

int32_t ReadResidualBlockCabac(CabacEngine* slice, CabacContext* contexts, int32_t ctxBlockCat, bool field,
                               int32_t maxNumCoeff, uint8_t pos[16], int32_t level[16], int32_t* totalCoeff)
{
    *totalCoeff = 0;
    // The engine in a local copy: the context stores (bytes) cannot alias
    // it, so it stays in registers.
    CabacEngine local = *slice;
    CabacEngine* engine = &local;
    if (ctxBlockCat < 0 || ctxBlockCat > 4 || maxNumCoeff < 1 || maxNumCoeff > 16)
        return CABAC_FAILURE;
    CabacContext* significant =
        contexts + (field ? CTX_SIGNIFICANT_FIELD : CTX_SIGNIFICANT_FRAME) + kSignificantCatOffset[ctxBlockCat];
    CabacContext* last = contexts + (field ? CTX_LAST_FIELD : CTX_LAST_FRAME) + kSignificantCatOffset[ctxBlockCat];
    CabacContext* absLevel = contexts + CTX_ABS_LEVEL + kAbsLevelCatOffset[ctxBlockCat];
    // Significance map: positions of the non-zero coefficients, lowest first.
    int32_t count = 0;
    int32_t i = 0;
    if (ctxBlockCat == CABAC_CAT_CHROMA_DC)
    {
        // Chroma DC blocks share their significance contexts between the
        // NumC8x8 coefficients of each step: ctxIdxInc = Min(i / NumC8x8, 2).
        const int32_t numC8x8Shift = maxNumCoeff == 8 ? 1 : 0;
        for (; i < maxNumCoeff - 1; ++i)
        {
            int32_t inc = i >> numC8x8Shift;
            inc = inc < 2 ? inc : 2;
            if (!DecodeDecision(engine, significant + inc))
                continue;
            pos[count++] = (uint8_t)i;
            if (DecodeDecision(engine, last + inc))
                break;
        }
    }
    else
    {
        for (; i < maxNumCoeff - 1; ++i)
        {
            if (!DecodeDecision(engine, significant + i))
                continue;
            pos[count++] = (uint8_t)i;
            if (DecodeDecision(engine, last + i))
                break;
        }
    }
    if (i == maxNumCoeff - 1)
        pos[count++] = (uint8_t)i; // no last flag came: the last position is significant

    // Levels from the highest frequency down.
    const int32_t gt1Cap = ctxBlockCat == CABAC_CAT_CHROMA_DC ? 3 : 4;
    int32_t numEq1 = 0, numGt1 = 0;
    for (int32_t n = count - 1; n >= 0; --n)
    {
        const int32_t inc0 = numGt1 ? 0 : (numEq1 + 1 < 4 ? numEq1 + 1 : 4);
        int32_t absMinus1;
        if (!DecodeDecision(engine, absLevel + inc0))
        {
            absMinus1 = 0;
            ++numEq1;
        }
        else
        {
            CabacContext* rest = absLevel + 5 + (numGt1 < gt1Cap ? numGt1 : gt1Cap);
            absMinus1 = 1;
            while (absMinus1 < ABS_LEVEL_PREFIX_BINS && DecodeDecision(engine, rest))
                ++absMinus1;
            if (absMinus1 == ABS_LEVEL_PREFIX_BINS)
            {
                int32_t suffix;
                *slice = local;
                const int32_t result = DecodeExpGolombBypass(slice, 0, ABS_LEVEL_MAX_SUFFIX_PREFIX, &suffix);
                local = *slice;
                if (result != CABAC_OK)
                    return CABAC_FAILURE;
                absMinus1 += suffix;
            }
            ++numGt1;
        }
        const int32_t magnitude = absMinus1 + 1;
        level[n] = DecodeBypass(engine) ? -magnitude : magnitude;
    }
    *slice = local;
    *totalCoeff = count;
    return CABAC_OK;
}
