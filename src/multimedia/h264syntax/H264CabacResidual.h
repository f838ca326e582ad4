#pragma once
// CABAC residual blocks (4x4 transforms, 4:2:0 and 4:2:2 chroma DC): the
// context indices of coded_block_flag, and the significance map with the
// coefficient levels of one coded block.
#include "H264Cabac.h"
#include <cstdint>

// ctxBlockCat of the residual blocks.
enum CabacBlockCat
{
    CABAC_CAT_LUMA_DC = 0,    // Intra16x16DCLevel, 16 coefficients
    CABAC_CAT_LUMA_AC = 1,    // Intra16x16ACLevel, 15
    CABAC_CAT_LUMA_4X4 = 2,   // LumaLevel4x4, 16
    CABAC_CAT_CHROMA_DC = 3,  // ChromaDCLevel, 4 x NumC8x8
    CABAC_CAT_CHROMA_AC = 4,  // ChromaACLevel, 15
};

// ctxIdx of coded_block_flag for a category and the ctxIdxInc that the
// neighbouring blocks give (condTermFlagA + 2 x condTermFlagB).
int32_t CodedBlockFlagCtxIdx(int32_t ctxBlockCat, int32_t ctxIdxInc);

// The significance map and levels of a block whose coded_block_flag is 1:
// the non-zero coefficients as positions in the block's coefficient list
// (for the 15-coefficient AC blocks position 0 is scan position 1),
// increasing, with their levels; totalCoeff their number. contexts is the
// slice's set of CABAC_CONTEXT_COUNT contexts; field selects the field-coded
// significance contexts (field pictures and field macroblocks).
// maxNumCoeff is 16 or 15, or 4 or 8 for the chroma DC category; other
// values are refused with CABAC_FAILURE, as is a level whose Exp-Golomb
// prefix exceeds what any 16-bit coefficient needs.
int32_t ReadResidualBlockCabac(CabacEngine* engine, CabacContext* contexts, int32_t ctxBlockCat, bool field,
                               int32_t maxNumCoeff, uint8_t pos[16], int32_t level[16], int32_t* totalCoeff);
