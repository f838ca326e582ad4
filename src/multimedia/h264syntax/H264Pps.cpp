/*
 * Parses picture parameter sets and installs them in the decoder's table. ParsePPSNalu reads into
 * a temporary set, and only one that passes every range check is copied into PicParSet, so a
 * refused unit leaves the existing entry as it was. The slice_group_id array is the one part held
 * on the heap; each set owns its own copy, which is why sets are duplicated with CopyPPS rather
 * than by plain assignment.
 */
#include "H264Pps.h"
#include "H264Decoder.h"
#include "H264Nalu.h"
#include "Trace.h"
#include <cstdlib>
#include <cstring>

// Map units of the largest picture of level 6.2.
static const uint32_t kMaxMapUnits = 139264;

static bool InRange(int32_t value, int32_t low, int32_t high)
{
    return value >= low && value <= high;
}

// Bits of each slice_group_id: Ceil(Log2(num_slice_groups_minus1 + 1)).
static int32_t SliceGroupIdBits(uint32_t numSliceGroupsMinus1)
{
    // Three groups need 2 bits, since 1 << 1 is still below 3; a single group needs 0.
    int32_t bits = 0;
    while ((1u << bits) < numSliceGroupsMinus1 + 1)
        ++bits;
    return bits;
}

// The group count must be checked beforehand because it drives the loops over the per-group
// arrays. After a refusal the id array may already be allocated; it stays in pps for the caller to
// free.
static int32_t ReadSliceGroups(H264BitReader* r, H264_PPS* pps)
{
    pps->slice_group_map_type = ReadUEv(r);
    uint32_t groups = pps->num_slice_groups_minus1 + 1;
    switch (pps->slice_group_map_type) {
    case 0:
        for (uint32_t i = 0; i < groups; ++i) {
            pps->run_length_minus1[i] = ReadUEv(r);
            if (pps->run_length_minus1[i] >= kMaxMapUnits)
                return Q264_REFUSED;
        }
        break;
    case 2:
        // The last group has no rectangle, as it takes whatever the others leave: three groups
        // send two.
        for (uint32_t i = 0; i + 1 < groups; ++i) {
            pps->top_left[i] = ReadUEv(r);
            pps->bottom_right[i] = ReadUEv(r);
            // Checking top_left against bottom_right bounds it by the map size as well.
            if (pps->bottom_right[i] >= kMaxMapUnits || pps->top_left[i] > pps->bottom_right[i])
                return Q264_REFUSED;
        }
        break;
    case 3:
    case 4:
    case 5:
        pps->slice_group_change_direction_flag = (int32_t)ReadU1(r);
        pps->slice_group_change_rate_minus1 = ReadUEv(r);
        if (pps->slice_group_change_rate_minus1 >= kMaxMapUnits)
            return Q264_REFUSED;
        break;
    case 6: {
        pps->pic_size_in_map_units_minus1 = ReadUEv(r);
        // Must come before the count is formed: it limits the allocation to 139264 entries and
        // keeps the + 1 from wrapping to 0.
        if (pps->pic_size_in_map_units_minus1 >= kMaxMapUnits)
            return Q264_REFUSED;
        uint32_t count = pps->pic_size_in_map_units_minus1 + 1;
        pps->slice_group_id = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
        if (!pps->slice_group_id) {
            TraceAllocFailure("AllocPPS: slice_group_id");
            return Q264_OUT_OF_MEMORY;
        }
        int32_t bits = SliceGroupIdBits(pps->num_slice_groups_minus1);
        for (uint32_t i = 0; i < count; ++i) {
            pps->slice_group_id[i] = ReadU(bits, r);
            // The bit width can code more than the groups in use: 2 bits for three groups also
            // allow the value 3.
            if (pps->slice_group_id[i] > pps->num_slice_groups_minus1)
                return Q264_REFUSED;
        }
        break;
    }
    case 1: break;
    default: return Q264_REFUSED;
    }
    return Q264_OK;
}

// Expects a zeroed set, because fields that the stream does not send are left untouched. The reads
// follow bitstream order, so moving one would shift the meaning of all that come after it.
int32_t ReadPPSFields(DataPartition* partition, H264_PPS* pps)
{
    H264BitReader* r = partition->bitstream;
    pps->pic_parameter_set_id = ReadUEv(r);
    pps->seq_parameter_set_id = ReadUEv(r);
    // Both identifiers are bounded at once, the first because it later indexes the decoder's
    // table.
    if (pps->pic_parameter_set_id >= (uint32_t)H264_MAX_PPS || pps->seq_parameter_set_id >= (uint32_t)H264_MAX_SPS)
        return Q264_REFUSED;
    pps->entropy_coding_mode_flag = (int32_t)ReadU1(r);
    pps->pic_order_present_flag = (int32_t)ReadU1(r);
    pps->num_slice_groups_minus1 = ReadUEv(r);
    if (pps->num_slice_groups_minus1 >= (uint32_t)H264_MAX_SLICE_GROUPS)
        return Q264_REFUSED;
    if (pps->num_slice_groups_minus1 > 0) {
        int32_t result = ReadSliceGroups(r, pps);
        if (result != Q264_OK)
            return result;
    }
    pps->num_ref_idx_l0_active_minus1 = ReadUEv(r);
    pps->num_ref_idx_l1_active_minus1 = ReadUEv(r);
    pps->weighted_pred_flag = (int32_t)ReadU1(r);
    pps->weighted_bipred_idc = (int32_t)ReadU(2, r);
    pps->pic_init_qp_minus26 = ReadSEv(r);
    pps->pic_init_qs_minus26 = ReadSEv(r);
    pps->chroma_qp_index_offset = ReadSEv(r);
    pps->deblocking_filter_control_present_flag = (int32_t)ReadU1(r);
    pps->constrained_intra_pred_flag = (int32_t)ReadU1(r);
    pps->redundant_pic_cnt_present_flag = (int32_t)ReadU1(r);
    // No loop or allocation here depends on these values, so they are checked together after
    // reading. The range -26 to 25 puts the initial QP, 26 plus the value, between 0 and 51, and
    // the two bits of weighted_bipred_idc could also hold 3.
    if (pps->num_ref_idx_l0_active_minus1 >= (uint32_t)H264_MAX_REF_IDX_FIELD ||
        pps->num_ref_idx_l1_active_minus1 >= (uint32_t)H264_MAX_REF_IDX_FIELD || pps->weighted_bipred_idc > 2 ||
        !InRange(pps->pic_init_qp_minus26, -26, 25) || !InRange(pps->pic_init_qs_minus26, -26, 25) ||
        !InRange(pps->chroma_qp_index_offset, -12, 12))
        return Q264_REFUSED;
    // Reached only when every check has passed, so a set marked valid is complete.
    pps->valid = 1;
    return Q264_OK;
}

// The generation is wiped too, so a caller that needs it must save it and put it back.
void ClearPPS(H264_PPS* pps)
{
    free(pps->slice_group_id);
    memset(pps, 0, sizeof(*pps));
}

bool CopyPPS(H264_PPS* destination, const H264_PPS* source)
{
    // A set without a map has 0 in this field, giving a count of 1, so the copy still gets a
    // one-entry array of zero.
    uint32_t count = source->pic_size_in_map_units_minus1 + 1;
    uint32_t* ids = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
    if (!ids)
        return false;
    if (source->slice_group_id)
        memcpy(ids, source->slice_group_id, count * sizeof(uint32_t));
    // The old array goes only after the new one exists, so a failed allocation leaves the
    // destination unchanged.
    free(destination->slice_group_id);
    *destination = *source;
    // The assignment has just copied the source's pointer; without this line both sets would free
    // the same array.
    destination->slice_group_id = ids;
    return true;
}

int32_t MakePPSavailable(H264_DECODER* decoder, uint32_t id, const H264_PPS* pps)
{
    if (id >= (uint32_t)H264_MAX_PPS)
        return Q264_REFUSED;
    H264_PPS* entry = &decoder->PicParSet[id];
    // Read before the copy, which overwrites it with the source's number. Each installation raises
    // it by one, even when the contents are the same.
    uint32_t generation = entry->generation + 1;
    if (!CopyPPS(entry, pps)) {
        TraceAllocFailure("MakePPSavailable: Cannot calloc slice_group_id");
        // When memory is short the old set is dropped as well, leaving an invalid entry whose
        // generation has still moved on.
        ClearPPS(entry);
        entry->generation = generation;
        return Q264_OUT_OF_MEMORY;
    }
    entry->generation = generation;
    return Q264_OK;
}

H264_PPS* AllocPPS()
{
    H264_PPS* pps = static_cast<H264_PPS*>(calloc(1, sizeof(H264_PPS)));
    if (!pps)
        TraceAllocFailure("AllocPPS: PPS");
    return pps;
}

void FreePPS(H264_PPS* pps)
{
    if (!pps)
        return;
    free(pps->slice_group_id);
    free(pps);
}

int32_t ParsePPSNalu(H264_DECODER* decoder, const NALU* nalu)
{
    int32_t result;
    DataPartition* partition = decoder ? LoadParameterSetPartition(nalu, &result) : nullptr;
    // The result is read only when a decoder was given, since otherwise the load was skipped and
    // nothing set it.
    if (!partition)
        return decoder ? result : Q264_REFUSED;
    H264_PPS* pps = AllocPPS();
    // Stands as the answer if AllocPPS returned null.
    result = Q264_OUT_OF_MEMORY;
    if (pps) {
        result = ReadPPSFields(partition, pps);
        if (result == Q264_OK)
            result = MakePPSavailable(decoder, pps->pic_parameter_set_id, pps);
    }
    // Reached on success and failure alike; the table holds its own copy, so the temporary set can
    // go.
    ReleasePartition(partition, 1);
    FreePPS(pps);
    return result;
}
