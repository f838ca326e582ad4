#pragma once
// The syntax elements of a CAVLC slice: Exp-Golomb codes, the skip runs,
// the CAVLC residual blocks with their nC from the neighbouring blocks, and
// the I_PCM samples, all from the slice's first partition.
#include "H264SyntaxReader.h"

struct H264BitReader;

class H264CavlcReader : public IH264SyntaxReader
{
public:
    int32_t StartSlice(H264_DECODER* decoder) override;
    int32_t ReadMbSkip(const H264MbContext& c, bool* skipped) override;
    int32_t ReadEndOfSlice(const H264MbContext& c, bool* end) override;
    int32_t ReadMbType(const H264MbContext& c, uint32_t* mbType) override;
    int32_t ReadSubMbType(const H264MbContext& c, int32_t quadrant, uint32_t* subMbType) override;
    int32_t ReadIntraPredMode(const H264MbContext& c, int32_t blk, int32_t* remainder) override;
    int32_t ReadIntraChromaPredMode(const H264MbContext& c, uint32_t* mode) override;
    int32_t ReadRefIdx(const H264MbContext& c, int32_t list, int32_t blk, int32_t numActive, uint32_t* refIdx) override;
    int32_t ReadMvd(const H264MbContext& c, int32_t list, int32_t blk, int32_t component, int32_t* mvd) override;
    int32_t ReadCodedBlockPattern(const H264MbContext& c, int32_t* cbp) override;
    int32_t ReadQpDelta(const H264MbContext& c, int32_t* delta) override;
    int32_t ReadResidualBlock(const H264MbContext& c, int32_t category, int32_t blk,
                              H264CoeffList* coefficients) override;
    int32_t ReadPcmSamples(const H264MbContext& c, uint8_t samples[384]) override;

private:
    // An Exp-Golomb code mapped to its value.
    int32_t ReadCode(void (*mapping)(int32_t, int32_t, int32_t*, int32_t*), int32_t* value);
    int32_t ReadUe(uint32_t* value);
    int32_t ReadSe(int32_t* value);

    H264BitReader* m_pReader = nullptr;
    int32_t m_nSkipRun = -1;  // macroblocks of the current mb_skip_run still to skip; -1: read a new one
    bool m_bLastSkipped = false;
};

// nC of a luma block (0 to 15) or a chroma AC block (16 to 23) from the
// TotalCoeff of its left and upper neighbouring blocks.
int32_t PredictNonZeroLuma(const H264MbContext& c, int32_t blk);
int32_t PredictNonZeroChroma(const H264MbContext& c, int32_t blk);

// One CAVLC residual block of the category at block blk: its non-zero
// levels and the zeros before each, in scan order (levels[n], runs[n] for n
// below *count). 1, or -10.
int32_t readCoeff4x4_CAVLC(const H264MbContext& c, H264BitReader* reader, int32_t category, int32_t blk,
                           int32_t levels[16], int32_t runs[16], int32_t* count);

// Whether the CAVLC data of the current slice ends at its first partition's
// reading position: 1 it ends (only the stop bit and alignment remain), 0 it
// goes on, -8 the position lies at or past the end of the data.
int32_t SliceDataEndsCavlc(const H264_DECODER* decoder);
