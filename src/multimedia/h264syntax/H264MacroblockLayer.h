#pragma once
#include <cstdint>

struct H264_DECODER;

// The macroblock layer as the slice flow sees it: it reads and reconstructs
// the macroblocks of one slice and filters a finished picture. The flow has
// set up the slice (header, partition, reference lists, weights, slice-group
// map) and the picture being decoded before it calls.
class IH264MacroblockLayer
{
public:
    // Decodes the current slice's macroblocks from img.current_mb_nr on,
    // giving each decoded macroblock record its slice number and counting it
    // in img.num_dec_mb. 1 when the slice's data ended as it should; a
    // negative result (-10) when a macroblock could not be decoded, with
    // img.current_mb_nr at that macroblock. The flow conceals, when the
    // picture ends, every macroblock whose record still has slice number -1.
    virtual int32_t DecodeSliceData(H264_DECODER* decoder) = 0;
    // Runs the deblocking filter over the picture being decoded, once all
    // its slices have been decoded.
    virtual void DeblockPicture(H264_DECODER* decoder) = 0;

protected:
    ~IH264MacroblockLayer() {}
};
