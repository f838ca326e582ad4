#pragma once
// CAVLC readers of residual data: coeff_token, the levels, total_zeros and
// run_before, and a whole residual block, over a bit reader. Every reader
// returns CAVLC_FOUND or CAVLC_FAILURE; on failure the reader's bit_offset is
// left where the refused element starts (a coeff_token refused for its
// TotalCoeff has been read) and the out values are not meaningful.
// Failures: a code that matches no table entry, a code that runs past the
// payload, and values that would place coefficients outside the block.
#include "H264BitReader.h"
#include <cstdint>

enum CavlcResult
{
    CAVLC_FOUND = 0,
    CAVLC_FAILURE = -10,  // the library's decoding failure: the slice ends
};

// nC of the chroma DC blocks (the coeff_token tables they select).
enum CavlcChromaDcNc
{
    CAVLC_NC_CHROMA_DC_420 = -1,
    CAVLC_NC_CHROMA_DC_422 = -2,
};

// nC of a luma or chroma AC block from the counts of non-zero coefficients
// of its left (A) and upper (B) neighbouring blocks.
inline int32_t CavlcNc(bool availableA, int32_t nA, bool availableB, int32_t nB)
{
    if (availableA && availableB)
        return (nA + nB + 1) >> 1;
    return availableA ? nA : availableB ? nB : 0;
}

// coeff_token with the table that nC selects (nC >= 0 from the neighbours'
// counts, or one of the chroma DC values above).
int32_t ReadCoeffToken(H264BitReader* reader, int32_t nC, int32_t* totalCoeff, int32_t* trailingOnes);
// coeff_token of a 4:2:0 chroma DC block.
int32_t ReadCoeffTokenChromaDC(H264BitReader* reader, int32_t* totalCoeff, int32_t* trailingOnes);

// total_zeros of a block with maxNumCoeff coefficients (15 or 16 for 4x4
// blocks, 4 for 4:2:0 and 8 for 4:2:2 chroma DC) and totalCoeff (1 to
// maxNumCoeff - 1) of them non-zero. A value above maxNumCoeff - totalCoeff
// is refused.
int32_t ReadTotalZeros(H264BitReader* reader, int32_t totalCoeff, int32_t maxNumCoeff, int32_t* totalZeros);
// total_zeros of a 4:2:0 chroma DC block.
int32_t ReadTotalZerosChromaDC(H264BitReader* reader, int32_t totalCoeff, int32_t* totalZeros);

// run_before with zerosLeft (at least 1) zeros still to place; a run above
// zerosLeft is refused.
int32_t ReadRunBefore(H264BitReader* reader, int32_t zerosLeft, int32_t* runBefore);

// level_prefix and level_suffix read with suffixLength 0 and with
// suffixLength n (1 to 6): the level value, before the magnitude increase of
// a block's first non-trailing level. level_prefix above 15 is refused.
int32_t ReadLevelVlc0(H264BitReader* reader, int32_t* level);
int32_t ReadLevelVlcN(H264BitReader* reader, int32_t n, int32_t* level);

// prev_intra4x4_pred_mode_flag and rem_intra4x4_pred_mode: -1 when the
// predicted mode is used, else the 3-bit remainder.
int32_t ReadIntraPredModeCavlc(H264BitReader* reader, int32_t* value);

// coded_block_pattern of a ue(v) codeNum, for Intra_4x4 macroblocks (intra)
// or the others; chromaArrayType 0 or 3 uses the 16-entry tables. A codeNum
// outside the table is refused.
int32_t CodedBlockPatternFromCodeNum(uint32_t codeNum, bool intra, int32_t chromaArrayType, int32_t* cbp);

// One residual block from coeff_token to the last run_before. levels[n] and
// runs[n], n from 0 to totalCoeff - 1, are the non-zero levels in scan order
// (n = 0 the lowest frequency) with the zeros before each one in scan order;
// the entries from totalCoeff on are left as they were.
int32_t ReadCoeffLevelsAndRuns(H264BitReader* reader, int32_t nC, int32_t maxNumCoeff, int32_t levels[16],
                               int32_t runs[16], int32_t* totalCoeff);

// The same block placed by scan position: coeffLevel[0 .. maxNumCoeff - 1]
// receives every coefficient (zeros included). For the AC blocks of
// Intra_16x16 and chroma (maxNumCoeff 15) index 0 is scan position 1.
int32_t ReadResidualBlockCavlc(H264BitReader* reader, int32_t nC, int32_t maxNumCoeff, int32_t coeffLevel[16],
                               int32_t* totalCoeff);
