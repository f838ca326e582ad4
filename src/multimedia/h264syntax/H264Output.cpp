/*
 * Queues finished pictures for output and copies them to the caller's planes. OutputFrameStore and
 * DirectOutput both go through Queue, which appends an entry that holds its own reference to the
 * sample buffer. Q264_GetOutputFrame takes the oldest entry, lets WritePicture crop and copy it,
 * then releases the reference and frees the entry. Entries leave in the order they were queued;
 * nothing here sorts them by POC.
 */
#include "H264Output.h"
#include "H264Decoder.h"
#include "Trace.h"
#include <cstdlib>
#include <cstring>

namespace {

int32_t Queue(H264_DECODER* d, const H264Picture* p, int32_t poc, int32_t sliceType, const H264PictureInfo* info)
{
    H264OutputEntry* e = static_cast<H264OutputEntry*>(calloc(1, sizeof(H264OutputEntry)));
    if (!e) {
        TraceAllocFailure("output queue entry");
        return Q264_OUT_OF_MEMORY;
    }
    // A field's size_y counts only its own rows, so it is doubled to get the frame height. A frame
    // of 1088 rows with crop_bottom 8 gives a height of 1080.
    int32_t frameRows = p->structure == FRAME ? p->size_y : 2 * p->size_y;
    e->buffer = p->buffer;
    RetainSampleBuffer(e->buffer);
    e->poc = poc;
    e->frame_num = p->frame_num;
    e->slice_type = sliceType;
    e->width = p->size_x - p->crop_left - p->crop_right;
    e->height = frameRows - p->crop_top - p->crop_bottom;
    e->crop_left = p->crop_left;
    e->crop_top = p->crop_top;
    e->info = *info;
    H264Dpb* dpb = &d->dpb;
    // An out-of-order POC is only traced; the picture is still queued and its POC becomes the new
    // reference for this test.
    if (dpb->has_output_poc && poc <= dpb->last_output_poc)
        TracePrintf("\n --warning: output POC must be in ascending order");
    dpb->last_output_poc = poc;
    dpb->has_output_poc = 1;
    H264OutputQueue* q = &d->output;
    if (q->tail)
        q->tail->next = e;
    else
        q->head = e;
    q->tail = e;
    ++q->count;
    return Q264_OK;
}

// Destination rows are packed, width bytes apart, whatever the source stride.
void CopyPlane(uint8_t* destination, int32_t width, int32_t rows, const uint8_t* source, int32_t stride)
{
    for (int32_t y = 0; y < rows; ++y)
        memcpy(destination + (int64_t)y * width, source + (int64_t)y * stride, (size_t)width);
}

// Each source row, then the average of it and the next one, until the
// destination rows are filled; past the last source row it repeats.
void DoublePlane(uint8_t* destination, int32_t width, int32_t rows, const uint8_t* source, int32_t stride,
                 int32_t sourceRows)
{
    for (int32_t y = 0; y < rows; ++y) {
        // With 3 source rows and 6 destination rows, the output is row 0, average of 0 and 1, row
        // 1, average of 1 and 2, row 2, row 2. Averages round down.
        int32_t s = y / 2 < sourceRows ? y / 2 : sourceRows - 1;
        const uint8_t* a = source + (int64_t)s * stride;
        uint8_t* out = destination + (int64_t)y * width;
        if (!(y & 1) || s + 1 >= sourceRows) {
            memcpy(out, a, (size_t)width);
            continue;
        }
        const uint8_t* b = a + stride;
        for (int32_t x = 0; x < width; ++x)
            out[x] = (uint8_t)((a[x] + b[x]) >> 1);
    }
}

}  // namespace

int32_t CodingTypeOf(int32_t sliceType)
{
    switch (sliceType) {
    case B_SLICE: return H264_CODING_B;
    case P_SLICE:
    case SP_SLICE: return H264_CODING_P;
    // Every slice type other than B, P and SP counts as intra here.
    default: return H264_CODING_I;
    }
}

int32_t OutputFrameStore(H264_DECODER* decoder, H264FrameStore* fs)
{
    fs->is_output = 1;
    // A value of 3 selects the whole frame, 1 the top field, and anything else the bottom field.
    const H264Picture* p = fs->is_used == 3 ? &fs->frame : fs->is_used == 1 ? &fs->top_field : &fs->bottom_field;
    return Queue(decoder, p, FrameStorePoc(fs), fs->slice_type, &fs->info);
}

int32_t DirectOutput(H264_DECODER* decoder, const H264Picture* picture)
{
    return Queue(decoder, picture, picture->poc, picture->slice_type, &picture->info);
}

void FreeOutputQueue(H264OutputQueue* queue)
{
    H264OutputEntry* e = queue->head;
    while (e) {
        // The link is read before the entry is freed.
        H264OutputEntry* next = e->next;
        ReleaseSampleBuffer(e->buffer);
        free(e);
        e = next;
    }
    // Clears head, tail and count together, so the queue can be filled again.
    memset(queue, 0, sizeof(*queue));
}

int32_t WritePicture(H264_DECODER*, const H264OutputEntry* entry, H264_OUTPUT_DESC* desc)
{
    // Description and dimensions are written before any size check, so after a mismatch the caller
    // can still read the size needed. The coding type and option flag must follow the info copy,
    // which would overwrite them.
    desc->poc = entry->poc;
    desc->info = entry->info;
    desc->info.codingType = CodingTypeOf(entry->slice_type);
    desc->pictureWidth = entry->width;
    desc->pictureHeight = entry->height;
    // Without a sample buffer there is nothing to copy; this counts as success, with a flag to
    // tell the caller.
    if (!entry->buffer) {
        desc->info.options |= H264_OPTION_NO_RECONSTRUCTION;
        return Q264_OK;
    }
    // The width must match exactly, because destination rows are packed at the picture's width.
    if (desc->width != entry->width)
        return Q264_OUTPUT_MISMATCH;
    const H264SampleBuffer* b = entry->buffer;
    const uint8_t* planes[3] = {
        b->planes[0] + (int64_t)entry->crop_top * b->stride[0] + entry->crop_left,
        b->planes[1] + (int64_t)(entry->crop_top / 2) * b->stride[1] + entry->crop_left / 2,
        b->planes[2] + (int64_t)(entry->crop_top / 2) * b->stride[2] + entry->crop_left / 2,
    };
    uint8_t* destinations[3] = {desc->luma, desc->cb, desc->cr};
    int32_t widths[3] = {entry->width, entry->width / 2, entry->width / 2};
    if (desc->lineDoubling) {
        // The destination holds desc->lines rows made from the picture's.
        if (desc->lines < 2 || desc->height / 2 > entry->height) {
            TracePrintf("\n h264 error: vertical size is wrong...");
            return Q264_OUTPUT_MISMATCH;
        }
        int32_t rows[3] = {desc->lines, desc->lines / 2, desc->lines / 2};
        int32_t sourceRows[3] = {entry->height, entry->height / 2, entry->height / 2};
        for (int c = 0; c < 3; ++c)
            DoublePlane(destinations[c], widths[c], rows[c], planes[c], b->stride[c], sourceRows[c]);
        // Line doubling reports this fixed value, not a byte count.
        return 200;
    }
    // The destination must hold the whole cropped picture.
    if (desc->height < entry->height) {
        TracePrintf("\n h264 error: vertical size is wrong...");
        return Q264_OUTPUT_MISMATCH;
    }
    int32_t rows[3] = {entry->height, entry->height / 2, entry->height / 2};
    int32_t bytes = 0;
    for (int c = 0; c < 3; ++c) {
        CopyPlane(destinations[c], widths[c], rows[c], planes[c], b->stride[c]);
        // Sums the bytes of all three planes: 1920 x 1080 gives 2073600 + 2 * 518400 = 3110400.
        bytes += widths[c] * rows[c];
    }
    return bytes;
}

int32_t __stdcall Q264_GetOutputFrame(H264_DECODER* decoder, H264_OUTPUT_DESC* desc)
{
    if (!decoder || !desc)
        return 0;
    decoder->outputDesc = desc;
    H264OutputQueue* q = &decoder->output;
    H264OutputEntry* e = q->head;
    if (!e)
        return 0;
    int32_t result = WritePicture(decoder, e, desc);
    // On a mismatch the entry stays at the head, so a call with a fitting descriptor gets the same
    // picture. Any other result removes it.
    if (result == Q264_OUTPUT_MISMATCH)
        return result;
    q->head = e->next;
    // When the last entry leaves, tail must be cleared too, or the next Queue call would link to
    // freed memory.
    if (!q->head)
        q->tail = nullptr;
    --q->count;
    static const char* const kLetters[5] = {"P", "B", "I", "shit", "shit"};
    TracePrintf(" ... o/p frame %4d  poc %4d %s ", e->frame_num, e->poc,
                e->slice_type >= 0 && e->slice_type < 5 ? kLetters[e->slice_type] : "?");
    // Gives back the reference taken in Queue, after the samples have been copied.
    ReleaseSampleBuffer(e->buffer);
    free(e);
    return result;
}
