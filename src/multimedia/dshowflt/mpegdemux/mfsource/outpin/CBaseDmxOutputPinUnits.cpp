// The output pin's access-unit road: for parsers that split their stream
// into frames, every sample holds exactly one access unit (a picture with
// the headers in front of it, a whole audio frame), timed with its own
// presentation time.
#include "CBaseDmxOutputPin.h"
#include "CMpg2TSDmx.h"
#include "FileDetection.h"

namespace {

// A timestamp as stored in a packet record: 33 bits.
inline LONGLONG Wrapped33(LONGLONG pts)
{
    return pts & (PTS_WRAP_TICKS - 1);
}

}  // namespace

BOOL CBaseDmxOutputPin::DeliversUnits() const
{
    return m_pParser && m_pParser->SplitsFrames() && !m_bPesOutput;
}

HRESULT CBaseDmxOutputPin::SendUnits(const PacketInfo* info, const BYTE* packet, LONG packetLength, const BYTE* payload,
                                     LONG length)
{
    HRESULT hr = S_OK;
    if (payload >= packet && payload + length <= packet + packetLength) {
        // The parser handed on a part of this packet: what it passed over in
        // front (looking for a point to start from) is cut but not
        // delivered, so that a unit beginning there keeps the packet's
        // timestamp.
        hr = m_units.MarkOrigin(*info);
        if (SUCCEEDED(hr))
            hr = m_units.AppendPassedOver(packet, (LONG)(payload - packet));
        if (SUCCEEDED(hr))
            hr = m_units.Append(payload, length);
    } else {
        // Bytes the parser kept from earlier packets come first: they began
        // in the packet whose timestamp is pending (or in one without).
        const LONG kept = length > packetLength ? length - packetLength : 0;
        if (kept > 0) {
            PacketInfo earlier = *info;
            if (IsValueSet(m_pendingPos.pts)) {
                earlier.PTS_DTS_flags |= PTS_FLAG;
                earlier.PTS = m_pendingPos.pts;
                earlier.fileOffset = m_pendingPos.offset;
            } else {
                earlier.PTS_DTS_flags &= ~(DWORD)PTS_FLAG;
            }
            hr = m_units.MarkOrigin(earlier);
            if (SUCCEEDED(hr))
                hr = m_units.Append(payload, kept);
        }
        if (SUCCEEDED(hr))
            hr = m_units.MarkOrigin(*info);
        if (SUCCEEDED(hr))
            hr = m_units.Append(payload + kept, length - kept);
    }
    m_pendingPos = {INVALIDPTS, INVALIDPTS};
    if (FAILED(hr))
        return SetAbortError(hr);
    return DeliverUnits(FALSE);
}

HRESULT CBaseDmxOutputPin::DeliverUnits(BOOL bFinal)
{
    if (!DeliversUnits())
        return S_OK;
    for (;;) {
        CAccessUnitAssembler::Unit unit;
        const int r = m_units.NextUnit(m_pParser, bFinal, &unit);
        if (r == PARSE_MORE_DATA)
            return S_OK;
        if (r != PARSE_DONE)
            return SetAbortError(r);
        HRESULT hr = DeliverUnit(unit);
        m_units.Consume(unit);
        if (hr != S_OK)
            return hr;
        if (unit.bFinal)
            return S_OK;
    }
}

void CBaseDmxOutputPin::ResetUnits(BOOL bDeliver)
{
    if (bDeliver) {
        DeliverUnits(TRUE);
        ReleaseHeldUnits(INVALIDPTS);
    }
    m_nHeld = 0;
    m_units.Clear();
    // Presentation order starts over with the parser; an elementary file's
    // units are timed from its start position, a program stream's from
    // their timestamps.
    const BOOL elementary = m_pDmx->IsElementaryFile();
    const LONGLONG start = elementary && IsValueSet(m_startPos.pts) ? m_startPos.pts : (elementary ? 0 : INVALIDPTS);
    m_orderClock.Reset(start);
    m_nNextUnitPTS = start;
}

LONGLONG CBaseDmxOutputPin::UnitPresentationTime(const CAccessUnitAssembler::Unit& unit, LONGLONG ownPTS,
                                                 FrameOrder* order)
{
    if (IsVideo()) {
        // Video in decode order: its place in presentation order, when the
        // stream tells it, times a unit without a timestamp of its own.
        if (m_pParser->GetFrameOrder(unit.data, unit.size, order) < 0)
            SetFrameOrderUnknown(order, unit.duration);
        const LONGLONG t = m_orderClock.Next(*order, ownPTS);
        return IsValueSet(ownPTS) ? ownPTS : t;
    }
    SetFrameOrderUnknown(order, unit.duration);
    // Audio and other streams present in decode order: a unit without a
    // timestamp follows the one before.
    LONGLONG t = IsValueSet(ownPTS) ? ownPTS : m_nNextUnitPTS;
    if (IsValueSet(t))
        m_nNextUnitPTS = t + unit.duration;
    return t;
}

HRESULT CBaseDmxOutputPin::HoldUnit(const CAccessUnitAssembler::Unit& unit, const PacketInfo& info,
                                    const FrameOrder& order)
{
    HeldUnit& h = m_held[m_nHeld];
    HRESULT hr = h.bytes.Set(unit.data, unit.size);
    if (FAILED(hr))
        return hr;
    h.info = info;
    h.order = order;
    h.duration = unit.duration;
    h.key = unit.key;
    ++m_nHeld;
    return S_OK;
}

HRESULT CBaseDmxOutputPin::ReleaseHeldUnits(LONGLONG epochStart)
{
    HRESULT result = S_OK;
    for (int i = 0; i < m_nHeld; ++i) {
        HeldUnit& h = m_held[i];
        const LONGLONG t = IsValueSet(epochStart) && h.order.bKnown ? epochStart + h.order.nOffset : INVALIDPTS;
        HRESULT hr = EmitUnit(h.bytes.m_pData, h.bytes.m_nUsed, h.duration, h.key, &h.info, t, nullptr);
        if (result == S_OK)
            result = hr;
    }
    m_nHeld = 0;
    return result;
}

HRESULT CBaseDmxOutputPin::DeliverUnit(const CAccessUnitAssembler::Unit& unit)
{
    PacketInfo info;
    if (unit.origin) {
        info = *unit.origin;
    } else {
        memset(&info, 0, sizeof(info));
        info.PID = (DWORD)m_nPID;
        info.substreamId = -1;
    }
    const BOOL own = unit.bFirstInOrigin && unit.origin && HasPTS(*unit.origin);
    FrameOrder order;
    const LONGLONG pts = UnitPresentationTime(unit, own ? unit.origin->PTS : INVALIDPTS, &order);
    // A picture whose time only the pictures after it tell (the key picture
    // a restart begins at, inside a packet whose timestamp is an earlier
    // picture's) waits for the first of its epoch that has a timestamp.
    if (IsVideo() && !IsValueSet(pts) && order.bKnown && !(order.bRestart && m_nHeld > 0) && m_nHeld < kMaxHeldUnits &&
        !unit.bFinal)
        return HoldUnit(unit, info, order);
    if (m_nHeld > 0) {
        const BOOL sameEpoch = !order.bRestart && order.bKnown && IsValueSet(pts);
        HRESULT hr = ReleaseHeldUnits(sameEpoch ? pts - order.nOffset : INVALIDPTS);
        if (hr != S_OK)
            return hr;
    }
    // The sample is made of the assembler's bytes where they are.
    IMFMediaBuffer* view = nullptr;
    if (FAILED(m_units.View(unit, &view)))
        view = nullptr;
    HRESULT hr = EmitUnit(unit.data, unit.size, unit.duration, unit.key, &info, pts, view);
    if (view)
        view->Release();
    return hr;
}

HRESULT CBaseDmxOutputPin::EmitUnit(const BYTE* data, LONG size, LONG duration, BOOL key, PacketInfo* info,
                                    LONGLONG pts, IMFMediaBuffer* view)
{
    // Every unit is a packet of its own for the sample road: timed when it
    // has a presentation time.
    info->PESHeaderPresent = 1;
    if (IsValueSet(pts)) {
        info->PTS_DTS_flags = PTS_FLAG;
        info->PTS = Wrapped33(pts);
    } else {
        info->PTS_DTS_flags = 0;
    }
    m_nPendingDuration = duration;
    if (HasPTS(*info)) {
        HRESULT hr = UpdateExpectedPos(info->PTS, info->fileOffset);
        if (FAILED(hr))
            return hr;
    }
    m_nUnitKey = key ? 1 : 0;
    m_pUnitView = view;
    m_pUnitData = data;
    m_nUnitSize = size;
    BYTE* bytes = const_cast<BYTE*>(data);
    HRESULT hr = DeliverParsedPayload(info, bytes, size, bytes, size);
    m_pUnitView = nullptr;
    m_pUnitData = nullptr;
    m_nUnitKey = -1;
    m_nPendingDuration = 0;
    return hr;
}
