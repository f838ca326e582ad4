#pragma once
#include "H264Picture.h"
#include <cstdint>

struct H264_DECODER;
struct H264_SPS;

const int32_t H264_MAX_DPB_SIZE = 16;

// The decoded picture buffer.
struct H264Dpb
{
    H264FrameStore* fs[H264_MAX_DPB_SIZE];        // stores in use first, in insertion order
    H264FrameStore* fs_ref[H264_MAX_DPB_SIZE];    // stores with a short-term reference field
    H264FrameStore* fs_ltref[H264_MAX_DPB_SIZE];  // stores with a long-term reference field
    int32_t size;
    int32_t used_size;
    int32_t ref_frames_in_buffer;
    int32_t ltref_frames_in_buffer;
    int32_t num_ref_frames;
    int32_t max_num_reorder;  // frames that may wait for output before one leaves early
    int32_t last_output_poc;
    int32_t has_output_poc;           // last_output_poc holds a value
    int32_t max_long_term_frame_idx;  // -1: no long-term frame indices
    int32_t init_done;
    H264FrameStore* last_picture;  // a first field waiting for its second field
};

// Frames the buffer holds for an SPS: max_dec_frame_buffering of its VUI,
// else MaxDpbMbs of its level over the frame size; at most 16, at least
// num_ref_frames and 1.
int32_t DpbSizeOf(const H264_SPS* sps);
// Frames that may wait for output: max_num_reorder_frames of the VUI, else
// the buffer size.
int32_t ReorderDepthOf(const H264_SPS* sps, int32_t dpbSize);

// (Re)initialises the buffer for the active SPS, dropping what it holds.
// 1 or -2.
int32_t init_dpb(H264_DECODER* decoder);
// Frees every store without output.
void release_dpb(H264_DECODER* decoder);
// Unmarks every reference and outputs every waiting frame in POC order.
// 1, or -2 when an output could not be queued.
int32_t empty_dpb(H264_DECODER* decoder);
// Marks references after the picture and stores or outputs it; takes the
// picture (freed or moved into a store). 1, -2 or -10.
int32_t store_picture_in_dpb(H264_DECODER* decoder, H264Picture* picture);
// Outputs the waiting frame with the smallest POC and removes its store
// when it is no longer a reference. 1, -10 when nothing waits, -2.
int32_t bump_one_frame(H264_DECODER* decoder);

// Whether a field with these values completes the first field waiting in
// the buffer.
bool IsSecondField(const H264_DECODER* decoder, int32_t structure, int32_t frameNum, int32_t isReference,
                   int32_t isIdr);

// Field bits of a store marked short-term and long-term.
inline int32_t ShortTermBits(const H264FrameStore* fs)
{
    return fs->is_reference & ~fs->is_long_term;
}
inline int32_t LongTermBits(const H264FrameStore* fs)
{
    return fs->is_reference & fs->is_long_term;
}
// The field of a store: bit 1 top, 2 bottom, 3 the frame.
inline H264Picture* PictureOfStore(H264FrameStore* fs, int32_t bit)
{
    return bit == 1 ? &fs->top_field : bit == 2 ? &fs->bottom_field : &fs->frame;
}

// Rebuilds fs_ref and fs_ltref from the stores.
void update_ref_lists(H264_DECODER* decoder);
// Removes the stores that have been output and are no longer references.
void remove_unused_frames(H264_DECODER* decoder);
// Makes the picture views of a store follow its reference bits.
void SyncStoreViews(H264FrameStore* fs);
