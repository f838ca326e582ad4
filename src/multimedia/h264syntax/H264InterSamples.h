#pragma once
// Inter prediction samples of a macroblock from its motion data in the
// picture (reference indices per quadrant, vectors per 4x4 block): each
// partition interpolated from its reference pictures (luma at quarter,
// chroma at eighth samples, with the vertical chroma offset between fields of
// opposite parity), the lists combined by the default average or by explicit
// or implicit weighted prediction, written into the picture.
#include "H264MbContext.h"
#include <cstdint>

// 1, or -10 when a block uses no list or a reference without samples.
int32_t PredictInterSamples(const H264MbContext& c);
