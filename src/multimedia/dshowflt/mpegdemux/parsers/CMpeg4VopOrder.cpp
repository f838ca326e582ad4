/*
 * Works out when each VOP is shown, as an offset in 90 kHz ticks from the anchor of the current
 * count. Read takes in the layer and group headers in front of a VOP, then its time fields, and
 * adds them to a base in whole seconds. Reference VOPs move that base on, while B-VOPs only use
 * the older one, so VOPs must arrive in decode order. Timing from a layer header has to be known
 * before any VOP can be placed, and it survives Restart.
 */
#include "CMpeg4VopOrder.h"
#include "CBitCursor.h"
#include "CParseMPEG4.h"
#include "StartCodes.h"
#include <cstring>

namespace {

const LONGLONG kTicksPerSecond = 90000;

// Division rounding toward minus infinity.
inline LONGLONG FloorDiv(LONGLONG a, LONGLONG b)
{
    // Integer division truncates toward zero, so an inexact negative quotient needs one less: -1 /
    // 90000 is 0 but must give -1.
    LONGLONG q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

CMpeg4VopOrder::CMpeg4VopOrder() : m_bAnyVop(false)
{
    memset(&m_timing, 0, sizeof(m_timing));
    Restart();
}

void CMpeg4VopOrder::Restart()
{
    m_bStarted = false;
    // Before the first VOP the stream starts at its beginning, where VOP
    // times count from 0; after a seek they count from an unknown second.
    m_bAligned = !m_bAnyVop;
    m_bHaveReference = false;
    m_bTimeCodePending = false;
    m_nTimeCode = m_nShift = 0;
    m_nBase = m_nLastBase = 0;
    m_nLastReference = m_nAnchor = 0;
}

void CMpeg4VopOrder::ReadHeaders(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return;
    const BYTE* end = data + length;
    for (const BYTE* code = FindStartCode(data, length); code; code = FindStartCode(code, (LONG)(end - code))) {
        if (!IsMpeg4VolCode(*code))
            continue;
        VideoStreamInfo info;
        Mpeg4VolTiming timing;
        CParseMPEG4::ParseVolHeader(&info, code + 1, (LONG)(end - code - 1), &timing);
        // A header that yields no resolution leaves the earlier timing in force.
        if (timing.resolution != 0)
            m_timing = timing;
    }
}

bool CMpeg4VopOrder::ReadTimeCode(const BYTE* code, LONG left, LONGLONG* seconds)
{
    CBitCursor bits(code + 1, left * 8);
    DWORD hours, minutes, marker, secs;
    if (!bits.Read32(5, &hours) || !bits.Read32(6, &minutes) || !bits.Read32(1, &marker) || !bits.Read32(6, &secs))
        return false;
    *seconds = (LONGLONG)hours * 3600 + minutes * 60 + secs;
    return true;
}

bool CMpeg4VopOrder::ReadVopTime(const BYTE* code, LONG left, DWORD* type, DWORD* seconds, DWORD* increment) const
{
    CBitCursor bits(code + 1, left * 8);
    if (!bits.Read32(2, type))
        return false;
    // modulo_time_base: a one bit per second, then a zero bit.
    *seconds = 0;
    // The bits 1 1 0 give two seconds.
    for (DWORD bit = 1;;) {
        if (!bits.Read32(1, &bit))
            return false;
        if (!bit)
            break;
        ++*seconds;
    }
    DWORD marker;
    // The increment is a fraction of one second, so a value that reaches the resolution marks a
    // damaged header.
    return bits.Read32(1, &marker) && bits.Read32(m_timing.incrementBits, increment) &&
           *increment < m_timing.resolution;
}

int CMpeg4VopOrder::Read(const BYTE* frame, LONG size, LONGLONG frameDuration, FrameOrder* out)
{
    int begin = BeginFrameOrder(frame, size, frameDuration, out);
    if (begin != S_OK)
        return begin;
    const BYTE* end = frame + size;
    const BYTE* vop = nullptr;
    for (const BYTE* code = FindStartCode(frame, size); code; code = FindStartCode(code, (LONG)(end - code))) {
        if (IsMpeg4VolCode(*code)) {
            // Backs up over the three prefix bytes so that ReadHeaders finds this same start code
            // again.
            ReadHeaders(code - 3, (LONG)(end - code + 3));
        } else if (*code == MPEG4_GOV_CODE) {
            // The time code waits for the next reference VOP, even across calls; a B-VOP does not
            // use it up.
            if (ReadTimeCode(code, (LONG)(end - code - 1), &m_nTimeCode))
                m_bTimeCodePending = true;
        } else if (*code == MPEG4_VOP_CODE) {
            vop = code;
            break;
        }
    }
    DWORD type, seconds, increment;
    if (!vop || !HasTiming() || !ReadVopTime(vop, (LONG)(end - vop - 1), &type, &seconds, &increment))
        return FRAME_ORDER_UNKNOWN;

    // An increment of 1001 at a resolution of 30000 gives 3003 ticks.
    LONGLONG fraction = (LONGLONG)increment * kTicksPerSecond / m_timing.resolution;
    LONGLONG time;
    bool restart = !m_bStarted;
    if (type != VopB) {
        if (m_bTimeCodePending) {
            m_bTimeCodePending = false;
            if (!m_bAligned) {
                // Counted from an unknown second until now: the time code
                // is taken off by whole seconds so that the VOP follows the
                // reference VOP before it within one second.
                LONGLONG absolute = (m_nTimeCode + seconds) * kTicksPerSecond + fraction;
                // With the last reference at 180000 and a new absolute time of 9003600, the shift
                // is 98 seconds and the VOP lands at 183600. The - 1 makes an exact multiple land
                // one full second later instead of on the reference itself.
                m_nShift = m_bHaveReference ? FloorDiv(absolute - m_nLastReference - 1, kTicksPerSecond) : 0;
                m_bAligned = true;
            }
            m_nLastBase = m_nTimeCode - m_nShift;
        } else {
            // The old base must be saved before it is overwritten below, since the B-VOPs that
            // follow count from it.
            m_nLastBase = m_nBase;
        }
        m_nBase = m_nLastBase + seconds;
        time = m_nBase * kTicksPerSecond + fraction;
        // A time that runs back begins a new count.
        if (m_bHaveReference && time < m_nLastReference)
            restart = true;
        m_nLastReference = time;
        m_bHaveReference = true;
    } else {
        time = (m_nLastBase + seconds) * kTicksPerSecond + fraction;
    }
    // The VOP that restarts the count gets offset 0; B-VOPs shown before it get negative offsets.
    if (restart)
        m_nAnchor = time;
    m_bStarted = true;
    m_bAnyVop = true;
    SetFrameOrderKnown(out, restart, time - m_nAnchor, frameDuration);
    return FRAME_ORDER_KNOWN;
}
