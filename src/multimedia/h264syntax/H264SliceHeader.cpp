/*
 * Parses a slice header from the bitstream into an H264SliceHeader and refuses values outside
 * their ranges. ReadSliceHeaderFirstPart needs no parameter sets; it yields the identifier by
 * which the caller finds the PPS and SPS that ReadSliceHeaderRest needs to know which fields are
 * present and how wide they are. The rest calls the readers for reordering, weights and marking at
 * their places in the stream. Reads move one shared position, so skipping or swapping one would
 * shift whatever follows. Some absent fields are not written, so the caller must zero the header
 * beforehand.
 */
#include "H264SliceHeader.h"
#include "H264BitReader.h"
#include "H264Fmo.h"
#include "H264Poc.h"
#include "H264Pps.h"
#include "H264Results.h"
#include "H264Sps.h"
#include <cstring>

namespace {

bool InRange(int64_t value, int64_t low, int64_t high)
{
    return value >= low && value <= high;
}

bool IsPSlice(int32_t type)
{
    return type == P_SLICE || type == SP_SLICE;
}

bool UsesList0(int32_t type)
{
    return type != I_SLICE && type != SI_SLICE;
}

// Commands of one list: 1, -10 for an unknown command or a value beyond its
// range, -12 when they do not end within num_ref_idx_active + 1 entries.
int32_t ReadReorderingCommands(H264BitReader* r, H264SliceHeader* h, int list, int32_t maxPicNum)
{
    h->ref_pic_list_reordering_flag[list] = (int32_t)ReadU1(r);
    h->reorder_count[list] = 0;
    if (!h->ref_pic_list_reordering_flag[list])
        return Q264_OK;
    // One command per active reference plus the closing 3. With 2 active references the third
    // entry must be the 3, or the next round reports the overrun.
    int32_t capacity = h->num_ref_idx_active[list] + 1;
    // Up to 16 long-term frames give numbers 0 to 15, and their 32 fields give 0 to 31.
    int32_t maxLongTermPicNum = h->field_pic_flag ? 31 : 15;
    for (int32_t i = 0;; ++i) {
        if (i >= capacity)
            return Q264_REORDER_OVERRUN;
        uint32_t idc = ReadUEv(r);
        if (idc > 3)
            return Q264_DECODE_FAILED;
        h->reordering_of_pic_nums_idc[list][i] = (int32_t)idc;
        h->reorder_count[list] = i + 1;
        if (idc == 3)
            return Q264_OK;
        if (idc < 2) {
            h->abs_diff_pic_num_minus1[list][i] = ReadUEv(r);
            // The stored value is one less than the difference, so with maxPicNum 16 it may be 0
            // to 15, for differences of 1 to 16.
            if (h->abs_diff_pic_num_minus1[list][i] >= (uint32_t)maxPicNum)
                return Q264_DECODE_FAILED;
        } else {
            h->long_term_pic_idx[list][i] = ReadUEv(r);
            if (h->long_term_pic_idx[list][i] > (uint32_t)maxLongTermPicNum)
                return Q264_DECODE_FAILED;
        }
    }
}

bool ReadWeightPair(H264BitReader* r, int32_t* weight, int32_t* offset)
{
    *weight = ReadSEv(r);
    *offset = ReadSEv(r);
    return InRange(*weight, -128, 127) && InRange(*offset, -128, 127);
}

// An entry whose flag is 0 keeps the weight and offset already in the header, so SetDefaultWeights
// must have run with the final denominators.
int32_t ReadListWeights(H264BitReader* r, H264SliceHeader* h, int list)
{
    for (int32_t i = 0; i < h->num_ref_idx_active[list]; ++i) {
        if (ReadU1(r) && !ReadWeightPair(r, &h->luma_weight[list][i], &h->luma_offset[list][i]))
            return Q264_DECODE_FAILED;
        if (ReadU1(r)) {
            for (int c = 0; c < 2; ++c) {
                if (!ReadWeightPair(r, &h->chroma_weight[list][i][c], &h->chroma_offset[list][i][c]))
                    return Q264_DECODE_FAILED;
            }
        }
    }
    return Q264_OK;
}

}  // namespace

bool HasMmco5(const H264RefPicMarking* marking)
{
    for (int32_t i = 0; i < marking->count; ++i)
        if (marking->mmco[i].operation == 5)
            return true;
    return false;
}

int32_t ReadSliceHeaderFirstPart(H264BitReader* reader, H264SliceHeader* header)
{
    // Its upper bound depends on the picture size, so it is checked later, in ReadSliceHeaderRest.
    header->first_mb_in_slice = ReadUEv(reader);
    uint32_t sliceType = ReadUEv(reader);
    header->pic_parameter_set_id = ReadUEv(reader);
    if (sliceType >= 10 || header->pic_parameter_set_id >= (uint32_t)H264_MAX_PPS)
        return Q264_DECODE_FAILED;
    // Types 5 to 9 name the same slice kinds as 0 to 4, so 7 becomes 2.
    header->slice_type = (int32_t)(sliceType % 5);
    return Q264_OK;
}

int32_t ReadRefPicListReordering(H264BitReader* reader, H264SliceHeader* header, int32_t maxPicNum)
{
    if (UsesList0(header->slice_type)) {
        int32_t result = ReadReorderingCommands(reader, header, 0, maxPicNum);
        if (result != Q264_OK)
            return result;
    }
    if (header->slice_type == B_SLICE)
        return ReadReorderingCommands(reader, header, 1, maxPicNum);
    return Q264_OK;
}

void SetDefaultWeights(H264SliceHeader* header)
{
    for (int list = 0; list < 2; ++list) {
        for (int i = 0; i < 32; ++i) {
            // This is a factor of one in fixed point: a denominator exponent of 5 gives weight 32,
            // and 32 / 2^5 is 1.
            header->luma_weight[list][i] = 1 << header->luma_log2_weight_denom;
            header->luma_offset[list][i] = 0;
            for (int c = 0; c < 2; ++c) {
                header->chroma_weight[list][i][c] = 1 << header->chroma_log2_weight_denom;
                header->chroma_offset[list][i][c] = 0;
            }
        }
    }
}

int32_t ReadPredWeightTable(H264BitReader* reader, H264SliceHeader* header)
{
    uint32_t lumaDenom = ReadUEv(reader);
    uint32_t chromaDenom = ReadUEv(reader);
    if (lumaDenom > 7 || chromaDenom > 7)
        return Q264_DECODE_FAILED;
    header->luma_log2_weight_denom = (int32_t)lumaDenom;
    header->chroma_log2_weight_denom = (int32_t)chromaDenom;
    // The defaults set earlier used exponent 0, so they are written again with the exponents just
    // read, before the flagged entries replace them.
    SetDefaultWeights(header);
    int32_t result = ReadListWeights(reader, header, 0);
    if (result == Q264_OK && header->slice_type == B_SLICE)
        result = ReadListWeights(reader, header, 1);
    return result;
}

int32_t ReadDecRefPicMarking(H264BitReader* reader, H264SliceHeader* header, int32_t maxPicNum)
{
    H264RefPicMarking* m = &header->marking;
    memset(m, 0, sizeof(*m));
    // An IDR picture carries just these two flags, so count stays 0 and HasMmco5 gives false.
    if (header->idr_flag) {
        m->no_output_of_prior_pics_flag = (int32_t)ReadU1(reader);
        m->long_term_reference_flag = (int32_t)ReadU1(reader);
        return Q264_OK;
    }
    m->adaptive_ref_pic_buffering_flag = (int32_t)ReadU1(reader);
    if (!m->adaptive_ref_pic_buffering_flag)
        return Q264_OK;
    uint32_t maxLongTermPicNum = header->field_pic_flag ? 31 : 15;
    for (;;) {
        if (m->count >= H264_MAX_MMCO)
            return Q264_DECODE_FAILED;
        // The entry is counted before its operation is read, so count also includes the closing
        // operation 0.
        H264Mmco* op = &m->mmco[m->count++];
        uint32_t operation = ReadUEv(reader);
        if (operation > 6)
            return Q264_DECODE_FAILED;
        op->operation = (int32_t)operation;
        if (operation == 0)
            return Q264_OK;
        // Operation 3 turns a short-term picture into a long-term one, so it reads two values: the
        // difference here and the frame index further down. Operation 5 has no operand.
        if (operation == 1 || operation == 3) {
            op->difference_of_pic_nums_minus1 = ReadUEv(reader);
            if (op->difference_of_pic_nums_minus1 >= (uint32_t)maxPicNum)
                return Q264_DECODE_FAILED;
        }
        if (operation == 2) {
            op->long_term_pic_num = ReadUEv(reader);
            if (op->long_term_pic_num > maxLongTermPicNum)
                return Q264_DECODE_FAILED;
        }
        if (operation == 3 || operation == 6) {
            op->long_term_frame_idx = ReadUEv(reader);
            if (op->long_term_frame_idx > 15)
                return Q264_DECODE_FAILED;
        }
        if (operation == 4) {
            op->max_long_term_frame_idx_plus1 = ReadUEv(reader);
            if (op->max_long_term_frame_idx_plus1 > 16)
                return Q264_DECODE_FAILED;
        }
    }
}

int32_t ReadSliceHeaderRest(H264BitReader* reader, H264SliceHeader* h, const H264_SPS* sps, const H264_PPS* pps)
{
    H264BitReader* r = reader;
    int32_t log2MaxFrameNum = (int32_t)sps->log2_max_frame_num_minus4 + 4;
    h->frame_num = ReadU(log2MaxFrameNum, r);
    h->field_pic_flag = 0;
    h->bottom_field_flag = 0;
    if (!sps->frame_mbs_only_flag) {
        h->field_pic_flag = (int32_t)ReadU1(r);
        if (h->field_pic_flag)
            h->bottom_field_flag = (int32_t)ReadU1(r);
    }
    h->structure = !h->field_pic_flag ? FRAME : h->bottom_field_flag ? BOTTOM_FIELD : TOP_FIELD;
    h->MbaffFrameFlag = sps->mb_adaptive_frame_field_flag && !h->field_pic_flag;
    int64_t widthInMbs = (int64_t)sps->pic_width_in_mbs_minus1 + 1;
    // Without frame_mbs_only_flag a map unit spans two frame rows. A
    // pic_height_in_map_units_minus1 of 33 then means 34 * 2 = 68 rows in a frame and 34 in a
    // field.
    int64_t frameHeightInMbs = ((int64_t)sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag);
    int64_t picSizeInMbs = widthInMbs * (frameHeightInMbs / (1 + h->field_pic_flag));
    // In an MBAFF frame the address counts macroblock pairs, so it is doubled. The 64-bit product
    // cannot wrap past the check.
    if ((int64_t)h->first_mb_in_slice * (1 + h->MbaffFrameFlag) >= picSizeInMbs)
        return Q264_DECODE_FAILED;
    int64_t mapUnits = widthInMbs * ((int64_t)sps->pic_height_in_map_units_minus1 + 1);
    if (!FmoGroupsFit(pps, (int32_t)widthInMbs, (int32_t)mapUnits))
        return Q264_DECODE_FAILED;
    if (h->idr_flag) {
        h->idr_pic_id = ReadUEv(r);
        if (h->idr_pic_id > 65535)
            return Q264_DECODE_FAILED;
    }
    if (sps->pic_order_cnt_type == 0) {
        h->pic_order_cnt_lsb = ReadU((int32_t)sps->log2_max_pic_order_cnt_lsb_minus4 + 4, r);
        // The bottom delta relates the two fields of a frame, so a single field has none. Order
        // count type 2 sends nothing, as its counts follow from frame_num.
        if (pps->pic_order_present_flag && !h->field_pic_flag)
            h->delta_pic_order_cnt_bottom = ReadSEv(r);
    }
    if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        h->delta_pic_order_cnt[0] = ReadSEv(r);
        if (pps->pic_order_present_flag && !h->field_pic_flag)
            h->delta_pic_order_cnt[1] = ReadSEv(r);
    }
    if (pps->redundant_pic_cnt_present_flag) {
        h->redundant_pic_cnt = ReadUEv(r);
        if (h->redundant_pic_cnt > 127)
            return Q264_DECODE_FAILED;
    }
    if (h->slice_type == B_SLICE)
        h->direct_spatial_mv_pred_flag = (int32_t)ReadU1(r);
    int64_t l0 = (int64_t)pps->num_ref_idx_l0_active_minus1 + 1;
    int64_t l1 = (int64_t)pps->num_ref_idx_l1_active_minus1 + 1;
    if (UsesList0(h->slice_type) && ReadU1(r))  // num_ref_idx_active_override_flag
    {
        // Widened before the addition so that the largest code value does not wrap to 0 and pass
        // the check.
        l0 = (int64_t)ReadUEv(r) + 1;
        if (h->slice_type == B_SLICE)
            l1 = (int64_t)ReadUEv(r) + 1;
    }
    int64_t maxRefIdx = h->field_pic_flag ? H264_MAX_REF_IDX_FIELD : H264_MAX_REF_IDX_FRAME;
    bool usesList1 = h->slice_type == B_SLICE;
    // Only the lists this slice type uses are checked, so a large list 1 default in the PPS does
    // not refuse a P slice.
    if ((UsesList0(h->slice_type) && l0 > maxRefIdx) || (usesList1 && l1 > maxRefIdx))
        return Q264_DECODE_FAILED;
    h->num_ref_idx_active[0] = UsesList0(h->slice_type) ? (int32_t)l0 : 0;
    h->num_ref_idx_active[1] = usesList1 ? (int32_t)l1 : 0;
    // Fields are numbered separately, which doubles the range: 4 bits of frame_num give 16 for
    // frames and 32 for fields.
    int32_t maxPicNum = (1 << log2MaxFrameNum) * (1 + h->field_pic_flag);
    int32_t result = ReadRefPicListReordering(r, h, maxPicNum);
    if (result != Q264_OK)
        return result;
    // Exponent 0 gives weight 1 and offset 0 to all entries, so a slice without a table, including
    // a B slice in implicit mode, has neutral values.
    h->luma_log2_weight_denom = 0;
    h->chroma_log2_weight_denom = 0;
    SetDefaultWeights(h);
    if ((pps->weighted_pred_flag && IsPSlice(h->slice_type)) ||
        (pps->weighted_bipred_idc == 1 && h->slice_type == B_SLICE)) {
        result = ReadPredWeightTable(r, h);
        if (result != Q264_OK)
            return result;
    }
    memset(&h->marking, 0, sizeof(h->marking));
    if (h->nal_ref_idc) {
        result = ReadDecRefPicMarking(r, h, maxPicNum);
        if (result != Q264_OK)
            return result;
    }
    h->cabac_init_idc = 0;
    if (pps->entropy_coding_mode_flag && UsesList0(h->slice_type)) {
        h->cabac_init_idc = ReadUEv(r);
        if (h->cabac_init_idc > 2)
            return Q264_DECODE_FAILED;
    }
    // With pic_init_qp_minus26 at 2 and a slice delta of -4 the result is 24.
    int64_t qp = 26 + (int64_t)pps->pic_init_qp_minus26 + ReadSEv(r);
    if (!InRange(qp, 0, 51))
        return Q264_DECODE_FAILED;
    h->qp = (int32_t)qp;
    if (h->slice_type == SP_SLICE || h->slice_type == SI_SLICE) {
        if (h->slice_type == SP_SLICE)
            h->sp_for_switch_flag = (int32_t)ReadU1(r);
        int64_t qs = 26 + (int64_t)pps->pic_init_qs_minus26 + ReadSEv(r);
        if (!InRange(qs, 0, 51))
            return Q264_DECODE_FAILED;
        h->qs = (int32_t)qs;
    }
    // These defaults stand when the PPS sends no filter control: filtering stays on with no
    // offsets. An idc of 1 turns it off and sends no offsets.
    h->disable_deblocking_filter_idc = 0;
    h->slice_alpha_c0_offset = 0;
    h->slice_beta_offset = 0;
    if (pps->deblocking_filter_control_present_flag) {
        h->disable_deblocking_filter_idc = ReadUEv(r);
        if (h->disable_deblocking_filter_idc > 2)
            return Q264_DECODE_FAILED;
        if (h->disable_deblocking_filter_idc != 1) {
            int32_t alpha = ReadSEv(r);
            int32_t beta = ReadSEv(r);
            if (!InRange(alpha, -6, 6) || !InRange(beta, -6, 6))
                return Q264_DECODE_FAILED;
            // The stream codes offsets in halves, so -3 becomes -6 and the range is -12 to 12.
            h->slice_alpha_c0_offset = 2 * alpha;
            h->slice_beta_offset = 2 * beta;
        }
    }
    if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
        uint32_t rate = pps->slice_group_change_rate_minus1 + 1;
        // Rounds up the number of steps that cover the map units: 99 units at rate 10 give (99 +
        // 9) / 10 = 10. The bit field can hold larger values, hence the check after reading.
        uint32_t cycles = ((uint32_t)mapUnits + rate - 1) / rate;
        h->slice_group_change_cycle = ReadU(BitLength(cycles), r);
        if (h->slice_group_change_cycle > cycles)
            return Q264_DECODE_FAILED;
    }
    h->header_bits = r->bit_offset;
    return Q264_OK;
}
