#pragma once
// Inter prediction samples of one partition from a reference plane of 8-bit
// samples: luma at quarter-sample positions (six-tap filter, quarter-sample
// averages) and 4:2:0 chroma at eighth-sample positions (bilinear). Every
// reference coordinate is clamped into the picture, so positions outside it,
// however far, read the nearest edge sample; the plane's memory is never read
// outside the picture and the border the plane declares.
//
// A partition is up to 16 x 16 samples (luma 16x16 .. 4x4, chroma 8x8 ..
// 2x2); larger blocks are done as 16 x 16 tiles. One bounds test per
// partition picks the direct road (every tap inside the picture or its
// declared border) or a copy of the needed area with clamped coordinates.
#include <cstdint>

// A reference plane as the interpolation reads it.
struct H264RefPlane
{
    const uint8_t* samples;  // sample (0, 0)
    int32_t stride;          // bytes from one row to the next
    int32_t width, height;   // samples of the picture (a field: its own rows)
    // Columns left and right of the picture, rows above and below it, that
    // the memory holds as copies of the nearest edge sample; 0 when the
    // memory outside the picture is not to be read.
    int32_t borderX, borderY;
};

// One field of a frame plane: every second row from the top (bottom 0) or
// the second row (bottom 1). The frame's border columns serve the field; its
// border rows do not (they copy the frame's edge rows, of one parity only).
H264RefPlane FieldOfPlane(const H264RefPlane& frame, int32_t bottom);

struct H264InterpKernels;

// The kernels of the portable road, of the SSE2 road (null when the
// processor lacks SSE2) and the fastest one the processor runs.
const H264InterpKernels* InterpKernelsPortable();
const H264InterpKernels* InterpKernelsSse2();
const H264InterpKernels* InterpKernelsBest();

// Luma prediction of a width x height partition whose top-left sample lies
// at (xInt + xFrac / 4, yInt + yFrac / 4) in the reference (xFrac, yFrac 0 .. 3:
// the position in quarter samples is 4 xInt + xFrac), written to dst (rows
// dstStride bytes apart).
void InterpolateLuma(const H264RefPlane& ref, int32_t xInt, int32_t yInt, int32_t xFrac, int32_t yFrac, int32_t width,
                     int32_t height, uint8_t* dst, int32_t dstStride);
// Chroma prediction of one component: position (xInt + xFrac / 8, yInt + yFrac / 8)
// (xFrac, yFrac 0 .. 7), vertical field offsets already applied by the caller.
void InterpolateChroma(const H264RefPlane& ref, int32_t xInt, int32_t yInt, int32_t xFrac, int32_t yFrac, int32_t width,
                       int32_t height, uint8_t* dst, int32_t dstStride);

// The same through the given kernels.
void InterpolateLumaWith(const H264InterpKernels* kernels, const H264RefPlane& ref, int32_t xInt, int32_t yInt,
                         int32_t xFrac, int32_t yFrac, int32_t width, int32_t height, uint8_t* dst, int32_t dstStride);
void InterpolateChromaWith(const H264InterpKernels* kernels, const H264RefPlane& ref, int32_t xInt, int32_t yInt,
                           int32_t xFrac, int32_t yFrac, int32_t width, int32_t height, uint8_t* dst,
                           int32_t dstStride);
