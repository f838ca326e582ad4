#pragma once
// The macroblock layer's sample side: the prediction of a parsed macroblock
// (intra here, inter through the inter prediction), its residual through the
// inverse transforms, and the I_PCM samples, written into the picture.
#include "H264MbContext.h"
#include <cstdint>

class IH264InterPrediction;
struct H264MbResidual;

// 1, or -10 when a prediction mode needs neighbours that are not available
// or an inter macroblock has no inter prediction.
int32_t DecodeMacroblock(const H264MbContext& c, const H264MbResidual* residual, IH264InterPrediction* inter);

// The I_PCM samples into the picture.
void DecodePcmMacroblock(const H264MbContext& c, const uint8_t samples[384]);
