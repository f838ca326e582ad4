#pragma once
// The syntax elements of a CABAC slice: the arithmetic decoding of every
// element of the slice data with its binarisation and the context increments
// that the neighbouring macroblocks and blocks give, from the slice's first
// partition.
//
// The neighbours' state the contexts need lives in their macroblock records
// (skip flag, mode, quadrant modes, cbp, chroma prediction mode, capped
// |mvd|, cbp_bits) and in the picture's reference indices; the reader
// writes the current macroblock's |mvd| and cbp_bits as it reads them.
// cbp_bits holds the coded_block_flag of each block read with a 1: bit b
// for the 4x4 block b of H264MbBlock (luma and chroma AC), and the DC bits
// below.
#include "H264Cabac.h"
#include "H264SyntaxReader.h"

enum H264CabacDcBit
{
    H264_CBF_LUMA_DC = 24,
    H264_CBF_CB_DC = 25,
    H264_CBF_CR_DC = 26,
};

class H264CabacReader : public IH264SyntaxReader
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

    // Starts the arithmetic decoding on data[firstByte .. end - 1] with the
    // contexts of the slice kind (an I or SI slice, or cabac_init_idc) at
    // SliceQPY, as StartSlice does after the slice header.
    void StartData(const uint8_t* data, int32_t firstByte, int32_t end, bool intraSlice, int32_t cabacInitIdc,
                   int32_t sliceQP);
    CabacEngine* Engine() { return &m_engine; }
    CabacContext* Contexts() { return m_contexts; }

private:
    // The first element of a macroblock: moves the per-macroblock state on.
    void BeginMacroblock(int32_t mbAddr);
    // Whether the partition of list at 4x4 block (x, y), which may lie in
    // the left or upper neighbour, has a reference index above 0.
    int32_t RefIdxAboveZero(const H264MbContext& c, int32_t list, int32_t x, int32_t y) const;
    uint32_t DecodeIntraMbType(CabacContext* bin0, CabacContext* rest, bool intraSlice);

    CabacEngine m_engine = {};
    CabacContext m_contexts[CABAC_CONTEXT_COUNT] = {};
    int32_t m_mbAddr = -1;              // macroblock of the last element read
    int32_t m_qpDelta = 0;              // mb_qp_delta of that macroblock (0 when it had none)
    int32_t m_prevQpDelta = 0;          // of the macroblock before it in the slice
    uint8_t m_refAboveZero[2][4] = {};  // per list and quadrant of the current macroblock
};
