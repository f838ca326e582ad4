#pragma once
// The sample filters of the deblocking filter for 8-bit samples: one luma
// edge of 16 sample lines and one 4:2:0 chroma edge of 8 lines, with the
// boundary strength of each group of lines and the thresholds of indexA and
// indexB. The strengths, the QP averages and the edge order are the
// caller's.
//
// q0 points at the first sample on the Q side of the edge (the current
// macroblock's side) in the first line; across is the distance from one
// sample to the next across the edge, away from P (1 for a vertical edge,
// the row stride for a horizontal one); along is the distance between lines
// (the row stride for a vertical edge, 1 for a horizontal one).
#include <cstdint>

// indexA or indexB: qPav plus the slice's filter offset, clipped to 0 .. 51.
inline int32_t DeblockIndex(int32_t qPav, int32_t filterOffset)
{
    const int32_t i = qPav + filterOffset;
    return i < 0 ? 0 : i > 51 ? 51 : i;
}

// bS[k] (0 .. 4) applies to lines 4k .. 4k + 3.
void FilterLumaEdge(uint8_t* q0, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA, int32_t indexB);

// bS[k] applies to chroma lines 2k and 2k + 1: the strengths of the luma
// edge that the chroma edge lies on (luma line 2 x chroma line).
void FilterChromaEdge(uint8_t* q0, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA, int32_t indexB);
