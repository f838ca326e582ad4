#pragma once
// The syntax elements of the macroblock layer as the entropy decoding of a
// slice delivers them (CAVLC or CABAC). Every reader returns 1 (Q264_OK), or
// -10 (Q264_DECODE_FAILED) when the element cannot be read: a code that
// matches nothing, runs past the slice data or lies outside its range.
#include "H264MbContext.h"
#include <cstdint>

// Residual block categories (ctxBlockCat).
enum H264BlockCategory
{
    H264_CAT_LUMA_DC = 0,    // Intra16x16DCLevel, 16 coefficients
    H264_CAT_LUMA_AC = 1,    // Intra16x16ACLevel, 15
    H264_CAT_LUMA_4x4 = 2,   // 16
    H264_CAT_CHROMA_DC = 3,  // 4
    H264_CAT_CHROMA_AC = 4,  // 15
};

// The non-zero coefficients of one residual block: level[n] at position
// pos[n] of the block's coefficient list (0 is the first coefficient the
// block codes: scan position 1 for the AC categories), n < count, positions
// increasing.
struct H264CoeffList
{
    int32_t count;
    uint8_t pos[16];
    int32_t level[16];
};

class IH264SyntaxReader
{
public:
    // Prepares the reading of the current slice's data after its header.
    virtual int32_t StartSlice(H264_DECODER* decoder) = 0;
    // P, SP and B slices: whether the macroblock is skipped.
    virtual int32_t ReadMbSkip(const H264MbContext& c, bool* skipped) = 0;
    // After a macroblock: whether the slice's data ends with it.
    virtual int32_t ReadEndOfSlice(const H264MbContext& c, bool* end) = 0;
    // mb_type as the standard numbers it for the slice type.
    virtual int32_t ReadMbType(const H264MbContext& c, uint32_t* mbType) = 0;
    virtual int32_t ReadSubMbType(const H264MbContext& c, int32_t quadrant, uint32_t* subMbType) = 0;
    // prev_intra4x4_pred_mode_flag and rem_intra4x4_pred_mode of luma block
    // blk (raster): -1 when the predicted mode is used, else the remainder.
    virtual int32_t ReadIntraPredMode(const H264MbContext& c, int32_t blk, int32_t* remainder) = 0;
    virtual int32_t ReadIntraChromaPredMode(const H264MbContext& c, uint32_t* mode) = 0;
    // ref_idx_lX of the partition whose first 4x4 block is blk, with
    // numActive (2 or more) indices in the list.
    virtual int32_t ReadRefIdx(const H264MbContext& c, int32_t list, int32_t blk, int32_t numActive,
                               uint32_t* refIdx) = 0;
    // mvd_lX component 0 (horizontal) or 1 of the partition at block blk.
    virtual int32_t ReadMvd(const H264MbContext& c, int32_t list, int32_t blk, int32_t component, int32_t* mvd) = 0;
    virtual int32_t ReadCodedBlockPattern(const H264MbContext& c, int32_t* cbp) = 0;
    virtual int32_t ReadQpDelta(const H264MbContext& c, int32_t* delta) = 0;
    // One residual block of the category; blk is the H264MbBlock it belongs
    // to (0 for the Intra_16x16 DC, 16 and 20 for the chroma DC).
    virtual int32_t ReadResidualBlock(const H264MbContext& c, int32_t category, int32_t blk,
                                      H264CoeffList* coefficients) = 0;
    // The 384 samples of an I_PCM macroblock: luma, Cb, Cr, each row by row.
    virtual int32_t ReadPcmSamples(const H264MbContext& c, uint8_t samples[384]) = 0;

protected:
    ~IH264SyntaxReader() {}
};
