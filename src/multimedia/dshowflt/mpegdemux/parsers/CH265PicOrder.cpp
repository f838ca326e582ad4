#include "CH265PicOrder.h"
#include "HevcSyntax.h"
#include "StartCodes.h"
#include <cstdlib>
#include <cstring>

namespace {

// Largest log2_max_pic_order_cnt_lsb_minus4.
const BYTE kMaxLog2LsbMinus4 = 12;
// Largest number of clock ticks per count step taken from the VUI.
const uint32_t kMaxTicksPerStep = 1024;

// The next NAL unit of [*p, end) with its 2-byte header whole: the header
// and where the unit ends (the next start code's prefix, or end).
bool NextUnit(const BYTE** p, const BYTE* end, const BYTE** unit, const BYTE** unitEnd)
{
    while (*p && *p < end) {
        const BYTE* header = FindStartCode(*p, (LONG)(end - *p));
        if (!header)
            return false;
        const BYTE* next = FindStartCode(header, (LONG)(end - header));
        const BYTE* stop = next ? next - 3 : end;
        *p = stop > header ? stop : header + 1;
        if (stop - header >= 2) {
            *unit = header;
            *unitEnd = stop;
            return true;
        }
    }
    return false;
}

}  // namespace

CH265PicOrder::CH265PicOrder() : m_pSps(nullptr), m_pPps(nullptr), m_bSpsValid(false), m_bPpsValid(false)
{
    Restart();
}

CH265PicOrder::~CH265PicOrder()
{
    free(m_pSps);
    if (m_pPps)
        ResetHevcPps(m_pPps);
    free(m_pPps);
}

void CH265PicOrder::Restart()
{
    m_bStarted = false;
    m_bEndOfSequence = false;
    m_nPrevLsb = m_nPrevMsb = 0;
    m_nAnchor = 0;
}

void CH265PicOrder::ReadSps(const BYTE* unit, const BYTE* end)
{
    if (!m_pSps && !(m_pSps = static_cast<HevcSpsStore*>(calloc(1, sizeof(HevcSpsStore)))))
        return;
    HevcBitReader reader(unit + 2, end);
    // A store that the reader ran out of bits for is not used.
    m_bSpsValid = ParseHevcSPS(&reader, m_pSps) == 0 && !reader.AtEnd() &&
                  m_pSps->log2_max_pic_order_cnt_lsb_minus4 <= kMaxLog2LsbMinus4;
}

void CH265PicOrder::ReadPps(const BYTE* unit, const BYTE* end)
{
    if (!m_pPps && !(m_pPps = static_cast<HevcPpsStore*>(calloc(1, sizeof(HevcPpsStore)))))
        return;
    HevcBitReader reader(unit + 2, end);
    m_bPpsValid = ParseHevcPPS(&reader, m_pPps) == 0 && !reader.AtEnd();
}

void CH265PicOrder::ReadParameterSets(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return;
    const BYTE* end = data + length;
    const BYTE *unit, *unitEnd;
    for (const BYTE* p = data; NextUnit(&p, end, &unit, &unitEnd);) {
        int type = HevcNalUnitType(unit);
        if (type == HEVC_NAL_SPS)
            ReadSps(unit, unitEnd);
        else if (type == HEVC_NAL_PPS)
            ReadPps(unit, unitEnd);
    }
}

bool CH265PicOrder::ReadPicture(const BYTE* unit, const BYTE* end, LONGLONG frameDuration, FrameOrder* out)
{
    if (!HasParameterSets())
        return false;
    const HevcSpsStore& sps = *m_pSps;
    const HevcPpsStore& pps = *m_pPps;
    int type = HevcNalUnitType(unit);
    int temporalId = (unit[1] & 7) - 1;
    HevcBitReader reader(unit + 2, end);
    HevcSliceHeader slice;
    if (ParseHevcSliceSegmentHeader(&reader, &slice, type, &sps, &pps) != 0 || reader.AtEnd() ||
        slice.dependent_slice_segment_flag || slice.slice_pic_parameter_set_id != pps.pps_pic_parameter_set_id ||
        pps.pps_seq_parameter_set_id != sps.sps_seq_parameter_set_id) {
        // A lost picture that would have begun a new count: the next one
        // read begins it.
        if (IsHevcIdr(type) || IsHevcBla(type))
            m_bStarted = false;
        return false;
    }

    LONGLONG lsb = slice.slice_pic_order_cnt_lsb;
    LONGLONG maxLsb = 1LL << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
    bool irap = IsHevcIrap(type);
    // IDR and BLA pictures begin a new count, and so does a CRA picture with
    // nothing before it.
    bool reset = irap && (IsHevcIdr(type) || IsHevcBla(type) || !m_bStarted || m_bEndOfSequence);
    if (!m_bStarted && !reset) {
        // Nothing before this picture is known: it counts from its own lsb.
        m_nPrevLsb = lsb;
        m_nPrevMsb = 0;
    }
    LONGLONG msb = reset ? 0 : PicOrderCntMsb(m_nPrevMsb, m_nPrevLsb, lsb, maxLsb);
    LONGLONG count = msb + lsb;
    bool restart = reset || !m_bStarted;
    if (restart)
        m_nAnchor = count;
    if (temporalId == 0 && !IsHevcLeading(type) && !IsHevcSubLayerNonReference(type)) {
        m_nPrevLsb = lsb;
        m_nPrevMsb = msb;
    }
    m_bStarted = true;
    LONGLONG step = frameDuration;
    const HevcVui& vui = sps.vui;
    if (sps.vui_parameters_present_flag && vui.vui_timing_info_present_flag &&
        vui.vui_poc_proportional_to_timing_flag && vui.vui_num_ticks_poc_diff_one_minus1 < kMaxTicksPerStep)
        step *= (LONGLONG)vui.vui_num_ticks_poc_diff_one_minus1 + 1;
    SetFrameOrderKnown(out, restart, (count - m_nAnchor) * step, frameDuration);
    return true;
}

int CH265PicOrder::Read(const BYTE* frame, LONG size, LONGLONG frameDuration, FrameOrder* out)
{
    int begin = BeginFrameOrder(frame, size, frameDuration, out);
    if (begin != S_OK)
        return begin;
    const BYTE* end = frame + size;
    const BYTE *unit, *unitEnd;
    bool picture = false, known = false, endOfSequence = false;
    for (const BYTE* p = frame; NextUnit(&p, end, &unit, &unitEnd);) {
        int type = HevcNalUnitType(unit);
        int layer = ((unit[0] & 1) << 5) | (unit[1] >> 3);
        if (layer != 0 || (unit[1] & 7) == 0)
            continue;
        // Parameter sets after the picture are those of the next one.
        if (type == HEVC_NAL_SPS) {
            ReadSps(unit, unitEnd);
        } else if (type == HEVC_NAL_PPS) {
            ReadPps(unit, unitEnd);
        } else if (type <= HEVC_NAL_VCL_LAST && !picture) {
            picture = true;
            known = ReadPicture(unit, unitEnd, frameDuration, out);
        } else if (type == HEVC_NAL_EOS || type == HEVC_NAL_EOB) {
            endOfSequence = true;
        }
    }
    if (picture)
        m_bEndOfSequence = endOfSequence;
    else if (endOfSequence)
        m_bEndOfSequence = true;
    return known ? FRAME_ORDER_KNOWN : FRAME_ORDER_UNKNOWN;
}
