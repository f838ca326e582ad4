/*
 * Decodes H.265 parameter sets and the start of slice segment headers into plain structs, field by
 * field in bitstream order. The VPS, SPS and PPS readers call the readers of the nested
 * structures, and the one HevcBitReader they pass along holds the position, so a field skipped or
 * read at a wrong width shifts everything after it. Values read early steer later reads: a slice
 * header needs a filled SPS and PPS, and a predicted reference picture set needs an earlier set.
 * Truncated data is not an error here; the reader supplies zero bits, and its AtEnd tells the
 * caller.
 */
#include "HevcSyntax.h"
#include <cstdlib>
#include <cstring>

namespace {

// Keeps the low 8 bits, so a longer Exp-Golomb value wraps: 256 is stored as 0. Where a count
// needs a limit, Clip has to run before this, not after it.
BYTE Byte(uint32_t v)
{
    return (BYTE)(v & 0xFF);
}

// Gives the smaller of the two values. It bounds counts before they become loop limits, table
// indexes or allocation sizes.
uint32_t Clip(uint32_t v, uint32_t limit)
{
    return v < limit ? v : limit;
}

// Reads one triple per sub-layer when present is set. Otherwise a single triple is coded, and it
// lands at index maxSubLayersMinus1 while the lower entries keep the zeros of the caller's memset.
// The entry for the highest sub-layer is therefore filled in both cases. The arrays need
// HEVC_MAX_SUB_LAYERS places; the callers pass a 3-bit value, so the index stays within 0 to 7.
void ReadSubLayerOrdering(HevcBitReader* r, int maxSubLayersMinus1, BYTE present, BYTE* buffering, BYTE* reorder,
                          BYTE* latency)
{
    for (int i = present ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        buffering[i] = Byte(r->ReadUE());
        reorder[i] = Byte(r->ReadUE());
        latency[i] = Byte(r->ReadUE());
    }
}

// Fills one sub-layer's table for either the NAL or the VCL parameters. cpbCnt is the coded count
// minus 1, so 0 still reads one entry. It arrives unclipped and is limited here to the
// HEVC_MAX_CPB places of the table.
void ReadSubLayerHrd(HevcBitReader* r, HevcSubLayerHrd* s, uint32_t cpbCnt, BYTE subPic)
{
    uint32_t count = Clip(cpbCnt + 1, HEVC_MAX_CPB);
    for (uint32_t i = 0; i < count; ++i) {
        s->bit_rate_value_minus1[i] = r->ReadUE();
        s->cpb_size_value_minus1[i] = r->ReadUE();
        // The sub-picture pair is coded size first and then rate, the reverse of the pair above,
        // so these two lines cannot be swapped to match it.
        if (subPic) {
            s->cpb_size_du_value_minus1[i] = r->ReadUE();
            s->bit_rate_du_value_minus1[i] = r->ReadUE();
        }
        s->cbr_flag[i] = Byte(r->ReadBit());
    }
}

}  // namespace

// Reads the general profile and level, then the optional ones of each lower sub-layer. The general
// part is a fixed 96 bits: 88 of profile data and 8 of level. The highest sub-layer has no entry
// of its own because the general values describe it, which is why the loops stop before
// maxNumSubLayersMinus1.
HRESULT ParseHevcProfileTierLevel(HevcBitReader* r, HevcProfileTierLevel* p, int maxNumSubLayersMinus1)
{
    memset(p, 0, sizeof(*p));
    // Forces the argument into 0 to 7, so that the loops below stay inside arrays of
    // HEVC_MAX_SUB_LAYERS and the padding width cannot go negative.
    if (maxNumSubLayersMinus1 < 0 || maxNumSubLayersMinus1 >= HEVC_MAX_SUB_LAYERS)
        maxNumSubLayersMinus1 = maxNumSubLayersMinus1 < 0 ? 0 : HEVC_MAX_SUB_LAYERS - 1;
    p->general_profile_space = Byte(r->ReadBits(2));
    p->general_tier_flag = Byte(r->ReadBit());
    p->general_profile_idc = Byte(r->ReadBits(5));
    // The first bit read ends up highest, so the compatibility flag of profile j is bit 31 - j of
    // this value.
    p->general_profile_compatibility_flags = r->ReadBits(32);
    p->general_progressive_source_flag = Byte(r->ReadBit());
    p->general_interlaced_source_flag = Byte(r->ReadBit());
    p->general_non_packed_constraint_flag = Byte(r->ReadBit());
    p->general_frame_only_constraint_flag = Byte(r->ReadBit());
    // Steps over the 44 bits that fill the profile part up to 88. They take two calls because
    // ReadBits reads nothing at all for a width above 32.
    r->ReadBits(32);
    r->ReadBits(12);
    p->general_level_idc = Byte(r->ReadBits(8));
    // The flags of all sub-layers come first and their data follows, so the two loops cannot be
    // merged.
    for (int i = 0; i < maxNumSubLayersMinus1; ++i) {
        p->sub_layer_profile_present_flag[i] = Byte(r->ReadBit());
        p->sub_layer_level_present_flag[i] = Byte(r->ReadBit());
    }
    // Flags and padding together always take 16 bits. With 2 lower sub-layers, 4 flag bits are
    // followed by (8 - 2) * 2 = 12 padding bits. With none, neither is coded.
    if (maxNumSubLayersMinus1 > 0)
        r->ReadBits((8 - maxNumSubLayersMinus1) * 2);
    for (int i = 0; i < maxNumSubLayersMinus1; ++i) {
        if (p->sub_layer_profile_present_flag[i]) {
            p->sub_layer_profile_space[i] = Byte(r->ReadBits(2));
            p->sub_layer_tier_flag[i] = Byte(r->ReadBit());
            p->sub_layer_profile_idc[i] = Byte(r->ReadBits(5));
            p->sub_layer_profile_compatibility_flags[i] = r->ReadBits(32);
            p->sub_layer_progressive_source_flag[i] = Byte(r->ReadBit());
            p->sub_layer_interlaced_source_flag[i] = Byte(r->ReadBit());
            p->sub_layer_non_packed_constraint_flag[i] = Byte(r->ReadBit());
            p->sub_layer_frame_only_constraint_flag[i] = Byte(r->ReadBit());
            // The same 44 unstored bits as in the general part; the level that follows has its own
            // flag.
            r->ReadBits(32);
            r->ReadBits(12);
        }
        if (p->sub_layer_level_present_flag[i])
            p->sub_layer_level_idc[i] = Byte(r->ReadBits(8));
    }
    return 0;
}

// Reads the buffering model parameters: first the part common to all sub-layers, then one round
// per sub-layer, including the highest. The two presence flags of the common part decide whether
// rate and size tables follow in each round.
HRESULT ParseHevcHrdParameters(HevcBitReader* r, HevcHrd* h, int commonInfPresentFlag, int maxNumSubLayersMinus1)
{
    memset(h, 0, sizeof(*h));
    if (maxNumSubLayersMinus1 < 0 || maxNumSubLayersMinus1 >= HEVC_MAX_SUB_LAYERS)
        maxNumSubLayersMinus1 = maxNumSubLayersMinus1 < 0 ? 0 : HEVC_MAX_SUB_LAYERS - 1;
    if (commonInfPresentFlag) {
        h->nal_hrd_parameters_present_flag = Byte(r->ReadBit());
        h->vcl_hrd_parameters_present_flag = Byte(r->ReadBit());
        if (h->nal_hrd_parameters_present_flag || h->vcl_hrd_parameters_present_flag) {
            // The sub-picture flag also governs the later cpb_size_du_scale field and the extra
            // pair in each table entry, so it has to be stored before those are reached.
            h->sub_pic_hrd_params_present_flag = Byte(r->ReadBit());
            if (h->sub_pic_hrd_params_present_flag) {
                h->tick_divisor_minus2 = Byte(r->ReadBits(8));
                h->du_cpb_removal_delay_increment_length_minus1 = Byte(r->ReadBits(5));
                h->sub_pic_cpb_params_in_pic_timing_sei_flag = Byte(r->ReadBit());
                h->dpb_output_delay_du_length_minus1 = Byte(r->ReadBits(5));
            }
            h->bit_rate_scale = Byte(r->ReadBits(4));
            h->cpb_size_scale = Byte(r->ReadBits(4));
            if (h->sub_pic_hrd_params_present_flag)
                h->cpb_size_du_scale = Byte(r->ReadBits(4));
            h->initial_cpb_removal_delay_length_minus1 = Byte(r->ReadBits(5));
            h->au_cpb_removal_delay_length_minus1 = Byte(r->ReadBits(5));
            h->dpb_output_delay_length_minus1 = Byte(r->ReadBits(5));
        }
    }
    for (int i = 0; i <= maxNumSubLayersMinus1; ++i) {
        h->fixed_pic_rate_general_flag[i] = Byte(r->ReadBit());
        // A rate that is fixed in general is also fixed within the sequence, so the second flag is
        // not coded then and is set to 1 here. The branch below depends on that value.
        if (!h->fixed_pic_rate_general_flag[i])
            h->fixed_pic_rate_within_cvs_flag[i] = Byte(r->ReadBit());
        else
            h->fixed_pic_rate_within_cvs_flag[i] = 1;
        // Either the duration or the low-delay flag is coded, not both. After a duration,
        // low_delay_hrd_flag keeps its 0 from the memset, and the count below is therefore read.
        if (h->fixed_pic_rate_within_cvs_flag[i])
            h->elemental_duration_in_tc_minus1[i] = r->ReadUE();
        else
            h->low_delay_hrd_flag[i] = Byte(r->ReadBit());
        uint32_t cpbCnt = 0;
        if (!h->low_delay_hrd_flag[i])
            cpbCnt = r->ReadUE();
        // The stored count is clipped to 31 so that it can index the tables, while the calls below
        // get the raw value and clip it themselves.
        h->cpb_cnt_minus1[i] = Byte(Clip(cpbCnt, HEVC_MAX_CPB - 1));
        if (h->nal_hrd_parameters_present_flag)
            ReadSubLayerHrd(r, &h->sub_layer[i], cpbCnt, h->sub_pic_hrd_params_present_flag);
        // When both kinds are present their tables follow each other in the stream, and both must
        // be read to keep the position. They share one slot, so the VCL values replace the NAL
        // ones.
        if (h->vcl_hrd_parameters_present_flag)
            ReadSubLayerHrd(r, &h->sub_layer[i], cpbCnt, h->sub_pic_hrd_params_present_flag);
    }
    return 0;
}

// Reads the quantiser scaling lists for four block sizes. A list is either coded as differences or
// refers to another one. References are only recorded, not resolved: list keeps zeros for them, so
// a user of the store has to look at scaling_list_pred_mode_flag before taking the coefficients.
HRESULT ParseHevcScalingListData(HevcBitReader* r, HevcScalingLists* s)
{
    memset(s, 0, sizeof(*s));
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has two matrices in this syntax, the other sizes six.
        for (int matrixId = 0; matrixId < (sizeId == 3 ? 2 : 6); ++matrixId) {
            s->scaling_list_pred_mode_flag[sizeId][matrixId] = Byte(r->ReadBit());
            if (!s->scaling_list_pred_mode_flag[sizeId][matrixId]) {
                s->scaling_list_pred_matrix_id_delta[sizeId][matrixId] = r->ReadUE();
                continue;
            }
            // The smallest size has 16 coefficients. The larger ones also code just 64, whatever
            // their real block size.
            int coefNum = sizeId == 0 ? 16 : 64;
            int nextCoef = 8;
            // Only the two largest sizes code a separate DC value, hence the row index sizeId - 2.
            // That value also replaces 8 as the starting point of the differences.
            if (sizeId > 1) {
                s->scaling_list_dc_coef_minus8[sizeId - 2][matrixId] = r->ReadSE();
                nextCoef = s->scaling_list_dc_coef_minus8[sizeId - 2][matrixId] + 8;
            }
            for (int i = 0; i < coefNum; ++i) {
                int64_t delta = r->ReadSE();
                // Wraps the running value into 0 to 255. The remainder of a negative number is
                // negative in C++, so 256 is added and the remainder taken again: 8 with a delta
                // of -10 gives -2, then 254. The sum is 64-bit because delta can be close to the
                // int32_t limits.
                nextCoef = (int)((((int64_t)nextCoef + delta) % 256 + 256) % 256);
                s->list[sizeId][matrixId][i] = (BYTE)nextCoef;
            }
        }
    }
    return 0;
}

// Reads one short-term reference picture set into sets[stRpsIdx], either coded outright or
// predicted from an earlier set. Both branches end in the same derived form, the DeltaPoc and
// UsedByCurrPic lists with their counts, which later predictions build on. Sets must therefore be
// read in index order. An index outside 0 to HEVC_MAX_ST_RPS returns 0 with no bit read and no set
// touched.
HRESULT ParseHevcShortTermRefPicSet(HevcBitReader* r, HevcShortTermRps* sets, int stRpsIdx, const HevcSpsStore* sps)
{
    if (stRpsIdx < 0 || stRpsIdx > HEVC_MAX_ST_RPS)
        return 0;
    HevcShortTermRps* s = &sets[stRpsIdx];
    memset(s, 0, sizeof(*s));
    // Set 0 has no earlier set to predict from, so its flag is not coded and stays 0.
    if (stRpsIdx != 0)
        s->inter_ref_pic_set_prediction_flag = Byte(r->ReadBit());
    if (s->inter_ref_pic_set_prediction_flag) {
        // An index equal to the SPS count marks a set coded in a slice header, and only such a set
        // may choose its reference. While the SPS itself is read the index is below the count,
        // delta_idx_minus1 stays 0 and the reference is the set just before.
        // num_short_term_ref_pic_sets must be stored before the first call for this test to work.
        if (stRpsIdx == sps->num_short_term_ref_pic_sets)
            s->delta_idx_minus1 = Byte(r->ReadUE());
        s->delta_rps_sign = Byte(r->ReadBit());
        s->abs_delta_rps_minus1 = r->ReadUE();
        // The reference index is always below stRpsIdx, even after the clamp, since set 0 cannot
        // reach this branch. The memset above therefore never wipes the reference.
        int refIdx = stRpsIdx - (s->delta_idx_minus1 + 1);
        if (refIdx < 0)
            refIdx = 0;
        const HevcShortTermRps* ref = &sets[refIdx];
        // Sign 1 means negative: sign 1 with abs_delta_rps_minus1 0 gives (1 - 2) * (0 + 1) = -1.
        // It is computed in 64 bits because the coded magnitude can fill a uint32_t.
        int64_t deltaRps = (1 - 2 * (int64_t)s->delta_rps_sign) * ((int64_t)s->abs_delta_rps_minus1 + 1);
        // Runs one past the pictures of the reference set; the additional entry stands for the
        // reference set's own picture, whose distance is deltaRps itself. Flags are ordered
        // negative pictures first, then positive ones, then that entry. The lists hold at most 16
        // + 16 pictures, so the highest index is 32.
        for (int j = 0; j <= ref->NumDeltaPocs; ++j) {
            s->used_by_curr_pic_flag[j] = Byte(r->ReadBit());
            // A picture used by the current one is necessarily kept, so the second flag is coded
            // only when the first is 0.
            s->use_delta_flag[j] = s->used_by_curr_pic_flag[j] ? 1 : Byte(r->ReadBit());
        }
        // Equations 7-61 and 7-62, each list kept to HEVC_MAX_RPS_PICS.
        int i = 0;
        // Shifts the reference distances by deltaRps and collects the negative results, nearest
        // first. Going from the farthest positive picture down, then deltaRps, then the negative
        // pictures keeps that order. With reference lists {-1, -3} and {2}, deltaRps -1 and all
        // flags set, 2 - 1 = 1 is skipped, and -1, -2 and -4 are stored. A result of 0 would be
        // the current picture and enters neither list.
        for (int j = ref->NumPositivePics - 1; j >= 0; --j) {
            int64_t dPoc = ref->DeltaPocS1[j] + deltaRps;
            if (dPoc < 0 && s->use_delta_flag[ref->NumNegativePics + j] && i < HEVC_MAX_RPS_PICS) {
                s->DeltaPocS0[i] = (int32_t)dPoc;
                s->UsedByCurrPicS0[i++] = s->used_by_curr_pic_flag[ref->NumNegativePics + j];
            }
        }
        if (deltaRps < 0 && s->use_delta_flag[ref->NumDeltaPocs] && i < HEVC_MAX_RPS_PICS) {
            s->DeltaPocS0[i] = (int32_t)deltaRps;
            s->UsedByCurrPicS0[i++] = s->used_by_curr_pic_flag[ref->NumDeltaPocs];
        }
        for (int j = 0; j < ref->NumNegativePics; ++j) {
            int64_t dPoc = ref->DeltaPocS0[j] + deltaRps;
            if (dPoc < 0 && s->use_delta_flag[j] && i < HEVC_MAX_RPS_PICS) {
                s->DeltaPocS0[i] = (int32_t)dPoc;
                s->UsedByCurrPicS0[i++] = s->used_by_curr_pic_flag[j];
            }
        }
        // i holds the number of entries written, and is reused for the positive list.
        s->NumNegativePics = i;
        i = 0;
        // The mirror image for positive results, again nearest first: negative pictures from the
        // farthest back, then deltaRps, then the positive ones. For {-1, -3} and {2} with deltaRps
        // 2 this gives 1, 2 and 4, while -3 + 2 = -1 went to the negative list above.
        for (int j = ref->NumNegativePics - 1; j >= 0; --j) {
            int64_t dPoc = ref->DeltaPocS0[j] + deltaRps;
            if (dPoc > 0 && s->use_delta_flag[j] && i < HEVC_MAX_RPS_PICS) {
                s->DeltaPocS1[i] = (int32_t)dPoc;
                s->UsedByCurrPicS1[i++] = s->used_by_curr_pic_flag[j];
            }
        }
        if (deltaRps > 0 && s->use_delta_flag[ref->NumDeltaPocs] && i < HEVC_MAX_RPS_PICS) {
            s->DeltaPocS1[i] = (int32_t)deltaRps;
            s->UsedByCurrPicS1[i++] = s->used_by_curr_pic_flag[ref->NumDeltaPocs];
        }
        for (int j = 0; j < ref->NumPositivePics; ++j) {
            int64_t dPoc = ref->DeltaPocS1[j] + deltaRps;
            if (dPoc > 0 && s->use_delta_flag[ref->NumNegativePics + j] && i < HEVC_MAX_RPS_PICS) {
                s->DeltaPocS1[i] = (int32_t)dPoc;
                s->UsedByCurrPicS1[i++] = s->used_by_curr_pic_flag[ref->NumNegativePics + j];
            }
        }
        s->NumPositivePics = i;
    } else {
        // Both counts are coded ahead of either list. They are clipped to the 16 places of the
        // coded arrays, which also bounds the derived lists.
        uint32_t negative = Clip(r->ReadUE(), HEVC_MAX_RPS_PICS);
        uint32_t positive = Clip(r->ReadUE(), HEVC_MAX_RPS_PICS);
        s->num_negative_pics = Byte(negative);
        s->num_positive_pics = Byte(positive);
        // Each entry codes its distance from the previous one, less 1, so poc is a running sum.
        // Coded values 0 and 1 give -1 and then -3. The sum is 64-bit because a single step can
        // fill a uint32_t.
        int64_t poc = 0;
        for (uint32_t i = 0; i < negative; ++i) {
            s->delta_poc_s0_minus1[i] = r->ReadUE();
            s->used_by_curr_pic_s0_flag[i] = Byte(r->ReadBit());
            poc -= (int64_t)s->delta_poc_s0_minus1[i] + 1;
            s->DeltaPocS0[i] = (int32_t)poc;
            s->UsedByCurrPicS0[i] = s->used_by_curr_pic_s0_flag[i];
        }
        // The positive list starts again from the current picture, not from where the negative
        // list ended.
        poc = 0;
        for (uint32_t i = 0; i < positive; ++i) {
            s->delta_poc_s1_minus1[i] = r->ReadUE();
            s->used_by_curr_pic_s1_flag[i] = Byte(r->ReadBit());
            poc += (int64_t)s->delta_poc_s1_minus1[i] + 1;
            s->DeltaPocS1[i] = (int32_t)poc;
            s->UsedByCurrPicS1[i] = s->used_by_curr_pic_s1_flag[i];
        }
        s->NumNegativePics = (int32_t)negative;
        s->NumPositivePics = (int32_t)positive;
    }
    // Both branches must reach this line: a later set predicted from this one uses the total to
    // know how many flags to read.
    s->NumDeltaPocs = s->NumNegativePics + s->NumPositivePics;
    return 0;
}

// Reads the display, colour, timing and restriction hints of an SPS. The caller must have stored
// sps_max_sub_layers_minus1 first, since the nested HRD parameters repeat per sub-layer. Groups
// that are absent stay zero, so their present flags have to be checked before the values are used.
HRESULT ParseHevcVUI(HevcBitReader* r, HevcVui* v, const HevcSpsStore* sps)
{
    memset(v, 0, sizeof(*v));
    v->aspect_ratio_info_present_flag = Byte(r->ReadBit());
    if (v->aspect_ratio_info_present_flag) {
        v->aspect_ratio_idc = Byte(r->ReadBits(8));
        // 255 announces an explicit sample aspect ratio; other values refer to predefined ratios
        // and carry no width and height.
        if (v->aspect_ratio_idc == 255) {
            v->sar_width = (uint16_t)r->ReadBits(16);
            v->sar_height = (uint16_t)r->ReadBits(16);
        }
    }
    v->overscan_info_present_flag = Byte(r->ReadBit());
    if (v->overscan_info_present_flag)
        v->overscan_appropriate_flag = Byte(r->ReadBit());
    v->video_signal_type_present_flag = Byte(r->ReadBit());
    if (v->video_signal_type_present_flag) {
        v->video_format = Byte(r->ReadBits(3));
        v->video_full_range_flag = Byte(r->ReadBit());
        v->colour_description_present_flag = Byte(r->ReadBit());
        if (v->colour_description_present_flag) {
            v->colour_primaries = Byte(r->ReadBits(8));
            v->transfer_characteristics = Byte(r->ReadBits(8));
            v->matrix_coeffs = Byte(r->ReadBits(8));
        }
    }
    v->chroma_loc_info_present_flag = Byte(r->ReadBit());
    if (v->chroma_loc_info_present_flag) {
        v->chroma_sample_loc_type_top_field = Byte(r->ReadUE());
        v->chroma_sample_loc_type_bottom_field = Byte(r->ReadUE());
    }
    v->neutral_chroma_indication_flag = Byte(r->ReadBit());
    v->field_seq_flag = Byte(r->ReadBit());
    v->frame_field_info_present_flag = Byte(r->ReadBit());
    v->default_display_window_flag = Byte(r->ReadBit());
    if (v->default_display_window_flag) {
        v->def_disp_win_left_offset = r->ReadUE();
        v->def_disp_win_right_offset = r->ReadUE();
        v->def_disp_win_top_offset = r->ReadUE();
        v->def_disp_win_bottom_offset = r->ReadUE();
    }
    v->vui_timing_info_present_flag = Byte(r->ReadBit());
    if (v->vui_timing_info_present_flag) {
        v->vui_num_units_in_tick = r->ReadBits(32);
        v->vui_time_scale = r->ReadBits(32);
        v->vui_poc_proportional_to_timing_flag = Byte(r->ReadBit());
        if (v->vui_poc_proportional_to_timing_flag)
            v->vui_num_ticks_poc_diff_one_minus1 = r->ReadUE();
        v->vui_hrd_parameters_present_flag = Byte(r->ReadBit());
        // The HRD flag is coded inside the timing group, so without timing information there are
        // no HRD parameters here either.
        if (v->vui_hrd_parameters_present_flag)
            ParseHevcHrdParameters(r, &v->hrd_parameters, 1, sps->sps_max_sub_layers_minus1);
    }
    v->bitstream_restriction_flag = Byte(r->ReadBit());
    if (v->bitstream_restriction_flag) {
        v->tiles_fixed_structure_flag = Byte(r->ReadBit());
        v->motion_vectors_over_pic_boundaries_flag = Byte(r->ReadBit());
        v->restricted_ref_pic_lists_flag = Byte(r->ReadBit());
        v->min_spatial_segmentation_idc = r->ReadUE();
        v->max_bytes_per_pic_denom = Byte(r->ReadUE());
        v->max_bits_per_min_cu_denom = Byte(r->ReadUE());
        v->log2_max_mv_length_horizontal = Byte(r->ReadUE());
        v->log2_max_mv_length_vertical = Byte(r->ReadUE());
    }
    return 0;
}

// The store must be zeroed before its first use, because hrd goes to free, which accepts null but
// not an uninitialised pointer. A plain struct copy shares the array, so only one of the two
// copies may be reset.
void ResetHevcVps(HevcVpsStore* vps)
{
    free(vps->hrd);
    memset(vps, 0, sizeof(*vps));
    vps->vps_num_units_in_tick = 1;
    vps->vps_time_scale = 30;
}

// Frees both tile arrays before the memset, which would otherwise lose their pointers. The same
// rule holds as for the VPS: a store has to start out zeroed.
void ResetHevcPps(HevcPpsStore* pps)
{
    free(pps->column_width_minus1);
    free(pps->row_height_minus1);
    memset(pps, 0, sizeof(*pps));
}

// Reads a VPS, dropping what the store held before. Without timing information the 1 and 30 set by
// the reset remain in place as units and time scale, so check vps_timing_info_present_flag to tell
// them from coded values.
HRESULT ParseHevcVPS(HevcBitReader* r, HevcVpsStore* v)
{
    ResetHevcVps(v);
    v->vps_video_parameter_set_id = Byte(r->ReadBits(4));
    // These 2 bits, and the 16 before the profile data, are stepped over without being stored.
    r->ReadBits(2);
    v->vps_max_layers_minus1 = Byte(r->ReadBits(6));
    v->vps_max_sub_layers_minus1 = Byte(r->ReadBits(3));
    v->vps_temporal_id_nesting_flag = Byte(r->ReadBit());
    r->ReadBits(16);
    int maxSub = v->vps_max_sub_layers_minus1;
    ParseHevcProfileTierLevel(r, &v->profile_tier_level, maxSub);
    v->vps_sub_layer_ordering_info_present_flag = Byte(r->ReadBit());
    ReadSubLayerOrdering(r, maxSub, v->vps_sub_layer_ordering_info_present_flag, v->vps_max_dec_pic_buffering_minus1,
                         v->vps_max_num_reorder_pics, v->vps_max_latency_increase_plus1);
    v->vps_max_layer_id = Byte(r->ReadBits(6));
    v->vps_num_layer_sets_minus1 = r->ReadUE();
    // The loop below runs up to and including layerSets, so the clip is one less than the number
    // of rows. The stored vps_num_layer_sets_minus1 keeps the coded value.
    uint32_t layerSets = Clip(v->vps_num_layer_sets_minus1, HEVC_MAX_LAYER_SETS - 1);
    // The highest layer id is inclusive: vps_max_layer_id 0 still means one flag per set.
    uint32_t layerIds = Clip((uint32_t)v->vps_max_layer_id + 1, HEVC_MAX_LAYER_IDS);
    // Starts at 1 because layer set 0 is not coded; its row stays zero.
    for (uint32_t i = 1; i <= layerSets; ++i)
        for (uint32_t j = 0; j < layerIds; ++j)
            v->layer_id_included_flag[i][j] = Byte(r->ReadBit());
    v->vps_timing_info_present_flag = Byte(r->ReadBit());
    if (v->vps_timing_info_present_flag) {
        v->vps_num_units_in_tick = r->ReadBits(32);
        v->vps_time_scale = r->ReadBits(32);
        v->vps_poc_proportional_to_timing_flag = Byte(r->ReadBit());
        if (v->vps_poc_proportional_to_timing_flag)
            v->vps_num_ticks_poc_diff_one_minus1 = r->ReadUE();
        // At most one HRD set per layer set.
        uint32_t count = Clip(r->ReadUE(), layerSets + 1);
        v->vps_num_hrd_parameters = Byte(count);
        if (count) {
            v->hrd = static_cast<HevcVpsHrdEntry*>(calloc(count, sizeof(HevcVpsHrdEntry)));
            if (!v->hrd) {
                // Keeps count and array in step, so that a store left by a failed read does not
                // claim entries behind a null pointer.
                v->vps_num_hrd_parameters = 0;
                return E_OUTOFMEMORY;
            }
            for (uint32_t i = 0; i < count; ++i) {
                v->hrd[i].hrd_layer_set_idx = r->ReadUE();
                // The first entry always carries the common part, so its flag is implied and no
                // bit is read for it.
                v->hrd[i].cprms_present_flag = i > 0 ? Byte(r->ReadBit()) : 1;
                ParseHevcHrdParameters(r, &v->hrd[i].hrd_parameters, v->hrd[i].cprms_present_flag, maxSub);
            }
        }
    }
    v->vps_extension_flag = Byte(r->ReadBit());
    return 0;
}

// Reads an SPS. The store owns no heap memory, so a memset replaces the reset that the other two
// sets need. Several fields are inputs to later steps of the same pass, such as the sub-layer
// count, the picture order count width and the number of short-term sets. They have to be stored
// in this order.
HRESULT ParseHevcSPS(HevcBitReader* r, HevcSpsStore* s)
{
    memset(s, 0, sizeof(*s));
    s->sps_video_parameter_set_id = Byte(r->ReadBits(4));
    s->sps_max_sub_layers_minus1 = Byte(r->ReadBits(3));
    s->sps_temporal_id_nesting_flag = Byte(r->ReadBit());
    int maxSub = s->sps_max_sub_layers_minus1;
    ParseHevcProfileTierLevel(r, &s->profile_tier_level, maxSub);
    s->sps_seq_parameter_set_id = Byte(r->ReadUE());
    s->chroma_format_idc = Byte(r->ReadUE());
    // Only format 3, 4:4:4, can code its colour planes separately.
    if (s->chroma_format_idc == 3)
        s->separate_colour_plane_flag = Byte(r->ReadBit());
    s->pic_width_in_luma_samples = r->ReadUE();
    s->pic_height_in_luma_samples = r->ReadUE();
    s->conformance_window_flag = Byte(r->ReadBit());
    if (s->conformance_window_flag) {
        s->conf_win_left_offset = r->ReadUE();
        s->conf_win_right_offset = r->ReadUE();
        s->conf_win_top_offset = r->ReadUE();
        s->conf_win_bottom_offset = r->ReadUE();
    }
    s->bit_depth_luma_minus8 = Byte(r->ReadUE());
    s->bit_depth_chroma_minus8 = Byte(r->ReadUE());
    s->log2_max_pic_order_cnt_lsb_minus4 = Byte(r->ReadUE());
    s->sps_sub_layer_ordering_info_present_flag = Byte(r->ReadBit());
    ReadSubLayerOrdering(r, maxSub, s->sps_sub_layer_ordering_info_present_flag, s->sps_max_dec_pic_buffering_minus1,
                         s->sps_max_num_reorder_pics, s->sps_max_latency_increase_plus1);
    s->log2_min_luma_coding_block_size_minus3 = Byte(r->ReadUE());
    s->log2_diff_max_min_luma_coding_block_size = Byte(r->ReadUE());
    s->log2_min_luma_transform_block_size_minus2 = Byte(r->ReadUE());
    s->log2_diff_max_min_luma_transform_block_size = Byte(r->ReadUE());
    s->max_transform_hierarchy_depth_inter = Byte(r->ReadUE());
    s->max_transform_hierarchy_depth_intra = Byte(r->ReadUE());
    s->scaling_list_enabled_flag = Byte(r->ReadBit());
    if (s->scaling_list_enabled_flag) {
        s->sps_scaling_list_data_present_flag = Byte(r->ReadBit());
        if (s->sps_scaling_list_data_present_flag)
            ParseHevcScalingListData(r, &s->scaling_list_data);
    }
    s->amp_enabled_flag = Byte(r->ReadBit());
    s->sample_adaptive_offset_enabled_flag = Byte(r->ReadBit());
    s->pcm_enabled_flag = Byte(r->ReadBit());
    if (s->pcm_enabled_flag) {
        s->pcm_sample_bit_depth_luma_minus1 = Byte(r->ReadBits(4));
        s->pcm_sample_bit_depth_chroma_minus1 = Byte(r->ReadBits(4));
        s->log2_min_pcm_luma_coding_block_size_minus3 = Byte(r->ReadUE());
        s->log2_diff_max_min_pcm_luma_coding_block_size = Byte(r->ReadUE());
        s->pcm_loop_filter_disabled_flag = Byte(r->ReadBit());
    }
    s->num_short_term_ref_pic_sets = Byte(Clip(r->ReadUE(), HEVC_MAX_ST_RPS));
    // s is passed twice, as the table and as the SPS. Its count is final by now, so each set is
    // handled as an SPS set and not as one from a slice header.
    for (int i = 0; i < s->num_short_term_ref_pic_sets; ++i)
        ParseHevcShortTermRefPicSet(r, s->st_ref_pic_set, i, s);
    s->long_term_ref_pics_present_flag = Byte(r->ReadBit());
    if (s->long_term_ref_pics_present_flag) {
        s->num_long_term_ref_pics_sps = Byte(Clip(r->ReadUE(), HEVC_MAX_LT_PICS));
        for (int i = 0; i < s->num_long_term_ref_pics_sps; ++i) {
            // These values have the width of a picture order count LSB field, 4 to 16 bits in a
            // conforming stream. ReadBits gives 0 without reading when the width exceeds 32.
            s->lt_ref_pic_poc_lsb_sps[i] = r->ReadBits(s->log2_max_pic_order_cnt_lsb_minus4 + 4);
            s->used_by_curr_pic_lt_sps_flag[i] = Byte(r->ReadBit());
        }
    }
    s->sps_temporal_mvp_enabled_flag = Byte(r->ReadBit());
    s->strong_intra_smoothing_enabled_flag = Byte(r->ReadBit());
    s->vui_parameters_present_flag = Byte(r->ReadBit());
    if (s->vui_parameters_present_flag)
        ParseHevcVUI(r, &s->vui, s);
    s->sps_extension_present_flag = Byte(r->ReadBit());

    // Length of slice_segment_address: Ceil(Log2(PicSizeInCtbsY)).
    int ctbLog2 = s->log2_min_luma_coding_block_size_minus3 + 3 + s->log2_diff_max_min_luma_coding_block_size;
    s->slice_segment_address_length = 0;
    // Limits the shifts below, as the sum above can reach several hundred with damaged input.
    // Beyond the limit the length stays 0.
    if (ctbLog2 <= 16) {
        uint64_t ctb = 1ull << ctbLog2;
        // Rounds both dimensions up to whole blocks. 1920x1080 with 64-sample blocks gives 30 * 17
        // = 510 blocks, and the loop below stops at 9 bits because 512 is the first power of two
        // not below 510. A single block needs 0 bits. ctb is 64-bit, so adding it to a large width
        // does not wrap.
        uint64_t ctbs = ((s->pic_width_in_luma_samples + ctb - 1) >> ctbLog2) *
                        ((s->pic_height_in_luma_samples + ctb - 1) >> ctbLog2);
        int length = 0;
        while (length < 32 && (1ull << length) < ctbs)
            ++length;
        s->slice_segment_address_length = length;
    }
    return 0;
}

// Reads a PPS up to the slice header extension flag, after freeing what the store owned. It
// records the id of its SPS but does not look that SPS up, so it can be read before the SPS
// arrives.
HRESULT ParseHevcPPS(HevcBitReader* r, HevcPpsStore* p)
{
    ResetHevcPps(p);
    p->pps_pic_parameter_set_id = Byte(r->ReadUE());
    p->pps_seq_parameter_set_id = Byte(r->ReadUE());
    p->dependent_slice_segments_enabled_flag = Byte(r->ReadBit());
    p->output_flag_present_flag = Byte(r->ReadBit());
    p->num_extra_slice_header_bits = Byte(r->ReadBits(3));
    p->sign_data_hiding_enabled_flag = Byte(r->ReadBit());
    p->cabac_init_present_flag = Byte(r->ReadBit());
    p->num_ref_idx_l0_default_active_minus1 = Byte(r->ReadUE());
    p->num_ref_idx_l1_default_active_minus1 = Byte(r->ReadUE());
    p->init_qp_minus26 = r->ReadSE();
    p->constrained_intra_pred_flag = Byte(r->ReadBit());
    p->transform_skip_enabled_flag = Byte(r->ReadBit());
    p->cu_qp_delta_enabled_flag = Byte(r->ReadBit());
    if (p->cu_qp_delta_enabled_flag)
        p->diff_cu_qp_delta_depth = Byte(r->ReadUE());
    p->pps_cb_qp_offset = r->ReadSE();
    p->pps_cr_qp_offset = r->ReadSE();
    p->pps_slice_chroma_qp_offsets_present_flag = Byte(r->ReadBit());
    p->weighted_pred_flag = Byte(r->ReadBit());
    p->weighted_bipred_flag = Byte(r->ReadBit());
    p->transquant_bypass_enabled_flag = Byte(r->ReadBit());
    p->tiles_enabled_flag = Byte(r->ReadBit());
    p->entropy_coding_sync_enabled_flag = Byte(r->ReadBit());
    if (p->tiles_enabled_flag) {
        // The clip bounds the allocations and loops below to 64 entries per direction.
        p->num_tile_columns_minus1 = Clip(r->ReadUE(), HEVC_MAX_TILE_SPAN);
        p->num_tile_rows_minus1 = Clip(r->ReadUE(), HEVC_MAX_TILE_SPAN);
        p->uniform_spacing_flag = Byte(r->ReadBit());
        if (!p->uniform_spacing_flag) {
            // With a single column there is nothing to store and the pointer stays null. The last
            // column's width is never coded, as it takes what is left of the picture. Rows work
            // the same way.
            if (p->num_tile_columns_minus1) {
                p->column_width_minus1 = static_cast<uint32_t*>(calloc(p->num_tile_columns_minus1, sizeof(uint32_t)));
                if (!p->column_width_minus1)
                    return E_OUTOFMEMORY;
            }
            if (p->num_tile_rows_minus1) {
                p->row_height_minus1 = static_cast<uint32_t*>(calloc(p->num_tile_rows_minus1, sizeof(uint32_t)));
                // A failure here leaves the column array with the store, and the next ResetHevcPps
                // frees it. The remaining fields are unread, so the result has to be checked
                // before the store is used.
                if (!p->row_height_minus1)
                    return E_OUTOFMEMORY;
            }
            // All column widths precede the row heights in the stream.
            for (uint32_t i = 0; i < p->num_tile_columns_minus1; ++i)
                p->column_width_minus1[i] = r->ReadUE();
            for (uint32_t i = 0; i < p->num_tile_rows_minus1; ++i)
                p->row_height_minus1[i] = r->ReadUE();
        }
        p->loop_filter_across_tiles_enabled_flag = Byte(r->ReadBit());
    }
    p->pps_loop_filter_across_slices_enabled_flag = Byte(r->ReadBit());
    p->deblocking_filter_control_present_flag = Byte(r->ReadBit());
    if (p->deblocking_filter_control_present_flag) {
        p->deblocking_filter_override_enabled_flag = Byte(r->ReadBit());
        p->pps_deblocking_filter_disabled_flag = Byte(r->ReadBit());
        // The two offsets are coded only while the filter is on, hence the inverted test.
        if (!p->pps_deblocking_filter_disabled_flag) {
            p->pps_beta_offset_div2 = r->ReadSE();
            p->pps_tc_offset_div2 = r->ReadSE();
        }
    }
    p->pps_scaling_list_data_present_flag = Byte(r->ReadBit());
    if (p->pps_scaling_list_data_present_flag)
        ParseHevcScalingListData(r, &p->scaling_list_data);
    p->lists_modification_present_flag = Byte(r->ReadBit());
    p->log2_parallel_merge_level_minus2 = Byte(r->ReadUE());
    p->slice_segment_header_extension_present_flag = Byte(r->ReadBit());
    return 0;
}

// Reads the beginning of a slice segment header, as far as the flag that tells where the
// short-term set comes from. sps and pps must be the ones this slice refers to: they set field
// widths and decide which fields exist. The id read here is not compared with pps.
HRESULT ParseHevcSliceSegmentHeader(HevcBitReader* r, HevcSliceHeader* h, int nal_unit_type, const HevcSpsStore* sps,
                                    const HevcPpsStore* pps)
{
    memset(h, 0, sizeof(*h));
    h->first_slice_segment_in_pic_flag = Byte(r->ReadBit());
    // The range of IsHevcIrap, including the reserved types 22 and 23; other types do not code
    // this flag.
    if (nal_unit_type >= 16 && nal_unit_type <= 23)
        h->no_output_of_prior_pics_flag = Byte(r->ReadBit());
    h->slice_pic_parameter_set_id = Byte(r->ReadUE());
    if (!h->first_slice_segment_in_pic_flag) {
        // The first segment of a picture can be neither dependent nor at an address other than 0,
        // so both values are left at 0 for it.
        if (pps->dependent_slice_segments_enabled_flag)
            h->dependent_slice_segment_flag = Byte(r->ReadBit());
        // The width was derived by ParseHevcSPS. For a picture of one block it is 0, and ReadBits
        // then gives 0 without moving.
        h->slice_segment_address = r->ReadBits(sps->slice_segment_address_length);
    }
    // A dependent segment repeats none of the fields below. They stay 0 here, and their values are
    // those of the preceding independent segment.
    if (h->dependent_slice_segment_flag)
        return 0;
    // Between 0 and 7 reserved bits, whose number the PPS gives, precede the slice type.
    r->ReadBits(pps->num_extra_slice_header_bits);
    h->slice_type = r->ReadUE();
    if (pps->output_flag_present_flag)
        h->pic_output_flag = Byte(r->ReadBit());
    if (sps->separate_colour_plane_flag)
        h->colour_plane_id = Byte(r->ReadBits(2));
    // The two IDR types code no picture order count. Their LSB value is 0, which is what the
    // memset left.
    if (nal_unit_type != 19 && nal_unit_type != 20) {
        h->slice_pic_order_cnt_lsb = r->ReadBits(sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        h->short_term_ref_pic_set_sps_flag = Byte(r->ReadBit());
    }
    return 0;
}
