/*
 * Picture-level helpers for slice decoding: they conceal macroblocks that were not decoded, repeat
 * edge samples around the planes, derive prediction weights and fill frame_num gaps with
 * non-existing frames. ConcealRemainingMbs must run before ExtendPictureBorders so that the
 * borders copy finished samples. ComputeWeights reads the slice's reference lists, so it has to
 * follow their construction. FillFrameNumGap stores its frames before the current picture is
 * allocated.
 */
#include "H264SliceSupport.h"
#include "H264Decoder.h"
#include "H264Poc.h"
#include <cstdlib>
#include <cstring>

namespace {

int32_t Clip3(int32_t low, int32_t high, int32_t value)
{
    return value < low ? low : value > high ? high : value;
}

int32_t Clip3Wide(int64_t low, int64_t high, int64_t value)
{
    return (int32_t)(value < low ? low : value > high ? high : value);
}

void FillBlock(uint8_t* start, int32_t stride, int32_t size, uint8_t value)
{
    for (int32_t y = 0; y < size; ++y)
        memset(start + (int64_t)y * stride, value, (size_t)size);
}

void CopyBlock(uint8_t* destination, int32_t stride, const uint8_t* source, int32_t sourceStride, int32_t size)
{
    for (int32_t y = 0; y < size; ++y)
        memcpy(destination + (int64_t)y * stride, source + (int64_t)y * sourceStride, (size_t)size);
}

void ExtendPlane(uint8_t* origin, int32_t stride, int32_t width, int32_t height, int32_t border)
{
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = origin + (int64_t)y * stride;
        memset(row - border, row[0], (size_t)border);
        memset(row + width, row[width - 1], (size_t)border);
    }
    // The sides are filled first, so copying whole extended rows up and down also fills the
    // corners. The buffer must have border samples of room on all four sides.
    size_t full = (size_t)width + 2 * (size_t)border;
    const uint8_t* first = origin - border;
    const uint8_t* last = origin + (int64_t)(height - 1) * stride - border;
    for (int32_t y = 1; y <= border; ++y) {
        memcpy(origin - (int64_t)y * stride - border, first, full);
        memcpy(origin + (int64_t)(height - 1 + y) * stride - border, last, full);
    }
}

}  // namespace

void ConcealRemainingMbs(H264_DECODER* d)
{
    H264ImageState* img = &d->img;
    H264Picture* p = d->dec_picture;
    // The source is the first list 0 entry left by the last slice. It must have samples and the
    // same size, since blocks are copied from the same position; otherwise luma becomes mid-grey.
    const H264Picture* ref = d->listXsize[0] > 0 ? d->listX[0][0] : nullptr;
    if (ref && (!ref->buffer || ref->size_x != p->size_x || ref->size_y != p->size_y))
        ref = nullptr;
    for (int32_t mb = 0; mb < img->PicSizeInMbs; ++mb) {
        if (img->mb_data[mb].slice_nr >= 0)
            continue;
        int32_t x = 16 * (mb % img->PicWidthInMbs), y = 16 * (mb / img->PicWidthInMbs);
        uint8_t* luma = p->planes[0] + (int64_t)y * p->stride[0] + x;
        if (ref)
            CopyBlock(luma, p->stride[0], ref->planes[0] + (int64_t)y * ref->stride[0] + x, ref->stride[0], 16);
        else
            FillBlock(luma, p->stride[0], 16, 128);
        // Chroma is not copied from the reference: 128 is the neutral value, so concealed blocks
        // have no colour.
        for (int c = 1; c < 3; ++c)
            FillBlock(p->planes[c] + (int64_t)(y / 2) * p->stride[c] + x / 2, p->stride[c], 8, 128);
        // Later pictures find no motion here.
        ClearMacroblockMotion(p, mb);
        p->mb_field[mb] = p->structure != FRAME;
    }
}

void ExtendPictureBorders(H264SampleBuffer* b)
{
    ExtendPlane(b->planes[0], b->stride[0], b->width, b->height, H264_PLANE_BORDER);
    ExtendPlane(b->planes[1], b->stride[1], b->width / 2, b->height / 2, H264_PLANE_BORDER);
    ExtendPlane(b->planes[2], b->stride[2], b->width / 2, b->height / 2, H264_PLANE_BORDER);
}

void ImplicitWeights(int32_t currPoc, int32_t poc0, int32_t poc1, bool longTerm0, bool longTerm1, int32_t* w0,
                     int32_t* w1)
{
    *w0 = *w1 = 32;
    // Weights follow the distance in order count and add up to 64. For counts 0 and 8 with the
    // current picture at 2, tb is 2, td is 8, tx is 2048 and scale is 64, giving 48 for the nearer
    // picture and 16 for the other.
    int64_t diff = (int64_t)poc1 - poc0;
    // Equal counts would divide by zero below, and long-term references take no distance
    // weighting, so both keep 32.
    if (diff == 0 || longTerm0 || longTerm1)
        return;
    int32_t tb = Clip3Wide(-128, 127, (int64_t)currPoc - poc0);
    int32_t td = Clip3Wide(-128, 127, diff);
    int32_t tx = (16384 + abs(td / 2)) / td;
    int32_t scale = Clip3(-1024, 1023, (tb * tx + 32) >> 6);
    // Within these limits both weights lie between -64 and 128.
    if ((scale >> 2) < -64 || (scale >> 2) > 128)
        return;
    *w0 = 64 - (scale >> 2);
    *w1 = scale >> 2;
}

void ComputeWeights(H264_DECODER* d)
{
    H264ImageState* img = &d->img;
    const H264SliceHeader* h = &img->currentSlice->header;
    bool implicit = h->slice_type == B_SLICE && img->weighted_bipred_idc == 2;
    // Implicit weights are built on 32 as a factor of one, which is exponent 5.
    img->luma_log2_weight_denom = implicit ? 5 : h->luma_log2_weight_denom;
    img->chroma_log2_weight_denom = implicit ? 5 : h->chroma_log2_weight_denom;
    // Half the divisor, for rounding: exponent 5 gives 16. Exponent 0 needs none and would shift
    // by -1.
    img->wp_round_luma = img->luma_log2_weight_denom ? 1 << (img->luma_log2_weight_denom - 1) : 0;
    img->wp_round_chroma = img->chroma_log2_weight_denom ? 1 << (img->chroma_log2_weight_denom - 1) : 0;
    for (int list = 0; list < 2; ++list) {
        for (int i = 0; i < 32; ++i) {
            // Implicit mode leaves single-list prediction unweighted.
            img->wp_weight[list][i][0] = implicit ? 32 : h->luma_weight[list][i];
            img->wp_offset[list][i][0] = implicit ? 0 : h->luma_offset[list][i];
            for (int c = 0; c < 2; ++c) {
                img->wp_weight[list][i][c + 1] = implicit ? 32 : h->chroma_weight[list][i][c];
                img->wp_offset[list][i][c + 1] = implicit ? 0 : h->chroma_offset[list][i][c];
            }
        }
    }
    if (h->slice_type != B_SLICE)
        return;
    int32_t currPoc = img->poc.ThisPOC;
    for (int32_t i = 0; i < 32; ++i) {
        for (int32_t j = 0; j < 32; ++j) {
            int32_t w0 = img->wp_weight[0][i][0], w1 = img->wp_weight[1][j][0];
            const H264Picture* p0 = i < d->listXsize[0] ? d->listX[0][i] : nullptr;
            const H264Picture* p1 = j < d->listXsize[1] ? d->listX[1][j] : nullptr;
            // Index pairs beyond either list keep the even 32 and 32 set above.
            if (implicit && p0 && p1)
                ImplicitWeights(currPoc, p0->poc, p1->poc, p0->is_long_term != 0, p1->is_long_term != 0, &w0, &w1);
            for (int c = 0; c < 3; ++c) {
                img->wbp_weight[0][i][j][c] = implicit ? w0 : img->wp_weight[0][i][c];
                img->wbp_weight[1][i][j][c] = implicit ? w1 : img->wp_weight[1][j][c];
            }
        }
    }
}

int32_t FillFrameNumGap(H264_DECODER* d, int32_t frameNum)
{
    H264ImageState* img = &d->img;
    // With MaxFrameNum 16, a last reference of 14 and a new frame_num of 2, the loop stores 15, 0
    // and 1. frameNum must be below MaxFrameNum, or the loop would not reach it.
    int32_t unused = (img->poc.PrevRefFrameNum + 1) % img->MaxFrameNum;
    // Order counts of types 1 and 2 follow frame_num through the gap; the
    // state of the current slice stays as it is.
    H264PocState poc = img->poc;
    while (unused != frameNum) {
        H264Picture* p = alloc_storable_picture(d, FRAME, false, nullptr);
        if (!p)
            return Q264_OUT_OF_MEMORY;
        H264SliceHeader h;
        memset(&h, 0, sizeof(h));
        h.frame_num = (uint32_t)unused;
        h.nal_ref_idc = 1;
        // Type 0 takes its count from bits in a slice header, which a gap frame does not have, so
        // it is left out.
        if (d->active_sps->pic_order_cnt_type != 0 && DecodePictureOrderCount(d->active_sps, &h, &poc) == Q264_OK) {
            p->poc = poc.ThisPOC;
            p->top_poc = poc.toppoc;
            p->bottom_poc = poc.bottompoc;
            poc.prevFrameNum = unused;
            poc.prevFrameNumOffset = poc.FrameNumOffset;
        }
        p->frame_num = unused;
        p->nal_ref_idc = 1;
        p->non_existing = 1;
        p->coded_frame = 1;
        p->ident = ++d->storeCounter << 2;
        int32_t result = store_picture_in_dpb(d, p);
        if (result != Q264_OK)
            return result;
        // Advanced after each stored frame, so if a later one fails the count still names the last
        // frame stored.
        img->poc.PrevRefFrameNum = unused;
        unused = (unused + 1) % img->MaxFrameNum;
    }
    return Q264_OK;
}
