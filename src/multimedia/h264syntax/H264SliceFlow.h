#pragma once
#include <cstdint>

struct H264_DECODER;
struct H264_SPS;
struct H264SliceHeader;
struct H264PictureKey;

// The key of a slice (clause 7.4.1.2.4).
void PictureKeyOf(const H264SliceHeader* header, const H264_SPS* sps, H264PictureKey* key);
// Whether a slice with key b begins a new picture after slices with key a.
bool IsNewPicture(const H264PictureKey* a, const H264PictureKey* b);

// Sets up the picture of the current slice: 1, -2, -10.
int32_t InitPicture(H264_DECODER* decoder);
// Finishes the picture being decoded (concealment, filtering, borders) and
// stores it: the result of store_picture_in_dpb, or 1 without a picture.
int32_t ExitPicture(H264_DECODER* decoder);
// Decodes the current slice's macroblocks into the picture: 1, -2, -10.
int32_t DecodeSlice(H264_DECODER* decoder);
