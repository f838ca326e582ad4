/*
 * Turns stored parameter sets into the active state that slices are decoded with.
 * SelectParameterSets picks the sets for a slice, SpsChanges tells whether they would replace the
 * active SPS, and ActivateParameterSets copies them into the decoder and renews what depended on
 * the old ones. init_global_buffers then sizes its arrays from the picture size set there. The
 * address of activeSps is a signal between these steps: a selected pointer equal to it means that
 * the SPS stays as it is.
 */
#include "H264Activation.h"
#include "H264Decoder.h"
#include <cstdlib>
#include <cstring>

namespace {

// Level 6.2: MaxFS and the largest side, Sqrt(8 MaxFS), in macroblocks.
const int64_t kMaxFrameSizeInMbs = 139264;
// 8 * 139264 is 1114112, whose square root is about 1055.5, rounded down.
const int64_t kMaxSideInMbs = 1055;

// For example, 120 by 68 macroblocks with frame_mbs_only_flag 1 give 1920 by 1088, and a bottom
// crop offset of 4 becomes 8 rows, leaving 1080. With the flag 0 a map unit spans two macroblock
// rows, so 34 map units give the same height and an offset of 2 gives the same 8 rows.
void SizePicture(H264ImageState* img, const H264_SPS* sps)
{
    img->PicWidthInMbs = (int32_t)sps->pic_width_in_mbs_minus1 + 1;
    img->PicHeightInMapUnits = (int32_t)sps->pic_height_in_map_units_minus1 + 1;
    img->FrameHeightInMbs = (2 - sps->frame_mbs_only_flag) * img->PicHeightInMapUnits;
    img->FrameSizeInMbs = img->PicWidthInMbs * img->FrameHeightInMbs;
    img->PicSizeInMapUnits = img->PicWidthInMbs * img->PicHeightInMapUnits;
    img->PicHeightInMbs = img->FrameHeightInMbs;
    img->PicSizeInMbs = img->FrameSizeInMbs;
    img->width = 16 * img->PicWidthInMbs;
    img->height = 16 * img->FrameHeightInMbs;
    img->width_cr = img->width / 2;
    img->height_cr = img->height / 2;
    // CheckSpsForDecoding refuses a log2 term above 12, which keeps this between 16 and 65536.
    img->MaxFrameNum = 1 << (sps->log2_max_frame_num_minus4 + 4);
    // 4:2:0: two luma samples per crop unit across, 2 (2 - frame_mbs_only) down.
    int32_t unitY = 2 * (2 - sps->frame_mbs_only_flag);
    bool crop = sps->frame_cropping_flag != 0;
    img->crop_left = crop ? 2 * (int32_t)sps->frame_crop_left_offset : 0;
    img->crop_right = crop ? 2 * (int32_t)sps->frame_crop_right_offset : 0;
    img->crop_top = crop ? unitY * (int32_t)sps->frame_crop_top_offset : 0;
    img->crop_bottom = crop ? unitY * (int32_t)sps->frame_crop_bottom_offset : 0;
}

// Compares byte for byte, so a single differing byte counts as a new SPS and leads to the full
// reset in ActivateParameterSets.
bool SameSps(const H264_SPS* a, const H264_SPS* b)
{
    return memcmp(a, b, sizeof(H264_SPS)) == 0;
}

}  // namespace

int32_t CheckSpsForDecoding(const H264_SPS* sps)
{
    // Computed in 64 bits so that large coded values do not wrap before they are compared. The
    // side limits come before the product, which is then at most 1055 * 1055.
    int64_t width = (int64_t)sps->pic_width_in_mbs_minus1 + 1;
    int64_t height = ((int64_t)sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag);
    if (sps->chroma_format_idc != 1 || sps->log2_max_frame_num_minus4 > 12 || sps->pic_order_cnt_type > 2 ||
        (sps->pic_order_cnt_type == 0 && sps->log2_max_pic_order_cnt_lsb_minus4 > 12) || sps->num_ref_frames > 16 ||
        width > kMaxSideInMbs || height > kMaxSideInMbs || width * height > kMaxFrameSizeInMbs)
        return Q264_REFUSED;
    // Cropping must leave a picture.
    int64_t unitY = 2 * (2 - sps->frame_mbs_only_flag);
    // Equality is refused too, since it leaves no samples. At a width of 120 macroblocks, left and
    // right offsets summing to 960 remove all 1920 columns; 959 leaves two.
    if (sps->frame_cropping_flag &&
        (2 * ((int64_t)sps->frame_crop_left_offset + sps->frame_crop_right_offset) >= 16 * width ||
         unitY * ((int64_t)sps->frame_crop_top_offset + sps->frame_crop_bottom_offset) >= 16 * height))
        return Q264_REFUSED;
    return Q264_OK;
}

int32_t SelectParameterSets(H264_DECODER* d, const H264SliceHeader* h, const H264_SPS** sps, const H264_PPS** pps)
{
    const H264_PPS* p = &d->PicParSet[h->pic_parameter_set_id];
    if (!p->valid) {
        TraceDecoderError(-1, "slice names PPS %u, which is not available", h->pic_parameter_set_id);
        return Q264_DECODE_FAILED;
    }
    uint32_t id = p->seq_parameter_set_id;
    // The active copy is used without looking at the table entry, so a slice inside a sequence
    // still decodes after that entry was replaced. An IDR slice, or one naming another SPS, goes
    // to the table.
    if (d->activeSpsId == (int32_t)id && !h->idr_flag) {
        *sps = &d->activeSps;
    } else {
        if (!d->SeqParSet[id].valid) {
            TraceDecoderError(-1, "PPS %u names SPS %u, which is not available", h->pic_parameter_set_id, id);
            return Q264_DECODE_FAILED;
        }
        *sps = &d->SeqParSet[id];
    }
    *pps = p;
    return Q264_OK;
}

// An SPS sent again with identical bytes under the active identifier is no change. Another
// identifier is a change even if the contents match.
bool SpsChanges(const H264_DECODER* d, const H264_SPS* sps, const H264_PPS* pps)
{
    return sps != &d->activeSps &&
           (d->activeSpsId != (int32_t)pps->seq_parameter_set_id || !SameSps(&d->activeSps, sps));
}

int32_t ActivateParameterSets(H264_DECODER* d, const H264SliceHeader* h, const H264_SPS* sps, const H264_PPS* pps)
{
    H264ImageState* img = &d->img;
    if (sps != &d->activeSps) {
        int32_t id = (int32_t)pps->seq_parameter_set_id;
        if (SpsChanges(d, sps, pps)) {
            // The frames of the old sequence leave before its buffer goes.
            if (d->dpb.init_done)
                empty_dpb(d);
            // Buffers are released while the old state still stands; the new SPS is copied and the
            // picture sized before init_dpb, which sets up the buffer for the new sequence.
            free_global_buffers(d);
            d->activeSps = *sps;
            d->activeSpsId = id;
            d->active_sps = &d->activeSps;
            SizePicture(img, d->active_sps);
            free(img->mbPos);
            img->mbPos = nullptr;
            // Capacity 0 makes the check at the end of this function allocate the positions for
            // the new size.
            img->mbPosCapacity = 0;
            int32_t result = init_dpb(d);
            if (result != Q264_OK) {
                // With no SPS marked active, the next activation counts as a change and tries
                // again.
                d->activeSpsId = -1;
                d->active_sps = nullptr;
                return result;
            }
        }
    }
    // The generation catches a PPS whose contents were replaced under the same identifier. The
    // decoder works on its own copy, so later changes to the table do not reach a picture in
    // progress.
    if (d->activePpsId != (int32_t)h->pic_parameter_set_id || d->activePpsGeneration != pps->generation) {
        if (!CopyPPS(&d->activePps, pps)) {
            TraceAllocFailure("active PPS");
            // Forgetting the identifier makes the next call copy the PPS again.
            d->activePpsId = -1;
            d->active_pps = nullptr;
            return Q264_OUT_OF_MEMORY;
        }
        d->activePpsId = (int32_t)h->pic_parameter_set_id;
        d->activePpsGeneration = pps->generation;
        d->active_pps = &d->activePps;
    }
    // active_pps is set by now: either the identifier matched an earlier copy or the copy was just
    // made.
    img->weighted_pred_flag = d->active_pps->weighted_pred_flag;
    img->weighted_bipred_idc = d->active_pps->weighted_bipred_idc;
    img->pic_order_present_flag = d->active_pps->pic_order_present_flag;
    img->constrained_intra_pred_flag = d->active_pps->constrained_intra_pred_flag;
    // The array is kept while it is large enough. On failure the capacity becomes 0 together with
    // the null pointer, so the next call allocates again.
    if (img->mbPosCapacity < img->FrameSizeInMbs) {
        free(img->mbPos);
        img->mbPos = static_cast<H264MbPosition*>(calloc((size_t)img->FrameSizeInMbs, sizeof(H264MbPosition)));
        img->mbPosCapacity = img->mbPos ? img->FrameSizeInMbs : 0;
        if (!img->mbPos) {
            TraceAllocFailure("macroblock positions");
            return Q264_OUT_OF_MEMORY;
        }
    }
    return Q264_OK;
}

// Needs the picture size from ActivateParameterSets. Further calls do nothing until
// free_global_buffers clears the flag, as it does on an SPS change, so the arrays match the new
// size.
int32_t init_global_buffers(H264_DECODER* d)
{
    H264ImageState* img = &d->img;
    if (d->globalBuffersAllocated)
        return Q264_OK;
    size_t mbs = (size_t)img->FrameSizeInMbs;
    img->mb_data = static_cast<H264_MACROBLOCK*>(calloc(mbs, sizeof(H264_MACROBLOCK)));
    if (!img->mb_data) {
        TraceAllocFailure("init_global_buffers: pDec->img.mb_data");
        return Q264_OUT_OF_MEMORY;
    }
    img->intra_block = static_cast<int32_t*>(calloc(mbs, sizeof(int32_t)));
    if (!img->intra_block) {
        TraceAllocFailure("init_global_buffers: pDec->img.intra_block");
        // Releases mb_data as well, so a failure leaves neither array behind.
        free_global_buffers(d);
        return Q264_OUT_OF_MEMORY;
    }
    d->globalBuffersAllocated = 1;
    d->globalBufferMbs = img->FrameSizeInMbs;
    return Q264_OK;
}

// Works on a partial or already released allocation, because free accepts null and the pointers
// are cleared. The macroblock positions are not included; ActivateParameterSets manages those.
void free_global_buffers(H264_DECODER* d)
{
    H264ImageState* img = &d->img;
    free(img->mb_data);
    free(img->intra_block);
    img->mb_data = nullptr;
    img->intra_block = nullptr;
    d->globalBuffersAllocated = 0;
    d->globalBufferMbs = 0;
}
