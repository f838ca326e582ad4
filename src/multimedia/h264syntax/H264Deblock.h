#pragma once
// The deblocking filter of a decoded picture: boundary strengths of every
// macroblock's edges and the edge filters over its luma and chroma samples.
#include <cstdint>

struct H264_DECODER;
struct H264ImageState;
struct H264Picture;

// Filters every decoded macroblock of the picture being decoded in address
// order (a macroblock that no slice decoded is left out, and so are its
// edges).
void DeblockPicture(H264_DECODER* decoder);

// The filtering of one decoded macroblock of the picture being decoded
// (planes: sample (0, 0) of each): its left and top edges, then its inner
// edges, vertical before horizontal; nothing for idc 1 or a macroblock that
// no slice decoded.
void DeblockMacroblock(H264_DECODER* decoder, uint8_t* lumaPlane, uint8_t* cbPlane, uint8_t* crPlane, int32_t mbAddr);

// Boundary strengths of macroblock mbAddr of picture p: [0] vertical edges,
// [1] horizontal edges; [direction][edge][k] for the 4 sample lines 4k ..
// 4k + 3 of luma edge 0 .. 3 (edge 0 the macroblock's left or top edge).
// The left (top) edge's entries are 0 when it is not filtered.
void DeblockStrengths(const H264ImageState* img, const H264Picture* p, int32_t mbAddr, bool filterLeft, bool filterTop,
                      uint8_t strength[2][4][4]);
