/*
 * Gives each unit its own PTS if it has one, which also re-bases the epoch, else epoch start plus
 * offset, else the start time for the first unit.
 */
#include "CFrameOrderClock.h"
#include "StreamPos.h"

CFrameOrderClock::CFrameOrderClock()
{
    Reset(INVALIDPTS);
}

void CFrameOrderClock::Reset(LONGLONG start)
{
    m_nStart = start;
    m_nEpochStart = start;
    m_nEpochLength = 0;
    m_bFirst = true;
}

LONGLONG CFrameOrderClock::Next(const FrameOrder& order, LONGLONG pts)
{
    bool first = m_bFirst;
    m_bFirst = false;
    if (order.bKnown && order.bRestart) {
        // The new epoch starts where the summed durations end: ten units of 3600 ticks move it by
        // 36000.
        if (m_nEpochStart != INVALIDPTS)
            m_nEpochStart += m_nEpochLength;
        m_nEpochLength = 0;
    }
    LONGLONG time = INVALIDPTS;
    if (pts != INVALIDPTS) {
        time = pts;
        if (order.bKnown)
            m_nEpochStart = pts - order.nOffset;
    } else if (order.bKnown && m_nEpochStart != INVALIDPTS) {
        time = m_nEpochStart + order.nOffset;
    } else if (first) {
        time = m_nStart;
    }
    if (order.nFrameDuration > 0)
        m_nEpochLength += order.nFrameDuration;
    return time;
}
