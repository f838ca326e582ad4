#pragma once
#include "H264Slice.h"
#include <cstddef>
#include <cstdint>

struct H264_DECODER;

// The first 48 bytes of the image state: values that belong to the caller,
// the options word and the coding type of the current slice. A picture takes
// a copy when it is set up and hands it on to its output.
struct H264PictureInfo
{
    int64_t callerValues[3];
    int32_t options;     // H264Options
    int32_t codingType;  // H264CodingType
    int64_t moreCallerValues[2];
};

enum H264Options
{
    H264_OPTION_FLAG = 1,
    H264_OPTION_NO_RECONSTRUCTION = 2,  // pictures get no samples, slice data is not decoded
};

enum H264CodingType
{
    H264_CODING_I = 1,  // I and SI
    H264_CODING_P = 2,  // P and SP
    H264_CODING_B = 3,
};

// A motion vector in quarter luma samples.
struct H264Mv
{
    int16_t x, y;
};

// ref_pic_id of a quadrant that uses no picture of that list.
const int32_t H264_NO_PICTURE = -1;

// The identifier of a picture in the motion data: its ident, which tells
// apart every picture (frame store and structure) that can be in use at the
// same time.
inline int32_t RefPicId(int64_t ident)
{
    return (int32_t)(ident & 0x7FFFFFFF);
}

// Border of every sample plane, in samples, on each side.
const int32_t H264_PLANE_BORDER = 128;

struct H264SampleBuffer;

// Memory of freed pictures kept for the next ones of the same size: sample
// buffers and motion blocks (their contents are stale).
const int32_t H264_POOL_SIZE = 4;
struct H264FramePool
{
    H264SampleBuffer* buffers[H264_POOL_SIZE];
    int32_t bufferCount;
    void* motion[H264_POOL_SIZE];
    size_t motionBytes[H264_POOL_SIZE];
    int32_t motionCount;
};

// Frees what the pool holds.
void EmptyFramePool(H264FramePool* pool);

// The samples of one frame: three planes with borders, shared by reference
// count between the frame, its two fields and pictures waiting for output.
struct H264SampleBuffer
{
    int32_t refs;
    H264FramePool* pool;  // where the buffer goes when released, or none
    uint8_t* memory;
    uint8_t* planes[3];     // sample (0, 0) of Y, Cb, Cr
    int32_t stride[3];      // bytes per row
    int32_t width, height;  // luma samples of the frame
};

// A frame or a field. A field's planes are every second row of its frame's
// buffer (planes offset by one row for the bottom field, stride doubled);
// the borders are extended for the frame, so a field read outside its rows
// must clamp its own coordinates.
struct H264Picture
{
    H264PictureInfo info;
    int32_t structure;   // H264Structure
    int32_t slice_type;  // of the picture's last slice
    int32_t poc;         // field: its own; frame or pair: min(top, bottom)
    int32_t top_poc;
    int32_t bottom_poc;
    int32_t frame_num;
    int32_t pic_num;
    int32_t long_term_pic_num;
    int32_t long_term_frame_idx;
    int32_t used_for_reference;
    int32_t is_long_term;
    int32_t non_existing;
    int32_t idr_flag;
    int32_t nal_ref_idc;
    int32_t coded_frame;  // decoded as a frame (not as two fields)
    int32_t has_mmco5;
    // Order-count values the pictures after this one derive theirs from.
    int64_t poc_msb;
    int32_t poc_lsb;
    int64_t frame_num_offset;
    H264RefPicMarking marking;
    // Luma and chroma size of this picture (a field has half the rows) and
    // the frame's cropping, in luma samples.
    int32_t size_x, size_y, size_x_cr, size_y_cr;
    int32_t crop_left, crop_right, crop_top, crop_bottom;
    H264SampleBuffer* buffer;  // none without reconstruction
    uint8_t* planes[3];
    int32_t stride[3];
    // Motion data, owned by the picture that was decoded, macroblock by
    // macroblock: per list the vectors of each 4x4 block (macroblock a, block
    // b in raster order at 16 a + b) and the reference of each 8x8 quadrant
    // (at 4 a + q).
    H264Mv* mv[2];
    int8_t* ref_idx[2];      // -1: the list is not used
    int32_t* ref_pic_id[2];  // RefPicId of the picture referenced, H264_NO_PICTURE when none
    uint8_t* moving_block;   // per 4x4 block: 0 when the co-located block counts as still (stale until stored)
    uint8_t* mb_field;       // per macroblock
    void* motion_memory;     // from the pool: every array is written while decoding
    size_t motion_bytes;
    H264FramePool* pool;
    int32_t owns_motion;
    int64_t ident;  // unique for the decoder's life: frame store number x 4 + structure
};

// A frame store of the decoded picture buffer: a frame with its two fields,
// or one or two fields with the frame they make. Bits of is_used,
// is_reference, is_long_term and is_orig_reference: 1 top field, 2 bottom
// field (3 both).
struct H264FrameStore
{
    int32_t is_used;
    int32_t is_reference;
    int32_t is_long_term;
    int32_t is_orig_reference;
    int32_t is_output;  // 1 once output, or never to be output
    int32_t non_existing;
    int32_t frame_num;
    int32_t frame_num_wrap;
    int32_t long_term_frame_idx;
    int32_t poc;
    int32_t slice_type;
    H264PictureInfo info;
    H264Picture frame;
    H264Picture top_field;
    H264Picture bottom_field;
};

// Allocates a picture; with samples (planes of the frame buffer, motion
// arrays), shareWith the frame buffer of its first field when it is a
// second field, else a new one. None when memory is short.
H264Picture* alloc_storable_picture(H264_DECODER* decoder, int32_t structure, bool withSamples,
                                    H264SampleBuffer* shareWith);
void free_picture(H264Picture* picture);
// Releases what a picture held by value owns and clears it.
void ClearPictureSlot(H264Picture* picture);
// Makes view a picture of the given structure over the same samples as
// source (a field of a frame, or the frame of a field pair).
void MakePictureView(H264Picture* view, const H264Picture* source, int32_t structure);

// A buffer from the pool when it holds one of this size (stale samples),
// else a new one (uninitialised).
H264SampleBuffer* AllocSampleBuffer(int32_t width, int32_t height, H264FramePool* pool = nullptr);
void RetainSampleBuffer(H264SampleBuffer* buffer);
void ReleaseSampleBuffer(H264SampleBuffer* buffer);
// Fills a buffer with luma 0 and chroma 128, borders included.
void ClearSampleBuffer(H264SampleBuffer* buffer);

// The motion data of a macroblock of a picture with motion arrays: no list
// used, zero vectors.
void ClearMacroblockMotion(H264Picture* picture, int32_t mbAddr);

// PicOrderCnt of a frame store's decoded fields: min of both, or the one.
int32_t FrameStorePoc(const H264FrameStore* fs);
