#pragma once
#include "FrameOrder.h"

// The presentation times of a stream's access units from their FrameOrder
// records and PES timestamps, by the rule of FrameOrder.h; 90 kHz ticks,
// INVALIDPTS for none.
class CFrameOrderClock
{
public:
    CFrameOrderClock();

    // Starts over, as the parser's Reset does: start is the start time on
    // the elementary road, INVALIDPTS on the program-stream road.
    void Reset(LONGLONG start);
    // The time of the next unit in decode order; pts is its own PES PTS
    // (continuous across a 33-bit wrap) or INVALIDPTS.
    LONGLONG Next(const FrameOrder& order, LONGLONG pts);

private:
    LONGLONG m_nStart;
    LONGLONG m_nEpochStart;
    LONGLONG m_nEpochLength;
    bool m_bFirst;  // no unit since the last Reset
};
