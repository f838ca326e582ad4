#include "H264Dpb.h"
#include "H264Decoder.h"
#include "H264RefLists.h"
#include "H264SliceHeader.h"
#include "Trace.h"
#include <cstdlib>
#include <cstring>

namespace {

struct LevelDpb
{
    int32_t level_idc;
    int32_t maxDpbMbs;
};

// MaxDpbMbs of Table A-1; level_idc 9 is level 1b.
const LevelDpb kLevels[] = {
    {9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},   {21, 4752},
    {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},
    {50, 110400}, {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320},
};

int32_t MaxDpbMbsOf(const H264_SPS* sps)
{
    // Level 1b of the Baseline, Main and Extended profiles is level_idc 11
    // with constraint_set3_flag.
    if (sps->level_idc == 11 && sps->constraint_set3_flag && sps->profile_idc < 100)
        return 396;
    for (const LevelDpb& l : kLevels)
        if (l.level_idc == sps->level_idc)
            return l.maxDpbMbs;
    return 696320;
}

H264Dpb* DpbOf(H264_DECODER* d)
{
    return &d->dpb;
}

int32_t ParityBit(int32_t structure)
{
    return structure == TOP_FIELD ? 1 : structure == BOTTOM_FIELD ? 2 : 3;
}

void UnmarkBits(H264FrameStore* fs, int32_t bits)
{
    fs->is_reference &= ~bits;
    fs->is_long_term &= ~bits;
    SyncStoreViews(fs);
}

void FreeStoreContents(H264FrameStore* fs)
{
    ClearPictureSlot(&fs->frame);
    ClearPictureSlot(&fs->top_field);
    ClearPictureSlot(&fs->bottom_field);
    memset(fs, 0, sizeof(*fs));
}

void RemoveStoreAt(H264_DECODER* d, int32_t pos)
{
    H264Dpb* dpb = DpbOf(d);
    H264FrameStore* fs = dpb->fs[pos];
    if (dpb->last_picture == fs)
        dpb->last_picture = nullptr;
    FreeStoreContents(fs);
    for (int32_t i = pos; i + 1 < dpb->size; ++i)
        dpb->fs[i] = dpb->fs[i + 1];
    dpb->fs[dpb->size - 1] = fs;
    --dpb->used_size;
}

// The waiting store with the smallest POC, or -1; skip is left out.
int32_t SmallestWaiting(H264_DECODER* d, const H264FrameStore* skip)
{
    H264Dpb* dpb = DpbOf(d);
    int32_t best = -1, bestPoc = 0;
    for (int32_t i = 0; i < dpb->used_size; ++i) {
        H264FrameStore* fs = dpb->fs[i];
        if (fs == skip || fs->is_output || !fs->is_used)
            continue;
        int32_t poc = FrameStorePoc(fs);
        if (best < 0 || poc < bestPoc) {
            best = i;
            bestPoc = poc;
        }
    }
    return best;
}

int32_t OutputStoreAt(H264_DECODER* d, int32_t pos)
{
    H264FrameStore* fs = DpbOf(d)->fs[pos];
    int32_t result = OutputFrameStore(d, fs);
    if (!fs->is_reference)
        RemoveStoreAt(d, pos);
    return result;
}

// Unmarks the short-term store with the smallest FrameNumWrap while the
// references fill Max(num_ref_frames, 1) (clause 8.2.5.3).
void SlidingWindow(H264_DECODER* d, int32_t frameNum)
{
    H264Dpb* dpb = DpbOf(d);
    int32_t maxRefs = dpb->num_ref_frames > 1 ? dpb->num_ref_frames : 1;
    for (;;) {
        int32_t numShort = 0, numLong = 0, oldest = -1, oldestWrap = 0;
        for (int32_t i = 0; i < dpb->used_size; ++i) {
            H264FrameStore* fs = dpb->fs[i];
            if (LongTermBits(fs))
                ++numLong;
            if (!ShortTermBits(fs))
                continue;
            ++numShort;
            int32_t wrap = fs->frame_num > frameNum ? fs->frame_num - d->img.MaxFrameNum : fs->frame_num;
            if (oldest < 0 || wrap < oldestWrap) {
                oldest = i;
                oldestWrap = wrap;
            }
        }
        if (numShort + numLong < maxRefs || numShort == 0)
            return;
        H264FrameStore* fs = dpb->fs[oldest];
        UnmarkBits(fs, ShortTermBits(fs));
    }
}

// Frees LongTermFrameIdx idx for a store other than keep: the frame, pair
// or field that holds it is no longer a reference.
void ReleaseLongTermIndex(H264_DECODER* d, uint32_t idx, const H264FrameStore* keep)
{
    H264Dpb* dpb = DpbOf(d);
    for (int32_t i = 0; i < dpb->used_size; ++i) {
        H264FrameStore* fs = dpb->fs[i];
        if (fs != keep && LongTermBits(fs) && fs->long_term_frame_idx == (int32_t)idx)
            UnmarkBits(fs, fs->is_reference);
    }
}

void MarkLongTermAbove(H264_DECODER* d, int32_t maxIdx)
{
    H264Dpb* dpb = DpbOf(d);
    for (int32_t i = 0; i < dpb->used_size; ++i) {
        H264FrameStore* fs = dpb->fs[i];
        if (LongTermBits(fs) && (maxIdx < 0 || fs->long_term_frame_idx > maxIdx))
            UnmarkBits(fs, LongTermBits(fs));
    }
}

void RunOperation(H264_DECODER* d, H264Picture* p, const H264Mmco* op)
{
    H264Dpb* dpb = DpbOf(d);
    int32_t currPicNum = CurrPicNum(p->structure, p->frame_num);
    int32_t bits = 0;
    H264FrameStore* fs;
    switch (op->operation) {
    case 1:
        fs = FindShortTermRef(d, p->structure, currPicNum - (int32_t)(op->difference_of_pic_nums_minus1 + 1), &bits);
        if (fs)
            UnmarkBits(fs, bits);
        break;
    case 2:
        fs = FindLongTermRef(d, p->structure, (int32_t)op->long_term_pic_num, &bits);
        if (fs)
            UnmarkBits(fs, bits);
        break;
    case 3:
        fs = FindShortTermRef(d, p->structure, currPicNum - (int32_t)(op->difference_of_pic_nums_minus1 + 1), &bits);
        if (!fs)
            break;
        // The other field of the same frame may keep the index.
        ReleaseLongTermIndex(d, op->long_term_frame_idx, p->structure == FRAME ? nullptr : fs);
        if (LongTermBits(fs) && fs->long_term_frame_idx != (int32_t)op->long_term_frame_idx)
            UnmarkBits(fs, LongTermBits(fs));
        fs->is_long_term |= bits;
        fs->long_term_frame_idx = (int32_t)op->long_term_frame_idx;
        SyncStoreViews(fs);
        break;
    case 4:
        dpb->max_long_term_frame_idx = (int32_t)op->max_long_term_frame_idx_plus1 - 1;
        MarkLongTermAbove(d, dpb->max_long_term_frame_idx);
        break;
    case 5:
        for (int32_t i = 0; i < dpb->used_size; ++i)
            UnmarkBits(dpb->fs[i], dpb->fs[i]->is_reference);
        dpb->max_long_term_frame_idx = -1;
        p->has_mmco5 = 1;
        break;
    case 6: {
        // The first field of the current frame may keep the index.
        bool second = p->structure != FRAME && IsSecondField(d, p->structure, p->frame_num, 1, p->idr_flag);
        ReleaseLongTermIndex(d, op->long_term_frame_idx, second ? dpb->last_picture : nullptr);
        p->is_long_term = 1;
        p->long_term_frame_idx = (int32_t)op->long_term_frame_idx;
        break;
    }
    default: break;
    }
}

// Pictures before an IDR picture leave the buffer: output unless the IDR
// picture says otherwise.
int32_t IdrMemoryManagement(H264_DECODER* d, H264Picture* p)
{
    H264Dpb* dpb = DpbOf(d);
    int32_t result = Q264_OK;
    if (p->marking.no_output_of_prior_pics_flag) {
        while (dpb->used_size > 0)
            RemoveStoreAt(d, 0);
        dpb->has_output_poc = 0;
    } else {
        result = empty_dpb(d);
    }
    update_ref_lists(d);
    dpb->last_picture = nullptr;
    if (p->marking.long_term_reference_flag) {
        p->is_long_term = 1;
        p->long_term_frame_idx = 0;
        dpb->max_long_term_frame_idx = 0;
    } else {
        p->is_long_term = 0;
        dpb->max_long_term_frame_idx = -1;
    }
    return result;
}

int32_t AdaptiveMemoryManagement(H264_DECODER* d, H264Picture* p)
{
    ComputePicNums(d, p->structure, p->frame_num);
    for (int32_t i = 0; i < p->marking.count; ++i) {
        const H264Mmco* op = &p->marking.mmco[i];
        if (op->operation == 0 && i + 1 < p->marking.count)
            TraceDecoderError(500, "memory_management_control_operation = 0 not last operation in buffer");
        RunOperation(d, p, op);
    }
    update_ref_lists(d);
    if (!p->has_mmco5)
        return Q264_OK;
    // After operation 5 every earlier picture leaves, and the picture's
    // counts become relative to itself.
    int32_t result = empty_dpb(d);
    int32_t temp = p->structure == TOP_FIELD      ? p->top_poc
                   : p->structure == BOTTOM_FIELD ? p->bottom_poc
                                                  : (p->top_poc < p->bottom_poc ? p->top_poc : p->bottom_poc);
    p->top_poc -= temp;
    p->bottom_poc -= temp;
    p->poc -= temp;
    p->frame_num = 0;
    return result;
}

void InsertPicture(H264FrameStore* fs, H264Picture* p)
{
    bool first = fs->is_used == 0;
    int32_t bit = ParityBit(p->structure);
    H264Picture* slot = p->structure == FRAME ? &fs->frame : PictureOfStore(fs, bit);
    *slot = *p;
    free(p);
    fs->is_used |= bit;
    if (slot->used_for_reference) {
        fs->is_reference |= bit;
        fs->is_orig_reference |= bit;
        if (slot->is_long_term) {
            fs->is_long_term |= bit;
            fs->long_term_frame_idx = slot->long_term_frame_idx;
        }
    }
    if (slot->structure == FRAME) {
        MakePictureView(&fs->top_field, slot, TOP_FIELD);
        MakePictureView(&fs->bottom_field, slot, BOTTOM_FIELD);
    } else if (fs->is_used == 3) {
        MakePictureView(&fs->frame, &fs->top_field, FRAME);
        fs->frame.top_poc = fs->top_field.poc;
        fs->frame.bottom_poc = fs->bottom_field.poc;
        fs->frame.poc = fs->top_field.poc < fs->bottom_field.poc ? fs->top_field.poc : fs->bottom_field.poc;
        fs->top_field.bottom_poc = fs->frame.bottom_poc;
        fs->bottom_field.top_poc = fs->frame.top_poc;
    }
    if (first) {
        fs->info = slot->info;
        fs->slice_type = slot->slice_type;
        fs->non_existing = slot->non_existing;
        fs->is_output = slot->non_existing;
    }
    fs->frame_num = slot->frame_num;
    fs->poc = FrameStorePoc(fs);
    SyncStoreViews(fs);
}

// Frames waiting for output beyond the reorder depth leave early; a first
// field waiting for its second stays.
int32_t OutputEarly(H264_DECODER* d)
{
    H264Dpb* dpb = DpbOf(d);
    for (;;) {
        int32_t waiting = 0;
        for (int32_t i = 0; i < dpb->used_size; ++i) {
            const H264FrameStore* fs = dpb->fs[i];
            if (fs->is_used && !fs->is_output && fs != dpb->last_picture)
                ++waiting;
        }
        if (waiting <= dpb->max_num_reorder)
            return Q264_OK;
        int32_t pos = SmallestWaiting(d, dpb->last_picture);
        int32_t result = OutputStoreAt(d, pos);
        if (result != Q264_OK)
            return result;
    }
}

bool NoneWaitingBelow(H264_DECODER* d, int32_t poc)
{
    int32_t pos = SmallestWaiting(d, nullptr);
    return pos < 0 || poc < FrameStorePoc(DpbOf(d)->fs[pos]);
}

// Outputs the picture instead of storing it and frees it.
int32_t OutputInstead(H264_DECODER* d, H264Picture* p, int32_t result)
{
    int32_t queued = DirectOutput(d, p);
    free_picture(p);
    return queued == Q264_OK ? result : queued;
}

}  // namespace

int32_t DpbSizeOf(const H264_SPS* sps)
{
    int64_t frameSizeInMbs = ((int64_t)sps->pic_width_in_mbs_minus1 + 1) *
                             ((int64_t)sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag);
    int64_t size;
    const H264_VUI* vui = &sps->vui_seq_parameters;
    if (sps->vui_parameters_present_flag && vui->bitstream_restriction_flag)
        size = vui->max_dec_frame_buffering;
    else
        size = frameSizeInMbs > 0 ? MaxDpbMbsOf(sps) / frameSizeInMbs : H264_MAX_DPB_SIZE;
    if (size > H264_MAX_DPB_SIZE)
        size = H264_MAX_DPB_SIZE;
    if (size < (int64_t)sps->num_ref_frames)
        size = sps->num_ref_frames;
    if (size < 1)
        size = 1;
    return (int32_t)(size > H264_MAX_DPB_SIZE ? H264_MAX_DPB_SIZE : size);
}

int32_t ReorderDepthOf(const H264_SPS* sps, int32_t dpbSize)
{
    const H264_VUI* vui = &sps->vui_seq_parameters;
    if (sps->vui_parameters_present_flag && vui->bitstream_restriction_flag && vui->num_reorder_frames >= 0 &&
        vui->num_reorder_frames < dpbSize)
        return vui->num_reorder_frames;
    return dpbSize;
}

void SyncStoreViews(H264FrameStore* fs)
{
    fs->top_field.used_for_reference = (fs->is_reference & 1) != 0;
    fs->top_field.is_long_term = (fs->is_long_term & 1) != 0;
    fs->bottom_field.used_for_reference = (fs->is_reference & 2) != 0;
    fs->bottom_field.is_long_term = (fs->is_long_term & 2) != 0;
    fs->frame.used_for_reference = fs->is_reference == 3;
    fs->frame.is_long_term = fs->is_long_term == 3;
    fs->top_field.long_term_frame_idx = fs->long_term_frame_idx;
    fs->bottom_field.long_term_frame_idx = fs->long_term_frame_idx;
    fs->frame.long_term_frame_idx = fs->long_term_frame_idx;
}

void update_ref_lists(H264_DECODER* d)
{
    H264Dpb* dpb = DpbOf(d);
    dpb->ref_frames_in_buffer = 0;
    dpb->ltref_frames_in_buffer = 0;
    for (int32_t i = 0; i < dpb->used_size; ++i) {
        H264FrameStore* fs = dpb->fs[i];
        if (ShortTermBits(fs))
            dpb->fs_ref[dpb->ref_frames_in_buffer++] = fs;
        if (LongTermBits(fs))
            dpb->fs_ltref[dpb->ltref_frames_in_buffer++] = fs;
    }
}

void remove_unused_frames(H264_DECODER* d)
{
    H264Dpb* dpb = DpbOf(d);
    for (int32_t i = 0; i < dpb->used_size;) {
        H264FrameStore* fs = dpb->fs[i];
        if (fs->is_output && !fs->is_reference && fs != dpb->last_picture)
            RemoveStoreAt(d, i);
        else
            ++i;
    }
    update_ref_lists(d);
}

bool IsSecondField(const H264_DECODER* d, int32_t structure, int32_t frameNum, int32_t isReference, int32_t isIdr)
{
    const H264FrameStore* fs = d->dpb.last_picture;
    if (!fs || structure == FRAME || isIdr || fs->frame_num != frameNum)
        return false;
    if (fs->is_used != (structure == TOP_FIELD ? 2 : 1))
        return false;
    return (isReference != 0) == (fs->is_orig_reference != 0);
}

int32_t init_dpb(H264_DECODER* d)
{
    H264Dpb* dpb = DpbOf(d);
    if (dpb->init_done)
        release_dpb(d);
    const H264_SPS* sps = d->active_sps;
    int32_t size = DpbSizeOf(sps);
    for (int32_t i = 0; i < size; ++i) {
        dpb->fs[i] = static_cast<H264FrameStore*>(calloc(1, sizeof(H264FrameStore)));
        if (!dpb->fs[i]) {
            TraceAllocFailure("init_dpb: pDec->dpb->fs");
            dpb->size = i;
            release_dpb(d);
            return Q264_OUT_OF_MEMORY;
        }
    }
    dpb->size = size;
    dpb->used_size = 0;
    dpb->ref_frames_in_buffer = 0;
    dpb->ltref_frames_in_buffer = 0;
    dpb->num_ref_frames = (int32_t)sps->num_ref_frames;
    dpb->max_num_reorder = ReorderDepthOf(sps, size);
    dpb->has_output_poc = 0;
    dpb->last_output_poc = 0;
    dpb->max_long_term_frame_idx = -1;
    dpb->last_picture = nullptr;
    d->listXsize[0] = d->listXsize[1] = 0;
    dpb->init_done = 1;
    return Q264_OK;
}

void release_dpb(H264_DECODER* d)
{
    H264Dpb* dpb = DpbOf(d);
    for (int32_t i = 0; i < dpb->size; ++i) {
        if (dpb->fs[i]) {
            FreeStoreContents(dpb->fs[i]);
            free(dpb->fs[i]);
        }
        dpb->fs[i] = nullptr;
    }
    memset(dpb, 0, sizeof(*dpb));
    memset(d->listX, 0, sizeof(d->listX));
    d->listXsize[0] = d->listXsize[1] = 0;
}

int32_t bump_one_frame(H264_DECODER* d)
{
    H264Dpb* dpb = DpbOf(d);
    if (dpb->used_size == 0) {
        TraceDecoderError(150, "Cannot output frame, DPB empty.");
        return Q264_DECODE_FAILED;
    }
    int32_t pos = SmallestWaiting(d, nullptr);
    if (pos < 0) {
        TraceDecoderError(150, "no frames for output available");
        return Q264_DECODE_FAILED;
    }
    return OutputStoreAt(d, pos);
}

int32_t empty_dpb(H264_DECODER* d)
{
    H264Dpb* dpb = DpbOf(d);
    if (!dpb->init_done)
        return Q264_OK;
    int32_t result = Q264_OK;
    for (int32_t i = 0; i < dpb->used_size; ++i)
        UnmarkBits(dpb->fs[i], dpb->fs[i]->is_reference);
    dpb->last_picture = nullptr;
    remove_unused_frames(d);
    while (dpb->used_size > 0) {
        int32_t r = bump_one_frame(d);
        if (r == Q264_DECODE_FAILED)
            break;
        if (r != Q264_OK)
            result = r;
    }
    dpb->has_output_poc = 0;
    update_ref_lists(d);
    return result;
}

int32_t store_picture_in_dpb(H264_DECODER* d, H264Picture* p)
{
    H264Dpb* dpb = DpbOf(d);
    int32_t result = Q264_OK;
    p->used_for_reference = p->nal_ref_idc != 0;
    p->has_mmco5 = 0;
    if (p->idr_flag)
        result = IdrMemoryManagement(d, p);
    else if (p->used_for_reference && p->marking.adaptive_ref_pic_buffering_flag)
        result = AdaptiveMemoryManagement(d, p);

    if (IsSecondField(d, p->structure, p->frame_num, p->used_for_reference, p->idr_flag)) {
        H264FrameStore* fs = dpb->last_picture;
        // The second field of a pair whose first field is long-term is
        // long-term with it (clause 8.2.5.1).
        if (p->used_for_reference && !p->is_long_term && LongTermBits(fs)) {
            p->is_long_term = 1;
            p->long_term_frame_idx = fs->long_term_frame_idx;
        }
        InsertPicture(fs, p);
        dpb->last_picture = nullptr;
        update_ref_lists(d);
        remove_unused_frames(d);
        int32_t early = OutputEarly(d);
        return result == Q264_OK ? early : result;
    }
    // Not the second field of the waiting one: that field stays unpaired.
    dpb->last_picture = nullptr;
    if (p->used_for_reference && !p->idr_flag && !p->marking.adaptive_ref_pic_buffering_flag)
        SlidingWindow(d, p->frame_num);
    remove_unused_frames(d);

    if (!p->used_for_reference && p->structure == FRAME) {
        // C.4.5.2: a non-reference frame earlier than everything waiting
        // leaves at once when there is no room.
        while (dpb->used_size == dpb->size) {
            if (NoneWaitingBelow(d, p->poc))
                return OutputInstead(d, p, result);
            int32_t r = bump_one_frame(d);
            if (r != Q264_OK)
                return OutputInstead(d, p, r == Q264_DECODE_FAILED ? result : r);
        }
    } else {
        while (dpb->used_size == dpb->size) {
            int32_t r = bump_one_frame(d);
            if (r != Q264_OK) {
                // Every store holds a reference: the picture cannot be kept.
                TraceDecoderError(150, "no room in the decoded picture buffer");
                return OutputInstead(d, p, Q264_DECODE_FAILED);
            }
        }
    }
    if (p->used_for_reference && !p->is_long_term) {
        for (int32_t i = 0; i < dpb->ref_frames_in_buffer; ++i) {
            H264FrameStore* fs = dpb->fs_ref[i];
            if (fs->frame_num == p->frame_num && ShortTermBits(fs)) {
                // The older picture can no longer be told apart: it stops
                // being a reference.
                TracePrintf("\n h264 error: duplicate frame_num im short-term reference picture buffer ");
                UnmarkBits(fs, ShortTermBits(fs));
            }
        }
        remove_unused_frames(d);
    }
    H264FrameStore* fs = dpb->fs[dpb->used_size];
    bool field = p->structure != FRAME;
    InsertPicture(fs, p);
    ++dpb->used_size;
    dpb->last_picture = field ? fs : nullptr;
    update_ref_lists(d);
    int32_t early = OutputEarly(d);
    return result == Q264_OK ? early : result;
}
