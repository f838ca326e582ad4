#pragma once
#include "H264Picture.h"
#include <cstddef>
#include <cstdint>

struct H264_DECODER;

// The caller's description of where an output frame goes. The destination
// planes are tightly packed: width x height luma bytes, half that in each
// direction for Cb and Cr.
struct H264_OUTPUT_DESC
{
    uint8_t* luma;
    uint8_t* cb;
    uint8_t* cr;
    int32_t pictureWidth;   // out: cropped width of the next picture
    int32_t poc;            // out: POC of the written picture
    int32_t width;          // in: must equal the cropped width of the picture
    int32_t lines;          // in: destination luma lines in line-doubling mode
    int32_t pictureHeight;  // out: cropped height of the next picture
    int32_t height;         // in: luma lines the destination holds
    int32_t reserved9[5];
    H264PictureInfo info;  // out: the picture's information block and coding type
    int32_t lineDoubling;  // in: line-doubling mode
};
#if defined(_WIN32) && !defined(_WIN64)
static_assert(offsetof(H264_OUTPUT_DESC, info) == 14 * 4, "information block at word 14");
static_assert(offsetof(H264_OUTPUT_DESC, lineDoubling) == 26 * 4, "line-doubling flag at word 26");
#endif

// One frame waiting in the output queue.
struct H264OutputEntry
{
    H264OutputEntry* next;
    H264SampleBuffer* buffer;  // one reference held; none when not reconstructed
    int32_t poc;
    int32_t frame_num;
    int32_t slice_type;
    int32_t width, height;  // cropped luma size
    int32_t crop_left, crop_top;
    H264PictureInfo info;
};

// Pictures in output order, taken by Q264_GetOutputFrame.
struct H264OutputQueue
{
    H264OutputEntry* head;
    H264OutputEntry* tail;
    int32_t count;
};

// Queues the frame (or single field) of a store for output and marks it
// output. 1 or -2.
int32_t OutputFrameStore(H264_DECODER* decoder, H264FrameStore* fs);
// Queues a picture that does not enter the buffer. 1 or -2.
int32_t DirectOutput(H264_DECODER* decoder, const H264Picture* picture);
void FreeOutputQueue(H264OutputQueue* queue);

// Writes an entry into a description: the bytes written, 200 in
// line-doubling mode, -4 when the description does not fit the picture
// (whose size it then reports), 1 for a picture that was not reconstructed
// (no samples; its POC and information block, with the do-not-reconstruct
// bit, are written all the same).
int32_t WritePicture(H264_DECODER* decoder, const H264OutputEntry* entry, H264_OUTPUT_DESC* desc);

int32_t CodingTypeOf(int32_t sliceType);

// 0 when no frame is waiting; otherwise the result of writing the next frame
// in output order into desc. A frame that does not fit (-4) stays first in
// the queue for a description that does.
int32_t __stdcall Q264_GetOutputFrame(H264_DECODER* decoder, H264_OUTPUT_DESC* desc);
