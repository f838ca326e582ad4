#pragma once
// The macroblock layer's reading side: the start of a macroblock (position,
// neighbours, a cleared record), its types, prediction modes and, through
// the residual reader, its coefficients.
#include "H264MbContext.h"
#include <cstdint>

class IH264SyntaxReader;
class IH264InterPrediction;
struct H264MbResidual;
struct H264_MACROBLOCK;

// Sets c up for macroblock img->current_mb_nr of the current slice: its
// record (cleared, with its slice number, QP and filter values) and its
// neighbours.
void StartMacroblock(H264MbContext& c);

// Reads the macroblock into its record, the picture's motion data (through
// inter, for P, SP and B macroblocks) and residual. 1, or -10: an element
// that cannot be read, a value outside its range, or an inter macroblock
// without inter prediction.
int32_t ParseMacroblock(H264MbContext& c, IH264SyntaxReader* reader, IH264InterPrediction* inter,
                        H264MbResidual* residual);

// After a decoded macroblock: counts it and moves img->current_mb_nr to the
// next macroblock of the slice group. 1 when the slice ends with it (its
// data ends, or its slice group does), 0 when it goes on, -10 when the end
// cannot be read.
int32_t FinishMacroblock(H264MbContext& c, IH264SyntaxReader* reader);

// mb_type interpretations: the record's mode, quadrant modes and directions,
// and for Intra_16x16 its prediction mode and coded_block_pattern. false
// for a type beyond the slice type's table (and for the SI macroblock, which
// is not decoded).
bool InterpretMbTypeI(H264_MACROBLOCK* mb, uint32_t mbType);
bool InterpretMbTypeP(H264_MACROBLOCK* mb, uint32_t mbType, bool* allRefZero);
bool InterpretMbTypeB(H264_MACROBLOCK* mb, uint32_t mbType);
bool InterpretMbTypeSI(H264_MACROBLOCK* mb, uint32_t mbType);
// sub_mb_type of quadrant q in a P (or SP) or B slice; false beyond the table.
bool SetSubMbMode(H264_MACROBLOCK* mb, uint32_t subMbType, int32_t quadrant, bool bSlice);

// prev_intra4x4_pred_mode / rem_intra4x4_pred_mode of the 16 blocks of an
// Intra_4x4 macroblock into its record, then intra_chroma_pred_mode (all
// intra macroblocks but I_PCM). 1 or -10.
int32_t ReadIntraPredModes(H264MbContext& c, IH264SyntaxReader* reader);
