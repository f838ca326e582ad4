#pragma once
// The decoder's macroblock layer: reads and reconstructs the macroblocks of
// a slice one after another (CAVLC and CABAC slices; inter macroblocks
// through its own inter prediction, or one it is given) and filters
// finished pictures.
#include "H264CabacReader.h"
#include "H264CavlcReader.h"
#include "H264InterPredictor.h"
#include "H264MacroblockLayer.h"
#include "H264Residual.h"

class IH264InterPrediction;

class H264MbDecoder final : public IH264MacroblockLayer
{
public:
    int32_t DecodeSliceData(H264_DECODER* decoder) override;
    void DeblockPicture(H264_DECODER* decoder) override;

    // Stands in for the layer's own inter prediction; none: P, SP and B
    // macroblocks other than intra fail the slice.
    void SetInterPrediction(IH264InterPrediction* inter) { m_pInter = inter; }

private:
    H264CavlcReader m_cavlc;
    H264CabacReader m_cabac;
    H264InterPredictor m_inter;
    IH264InterPrediction* m_pInter = &m_inter;
    H264MbResidual m_residual = {};
};
