/*
 * Derives when a picture is shown, relative to the last restart, from its H.264 picture order
 * count and without decoding it. Read walks the NAL units of a frame, stores parameter sets by id
 * and hands the first slice to ReadPicture, which parses the header, computes the count, saves
 * what the next picture needs and scales the distance from the anchor by the frame duration.
 * Counts build on the pictures before, so frames must come in decode order, with Restart called at
 * a jump. A slice is readable only once its SPS and PPS are stored.
 */
#include "CH264PicOrder.h"
#include "H264BitReader.h"
#include "H264Decoder.h"
#include "H264Nalu.h"
#include "H264Sps.h"
#include "StartCodes.h"
#include <cstring>
#include <initializer_list>

namespace {

// Largest log2_max_frame_num_minus4 and log2_max_pic_order_cnt_lsb_minus4.
const uint32_t kMaxLog2Minus4 = 12;
// Reference list entries of one list.
const uint32_t kMaxRefIdx = 32;
// Commands of one reordering or marking loop beyond which the header is
// taken as damaged.
const int kMaxCommands = 100;

// slice_type modulo 5.
enum
{
    SliceP = 0,
    SliceB = 1,
    SliceI = 2,
    SliceSP = 3,
    SliceSI = 4,
};

// Exp-Golomb and fixed-length reads over an unescaped payload that remember
// whether any of them ran out of bits.
class RbspBits
{
public:
    RbspBits(const BYTE* data, LONG length) : m_bFailed(false)
    {
        ClearBitReader(&m_reader);
        SetUpBitReader(&m_reader, data, length);
    }
    uint32_t UE()
    {
        int32_t at = m_reader.bit_offset;
        uint32_t v = ReadUEv(&m_reader);
        Check(at);
        return v;
    }
    int32_t SE()
    {
        int32_t at = m_reader.bit_offset;
        int32_t v = ReadSEv(&m_reader);
        Check(at);
        return v;
    }
    uint32_t U(int32_t n)
    {
        // A zero-width read would not move the bit offset, and Check would take it for a failure.
        if (n <= 0)
            return 0;
        int32_t at = m_reader.bit_offset;
        uint32_t v = ReadU(n, &m_reader);
        Check(at);
        return v;
    }
    bool Failed() const { return m_bFailed; }
    LONG BitsLeft() const { return m_reader.payload_length * 8 - m_reader.bit_offset; }
    void Fail() { m_bFailed = true; }

private:
    // A read that leaves the bit offset unchanged counts as out of bits. The flag is never
    // cleared, so callers may do a run of reads and test Failed once at the end.
    void Check(int32_t at)
    {
        if (m_reader.bit_offset == at)
            m_bFailed = true;
    }
    H264BitReader m_reader;
    bool m_bFailed;
};

// The next NAL unit of [*p, end): its header byte and its length (up to the
// next start code, or as its length prefix says); false when none is left.
bool NextNalUnit(const BYTE** p, const BYTE* end, LONG lengthSize, const BYTE** unit, LONG* length)
{
    if (!*p || *p >= end)
        return false;
    if (lengthSize <= 0) {
        for (;;) {
            const BYTE* header = *p < end ? FindStartCode(*p, (LONG)(end - *p)) : nullptr;
            if (!header)
                return false;
            // FindStartCode returns the byte after the three-byte code, so this unit ends 3 bytes
            // before next. The extra zero of a four-byte start code stays at the end of the unit.
            const BYTE* next = FindStartCode(header, (LONG)(end - header));
            const BYTE* stop = next ? next - 3 : end;
            *p = stop > header ? stop : header + 1;
            if (stop > header) {
                *unit = header;
                *length = (LONG)(stop - header);
                return true;
            }
        }
    }
    for (;;) {
        LONG left = (LONG)(end - *p);
        if (left < lengthSize)
            return false;
        DWORD n = 0;
        // The prefix is big-endian: with lengthSize 2, the bytes 01 2C give 300. It stays
        // unsigned, so a prefix with its top bit set is seen as too large instead of negative.
        for (LONG i = 0; i < lengthSize; ++i)
            n = (n << 8) | (*p)[i];
        // Compared with what is left: a damaged prefix never leads outside.
        if (n > (DWORD)(left - lengthSize))
            return false;
        const BYTE* header = *p + lengthSize;
        *p = header + n;
        // Empty units are passed over, because callers read unit[0] without checking the length.
        if (n > 0) {
            *unit = header;
            *length = (LONG)n;
            return true;
        }
    }
}

// ref_pic_list_modification() of one list: false when damaged.
bool SkipListModification(RbspBits* bits)
{
    if (!bits->U(1))
        return true;
    for (int i = 0; i < kMaxCommands && !bits->Failed(); ++i) {
        uint32_t idc = bits->UE();
        if (idc == 3)
            return true;
        if (idc > 3)
            return false;
        bits->UE();  // abs_diff_pic_num_minus1 or long_term_pic_num
    }
    // Reached when bits run out or when kMaxCommands commands went by without the end marker 3.
    return false;
}

// pred_weight_table(): false when damaged.
bool SkipWeightTable(RbspBits* bits, bool chroma, uint32_t count0, uint32_t count1)
{
    bits->UE();  // luma_log2_weight_denom
    if (chroma)
        bits->UE();  // chroma_log2_weight_denom
    for (uint32_t count : {count0, count1}) {
        for (uint32_t i = 0; i < count && !bits->Failed(); ++i) {
            if (bits->U(1)) {
                bits->SE();
                bits->SE();
            }
            if (chroma && bits->U(1)) {
                // Two values, weight and offset, for each of the two chroma components.
                for (int j = 0; j < 4; ++j)
                    bits->SE();
            }
        }
    }
    return !bits->Failed();
}

// dec_ref_pic_marking() of a non-IDR reference picture: whether it holds
// memory_management_control_operation 5; false in *mmco5 when damaged.
bool ReadMarking(RbspBits* bits, bool* mmco5)
{
    *mmco5 = false;
    if (!bits->U(1))  // adaptive_ref_pic_marking_mode_flag
        return !bits->Failed();
    for (int i = 0; i < kMaxCommands && !bits->Failed(); ++i) {
        uint32_t op = bits->UE();
        // The operand counts matter: 1, 2, 4 and 6 carry one value, 3 carries two and 5 none. One
        // value too many or too few would shift every later read.
        switch (op) {
        case 0: return !bits->Failed();
        case 1:
        case 2:
        case 4:
        case 6: bits->UE(); break;
        case 3:
            bits->UE();
            bits->UE();
            break;
        // The loop goes on after operation 5, since the list ends only at 0. The result is dropped
        // again if that end is not reached.
        case 5: *mmco5 = true; break;
        default: *mmco5 = false; return false;
        }
    }
    *mmco5 = false;
    return false;
}

}  // namespace

CH264PicOrder::CH264PicOrder() : m_bHaveSps(false), m_bHavePps(false)
{
    // A null SPS slot and a PPS with valid false both mean "not received yet"; ReadSliceHeader
    // tests for both.
    memset(m_pSps, 0, sizeof(m_pSps));
    memset(m_pps, 0, sizeof(m_pps));
    Restart();
}

CH264PicOrder::~CH264PicOrder()
{
    for (H264_SPS*& sps : m_pSps) {
        ReleaseSPS(sps);
        sps = nullptr;
    }
}

// Forgets the counting state but keeps the parameter sets, so a stream that does not repeat them
// can still be read after a jump. With m_bStarted false, the next readable picture sets a new
// anchor.
void CH264PicOrder::Restart()
{
    m_bStarted = false;
    m_nAnchor = 0;
    m_nPrevPocMsb = m_nPrevPocLsb = 0;
    m_nPrevFrameNumOffset = 0;
    m_nPrevFrameNum = 0;
}

// All three header readers share m_rbsp, so a load replaces the payload before it, and no bit
// reader may be used past the next load. The usable length is m_nUsed, not n, because removing the
// emulation bytes shortens the data: 00 00 03 01 becomes 00 00 01.
bool CH264PicOrder::LoadRbsp(const BYTE* payload, LONG length, LONG maxBytes)
{
    LONG n = length < maxBytes ? length : maxBytes;
    if (n <= 0 || FAILED(m_rbsp.Set(payload, n)))
        return false;
    m_rbsp.m_nUsed = RemoveEmulationBytes(m_rbsp.m_pData, n, 0);
    return m_rbsp.m_nUsed > 0;
}

void CH264PicOrder::ReadSps(const BYTE* payload, LONG length)
{
    if (!LoadRbsp(payload, length, length))
        return;
    H264BitReader reader;
    ClearBitReader(&reader);
    SetUpBitReader(&reader, m_rbsp.m_pData, m_rbsp.m_nUsed);
    DataPartition partition = {&reader, nullptr};
    H264_SPS* sps = AllocSPS();
    if (!sps)
        return;
    // These limits protect later code: the id becomes an array index, the two log2 values become
    // field widths and shifts of at most 16, and ComputePoc takes any type other than 0 and 1 for
    // 2. A rejected SPS leaves the stored one with its id in place.
    if (!ReadSPSFields(&partition, sps) || !sps->valid || sps->seq_parameter_set_id >= (uint32_t)kMaxSps ||
        sps->log2_max_frame_num_minus4 > kMaxLog2Minus4 || sps->pic_order_cnt_type > 2 ||
        sps->log2_max_pic_order_cnt_lsb_minus4 > kMaxLog2Minus4) {
        ReleaseSPS(sps);
        return;
    }
    // The slot takes ownership of sps, so the SPS it held is released first. The destructor
    // releases whatever the slots hold at the end.
    H264_SPS*& slot = m_pSps[sps->seq_parameter_set_id];
    ReleaseSPS(slot);
    slot = sps;
    m_bHaveSps = true;
}

void CH264PicOrder::ReadPps(const BYTE* payload, LONG length)
{
    if (!LoadRbsp(payload, length, length))
        return;
    RbspBits bits(m_rbsp.m_pData, m_rbsp.m_nUsed);
    Pps pps;
    memset(&pps, 0, sizeof(pps));
    uint32_t id = bits.UE();
    uint32_t spsId = bits.UE();
    bits.U(1);  // entropy_coding_mode_flag
    pps.bottomFieldPicOrderInFramePresent = bits.U(1) != 0;
    uint32_t groups = bits.UE();  // num_slice_groups_minus1
    // The limit on groups bounds the loops below. The SPS need not be stored yet: only its id is
    // checked here, and ReadSliceHeader looks it up when a slice uses it.
    if (groups > 7 || id >= (uint32_t)kMaxPps || spsId >= (uint32_t)kMaxSps)
        return;
    if (groups > 0) {
        uint32_t mapType = bits.UE();
        if (mapType == 0) {
            for (uint32_t i = 0; i <= groups; ++i)
                bits.UE();  // run_length_minus1
        } else if (mapType == 2) {
            for (uint32_t i = 0; i < groups; ++i) {
                bits.UE();  // top_left
                bits.UE();  // bottom_right
            }
        } else if (mapType >= 3 && mapType <= 5) {
            bits.U(1);
            bits.UE();
        } else if (mapType == 6) {
            uint32_t units = bits.UE();  // pic_size_in_map_units_minus1
            int32_t idBits = 0;
            // Finds the smallest width that can number all groups: groups is 2 for three slice
            // groups, which gives 2 bits.
            while ((1u << idBits) < groups + 1)
                ++idBits;
            // The map may not be longer than what is left.
            if ((LONGLONG)(units + 1ull) * idBits > bits.BitsLeft())
                return;
            // The check above also keeps units below its largest value, for which this loop would
            // never end.
            for (uint32_t i = 0; i <= units; ++i)
                bits.U(idBits);
        } else if (mapType > 6) {
            return;
        }
    }
    uint32_t l0 = bits.UE();
    uint32_t l1 = bits.UE();
    pps.weightedPred = bits.U(1) != 0;
    pps.weightedBipredIdc = (uint8_t)bits.U(2);
    bits.SE();  // pic_init_qp_minus26
    bits.SE();  // pic_init_qs_minus26
    bits.SE();  // chroma_qp_index_offset
    bits.U(1);  // deblocking_filter_control_present_flag
    bits.U(1);  // constrained_intra_pred_flag
    pps.redundantPicCntPresent = bits.U(1) != 0;
    // The PPS is built in a local and stored only after this test, so a damaged one does not
    // overwrite a good one. l0 and l1 are counts minus 1: 31 stands for the full 32 entries.
    if (bits.Failed() || l0 >= kMaxRefIdx || l1 >= kMaxRefIdx)
        return;
    pps.numRefIdxL0DefaultMinus1 = (uint8_t)l0;
    pps.numRefIdxL1DefaultMinus1 = (uint8_t)l1;
    pps.spsId = (uint8_t)spsId;
    pps.valid = true;
    m_pps[id] = pps;
    m_bHavePps = true;
}

void CH264PicOrder::ReadParameterSets(const BYTE* data, LONG length, LONG lengthSize)
{
    if (!data || length <= 0)
        return;
    const BYTE* end = data + length;
    const BYTE* unit;
    LONG n;
    for (const BYTE* p = data; NextNalUnit(&p, end, lengthSize, &unit, &n);) {
        int type = unit[0] & 0x1F;
        if (type == NalSps)
            ReadSps(unit + 1, n - 1);
        else if (type == NalPps)
            ReadPps(unit + 1, n - 1);
    }
}

// Returns true once the fields that order the picture are read. Damage further on only leaves
// mmco5 false, as the count is still usable. nalType is set before anything can fail, because
// ReadPicture looks at it after a failure too.
bool CH264PicOrder::ReadSliceHeader(const BYTE* unit, LONG length, SliceHeader* slice)
{
    memset(slice, 0, sizeof(*slice));
    slice->nalType = unit[0] & 0x1F;
    slice->nalRefIdc = (unit[0] >> 5) & 3;
    if (!LoadRbsp(unit + 1, length - 1, kSliceHeaderBytes))
        return false;
    RbspBits bits(m_rbsp.m_pData, m_rbsp.m_nUsed);
    bits.UE();  // first_mb_in_slice
    uint32_t sliceType = bits.UE();
    slice->ppsId = bits.UE();
    if (bits.Failed() || sliceType > 9 || slice->ppsId >= (uint32_t)kMaxPps || !m_pps[slice->ppsId].valid)
        return false;
    const Pps& pps = m_pps[slice->ppsId];
    const H264_SPS* sps = m_pSps[pps.spsId];
    if (!sps)
        return false;
    // Separately coded colour planes put a plane id in the slice header and, further down, leave
    // chroma out of the weight table.
    bool separatePlanes = sps->chroma_format_idc == 3 && sps->residual_colour_transform_flag;
    if (separatePlanes)
        bits.U(2);  // colour_plane_id
    // The width comes from the SPS: a stored 0 means 4 bits, so frame_num runs from 0 to 15 and
    // then wraps.
    slice->frameNum = bits.U((int32_t)sps->log2_max_frame_num_minus4 + 4);
    if (!sps->frame_mbs_only_flag) {
        slice->field = bits.U(1) != 0;
        if (slice->field)
            slice->bottomField = bits.U(1) != 0;
    }
    bool idr = slice->nalType == NalIdrSlice;
    if (idr)
        bits.UE();  // idr_pic_id
    // Only a frame carries a second delta for its bottom field; a field slice has just its own
    // count.
    bool bottomPresent = pps.bottomFieldPicOrderInFramePresent && !slice->field;
    if (sps->pic_order_cnt_type == 0) {
        slice->pocLsb = bits.U((int32_t)sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        if (bottomPresent)
            slice->deltaPocBottom = bits.SE();
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        slice->deltaPoc[0] = bits.SE();
        if (bottomPresent)
            slice->deltaPoc[1] = bits.SE();
    }
    if (bits.Failed())
        return false;

    // On to dec_ref_pic_marking for memory_management_control_operation 5.
    if (slice->nalRefIdc == 0 || idr)
        return true;
    // Nothing from here to the marking is kept, but each field has to be parsed to find where the
    // next one starts.
    if (pps.redundantPicCntPresent)
        bits.UE();
    int kind = (int)(sliceType % 5);
    uint32_t count0 = pps.numRefIdxL0DefaultMinus1 + 1u;
    uint32_t count1 = pps.numRefIdxL1DefaultMinus1 + 1u;
    if (kind == SliceB)
        bits.U(1);  // direct_spatial_mv_pred_flag
    if (kind == SliceP || kind == SliceSP || kind == SliceB) {
        if (bits.U(1)) {  // num_ref_idx_active_override_flag
            count0 = bits.UE() + 1u;
            if (kind == SliceB)
                count1 = bits.UE() + 1u;
        }
    }
    // Only B slices use list 1, and intra slices use no list. A zero count makes the steps below
    // skip the syntax those slices do not have.
    if (kind != SliceB)
        count1 = 0;
    if (kind == SliceI || kind == SliceSI)
        count0 = 0;
    if (count0 > kMaxRefIdx || count1 > kMaxRefIdx)
        return true;
    if (count0 > 0 && !SkipListModification(&bits))
        return true;
    if (count1 > 0 && !SkipListModification(&bits))
        return true;
    // For B slices only weightedBipredIdc 1 sends an explicit table; with 2 the weights are
    // implicit and nothing is in the header.
    bool weighted =
        (pps.weightedPred && (kind == SliceP || kind == SliceSP)) || (pps.weightedBipredIdc == 1 && kind == SliceB);
    bool chroma = !separatePlanes && sps->chroma_format_idc != 0;
    if (weighted && !SkipWeightTable(&bits, chroma, count0, count1))
        return true;
    bool mmco5 = false;
    if (ReadMarking(&bits, &mmco5))
        slice->mmco5 = mmco5;
    return true;
}

// A frame counts as the earlier of its two fields: top 8 and bottom 9 give 8.
LONGLONG CH264PicOrder::PictureCount(const SliceHeader& slice, const Poc& poc)
{
    if (slice.field)
        return slice.bottomField ? poc.bottom : poc.top;
    return poc.top < poc.bottom ? poc.top : poc.bottom;
}

void CH264PicOrder::ComputePocType0(const H264_SPS* sps, const SliceHeader& slice, Poc* poc) const
{
    bool idr = slice.nalType == NalIdrSlice;
    LONGLONG maxLsb = 1LL << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
    LONGLONG prevMsb = idr ? 0 : m_nPrevPocMsb;
    LONGLONG prevLsb = idr ? 0 : m_nPrevPocLsb;
    // Extends the wrapping low part to a full count. With maxLsb 16, a previous low part of 14 and
    // a new one of 2, the high part goes up by 16 and the count is 18 rather than 2.
    poc->msb = PicOrderCntMsb(prevMsb, prevLsb, slice.pocLsb, maxLsb);
    LONGLONG value = poc->msb + slice.pocLsb;
    poc->top = poc->bottom = value;
    if (!slice.field)
        poc->bottom = value + slice.deltaPocBottom;
}

void CH264PicOrder::ComputePocType1(const H264_SPS* sps, const SliceHeader& slice, Poc* poc) const
{
    LONGLONG cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
    // With an empty cycle this stays 0, so the division by cycle below is never reached.
    LONGLONG absFrameNum = cycle != 0 ? poc->frameNumOffset + slice.frameNum : 0;
    if (slice.nalRefIdc == 0 && absFrameNum > 0)
        --absFrameNum;
    LONGLONG expected = 0;
    if (absFrameNum > 0) {
        LONGLONG perCycle = 0;
        for (LONGLONG i = 0; i < cycle; ++i)
            perCycle += sps->offset_for_ref_frame[i];
        LONGLONG inCycle = (absFrameNum - 1) % cycle;
        // Whole cycles first, then the entries of the begun one. With offsets 2 and 4 and
        // absFrameNum 4, one full cycle gives 6 and inCycle 1 adds 2 and 4, so expected is 12.
        expected = (absFrameNum - 1) / cycle * perCycle;
        for (LONGLONG i = 0; i <= inCycle; ++i)
            expected += sps->offset_for_ref_frame[i];
    }
    if (slice.nalRefIdc == 0)
        expected += sps->offset_for_non_ref_pic;
    if (!slice.field) {
        poc->top = expected + slice.deltaPoc[0];
        poc->bottom = poc->top + sps->offset_for_top_to_bottom_field + slice.deltaPoc[1];
    } else if (!slice.bottomField) {
        poc->top = poc->bottom = expected + slice.deltaPoc[0];
    } else {
        poc->top = poc->bottom = expected + sps->offset_for_top_to_bottom_field + slice.deltaPoc[0];
    }
}

void CH264PicOrder::ComputePocType2(const H264_SPS*, const SliceHeader& slice, Poc* poc) const
{
    LONGLONG value = 0;
    if (slice.nalType != NalIdrSlice) {
        // In this type output order is decode order. Reference frame 4 counts 8, a non-reference
        // frame 5 counts 9 and a reference frame 5 counts 10.
        value = 2 * (poc->frameNumOffset + slice.frameNum);
        if (slice.nalRefIdc == 0)
            --value;
    }
    poc->top = poc->bottom = value;
}

void CH264PicOrder::ComputePoc(const H264_SPS* sps, const SliceHeader& slice, Poc* poc) const
{
    memset(poc, 0, sizeof(*poc));
    if (sps->pic_order_cnt_type == 0) {
        ComputePocType0(sps, slice, poc);
        return;
    }
    // Types 1 and 2 count by frame_num, which wraps at maxFrameNum. When it drops, as from 15 to 0
    // with a maximum of 16, the offset grows by 16 and the sum goes on to 16.
    LONGLONG maxFrameNum = 1LL << (sps->log2_max_frame_num_minus4 + 4);
    if (slice.nalType == NalIdrSlice)
        poc->frameNumOffset = 0;
    else if (m_nPrevFrameNum > slice.frameNum)
        poc->frameNumOffset = m_nPrevFrameNumOffset + maxFrameNum;
    else
        poc->frameNumOffset = m_nPrevFrameNumOffset;
    if (sps->pic_order_cnt_type == 1)
        ComputePocType1(sps, slice, poc);
    else
        ComputePocType2(sps, slice, poc);
}

// Saves the state the next ComputePoc starts from, so it must run after the count of this picture
// is computed.
void CH264PicOrder::Remember(const H264_SPS* sps, const SliceHeader& slice, const Poc& poc)
{
    if (sps->pic_order_cnt_type != 0) {
        // After memory_management_control_operation 5 the picture counts as
        // frame 0 of a new count.
        m_nPrevFrameNumOffset = slice.mmco5 ? 0 : poc.frameNumOffset;
        m_nPrevFrameNum = slice.mmco5 ? 0 : slice.frameNum;
        return;
    }
    // In type 0 the high part is predicted from the last reference picture, so other pictures must
    // leave the state alone. Types 1 and 2 above remember every picture.
    if (slice.nalRefIdc == 0)
        return;
    if (slice.mmco5) {
        // The counts of the picture become relative to itself.
        LONGLONG temp = PictureCount(slice, poc);
        m_nPrevPocMsb = 0;
        // For a frame with top 21 and bottom 20, temp is 20 and 1 is kept. A bottom field keeps 0.
        m_nPrevPocLsb = slice.bottomField ? 0 : poc.top - temp;
        return;
    }
    m_nPrevPocMsb = poc.msb;
    m_nPrevPocLsb = slice.pocLsb;
}

// Only the first slice is read, as it is enough to order the picture. The loop stops right behind
// it, and the remaining units are scanned after ReadPicture, so that a parameter set reusing an id
// cannot change the one this slice refers to.
int CH264PicOrder::Read(const BYTE* frame, LONG size, LONG lengthSize, LONGLONG frameDuration, FrameOrder* out)
{
    int begin = BeginFrameOrder(frame, size, frameDuration, out);
    if (begin != S_OK)
        return begin;
    const BYTE* end = frame + size;
    const BYTE* unit = nullptr;
    LONG n = 0;
    const BYTE* p = frame;
    bool slice = false;
    while (!slice && NextNalUnit(&p, end, lengthSize, &unit, &n)) {
        int type = unit[0] & 0x1F;
        if (type == NalSps)
            ReadSps(unit + 1, n - 1);
        else if (type == NalPps)
            ReadPps(unit + 1, n - 1);
        else
            slice = type == NalSlice || type == NalSliceA || type == NalIdrSlice;
    }
    int result = slice ? ReadPicture(unit, n, frameDuration, out) : FRAME_ORDER_UNKNOWN;
    // Parameter sets after the picture are those of the next one.
    ReadParameterSets(p, (LONG)(end - p), lengthSize);
    return result;
}

int CH264PicOrder::ReadPicture(const BYTE* unit, LONG n, LONGLONG frameDuration, FrameOrder* out)
{
    SliceHeader header;
    if (!ReadSliceHeader(unit, n, &header)) {
        // A lost IDR picture ends the count: the next one read restarts it.
        if (header.nalType == NalIdrSlice)
            m_bStarted = false;
        return FRAME_ORDER_UNKNOWN;
    }
    const H264_SPS* sps = m_pSps[m_pps[header.ppsId].spsId];
    bool idr = header.nalType == NalIdrSlice;
    bool restart = !m_bStarted || idr || header.mmco5;
    // Seeding the previous values with the picture's own avoids a false wrap when reading starts
    // away from an IDR picture. Against a previous low part of 0, a first one of 12 with maxLsb 16
    // would count as -4.
    if (!m_bStarted && !idr) {
        // Nothing before this picture is known: it counts from its own values.
        m_nPrevPocMsb = 0;
        m_nPrevPocLsb = header.pocLsb;
        m_nPrevFrameNumOffset = 0;
        m_nPrevFrameNum = header.frameNum;
    }
    Poc poc;
    ComputePoc(sps, header, &poc);
    LONGLONG value = PictureCount(header, poc);
    // Needs the original poc and comes before value is reset below; it also overwrites the state
    // that ComputePoc has just used.
    Remember(sps, header, poc);
    if (header.mmco5) {
        // The picture's counts become relative to itself, and those after it
        // count from there.
        value = 0;
        m_nAnchor = 0;
    } else if (restart) {
        // Later offsets are measured from this picture until the next restart.
        m_nAnchor = value;
    }
    m_bStarted = true;
    // Counts go up by 2 per frame, hence the half: 8 above the anchor at 3600 ticks a frame gives
    // 14400. The offset is negative for a picture shown before the anchor, as 4 below gives -7200.
    // Multiplying first keeps an odd duration from being rounded before it is scaled.
    LONGLONG offset = (value - m_nAnchor) * frameDuration / 2;
    // A single field lasts half a frame, so the two fields of a frame add up to one frame duration
    // when it is even.
    SetFrameOrderKnown(out, restart, offset, header.field ? frameDuration / 2 : frameDuration);
    return FRAME_ORDER_KNOWN;
}
