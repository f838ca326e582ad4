#pragma once
// SSE2 forms of the deblocking edge filters (H264DeblockFilter.h), with the
// same results: 16 lines of an edge at once, and both chroma components of
// a chroma edge together. Callers check CpuHasSse2 (H264Cpu.h) first.
#include <cstdint>

// One luma edge of 16 lines, as FilterLumaEdge; either across or along is 1
// (a vertical or a horizontal edge).
void FilterLumaEdgeSse2(uint8_t* q0, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA,
                        int32_t indexB);

// The same chroma edge of both components (same strengths and thresholds),
// as FilterChromaEdge on each.
void FilterChromaEdgesSse2(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, const uint8_t bS[4], int32_t indexA,
                           int32_t indexB);
