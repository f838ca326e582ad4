/*
 * Derives the picture order count of each slice from its header and the values left by earlier
 * pictures. DecodePictureOrderCount picks one of three methods by the parameter set's type and
 * writes only current-slice values, so repeating it for further slices of a picture gives the same
 * result. UpdatePOCState then moves the finished picture's values into the prev fields, and must
 * run before the next picture is decoded. Sums are made in 64 bits and refused when a count does
 * not fit 32.
 */
#include "H264Poc.h"
#include "H264Decoder.h"
#include "H264Sps.h"
#include <climits>

static bool Fits32(int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

int32_t BitLength(uint32_t x)
{
    int32_t bits = 0;
    while (x) {
        // x = 5 is 101 in binary and takes three shifts to reach 0, so the result is 3.
        ++bits;
        x >>= 1;
    }
    return bits;
}

// Stores the counts of the slice's fields; -10 when one leaves 32 bits.
static int32_t StoreCounts(H264PocState* poc, int32_t structure, int64_t top, int64_t bottom)
{
    // Both counts are checked even for a field, and nothing is stored if either fails.
    if (!Fits32(top) || !Fits32(bottom))
        return Q264_DECODE_FAILED;
    // A field writes its own parity only, so the count of the other field is kept.
    if (structure != BOTTOM_FIELD)
        poc->toppoc = (int32_t)top;
    if (structure != TOP_FIELD)
        poc->bottompoc = (int32_t)bottom;
    return Q264_OK;
}

// The header sends only the low bits of the count; the high part is inferred from the distance to
// the previous reference picture's low bits.
static int32_t PocType0(const H264_SPS* sps, const H264SliceHeader* h, H264PocState* poc)
{
    int64_t maxLsb = (int64_t)1 << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
    int64_t prevMsb = h->idr_flag ? 0 : poc->prevPicOrderCntMsb;
    int64_t prevLsb = h->idr_flag ? 0 : poc->prevPicOrderCntLsb;
    int64_t lsb = h->pic_order_cnt_lsb;
    int64_t msb = prevMsb;
    // With maxLsb 16, going from 14 to 2 is a drop of 12, at least 8, so the low bits wrapped and
    // msb rises by 16. Going from 2 to 14 is a rise of 12, more than 8, so the picture lies before
    // the wrap and msb falls by 16.
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
        msb = prevMsb + maxLsb;
    else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
        msb = prevMsb - maxLsb;
    // A stream that begins without an IDR picture starts above zero.
    if (!poc->anyPicture && msb < 0)
        msb = maxLsb;
    int64_t top = msb + lsb;
    int64_t bottom = h->structure == FRAME ? top + h->delta_pic_order_cnt_bottom : top;
    // Kept apart from prevPicOrderCntMsb, which must not move until the picture is finished.
    poc->PicOrderCntMsb = msb;
    return StoreCounts(poc, h->structure, top, bottom);
}

static int64_t FrameNumOffsetOf(const H264_SPS* sps, const H264SliceHeader* h, const H264PocState* poc)
{
    if (h->idr_flag)
        return 0;
    int64_t maxFrameNum = (int64_t)1 << (sps->log2_max_frame_num_minus4 + 4);
    // A smaller frame_num means the counter wrapped: with maxFrameNum 16, going from 15 to 0 adds
    // 16 to the offset.
    if ((int64_t)poc->prevFrameNum > (int64_t)h->frame_num)
        return poc->prevFrameNumOffset + maxFrameNum;
    return poc->prevFrameNumOffset;
}

// The count is predicted from a repeating cycle of offsets between reference frames, and the
// header sends only the deviation.
static int32_t PocType1(const H264_SPS* sps, const H264SliceHeader* h, H264PocState* poc)
{
    int64_t frameNumOffset = FrameNumOffsetOf(sps, h, poc);
    uint32_t cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
    // An empty cycle forces 0, which also keeps the division by cycle below from being reached.
    int64_t absFrameNum = cycle ? frameNumOffset + h->frame_num : 0;
    if (h->nal_ref_idc == 0 && absFrameNum > 0)
        --absFrameNum;
    int64_t expectedDelta = 0;
    for (uint32_t i = 0; i < cycle; ++i)
        expectedDelta += sps->offset_for_ref_frame[i];
    int64_t expected = 0;
    if (absFrameNum > 0) {
        // With offsets 2 and 4, a cycle adds 6. For absFrameNum 5 there are 2 full cycles and
        // position 0 in the next, so expected is 2 x 6 + 2 = 14.
        int64_t cycleCount = (absFrameNum - 1) / cycle;
        int64_t inCycle = (absFrameNum - 1) % cycle;
        expected = cycleCount * expectedDelta;
        for (int64_t i = 0; i <= inCycle; ++i)
            expected += sps->offset_for_ref_frame[i];
    }
    if (h->nal_ref_idc == 0)
        expected += sps->offset_for_non_ref_pic;
    int64_t delta0 = h->idr_flag ? 0 : h->delta_pic_order_cnt[0];
    int64_t top = expected + delta0;
    int64_t bottom;
    // In a frame the first delta moves both fields and the second only the bottom one; a field has
    // just the first.
    if (h->structure == FRAME)
        bottom = top + sps->offset_for_top_to_bottom_field + h->delta_pic_order_cnt[1];
    else
        bottom = expected + sps->offset_for_top_to_bottom_field + delta0;
    poc->FrameNumOffset = frameNumOffset;
    return StoreCounts(poc, h->structure, top, bottom);
}

// Output follows decoding order, so frame_num alone is enough: with offset 0, frame_num 3 gives 6
// for a reference picture and 5 for any other.
static int32_t PocType2(const H264_SPS* sps, const H264SliceHeader* h, H264PocState* poc)
{
    int64_t frameNumOffset = FrameNumOffsetOf(sps, h, poc);
    int64_t temp = 0;
    if (!h->idr_flag) {
        temp = 2 * (frameNumOffset + h->frame_num);
        if (h->nal_ref_idc == 0)
            --temp;
    }
    poc->FrameNumOffset = frameNumOffset;
    return StoreCounts(poc, h->structure, temp, temp);
}

int32_t DecodePictureOrderCount(const H264_SPS* sps, const H264SliceHeader* header, H264PocState* poc)
{
    // This is only traced and decoding goes on. Type 0 is left out because its count does not use
    // frame_num.
    if (header->idr_flag && header->frame_num != 0 && sps->pic_order_cnt_type != 0)
        TraceDecoderError(-1020, "frame_num != 0 in idr pix");
    int32_t result;
    switch (sps->pic_order_cnt_type) {
    case 0: result = PocType0(sps, header, poc); break;
    case 1: result = PocType1(sps, header, poc); break;
    case 2: result = PocType2(sps, header, poc); break;
    default: TraceDecoderError(-1, " wrong poc type/mode "); return Q264_DECODE_FAILED;
    }
    // On failure ThisPOC and framepoc keep their old values, though PicOrderCntMsb or
    // FrameNumOffset may already be new.
    if (result != Q264_OK)
        return result;
    // A field's POC is its own parity's; a frame's the smaller of the two.
    poc->ThisPOC = PicturePOC(poc, header->structure);
    if (header->structure == FRAME)
        poc->framepoc = poc->ThisPOC;
    return Q264_OK;
}

int32_t PicturePOC(const H264PocState* poc, int32_t structure)
{
    switch (structure) {
    case TOP_FIELD: return poc->toppoc;
    case BOTTOM_FIELD: return poc->bottompoc;
    default: return poc->toppoc < poc->bottompoc ? poc->toppoc : poc->bottompoc;
    }
}

void UpdatePOCState(H264PocState* poc, const H264_SPS* sps, const H264PocSnapshot* picture)
{
    // Set for non-reference pictures too; it ends the special case for a negative msb in PocType0.
    poc->anyPicture = 1;
    if (sps->pic_order_cnt_type == 0) {
        // The high part is always inferred from a reference picture, so other pictures must leave
        // the prev values alone.
        if (!picture->nal_ref_idc)
            return;
        if (picture->has_mmco5) {
            // The picture's counts became relative to itself: a frame's
            // smaller count and a top field's count are now 0.
            int32_t temp = picture->structure == FRAME
                               ? (picture->top_poc < picture->bottom_poc ? picture->top_poc : picture->bottom_poc)
                               : picture->top_poc;
            poc->prevPicOrderCntMsb = 0;
            // A frame with top 21 and bottom 20 leaves 1. Only the difference counts, so it does
            // not matter whether the two were already made relative.
            poc->prevPicOrderCntLsb = picture->structure == BOTTOM_FIELD ? 0 : picture->top_poc - temp;
        } else {
            poc->prevPicOrderCntMsb = picture->PicOrderCntMsb;
            poc->prevPicOrderCntLsb = picture->pic_order_cnt_lsb;
        }
        return;
    }
    // Types 1 and 2 follow every picture, reference or not.
    poc->prevFrameNumOffset = picture->has_mmco5 ? 0 : picture->FrameNumOffset;
    poc->prevFrameNum = picture->has_mmco5 ? 0 : picture->frame_num;
}
