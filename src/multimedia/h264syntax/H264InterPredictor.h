#pragma once
// The decoder's inter prediction: the motion data of P, SP and B macroblocks
// (reference indices and vector differences read through the syntax reader,
// vector prediction, P_Skip, spatial and temporal direct), stored in the
// picture, and the prediction samples made from it.
#include "H264DirectPredictor.h"
#include "H264InterPrediction.h"
#include "H264MvPredictor.h"

class H264InterPredictor final : public IH264InterPrediction
{
public:
    int32_t ReadMotionInfo(const H264MbContext& c, IH264SyntaxReader* reader) override;
    int32_t PredictInter(const H264MbContext& c) override;

private:
    // The direct quadrants in mask (bit per quadrant) into motion and the
    // vector predictor; direct16x16 tells the B_Skip and B_Direct_16x16
    // case from the direct quadrants of B_8x8. 1 or -10.
    int32_t DeriveDirect(const H264MbContext& c, uint32_t mask, bool direct16x16, H264MbMotion* motion);
    // ref_idx_lX of every partition of the macroblock that uses the list.
    int32_t ReadRefIdx(const H264MbContext& c, IH264SyntaxReader* reader, int32_t list, H264MbMotion* motion);
    // mvd_lX of every (sub-)partition that uses the list, added to the
    // predictions.
    int32_t ReadMvd(const H264MbContext& c, IH264SyntaxReader* reader, int32_t list, H264MbMotion* motion);

    H264MvPredictor m_predictor;
    H264DirectPredictor m_direct;
};
