#pragma once
#include <cstdint>

struct H264_DECODER;
struct H264_PPS;

// Builds the map-unit and macroblock slice-group maps of the current
// picture from the active parameter sets (clause 8.2.2): 1, -2, or -10 when
// the PPS's slice groups do not fit the picture.
int32_t FmoInit(H264_DECODER* decoder);
// The next macroblock address after mb in the same slice group, or -1.
int32_t FmoNextMbInSliceGroup(const H264_DECODER* decoder, int32_t mb);
// The last macroblock address of the group, or -1.
int32_t FmoLastMbInSliceGroup(const H264_DECODER* decoder, int32_t group);
int32_t FmoSliceGroupOf(const H264_DECODER* decoder, int32_t mb);
int32_t FmoNumberOfGroups(const H264_DECODER* decoder);
void FmoFree(H264_DECODER* decoder);
// Whether the slice groups of a PPS fit a picture of width x mapUnits map
// units: run lengths, boxes and change rates inside it, an explicit map of
// its size.
bool FmoGroupsFit(const H264_PPS* pps, int32_t width, int32_t mapUnits);
