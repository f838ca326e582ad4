/*
 * Builds, shares and recycles the memory behind decoded pictures. A picture joins a
 * reference-counted sample buffer, which a frame, its fields and queued output can hold together,
 * with a motion block that belongs to one picture alone. Giving up the last reference, or clearing
 * the owner of a motion block, moves the memory to the decoder's pool, and the next request of the
 * same size takes it back with old contents. Counts and pool lists are plain integers without
 * locking, so calls on one decoder must not overlap.
 */
#include "H264Picture.h"
#include "H264Decoder.h"
#include <cstdlib>
#include <cstring>

// Takes no reference: the caller must already hold one for the picture. With a luma stride of
// 2176, a bottom field starts 2176 bytes into the plane and steps 4352 per row. Without a buffer
// the planes are null and the strides 0.
static void SetPlanes(H264Picture* picture, H264SampleBuffer* buffer, int32_t structure)
{
    picture->buffer = buffer;
    for (int c = 0; c < 3; ++c) {
        if (!buffer) {
            picture->planes[c] = nullptr;
            picture->stride[c] = 0;
            continue;
        }
        picture->planes[c] = buffer->planes[c] + (structure == BOTTOM_FIELD ? buffer->stride[c] : 0);
        picture->stride[c] = buffer->stride[c] * (structure == FRAME ? 1 : 2);
    }
}

// One block for every motion array: identifiers, vectors, indices, bytes.
static bool AllocMotion(H264Picture* p, int32_t picSizeInMbs, H264FramePool* pool)
{
    const size_t mbs = (size_t)picSizeInMbs;
    // This comes to 185 bytes per macroblock: 2 x (64 + 16 + 4) for the two lists, 16 for
    // moving_block and 1 for mb_field.
    const size_t bytes = mbs * 2 * (16 * sizeof(H264Mv) + 4 * sizeof(int32_t) + 4) + 16 * mbs + mbs;
    uint8_t* m = nullptr;
    for (int32_t i = 0; pool && i < pool->motionCount; ++i) {
        // The layout depends only on the macroblock count, so an equal byte count means a block
        // that fits exactly.
        if (pool->motionBytes[i] != bytes)
            continue;
        m = static_cast<uint8_t*>(pool->motion[i]);
        // The last entry fills the gap, which keeps the list dense; its order carries no meaning.
        pool->motion[i] = pool->motion[pool->motionCount - 1];
        pool->motionBytes[i] = pool->motionBytes[pool->motionCount - 1];
        --pool->motionCount;
        break;
    }
    // Only a new block is zeroed. A pooled one keeps the previous picture's data, so no reader may
    // count on zeros.
    if (!m)
        m = static_cast<uint8_t*>(calloc(bytes, 1));
    if (!m)
        return false;
    p->owns_motion = 1;
    p->motion_memory = m;
    p->motion_bytes = bytes;
    p->pool = pool;
    // The 4-byte elements are laid out before the byte arrays, so every pointer stays aligned
    // whatever the macroblock count.
    for (int list = 0; list < 2; ++list) {
        p->mv[list] = reinterpret_cast<H264Mv*>(m);
        m += 16 * mbs * sizeof(H264Mv);
    }
    for (int list = 0; list < 2; ++list) {
        p->ref_pic_id[list] = reinterpret_cast<int32_t*>(m);
        m += 4 * mbs * sizeof(int32_t);
    }
    for (int list = 0; list < 2; ++list) {
        p->ref_idx[list] = reinterpret_cast<int8_t*>(m);
        m += 4 * mbs;
    }
    p->moving_block = m;
    p->mb_field = m + 16 * mbs;
    return true;
}

H264Picture* alloc_storable_picture(H264_DECODER* decoder, int32_t structure, bool withSamples,
                                    H264SampleBuffer* shareWith)
{
    // Zeroed memory lets free_picture take a picture that is only partly set up.
    H264Picture* p = static_cast<H264Picture*>(calloc(1, sizeof(H264Picture)));
    if (!p) {
        TraceAllocFailure("alloc_storable_picture: s");
        return nullptr;
    }
    const H264ImageState* img = &decoder->img;
    p->structure = structure;
    p->size_x = img->width;
    p->size_y = structure == FRAME ? img->height : img->height / 2;
    p->size_x_cr = img->width_cr;
    p->size_y_cr = structure == FRAME ? img->height_cr : img->height_cr / 2;
    p->crop_left = img->crop_left;
    p->crop_right = img->crop_right;
    p->crop_top = img->crop_top;
    p->crop_bottom = img->crop_bottom;
    if (!withSamples)
        return p;
    H264SampleBuffer* buffer = shareWith;
    if (buffer) {
        // The second field takes its own reference, so either field can be freed first.
        RetainSampleBuffer(buffer);
    } else {
        buffer = AllocSampleBuffer(img->width, img->height, &decoder->framePool);
        // The other field of a frame begun as a field stays neutral until
        // (unless) it is decoded.
        if (buffer && structure != FRAME)
            ClearSampleBuffer(buffer);
    }
    // This comes before the failure check so that the picture already holds the buffer reference
    // and free_picture can give it back.
    SetPlanes(p, buffer, structure);
    if (!buffer || !AllocMotion(p, img->PicSizeInMbs, &decoder->framePool)) {
        TraceAllocFailure("alloc_storable_picture: s");
        free_picture(p);
        return nullptr;
    }
    return p;
}

// Leaves the slot all zero, so clearing it twice is harmless. The structure itself is not freed,
// which suits pictures embedded in a frame store.
void ClearPictureSlot(H264Picture* p)
{
    if (p->owns_motion && p->motion_memory) {
        H264FramePool* pool = p->pool;
        // A full pool, at four blocks, sends the memory back to the heap instead.
        if (pool && pool->motionCount < H264_POOL_SIZE) {
            pool->motion[pool->motionCount] = p->motion_memory;
            pool->motionBytes[pool->motionCount] = p->motion_bytes;
            ++pool->motionCount;
        } else {
            free(p->motion_memory);
        }
    }
    ReleaseSampleBuffer(p->buffer);
    memset(p, 0, sizeof(*p));
}

void free_picture(H264Picture* p)
{
    if (!p)
        return;
    ClearPictureSlot(p);
    free(p);
}

// The old contents of view are overwritten without being released, so it must be cleared first,
// and it must not be source itself. The view gets no motion arrays; owns_motion stays 0, so
// clearing it gives back only the sample reference.
void MakePictureView(H264Picture* view, const H264Picture* source, int32_t structure)
{
    memset(view, 0, sizeof(*view));
    view->info = source->info;
    view->structure = structure;
    view->slice_type = source->slice_type;
    view->top_poc = source->top_poc;
    view->bottom_poc = source->bottom_poc;
    view->poc = structure == TOP_FIELD ? source->top_poc : structure == BOTTOM_FIELD ? source->bottom_poc : source->poc;
    view->frame_num = source->frame_num;
    view->long_term_frame_idx = source->long_term_frame_idx;
    view->used_for_reference = source->used_for_reference;
    view->is_long_term = source->is_long_term;
    view->non_existing = source->non_existing;
    view->idr_flag = source->idr_flag;
    view->nal_ref_idc = source->nal_ref_idc;
    view->coded_frame = source->coded_frame;
    view->size_x = source->size_x;
    view->size_x_cr = source->size_x_cr;
    // Sizes go through the frame height so any source works: a field of 544 rows gives 1088 for a
    // frame view and 544 for a field view.
    int32_t frameRows = source->structure == FRAME ? source->size_y : 2 * source->size_y;
    int32_t frameRowsCr = source->structure == FRAME ? source->size_y_cr : 2 * source->size_y_cr;
    view->size_y = structure == FRAME ? frameRows : frameRows / 2;
    view->size_y_cr = structure == FRAME ? frameRowsCr : frameRowsCr / 2;
    view->crop_left = source->crop_left;
    view->crop_right = source->crop_right;
    view->crop_top = source->crop_top;
    view->crop_bottom = source->crop_bottom;
    // Only the low two bits change: views of store 5 get 20 plus their structure, so they still
    // name the same store.
    view->ident = (source->ident & ~(int64_t)3) | structure;
    RetainSampleBuffer(source->buffer);
    SetPlanes(view, source->buffer, structure);
}

H264SampleBuffer* AllocSampleBuffer(int32_t width, int32_t height, H264FramePool* pool)
{
    for (int32_t i = 0; pool && i < pool->bufferCount; ++i) {
        H264SampleBuffer* b = pool->buffers[i];
        if (b->width != width || b->height != height)
            continue;
        // The slot is refilled from the end of the list, and the buffer leaves the pool with a
        // single reference, the caller's.
        pool->buffers[i] = pool->buffers[--pool->bufferCount];
        b->refs = 1;
        return b;
    }
    // None of this size: the pooled ones are of an earlier picture size.
    if (pool)
        EmptyFramePool(pool);
    H264SampleBuffer* b = static_cast<H264SampleBuffer*>(calloc(1, sizeof(H264SampleBuffer)));
    if (!b)
        return nullptr;
    int32_t border = H264_PLANE_BORDER;
    // For 1920 x 1088 the strides are 2176 and 1216, giving 2176 x 1344 luma bytes and 1216 x 800
    // for each chroma plane.
    int64_t lumaStride = width + 2 * border, chromaStride = width / 2 + 2 * border;
    int64_t lumaBytes = lumaStride * (height + 2 * border);
    int64_t chromaBytes = chromaStride * (height / 2 + 2 * border);
    int64_t total = lumaBytes + 2 * chromaBytes + 64;
    if (width < 16 || height < 16 || total > 0x7FFFFFFF) {
        free(b);
        return nullptr;
    }
    b->memory = static_cast<uint8_t*>(malloc((size_t)total));
    if (!b->memory) {
        free(b);
        return nullptr;
    }
    // Rounds up to a multiple of 32, skipping at most 31 of the 64 spare bytes. The border of 128
    // is itself a multiple of 32, so luma sample (0, 0) is aligned too.
    uint8_t* base = b->memory + ((32 - ((uintptr_t)b->memory & 31)) & 31);
    uint8_t* starts[3] = {base, base + lumaBytes, base + lumaBytes + chromaBytes};
    for (int c = 0; c < 3; ++c) {
        int32_t stride = (int32_t)(c ? chromaStride : lumaStride);
        b->stride[c] = stride;
        // Skips the top border rows and the left border, so coordinates down to -128 stay inside
        // the allocation.
        b->planes[c] = starts[c] + (int64_t)border * stride + border;
    }
    b->width = width;
    b->height = height;
    b->refs = 1;
    b->pool = pool;
    return b;
}

void RetainSampleBuffer(H264SampleBuffer* buffer)
{
    if (buffer)
        ++buffer->refs;
}

static void FreeSampleBuffer(H264SampleBuffer* buffer)
{
    free(buffer->memory);
    free(buffer);
}

// A pooled buffer has a count of 0 until AllocSampleBuffer sets it to 1 again. The pool is reached
// through the buffer, so it must outlive every buffer that points to it.
void ReleaseSampleBuffer(H264SampleBuffer* buffer)
{
    if (!buffer || --buffer->refs > 0)
        return;
    H264FramePool* pool = buffer->pool;
    if (pool && pool->bufferCount < H264_POOL_SIZE)
        pool->buffers[pool->bufferCount++] = buffer;
    else
        FreeSampleBuffer(buffer);
}

// Buffers still referenced are not touched; they enter the pool when released later. A final
// emptying therefore has to follow the last release.
void EmptyFramePool(H264FramePool* pool)
{
    for (int32_t i = 0; i < pool->bufferCount; ++i)
        FreeSampleBuffer(pool->buffers[i]);
    for (int32_t i = 0; i < pool->motionCount; ++i)
        free(pool->motion[i]);
    pool->bufferCount = 0;
    pool->motionCount = 0;
}

// Macroblock 10 covers vectors 160 to 175 and quadrants 40 to 43 of each list. The index must be
// -1 because 0 is a valid reference; moving_block and mb_field are left alone.
void ClearMacroblockMotion(H264Picture* p, int32_t mbAddr)
{
    const H264Mv zero = {0, 0};
    for (int32_t list = 0; list < 2; ++list) {
        H264Mv* mv = p->mv[list] + 16 * mbAddr;
        for (int32_t b = 0; b < 16; ++b)
            mv[b] = zero;
        int8_t* idx = p->ref_idx[list] + 4 * mbAddr;
        int32_t* id = p->ref_pic_id[list] + 4 * mbAddr;
        for (int32_t q = 0; q < 4; ++q) {
            idx[q] = -1;
            id[q] = H264_NO_PICTURE;
        }
    }
}

void ClearSampleBuffer(H264SampleBuffer* buffer)
{
    int32_t border = H264_PLANE_BORDER;
    int32_t rows[3] = {buffer->height + 2 * border, buffer->height / 2 + 2 * border, buffer->height / 2 + 2 * border};
    for (int c = 0; c < 3; ++c) {
        // Undoes the offset applied in AllocSampleBuffer to get back to the corner of the border.
        uint8_t* start = buffer->planes[c] - (int64_t)border * buffer->stride[c] - border;
        memset(start, c ? 128 : 0, (size_t)rows[c] * buffer->stride[c]);
    }
}

int32_t FrameStorePoc(const H264FrameStore* fs)
{
    // A pair decoded as two fields takes the smaller field count, while a coded frame has its own.
    // The result has meaning only when is_used is not 0, since 0 falls through to the bottom
    // field.
    if (fs->is_used == 3) {
        if (fs->frame.coded_frame)
            return fs->frame.poc;
        return fs->top_field.poc < fs->bottom_field.poc ? fs->top_field.poc : fs->bottom_field.poc;
    }
    return fs->is_used == 1 ? fs->top_field.poc : fs->bottom_field.poc;
}
