#pragma once
// Inter prediction as the macroblock layer calls it for P, SP and B
// macroblocks.
#include "H264MbContext.h"
#include <cstdint>

class IH264SyntaxReader;

class IH264InterPrediction
{
public:
    // After the macroblock's types (and sub-macroblock types) have been read
    // into its record: reads its reference indices and motion vector
    // differences through reader, or derives the motion of P_Skip, B_Skip
    // and the direct partitions, and writes the macroblock's motion data
    // into the picture. 1, or -10.
    virtual int32_t ReadMotionInfo(const H264MbContext& c, IH264SyntaxReader* reader) = 0;
    // Writes the inter prediction of the macroblock, luma and both chroma
    // components, into the picture at the macroblock's place. 1, or -10.
    virtual int32_t PredictInter(const H264MbContext& c) = 0;

protected:
    ~IH264InterPrediction() {}
};
