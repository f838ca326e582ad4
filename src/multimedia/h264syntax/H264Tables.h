#pragma once
// Constant tables of the H.264 decoder. H264Tables.cpp, H264TablesCavlc.h and
// H264TablesCabac.h are generated from the checked CSV data by scripts/gen-h264-tables.py.
// Sample positions inside a block are raster indices y * N + x (x the column).
#include "H264TablesCabac.h"
#include "H264TablesCavlc.h"
#include <cstdint>

// coded_block_pattern by codeNum of its ue(v) code: ChromaArrayType 1 and 2
// (codeNum 0..47), and 0 and 3 (codeNum 0..15). The intra columns serve
// Intra_4x4 (and Intra_8x8) macroblocks, the inter columns the others.
extern const uint8_t CodedBlockPatternIntra[48];
extern const uint8_t CodedBlockPatternInter[48];
extern const uint8_t CodedBlockPatternIntraMono[16];
extern const uint8_t CodedBlockPatternInterMono[16];

// Field scans: the raster position of each scan position. The frame zig-zag
// scans are ZigZag4x4 and ZigZag8x8 (H264Sps.h).
extern const uint8_t FieldScan4x4[16];
extern const uint8_t FieldScan8x8[64];

// normAdjust v of the 4x4 and 8x8 scaling by qP % 6 and raster position; with
// flat scaling matrices LevelScale = 16 * v.
extern const uint8_t NormAdjust4x4[6][16];
extern const uint8_t NormAdjust8x8[6][64];

// QPc by qPI (0..51).
extern const uint8_t ChromaQpTable[52];

// Deblocking: alpha' by indexA, beta' by indexB, tC0' by indexA and bS 1..3.
extern const uint8_t DeblockAlpha[52];
extern const uint8_t DeblockBeta[52];
extern const uint8_t DeblockTc0[52][3];

// CABAC context initialisation (m, n) by [0: I and SI slices, 1 + cabac_init_idc]
// and ctxIdx. Entries the standard leaves empty (the inter contexts 11..59 for
// I slices, end_of_slice_flag 276) hold 0, 0.
extern const int8_t CabacInitMN[4][1024][2];
